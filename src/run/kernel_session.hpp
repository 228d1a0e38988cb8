// The kernel session: one instrument's kernel state with the curves, trades and order views of
// its steps, stepped bar by bar by a caller who places orders between steps (the `KernelSession`
// class) or by the single driver over a whole bar series. Its construction rules (direction,
// position mode, account, instrument), its step and finish, and its account queries.
//
// Calling order for one run: `new_kernel_session`, then `session_step` once per bar (indices
// 0, 1, 2, ...), then `session_finish`. Between steps a session may change the engine state
// through the order and position operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/result.hpp"
#include "portfolio/state.hpp"
#include "run/session_core.hpp"
#include "run/session_holder.hpp"
#include "run/setup.hpp"

namespace tw {

struct KernelSessionState {
    EngineState engine;  // its configuration copy is the one the metrics read
    std::optional<LastBar> last_bar;
    // Per step: the equity at the close with its drawdown, return and timestamp (the tracker's
    // peak from the initial capital, its halt at the state's drawdown limit), the trades, the
    // order views.
    SessionRecorder recorder;
};

// The kernel state of `setup` under `settings` (`init_engine_state`), empty curves and the peak
// equity at the initial capital, the drawdown limit of the state's gates. Never fails.
KernelSessionState new_kernel_session(const EngineSettings& settings, const InstrumentSetup& setup);

// One kernel step plus its book-keeping: trades and order views from the events, equity at
// the bar's close recorded and marked by the equity tracker (the halt latch of the engine).
// Returns the step's events.
std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents);

// Closes what is still open at the last bar's close (EndOfData), lists the orders in submission
// order and computes the metrics over the recorded curves. The state is consumed.
EngineResult session_finish(KernelSessionState&& state);

// `session_finish` with the timestamps the metrics read given separately (the driver hands over
// the caller's array instead of a copy) and the first pass of the metrics when the loop that
// wrote the curves made it.
EngineResult finish_kernel_session(KernelSessionState&& state, std::span<const int64_t> timestamps,
                                   std::optional<CurvePass> first_pass);

// Equity at a mark price. Marks go through the ledger's valuation, so a cash-account short is
// carried as collateral and equity moves with the trade's P&L in either direction.
inline double equity_at(const EngineState& engine, double mark) {
    if (engine.ledger.positions.empty()) return engine.cash + 0.0;  // the sum over no position, without a call
    return engine.cash + open_positions_value(engine, mark);
}

// The constructor's plain parameters, defaults as member initialisers.
struct KernelSessionOptions {
    std::string symbol = "ASSET";
    int32_t direction = 1;
    std::string oms_type = "netting";
    std::string account_type = "cash";
    double leverage = 1.0;
};

struct KernelSession : SessionHolder<KernelSessionState> {
    using SessionHolder::SessionHolder;
};

// A live session, or the first refusal in this order: the direction, the position mode, the
// account and its leverage, an instrument of kind Index (named by its own symbol). The
// configuration is taken as it is; `instrument_config` and `instrument` may be null.
Result<KernelSession> open_kernel_session(const RunConfig& config, const InstrumentConfig* instrument_config,
                                          const InstrumentSpec* instrument, const KernelSessionOptions& options);

// One bar of a session: `session_step`, with the per-step series grown ahead of it in long
// steps (huge pages advised once they are long), so a step does not pay for faulting in fresh
// pages one by one.
std::vector<KernelEvent> kernel_session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                             const StepIntents& intents);

// The most recent equity sample; the initial capital before the first step.
double last_marked_equity(const KernelSessionState& state);

// Cash not locked as margin: the cash less the locked-margin map in a margin account, all the
// cash in a cash account.
double free_capital(const EngineState& state);

}  // namespace tw

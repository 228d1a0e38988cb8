// The single-instrument engine: the kernel session state that wraps one `EngineState` with the
// run's curves, trades and order views, and the driver that steps a whole bar series through the
// kernel. What a run is built from (settings, inputs, the kernel state) is in setup.hpp.
//
// Calling order for one run: `new_kernel_session`, then `session_step` once per bar (indices
// 0, 1, 2, ...), then `session_finish`. Between steps a session may change the engine state
// through the order and position operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/result.hpp"
#include "portfolio/session_core.hpp"
#include "portfolio/setup.hpp"
#include "portfolio/state.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Kernel session state.

struct KernelSessionState {
    EngineState engine;
    RunConfig settings;  // the copy the metrics read
    std::optional<LastBar> last_bar;
    // Per step, the equity at the close and the bar's timestamp. The drawdown below the running
    // peak (percent) and the returns follow from the equity samples alone: `session_finish` marks
    // them in one pass (the driver writes them as it goes).
    std::vector<double> equity_curve;
    std::vector<double> drawdown_curve;
    std::vector<double> returns;
    std::vector<int64_t> timestamps;
    std::vector<TradeRecord> trades;  // closing order
    std::unordered_map<uint64_t, OrderView> order_views;  // orders with a fill or a rejection
    EquityTracker equity_tracker;  // peak from the initial capital, the run's drawdown limit
};

// The kernel state of `setup` under `settings` (`init_engine_state`), empty curves and the peak
// equity at the initial capital, the drawdown limit of the state's gates. Never fails.
KernelSessionState new_kernel_session(const EngineSettings& settings, const InstrumentSetup& setup);

// Makes room for `bars` steps in the per-step lists.
void reserve_session(KernelSessionState& state, size_t bars);

// One kernel step plus its book-keeping: trades and order views from the events, equity at
// the bar's close recorded and marked by the equity tracker (the halt latch of the engine).
// Returns the step's events.
std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents);

// Closes what is still open at the last bar's close (EndOfData), marks the drawdown and return
// curves from the recorded equity, lists the orders in submission order and computes the
// metrics. The state is consumed.
EngineResult session_finish(KernelSessionState&& state);

// A whole run over arrays of bars and signals. Entries or exits of another length than close
// are broken invariants (EngineFailure); a bar array or the position sizes shorter than close
// are refused as a user error before any step.
Result<EngineResult> run_single_engine(const EngineSettings& settings, const BarArrays& bars,
                                       const SignalInput& signals, const InstrumentConfig* instrument);

}  // namespace tw

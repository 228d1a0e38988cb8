// The single-instrument engine: the settings a runner assembles, the signal inputs of a run,
// the kernel session state that wraps one `EngineState` with the run's curves, trades and
// order views, and the driver that steps a whole bar series through the kernel.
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

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/result.hpp"
#include "portfolio/state.hpp"

namespace tw {

// What one engine run reads besides its bars and signals.
struct EngineSettings {
    RunConfig config;
    SlippageModel slippage;
    FeeModel fee_model = FeePercentage{0.001};
    uint64_t max_stacked_entries = 1;  // cap of signal cleaning
    bool accumulate = false;           // stacking switch of signal cleaning
    PriceBasis price_basis = PriceBasis::Close;
};

// The slippage every runner uses: proportional when it applies and is > 0, else none.
SlippageModel runner_slippage(const RunConfig& config);
// Open under next_bar_open and same_bar_open_lookahead, close under same_bar_close.
PriceBasis runner_price_basis(const RunConfig& config);
// The settings every runner builds: the fee model of the configuration, one stacked entry, no
// accumulation, the runner slippage and price basis.
EngineSettings runner_engine_settings(RunConfig config);

// The signal part of one run.
struct SignalInput {
    std::string symbol;                                 // written into trades and orders
    BoolVec entries;                                    // raw flags per bar
    BoolVec exits;                                      // raw flags per bar
    std::optional<std::vector<double>> position_sizes;  // per bar: fraction of available capital
    double weight = 1.0;                                // carried; the driver never reads it
    int8_t direction = 1;                               // 1 long, -1 short (already checked)
};

// The six read-only bar arrays of a run. The number of bars is the length of close.
struct BarArrays {
    ArrayView<int64_t> timestamps;
    ArrayView<double> open;
    ArrayView<double> high;
    ArrayView<double> low;
    ArrayView<double> close;
    ArrayView<double> volume;
};

// One instrument of the basket and portfolio runners: views of the caller's bar arrays and raw
// entry and exit flags (valid for the call; those runners only read the flags, so they read them
// in place), then the symbol, the weight (carried, never read) and the checked direction.
struct InstrumentInput {
    BarArrays bars;
    ArrayView<uint8_t> entries;
    ArrayView<uint8_t> exits;
    std::string symbol;
    double weight = 1.0;
    int8_t direction = 1;
};

// The direction rule of every runner: 1 long, -1 short, anything else refused with
// "direction must be 1 (long) or -1 (short), got <value>".
Result<int8_t> check_direction(int64_t direction);

// The ATR period a run uses for stops and targets: the effective stop rule's period when it
// is ATR-based, else the effective target rule's, else none. Overrides of the instrument
// replace the configuration's rules; no configuration means no rules.
std::optional<uint64_t> resolve_atr_period(const RunConfig* config, const InstrumentConfig* instrument);

// ---------------------------------------------------------------------------------------------
// Kernel session state.

struct LastBar {
    uint64_t idx = 0;
    BarInput bar;
};

struct KernelSessionState {
    EngineState engine;
    RunConfig settings;  // the copy the metrics read
    std::optional<LastBar> last_bar;
    std::vector<double> equity_curve;
    std::vector<double> drawdown_curve;  // percent below the running peak
    std::vector<double> returns;
    std::vector<int64_t> timestamps;
    std::vector<TradeRecord> trades;  // closing order
    std::unordered_map<uint64_t, OrderView> order_views;  // orders with a fill or a rejection
    EquityTracker equity_tracker;  // peak from the initial capital, the run's drawdown limit
};

// A fresh cash-account engine state for one instrument. Never fails.
EngineState init_engine_state(const RunConfig& config, FeeModel fee_model, SlippageModel slippage,
                              PriceBasis price_basis, std::string symbol, int8_t direction,
                              const InstrumentConfig* instrument);

// The run's limits on a session's engine state: max_positions when set and not 0 (0 means
// unlimited), the drawdown limit when set and > 0.
void set_run_limits(EngineState& state, const RunConfig& config);

// The engine state plus the run's limits (max_positions 0 means unlimited; a drawdown limit
// counts only when > 0), empty curves and peak equity at the initial capital. Never fails.
KernelSessionState new_kernel_session(const RunConfig& config, FeeModel fee_model,
                                      SlippageModel slippage, PriceBasis price_basis,
                                      std::string symbol, int8_t direction,
                                      const InstrumentConfig* instrument);

// Makes room for `bars` steps in the four per-step lists.
void reserve_session(KernelSessionState& state, size_t bars);

// One kernel step plus its book-keeping: trades and order views from the events, equity at
// the bar's close marked by the equity tracker (drawdown, the halt latch of the engine, the
// bar's return). Returns the step's events.
std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents);

// Closes what is still open at the last bar's close (EndOfData), lists the orders in
// submission order and computes the metrics. The state is consumed.
EngineResult session_finish(KernelSessionState&& state);

// A whole run over arrays of bars and signals. Entries or exits of another length than close
// are broken invariants (EngineFailure); a bar array or the position sizes shorter than close
// are refused as a user error before any step.
Result<EngineResult> run_single_engine(const EngineSettings& settings, const BarArrays& bars,
                                       const SignalInput& signals, const InstrumentConfig* instrument);

}  // namespace tw

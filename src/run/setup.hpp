// What a kernel run is built from: the settings every runner and session assembles from its
// configuration, the bar and signal inputs of the runners, the direction and ATR-period rules,
// and the one path from those settings and one instrument's setup to an `EngineState`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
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
    // The configuration's limits as the gates hold them, resolved once: max_positions when set
    // and not 0 (0 means no limit at a gate), the drawdown limit when set and > 0.
    std::optional<uint64_t> max_positions;
    std::optional<double> max_drawdown_pct;
};

// The slippage every runner uses: proportional when it applies and is > 0, else none.
SlippageModel runner_slippage(const RunConfig& config);
// Open under next_bar_open and same_bar_open_lookahead, close under same_bar_close.
PriceBasis runner_price_basis(const RunConfig& config);
// The settings every runner builds: the fee model of the configuration, one stacked entry, no
// accumulation, the runner slippage and price basis, the configuration's limits.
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

// The words a refused direction is reported in. The runners and the kernel session name the
// value; the portfolio session's add_instrument keeps its own shorter sentence.
enum class DirectionText : uint8_t {
    WithValue,  // "direction must be 1 (long) or -1 (short), got <value>"
    Short,      // "direction must be 1 or -1"
};

// The direction rule of every runner and session: 1 long, -1 short, anything else refused.
Result<int8_t> check_direction(int64_t direction, DirectionText text = DirectionText::WithValue);

// The ATR period a run uses for stops and targets: the effective stop rule's period when it
// is ATR-based, else the effective target rule's, else none. Overrides of the instrument
// replace the configuration's rules; no configuration means no rules.
std::optional<uint64_t> resolve_atr_period(const RunConfig* config, const InstrumentConfig* instrument);
// The same of a kernel state, whose stop and target rules are already the effective ones.
std::optional<uint64_t> atr_period(const EngineState& state);

// Who holds entries to the configuration's max_positions and drawdown limits.
enum class EntryLimits : uint8_t {
    Kernel,  // the state's own gates: the single run and both sessions
    Caller,  // none in the state: the portfolio runner gates its entries before it steps them
};

// One instrument of a run or session: everything besides the run's settings that its kernel
// state is built from.
struct InstrumentSetup {
    std::string symbol;
    int8_t direction = 1;                      // 1 long, -1 short (already checked)
    const InstrumentConfig* config = nullptr;  // per-instrument overrides; may be null
    const InstrumentSpec* spec = nullptr;      // the market definition (sessions); may be null
    AccountKind account = AccountKind::cash();
    bool hedging = false;  // independent positions instead of one net position
    EntryLimits limits = EntryLimits::Kernel;
    bool pooled = false;  // no cash of its own: a shared pool lends it for each step
};

// The kernel state of one instrument. From the settings: the configuration copy (its effective
// fill timing resolved), the fee and slippage models, the price basis, the limits (when the
// kernel holds them). From the setup: the ledger's symbol, the direction, the configuration's
// stop and target rules with the instrument's overrides winning, its lot size and allotted
// capital, the account, the position mode and the market definition (`attach_instrument`). Cash
// is the initial capital, 0 when pooled. Never fails.
EngineState init_engine_state(const EngineSettings& settings, const InstrumentSetup& setup);

}  // namespace tw

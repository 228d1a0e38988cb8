// Multi-leg option spreads: the leg and spread records, the spread kernel (a P&L-only account
// with leg expiry settlement, a daily square-off, loss and profit limits) and the checked runner
// around it. The kernel is a pure function of its inputs, so batch items run it on pool threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/result.hpp"

namespace tw {

// One leg's definition. Strike and right are carried for the caller; no computation reads them.
struct LegConfig {
    double strike = 0.0;
    uint64_t quantity = 0;
    int32_t multiplier = 0;  // the sign makes the leg long (+) or short (-)
    OptionRight right = OptionRight::Call;
};

// The kind of spread, recorded with the run; nothing computes with it.
enum class SpreadType : uint8_t {
    Straddle = 0,
    Strangle = 1,
    VerticalCall = 2,
    VerticalPut = 3,
    IronCondor = 4,
    IronButterfly = 5,
    ButterflyCall = 6,
    ButterflyPut = 7,
    Calendar = 8,
    Diagonal = 9,
    LongCall = 10,
    LongPut = 11,
    NakedCall = 12,
    NakedPut = 13,
    Custom = 14,
};

// "straddle", "strangle", "vertical_call", ..., "naked_put", "custom"; read back after lower-casing
// ASCII letters, with or without the underscore ("iron_condor", "ironcondor"). Every other text is
// Custom; never fails. (A leg's option type reads through `kOptionRightWords`, and each caller
// words its own refusal.)
extern const EnumWords<SpreadType> kSpreadTypeWords;

// What the kernel reads. From `run` it uses `initial_capital`, the fill timing (signal shift),
// `squareoff_time_minutes` and `session_tz_offset_ns`; the metrics read the rest.
struct SpreadConfig {
    RunConfig run;
    std::optional<double> max_loss;       // a positive amount; exit when the open P&L falls below -max_loss
    std::optional<double> target_profit;  // exit when the open P&L rises above it
    std::vector<LegConfig> legs;
    std::optional<std::vector<int64_t>> leg_expiries;  // ns, one per leg, matched by position
    SpreadType spread_type = SpreadType::Custom;
    FeeModel fee_model = FeePercentage{0.001};
};

// One leg inside an open spread. P&L = quantity x multiplier x (current - entry premium).
struct SpreadLeg {
    bool settled = false;
    uint64_t settled_idx = 0;  // meaningful only when settled
    LegConfig config;
    double entry_premium = 0.0;
    uint64_t entry_idx = 0;
    double current_premium = 0.0;  // frozen once settled
};

// The open spread.
struct SpreadPosition {
    std::optional<CostBreakdown> entry_breakdown;  // Indian schedule only
    std::vector<SpreadLeg> legs;
    uint64_t entry_idx = 0;
    double net_entry_premium = 0.0;  // sum of quantity x multiplier x entry premium; < 0 for a credit
    int64_t entry_time = 0;
    double entry_costs = 0.0;
    double realized_pnl = 0.0;  // P&L of the legs settled so far, already in cash
};

// Costs under any fee model (named after the Indian schedule, the one model with a breakdown):
// opening (`entry`) or closing every leg. A leg counts when its multiplier is non-zero and, when
// closing, it has not settled. It trades quantity x |multiplier| at its entry premium (opening) or
// current premium (closing). Under the Indian schedule a leg buys when (multiplier > 0) == entry
// and the parts add leg by leg; other models charge each counted leg at |premium| without a
// breakdown. No counted leg: total 0, no breakdown.
TradeCosts indian_spread_costs(const SpreadConfig& config, std::span<const SpreadLeg> legs, bool entry);

// The record of a closing spread, one "SPREAD" trade of size 1: entry price the net entry premium,
// exit price the legs' net value at their current premiums. Exit costs (none for a Settlement);
// the fee breakdown the sum of both sides', or whichever side has one; pnl = realised + the open
// P&L of the unsettled legs - all costs; return on |net entry premium| (0 when that is 0).
TradeRecord close_spread_trade(const SpreadConfig& config, const SpreadPosition& position, uint64_t trade_id,
                               uint64_t exit_idx, int64_t exit_time, ExitReason reason);

// The result given for inputs that do not fit together (no run takes place): equity at the
// initial capital on each of n bars, drawdown and returns 0, a metrics record of zeros (start and
// end value included).
EngineResult init_spread_state(size_t n, double initial_capital);

// One premium series per leg, in leg order, read during a run; the caller keeps the values.
using LegSeries = std::vector<std::span<const double>>;
// Views of owned series (a batch item's copies).
LegSeries leg_series(const std::vector<std::vector<double>>& series);

// The spread run over n = timestamps.size() bars. Never refuses: premium series, opening
// premiums, expiries or flags that do not fit the legs and the bars give init_spread_state.
// It only reads its inputs, so runs on different inputs may go on at once on pool threads.
EngineResult run_spread_kernel(const SpreadConfig& config, std::span<const int64_t> timestamps,
                               const LegSeries& legs_premiums, const std::optional<LegSeries>& legs_open_premiums,
                               std::span<const uint8_t> entries, std::span<const uint8_t> exits);

// ---------------------------------------------------------------------------------------------
// The checked runner: the caller's series read for the call, refused with one sentence each
// when they do not fit.

// A leg as the caller describes it: the option type still as text.
struct LegSpec {
    std::string option_type;
    double strike = 0.0;
    int32_t multiplier = 0;
    uint64_t quantity = 0;
};

struct SpreadRunInputs {
    std::span<const int64_t> timestamps;
    LegSeries legs_premiums;
    std::vector<LegSpec> leg_configs;
    std::span<const uint8_t> entries;
    std::span<const uint8_t> exits;
    RunConfig config;
    std::string spread_type = "custom";
    std::optional<double> max_loss;
    std::optional<double> target_profit;
    std::optional<std::vector<int64_t>> leg_expiry_timestamps;
    std::optional<LegSeries> legs_open_premiums;
};

// The checks of the runner, in the order it applies them; the batch runner reuses their texts.
Status<> check_open_premiums_mirror(const LegSeries& legs_premiums, const std::optional<LegSeries>& legs_open_premiums);
Status<> check_spread_signal_lengths(size_t bars, size_t entries, size_t exits);
Result<std::vector<LegConfig>> build_leg_configs(std::span<const LegSpec> legs);
Status<> check_leg_expiries(size_t expiries, size_t legs);
// One premium series per leg, each with one value per bar.
Status<> check_premiums_fit(size_t legs, const LegSeries& legs_premiums, size_t bars);

// Every check above in order, then the kernel with the configuration's fee model.
Result<EngineResult> run_spread_backtest(const SpreadRunInputs& inputs);

}  // namespace tw

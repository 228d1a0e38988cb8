// The pairs runner: one set of signals opens and closes a hedged pair, leg 1 in the signalled
// direction and leg 2 opposite, leg 2 sized by a fixed hedge ratio or one re-estimated at each
// entry by least squares over the last closes. No orders, stops, targets or slippage; at most
// one open pair; fills at the close, or at the bar's open in a run shifted to the next bar.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"
#include "signals/schedule.hpp"

namespace tw {

// What one run reads besides its arrays and fee model.
struct PairsConfig {
    RunConfig run;
    double hedge_ratio = 1.0;
    // The rolling regression spans the signal bar and the `hedge_lookback` bars before it.
    uint64_t hedge_lookback = 20;
    bool dynamic_hedge = false;
};

// An open pair. Quantities are always > 0; the sides carry the direction.
struct PairPosition {
    int8_t side1 = 1;  // the run's direction
    int8_t side2 = -1;
    uint64_t entry_idx = 0;
    double e1 = 0.0;  // entry prices
    double e2 = 0.0;
    double q1 = 0.0;  // quantities
    double q2 = 0.0;
    double n1 = 0.0;  // entry notionals q x e
    double n2 = 0.0;
};

// The hedge ratio bounds of the rolling regression.
inline constexpr double kMinHedgeRatio = 0.1;
inline constexpr double kMaxHedgeRatio = 10.0;

// The hedge ratio of an entry whose signal stands on bar `signal_bar`: `hedge_ratio`, or with
// `dynamic_hedge` from bar `hedge_lookback` on, the least-squares slope of leg 1's closes on leg
// 2's over the window ending at the signal bar, clamped to [0.1, 10]. A window whose leg 2 closes
// do not vary (|N Sxx - Sx^2| < 1e-10) keeps `hedge_ratio`. The closes must cover the window.
double pair_hedge_ratio(const PairsConfig& config, std::span<const double> leg1_close,
                        std::span<const double> leg2_close, uint64_t signal_bar);

// The settings of a run besides its arrays and run configuration, with their defaults.
struct PairsSettings {
    int32_t direction = 1;
    std::string symbol = "PAIR";
    double hedge_ratio = 1.0;
    bool dynamic_hedge = false;
};

// The arrays of a run, read in place for the call. Of the legs' bars only the timestamps, the
// closes and (in a shifted run) the opens are read.
struct PairsArrays {
    BarArrays leg1;
    BarArrays leg2;
    ArrayView<uint8_t> entries;
    ArrayView<uint8_t> exits;
};

// The bar loop over n bars (n the length of leg 1's closes) with the schedule of its flags over
// them. Fills at the opens when the schedule is shifted, else at the closes; marks at the closes.
// The legs' timestamps and closes (and in a shifted run the opens) must hold n values; the flags
// are not read. A bar with both flags closes the pair and reopens it from the cash the exit leaves.
EngineResult run_pairs_loop(const PairsConfig& config, const FeeModel& fee_model, const PairsArrays& arrays,
                            const SignalSchedule& schedule, std::string_view symbol, int8_t direction);

// The whole run: the direction (a user error), leg 2's closes and the entries of another length
// than leg 1's closes (EngineFailure), the exits of another length than the entries (the
// cleaning's EngineFailure), then the timestamps of both legs and, in a shifted run, their opens
// shorter than the bars (user errors), then the loop.
Result<EngineResult> run_pairs_core(const PairsArrays& arrays, const PairsSettings& settings, const RunConfig& run);

}  // namespace tw

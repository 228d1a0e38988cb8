// The tick runner: a long-only state machine over one instrument's ticks (entries at the ask,
// exits at the bid, a stop and a target fixed at entry, a holding-time limit, a cooldown and a
// trade cap), and the per-trade equity curve built from its trades.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/result.hpp"

namespace tw {

// The scan's own limits, with the defaults of the Python entry point.
struct TickLimits {
    double stop_loss_pct = 5.0;     // percent of the entry fill
    double take_profit_pct = 10.0;  // percent of the entry fill
    uint64_t max_hold_seconds = 1800;  // 0 disables the time exit
    uint64_t entry_cooldown_ticks = 10;
    uint64_t max_trades = std::numeric_limits<uint64_t>::max();  // no limit; 0 still allows one trade
    int64_t quantity = 1;  // refused when negative
    uint32_t lot_size = 1;
};

// The caller's settings.
struct TickArgs : TickLimits {
    std::string symbol = "TICK";
    double initial_capital = 100000.0;
    double fees = 0.001;
    double slippage = 0.0;  // fraction, always applied
    std::optional<std::string> fee_segment;
};

// The run's settings, built once per call: the limits and a run configuration holding the
// defaults except the capital, fees, slippage and fee segment of the arguments.
struct TickConfig : TickLimits {
    RunConfig run;
};

TickConfig make_tick_config(const TickArgs& args);

// The tick arrays the scan reads, viewed for the call. The flow deltas and open interest are
// never read, so they are not part of it.
struct TickArrays {
    ArrayView<int64_t> timestamps;
    ArrayView<double> ltp;
    ArrayView<double> bid;
    ArrayView<double> ask;
    ArrayView<uint8_t> entries;
    ArrayView<uint8_t> exits;
};

// "tick backtests are long-only: quantity must be >= 0, got <quantity>".
Status<> check_tick_quantity(int64_t quantity);

// The whole run: the quantity check, the length invariants of ltp, entries and exits
// (EngineFailure), the scan and the per-trade result. Timestamps, bid or ask shorter than ltp are
// refused when the scan runs; longer ones are read only up to ltp's length.
Result<EngineResult> run_tick_core(const TickArrays& ticks, const TickArgs& args);

// One equity point per trade from the initial capital (k trades give k + 1 points and k
// returns) and the metrics over them without timestamps. Never fails.
EngineResult result_from_trades(std::vector<TradeRecord>&& trades, double initial_capital);

}  // namespace tw

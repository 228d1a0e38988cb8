// Per-tick features and signal gates over arrays of tick data: lookback return, realized
// volatility, open-interest position, tick velocity, entry and exit gates, spread and buy/sell
// imbalance. Stateless; each call returns one new array in the rows' order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/arrays.hpp"
#include "core/result.hpp"

namespace tw {

// A window of seconds in nanoseconds: truncated toward zero, saturated at the int64 limits,
// NaN giving 0.
int64_t window_ns(double seconds);

// Percent return of each tick against the latest earlier tick at or before the window start;
// NaN without such a tick or with a base price that is not positive. Refuses an ltp shorter
// than the timestamps.
Result<std::vector<double>> return_window(std::span<const int64_t> timestamps_ns, std::span<const double> ltp,
                                          double window_seconds);

// Sample standard deviation (in percent) of the log returns inside the window, NaN with fewer
// than two returns. Pairs whose earlier price is not positive are skipped. Refuses an ltp
// shorter than the timestamps.
Result<std::vector<double>> realized_vol_rolling(std::span<const int64_t> timestamps_ns,
                                                 std::span<const double> ltp, double window_seconds);

// Position of each oi inside [low, high] in percent, unclamped; all NaN without a positive range.
std::vector<double> oi_position_pct(std::span<const double> oi, double oi_day_high, double oi_day_low);

// Ticks per minute in the half-open window (ts - w, ts], the current tick included; 0 on row 0
// and for a window that is not positive.
std::vector<double> tick_velocity(std::span<const int64_t> timestamps_ns, double window_seconds);

struct TickEntryGates {
    double spread_pct_max = 5.0;
    double bsi_min = 0.0;            // 0 switches the imbalance gate off
    double return_1m_min_abs = 0.0;  // 0 switches the return gate off
    int8_t return_direction = 1;     // +1 needs r >= 0, -1 needs r <= 0, 0 either
    uint64_t cooldown_ticks = 10;    // rows after an entry that cannot be entries
};

// True on rows that pass every gate outside the cooldown of the previous entry. A row with a
// missing (NaN) spread, imbalance or return fails the gate that reads it; a row that bsi_delta
// or return_1m lacks fails that gate when it is on.
BoolVec compute_tick_entry_signals(std::span<const double> spread_pct, std::span<const double> bsi_delta,
                                   std::span<const double> return_1m, const TickEntryGates& gates);

// True where the timestamp has reached eod_exit_time_ns; all false when that is 0.
BoolVec compute_tick_exit_signals(std::span<const int64_t> timestamps_ns, int64_t eod_exit_time_ns);

// (ask - bid) / mid in percent over the shorter array; 0 where bid and ask are both 0, NaN
// where the mid is not positive otherwise (a missing or crossed quote is not a tight market).
std::vector<double> tick_spread_pct(std::span<const double> bid, std::span<const double> ask);

// Buy share of each row's new flow from cumulative totals; 0.5 on row 0 and where neither total
// rose. Refuses a sell array shorter than the buy array (with two rows or more).
Result<std::vector<double>> buy_sell_imbalance_delta(std::span<const double> buy_qty_cumulative,
                                                     std::span<const double> sell_qty_cumulative);

}  // namespace tw

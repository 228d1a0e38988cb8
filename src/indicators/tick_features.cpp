#include "indicators/tick_features.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/time.hpp"

namespace tw {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ts - w, saturating at the int64 limits.
int64_t window_start(int64_t ts, int64_t w) {
    int64_t out;
    if (__builtin_sub_overflow(ts, w, &out))
        return w > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
}

// Bisection over ts[0 .. end) for the count of leading timestamps that are `before` target:
// at or before it (inclusive) or strictly before it. Timestamps are taken as non-decreasing;
// on other input the search still ends, at some position.
size_t count_before(std::span<const int64_t> ts, size_t end, int64_t target, bool inclusive) {
    size_t lo = 0, hi = end;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const bool before = inclusive ? ts[mid] <= target : ts[mid] < target;
        if (before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

Status<> check_ltp(std::span<const int64_t> ts, std::span<const double> ltp) {
    if (ltp.size() < ts.size()) return user_error("ltp must have at least as many entries as timestamps_ns");
    return Status<>::success();
}

}  // namespace

int64_t window_ns(double seconds) {
    const double ns = seconds * static_cast<double>(kNsPerSecond);
    if (std::isnan(ns)) return 0;
    if (ns >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (ns < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ns);
}

Result<std::vector<double>> return_window(std::span<const int64_t> timestamps_ns, std::span<const double> ltp,
                                          double window_seconds) {
    TW_TRY(check_ltp(timestamps_ns, ltp));
    const int64_t w = window_ns(window_seconds);
    const size_t n = timestamps_ns.size();
    std::vector<double> out(n, kNaN);
    for (size_t i = 1; i < n; ++i) {
        // The base is the latest earlier tick at or before the window start, never the tick itself.
        const size_t b = count_before(timestamps_ns, i, window_start(timestamps_ns[i], w), true);
        if (b == 0) continue;
        const double base = ltp[b - 1];
        if (base > 0) out[i] = (ltp[i] - base) / base * 100.0;
    }
    return out;
}

Result<std::vector<double>> realized_vol_rolling(std::span<const int64_t> timestamps_ns,
                                                 std::span<const double> ltp, double window_seconds) {
    TW_TRY(check_ltp(timestamps_ns, ltp));
    const int64_t w = window_ns(window_seconds);
    const size_t n = timestamps_ns.size();
    std::vector<double> out(n, kNaN);
    if (n < 2) return out;

    // Each row's log return against the previous row, once; rows whose previous price is not
    // positive (or NaN) take no part. A non-positive later price still enters (NaN or -inf).
    std::vector<double> ret(n, 0.0);
    std::vector<uint8_t> has(n, 0);
    for (size_t k = 1; k < n; ++k) {
        if (ltp[k - 1] > 0) {
            ret[k] = std::log(ltp[k] / ltp[k - 1]);
            has[k] = 1;
        }
    }
    for (size_t i = 1; i < n; ++i) {
        const size_t s = count_before(timestamps_ns, i, window_start(timestamps_ns[i], w), false);
        if (s == i) continue;  // no earlier tick inside the window
        double sum = 0.0;
        size_t m = 0;
        for (size_t k = s + 1; k <= i; ++k) {
            if (!has[k]) continue;
            sum += ret[k];
            ++m;
        }
        if (m < 2) continue;
        const double mean = sum / static_cast<double>(m);
        double sq = 0.0;
        for (size_t k = s + 1; k <= i; ++k) {
            if (!has[k]) continue;
            const double d = ret[k] - mean;
            sq += d * d;
        }
        out[i] = std::sqrt(sq / static_cast<double>(m - 1)) * 100.0;
    }
    return out;
}

std::vector<double> oi_position_pct(std::span<const double> oi, double oi_day_high, double oi_day_low) {
    const double range = oi_day_high - oi_day_low;
    std::vector<double> out(oi.size(), kNaN);
    if (range <= 0) return out;
    for (size_t i = 0; i < oi.size(); ++i) out[i] = (oi[i] - oi_day_low) / range * 100.0;
    return out;
}

std::vector<double> tick_velocity(std::span<const int64_t> timestamps_ns, double window_seconds) {
    const size_t n = timestamps_ns.size();
    std::vector<double> out(n, 0.0);
    const double minutes = window_seconds / 60.0;
    if (!(minutes > 0)) return out;
    const int64_t w = window_ns(window_seconds);
    for (size_t i = 1; i < n; ++i) {
        // Earlier ticks strictly after the window start, plus the current one.
        const size_t outside = count_before(timestamps_ns, i, window_start(timestamps_ns[i], w), true);
        out[i] = static_cast<double>(i - outside + 1) / minutes;
    }
    return out;
}

BoolVec compute_tick_entry_signals(std::span<const double> spread_pct, std::span<const double> bsi_delta,
                                   std::span<const double> return_1m, const TickEntryGates& g) {
    const size_t n = spread_pct.size();
    BoolVec out(n, 0);
    const bool bsi_on = g.bsi_min > 0;
    const bool return_on = g.return_1m_min_abs > 0;
    for (size_t i = 0; i < n; ++i) {
        const double spread = spread_pct[i];
        if (std::isnan(spread) || spread > g.spread_pct_max) continue;
        if (bsi_on) {
            if (i >= bsi_delta.size()) continue;
            const double b = bsi_delta[i];
            if (std::isnan(b) || g.bsi_min > b) continue;
        }
        if (return_on) {
            if (i >= return_1m.size()) continue;
            const double r = return_1m[i];
            if (std::isnan(r) || !(std::fabs(r) >= g.return_1m_min_abs)) continue;
            if (g.return_direction > 0 && !(r >= 0)) continue;
            if (g.return_direction < 0 && !(r <= 0)) continue;
        }
        out[i] = 1;
        // The next cooldown_ticks rows cannot be entries (compared, not added, so that a
        // cooldown near 2**64 cannot wrap round to let every row through).
        if (g.cooldown_ticks >= n - i - 1) break;
        i += static_cast<size_t>(g.cooldown_ticks);
    }
    return out;
}

BoolVec compute_tick_exit_signals(std::span<const int64_t> timestamps_ns, int64_t eod_exit_time_ns) {
    BoolVec out(timestamps_ns.size(), 0);
    if (eod_exit_time_ns == 0) return out;
    for (size_t i = 0; i < timestamps_ns.size(); ++i) out[i] = timestamps_ns[i] >= eod_exit_time_ns;
    return out;
}

std::vector<double> tick_spread_pct(std::span<const double> bid, std::span<const double> ask) {
    const size_t n = bid.size() < ask.size() ? bid.size() : ask.size();
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double mid = (bid[i] + ask[i]) * 0.5;
        if (mid > 0) {
            out[i] = (ask[i] - bid[i]) / mid * 100.0;
        } else {
            out[i] = (bid[i] == 0 && ask[i] == 0) ? 0.0 : kNaN;
        }
    }
    return out;
}

Result<std::vector<double>> buy_sell_imbalance_delta(std::span<const double> buy_qty_cumulative,
                                                     std::span<const double> sell_qty_cumulative) {
    const size_t n = buy_qty_cumulative.size();
    if (n >= 2 && sell_qty_cumulative.size() < n)
        return user_error("sell_qty_cumulative must have at least as many entries as buy_qty_cumulative");
    std::vector<double> out(n, 0.5);
    for (size_t i = 1; i < n; ++i) {
        // A fall of a running total, or a NaN step, counts as no flow.
        double db = buy_qty_cumulative[i] - buy_qty_cumulative[i - 1];
        double ds = sell_qty_cumulative[i] - sell_qty_cumulative[i - 1];
        if (!(db > 0)) db = 0.0;
        if (!(ds > 0)) ds = 0.0;
        if (db + ds > 0) out[i] = db / (db + ds);
    }
    return out;
}

}  // namespace tw

// Test helper: two metrics records compared figure by figure, bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "portfolio/metrics.hpp"

namespace tw::test_support {

// Every figure of two metrics records, bit for bit (NaN equal to itself).
inline void expect_same_metrics(const MetricsRecord& a, const MetricsRecord& b, const std::string& name) {
    // Compares bit patterns rather than values, so a NaN matches a NaN with the same bits, while
    // 0.0 and -0.0 count as different, which == would hide.
    auto same_bits = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
    // Optional figures match when both are empty, or both are set with the same bits; an empty one
    // never matches a set one.
    auto same = [&](const std::optional<double>& x, const std::optional<double>& y) {
        return x.has_value() == y.has_value() && (!x || same_bits(*x, *y));
    };
// Each macro stringifies the field name into the failure message, beside the caller's label, so a
// mismatch names the record and the figure; this one also prints both values.
#define TW_SAME_F64(f) EXPECT_TRUE(same_bits(a.f, b.f)) << name << " " #f ": " << a.f << " vs " << b.f
#define TW_SAME_OPT(f) EXPECT_TRUE(same(a.f, b.f)) << name << " " #f
// Counts are integers, with no NaN or signed zero, so plain equality is enough.
#define TW_SAME_U64(f) EXPECT_EQ(a.f, b.f) << name << " " #f
    // EXPECT, not ASSERT, so every differing figure is reported in one run instead of stopping at
    // the first.
    TW_SAME_F64(total_return_pct);
    TW_SAME_F64(sharpe_ratio);
    TW_SAME_F64(sortino_ratio);
    TW_SAME_F64(calmar_ratio);
    TW_SAME_F64(omega_ratio);
    TW_SAME_F64(max_drawdown_pct);
    TW_SAME_U64(max_drawdown_duration);
    TW_SAME_OPT(max_drawdown_duration_secs);
    TW_SAME_F64(ulcer_index);
    TW_SAME_F64(time_under_water_pct);
    TW_SAME_F64(win_rate_pct);
    TW_SAME_F64(profit_factor);
    TW_SAME_F64(expectancy);
    TW_SAME_F64(sqn);
    TW_SAME_U64(total_trades);
    TW_SAME_U64(total_closed_trades);
    TW_SAME_U64(total_open_trades);
    TW_SAME_F64(open_trade_pnl);
    TW_SAME_U64(winning_trades);
    TW_SAME_U64(losing_trades);
    TW_SAME_F64(start_value);
    TW_SAME_F64(end_value);
    TW_SAME_F64(total_fees_paid);
    TW_SAME_F64(best_trade_pct);
    TW_SAME_F64(worst_trade_pct);
    TW_SAME_F64(avg_trade_return_pct);
    TW_SAME_OPT(avg_win_pct);
    TW_SAME_OPT(avg_loss_pct);
    TW_SAME_OPT(avg_winning_duration);
    TW_SAME_OPT(avg_losing_duration);
    TW_SAME_U64(max_consecutive_wins);
    TW_SAME_U64(max_consecutive_losses);
    TW_SAME_F64(avg_holding_period);
    TW_SAME_OPT(avg_holding_period_secs);
    TW_SAME_F64(exposure_pct);
    TW_SAME_F64(payoff_ratio);
    TW_SAME_F64(recovery_factor);
    TW_SAME_F64(total_turnover);
    TW_SAME_OPT(return_skew);
    TW_SAME_OPT(return_kurtosis);
    TW_SAME_OPT(tail_ratio);
    TW_SAME_OPT(cost_to_gross_profit_pct);
    TW_SAME_OPT(breakeven_cost_multiple);
    TW_SAME_OPT(return_consistency_pct);
    TW_SAME_OPT(avg_drawdown_pct);
    TW_SAME_OPT(mae_mfe_coverage_pct);
    TW_SAME_OPT(avg_mae_pnl);
    // A figure is compared only if it has a line in this list.
    TW_SAME_OPT(mfe_capture_ratio);
#undef TW_SAME_F64
#undef TW_SAME_OPT
#undef TW_SAME_U64
}

}  // namespace tw::test_support

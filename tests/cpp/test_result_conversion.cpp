/*
 * Checks how results are turned into text and maps: the name of each exit reason, and a fee
 * breakdown flattened into named entries plus a total. It also checks the filter that drops
 * non-finite ratios, and the one-line forms of a trade, metrics, a result and an order, including
 * how each spells NaN and infinities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fees.hpp"
#include "core/types.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/result.hpp"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(ResultConversion, ExitReasonTexts) {
    const std::pair<tw::ExitReason, const char*> cases[] = {
        {tw::ExitReason::Signal, "Signal"},         {tw::ExitReason::StopLoss, "StopLoss"},
        {tw::ExitReason::TakeProfit, "TakeProfit"}, {tw::ExitReason::TrailingStop, "TrailingStop"},
        {tw::ExitReason::EndOfData, "EndOfData"},   {tw::ExitReason::Order, "Order"},
        {tw::ExitReason::Settlement, "Settlement"}, {tw::ExitReason::Liquidation, "Liquidation"},
        {tw::ExitReason::TimeExit, "TimeExit"},     {tw::ExitReason::Squareoff, "Squareoff"},
    };
    for (const auto& [reason, text] : cases) EXPECT_STREQ(tw::fmt_exit_reason(reason), text);
}

TEST(ResultConversion, FeeBreakdownBecomesSevenEntriesWithTotal) {
    // The six fee parts come back in field order, not sorted by key, with total added as a seventh
    // entry. The total is 20 + 1.25 + 0.5 + 0.01 + 0.03 + 3.69 = 25.48, compared within a
    // tolerance because the sum is built in floating point.
    const tw::CostMap map = tw::cost_breakdown_to_map(tw::CostBreakdown{20.0, 1.25, 0.5, 0.01, 0.03, 3.69});
    std::vector<std::pair<std::string, double>> got;
    for (const auto& [k, v] : map) got.emplace_back(k, v);
    const std::vector<std::pair<std::string, double>> want = {
        {"brokerage", 20.0}, {"stt", 1.25},  {"exchange_txn", 0.5},
        {"sebi_fee", 0.01},  {"stamp_duty", 0.03}, {"gst", 3.69},
    };
    // This is asserted rather than expected so that got[6] below is never read from a shorter
    // vector.
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_DOUBLE_EQ(got[i].second, want[i].second);
    }
    EXPECT_EQ(got[6].first, "total");
    EXPECT_NEAR(got[6].second, 25.48, 1e-12);
}

TEST(ResultConversion, OnlyFiniteRatiosArePresent) {
    struct Case {
        double value;
        bool present;
    };
    // Only non-finite values are dropped. Zero and negative ratios are kept and passed through
    // unchanged, hence the exact comparison below.
    const Case cases[] = {{Inf, false}, {-Inf, false}, {NaN, false}, {1.0, true}, {0.0, true}, {-2.5, true}};
    for (const Case& c : cases) {
        const std::optional<double> r = tw::finite_or_none(c.value);
        EXPECT_EQ(r.has_value(), c.present) << c.value;
        if (c.present) {
            EXPECT_EQ(*r, c.value);
        }
    }
}

TEST(ResultText, Reprs) {
    tw::TradeRecord t;
    t.symbol = "X";
    t.entry_price = 100.0;
    t.exit_price = 110.5;
    t.pnl = 9.8;
    t.return_pct = 10.5;
    EXPECT_EQ(tw::fmt_trade(t), "Trade(symbol=X, entry=100.00, exit=110.50, pnl=9.80, return=10.50%)");
    t.pnl = -3.456;
    t.return_pct = NaN;
    // Values print with two decimals, so -3.456 rounds to -3.46, and a NaN return is spelled NaN.
    EXPECT_EQ(tw::fmt_trade(t), "Trade(symbol=X, entry=100.00, exit=110.50, pnl=-3.46, return=NaN%)");

    tw::MetricsRecord m;
    m.total_return_pct = 12.345;
    m.sharpe_ratio = 1.0 / 3.0;
    m.max_drawdown_pct = 4.5;
    m.total_trades = 3;
    EXPECT_EQ(tw::fmt_backtest_metrics(m), "BacktestMetrics(return=12.35%, sharpe=0.33, max_dd=4.50%, trades=3)");
    m.total_return_pct = Inf;
    m.sharpe_ratio = -Inf;
    // Metrics spell infinities as inf and -inf, while the trade form above spells NaN with
    // capitals.
    EXPECT_EQ(tw::fmt_backtest_metrics(m), "BacktestMetrics(return=inf%, sharpe=-inf, max_dd=4.50%, trades=3)");

    tw::EngineResult r;
    r.metrics.total_return_pct = -1.5;
    r.metrics.total_trades = 0;
    r.metrics.max_drawdown_pct = 2.0;
    // The result form has its own field order: return, trades, then drawdown.
    EXPECT_EQ(tw::fmt_backtest_result(r), "BacktestResult(return=-1.50%, trades=0, max_dd=2.00%)");

    tw::OrderView o;
    o.id = 3;
    o.side = "buy";
    o.symbol = "XYZ";
    o.status = "filled";
    o.filled_qty = 10.0;
    // The filled quantity prints without fixed decimals: 10.0 as 10, 2.5 as 2.5 and 0.0 as 0.
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=filled, filled=10)");
    o.filled_qty = 2.5;
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=filled, filled=2.5)");
    o.filled_qty = 0.0;
    o.status = "canceled";
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=canceled, filled=0)");
    o.status = "rejected";
    o.side = "sell";
    o.reject_reason = "insufficient_margin";
    // A rejected order shows its reject reason in place of the filled quantity.
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, sell XYZ, status=rejected, rejected=insufficient_margin)");
}

}  // namespace

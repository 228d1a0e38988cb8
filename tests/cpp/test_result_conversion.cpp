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

tw::TradeRecord short_trade() {
    tw::TradeRecord t;
    t.id = 7;
    t.symbol = "NIFTY";
    t.entry_idx = 2;
    t.exit_idx = 9;
    t.entry_price = 100.0;
    t.exit_price = 90.0;
    t.size = 3.0;
    t.direction = -1;
    t.pnl = 30.0;
    t.return_pct = 10.0;
    t.entry_time = -5;  // before 1970: the sign must survive
    t.exit_time = 1'700'000'000'000'000'000;
    t.fees = 1.5;
    t.entry_fees = 1.0;
    t.exit_fees = 0.5;
    t.exit_reason = tw::ExitReason::EndOfData;
    t.mae_price = 101.0;
    t.mfe_price = 89.0;
    t.mae_pnl = -3.0;
    // mfe_pnl left absent
    return t;
}

TEST(ResultConversion, TradeCopiesEveryFieldAndWidensDirection) {
    const tw::Trade p = tw::trade_to_python(short_trade());
    EXPECT_EQ(p.id, 7u);
    EXPECT_EQ(p.symbol, "NIFTY");
    EXPECT_EQ(p.entry_idx, 2u);
    EXPECT_EQ(p.exit_idx, 9u);
    EXPECT_EQ(p.entry_price, 100.0);
    EXPECT_EQ(p.exit_price, 90.0);
    EXPECT_EQ(p.size, 3.0);
    EXPECT_EQ(p.direction, -1);
    EXPECT_EQ(p.pnl, 30.0);
    EXPECT_EQ(p.return_pct, 10.0);
    EXPECT_EQ(p.entry_time, -5);
    EXPECT_EQ(p.exit_time, 1'700'000'000'000'000'000);
    EXPECT_EQ(p.fees, 1.5);
    EXPECT_EQ(p.entry_fees, 1.0);
    EXPECT_EQ(p.exit_fees, 0.5);
    EXPECT_EQ(p.exit_reason, "EndOfData");
    EXPECT_FALSE(p.fee_breakdown.has_value());
    EXPECT_EQ(p.mae_price, std::optional<double>(101.0));
    EXPECT_EQ(p.mfe_price, std::optional<double>(89.0));
    EXPECT_EQ(p.mae_pnl, std::optional<double>(-3.0));
    EXPECT_FALSE(p.mfe_pnl.has_value());
}

TEST(ResultConversion, ExitReasonTexts) {
    const std::pair<tw::ExitReason, const char*> cases[] = {
        {tw::ExitReason::Signal, "Signal"},         {tw::ExitReason::StopLoss, "StopLoss"},
        {tw::ExitReason::TakeProfit, "TakeProfit"}, {tw::ExitReason::TrailingStop, "TrailingStop"},
        {tw::ExitReason::EndOfData, "EndOfData"},   {tw::ExitReason::Order, "Order"},
        {tw::ExitReason::Settlement, "Settlement"}, {tw::ExitReason::Liquidation, "Liquidation"},
        {tw::ExitReason::TimeExit, "TimeExit"},     {tw::ExitReason::Squareoff, "Squareoff"},
    };
    for (const auto& [reason, text] : cases) {
        tw::TradeRecord t;
        t.exit_reason = reason;
        EXPECT_EQ(tw::trade_to_python(std::move(t)).exit_reason, text);
    }
}

TEST(ResultConversion, FeeBreakdownBecomesSevenEntriesWithTotal) {
    tw::TradeRecord t = short_trade();
    t.fee_breakdown = tw::CostBreakdown{20.0, 1.25, 0.5, 0.01, 0.03, 3.69};
    const tw::Trade p = tw::trade_to_python(std::move(t));
    ASSERT_TRUE(p.fee_breakdown.has_value());
    std::vector<std::pair<std::string, double>> got;
    for (const auto& [k, v] : *p.fee_breakdown) got.emplace_back(k, v);
    const std::vector<std::pair<std::string, double>> want = {
        {"brokerage", 20.0}, {"stt", 1.25},  {"exchange_txn", 0.5},
        {"sebi_fee", 0.01},  {"stamp_duty", 0.03}, {"gst", 3.69},
    };
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_DOUBLE_EQ(got[i].second, want[i].second);
    }
    EXPECT_EQ(got[6].first, "total");
    EXPECT_NEAR(got[6].second, 25.48, 1e-12);
}

TEST(ResultConversion, OnlyTheSixRatiosTurnNonFiniteIntoAbsent) {
    struct Case {
        double value;
        bool present;
    };
    const Case cases[] = {{Inf, false}, {-Inf, false}, {NaN, false}, {1.0, true}, {0.0, true}, {-2.5, true}};
    for (const Case& c : cases) {
        tw::MetricsRecord m;
        m.sortino_ratio = m.calmar_ratio = m.omega_ratio = c.value;
        m.profit_factor = m.payoff_ratio = m.recovery_factor = c.value;
        const tw::BacktestMetrics p = tw::metrics_to_python(m);
        for (const std::optional<double>& r :
             {p.sortino_ratio, p.calmar_ratio, p.omega_ratio, p.profit_factor, p.payoff_ratio, p.recovery_factor}) {
            EXPECT_EQ(r.has_value(), c.present) << c.value;
            if (c.present) {
                EXPECT_EQ(*r, c.value);
            }
        }
    }
    // Plain figures pass non-finite values through unchanged.
    tw::MetricsRecord m;
    m.total_return_pct = Inf;
    m.sharpe_ratio = NaN;
    m.max_drawdown_pct = -Inf;
    const tw::BacktestMetrics p = tw::metrics_to_python(m);
    EXPECT_EQ(p.total_return_pct, Inf);
    EXPECT_TRUE(std::isnan(p.sharpe_ratio));
    EXPECT_EQ(p.max_drawdown_pct, -Inf);
}

TEST(ResultConversion, MetricsCopyEveryOtherField) {
    tw::MetricsRecord m;
    // Distinct values per field, so a swapped assignment shows.
    m.total_return_pct = 1;
    m.sharpe_ratio = 2;
    m.max_drawdown_pct = 3;
    m.max_drawdown_duration = 4;
    m.max_drawdown_duration_secs = 5;
    m.ulcer_index = 6;
    m.time_under_water_pct = 7;
    m.win_rate_pct = 8;
    m.expectancy = 9;
    m.sqn = 10;
    m.total_trades = 11;
    m.total_closed_trades = 12;
    m.total_open_trades = 13;
    m.open_trade_pnl = 14;
    m.winning_trades = 15;
    m.losing_trades = 16;
    m.start_value = 17;
    m.end_value = 18;
    m.total_fees_paid = 19;
    m.best_trade_pct = 20;
    m.worst_trade_pct = 21;
    m.avg_trade_return_pct = 22;
    m.avg_win_pct = 23;
    m.avg_loss_pct = 24;
    m.avg_winning_duration = 25;
    m.avg_losing_duration = 26;
    m.max_consecutive_wins = 27;
    m.max_consecutive_losses = 28;
    m.avg_holding_period = 29;
    m.avg_holding_period_secs = 30;
    m.exposure_pct = 31;
    m.total_turnover = 32;
    m.return_skew = 33;
    m.return_kurtosis = 34;
    m.tail_ratio = 35;
    m.cost_to_gross_profit_pct = 36;
    m.breakeven_cost_multiple = 37;
    m.return_consistency_pct = 38;
    m.avg_drawdown_pct = 39;
    m.mae_mfe_coverage_pct = 40;
    m.avg_mae_pnl = 41;
    m.mfe_capture_ratio = 42;
    const tw::BacktestMetrics p = tw::metrics_to_python(m);
    const std::vector<double> got = {p.total_return_pct,
                                     p.sharpe_ratio,
                                     p.max_drawdown_pct,
                                     double(p.max_drawdown_duration),
                                     *p.max_drawdown_duration_secs,
                                     p.ulcer_index,
                                     p.time_under_water_pct,
                                     p.win_rate_pct,
                                     p.expectancy,
                                     p.sqn,
                                     double(p.total_trades),
                                     double(p.total_closed_trades),
                                     double(p.total_open_trades),
                                     p.open_trade_pnl,
                                     double(p.winning_trades),
                                     double(p.losing_trades),
                                     p.start_value,
                                     p.end_value,
                                     p.total_fees_paid,
                                     p.best_trade_pct,
                                     p.worst_trade_pct,
                                     p.avg_trade_return_pct,
                                     *p.avg_win_pct,
                                     *p.avg_loss_pct,
                                     *p.avg_winning_duration,
                                     *p.avg_losing_duration,
                                     double(p.max_consecutive_wins),
                                     double(p.max_consecutive_losses),
                                     p.avg_holding_period,
                                     *p.avg_holding_period_secs,
                                     p.exposure_pct,
                                     p.total_turnover,
                                     *p.return_skew,
                                     *p.return_kurtosis,
                                     *p.tail_ratio,
                                     *p.cost_to_gross_profit_pct,
                                     *p.breakeven_cost_multiple,
                                     *p.return_consistency_pct,
                                     *p.avg_drawdown_pct,
                                     *p.mae_mfe_coverage_pct,
                                     *p.avg_mae_pnl,
                                     *p.mfe_capture_ratio};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], double(i + 1)) << "field " << i;
    // Absent optionals stay absent.
    const tw::BacktestMetrics empty = tw::metrics_to_python(tw::MetricsRecord{});
    EXPECT_FALSE(empty.avg_win_pct.has_value());
    EXPECT_FALSE(empty.max_drawdown_duration_secs.has_value());
    EXPECT_FALSE(empty.mfe_capture_ratio.has_value());
}

TEST(ResultConversion, ResultMovesSeriesAndKeepsOrder) {
    tw::EngineResult r;
    r.metrics.total_trades = 2;
    r.metrics.omega_ratio = Inf;
    r.equity_curve = {100.0, 101.0, 99.0};
    r.drawdown_curve = {0.0, 0.0, 1.9801980198019802};
    r.returns = {0.0, 0.01, -0.0198};
    const double* equity_data = r.equity_curve.data();
    tw::TradeRecord a = short_trade();
    tw::TradeRecord b = short_trade();
    b.id = 8;
    b.symbol = "BANKNIFTY";
    r.trades = {a, b};
    tw::OrderView o1;
    o1.id = 1;
    o1.client_id = "c1";
    o1.symbol = "NIFTY";
    o1.side = "buy";
    o1.kind = "limit";
    o1.tif = "gtc";
    o1.status = "filled";
    o1.submitted_idx = 3;
    o1.submitted_ts = 42;
    o1.requested_qty = 10.0;
    o1.filled_qty = 10.0;
    o1.avg_fill_price = 99.5;
    o1.last_fill_idx = 4;
    o1.fill_slices = 2;
    o1.limit_price = 99.5;
    o1.parent_id = 0;
    o1.oco_group = 5;
    tw::OrderView o2;
    o2.id = 2;
    o2.symbol = "NIFTY";
    o2.side = "sell";
    o2.kind = "stop_market";
    o2.tif = "day";
    o2.status = "rejected";
    o2.trigger_price = 95.0;
    o2.reject_reason = "max_positions";
    r.orders = {o1, o2};

    const tw::BacktestResult p = tw::result_to_python(std::move(r));
    EXPECT_EQ(p.metrics.total_trades, 2u);
    EXPECT_FALSE(p.metrics.omega_ratio.has_value());
    EXPECT_EQ(p.equity_curve, (std::vector<double>{100.0, 101.0, 99.0}));
    EXPECT_EQ(p.equity_curve.data(), equity_data);  // moved, not copied
    EXPECT_EQ(p.drawdown_curve, (std::vector<double>{0.0, 0.0, 1.9801980198019802}));
    EXPECT_EQ(p.returns, (std::vector<double>{0.0, 0.01, -0.0198}));
    ASSERT_EQ(p.trades.size(), 2u);
    EXPECT_EQ(p.trades[0].id, 7u);
    EXPECT_EQ(p.trades[1].symbol, "BANKNIFTY");
    ASSERT_EQ(p.orders.size(), 2u);
    const tw::Order& q = p.orders[0];
    EXPECT_EQ(q.id, 1u);
    EXPECT_EQ(q.client_id, "c1");
    EXPECT_EQ(q.symbol, "NIFTY");
    EXPECT_EQ(q.side, "buy");
    EXPECT_EQ(q.kind, "limit");
    EXPECT_EQ(q.tif, "gtc");
    EXPECT_EQ(q.status, "filled");
    EXPECT_EQ(q.submitted_idx, 3u);
    EXPECT_EQ(q.submitted_ts, 42);
    EXPECT_EQ(q.requested_qty, std::optional<double>(10.0));
    EXPECT_EQ(q.filled_qty, 10.0);
    EXPECT_EQ(q.avg_fill_price, std::optional<double>(99.5));
    EXPECT_EQ(q.last_fill_idx, std::optional<uint64_t>(4));
    EXPECT_EQ(q.fill_slices, 2u);
    EXPECT_EQ(q.limit_price, std::optional<double>(99.5));
    EXPECT_FALSE(q.trigger_price.has_value());
    EXPECT_FALSE(q.reject_reason.has_value());
    EXPECT_EQ(q.parent_id, std::optional<uint64_t>(0));
    EXPECT_EQ(q.oco_group, std::optional<uint64_t>(5));
    EXPECT_EQ(p.orders[1].reject_reason, std::optional<std::string>("max_positions"));
    EXPECT_EQ(p.orders[1].trigger_price, std::optional<double>(95.0));

    const tw::BacktestResult empty = tw::result_to_python(tw::EngineResult{});
    EXPECT_TRUE(empty.trades.empty());
    EXPECT_TRUE(empty.orders.empty());
    EXPECT_TRUE(empty.equity_curve.empty());
}

TEST(ResultConversion, ClonesAreIndependent) {
    tw::TradeRecord t = short_trade();
    t.fee_breakdown = tw::CostBreakdown{1, 2, 3, 4, 5, 6};
    const tw::Trade original = tw::trade_to_python(std::move(t));
    tw::Trade copy = tw::clone_trade(original);
    copy.symbol[0] = 'X';
    copy.exit_reason = "Signal";
    (*copy.fee_breakdown)[0].second = 99.0;
    EXPECT_EQ(original.symbol, "NIFTY");
    EXPECT_EQ(original.exit_reason, "EndOfData");
    EXPECT_EQ((*original.fee_breakdown)[0].second, 1.0);

    std::vector<tw::Order> orders(1);
    orders[0].client_id = "abc";
    std::vector<tw::Order> orders_copy = tw::clone_order_list(orders);
    orders_copy[0].client_id[0] = 'z';
    EXPECT_EQ(orders[0].client_id, "abc");
}

TEST(ResultText, Reprs) {
    tw::Trade t;
    t.symbol = "X";
    t.entry_price = 100.0;
    t.exit_price = 110.5;
    t.pnl = 9.8;
    t.return_pct = 10.5;
    EXPECT_EQ(tw::fmt_trade(t), "Trade(symbol=X, entry=100.00, exit=110.50, pnl=9.80, return=10.50%)");
    t.pnl = -3.456;
    t.return_pct = NaN;
    EXPECT_EQ(tw::fmt_trade(t), "Trade(symbol=X, entry=100.00, exit=110.50, pnl=-3.46, return=NaN%)");

    tw::BacktestMetrics m;
    m.total_return_pct = 12.345;
    m.sharpe_ratio = 1.0 / 3.0;
    m.max_drawdown_pct = 4.5;
    m.total_trades = 3;
    EXPECT_EQ(tw::fmt_backtest_metrics(m), "BacktestMetrics(return=12.35%, sharpe=0.33, max_dd=4.50%, trades=3)");
    m.total_return_pct = Inf;
    m.sharpe_ratio = -Inf;
    EXPECT_EQ(tw::fmt_backtest_metrics(m), "BacktestMetrics(return=inf%, sharpe=-inf, max_dd=4.50%, trades=3)");

    tw::BacktestResult r;
    r.metrics.total_return_pct = -1.5;
    r.metrics.total_trades = 0;
    r.metrics.max_drawdown_pct = 2.0;
    EXPECT_EQ(tw::fmt_backtest_result(r), "BacktestResult(return=-1.50%, trades=0, max_dd=2.00%)");

    tw::Order o;
    o.id = 3;
    o.side = "buy";
    o.symbol = "XYZ";
    o.status = "filled";
    o.filled_qty = 10.0;
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=filled, filled=10)");
    o.filled_qty = 2.5;
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=filled, filled=2.5)");
    o.filled_qty = 0.0;
    o.status = "canceled";
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, buy XYZ, status=canceled, filled=0)");
    o.status = "rejected";
    o.side = "sell";
    o.reject_reason = "insufficient_margin";
    EXPECT_EQ(tw::fmt_order(o), "Order(id=3, sell XYZ, status=rejected, rejected=insufficient_margin)");
}

}  // namespace

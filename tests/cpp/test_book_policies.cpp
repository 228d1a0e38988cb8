// Every rule value the books that trade outside the kernel choose between, one named row each on
// small hand-computed fixtures: a change to any rule fails its row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fees.hpp"
#include "core/trade.hpp"
#include "core/types.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/result.hpp"
#include "strategies/book.hpp"
#include "strategies/runner_metrics.hpp"

namespace {

using tw::BreakdownMerge;
using tw::EndOfData;
using tw::EquityGuards;
using tw::NoTrades;
using tw::CostBreakdown;
using tw::FeeDeduction;
using tw::TradeCosts;
using tw::TradeParts;
using tw::TradeRecord;
using tw::TradeReturn;
using tw::TradeRules;

// NaN and infinity appear both as bases fed in and as expected returns.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each side has six fee components. kBothParts is the component-wise sum of the entry and exit
// parts (1 + 10 = 11, ..., 6 + 60 = 66).
const CostBreakdown kEntryParts{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
const CostBreakdown kExitParts{10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
const CostBreakdown kBothParts{11.0, 22.0, 33.0, 44.0, 55.0, 66.0};

const std::string kSymbol = "X";

// A long of 2 from 100 to 110: 20 before costs, 0.5 to enter, 1.5 to leave, on a basis of 200.
TradeParts parts() {
    // gross is supplied ready-made rather than derived from the prices, so make_trade takes 20 as
    // given and only copies direction -1 into the record. The entry costs are optional, because a
    // book may record none, while the exit costs are always present.
    return TradeParts{.symbol = kSymbol,
                      .id = 7,
                      .entry_idx = 1,
                      .exit_idx = 4,
                      .entry_time = 100,
                      .exit_time = 400,
                      .entry_price = 100.0,
                      .exit_price = 110.0,
                      .size = 2.0,
                      .direction = -1,
                      .gross = 20.0,
                      .return_basis = 200.0,
                      .entry = TradeCosts{0.5, std::nullopt},
                      .exit = TradeCosts{1.5, std::nullopt},
                      .reason = tw::ExitReason::TakeProfit};
}

// Under the default rules, fees are 0.5 + 1.5 = 2, pnl is 20 − 2 = 18 and the return is 18 / 200 ×
// 100 = 9. Neither side carries a breakdown, so none is merged, and the excursion fields stay
// unset.
TEST(TradeBuilder, CopiesThePartsAndDeductsTheCosts) {
    const TradeRecord t = tw::make_trade(parts(), TradeRules{});
    EXPECT_EQ(t.symbol, "X");
    EXPECT_EQ(t.id, 7u);
    EXPECT_EQ(t.entry_idx, 1u);
    EXPECT_EQ(t.exit_idx, 4u);
    EXPECT_EQ(t.entry_time, 100);
    EXPECT_EQ(t.exit_time, 400);
    EXPECT_EQ(t.entry_price, 100.0);
    EXPECT_EQ(t.exit_price, 110.0);
    EXPECT_EQ(t.size, 2.0);
    EXPECT_EQ(t.direction, -1);
    EXPECT_EQ(t.exit_reason, tw::ExitReason::TakeProfit);
    EXPECT_EQ(t.entry_fees, 0.5);
    EXPECT_EQ(t.exit_fees, 1.5);
    EXPECT_EQ(t.fees, 2.0);
    EXPECT_EQ(t.pnl, 18.0);
    EXPECT_EQ(t.return_pct, 9.0);
    EXPECT_FALSE(t.fee_breakdown.has_value());
    EXPECT_FALSE(t.mae_price.has_value());
    EXPECT_FALSE(t.mfe_pnl.has_value());
}

// Gross is direction × (exit − entry) × size, with an optional fifth factor: −1 × (90 − 100) × 2 ×
// 50 = 1000.
TEST(TradeBuilder, GrossPnlOfEitherSide) {
    EXPECT_EQ(tw::gross_pnl(1, 100.0, 110.0, 2.0), 20.0);
    EXPECT_EQ(tw::gross_pnl(-1, 100.0, 110.0, 2.0), -20.0);
    EXPECT_EQ(tw::gross_pnl(-1, 100.0, 90.0, 2.0, 50.0), 1000.0);
}

TEST(TradeBuilder, BreakdownMergeTable) {
    struct Row {
        const char* name;
        BreakdownMerge merge;
        bool entry, exit;
        std::optional<CostBreakdown> expected;
    };
    // ExitLed gives a breakdown only when the exit has one, BothOrNone needs both sides, and
    // EitherSide takes whichever sides exist. A merged result is always the component-wise sum.
    const Row rows[] = {
        {"exit-led: both sides", BreakdownMerge::ExitLed, true, true, kBothParts},
        {"exit-led: the exit's alone", BreakdownMerge::ExitLed, false, true, kExitParts},
        {"exit-led: none without the exit's", BreakdownMerge::ExitLed, true, false, std::nullopt},
        {"both-or-none: both sides", BreakdownMerge::BothOrNone, true, true, kBothParts},
        {"both-or-none: none with the exit's alone", BreakdownMerge::BothOrNone, false, true, std::nullopt},
        {"both-or-none: none with the entry's alone", BreakdownMerge::BothOrNone, true, false, std::nullopt},
        {"either side: both sides", BreakdownMerge::EitherSide, true, true, kBothParts},
        {"either side: the exit's alone", BreakdownMerge::EitherSide, false, true, kExitParts},
        {"either side: the entry's alone", BreakdownMerge::EitherSide, true, false, kEntryParts},
        {"either side: neither", BreakdownMerge::EitherSide, false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TradeParts p = parts();
        // entry is optional and is dereferenced here, which works because parts() always records
        // entry costs.
        if (row.entry) p.entry->breakdown = kEntryParts;
        if (row.exit) p.exit.breakdown = kExitParts;
        EXPECT_EQ(tw::make_trade(p, TradeRules{row.merge}).fee_breakdown, row.expected);
    }
    // A book that records no entry costs has only the exit's breakdown to merge.
    TradeParts p = parts();
    // With the entry costs removed, EitherSide falls back to the exit's breakdown and BothOrNone
    // gives none.
    p.entry.reset();
    p.exit.breakdown = kExitParts;
    EXPECT_EQ(tw::make_trade(p, TradeRules{BreakdownMerge::EitherSide}).fee_breakdown, kExitParts);
    EXPECT_FALSE(tw::make_trade(p, TradeRules{BreakdownMerge::BothOrNone}).fee_breakdown.has_value());
}

TEST(TradeBuilder, FeeDeductionTable) {
    // 1 - 0.1 - 0.07 rounds above 0.83, 1 - (0.1 + 0.07) to it.
    struct Row {
        const char* name;
        FeeDeduction deduction;
        bool entry_recorded;
        double pnl, fees, entry_fees;
    };
    // Together subtracts the summed fees once, giving 0.83. EntryThenExit subtracts them one at a
    // time: (1 − 0.1) − 0.07 = 0.8300000000000001. With no entry costs only 0.07 comes off, giving
    // 0.9299999999999999, and entry_fees reads 0.
    const Row rows[] = {
        {"together", FeeDeduction::Together, true, 0.83, 0.1 + 0.07, 0.1},
        {"entry then exit", FeeDeduction::EntryThenExit, true, 0.8300000000000001, 0.1 + 0.07, 0.1},
        {"no entry costs recorded", FeeDeduction::Together, false, 0.9299999999999999, 0.07, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TradeParts p = parts();
        p.gross = 1.0;
        p.entry = TradeCosts{0.1, std::nullopt};
        p.exit = TradeCosts{0.07, std::nullopt};
        if (!row.entry_recorded) p.entry.reset();
        const TradeRecord t = tw::make_trade(p, TradeRules{BreakdownMerge::ExitLed, row.deduction});
        EXPECT_EQ(t.pnl, row.pnl);
        EXPECT_EQ(t.fees, row.fees);
        EXPECT_EQ(t.entry_fees, row.entry_fees);
        EXPECT_EQ(t.exit_fees, 0.07);
    }
}

TEST(TradeBuilder, TradeReturnTable) {
    // pnl 18 on each basis.
    struct Row {
        const char* name;
        TradeReturn rule;
        double basis, expected;
    };
    // OnPositiveBasis returns 0 unless the basis is above 0, and a NaN basis fails that test too.
    // OnNonZeroBasis guards only a zero basis, so NaN passes through and −200 gives 18 / −200 ×
    // 100 = −9. Unguarded always divides, so a zero basis gives +infinity.
    const Row rows[] = {
        {"positive basis: taken", TradeReturn::OnPositiveBasis, 200.0, 9.0},
        {"positive basis: 0 on a negative basis", TradeReturn::OnPositiveBasis, -200.0, 0.0},
        {"positive basis: 0 on a NaN basis", TradeReturn::OnPositiveBasis, kNan, 0.0},
        {"non-zero basis: taken on a negative basis", TradeReturn::OnNonZeroBasis, -200.0, -9.0},
        {"non-zero basis: 0 on a zero basis", TradeReturn::OnNonZeroBasis, 0.0, 0.0},
        {"non-zero basis: NaN on a NaN basis", TradeReturn::OnNonZeroBasis, kNan, kNan},
        {"unguarded: infinite on a zero basis", TradeReturn::Unguarded, 0.0, kInf},
        {"unguarded: taken on a negative basis", TradeReturn::Unguarded, -200.0, -9.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TradeParts p = parts();
        p.return_basis = row.basis;
        const double got = tw::make_trade(p, TradeRules{BreakdownMerge::ExitLed, FeeDeduction::Together, row.rule}).return_pct;
        // NaN never compares equal to itself, so expected NaNs are checked with isnan.
        if (std::isnan(row.expected)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, row.expected);
        }
    }
}

TEST(TradeBuilder, SplitRecordsCarryTheirShareOfTheMoneyFigures) {
    TradeParts p = parts();
    p.entry.reset();
    // The fourth rule, 2.0, divides the money figures by 2. The entry costs are dropped first, so
    // only the exit's 1.5 is deducted.
    const TradeRecord t = tw::make_trade(p, TradeRules{BreakdownMerge::BothOrNone, FeeDeduction::Together,
                                                       TradeReturn::OnPositiveBasis, 2.0});
    EXPECT_EQ(t.pnl, 9.25);         // (20 - 1.5) / 2
    EXPECT_EQ(t.return_pct, 4.625);  // 18.5 / 200 x 100 / 2
    EXPECT_EQ(t.fees, 0.75);
    EXPECT_EQ(t.exit_fees, 0.75);
    EXPECT_EQ(t.entry_fees, 0.0);
    EXPECT_EQ(t.size, 2.0);  // the prices, size and times are the record's own
}

// ---------------------------------------------------------------------------------------------
// Equity guards: one named row per guard value, each on the sample where it decides.

struct Figures {
    // The drawdown percentage and the return of one mark.
    double drawdown_pct, ret;
};

// Feeds the samples in order to one tracker built with guards G and records every mark. The
// tracker carries the previous sample and the peak between calls, so each figure depends on the
// samples before it. EquityGuards is passed as a class-type template argument, so each guard value
// builds its own tracker type.
template <EquityGuards G>
std::vector<Figures> marks_of(double initial_capital, const std::vector<double>& samples) {
    tw::BasicEquityTracker<G> tracker(initial_capital);
    std::vector<Figures> out;
    for (double e : samples) {
        const tw::EquityMark m = tracker.mark(e);
        out.push_back({m.drawdown_pct, m.ret});
    }
    return out;
}

// Equality that treats two NaNs as equal.
void expect_same(double got, double want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}

TEST(EquityGuardsTable, ReturnGuards) {
    // A default EquityGuards divides by any non-zero previous sample and gives no return on the
    // first sample.
    constexpr EquityGuards kNonZero{};
    constexpr EquityGuards kPositive{.ret = EquityGuards::Return::PositivePrevious};
    constexpr EquityGuards kOnInitial{.first_return_on_initial = true};
    // From -10 to -5: a return of -0.5 on a negative previous sample, or none.
    EXPECT_EQ(marks_of<kNonZero>(100.0, {-10.0, -5.0})[1].ret, -0.5);
    EXPECT_EQ(marks_of<kPositive>(100.0, {-10.0, -5.0})[1].ret, 0.0);
    // From 0: none under either guard.
    EXPECT_EQ(marks_of<kNonZero>(100.0, {0.0, 5.0})[1].ret, 0.0);
    EXPECT_EQ(marks_of<kPositive>(100.0, {0.0, 5.0})[1].ret, 0.0);
    // From NaN: NaN on a non-zero previous sample, none on a positive one.
    expect_same(marks_of<kNonZero>(100.0, {std::nan(""), 5.0})[1].ret, kNan);
    EXPECT_EQ(marks_of<kPositive>(100.0, {std::nan(""), 5.0})[1].ret, 0.0);
    // The first sample: 0, or its return on the initial capital.
    EXPECT_EQ(marks_of<kNonZero>(100.0, {110.0})[0].ret, 0.0);
    // (110 − 100) / 100 = 0.1.
    EXPECT_EQ(marks_of<kOnInitial>(100.0, {110.0})[0].ret, 0.1);
}

TEST(EquityGuardsTable, DrawdownGuards) {
    // The default drawdown guard computes a drawdown whatever the sign of the peak.
    constexpr EquityGuards kAlways{};
    constexpr EquityGuards kZero{.drawdown = EquityGuards::Drawdown::ZeroUnlessPositivePeak};
    // Below a positive peak both take it: 120 then 90 is 25 % down.
    EXPECT_EQ(marks_of<kAlways>(100.0, {120.0, 90.0})[1].drawdown_pct, 25.0);
    EXPECT_EQ(marks_of<kZero>(100.0, {120.0, 90.0})[1].drawdown_pct, 25.0);
    // Below a negative peak (-50, from -100 up): -20 %, or 0.
    EXPECT_EQ(marks_of<kAlways>(-100.0, {-50.0, -60.0})[1].drawdown_pct, -20.0);
    EXPECT_EQ(marks_of<kZero>(-100.0, {-50.0, -60.0})[1].drawdown_pct, 0.0);
    // A peak of 0: NaN, or 0.
    expect_same(marks_of<kAlways>(0.0, {0.0})[0].drawdown_pct, kNan);
    EXPECT_EQ(marks_of<kZero>(0.0, {0.0})[0].drawdown_pct, 0.0);
}

// ---------------------------------------------------------------------------------------------
// End of data: the last bar's figures under each rule, after marks of 100 (the capital) and 120.

struct LastBar {
    // The last entries of the equity, drawdown and return curves.
    double equity, drawdown_pct, ret;
};

// Builds runner curves sized for every mark plus the final one, marks each value, then ends with
// mark_last. mark_last receives the final mark and, when something was closed, the cash, and the
// rule decides which final figures the cash restates. The curves are then moved into an
// EngineResult, which must hold one equity entry per mark.
LastBar last_bar(EndOfData rule, double capital, std::vector<double> marks, double last_mark,
                 std::optional<double> closed_cash) {
    tw::RunnerCurves<> curves(tw::EquityTracker(capital), marks.size() + 1, rule);
    for (double e : marks) curves.mark(e);
    curves.mark_last(last_mark, closed_cash);
    tw::EngineResult r;
    std::move(curves).move_into(r);
    EXPECT_EQ(r.equity_curve.size(), marks.size() + 1);
    return {r.equity_curve.back(), r.drawdown_curve.back(), r.returns.back()};
}

TEST(EndOfDataTable, TheLastBarUnderEachRule) {
    struct Row {
        const char* name;
        EndOfData rule;
        double capital;
        std::vector<double> marks;
        double last_mark;
        std::optional<double> cash;
        LastBar want;
    };
    const double up = 10.0 / 120.0;      // 120 to the mark of 130
    const double down = 5.0 / 130.0 * 100.0;  // 125 below the mark of 130
    // With marks of 100 and 120 and a last mark of 130, the peak becomes 130. Equity restated to
    // 125 gives a drawdown of (130 − 125) / 130 × 100. RestateAll also measures the return from
    // 120 to 125 instead of from 120 to 130.
    const Row rows[] = {
        {"keep the last mark", EndOfData::KeepLastMark, 100.0, {100.0, 120.0}, 130.0, 125.0, {130.0, 0.0, up}},
        {"restate equity", EndOfData::RestateEquity, 100.0, {100.0, 120.0}, 130.0, 125.0, {125.0, 0.0, up}},
        {"restate equity and drawdown", EndOfData::RestateEquityAndDrawdown, 100.0, {100.0, 120.0}, 130.0, 125.0,
         {125.0, down, up}},
        // The cash marked in place of the mark, below the peak that saw the mark.
        {"restate all", EndOfData::RestateAll, 100.0, {100.0, 120.0}, 130.0, 125.0, {125.0, down, 5.0 / 120.0}},
        {"nothing closed: every rule keeps the mark", EndOfData::RestateAll, 100.0, {100.0, 120.0}, 130.0,
         std::nullopt, {130.0, 0.0, up}},
        // Below a peak at or under 0 the restated drawdown is 0; the mark's own guard is the tracker's.
        {"restate equity and drawdown: no drawdown below a negative peak", EndOfData::RestateEquityAndDrawdown,
         -100.0, {-50.0}, -40.0, -45.0, {-45.0, 0.0, (-40.0 - -50.0) / -50.0}},
        {"restate all: the tracker's drawdown below a negative peak", EndOfData::RestateAll, -100.0, {-50.0}, -40.0,
         -45.0, {-45.0, (-40.0 - -45.0) / -40.0 * 100.0, (-45.0 - -50.0) / -50.0}},
    };
    // In the negative rows the mark of −40 lifts the peak from −50 to −40. RestateAll's drawdown
    // is then (−40 − −45) / −40 × 100 = −12.5 and its return is (−45 − −50) / −50 = −0.1.
    // RestateEquityAndDrawdown keeps the mark's return of −0.2 and a drawdown of 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LastBar got = last_bar(row.rule, row.capital, row.marks, row.last_mark, row.cash);
        EXPECT_EQ(got.equity, row.want.equity);
        EXPECT_EQ(got.drawdown_pct, row.want.drawdown_pct);
        EXPECT_EQ(got.ret, row.want.ret);
    }
}

// ---------------------------------------------------------------------------------------------
// Nothing to trade.

TEST(NoTradesTable, TheResultOfEachKind) {
    struct Row {
        const char* name;
        NoTrades kind;
        size_t bars;
        std::vector<double> equity, drawdown, returns;
        double start_and_end;
    };
    // Each row is a 3-bar run with capital 500. NoBars gives empty curves despite the bar count,
    // and StartingPoint gives one point at the capital with no returns. FlatBars gives one flat
    // point per bar with zero returns, while its start and end values read 0.
    const Row rows[] = {
        {"no bars", NoTrades::NoBars, 3, {}, {}, {}, 500.0},
        {"the starting point", NoTrades::StartingPoint, 3, {500.0}, {0.0}, {}, 500.0},
        {"flat bars, every figure 0", NoTrades::FlatBars, 3, {500.0, 500.0, 500.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
         0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tw::EngineResult r = tw::no_trade_result(row.kind, 500.0, row.bars);
        EXPECT_EQ(r.equity_curve, row.equity);
        EXPECT_EQ(r.drawdown_curve, row.drawdown);
        EXPECT_EQ(r.returns, row.returns);
        EXPECT_EQ(r.metrics.start_value, row.start_and_end);
        EXPECT_EQ(r.metrics.end_value, row.start_and_end);
        EXPECT_EQ(r.metrics.total_return_pct, 0.0);
        EXPECT_TRUE(r.trades.empty() && r.orders.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The figures a runner adds to the shared subset of the metrics.

TEST(RunnerFiguresTable, EachOption) {
    // Three records: a pair's two legs (10 and -4: the pair wins) and one more (3), fees 1, 2, 0.5.
    std::vector<TradeRecord> trades(3);
    // Counted per record, 10 and 3 win and −4 loses, so 2 of 3 win. Counted per pair, the first
    // two records sum to 6 and make one win, giving 2 wins out of 2. Fees are summed, 1 + 2 + 0.5
    // = 3.5, only when fees_paid is set.
    const double pnls[] = {10.0, -4.0, 3.0}, fees[] = {1.0, 2.0, 0.5};
    for (size_t k = 0; k < 3; ++k) {
        trades[k].pnl = pnls[k];
        trades[k].fees = fees[k];
    }
    using Count = tw::RunnerFigures::TradeCount;
    struct Row {
        const char* name;
        tw::RunnerFigures figures;
        uint64_t total, winning, losing;
        double win_rate, fees_paid;
    };
    const Row rows[] = {
        {"every record a trade", {}, 3, 2, 1, 2.0 / 3.0 * 100.0, 0.0},
        {"two leg records one trade", {.count = Count::PerPair}, 2, 2, 0, 100.0, 0.0},
        {"the fees paid", {.fees_paid = true}, 3, 2, 1, 2.0 / 3.0 * 100.0, 3.5},
    };
    tw::RunConfig config;
    config.initial_capital = 100.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A two-point run from 100 to 109, so end_value is 109 in every row.
        tw::RunnerCurves<> curves(tw::EquityTracker(100.0), 2, EndOfData::KeepLastMark);
        curves.mark(100.0);
        curves.mark_last(109.0, std::nullopt);
        tw::EngineResult r;
        const tw::CurvePass pass = std::move(curves).move_into(r);
        const tw::MetricsRecord m =
            tw::runner_metrics(pass, r.equity_curve, r.returns, trades, {}, config, row.figures);
        EXPECT_EQ(m.total_trades, row.total);
        EXPECT_EQ(m.winning_trades, row.winning);
        EXPECT_EQ(m.losing_trades, row.losing);
        EXPECT_EQ(m.win_rate_pct, row.win_rate);
        EXPECT_EQ(m.total_fees_paid, row.fees_paid);
        // Profit factor is the winning pnl (10 + 3) over the losing 4.
        EXPECT_EQ(m.profit_factor, 13.0 / 4.0);  // over every record whatever the count
        EXPECT_EQ(m.end_value, 109.0);
    }
}

// ---------------------------------------------------------------------------------------------
// The loop: what it asks of a book, in order.

struct RecordingBook {
    std::vector<size_t> visits;  // the bars the book visits
    std::string calls;

    // Returns the first listed visit at or after from, and otherwise 5, the bar count the five-bar
    // runs below pass.
    size_t next_bar(size_t from) {
        for (size_t b : visits) {
            if (b >= from) return b;
        }
        return 5;
    }
    // Each call appends a code with its bar number: m for marks, x for exit, e for enter, k for
    // mark (followed by a space) and end for end_of_data.
    void marks(size_t i) { calls += "m" + std::to_string(i); }
    void exit(size_t i) { calls += "x" + std::to_string(i); }
    void enter(size_t i) { calls += "e" + std::to_string(i); }
    void mark(size_t i) { calls += "k" + std::to_string(i) + " "; }
    void end_of_data(size_t last) { calls += "end" + std::to_string(last); }
};

TEST(RunBook, VisitsMarksAndEnds) {
    // Bars 1 and 4 of 5: the last bar's mark is left to the end of data.
    RecordingBook book{{1, 4}, ""};
    tw::run_book(book, 5);
    EXPECT_EQ(book.calls, "m1x1e1k1 m4x4e4end4");
    // With nothing to visit, only end_of_data runs, still on bar 4.
    RecordingBook none{{}, ""};
    tw::run_book(none, 5);
    EXPECT_EQ(none.calls, "end4");
    // With zero bars nothing is called, not even end_of_data.
    RecordingBook empty{{}, ""};
    tw::run_book(empty, 0);
    EXPECT_EQ(empty.calls, "");
}

}  // namespace

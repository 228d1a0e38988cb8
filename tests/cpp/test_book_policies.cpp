// Every rule value the books that trade outside the kernel choose between, one named row each on
// small hand-computed fixtures: a change to any rule fails its row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/fees.hpp"
#include "core/trade.hpp"
#include "core/types.hpp"

namespace {

using tw::BreakdownMerge;
using tw::CostBreakdown;
using tw::FeeDeduction;
using tw::TradeCosts;
using tw::TradeParts;
using tw::TradeRecord;
using tw::TradeReturn;
using tw::TradeRules;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const CostBreakdown kEntryParts{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
const CostBreakdown kExitParts{10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
const CostBreakdown kBothParts{11.0, 22.0, 33.0, 44.0, 55.0, 66.0};

// A long of 2 from 100 to 110: 20 before costs, 0.5 to enter, 1.5 to leave, on a basis of 200.
TradeParts parts() {
    TradeParts p;
    p.symbol = "X";
    p.id = 7;
    p.entry_idx = 1;
    p.exit_idx = 4;
    p.entry_time = 100;
    p.exit_time = 400;
    p.entry_price = 100.0;
    p.exit_price = 110.0;
    p.size = 2.0;
    p.direction = -1;
    p.gross = 20.0;
    p.return_basis = 200.0;
    p.entry = TradeCosts{0.5, std::nullopt};
    p.exit = TradeCosts{1.5, std::nullopt};
    p.reason = tw::ExitReason::TakeProfit;
    return p;
}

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
        if (row.entry) p.entry->breakdown = kEntryParts;
        if (row.exit) p.exit.breakdown = kExitParts;
        EXPECT_EQ(tw::make_trade(p, TradeRules{row.merge}).fee_breakdown, row.expected);
    }
    // A book that records no entry costs has only the exit's breakdown to merge.
    TradeParts p = parts();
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
    const TradeRecord t = tw::make_trade(p, TradeRules{BreakdownMerge::BothOrNone, FeeDeduction::Together,
                                                       TradeReturn::OnPositiveBasis, 2.0});
    EXPECT_EQ(t.pnl, 9.25);         // (20 - 1.5) / 2
    EXPECT_EQ(t.return_pct, 4.625);  // 18.5 / 200 x 100 / 2
    EXPECT_EQ(t.fees, 0.75);
    EXPECT_EQ(t.exit_fees, 0.75);
    EXPECT_EQ(t.entry_fees, 0.0);
    EXPECT_EQ(t.size, 2.0);  // the prices, size and times are the record's own
}

}  // namespace

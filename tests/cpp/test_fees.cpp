/*
 * Checks how fee settings become a FeeModel and what each model charges for one fill. Exchange
 * text such as "NFO-CE" is parsed case-insensitively, split at its first dash, into one of eight
 * Indian segments; unrecognised text falls back to a flat percentage at the given rate. Segment
 * codes, names and published rate columns are pinned. indian_fill_costs is then checked part by
 * part against hand-worked amounts, and compute_fill_fee is shown to give the same totals from
 * price and quantity. The simpler models, the seven-key cost map and part-by-part addition of two
 * breakdowns close the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/config.hpp"
#include "core/fees.hpp"

namespace {

using tw::CostBreakdown;
using tw::FeeModel;
using tw::IndianSegment;

// This is an absolute tolerance. The amounts are at most a few hundred, so summing a handful of
// rate products stays far inside it.
constexpr double kTol = 1e-9;

// The prefix picks the market (NSE or BSE cash, NFO or BFO, MCX, CDS or BCD), and the suffix after
// the first dash picks the product. DELIVERY on a cash market gives delivery, and CE, PE or OPT on
// a derivatives market gives options. Any other suffix, or none, gives the intraday or futures
// default.
TEST(FeeSegmentText, RecognisedSegments) {
    const struct {
        const char* text;
        IndianSegment segment;
    } cases[] = {
        {"nse-delivery", IndianSegment::EquityDelivery},
        {"NSE-DELIVERY", IndianSegment::EquityDelivery},
        {"BSE-Delivery", IndianSegment::EquityDelivery},
        {"NSE", IndianSegment::EquityIntraday},
        {"NSE-INTRADAY", IndianSegment::EquityIntraday},
        {"NSE-OPT", IndianSegment::EquityIntraday},  // no options segment on the cash market
        {"NSE-", IndianSegment::EquityIntraday},     // empty suffix
        {"bse", IndianSegment::EquityIntraday},
        {"NFO-CE", IndianSegment::OptionsNfo},
        {"NFO-PE", IndianSegment::OptionsNfo},
        {"BFO-opt", IndianSegment::OptionsNfo},
        {"NFO", IndianSegment::FuturesNfo},
        {"NFO-FUT", IndianSegment::FuturesNfo},
        {"NFO-DELIVERY", IndianSegment::FuturesNfo},
        {"NFO-CE-X", IndianSegment::FuturesNfo},  // split at the first dash only
        {"MCX-OPT", IndianSegment::OptionsMcx},
        {"MCX-FUT", IndianSegment::FuturesMcx},
        {"MCX", IndianSegment::FuturesMcx},
        {"CDS", IndianSegment::FuturesCds},
        {"bcd-fut", IndianSegment::FuturesCds},
        {"BCD-CE", IndianSegment::OptionsCds},
        {"CDS-pe", IndianSegment::OptionsCds},
    };
    for (const auto& c : cases) {
        auto seg = tw::parse_fee_segment(c.text);
        ASSERT_TRUE(seg.has_value()) << c.text;
        EXPECT_EQ(*seg, c.segment) << c.text;
        // With recognised text the model is the segment schedule, not a percentage at the 0.001
        // passed alongside.
        const FeeModel m = tw::fee_model_from_segment(std::string(c.text), 0.001);
        ASSERT_TRUE(std::holds_alternative<tw::FeeIndianSegment>(m)) << c.text;
        EXPECT_EQ(std::get<tw::FeeIndianSegment>(m).segment, c.segment) << c.text;
    }
}

TEST(FeeSegmentText, UnrecognisedFallsBackToFlatFraction) {
    // Matching is exact apart from letter case. A longer or shorter prefix, an unknown market, a
    // leading dash or surrounding spaces are not recognised.
    for (const char* text : {"NSEX", "NS", "XYZ-CE", "LSE", "", "-NSE", " NSE", "NSE ", "N-SE"}) {
        EXPECT_FALSE(tw::parse_fee_segment(text).has_value()) << '"' << text << '"';
        // Unrecognised text still yields a model: a flat percentage at exactly the rate passed in.
        const FeeModel m = tw::fee_model_from_segment(std::string(text), 0.002);
        ASSERT_TRUE(std::holds_alternative<tw::FeePercentage>(m)) << '"' << text << '"';
        EXPECT_EQ(std::get<tw::FeePercentage>(m).rate, 0.002);
    }
}

TEST(FeeSegmentText, ConfigWithoutSegmentChargesItsFees) {
    tw::RunConfig config;  // fees 0.001, no segment
    const FeeModel m = tw::fee_model_from_config(config);
    ASSERT_TRUE(std::holds_alternative<tw::FeePercentage>(m));
    // The fee is 0.001 × price 100 × quantity 10 = 1.0, a percentage of the fill's notional.
    EXPECT_NEAR(tw::compute_fill_fee(m, 1, 100.0, 10.0), 1.0, kTol);

    // Setting fee_segment switches the config's model to the parsed segment, and lower-case text
    // is accepted.
    config.fee_segment = "nfo-opt";
    EXPECT_EQ(tw::fee_model_indian_segment(tw::fee_model_from_config(config)), IndianSegment::OptionsNfo);
}

TEST(FeeSegmentText, NamesAndCodes) {
    const char* names[] = {"equity_intraday", "equity_delivery", "futures_nfo", "options_nfo",
                           "futures_mcx",     "options_mcx",     "futures_cds", "options_cds"};
    // Codes 0 to 7 follow the enum order and round-trip through the cast. The name table is
    // indexed the same way, and 8 is refused.
    for (uint8_t code = 0; code < 8; ++code) {
        auto seg = tw::indian_segment_from_code(code);
        ASSERT_TRUE(seg.has_value());
        EXPECT_EQ(static_cast<uint8_t>(*seg), code);
        EXPECT_STREQ(tw::word_of(tw::kIndianSegmentWords, *seg), names[code]);
    }
    EXPECT_FALSE(tw::indian_segment_from_code(8).has_value());
}

TEST(CostSegmentName, LowerCasedExactMatch) {
    const struct {
        const char* name;
        IndianSegment segment;
    } cases[] = {
        {"equity_intraday", IndianSegment::EquityIntraday}, {"equity_delivery", IndianSegment::EquityDelivery},
        {"futures_nfo", IndianSegment::FuturesNfo},         {"options_nfo", IndianSegment::OptionsNfo},
        {"futures_mcx", IndianSegment::FuturesMcx},         {"options_mcx", IndianSegment::OptionsMcx},
        {"futures_cds", IndianSegment::FuturesCds},         {"options_cds", IndianSegment::OptionsCds},
        {"OPTIONS_NFO", IndianSegment::OptionsNfo},         {"Equity_Delivery", IndianSegment::EquityDelivery},
    };
    for (const auto& c : cases) {
        // Unlike exchange text, cost names are whole words matched after lower-casing. Mixed case
        // passes, but no prefix or suffix rule applies.
        auto seg = tw::parse_cost_segment(c.name);
        ASSERT_TRUE(seg.ok()) << c.name;
        EXPECT_EQ(*seg, c.segment) << c.name;
    }
}

TEST(CostSegmentName, RefusalShowsTheLowerCasedText) {
    const std::string expected = "; expected one of equity_delivery, equity_intraday, futures_nfo, options_nfo, "
                                 "futures_mcx, options_mcx, futures_cds, options_cds";
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"NSE", "nse"},  // an exchange text of the run configuration is not a segment name
        {"equity-delivery", "equity-delivery"},
        {" equity_delivery", " equity_delivery"},
        {"equity_delivery ", "equity_delivery "},
        {"", ""},
        {"\xC3\x89QUITY", "\xC3\x89quity"},  // only ASCII letters change case
        {std::string("equity_delivery\0", 16), std::string("equity_delivery\0", 16)},
    };
    // Lower-casing changes only ASCII letters and keeps the full length. A 16-byte string with a
    // trailing NUL therefore fails the match and appears in the message as given.
    for (const auto& c : cases) {
        auto seg = tw::parse_cost_segment(c.name);
        ASSERT_FALSE(seg.ok()) << c.name;
        EXPECT_EQ(seg.error().message(), "unknown segment '" + c.shown + "'" + expected);
    }
}

TEST(IndianCostSchedule, PublishedColumnsOfEverySegment) {
    // brokerage_flat, brokerage_rate, stt_rate, exchange_txn_rate, stamp_duty_rate
    const double rows[8][5] = {
        {20.0, 0.0003, 0.00025, 3.07e-05, 3e-05},   {0.0, 0.0, 0.001, 3.07e-05, 0.00015},
        {20.0, 0.0003, 0.0005, 1.83e-05, 2e-05},    {20.0, 0.0, 0.0015, 0.0003553, 3e-05},
        {20.0, 0.0003, 0.0001, 2.1e-05, 2e-05},     {20.0, 0.0, 0.0005, 0.000418, 3e-05},
        {20.0, 0.0003, 0.0, 3.5e-06, 1e-06},        {20.0, 0.0, 0.0, 0.000311, 1e-06},
    };
    // The rows table has one row per segment code 0..7. The last three checked columns are the
    // same for every segment.
    for (uint8_t code = 0; code < 8; ++code) {
        const auto seg = *tw::indian_segment_from_code(code);
        SCOPED_TRACE(tw::word_of(tw::kIndianSegmentWords, seg));
        const tw::IndianCostSchedule s = tw::indian_cost_schedule(seg);
        EXPECT_EQ(s.brokerage_flat, rows[code][0]);
        EXPECT_EQ(s.brokerage_rate, rows[code][1]);
        EXPECT_EQ(s.stt_rate, rows[code][2]);
        EXPECT_EQ(s.exchange_txn_rate, rows[code][3]);
        EXPECT_EQ(s.stamp_duty_rate, rows[code][4]);
        EXPECT_EQ(s.sebi_turnover_rate, 1e-06);
        EXPECT_EQ(s.gst_rate, 0.18);
        EXPECT_EQ(s.dp_sell_charge_per_isin_per_day, 15.34);
    }
}

// Every segment on a buy and a sell of notional 100,000 (price 1,000 x 100 units), with the
// parts worked out by hand from the published rates.
struct IndianCase {
    IndianSegment segment;
    bool buy;
    double notional;
    // The parts are listed as brokerage, stt, exchange_txn, sebi_fee, stamp_duty and gst, the
    // order the checks below read them.
    CostBreakdown parts;
    double total;
};

TEST(IndianSchedule, EverySegmentBuyAndSell) {
    using S = IndianSegment;
    // Worked case, equity intraday buy of 100,000: brokerage is min(20, 30) = 20, STT is 0 on a
    // buy, exchange is 3.07e-5 × 1e5 = 3.07, SEBI is 0.1, stamp duty is 3 (buy only), and GST is
    // 0.18 × (20 + 3.07 + 0.1) = 4.1706, for a total of 30.3406. In every row, GST is 18% of
    // brokerage, exchange and SEBI only.
    const IndianCase cases[] = {
        // brokerage capped at 20 (0.0003 x 100,000 = 30)
        {S::EquityIntraday, true, 1e5, {20.0, 0.0, 3.07, 0.1, 3.0, 4.1706}, 30.3406},
        {S::EquityIntraday, false, 1e5, {20.0, 25.0, 3.07, 0.1, 0.0, 4.1706}, 52.3406},
        {S::EquityDelivery, true, 1e5, {0.0, 100.0, 3.07, 0.1, 15.0, 0.5706}, 118.7406},
        {S::EquityDelivery, false, 1e5, {0.0, 100.0, 3.07, 0.1, 0.0, 0.5706}, 103.7406},
        {S::FuturesNfo, true, 1e5, {20.0, 0.0, 1.83, 0.1, 2.0, 3.9474}, 27.8774},
        {S::FuturesNfo, false, 1e5, {20.0, 50.0, 1.83, 0.1, 0.0, 3.9474}, 75.8774},
        {S::OptionsNfo, true, 1e5, {20.0, 0.0, 35.53, 0.1, 3.0, 10.0134}, 68.6434},
        {S::OptionsNfo, false, 1e5, {20.0, 150.0, 35.53, 0.1, 0.0, 10.0134}, 215.6434},
        {S::FuturesMcx, true, 1e5, {20.0, 0.0, 2.1, 0.1, 2.0, 3.996}, 28.196},
        {S::FuturesMcx, false, 1e5, {20.0, 10.0, 2.1, 0.1, 0.0, 3.996}, 36.196},
        {S::OptionsMcx, true, 1e5, {20.0, 0.0, 41.8, 0.1, 3.0, 11.142}, 76.042},
        {S::OptionsMcx, false, 1e5, {20.0, 50.0, 41.8, 0.1, 0.0, 11.142}, 123.042},
        {S::FuturesCds, true, 1e5, {20.0, 0.0, 0.35, 0.1, 0.1, 3.681}, 24.231},
        {S::FuturesCds, false, 1e5, {20.0, 0.0, 0.35, 0.1, 0.0, 3.681}, 24.131},
        {S::OptionsCds, true, 1e5, {20.0, 0.0, 31.1, 0.1, 0.1, 9.216}, 60.516},
        {S::OptionsCds, false, 1e5, {20.0, 0.0, 31.1, 0.1, 0.0, 9.216}, 60.416},
        // Below the brokerage cap: 0.0003 x 10,000 = 3.
        {S::EquityIntraday, false, 1e4, {3.0, 2.5, 0.307, 0.01, 0.0, 0.59706}, 6.41406},
        {S::FuturesNfo, true, 1e4, {3.0, 0.0, 0.183, 0.01, 0.2, 0.57474}, 3.96774},
        {S::EquityDelivery, false, 1e4, {0.0, 10.0, 0.307, 0.01, 0.0, 0.05706}, 10.37406},
        // Options pay the flat brokerage even on a zero notional.
        {S::OptionsNfo, true, 0.0, {20.0, 0.0, 0.0, 0.0, 0.0, 3.6}, 23.6},
        {S::OptionsNfo, false, 0.0, {20.0, 0.0, 0.0, 0.0, 0.0, 3.6}, 23.6},
        // Well above the cap.
        {S::FuturesMcx, true, 200000.0, {20.0, 0.0, 4.2, 0.2, 4.0, 4.392}, 32.792},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tw::word_of(tw::kIndianSegmentWords, c.segment)) + (c.buy ? " buy " : " sell ") +
                     std::to_string(c.notional));
        // Segments with brokerage rate 0 charge the flat amount outright, as options do even at
        // notional 0, and delivery charges no brokerage. STT falls on sells only, except delivery,
        // which pays it on both sides, and CDS, which pays none.
        const CostBreakdown got = tw::indian_fill_costs(c.segment, c.buy, c.notional);
        EXPECT_NEAR(got.brokerage, c.parts.brokerage, kTol);
        EXPECT_NEAR(got.stt, c.parts.stt, kTol);
        EXPECT_NEAR(got.exchange_txn, c.parts.exchange_txn, kTol);
        EXPECT_NEAR(got.sebi_fee, c.parts.sebi_fee, kTol);
        EXPECT_NEAR(got.stamp_duty, c.parts.stamp_duty, kTol);
        EXPECT_NEAR(got.gst, c.parts.gst, kTol);
        EXPECT_NEAR(tw::indian_fill_total(got), c.total, kTol);

        // The same fill through the fee model: price x quantity, sign of the quantity ignored.
        const FeeModel m = tw::FeeIndianSegment{c.segment};
        // A price of notional/100 with quantity -100 gives back the same notional, since the fee
        // uses price × |quantity|. Flag 1 means buy and 0 means sell.
        const double fee = tw::compute_fill_fee(m, c.buy ? 1 : 0, c.notional / 100.0, -100.0);
        EXPECT_NEAR(fee, c.total, kTol);
    }
}

TEST(IndianSchedule, AnyBuyFlagOtherThanOneIsASell) {
    const FeeModel m = tw::FeeIndianSegment{IndianSegment::EquityIntraday};
    // 1000 × 100 = 100,000, so these reproduce the equity intraday sell and buy totals. Only a
    // flag of exactly 1 is treated as a buy.
    const double sell = tw::compute_fill_fee(m, 0, 1000.0, 100.0);
    EXPECT_NEAR(sell, 52.3406, kTol);
    EXPECT_EQ(tw::compute_fill_fee(m, 2, 1000.0, 100.0), sell);
    EXPECT_EQ(tw::compute_fill_fee(m, 255, 1000.0, 100.0), sell);
    EXPECT_NEAR(tw::compute_fill_fee(m, 1, 1000.0, 100.0), 30.3406, kTol);
}

TEST(IndianSchedule, NonFiniteNotionalPropagates) {
    const FeeModel m = tw::FeeIndianSegment{IndianSegment::FuturesNfo};
    // A NaN notional carries through the brokerage cap and every part, giving a NaN fee. An
    // infinite notional gives an infinite fee.
    EXPECT_TRUE(std::isnan(tw::compute_fill_fee(m, 1, std::nan(""), 10.0)));
    EXPECT_TRUE(std::isnan(tw::indian_fill_costs(IndianSegment::EquityIntraday, true, std::nan("")).brokerage));
    EXPECT_TRUE(std::isinf(tw::compute_fill_fee(m, 0, std::numeric_limits<double>::infinity(), 1.0)));
}

TEST(FeeModels, EachKindPricesAFill) {
    // Percentage is rate × price × |qty|, fixed is charged once per fill, and per unit is × |qty|,
    // so fixed plus per unit is 2 + 0.1 × 10 = 3. Tiered applies the rate of the last threshold
    // not above the notional to the whole notional: 40,000 gives 40, 60,000 gives 30, and exactly
    // 50,000 already takes 0.0005. Below the first threshold, or with no tiers, the fee is 0.
    const struct {
        const char* name;
        FeeModel model;
        double price;
        double quantity;
        double fee;
    } cases[] = {
        {"zero", tw::FeeZero{}, 100.0, 10.0, 0.0},
        {"percentage", tw::FeePercentage{0.001}, 100.0, 10.0, 1.0},
        {"percentage short qty", tw::FeePercentage{0.001}, 100.0, -10.0, 1.0},
        {"fixed", tw::FeeFixed{5.0}, 100.0, 10.0, 5.0},
        {"fixed tiny fill", tw::FeeFixed{5.0}, 100.0, 0.001, 5.0},
        {"per unit", tw::FeePerUnit{0.5}, 100.0, -10.0, 5.0},
        {"fixed plus per unit", tw::FeeFixedPlusPerUnit{2.0, 0.1}, 100.0, 10.0, 3.0},
        {"tiered low tier", tw::FeeTiered{{{0.0, 0.001}, {50000.0, 0.0005}}}, 400.0, 100.0, 40.0},
        {"tiered high tier", tw::FeeTiered{{{0.0, 0.001}, {50000.0, 0.0005}}}, 600.0, 100.0, 30.0},
        {"tiered at threshold", tw::FeeTiered{{{0.0, 0.001}, {50000.0, 0.0005}}}, 500.0, 100.0, 25.0},
        {"tiered below first", tw::FeeTiered{{{10000.0, 0.001}}}, 50.0, 100.0, 0.0},
        {"tiered empty", tw::FeeTiered{}, 50.0, 100.0, 0.0},
        // A threshold that cannot be compared ends the walk with the rate kept so far.
        {"tiered NaN threshold", tw::FeeTiered{{{0.0, 0.001}, {std::nan(""), 0.5}, {100.0, 0.9}}},
         10.0, 100.0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(tw::compute_fill_fee(c.model, 1, c.price, c.quantity), c.fee, kTol) << c.name;
        // The side only matters for the Indian schedule.
        EXPECT_NEAR(tw::compute_fill_fee(c.model, 0, c.price, c.quantity), c.fee, kTol) << c.name;
    }
}

TEST(CostBreakdownMap, SevenKeysWithTotal) {
    // The map carries the six parts under their field names and adds their sum, 55.3406, under
    // total.
    const CostBreakdown c{20.0, 25.0, 3.07, 0.1, 3.0, 4.1706};
    const tw::CostMap map = tw::cost_breakdown_to_map(c);
    std::map<std::string, double> by_key;
    for (const auto& [k, v] : map) by_key[k] = v;
    ASSERT_EQ(by_key.size(), 7u);
    EXPECT_EQ(by_key["brokerage"], 20.0);
    EXPECT_EQ(by_key["stt"], 25.0);
    EXPECT_EQ(by_key["exchange_txn"], 3.07);
    EXPECT_EQ(by_key["sebi_fee"], 0.1);
    EXPECT_EQ(by_key["stamp_duty"], 3.0);
    EXPECT_EQ(by_key["gst"], 4.1706);
    EXPECT_NEAR(by_key["total"], 55.3406, kTol);
}

TEST(CostBreakdownMap, EntryAndExitPartsAddComponentByComponent) {
    const CostBreakdown entry = tw::indian_fill_costs(IndianSegment::EquityIntraday, true, 1e5);
    const CostBreakdown exit = tw::indian_fill_costs(IndianSegment::EquityIntraday, false, 1e5);
    // operator+ adds part by part, giving brokerage 20 + 20, STT only from the sell and stamp duty
    // only from the buy. The total equals the two fill totals added together.
    const CostBreakdown trade = exit + entry;
    EXPECT_NEAR(trade.brokerage, 40.0, kTol);
    EXPECT_NEAR(trade.stt, 25.0, kTol);
    EXPECT_NEAR(trade.stamp_duty, 3.0, kTol);
    EXPECT_NEAR(trade.gst, 2 * 4.1706, kTol);
    double total = 0.0;
    for (const auto& [k, v] : tw::cost_breakdown_to_map(trade)) {
        if (std::string(k) == "total") total = v;
    }
    EXPECT_NEAR(total, 30.3406 + 52.3406, kTol);
}

}  // namespace

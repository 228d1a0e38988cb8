/*
 * Exercises the options strategy's text parsing, cost calculation and run checks. parse_word and
 * make_options_config turn lower-cased words into option rights, strike selections and size types,
 * and a refusal names the lower-cased text with the accepted words. parse_size_type clamps and
 * truncates a contract count into the uint64 range but keeps other payloads unchanged.
 * prepare_options_config chooses the fee model from the segment name, and indian_trade_costs
 * prices fills from that model. run_options_backtest checks input lengths and direction before it
 * runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "strategies/options.hpp"

namespace {

using namespace tw;

// Ceiling for contract counts: huge or infinite doubles clamp to this value.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Matching ignores case: "cE" and "PE" are mixed and upper case, and single letters c and p are
// also accepted. Strike words carry a depth, which is 0 for ATM and 1 or 2 for itm and otm.
TEST(OptionsTexts, AcceptedWordsInAnyCase) {
    EXPECT_EQ(*parse_word(kOptionTypeWords, "CALL"), OptionRight::Call);
    EXPECT_EQ(*parse_word(kOptionTypeWords, "cE"), OptionRight::Call);
    EXPECT_EQ(*parse_word(kOptionTypeWords, "c"), OptionRight::Call);
    EXPECT_EQ(*parse_word(kOptionTypeWords, "Put"), OptionRight::Put);
    EXPECT_EQ(*parse_word(kOptionTypeWords, "PE"), OptionRight::Put);
    EXPECT_EQ(*parse_word(kOptionTypeWords, "p"), OptionRight::Put);
    using K = StrikeSelection::Kind;
    EXPECT_EQ(*parse_word(kStrikeSelectionWords, "ATM"), (StrikeSelection{K::Atm, 0}));
    EXPECT_EQ(*parse_word(kStrikeSelectionWords, "itm1"), (StrikeSelection{K::Itm, 1}));
    EXPECT_EQ(*parse_word(kStrikeSelectionWords, "Itm2"), (StrikeSelection{K::Itm, 2}));
    EXPECT_EQ(*parse_word(kStrikeSelectionWords, "OTM1"), (StrikeSelection{K::Otm, 1}));
    EXPECT_EQ(*parse_word(kStrikeSelectionWords, "otm2"), (StrikeSelection{K::Otm, 2}));
}

// Only case is folded. A leading space or a trailing newline stays in the quoted text, so " put"
// and "PERCENT\n" are refused, not trimmed. The last two cases show that option_type is checked
// before strike_selection.
TEST(OptionsTexts, RefusalsShowTheLowerCasedText) {
    struct Case {
        Result<OptionsConfig> got;
        const char* message;
    };
    // Builds settings from the three words alone on a default RunConfig, so any refusal comes from
    // these words.
    auto with = [](const char* option_type, const char* strike, const char* size_type) {
        OptionsSettings s;
        s.option_type = option_type;
        s.strike_selection = strike;
        s.size_type = size_type;
        return make_options_config(RunConfig{}, s);
    };
    const Case cases[] = {
        {with("Calls", "atm", "percent"), "unknown option_type calls; expected call/ce/c or put/pe/p"},
        {with(" put", "atm", "percent"), "unknown option_type  put; expected call/ce/c or put/pe/p"},
        {with("call", "ITM3", "percent"), "unknown strike_selection itm3; expected atm, otm1, otm2, itm1 or itm2"},
        {with("call", "atm", "PERCENT\n"), "unknown size_type percent\n; expected percent, contracts, notional or risk"},
        // option_type, then strike_selection, then size_type
        {with("x", "y", "z"), "unknown option_type x; expected call/ce/c or put/pe/p"},
        {with("call", "y", "z"), "unknown strike_selection y; expected atm, otm1, otm2, itm1 or itm2"},
    };
    // ASSERT stops the case before error() is read on a result that succeeded.
    for (const Case& c : cases) {
        ASSERT_FALSE(c.got.ok()) << c.message;
        EXPECT_EQ(c.got.error().message(), c.message);
    }
}

// Contract counts truncate toward zero (2.7 gives 2, 0.999 gives 0). Negatives and NaN give 0, and
// 1e30 and infinity clamp to kU64Max. The literal 9007199254740993.0 cannot be held in a double
// and rounds to 2^53, so the count is 9007199254740992. Percent, notional and risk keep the double
// as given, even a negative -5.
TEST(OptionsTexts, SizeTypePayloads) {
    struct Case {
        const char* text;
        double value;
        SizeType want;
    };
    const Case cases[] = {
        {"contracts", 2.7, {SizeType::Contracts{2}}},
        {"Contracts", 0.999, {SizeType::Contracts{0}}},
        {"contracts", -1.0, {SizeType::Contracts{0}}},
        {"contracts", std::nan(""), {SizeType::Contracts{0}}},
        {"contracts", 1e30, {SizeType::Contracts{kU64Max}}},
        {"contracts", std::numeric_limits<double>::infinity(), {SizeType::Contracts{kU64Max}}},
        {"contracts", 9007199254740993.0, {SizeType::Contracts{9007199254740992}}},
        {"PERCENT", 0.25, {SizeType::Percent{0.25}}},
        {"notional", -5.0, {SizeType::Notional{-5.0}}},
        {"risk", 2.0, {SizeType::Risk{2.0}}},
    };
    for (const Case& c : cases) {
        const Result<SizeType> got = parse_size_type(c.text, c.value);
        ASSERT_TRUE(got.ok()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text << " " << c.value;
    }
}

// A null segment leaves the RunConfig default in place. prepare_options_config then fills in
// fee_model from fee_segment and fees.
OptionsConfig options_config(const char* fee_segment, double fees, uint64_t lot_size) {
    OptionsConfig c;
    c.run.fees = fees;
    if (fee_segment) c.run.fee_segment = fee_segment;
    c.lot_size = lot_size;
    return prepare_options_config(c);
}

// Two lots of 50 at 100 make a notional of 10,000. STT is charged only on the sell (15.0 at exit,
// 0 at entry), and stamp duty only on the buy (0.3).
TEST(OptionsCosts, IndianEntryBuysAndExitSells) {
    const OptionsConfig c = options_config("NFO-OPT", 0.001, 50);
    EXPECT_EQ(c.fee_model, FeeModel(FeeIndianSegment{IndianSegment::OptionsNfo}));
    // Two lots of 50 at 100: notional 10,000.
    const TradeCosts entry = indian_trade_costs(c, 2, true, 100.0);
    const TradeCosts exit = indian_trade_costs(c, 2, false, 100.0);
    ASSERT_TRUE(entry.breakdown && exit.breakdown);
    // The brokerage of 20 is flat and does not depend on notional. With zero lots only 20 plus
    // 0.18 × 20 remains, which is the 23.6 checked below.
    EXPECT_DOUBLE_EQ(entry.breakdown->brokerage, 20.0);
    EXPECT_DOUBLE_EQ(entry.breakdown->stt, 0.0);
    EXPECT_NEAR(entry.breakdown->stamp_duty, 0.3, 1e-12);
    EXPECT_NEAR(entry.breakdown->exchange_txn, 3.553, 1e-12);
    EXPECT_NEAR(exit.breakdown->stt, 15.0, 1e-12);
    EXPECT_DOUBLE_EQ(exit.breakdown->stamp_duty, 0.0);
    // The total adds brokerage, exchange charge, a further 0.01 and stamp duty, then 0.18 times
    // the first three. Stamp duty is outside that multiplier.
    EXPECT_NEAR(entry.total, 20.0 + 3.553 + 0.01 + 0.3 + 0.18 * (20.0 + 3.553 + 0.01), 1e-12);
    // The flat brokerage of a fill of nothing.
    EXPECT_NEAR(indian_trade_costs(c, 0, true, 100.0).total, 23.6, 1e-12);
}

// With no segment the plain fraction applies to lots × lot_size × price: 4 × 25 × 12 = 1200, and
// 1200 × 0.01 = 12. No breakdown is produced.
TEST(OptionsCosts, OtherModelsChargeThePlainFee) {
    const OptionsConfig c = options_config(nullptr, 0.01, 25);
    const TradeCosts entry = indian_trade_costs(c, 4, true, 12.0);
    EXPECT_DOUBLE_EQ(entry.total, 0.01 * 12.0 * 100.0);
    EXPECT_FALSE(entry.breakdown);
    // An unknown segment falls back to the flat fraction.
    EXPECT_EQ(options_config("LSE", 0.01, 1).fee_model, FeeModel(FeePercentage{0.01}));
}

TEST(OptionsCosts, QuantityIsTakenInFloatingPoint) {
    // 2^40 lots of 2^40 contracts: 2^80, which wraps in 64-bit integers.
    const OptionsConfig c = options_config(nullptr, 1.0, uint64_t{1} << 40);
    // At price 1 and fee fraction 1.0 the total equals the quantity, so an exact 2^80 shows the
    // product was formed in double, not uint64.
    EXPECT_DOUBLE_EQ(indian_trade_costs(c, uint64_t{1} << 40, false, 1.0).total, std::ldexp(1.0, 80));
}

// Absent open prices pass, and a count equal to option_prices passes. A different count is refused
// with both counts named.
TEST(OptionsRun, ChecksAndTheirTexts) {
    EXPECT_TRUE(check_option_open_prices(4, std::nullopt).ok());
    EXPECT_TRUE(check_option_open_prices(4, 4).ok());
    EXPECT_EQ(check_option_open_prices(4, 2).error().message(),
              "option_open_prices has 2 entries but option_prices has 4; the two series must cover the same bars");

    // Two timestamps against three option prices, so the first run fails the per-bar length check.
    const std::vector<int64_t> ts = {0, 1};
    const std::vector<double> bars(3, 100.0), prices = {10.0, 11.0, 12.0};
    const BoolVec entries = {1, 0, 0}, exits = {0, 0, 0};
    OptionsArrays a;
    // The spans borrow the local vectors, which must outlive every run_options_backtest call
    // below.
    a.underlying.timestamps = {ts.data(), ts.size()};
    a.underlying.close = {bars.data(), bars.size()};
    a.option_prices = {prices.data(), prices.size()};
    a.entries = {entries.data(), entries.size()};
    a.exits = {exits.data(), exits.size()};
    OptionsSettings s;
    const Result<EngineResult> short_ts = run_options_backtest(a, s, RunConfig{});
    ASSERT_FALSE(short_ts.ok());
    EXPECT_EQ(short_ts.error().message(),
              "timestamps has 2 values but option_prices has 3; every bar input needs one value per bar");
    // Direction is checked only after the lengths. Restoring 1 and then shortening the underlying
    // close to two entries makes the run throw InvariantFailure instead of returning an error.
    s.direction = 0;
    EXPECT_EQ(run_options_backtest(a, s, RunConfig{}).error().message(),
              "direction must be 1 (long) or -1 (short), got 0");
    s.direction = 1;
    a.underlying.close.size = 2;
    EXPECT_THROW(run_options_backtest(a, s, RunConfig{}), InvariantFailure);
}

}  // namespace

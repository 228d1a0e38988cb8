/*
 * Checks how the instrument factories build and validate an InstrumentSpec for each kind (index,
 * equity, currency pair, perpetual, futures contract and option), and how specs and kinds are
 * shown as text. Each test calls a factory, then checks either the filled fields or the refusal.
 * Refusals are compared by exact message, so when an input breaks several rules, the test pins
 * which check runs first. The text forms come from two sources: the word tables read through
 * word_of by variant index, and the Debug-style strings from fmt_instrument_kind, fmt_option_right
 * and instrument_spec_repr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/instrument.hpp"

namespace {

// Every ordered comparison with NaN is false, so kNaN serves as input that must fail both the ">=
// 0" and the "> 0" checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixes every option field that OptionCheckOrder does not vary. Expiration 2000 lies after
// activation 1000, so the time check never decides a case here.
tw::Result<tw::InstrumentSpec> option_with(double strike, const char* right, double lot_size,
                                           double span_pct, double exposure_pct,
                                           double multiplier = 1.0) {
    return tw::make_option({.symbol = "NIFTY24000CE",
                            .strike = strike,
                            .right = right,
                            .expiration_ns = 2'000,
                            .lot_size = lot_size,
                            .multiplier = multiplier,
                            .price_increment = 0.05,
                            .underlying = "NIFTY",
                            .activation_ns = 1'000,
                            .span_pct = span_pct,
                            .exposure_pct = exposure_pct});
}

// An index takes only a symbol and a price increment. Lot and multiplier are fixed at 1, it has no
// fees, margins or times, it has no option fields, and it is not tradable.
TEST(InstrumentDefinition, IndexFixedFields) {
    auto r = tw::make_index({"ASSET", 0.05});
    ASSERT_TRUE(r);
    const auto& s = *r;
    EXPECT_EQ(s.symbol, "ASSET");
    EXPECT_TRUE(s.kind.is<tw::InstrumentKind::Index>());
    EXPECT_STREQ(tw::word_of(tw::kInstrumentKindWords, s.kind.v.index()), "index");
    EXPECT_EQ(s.price_increment, 0.05);
    EXPECT_EQ(s.lot_size, 1.0);
    EXPECT_EQ(s.multiplier, 1.0);
    EXPECT_EQ(s.size_increment, 0.0);
    // The seven rates are checked together through their sum.
    EXPECT_EQ(s.margin_init + s.margin_maint + s.maker_fee + s.taker_fee + s.settlement_fee +
                  s.span_pct + s.exposure_pct,
              0.0);
    // Both optional times must be empty. Either one holding a value fails the check.
    EXPECT_FALSE(s.activation_ns || s.expiration_ns);
    EXPECT_FALSE(tw::instrument_tradable(s));
    EXPECT_FALSE(tw::instrument_strike(s) || tw::instrument_right(s) || tw::instrument_underlying(s));
    EXPECT_EQ(tw::instrument_spec_repr(s),
              "InstrumentSpec(symbol=ASSET, kind=index, lot_size=1, multiplier=1)");

    // A negative increment and a NaN increment are refused with the same message, because NaN
    // fails the ">= 0" test.
    for (double bad : {-0.01, kNaN}) {
        auto refused = tw::make_index({"ASSET", bad});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "price_increment must be >= 0");
    }
}

// The aggregate is filled by position. Lot size 0 is replaced by 1, and size increment 1 gives
// whole units.
TEST(InstrumentDefinition, EquityAndCurrencyPair) {
    auto e = tw::make_equity({"RELIANCE", 0.05, 0.0, 1.0, 0.2, 0.1, 0.0002, 0.0003});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->lot_size, 1.0);  // 0 falls back to one unit
    EXPECT_EQ(e->multiplier, 1.0);
    EXPECT_EQ(e->size_increment, 1.0);
    EXPECT_EQ(e->margin_init, 0.2);
    EXPECT_EQ(e->taker_fee, 0.0003);
    EXPECT_STREQ(tw::word_of(tw::kInstrumentKindWords, e->kind.v.index()), "cash");
    EXPECT_TRUE(tw::instrument_tradable(*e));

    // A NaN lot size is also replaced by 1 rather than refused.
    auto nan_lot = tw::make_equity({.symbol = "X", .lot_size = kNaN});
    ASSERT_TRUE(nan_lot);
    EXPECT_EQ(nan_lot->lot_size, 1.0);

    auto lot25 = tw::make_equity({.symbol = "X", .lot_size = 25.0});
    ASSERT_TRUE(lot25);
    // The repr prints whole numbers without a decimal part: 25, not 25.0.
    EXPECT_EQ(tw::instrument_spec_repr(*lot25),
              "InstrumentSpec(symbol=X, kind=cash, lot_size=25, multiplier=1)");

    // A currency pair keeps its lot of 1000, and its multiplier defaults to 1.
    auto fx = tw::make_currency_pair({.symbol = "USDINR", .price_increment = 0.0025, .lot_size = 1000.0, .size_increment = 1.0});
    ASSERT_TRUE(fx);
    EXPECT_STREQ(tw::word_of(tw::kInstrumentKindWords, fx->kind.v.index()), "currency_pair");
    EXPECT_EQ(fx->price_increment, 0.0025);
    EXPECT_EQ(fx->size_increment, 1.0);
    EXPECT_EQ(fx->lot_size, 1000.0);
    EXPECT_EQ(fx->multiplier, 1.0);
}

// Each case sends one bad value through make_perpetual. The last case breaks two rules at once,
// which fixes the order of the checks.
TEST(InstrumentDefinition, ValidationRefusals) {
    struct Case {
        double price_increment, size_increment, lot_size, multiplier;
        const char* message;
    };
    const char* kInc = "increments and lot_size must be >= 0";
    const char* kMul = "multiplier must be > 0";
    const Case cases[] = {
        {-0.05, 0.0, 1.0, 1.0, kInc},
        {0.0, -1.0, 1.0, 1.0, kInc},
        {0.0, 0.0, -1.0, 1.0, kInc},
        {kNaN, 0.0, 1.0, 1.0, kInc},
        {0.0, kNaN, 1.0, 1.0, kInc},
        {0.0, 0.0, 1.0, 0.0, kMul},
        {0.0, 0.0, 1.0, -2.0, kMul},
        {0.0, 0.0, 1.0, kNaN, kMul},
        {-1.0, 0.0, 1.0, 0.0, kInc},  // increments are checked before the multiplier
    };
    // The perpetual gets no times, so only the increment, lot and multiplier checks can refuse it.
    for (const auto& c : cases) {
        auto r = tw::make_perpetual({.symbol = "BTCUSD",
                                     .lot_size = c.lot_size,
                                     .multiplier = c.multiplier,
                                     .price_increment = c.price_increment,
                                     .size_increment = c.size_increment});
        // Streaming the expected message names the failing case in the test output.
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Expiration must be strictly after activation, so equal times are refused.
TEST(InstrumentDefinition, FuturesTimes) {
    auto same = tw::make_futures_contract(
        {.symbol = "NIFTYFUT", .expiration_ns = 1'000, .lot_size = 75.0, .price_increment = 0.05, .activation_ns = 1'000});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "expiration_ns must be after activation_ns");

    // Expiration -5 is before activation 0, so this is refused.
    auto before = tw::make_futures_contract({.symbol = "F", .expiration_ns = -5, .lot_size = 1.0, .activation_ns = 0});
    ASSERT_FALSE(before);

    // With no activation time, the time check is skipped, and an expiration of -5 is kept as
    // given.
    auto no_activation = tw::make_futures_contract({.symbol = "F",
                                                    .expiration_ns = -5,
                                                    .lot_size = 75.0,
                                                    .multiplier = 2.0,
                                                    .price_increment = 0.05,
                                                    .underlying = "NIFTY",
                                                    .margin_init = 0.1,
                                                    .margin_maint = 0.05});
    ASSERT_TRUE(no_activation);
    EXPECT_EQ(no_activation->expiration_ns, -5);
    EXPECT_FALSE(no_activation->activation_ns);
    EXPECT_EQ(no_activation->size_increment, 0.0);
    EXPECT_EQ(no_activation->multiplier, 2.0);
    EXPECT_STREQ(tw::word_of(tw::kInstrumentKindWords, no_activation->kind.v.index()), "contract");
    EXPECT_EQ(tw::instrument_underlying(*no_activation), std::string("NIFTY"));
    // The Debug form prints the underlying as an optional string: Some("NIFTY") here, None below.
    EXPECT_EQ(tw::fmt_instrument_kind(no_activation->kind),
              "Contract { underlying: Some(\"NIFTY\") }");

    auto ok = tw::make_futures_contract({.symbol = "F", .expiration_ns = 2'000, .lot_size = 1.0, .activation_ns = 1'000});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->activation_ns, 1'000);
    EXPECT_EQ(tw::fmt_instrument_kind(ok->kind), "Contract { underlying: None }");
}

// The parser ignores case and takes the short forms c/ce and p/pe as well as the full words.
TEST(InstrumentDefinition, OptionRightParser) {
    for (const char* word : {"c", "ce", "call", "CE", "Call", "C", "cAlL"}) {
        auto r = tw::parse_option_right(word);
        ASSERT_TRUE(r) << word;
        EXPECT_EQ(*r, tw::OptionRight::Call) << word;
    }
    for (const char* word : {"p", "pe", "put", "PE", "Put", "P"}) {
        auto r = tw::parse_option_right(word);
        ASSERT_TRUE(r) << word;
        EXPECT_EQ(*r, tw::OptionRight::Put) << word;
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // Refusal messages lowercase the input ("CALLS" becomes "calls", "X" becomes "x") but keep its
    // spaces. The leading space in " call" is not trimmed, so that input is refused.
    const Bad bad[] = {
        {"calls", "right must be 'call' or 'put', got calls"},
        {" call", "right must be 'call' or 'put', got  call"},
        {"CALLS", "right must be 'call' or 'put', got calls"},
        {"", "right must be 'call' or 'put', got "},
        {"X", "right must be 'call' or 'put', got x"},
    };
    for (const auto& b : bad) {
        auto r = tw::parse_option_right(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message(), b.message);
    }
    // word_of gives the lowercase word, while fmt_option_right gives the capitalised Debug name.
    EXPECT_STREQ(tw::word_of(tw::kOptionRightWords, tw::OptionRight::Call), "call");
    EXPECT_STREQ(tw::word_of(tw::kOptionRightWords, tw::OptionRight::Put), "put");
    EXPECT_STREQ(tw::fmt_option_right(tw::OptionRight::Put), "Put");
}

// The refusal order for options runs span/exposure first, then right, then strike, then the shared
// increment/lot check, then multiplier. Each case is bad in the current check and in some later
// ones; strike also runs after right and before the shared checks.
TEST(InstrumentDefinition, OptionCheckOrder) {
    struct Case {
        double strike;
        const char* right;
        double lot_size, span, exposure, multiplier;
        const char* message;
    };
    const char* kSpan = "span_pct and exposure_pct must be >= 0";
    // Strike must be > 0, so 0, negative and NaN strikes are all refused with the same message.
    const Case cases[] = {
        {0.0, "x", -1.0, -0.1, 0.0, 1.0, kSpan},  // span first
        {0.0, "x", -1.0, 0.0, -0.1, 1.0, kSpan},
        {0.0, "x", -1.0, kNaN, 0.0, 1.0, kSpan},
        {0.0, "x", -1.0, 0.0, 0.0, 1.0, "right must be 'call' or 'put', got x"},
        {0.0, "call", -1.0, 0.0, 0.0, 1.0, "strike must be > 0"},
        {-5.0, "call", 1.0, 0.0, 0.0, 1.0, "strike must be > 0"},
        {kNaN, "call", 1.0, 0.0, 0.0, 1.0, "strike must be > 0"},
        {100.0, "call", -1.0, 0.0, 0.0, 0.0, "increments and lot_size must be >= 0"},
        {100.0, "call", 1.0, 0.0, 0.0, kNaN, "multiplier must be > 0"},
    };
    for (const auto& c : cases) {
        // Lot -1 together with multiplier 0 yields the increments message, so lot is checked
        // before multiplier.
        auto r = option_with(c.strike, c.right, c.lot_size, c.span, c.exposure, c.multiplier);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// "CE" parses to Call. Size increment and settlement fee keep their default of 0.
TEST(InstrumentDefinition, OptionFieldsAndDebugForm) {
    auto r = tw::make_option({.symbol = "NIFTY24000CE",
                              .strike = 24000.0,
                              .right = "CE",
                              .expiration_ns = 2'000,
                              .lot_size = 75.0,
                              .price_increment = 0.05,
                              .underlying = "ASSET",
                              .margin_init = 0.1,
                              .margin_maint = 0.05,
                              .span_pct = 0.12,
                              .exposure_pct = 0.02});
    ASSERT_TRUE(r);
    const tw::InstrumentSpec& s = *r;
    EXPECT_STREQ(tw::word_of(tw::kInstrumentKindWords, s.kind.v.index()), "option");
    EXPECT_TRUE(tw::instrument_tradable(s));
    EXPECT_EQ(tw::instrument_strike(s), 24000.0);
    EXPECT_EQ(tw::instrument_right(s), tw::OptionRight::Call);
    EXPECT_EQ(s.span_pct, 0.12);
    EXPECT_EQ(s.exposure_pct, 0.02);
    EXPECT_EQ(s.size_increment, 0.0);
    EXPECT_EQ(s.settlement_fee, 0.0);
    // The strike prints with one decimal, 24000.0, unlike the repr's plain numbers.
    EXPECT_EQ(tw::fmt_instrument_kind(s.kind),
              "Option { strike: 24000.0, right: Call, underlying: Some(\"ASSET\"), binary: false }");

    // Built directly from the variant alternative in the order strike, right, underlying, binary.
    // The quote inside the underlying comes out escaped as \" in the Debug form.
    const tw::InstrumentKind put = tw::InstrumentKind::Option{24000.0, tw::OptionRight::Put, "A\"B", true};
    EXPECT_EQ(tw::fmt_instrument_kind(put),
              "Option { strike: 24000.0, right: Put, underlying: Some(\"A\\\"B\"), binary: true }");
}

// The alternatives' variant indices are what word_of looks up in kInstrumentKindWords. Option sits
// at 3 and Index at 4, so reordering the alternatives changes every kind word.
TEST(InstrumentDefinition, KindDebugWordsAndCodes) {
    EXPECT_EQ(tw::fmt_instrument_kind(tw::InstrumentKind::Cash{}), "Cash");
    EXPECT_EQ(tw::fmt_instrument_kind(tw::InstrumentKind::CurrencyPair{}), "CurrencyPair");
    EXPECT_EQ(tw::fmt_instrument_kind(tw::InstrumentKind::Index{}), "Index");
    EXPECT_EQ(tw::InstrumentKind(tw::InstrumentKind::Option{}).v.index(), 3u);
    EXPECT_EQ(tw::InstrumentKind(tw::InstrumentKind::Index{}).v.index(), 4u);
    EXPECT_EQ(static_cast<int>(tw::OptionRight::Put), 1);
}

// A perpetual has the kind word "contract", the same as a futures contract. Lot 0.5 and multiplier
// 75 print without trailing zeros.
TEST(InstrumentDefinition, ReprUsesPlainNumbers) {
    auto p = tw::make_perpetual({.symbol = "BTC-PERP", .lot_size = 0.5, .multiplier = 75.0, .price_increment = 0.5, .size_increment = 0.001});
    ASSERT_TRUE(p);
    EXPECT_EQ(tw::instrument_spec_repr(*p),
              "InstrumentSpec(symbol=BTC-PERP, kind=contract, lot_size=0.5, multiplier=75)");
}

}  // namespace

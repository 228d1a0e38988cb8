// Every enumeration's words: each word reads back as its value, each value's text reads back, the
// matching rule holds, and an unknown text is refused with its exact message or falls back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "analytics/qp.hpp"
#include "analytics/rebalance.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/instrument.hpp"
#include "core/types.hpp"
#include "core/words.hpp"
#include "data/aggregate.hpp"
#include "data/feed.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/state.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/multi.hpp"
#include "strategies/options.hpp"
#include "strategies/portfolio.hpp"
#include "strategies/spreads.hpp"

namespace {

using namespace tw;

// Each row's word parses to the row's value; the value's text (its first row) parses back to it.
template <class E>
void expect_round_trip(const EnumWords<E>& words) {
    for (const WordRow<E>& row : words.rows) {
        const Result<E> parsed = parse_word(words, row.word);
        ASSERT_TRUE(parsed.ok()) << row.word;
        EXPECT_TRUE(*parsed == row.value) << row.word;
        const char* text = word_of(words, row.value);
        const Result<E> back = parse_word(words, text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_TRUE(*back == row.value) << text;
    }
}

// `text` is not a word: the table refuses it with exactly `message`.
template <class E>
void expect_refused(const EnumWords<E>& words, std::string_view text, std::string_view message) {
    ASSERT_TRUE(std::holds_alternative<RefuseWith>(words.unknown));
    const Result<E> r = parse_word(words, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(refusal_text(words, text), message);
}

// `text` is not a word: the table reads it as `value`.
template <class E>
void expect_fallback(const EnumWords<E>& words, std::string_view text, E value) {
    ASSERT_TRUE(std::holds_alternative<FallBackTo<E>>(words.unknown));
    const Result<E> r = parse_word(words, text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(*r == value) << text;
}

// A text that is a word only under the table's matching rule.
template <class E>
void expect_matched(const EnumWords<E>& words, std::string_view text, E value) {
    const Result<E> r = parse_word(words, text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(*r == value) << text;
}

// Text-only tables: codes 0..count-1 each have their own word, listed at the code.
template <class E>
void expect_codes_named(const EnumText<E>& words, size_t count) {
    std::set<std::string_view> seen;
    for (size_t code = 0; code < count; ++code) {
        const E value = static_cast<E>(code);
        ASSERT_LT(code, words.rows.size());
        EXPECT_TRUE(words.rows[code].value == value) << words.what << " " << code;
        const std::string_view text = word_of(words, value);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

// One row of the table test: what it checks and how.
struct Case {
    std::string name;
    std::function<void()> check;
};

// The rows of one refusing table: every word round-trips, and `text` is refused with `message`.
template <class E>
Case refuses(const char* name, const EnumWords<E>& words, std::string_view text, std::string_view message) {
    return {std::string(name) + ": round trip, refusal", [&words, text, message] {
                expect_round_trip(words);
                expect_refused(words, text, message);
            }};
}

// The rows of one falling-back table: every word round-trips, and `text` reads as `value`.
template <class E>
Case falls_back(const char* name, const EnumWords<E>& words, std::string_view text, E value) {
    return {std::string(name) + ": round trip, fall-back", [&words, text, value] {
                expect_round_trip(words);
                expect_fallback(words, text, value);
            }};
}

// A text that is a word only under the table's matching rule (folded or trimmed).
template <class E>
Case matches(const char* name, const EnumWords<E>& words, std::string_view text, E value) {
    return {std::string(name) + ": matching", [&words, text, value] { expect_matched(words, text, value); }};
}

// A text-only table names codes 0..count-1, each with its own word.
template <class E>
Case names(const char* name, const EnumText<E>& words, size_t count) {
    return {std::string(name) + ": codes named", [&words, count] { expect_codes_named(words, count); }};
}

const Case kCases[] = {
    refuses("order side", kOrderSideWords, "Buy", "unknown side \"Buy\""),
    refuses("TWAP side", kTwapSideWords, "short", "side must be 'buy' or 'sell', got \"short\""),
    refuses("order kind", kOrderKindWords, "StopMarket", "unknown order kind \"StopMarket\""),
    refuses("time in force", kTimeInForceWords, "GTC", "unknown tif \"GTC\""),
    refuses("offset unit", kOffsetUnitWords, "tick", "offset_kind must be 'price', 'bps', or 'ticks', got \"tick\""),
    refuses("account type", kAccountTypeWords, "Cash", "account_type must be 'cash' or 'margin', got \"Cash\""),
    refuses("oms type", kOmsTypeWords, "hedging\n", "oms_type must be 'netting' or 'hedging', got \"hedging\\n\""),
    refuses("option right", kOptionRightWords, " Call", "right must be 'call' or 'put', got  call"),
    matches("option right", kOptionRightWords, "CE", OptionRight::Call),
    refuses("option type", kOptionTypeWords, "CALLS", "unknown option_type calls; expected call/ce/c or put/pe/p"),
    matches("option type", kOptionTypeWords, "Pe", OptionRight::Put),
    refuses("fill timing", kFillTimingWords, " Next ",
            "invalid fill_timing  Next ; expected \"same_bar_close\", \"next_bar_open\", or "
            "\"same_bar_open_lookahead\" (the pre-0.11 look-ahead, for reproducing old results only)"),
    matches("fill timing", kFillTimingWords, "\u3000next_bar_open\n", FillTiming::next_bar_open),
    refuses("Indian segment", kIndianSegmentWords, "NSE",
            "unknown segment 'nse'; expected one of equity_delivery, equity_intraday, futures_nfo, options_nfo, "
            "futures_mcx, options_mcx, futures_cds, options_cds"),
    matches("Indian segment", kIndianSegmentWords, "Options_NFO", IndianSegment::OptionsNfo),
    refuses("bar unit", kBarUnitWords, "Minute", "unknown aggregation unit \"Minute\""),
    refuses("allocation", kAllocationWords, "Full", "unknown allocation 'Full'; expected 'equal_weight' or 'full'"),
    refuses("size type", kSizeTypeWords, "Lots", "unknown size_type lots; expected percent, contracts, notional or risk"),
    matches("size type", kSizeTypeWords, "NOTIONAL", SizeType{SizeType::Notional{}}),
    refuses("strike selection", kStrikeSelectionWords, "ITM3",
            "unknown strike_selection itm3; expected atm, otm1, otm2, itm1 or itm2"),
    matches("strike selection", kStrikeSelectionWords, "OTM2", StrikeSelection{StrikeSelection::Kind::Otm, 2}),
    refuses("rebalance policy", kRebalancePolicyWords, "Drift", "unknown policy 'drift'; expected 'calendar' or 'band'"),
    matches("rebalance policy", kRebalancePolicyWords, "Band", RebalancePolicy{RebalancePolicy::Band{}}),
    falls_back("sync mode", kSyncModeWords, "ANY", SyncMode::All),
    falls_back("combine mode", kCombineModeWords, "All", CombineMode::Any),
    falls_back("spread type", kSpreadTypeWords, "iron condor", SpreadType::Custom),
    matches("spread type", kSpreadTypeWords, "IronCondor", SpreadType::IronCondor),
    names("exit reason", kExitReasonNames, 10),
    names("order kind variant", kOrderKindVariantNames, 9),
    names("order status", kOrderStatusWords, 8),
    names("reject reason", kRejectReasonWords, 8),
    names("kernel event kind", kKernelEventKindWords, 12),
    names("instrument kind", kInstrumentKindWords, 5),
    names("instrument kind variant", kInstrumentKindVariantNames, 5),
    names("bar unit variant", kBarUnitNames, 18),
    names("flow magnitude", kFlowMagnitudeNames, 3),
    names("flow rule", kFlowRuleNames, 2),
    names("schedule kind", kScheduleKindWords, 4),
    names("QP status", kQpStatusNames, 12),
};

}  // namespace

TEST(EnumWords, EveryTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(EnumWords, AnUnknownUnitErrorWordsItLikeTheTable) {
    const AggregationError e{AggregationError::UnknownUnit{"Minute"}};
    EXPECT_EQ(e.message(), refusal_text(kBarUnitWords, "Minute"));
}

TEST(EnumWords, AValueWithoutAWordIsABrokenInvariant) {
    try {
        word_of(kOrderStatusWords, static_cast<OrderStatus>(200));
        FAIL() << "no exception";
    } catch (const InvariantFailure& e) {
        EXPECT_STREQ(e.what(), "order status code out of range");
    }
}

TEST(EnumWords, AliasesComeAfterTheWordsAtTheirCodes) {
    // word_of finds a value's text at its code without a search, so aliases follow the words.
    for (size_t code = 0; code < 15; ++code) {
        const auto t = static_cast<SpreadType>(code);
        EXPECT_TRUE(kSpreadTypeWords.rows[code].value == t) << code;
    }
    EXPECT_STREQ(word_of(kSpreadTypeWords, SpreadType::IronCondor), "iron_condor");
    EXPECT_STREQ(word_of(kOptionRightWords, OptionRight::Put), "put");
    EXPECT_STREQ(fmt_option_right(OptionRight::Put), "Put");
}

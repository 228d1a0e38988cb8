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

struct Case {
    const char* table;
    std::function<void()> check;
};

const Case kCases[] = {
    {"order side",
     [] {
         expect_round_trip(kOrderSideWords);
         expect_refused(kOrderSideWords, "Buy", "unknown side \"Buy\"");
     }},
    {"TWAP side",
     [] {
         expect_round_trip(kTwapSideWords);
         expect_refused(kTwapSideWords, "short", "side must be 'buy' or 'sell', got \"short\"");
     }},
    {"order kind",
     [] {
         expect_round_trip(kOrderKindWords);
         expect_refused(kOrderKindWords, "StopMarket", "unknown order kind \"StopMarket\"");
     }},
    {"time in force",
     [] {
         expect_round_trip(kTimeInForceWords);
         expect_refused(kTimeInForceWords, "GTC", "unknown tif \"GTC\"");
     }},
    {"option right",
     [] {
         expect_round_trip(kOptionRightWords);
         expect_matched(kOptionRightWords, "CE", OptionRight::Call);
         expect_refused(kOptionRightWords, " Call", "right must be 'call' or 'put', got  call");
     }},
    {"option type",
     [] {
         expect_round_trip(kOptionTypeWords);
         expect_matched(kOptionTypeWords, "Pe", OptionRight::Put);
         expect_refused(kOptionTypeWords, "CALLS", "unknown option_type calls; expected call/ce/c or put/pe/p");
     }},
    {"fill timing",
     [] {
         expect_round_trip(kFillTimingWords);
         expect_matched(kFillTimingWords, "\u3000next_bar_open\n", FillTiming::next_bar_open);
         expect_refused(kFillTimingWords, " Next ",
                        "invalid fill_timing  Next ; expected \"same_bar_close\", \"next_bar_open\", or "
                        "\"same_bar_open_lookahead\" (the pre-0.11 look-ahead, for reproducing old results only)");
     }},
    {"Indian segment",
     [] {
         expect_round_trip(kIndianSegmentWords);
         expect_matched(kIndianSegmentWords, "Options_NFO", IndianSegment::OptionsNfo);
         expect_refused(kIndianSegmentWords, "NSE",
                        "unknown segment 'nse'; expected one of equity_delivery, equity_intraday, futures_nfo, "
                        "options_nfo, futures_mcx, options_mcx, futures_cds, options_cds");
     }},
    {"bar unit",
     [] {
         expect_round_trip(kBarUnitWords);
         expect_refused(kBarUnitWords, "Minute", "unknown aggregation unit \"Minute\"");
         const AggregationError e{AggregationError::UnknownUnit{"Minute"}};
         EXPECT_EQ(e.message(), "unknown aggregation unit \"Minute\"");
     }},
    {"sync mode",
     [] {
         expect_round_trip(kSyncModeWords);
         expect_fallback(kSyncModeWords, "ANY", SyncMode::All);
     }},
    {"combine mode",
     [] {
         expect_round_trip(kCombineModeWords);
         expect_fallback(kCombineModeWords, "All", CombineMode::Any);
     }},
    {"allocation",
     [] {
         expect_round_trip(kAllocationWords);
         expect_refused(kAllocationWords, "Full", "unknown allocation 'Full'; expected 'equal_weight' or 'full'");
     }},
    {"spread type",
     [] {
         expect_round_trip(kSpreadTypeWords);
         expect_matched(kSpreadTypeWords, "IronCondor", SpreadType::IronCondor);
         expect_fallback(kSpreadTypeWords, "iron condor", SpreadType::Custom);
     }},
    {"size type",
     [] {
         expect_round_trip(kSizeTypeWords);
         expect_matched(kSizeTypeWords, "NOTIONAL", SizeType{SizeType::Notional{}});
         expect_refused(kSizeTypeWords, "Lots", "unknown size_type lots; expected percent, contracts, notional or risk");
     }},
    {"strike selection",
     [] {
         expect_round_trip(kStrikeSelectionWords);
         expect_matched(kStrikeSelectionWords, "OTM2", StrikeSelection{StrikeSelection::Kind::Otm, 2});
         expect_refused(kStrikeSelectionWords, "ITM3",
                        "unknown strike_selection itm3; expected atm, otm1, otm2, itm1 or itm2");
     }},
    {"account type",
     [] {
         expect_round_trip(kAccountTypeWords);
         expect_refused(kAccountTypeWords, "Cash", "account_type must be 'cash' or 'margin', got \"Cash\"");
     }},
    {"oms type",
     [] {
         expect_round_trip(kOmsTypeWords);
         expect_refused(kOmsTypeWords, "hedging\n", "oms_type must be 'netting' or 'hedging', got \"hedging\\n\"");
     }},
    {"rebalance policy",
     [] {
         expect_round_trip(kRebalancePolicyWords);
         expect_matched(kRebalancePolicyWords, "Band", RebalancePolicy{RebalancePolicy::Band{}});
         expect_refused(kRebalancePolicyWords, "Drift", "unknown policy 'drift'; expected 'calendar' or 'band'");
     }},
    {"text only",
     [] {
         expect_codes_named(kExitReasonNames, 10);
         expect_codes_named(kOrderKindVariantNames, 9);
         expect_codes_named(kOrderStatusWords, 8);
         expect_codes_named(kRejectReasonWords, 8);
         expect_codes_named(kKernelEventKindWords, 12);
         expect_codes_named(kInstrumentKindWords, 5);
         expect_codes_named(kBarUnitNames, 18);
         expect_codes_named(kFlowMagnitudeNames, 3);
         expect_codes_named(kFlowRuleNames, 2);
         expect_codes_named(kScheduleKindWords, 4);
         expect_codes_named(kQpStatusNames, 12);
     }},
};

}  // namespace

TEST(EnumWords, EveryTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.table);
        c.check();
    }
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

/*
 * Tests the configuration layer. Run defaults must match the defaults copied from a backtest
 * value. The constructor stores numeric settings as given and parses two text settings in a fixed
 * order. The tests also pin fill-timing resolution and the square-off parser's accepted and
 * refused forms. Finally they cover how rule values replace each other, per-instrument overrides,
 * the instrument repr text, and the stop and target descriptors built from a rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/config.hpp"

namespace {

// A bare EXPECT_FALSE on a field means that field is either false or an empty optional in a
// default RunConfig. Only the compared fields are pinned.
TEST(RunConfiguration, DefaultsOfRunConfigAndInstanceValueAgree) {
    const tw::RunConfig r;
    EXPECT_EQ(r.initial_capital, 100000.0);
    EXPECT_EQ(r.fees, 0.001);
    EXPECT_EQ(r.slippage, 0.0);
    EXPECT_TRUE(r.upon_bar_close);
    EXPECT_TRUE(r.apply_slippage);
    EXPECT_FALSE(r.periods_per_year);
    EXPECT_EQ(r.risk_free_rate, 0.0);
    EXPECT_FALSE(r.session_minutes);
    EXPECT_FALSE(r.fee_segment);
    EXPECT_FALSE(r.max_positions);
    EXPECT_FALSE(r.max_drawdown_pct);
    EXPECT_FALSE(r.legacy_annualization);
    EXPECT_EQ(r.fill_prob_limit, 1.0);
    EXPECT_EQ(r.fill_prob_slippage, 0.0);
    EXPECT_EQ(r.fill_seed, 0u);
    EXPECT_FALSE(r.bar_path_adaptive);
    EXPECT_FALSE(r.queue_fill_model);
    EXPECT_FALSE(r.partial_fills);
    EXPECT_EQ(r.order_latency_ns, 0);
    EXPECT_EQ(r.session_tz_offset_ns, 0);
    EXPECT_EQ(r.limit_slippage, 0.0);
    EXPECT_FALSE(r.liquidate_on_margin_call);
    EXPECT_FALSE(r.squareoff_time_minutes);
    EXPECT_FALSE(r.fill_timing);
    EXPECT_TRUE(r.stop_rule.is_off());
    EXPECT_TRUE(r.target_rule.is_off());

    // A default instance value copies into exactly the default run configuration.
    const tw::RunConfig copied = tw::to_run_config(tw::BacktestConfig{});
    // Only five fields are compared after the copy, so any other field that to_run_config drops or
    // alters would not fail this test.
    EXPECT_EQ(copied.initial_capital, r.initial_capital);
    EXPECT_EQ(copied.fees, r.fees);
    EXPECT_EQ(copied.upon_bar_close, r.upon_bar_close);
    EXPECT_EQ(copied.fill_timing, r.fill_timing);
    EXPECT_EQ(copied.stop_rule, r.stop_rule);
}

// make_backtest_config does no range checks on numbers or the fee segment. Negative fees, an
// unknown segment and the largest 64-bit seed all come back unchanged. " 9:05 " becomes 9*60+5 =
// 545 minutes.
TEST(RunConfiguration, ConstructorKeepsSettingsAndReadsTheTextsInOrder) {
    tw::BacktestConfigArgs args;
    args.fees = -1.0;
    args.fee_segment = "NOT-A-SEGMENT";
    args.fill_seed = 18446744073709551615ull;
    args.squareoff_time = " 9:05 ";
    args.fill_timing = "next_bar_open";
    auto made = tw::make_backtest_config(args);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->fees, -1.0);
    EXPECT_EQ(made->fee_segment, std::string("NOT-A-SEGMENT"));
    EXPECT_EQ(made->fill_seed, 18446744073709551615ull);
    EXPECT_EQ(made->squareoff_time_minutes, 545u);
    EXPECT_EQ(made->fill_timing, tw::FillTiming::next_bar_open);
    EXPECT_TRUE(made->stop_rule.is_off() && made->target_rule.is_off());

    // Both texts bad: the square-off text is reported first.
    args.squareoff_time = "25:00";
    args.fill_timing = "whenever";
    auto refused = tw::make_backtest_config(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("invalid squareoff_time 25:00;", 0), 0u);
    // With the square-off text removed, the fill_timing text is the only bad input left, so its
    // error now surfaces.
    args.squareoff_time.reset();
    refused = tw::make_backtest_config(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("invalid fill_timing whenever;", 0), 0u);
}

// A stored fill_timing always wins, even against upon_bar_close. Only when it is empty does
// upon_bar_close pick: true gives same_bar_close, false gives next_bar_open.
TEST(RunConfiguration, EffectiveFillTiming) {
    struct Case {
        bool upon_bar_close;
        std::optional<tw::FillTiming> stored;
        tw::FillTiming expected;
    };
    using F = tw::FillTiming;
    const Case cases[] = {
        {true, std::nullopt, F::same_bar_close},
        {false, std::nullopt, F::next_bar_open},
        {false, F::same_bar_close, F::same_bar_close},
        {true, F::next_bar_open, F::next_bar_open},
        {true, F::same_bar_open_lookahead, F::same_bar_open_lookahead},
    };
    for (const auto& c : cases) {
        tw::RunConfig r;
        r.upon_bar_close = c.upon_bar_close;
        r.fill_timing = c.stored;
        EXPECT_EQ(tw::effective_fill_timing(r), c.expected);
    }
}

// word_of maps each enum value to its text through kFillTimingWords. The underlying values 0, 1, 2
// are pinned, so reordering the enum breaks this test.
TEST(RunConfiguration, FillTimingWords) {
    EXPECT_STREQ(tw::word_of(tw::kFillTimingWords, tw::FillTiming::same_bar_close), "same_bar_close");
    EXPECT_STREQ(tw::word_of(tw::kFillTimingWords, tw::FillTiming::next_bar_open), "next_bar_open");
    EXPECT_STREQ(tw::word_of(tw::kFillTimingWords, tw::FillTiming::same_bar_open_lookahead),
                 "same_bar_open_lookahead");
    EXPECT_EQ(static_cast<int>(tw::FillTiming::same_bar_close), 0);
    EXPECT_EQ(static_cast<int>(tw::FillTiming::next_bar_open), 1);
    EXPECT_EQ(static_cast<int>(tw::FillTiming::same_bar_open_lookahead), 2);

    // Surrounding whitespace, including a tab, is trimmed before matching.
    auto ok = tw::parse_fill_timing(" next_bar_open\t");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, tw::FillTiming::next_bar_open);
    auto lookahead = tw::parse_fill_timing("same_bar_open_lookahead");
    ASSERT_TRUE(lookahead);
    EXPECT_EQ(*lookahead, tw::FillTiming::same_bar_open_lookahead);

    // Matching is case sensitive and whole-word. Empty text, inner spaces and a partial word like
    // "close" are all refused. Every refusal quotes the input verbatim and lists the three
    // accepted words.
    for (const char* bad : {"Next_Bar_Open", "", "next bar open", "close"}) {
        auto r = tw::parse_fill_timing(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(),
                  std::string("invalid fill_timing ") + bad +
                      "; expected \"same_bar_close\", \"next_bar_open\", or "
                      "\"same_bar_open_lookahead\" (the pre-0.11 look-ahead, for reproducing old "
                      "results only)");
    }
}

// minutes = hours*60 + minutes, so "15:25" gives 925 and "23:59" gives 1439. Spaces around the
// colon, a single leading plus on each part, leading zeros and non-ASCII Unicode spaces (given as
// UTF-8 bytes) are all accepted.
TEST(RunConfiguration, SquareoffTimeAccepted) {
    struct Case {
        const char* text;
        uint32_t minutes;
    };
    const Case cases[] = {
        {"15:25", 925},       {" 9:05 ", 545},  {"09 : 05", 545}, {"+9:+5", 545},
        {"0:00", 0},          {"23:59", 1439},  {"0009:0005", 545},
        {"\xC2\xA0" "9:05\xE3\x80\x80", 545},  // no-break space and ideographic space
    };
    for (const auto& c : cases) {
        auto r = tw::parse_squareoff_time(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.minutes) << c.text;
    }
}

// Refused forms include an hour of 24, a minute of 60, no colon, a seconds part, a minus sign, an
// empty part, letters, a doubled plus, an hour too large for 32 bits, a decimal and whitespace
// only. They all share one message that echoes the text.
TEST(RunConfiguration, SquareoffTimeRefused) {
    const char* cases[] = {"24:00", "12:60", "1525", "15:25:00", "-1:30", ":30", "15:", "",
                           "ab:cd", "++9:05", "4294967296:00", "9.5:00", " "};
    for (const char* text : cases) {
        auto r = tw::parse_squareoff_time(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(),
                  std::string("invalid squareoff_time ") + text +
                      "; expected 24-hour \"HH:MM\" local time, e.g. \"15:25\" for NSE. Pass None "
                      "to disable squareoff.");
    }
}

// Assigning a rule replaces the earlier kind outright and leaves the other rule off.
TEST(RunConfiguration, RulesReplaceEachOtherAndKeepNumbersAsGiven) {
    tw::BacktestConfig c;
    c.stop_rule = tw::StopRule::Fixed{0.02};
    c.stop_rule = tw::StopRule::Trailing{0.015};
    EXPECT_EQ(c.stop_rule, tw::StopRule(tw::StopRule::Trailing{0.015}));
    EXPECT_TRUE(c.target_rule.is_off());

    // A percent of 2.0 is kept as 2.0, with no scaling and no refusal.
    c.stop_rule = tw::StopRule::Fixed{2.0};  // no scaling, no refusal
    EXPECT_EQ(c.stop_rule.get_if<tw::StopRule::Fixed>()->percent, 2.0);
    // These pin variant positions: Fixed at 1 and Trailing at 3 in StopRule, RiskReward at 3 in
    // TargetRule. Code that switches on index() depends on this order.
    EXPECT_EQ(c.stop_rule.v.index(), 1u);
    EXPECT_EQ(tw::StopRule(tw::StopRule::Trailing{}).v.index(), 3u);
    EXPECT_EQ(tw::TargetRule(tw::TargetRule::RiskReward{}).v.index(), 3u);
}

// Stop and target overrides resolve independently. A null instrument pointer, or an instrument
// without overrides, yields the run's rule.
TEST(InstrumentConfiguration, OverridesResolvePerRule) {
    tw::RunConfig run;
    run.stop_rule = tw::StopRule::Fixed{0.02};
    run.target_rule = tw::TargetRule::Fixed{0.04};

    // No per-instrument settings, or settings without overrides: the run's rules.
    EXPECT_EQ(tw::effective_stop_rule(run, nullptr), run.stop_rule);
    tw::InstrumentConfig plain;
    EXPECT_EQ(tw::effective_stop_rule(run, &plain), run.stop_rule);
    EXPECT_EQ(tw::effective_target_rule(run, &plain), run.target_rule);

    // Only the target overridden: the stop stays the run's.
    tw::InstrumentConfig target_only;
    target_only.target_override = tw::TargetRule::Atr{2.0, 14};
    EXPECT_EQ(tw::effective_stop_rule(run, &target_only), run.stop_rule);
    EXPECT_EQ(tw::effective_target_rule(run, &target_only),
              tw::TargetRule(tw::TargetRule::Atr{2.0, 14}));

    // A later override replaces the earlier one of any kind.
    tw::InstrumentConfig stop_only;
    stop_only.stop_override = tw::StopRule::Fixed{2.0};
    // The second assignment replaces the Fixed override, so only the Trailing rule is seen.
    stop_only.stop_override = tw::StopRule::Trailing{1.5};
    EXPECT_EQ(tw::effective_stop_rule(run, &stop_only),
              tw::StopRule(tw::StopRule::Trailing{1.5}));
    EXPECT_EQ(tw::effective_target_rule(run, &stop_only), run.target_rule);
}

// The repr shows only lot_size and alloted_capital, as None or Some(value). 50 prints as 50.0,
// small and large values in exponent form, and NaN as NaN. existing_qty never appears.
TEST(InstrumentConfiguration, Repr) {
    tw::InstrumentConfig c;
    EXPECT_EQ(tw::instrument_config_repr(c), "InstrumentConfig(lot_size=None, alloted_capital=None)");
    c.lot_size = 50.0;
    c.alloted_capital = 1e-5;
    c.existing_qty = 10.0;  // not shown
    EXPECT_EQ(tw::instrument_config_repr(c),
              "InstrumentConfig(lot_size=Some(50.0), alloted_capital=Some(1e-5))");
    c.lot_size = std::numeric_limits<double>::quiet_NaN();
    c.alloted_capital = 2.5e16;
    EXPECT_EQ(tw::instrument_config_repr(c),
              "InstrumentConfig(lot_size=Some(NaN), alloted_capital=Some(2.5e16))");
}

// A default descriptor has type "none" and every number empty. describe_rule fills only the fields
// that rule kind carries: percent for fixed and trailing, multiplier and period for atr, ratio for
// risk_reward.
TEST(InstrumentConfiguration, Descriptors) {
    const tw::StopConfig none;
    EXPECT_EQ(none.stop_type, "none");
    EXPECT_FALSE(none.percent || none.multiplier || none.period);

    const auto atr = tw::describe_rule<tw::StopConfig>(tw::rule::Atr{2.0, 14});
    EXPECT_EQ(atr.stop_type, "atr");
    EXPECT_EQ(atr.multiplier, 2.0);
    EXPECT_EQ(atr.period, 14u);
    EXPECT_FALSE(atr.percent);

    const auto fixed = tw::describe_rule<tw::StopConfig>(tw::rule::Fixed{0.02});
    const auto trailing = tw::describe_rule<tw::StopConfig>(tw::rule::Trailing{0.01});
    EXPECT_EQ(fixed.stop_type, "fixed");
    EXPECT_EQ(trailing.stop_type, "trailing");
    EXPECT_EQ(trailing.percent, 0.01);
    EXPECT_FALSE(trailing.multiplier || trailing.period);

    const tw::TargetConfig tnone;
    EXPECT_EQ(tnone.target_type, "none");
    EXPECT_FALSE(tnone.percent || tnone.multiplier || tnone.period || tnone.ratio);
    const auto rr = tw::describe_rule<tw::TargetConfig>(tw::rule::RiskReward{3.0});
    EXPECT_EQ(rr.target_type, "risk_reward");
    EXPECT_EQ(rr.ratio, 3.0);
    EXPECT_FALSE(rr.percent || rr.multiplier || rr.period);
    EXPECT_EQ(tw::describe_rule<tw::TargetConfig>(tw::rule::Fixed{0.04}).target_type, "fixed");
    EXPECT_EQ(tw::describe_rule<tw::TargetConfig>(tw::rule::Atr{1.5, 10}).period, 10u);
}

}  // namespace

/*
 * Tests for bar aggregation. A factory turns a step, unit word, alignment offset and brick size
 * into a time, calendar, count, Renko or flow builder. Records go in one at a time through push,
 * and bars come out through push, pop_pending and flush. The array drivers aggregate_bars and
 * bars_from_ticks must give the same bars as streaming. Helpers build UTC nanosecond instants with
 * their own calendar count and compare bars field by field. Many expectations pin exact debug_text
 * strings, so a builder's visible state is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/aggregate.hpp"
#include "data/events.hpp"

namespace {

using tw::BarBuilder;
using tw::BarBuilderArgs;
using tw::OhlcvBar;
using tw::SourceRecord;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Every timestamp, width and offset in these tests is a signed 64-bit count of nanoseconds from
// the Unix epoch.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kDay = 86'400 * kSec;
constexpr int64_t kIst = 19'800 * kSec;  // +05:30

// Days from 1970-01-01, counted year by year (independent of the builders' closed form).
int64_t days_since_epoch(int y, int m, int d) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    auto leap = [](int yy) { return (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0; };
    const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    for (int yy = 1970; yy < y; ++yy) days += leap(yy) ? 366 : 365;
    // Years before 1970 subtract whole years. For 1969-12-31 this gives -365, then 334 for January
    // to November, then 31 - 1, so the result is -1.
    for (int yy = y; yy < 1970; ++yy) days -= leap(yy) ? 366 : 365;
    // The extra leap day is added only once the loop passes February, so only for months from
    // March on in a leap year.
    for (int mm = 1; mm < m; ++mm) days += month_days[mm - 1] + (mm == 2 && leap(y) ? 1 : 0);
    // Day 1 of a month adds nothing, hence d - 1.
    return days + d - 1;
}

// UTC instant in ns.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ms = 0) {
    // Example: utc(1969, 12, 31, 23, 59, 59) gives hours -1*24+23 = -1, then minutes -1*60+59 =
    // -1, then -60 s + 59 s = -1 s. The first test below checks exactly this.
    return ((days_since_epoch(y, mo, d) * 24 + h) * 60 + mi) * 60 * kSec + s * kSec + ms * 1'000'000;
}

// Pins the helper to known epoch seconds, including a negative instant and the day after a leap
// day in 2000, before any builder test relies on it.
TEST(AggregateFixtures, CalendarHelperMatchesKnownInstants) {
    EXPECT_EQ(utc(2024, 1, 1), 1'704'067'200 * kSec);
    EXPECT_EQ(utc(1969, 12, 31, 23, 59, 59), -kSec);
    EXPECT_EQ(utc(2000, 3, 1), 951'868'800 * kSec);
}

// On refusal this records a non-fatal failure that names the unit and returns nullptr. Tests that
// must not go on assert non-null first.
std::unique_ptr<BarBuilder> make(uint32_t step, const char* unit, int64_t offset = 0, double brick = 0.0) {
    auto r = tw::make_bar_builder(BarBuilderArgs{step, unit, offset, brick});
    EXPECT_TRUE(r.ok()) << unit;
    return r.ok() ? std::move(r).value() : nullptr;
}

// Flattens the result into "ok" or the error message, so one table can hold both refusals and
// acceptances.
std::string error_of(uint32_t step, const std::string& unit, int64_t offset = 0, double brick = 0.0) {
    auto r = tw::make_bar_builder(BarBuilderArgs{step, unit, offset, brick});
    return r.ok() ? "ok" : r.error().message();
}

// The seventh SourceRecord field is the signed size. Plain bars leave it 0.0, and trades set all
// four prices to the one trade price.
SourceRecord bar(int64_t ts, double o, double h, double l, double c, double v) { return {ts, o, h, l, c, v, 0.0}; }
SourceRecord trade(int64_t ts, double price, double size = 1.0, double signed_size = 0.0) {
    return {ts, price, price, price, price, size, signed_size};
}

// ASSERT_TRUE leaves only this helper, not the calling test. Only volume treats NaN as equal to
// NaN; the price fields compare exactly.
void expect_bar(const std::optional<OhlcvBar>& got, const OhlcvBar& want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp, want.timestamp);
    EXPECT_EQ(got->open, want.open);
    EXPECT_EQ(got->high, want.high);
    EXPECT_EQ(got->low, want.low);
    EXPECT_EQ(got->close, want.close);
    if (std::isnan(want.volume)) {
        EXPECT_TRUE(std::isnan(got->volume));
    } else {
        EXPECT_EQ(got->volume, want.volume);
    }
}

// ---------------------------------------------------------------------------------------------
// Factory, unit words and messages.

TEST(BarFactory, UnitWordsMapToTheirBuilders) {
    // Each unit word is paired with the start of the debug text its builder prints at step 1.
    struct Case {
        const char* word;
        const char* debug_prefix;
    };
    const Case cases[] = {
        {"ms", "TimeBarBuilder { width_ns: 1000000,"},
        {"millisecond", "TimeBarBuilder { width_ns: 1000000,"},
        {"s", "TimeBarBuilder { width_ns: 1000000000,"},
        {"sec", "TimeBarBuilder { width_ns: 1000000000,"},
        {"second", "TimeBarBuilder { width_ns: 1000000000,"},
        {"m", "TimeBarBuilder { width_ns: 60000000000,"},
        {"min", "TimeBarBuilder { width_ns: 60000000000,"},
        {"minute", "TimeBarBuilder { width_ns: 60000000000,"},
        {"h", "TimeBarBuilder { width_ns: 3600000000000,"},
        {"hour", "TimeBarBuilder { width_ns: 3600000000000,"},
        {"d", "TimeBarBuilder { width_ns: 86400000000000,"},
        {"day", "TimeBarBuilder { width_ns: 86400000000000,"},
        {"w", "TimeBarBuilder { width_ns: 604800000000000,"},
        {"week", "TimeBarBuilder { width_ns: 604800000000000,"},
        {"month", "CalendarBarBuilder { spec: BarSpec { step: 1, unit: Month },"},
        {"y", "CalendarBarBuilder { spec: BarSpec { step: 1, unit: Year },"},
        {"year", "CalendarBarBuilder { spec: BarSpec { step: 1, unit: Year },"},
        {"tick", "CountBarBuilder { threshold: Ticks(1),"},
        {"volume", "CountBarBuilder { threshold: Volume(1.0),"},
        {"value", "CountBarBuilder { threshold: Value(1.0),"},
        {"renko", "RenkoBarBuilder { brick: 1.0,"},
        {"tick_imbalance", "FlowBarBuilder { magnitude: Tick, rule: Imbalance, threshold: 1.0,"},
        {"tick_runs", "FlowBarBuilder { magnitude: Tick, rule: Runs,"},
        {"volume_imbalance", "FlowBarBuilder { magnitude: Volume, rule: Imbalance,"},
        {"volume_runs", "FlowBarBuilder { magnitude: Volume, rule: Runs,"},
        {"value_imbalance", "FlowBarBuilder { magnitude: Value, rule: Imbalance,"},
        {"value_runs", "FlowBarBuilder { magnitude: Value, rule: Runs,"},
    };
    for (const Case& c : cases) {
        auto b = make(1, c.word);
        ASSERT_NE(b, nullptr) << c.word;
        // rfind with position 0 is a starts-with test, so fields after the prefix may vary.
        EXPECT_EQ(b->debug_text().rfind(c.debug_prefix, 0), 0u) << c.word << ": " << b->debug_text();
    }
}

TEST(BarFactory, RefusalsAndTheirOrder) {
    struct Case {
        uint32_t step;
        std::string unit;
        double brick;
        const char* want;
    };
    // The order of checks is: the unit word (matched exactly and case-sensitively), then step >=
    // 1, then the brick only for "renko", then the nanosecond range of the window. Example:
    // 153,722,867 minutes times 60e9 ns is about 9.2233720e18 and fits in int64, while one more
    // minute does not fit.
    const Case cases[] = {
        {0, "M", 0.0, "unknown aggregation unit \"M\""},  // the unit is checked before the step
        {1, "Minute", 0.0, "unknown aggregation unit \"Minute\""},
        {1, "minutes", 0.0, "unknown aggregation unit \"minutes\""},
        {1, "Month", 0.0, "unknown aggregation unit \"Month\""},
        {1, "", 0.0, "unknown aggregation unit \"\""},
        {1, std::string("m\0", 2), 0.0, "unknown aggregation unit \"m\\0\""},
        {1, "a\"b\\c\t\n\x01", 0.0, "unknown aggregation unit \"a\\\"b\\\\c\\t\\n\\u{1}\""},
        {0, "m", 0.0, "aggregation step must be >= 1"},
        {0, "renko", Inf, "aggregation step must be >= 1"},
        {10, "renko", Inf, "invalid builder parameter: brick_size must be finite and > 0"},
        {10, "m", Inf, "ok"},  // brick_size matters only to Renko
        {10, "tick", Inf, "ok"},
        // Windows beyond the int64 nanosecond range; the largest that fit are accepted.
        {153'722'868, "m", 0.0, "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"},
        {153'722'867, "m", 0.0, "ok"},
        {2'562'048, "h", 0.0, "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"},
        {2'562'047, "h", 0.0, "ok"},
        {106'752, "d", 0.0, "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"},
        {106'751, "d", 0.0, "ok"},
        {15'251, "w", 0.0, "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"},
        {15'250, "w", 0.0, "ok"},
        {4'294'967'295u, "s", 0.0, "ok"},
        {4'294'967'295u, "month", 0.0, "ok"},
    };
    // A refused builder is reported by its message, and an accepted one by "ok".
    for (const Case& c : cases) EXPECT_EQ(error_of(c.step, c.unit, 0, c.brick), c.want) << c.unit << " " << c.step;
}

// A brick of zero, below zero, NaN or -Inf is not refused. Here, with step 10, it becomes 10.0.
// The Renko tests with step 1 and no brick get a brick of 1.0. A brick of +Inf is refused by the
// factory.
TEST(BarFactory, RenkoBrickChoice) {
    struct Case {
        double brick_size;
        const char* want;
    };
    const Case cases[] = {
        {0.5, "RenkoBarBuilder { brick: 0.5, anchor: None, pending: [] }"},
        {0.0, "RenkoBarBuilder { brick: 10.0, anchor: None, pending: [] }"},
        {-1.0, "RenkoBarBuilder { brick: 10.0, anchor: None, pending: [] }"},
        {NaN, "RenkoBarBuilder { brick: 10.0, anchor: None, pending: [] }"},
        {-Inf, "RenkoBarBuilder { brick: 10.0, anchor: None, pending: [] }"},
    };
    // Dereferences make's result directly, so a refusal here would crash the test rather than fail
    // it.
    for (const Case& c : cases) EXPECT_EQ(make(10, "renko", 0, c.brick_size)->debug_text(), c.want) << c.brick_size;
}

// The aggregator keeps step and unit as passed and builds the same builder as the factory: 5
// minutes gives a width of 300e9 ns. A step of 0 with an unknown unit still reports the unit.
TEST(BarFactory, AggregatorKeepsTheUnitTextAsPassed) {
    auto a = tw::BarAggregator::make(BarBuilderArgs{5, "minute"});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->step, 5u);
    EXPECT_EQ(a->unit, "minute");
    EXPECT_EQ(a->builder->debug_text().rfind("TimeBarBuilder { width_ns: 300000000000,", 0), 0u);
    auto bad = tw::BarAggregator::make(BarBuilderArgs{0, "x"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unknown aggregation unit \"x\"");
}

// ---------------------------------------------------------------------------------------------
// Time and calendar bars.

TEST(TimeBars, FiveMinuteWindowsStampedWithTheirEnd) {
    // Windows are [09:00, 09:05) and so on, aligned to the epoch plus offset. 09:04:59.999 still
    // falls in the first window.
    auto b = make(5, "m");
    const int64_t day = utc(2024, 3, 4);
    EXPECT_FALSE(b->push(bar(day + 9 * 60 * kMin, 10, 12, 9, 11, 100)));
    EXPECT_FALSE(b->push(bar(day + (9 * 60 + 4) * kMin + 59'999'000'000, 11, 13, 10, 12, 50)));
    // The first record of the next window completes the previous bar. That bar is stamped with its
    // window's end, 09:05: high is max(12, 13), low is 9, close is the last close 12, and volume
    // is 150.
    expect_bar(b->push(bar(day + (9 * 60 + 5) * kMin, 12, 12.5, 11.5, 12.2, 7)),
               {day + (9 * 60 + 5) * kMin, 10, 13, 9, 12, 150});
    // Flush emits the unfinished window, stamped with its end 09:10 even though that time was
    // never seen. It then resets the window and partial to None.
    expect_bar(b->flush(), {day + (9 * 60 + 10) * kMin, 12, 12.5, 11.5, 12.2, 7});
    EXPECT_FALSE(b->flush());  // a second flush has nothing left
    EXPECT_EQ(b->debug_text(), "TimeBarBuilder { width_ns: 300000000000, align_offset_ns: 0, window: None, partial: None }");
}

TEST(TimeBars, MergeIgnoresNaNExtremesAndTakesTheLastClose) {
    auto b = make(1, "h");
    EXPECT_FALSE(b->push(bar(0, 10, 12, 9, 11, 1)));
    EXPECT_FALSE(b->push(bar(kSec, 11, NaN, 8, 10, 2)));   // NaN high keeps 12, lower low replaces
    EXPECT_FALSE(b->push(bar(2 * kSec, 10, 13, NaN, NaN, 3)));  // NaN low keeps 8, NaN close taken
    // window is the window index, 0 for instants in the first hour after the epoch. The close is
    // the last one pushed even when it is NaN, and volumes sum to 6.
    EXPECT_EQ(b->debug_text(),
              "TimeBarBuilder { width_ns: 3600000000000, align_offset_ns: 0, window: Some(0), partial: Some(Partial { "
              "open: 10.0, high: 13.0, low: 8.0, close: NaN, volume: 6.0 }) }");
    auto out = b->flush();
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::isnan(out->close));
}

// Used by two tables. In SameWindowMerges, first_stamp is the stamp of the flushed bar that holds
// both records.
struct SplitCase {
    const char* name;
    uint32_t step;
    const char* unit;
    int64_t offset;
    int64_t first_ts, second_ts;
    int64_t first_stamp;  // stamp of the bar that the second record completes
};

// Local time is UTC plus the offset, so an IST day starts at 18:30 UTC of the previous UTC day.
// Weeks count from the epoch, so they begin on Thursday, the weekday of 1970-01-01. The two-day
// case puts 1970-01-02 in window [day 0, day 2) and 1970-01-03 in the next. -30 s floors into
// window [-60 s, 0) and is stamped 0.
TEST(TimeBars, WindowBoundaries) {
    const SplitCase cases[] = {
        {"IST day", 1, "d", kIst, utc(2024, 1, 1, 18, 29, 59), utc(2024, 1, 1, 18, 30), utc(2024, 1, 1, 18, 30)},
        {"UTC week starts Thursday", 1, "w", 0, utc(2024, 1, 3, 12), utc(2024, 1, 4), utc(2024, 1, 4)},
        {"IST week starts Thursday local midnight", 1, "w", kIst, utc(2024, 1, 3, 18, 29, 59), utc(2024, 1, 3, 18, 30),
         utc(2024, 1, 3, 18, 30)},
        {"two-day windows from 1970-01-01", 2, "d", 0, utc(1970, 1, 2, 23), utc(1970, 1, 3), utc(1970, 1, 3)},
        {"pre-1970 floors", 1, "m", 0, -30 * kSec, 30 * kSec, 0},
        {"pre-1970 day with offset", 1, "d", kIst, utc(1960, 6, 1, 18, 29), utc(1960, 6, 1, 18, 31),
         utc(1960, 6, 1, 18, 30)},
        {"negative offset", 1, "d", -5 * 3600 * kSec, utc(2024, 1, 2, 4, 59), utc(2024, 1, 2, 5), utc(2024, 1, 2, 5)},
        {"milliseconds", 250, "ms", 0, 249'999'999, 250'000'000, 250'000'000},
        {"month step 3 (quarters)", 3, "month", 0, utc(2024, 2, 10), utc(2024, 4, 1), utc(2024, 4, 1)},
        {"IST quarters", 3, "month", kIst, utc(2024, 3, 31, 18, 29), utc(2024, 3, 31, 18, 30),
         utc(2024, 3, 31, 18, 30)},
        {"month step 12 is the calendar year", 12, "month", 0, utc(2023, 12, 31), utc(2024, 1, 1), utc(2024, 1, 1)},
        {"IST year", 1, "y", kIst, utc(2023, 12, 31, 18, 29, 59), utc(2023, 12, 31, 18, 30), utc(2023, 12, 31, 18, 30)},
        {"year", 1, "year", 0, utc(2023, 12, 31), utc(2024, 1, 1), utc(2024, 1, 1)},
        {"decades from year 0", 10, "y", 0, utc(2029, 12, 31), utc(2030, 1, 1), utc(2030, 1, 1)},
        {"pre-1970 month", 1, "month", 0, utc(1969, 12, 15), utc(1970, 1, 15), 0},
        {"leap day in February", 1, "month", 0, utc(2024, 2, 29, 23), utc(2024, 3, 1), utc(2024, 3, 1)},
    };
    for (const SplitCase& c : cases) {
        auto b = make(c.step, c.unit, c.offset);
        // The first record alone must form the completed bar, so its price 10 and volume 2 fill
        // every field.
        EXPECT_FALSE(b->push(trade(c.first_ts, 10.0, 2.0))) << c.name;
        expect_bar(b->push(trade(c.second_ts, 11.0, 3.0)), {c.first_stamp, 10, 10, 10, 10, 2});
        // The second record is left as a partial, so flush must return a bar.
        EXPECT_TRUE(b->flush().has_value()) << c.name;
    }
}

// Both records land in one window, so flush gives open 10, close 11, high 11 and volume 2+3. The
// week case runs from Thursday to the next Thursday.
TEST(TimeBars, SameWindowMerges) {
    const SplitCase cases[] = {
        {"IST day", 1, "d", kIst, utc(2024, 1, 1, 18, 30), utc(2024, 1, 2, 18, 29, 59), utc(2024, 1, 2, 18, 30)},
        {"week Thursday to Wednesday", 1, "w", 0, utc(2024, 1, 4), utc(2024, 1, 10, 23), utc(2024, 1, 11)},
        {"quarter", 3, "month", 0, utc(2024, 1, 1), utc(2024, 3, 31, 23), utc(2024, 4, 1)},
        {"IST quarter across the UTC month end", 3, "month", kIst, utc(2024, 3, 31, 18, 30), utc(2024, 4, 2),
         utc(2024, 6, 30, 18, 30)},
        {"decade", 10, "y", 0, utc(2020, 1, 1), utc(2029, 12, 31), utc(2030, 1, 1)},
        {"pre-1970 minute", 1, "m", 0, -60 * kSec, -1, 0},
    };
    for (const SplitCase& c : cases) {
        auto b = make(c.step, c.unit, c.offset);
        EXPECT_FALSE(b->push(trade(c.first_ts, 10.0, 2.0))) << c.name;
        EXPECT_FALSE(b->push(trade(c.second_ts, 11.0, 3.0))) << c.name;
        expect_bar(b->flush(), {c.first_stamp, 10, 11, 10, 11, 5});
    }
}

// Records are neither sorted nor dropped. An earlier record closes the open window and starts its
// own. A later record then closes that earlier window, stamped t, which is its end.
TEST(TimeBars, OutOfOrderRecordOpensItsOwnWindow) {
    auto b = make(1, "m");
    const int64_t t = utc(2024, 5, 6, 10, 1);
    EXPECT_FALSE(b->push(trade(t, 100.0, 1.0)));
    expect_bar(b->push(trade(t - kMin, 99.0, 2.0)), {t + kMin, 100, 100, 100, 100, 1});
    expect_bar(b->push(trade(t + 10 * kSec, 101.0, 3.0)), {t, 99, 99, 99, 99, 2});
    expect_bar(b->flush(), {t + kMin, 101, 101, 101, 101, 3});
}

TEST(TimeBars, OffsetSumsBeyondInt64) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMinTs = std::numeric_limits<int64_t>::min();
    // Local time 2^64 - 2 ns: day 213503, whose end leaves the int64 range and saturates.
    auto hi = make(1, "d", kMax);
    EXPECT_FALSE(hi->push(trade(kMax, 1.0)));
    EXPECT_EQ(hi->debug_text().find("window: Some(213503)") != std::string::npos, true) << hi->debug_text();
    expect_bar(hi->flush(), {kMax, 1, 1, 1, 1, 1});
    // Local time -2^64 ns: day -213504 (floor), which ends inside the range.
    auto lo = make(1, "d", kMinTs);
    EXPECT_FALSE(lo->push(trade(kMinTs, 1.0)));
    // Day -213504 ends at local -213503 days, which is -18,446,659,200e9 ns. Subtracting the
    // offset -2^63 gives -9,223,287,163,145,224,192.
    expect_bar(lo->flush(), {-9'223'287'163'145'224'192, 1, 1, 1, 1, 1});
    // Calendar stamps far in the future saturate too.
    auto years = make(4'294'967'295u, "y");
    EXPECT_FALSE(years->push(trade(0, 1.0)));
    // 4,294,967,295 years from year 0 end far past int64, so the stamp saturates at the maximum.
    expect_bar(years->flush(), {kMax, 1, 1, 1, 1, 1});
}

// ---------------------------------------------------------------------------------------------
// Count bars.

TEST(CountBars, TicksCompleteOnTheNthRecord) {
    // Tick bars complete on the Nth record and are stamped with its time. This one has open 10,
    // high max(11, 12, 11.5), low 8, close 9 and volume 6.
    auto b = make(3, "tick");
    EXPECT_FALSE(b->push(bar(1, 10, 11, 9, 10.5, 1)));
    EXPECT_FALSE(b->push(bar(2, 10.5, 12, 10, 11, 2)));
    expect_bar(b->push(bar(3, 11, 11.5, 8, 9, 3)), {3, 10, 12, 8, 9, 6});
    EXPECT_FALSE(b->push(bar(4, 9, 9, 9, 9, 4)));
    // Flush emits the one-record remainder, stamped with its own timestamp. last_ts stays 4 after
    // the reset.
    expect_bar(b->flush(), {4, 9, 9, 9, 9, 4});
    EXPECT_FALSE(b->flush());
    EXPECT_EQ(b->debug_text(),
              "CountBarBuilder { threshold: Ticks(3), accumulated: 0.0, ticks: 0, last_ts: 4, partial: None }");
}

TEST(CountBars, VolumeOvershootsAndNaNVolumeAddsNothing) {
    auto b = make(100, "volume");
    EXPECT_FALSE(b->push(trade(1, 10.0, 60.0)));
    // 60 + 60 = 120 reaches 100, and the overshoot of 20 is not carried into the next bar.
    expect_bar(b->push(trade(2, 11.0, 60.0)), {2, 10, 11, 10, 11, 120});
    // A NaN volume still reaches the bar but not the count toward the threshold.
    EXPECT_FALSE(b->push(trade(3, 12.0, NaN)));
    EXPECT_FALSE(b->push(trade(4, 13.0, 60.0)));
    // The count is 60 + 40 = 100, exactly the threshold, so completion uses >=. The bar's volume
    // is NaN because the NaN volume was summed into it.
    expect_bar(b->push(trade(5, 9.0, 40.0)), {5, 12, 13, 9, 9, NaN});
}

TEST(CountBars, ValueCountsVolumeTimesClose) {
    auto b = make(1000, "value");
    EXPECT_FALSE(b->push(trade(1, 10.0, 50.0)));   // 500
    EXPECT_FALSE(b->push(bar(2, 11, 12, 10, NaN, 10.0)));  // NaN value adds nothing
    EXPECT_FALSE(b->push(trade(3, 16.0, 31.0)));   // 996
    // The bar's volume is the sum of sizes, 50 + 10 + 31 + 1 = 92, not the value. Its high 20
    // comes from the last trade.
    expect_bar(b->push(trade(4, 20.0, 1.0)), {4, 10, 20, 10, 20, 92});  // 1016
    // 1e3 * 0.5 = 500 stays under the threshold, so only flush emits it.
    EXPECT_FALSE(b->push(trade(5, 1e3, 0.5)));
    expect_bar(b->flush(), {5, 1e3, 1e3, 1e3, 1e3, 0.5});
    EXPECT_EQ(b->debug_text(),
              "CountBarBuilder { threshold: Value(1000.0), accumulated: 0.0, ticks: 0, last_ts: 5, partial: None }");
}

// ---------------------------------------------------------------------------------------------
// Renko bricks.

TEST(RenkoBars, BricksDrainedByPopPendingAndByFlush) {
    // Runs once draining with pop_pending and once with flush, to show that flush also hands out
    // queued bricks one at a time.
    for (const bool by_flush : {false, true}) {
        auto b = make(1, "renko");
        auto drain = [&] { return by_flush ? b->flush() : b->pop_pending(); };
        EXPECT_FALSE(b->push(trade(1, 100.4, 5.0)));
        // 100.4 anchors on the grid at 100. 103.2 makes three up bricks: push returns the first,
        // and the other two wait. Only the last brick carries the record's volume 7.
        expect_bar(b->push(trade(2, 103.2, 7.0)), {2, 100, 101, 100, 101, 0});
        EXPECT_EQ(b->debug_text(),
                  "RenkoBarBuilder { brick: 1.0, anchor: Some(103.0), pending: [OhlcvBar { timestamp: 2, open: 101.0, "
                  "high: 102.0, low: 101.0, close: 102.0, volume: 0.0 }, OhlcvBar { timestamp: 2, open: 102.0, high: "
                  "103.0, low: 102.0, close: 103.0, volume: 7.0 }] }");
        expect_bar(drain(), {2, 101, 102, 101, 102, 0});
        expect_bar(drain(), {2, 102, 103, 102, 103, 7});
        EXPECT_FALSE(drain());
        EXPECT_FALSE(b->push(trade(3, 102.5, 1.0)));  // less than one brick
        // 102.5 is less than a brick from 103. 101.9 makes one down brick, 103 to 102. It carries
        // only this record's volume 2; the 1 from the record that made no brick is not in it.
        expect_bar(b->push(trade(4, 101.9, 2.0)), {4, 103, 103, 102, 102, 2});
        EXPECT_EQ(b->debug_text(), "RenkoBarBuilder { brick: 1.0, anchor: Some(102.0), pending: [] }");
    }
}

// Once bricks are queued, push returns the oldest queued brick and queues any new one. It returns
// nothing when it makes no brick, even if one waits.
TEST(RenkoBars, UndrainedBricksComeOutOldestFirst) {
    auto b = make(1, "renko");
    EXPECT_FALSE(b->push(trade(1, 100.0)));
    expect_bar(b->push(trade(2, 102.0)), {2, 100, 101, 100, 101, 0});
    EXPECT_FALSE(b->push(trade(3, 102.5)));  // no brick: nothing, although one waits
    expect_bar(b->push(trade(4, 103.0, 3.0)), {2, 101, 102, 101, 102, 1});
    expect_bar(b->pop_pending(), {4, 102, 103, 102, 103, 3});
    EXPECT_FALSE(b->pop_pending());
}

TEST(RenkoBars, LongMoveCappedAndAnchorSnappedToTheGrid) {
    auto b = make(1, "renko");
    EXPECT_FALSE(b->push(trade(1, 100.5)));
    // 25,100.7 is 25,000 bricks above 100, but only 10,000 are made: one is returned and 9,999 are
    // queued. The last of them ends at 10,100, while the anchor jumps to the floored price 25,100.
    expect_bar(b->push(trade(2, 25'100.7, 9.0)), {2, 100, 101, 100, 101, 0});
    auto* renko = dynamic_cast<tw::RenkoBarBuilder*>(b.get());
    ASSERT_NE(renko, nullptr);
    ASSERT_EQ(renko->pending.size(), 9'999u);
    EXPECT_EQ(renko->pending.back(), (OhlcvBar{2, 10'099, 10'100, 10'099, 10'100, 9}));
    EXPECT_EQ(renko->anchor, 25'100.0);
    // Down moves run the other way from the snapped anchor.
    renko->pending.clear();
    // The queue is cleared first, so push returns the first new brick. 25,098 makes two down
    // bricks from 25,100, and the second one is queued.
    expect_bar(b->push(trade(3, 25'098.0)), {3, 25'100, 25'100, 25'099, 25'099, 0});
}

TEST(RenkoBars, NonFiniteClosesNeitherAnchorNorMove) {
    auto b = make(1, "renko");
    // A NaN first record does not anchor, so 100.4 becomes the anchor at 100.
    EXPECT_FALSE(b->push(trade(1, NaN)));
    EXPECT_FALSE(b->push(trade(2, 100.4)));
    expect_bar(b->push(trade(3, 101.5, 4.0)), {3, 100, 101, 100, 101, 4});
    EXPECT_FALSE(b->push(trade(4, Inf)));
    EXPECT_FALSE(b->push(trade(5, -Inf)));
    EXPECT_FALSE(b->push(trade(6, NaN)));
    // Infinite and NaN closes left the anchor at 101. 99.9 makes one down brick, 101 to 100,
    // because it is not yet below 99.
    expect_bar(b->push(trade(7, 99.9, 2.0)), {7, 101, 101, 100, 100, 2});
}

// ---------------------------------------------------------------------------------------------
// Flow bars.

struct FlowStep {
    double close;
    double signed_size;
    bool completes;
};

struct FlowCase {
    const char* name;
    const char* unit;
    uint32_t threshold;
    std::vector<FlowStep> steps;
    // Expected buy, sell and prev_sign held by the builder after the last step. They show what is
    // reset when a bar completes.
    double buy, sell, prev_sign;  // after the last step
};

TEST(FlowBars, SidesByTickRuleAndSignedSize) {
    // First case: with threshold 2, records 10 and 11 both count as buys, so |2 - 0| >= 2
    // completes on the second. Buy and sell then reset, and 12 leaves buy 1.
    const FlowCase cases[] = {
        // Signs +1 (first record), +1, +1: |2 - 0| >= 2 on the second record.
        {"imbalance by tick rule", "tick_imbalance", 2, {{10, 0, false}, {11, 0, true}, {12, 0, false}}, 1, 0, 1},
        // An equal close repeats the previous sign (here -1).
        {"equal close repeats", "tick_imbalance", 3, {{10, 0, false}, {9, 0, false}, {9, 0, false}}, 1, 2, -1},
        // Signs +1, -1, +1, +1: buy 3, sell 1 on the fourth record.
        {"runs", "tick_runs", 3, {{10, 0, false}, {9, 0, false}, {10, 0, false}, {11, 0, true}}, 0, 0, 1},
        // The same signs never reach an imbalance of 3.
        {"imbalance of the same signs", "tick_imbalance", 3, {{10, 0, false}, {9, 0, false}, {10, 0, false},
                                                                  {11, 0, false}}, 3, 1, 1},
        // A given signed_size overrides the sign and leaves prev_sign alone: the equal close after
        // it follows the earlier +1, not the override's -1.
        {"signed size override", "tick_imbalance", 5, {{10, 0, false}, {11, -3, false}, {11, 0, false}}, 2, 1, 1},
        {"positive override against a falling close", "tick_imbalance", 5, {{10, 0, false}, {9, 2, false}}, 2, 0, 1},
        {"NaN signed size on the sell side", "tick_imbalance", 5, {{10, 0, false}, {11, NaN, false}}, 1, 1, 1},
        {"NaN close repeats the previous sign", "tick_imbalance", 5, {{10, 0, false}, {9, 0, false}, {NaN, 0, false},
                                                                          {8, 0, false}}, 1, 3, -1},
    };
    for (const FlowCase& c : cases) {
        auto b = make(c.threshold, c.unit);
        int64_t ts = 0;
        for (const FlowStep& s : c.steps) {
            ++ts;
            // Size is always 1.0, so a tick magnitude and a volume magnitude would count alike.
            auto out = b->push(trade(ts, s.close, 1.0, s.signed_size));
            EXPECT_EQ(out.has_value(), s.completes) << c.name << " step " << ts;
            if (out) {
                // A flow bar is stamped with the timestamp of the record that completes it.
                EXPECT_EQ(out->timestamp, ts) << c.name;
            }
        }
        // dynamic_cast to a reference throws std::bad_cast if the factory built another type. The
        // counters are read as public fields.
        const auto& f = dynamic_cast<const tw::FlowBarBuilder&>(*b);
        EXPECT_EQ(f.buy, c.buy) << c.name;
        EXPECT_EQ(f.sell, c.sell) << c.name;
        EXPECT_EQ(f.prev_sign, c.prev_sign) << c.name;
    }
}

TEST(FlowBars, VolumeMagnitudesAndFlush) {
    auto b = make(10, "volume_imbalance");
    EXPECT_FALSE(b->push(trade(1, 10.0, 4.0)));         // buy 4
    EXPECT_FALSE(b->push(trade(2, 10.0, NaN)));         // repeats +1; a NaN volume counts nowhere
    EXPECT_FALSE(b->push(trade(3, 9.0, 3.0)));          // sell 3
    // signed_size 1.0 makes 9 a buy, so buy 13 against sell 3. The NaN volume from the second
    // record makes the bar's volume NaN.
    expect_bar(b->push(trade(4, 9.5, 9.0, 1.0)), {4, 10, 10, 9, 9.5, NaN});  // |13 - 3| >= 10
    EXPECT_FALSE(b->push(trade(5, 9.4, 2.0)));
    // After flush, buy and sell are zero, but prev_close 9.4 and prev_sign -1 (from 9.4 < 9.5)
    // carry over to later records.
    expect_bar(b->flush(), {5, 9.4, 9.4, 9.4, 9.4, 2});
    EXPECT_FALSE(b->flush());
    EXPECT_EQ(b->debug_text(),
              "FlowBarBuilder { magnitude: Volume, rule: Imbalance, threshold: 10.0, partial: None, buy: 0.0, sell: "
              "0.0, prev_close: Some(9.4), prev_sign: -1.0, last_ts: 5 }");

    auto v = make(100, "value_runs");
    EXPECT_FALSE(v->push(trade(1, 10.0, 4.0)));          // buy 40
    EXPECT_FALSE(v->push(trade(2, 9.0, 5.0)));           // sell 45
    // Values are close times size: 40 bought, 45 then 56 sold, so sell reaches 101 >= 100. The
    // bar's volume is the sum of sizes, 16.
    expect_bar(v->push(trade(3, 8.0, 7.0)), {3, 10, 10, 8, 8, 16});  // sell 101
}

// ---------------------------------------------------------------------------------------------
// Debug texts of the builders not shown above.

TEST(BarDebugText, CalendarAndFreshBuilders) {
    auto c = make(3, "month", kIst);
    EXPECT_FALSE(c->push(trade(utc(2024, 2, 10), 1.5, 2.0)));
    // Shows the calendar builder's window index and one-record partial after a single push in IST.
    EXPECT_EQ(c->debug_text(),
              "CalendarBarBuilder { spec: BarSpec { step: 3, unit: Month }, align_offset_ns: 19800000000000, window: "
              "Some(8096), partial: Some(Partial { open: 1.5, high: 1.5, low: 1.5, close: 1.5, volume: 2.0 }) }");
    // A fresh flow builder starts with prev_sign 1.0 and no prev_close, which is why a first
    // record counts as a buy.
    EXPECT_EQ(make(2, "tick_runs")->debug_text(),
              "FlowBarBuilder { magnitude: Tick, rule: Runs, threshold: 2.0, partial: None, buy: 0.0, sell: 0.0, "
              "prev_close: None, prev_sign: 1.0, last_ts: 0 }");
    EXPECT_EQ(make(250, "value")->debug_text(),
              "CountBarBuilder { threshold: Value(250.0), accumulated: 0.0, ticks: 0, last_ts: 0, partial: None }");
    // The free function prints a bar in the same debug style, with large volumes in exponent form.
    EXPECT_EQ(tw::debug_text(OhlcvBar{-5, 1, 2, 0.5, 1.5, 1e16}),
              "OhlcvBar { timestamp: -5, open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 1e16 }");
}

// ---------------------------------------------------------------------------------------------
// Tick rows and the array drivers.

TEST(TickRows, TradeOfOneRow) {
    struct Case {
        double ltp, ltq, buy, sell;
        std::optional<tw::TickTrade> want;
    };
    // From these rows: the price is ltp, and rows with an ltp of zero, below zero or NaN give no
    // trade. The size is ltq when it is positive, otherwise |buy| + |sell|. The signed size is
    // |buy| - |sell|, for example 3 - 5 = -2.
    const Case cases[] = {
        {100, 0, -3, 2, tw::TickTrade{100, 5, 1}},
        {100, 7, -3, 2, tw::TickTrade{100, 7, 1}},
        {100, -1, 3, 5, tw::TickTrade{100, 8, -2}},
        {100, NaN, 4, 4, tw::TickTrade{100, 8, 0}},
        {0, 7, 1, 1, std::nullopt},
        {-1, 7, 1, 1, std::nullopt},
        {NaN, 7, 1, 1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tw::tick_row_trade(c.ltp, c.ltq, c.buy, c.sell), c.want) << c.ltp;
}

// Holds owned vectors. view returns spans into them, which stay valid only while this object lives
// and is not resized.
struct Columns {
    std::vector<int64_t> ts;
    std::vector<double> o, h, l, c, v;
    tw::OhlcvColumns view() const {
        return {{ts.data(), ts.size()}, {o.data(), o.size()}, {h.data(), h.size()},
                {l.data(), l.size()},   {c.data(), c.size()}, {v.data(), v.size()}};
    }
};

// Deterministic rows: a random walk with some NaN extremes, gaps of 7 to 180 times `gap`.
Columns sample_rows(size_t n, int64_t gap = kSec) {
    Columns r;
    uint64_t s = 12345;
    double price = 100.0;
    int64_t t = utc(2024, 1, 1, 3, 45);
    for (size_t i = 0; i < n; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // (s >> 33) % 801 lies in 0..800, so each price step lies in -4.00..+4.00 in hundredths.
        const double step = static_cast<double>((s >> 33) % 801) / 100.0 - 4.0;
        price += step;
        // (s >> 20) % 174 + 7 gives gaps of 7 to 180 times gap, so calendar cases can use a larger
        // gap to span several windows.
        t += static_cast<int64_t>(7 + (s >> 20) % 174) * gap;
        r.ts.push_back(t);
        // The open is the previous close, and some highs and lows are NaN to exercise the NaN
        // rules in the merges.
        r.o.push_back(price - step);
        r.h.push_back(i % 17 == 3 ? NaN : price + 0.5);
        r.l.push_back(i % 19 == 5 ? NaN : price - 0.5);
        r.c.push_back(price);
        r.v.push_back(static_cast<double>(1 + (s >> 40) % 50));
    }
    return r;
}

// Compares the column-wise output bar by bar, with NaN matching NaN in any of the five value
// fields.
void expect_same_bars(const tw::AggregatedBars& got, const std::vector<OhlcvBar>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.timestamp[i], want[i].timestamp) << name << " bar " << i;
        const double g[] = {got.open[i], got.high[i], got.low[i], got.close[i], got.volume[i]};
        const double w[] = {want[i].open, want[i].high, want[i].low, want[i].close, want[i].volume};
        for (int k = 0; k < 5; ++k) {
            if (std::isnan(w[k])) {
                EXPECT_TRUE(std::isnan(g[k])) << name << " bar " << i;
            } else {
                EXPECT_EQ(g[k], w[k]) << name << " bar " << i << " field " << k;
            }
        }
    }
}

TEST(BarDrivers, ArrayDriverEqualsStreamingForEveryFamily) {
    struct Case {
        uint32_t step;
        const char* unit;
        int64_t offset;
        double brick;
        int64_t gap;
    };
    const Case cases[] = {
        {5, "m", 0, 0, kSec},
        {1, "h", kIst, 0, kSec},
        {1, "d", -kIst, 0, 100 * kSec},
        {1, "month", kIst, 0, 2000 * kSec},
        {2, "y", 0, 0, 100'000 * kSec},
        {7, "tick", 0, 0, kSec},
        {300, "volume", 0, 0, kSec},
        {30000, "value", 0, 0, kSec},
        {2, "renko", 0, 0.75, kSec},
        {5, "tick_imbalance", 0, 0, kSec},
        {9, "tick_runs", 0, 0, kSec},
        {200, "volume_imbalance", 0, 0, kSec},
        {300, "volume_runs", 0, 0, kSec},
        {20000, "value_imbalance", 0, 0, kSec},
        {30000, "value_runs", 0, 0, kSec},
    };
    for (const Case& c : cases) {
        const Columns rows = sample_rows(600, c.gap);
        const BarBuilderArgs args{c.step, c.unit, c.offset, c.brick};
        auto stream = tw::make_bar_builder(args);
        ASSERT_TRUE(stream.ok());
        std::vector<OhlcvBar> want;
        for (size_t i = 0; i < rows.ts.size(); ++i) {
            // After each push, queued Renko bricks are drained in order, so the streaming
            // reference holds every bar in emission order.
            if (auto b = stream.value()->push(bar(rows.ts[i], rows.o[i], rows.h[i], rows.l[i], rows.c[i], rows.v[i])))
                want.push_back(*b);
            while (auto p = stream.value()->pop_pending()) want.push_back(*p);
        }
        if (auto b = stream.value()->flush()) want.push_back(*b);
        // More than three bars per family keeps the comparison from passing on trivial output.
        EXPECT_GT(want.size(), 3u) << c.unit;
        auto got = tw::aggregate_bars(rows.view(), args);
        ASSERT_TRUE(got.ok()) << c.unit;
        expect_same_bars(got.value(), want, c.unit);
    }
}

// Mismatched column lengths are reported even though step 0 and "bogus" would also be refused, so
// the length check comes first.
TEST(BarDrivers, LengthCheckComesBeforeTheBuilder) {
    Columns rows = sample_rows(4);
    rows.v.pop_back();
    auto r = tw::aggregate_bars(rows.view(), BarBuilderArgs{0, "bogus"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "all input arrays must share one length");

    const Columns empty;
    auto e = tw::aggregate_bars(empty.view(), BarBuilderArgs{1, "m"});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().size(), 0u);
    // Even with no rows, the unit is still checked, so an empty input with a bad unit fails.
    auto bad = tw::aggregate_bars(empty.view(), BarBuilderArgs{1, "Minute"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unknown aggregation unit \"Minute\"");
}

TEST(BarDrivers, OneDayOfMinutesToFiveMinuteBars) {
    Columns rows;
    const int64_t day = utc(2024, 7, 1);
    for (int i = 0; i < 1440; ++i) {
        rows.ts.push_back(day + i * kMin);
        rows.o.push_back(i);
        rows.h.push_back(i + 0.5);
        rows.l.push_back(i - 0.5);
        rows.c.push_back(i + 0.25);
        rows.v.push_back(1.0);
    }
    auto r = tw::aggregate_bars(rows.view(), BarBuilderArgs{5, "m"});
    ASSERT_TRUE(r.ok());
    const tw::AggregatedBars& b = r.value();
    // 1440 one-minute rows make 288 five-minute bars. The last one comes from the driver's final
    // flush and is stamped at the end of the day.
    ASSERT_EQ(b.size(), 288u);
    for (size_t k = 0; k < 288; ++k) {
        EXPECT_EQ(b.timestamp[k], day + static_cast<int64_t>(k + 1) * 5 * kMin);
        // Bar k covers minutes 5k to 5k+4: open 5k, high 5k+4+0.5, low 5k-0.5, close 5k+4.25,
        // volume 5.
        EXPECT_EQ(b.open[k], 5.0 * k);
        EXPECT_EQ(b.high[k], 5.0 * k + 4.5);
        EXPECT_EQ(b.low[k], 5.0 * k - 0.5);
        EXPECT_EQ(b.close[k], 5.0 * k + 4.25);
        EXPECT_EQ(b.volume[k], 5.0);
    }
}

// Tick columns: time, last traded price, and the buy and sell figures that tick_row_trade turns
// into size and signed size.
struct Ticks {
    std::vector<int64_t> ts;
    std::vector<double> ltp, buy, sell;
    tw::TickTradeColumns view() const {
        return {{ts.data(), ts.size()}, {ltp.data(), ltp.size()}, {buy.data(), buy.size()}, {sell.data(), sell.size()}};
    }
};

TEST(BarDrivers, TicksWithoutAPriceAreSkipped) {
    // Rows 2, 4 and 5 have ltp 0, -1 and NaN, so only rows 1 and 3 become trades. Their sizes are
    // |2|+|1| = 3 and |-3|+|4| = 7.
    const Ticks t{{1, 2, 3, 4, 5}, {100, 0, 101, -1, NaN}, {2, 9, -3, 9, 9}, {1, 9, 4, 9, 9}};
    auto r = tw::bars_from_ticks(t.view(), BarBuilderArgs{1, "tick"});
    ASSERT_TRUE(r.ok());
    const tw::AggregatedBars& b = r.value();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.timestamp, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(b.close, (std::vector<double>{100, 101}));
    EXPECT_EQ(b.volume, (std::vector<double>{3, 7}));

    Ticks bad = t;
    bad.sell.pop_back();
    auto e = tw::bars_from_ticks(bad.view(), BarBuilderArgs{1, "tick"});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "all input arrays must share one length");
}

TEST(BarDrivers, TickFlowClassifiesByDeltasThenTickRule) {
    // (5, 3) a buy, (3, 5) a sell, equal deltas follow the tick rule: 99 < 101 is a sell.
    const Ticks t{{1, 2, 3, 4}, {100, 101, 101, 99}, {5, 3, 4, 2}, {3, 5, 4, 2}};
    auto r = tw::bars_from_ticks(t.view(), BarBuilderArgs{2, "tick_imbalance"});
    ASSERT_TRUE(r.ok());
    // Buy, sell (imbalance 0), equal deltas at an equal price repeat +1 (1), sell (0): one flushed bar.
    EXPECT_EQ(r.value().timestamp, (std::vector<int64_t>{4}));
    auto runs = tw::bars_from_ticks(t.view(), BarBuilderArgs{2, "tick_runs"});
    ASSERT_TRUE(runs.ok());
    // buy 1, sell 1, buy 2 -> bar at 3; then a sell (tick rule) flushed at 4.
    EXPECT_EQ(runs.value().timestamp, (std::vector<int64_t>{3, 4}));
    // Each tick's size is |buy| + |sell|: 8, 8 and 8 for the first bar, then |2| + |2| = 4 for the
    // flushed one.
    EXPECT_EQ(runs.value().volume, (std::vector<double>{8 + 8 + 8, 4}));
}

}  // namespace

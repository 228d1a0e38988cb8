// Tick features and signal gates: windows, bases, gates with cooldowns, missing data and the
// length refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "indicator_testing.hpp"
#include "indicators/tick_features.hpp"

namespace {

using tw_testing::expect_series;
using tw_testing::Inf;
using tw_testing::NaN;
using tw_testing::Series;
using Stamps = std::vector<int64_t>;
using Flags = tw::BoolVec;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Stamps seconds(std::initializer_list<int64_t> s) {
    Stamps out;
    for (int64_t v : s) out.push_back(v * kSec);
    return out;
}

TEST(TickFeatures, WindowLengthConversion) {
    struct Case {
        double seconds;
        int64_t ns;
    };
    const std::vector<Case> cases{
        {60.0, 60 * kSec},  {1.5, 1'500'000'000},     {1e-10, 0},   {-2.5, -2'500'000'000},
        {NaN, 0},           {1e10, kMax},             {Inf, kMax},  {-1e10, kMin},
        {-Inf, kMin},       {-9.3e9, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::window_ns(c.seconds), c.ns) << c.seconds;
}

// The two windowed features over a table of timestamps, prices and windows.
using WindowFeature = tw::Result<std::vector<double>> (*)(std::span<const int64_t>, std::span<const double>, double);
struct WindowCase {
    const char* name;
    Stamps ts;
    Series ltp;
    double window;
    Series want;
};

void expect_window_cases(WindowFeature feature, const std::vector<WindowCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = feature(c.ts, c.ltp, c.window);
        ASSERT_TRUE(got.ok());
        expect_series(*got, c.want);
    }
}

TEST(TickFeatures, ReturnWindow) {
    // Base of row 2 is row 0 (exactly 60 s back); row 3's is row 1 (latest at or before 30 s).
    auto r = tw::return_window(seconds({0, 30, 60, 90}), Series{100, 101, 102, 103}, 60.0);
    ASSERT_TRUE(r.ok());
    expect_series(*r, {NaN, NaN, 2.0, 2.0 / 101.0 * 100.0});

    expect_window_cases(tw::return_window, {
        {"zero base", seconds({0, 60}), {0, 5}, 60.0, {NaN, NaN}},
        {"negative base", seconds({0, 60}), {-1, 5}, 60.0, {NaN, NaN}},
        {"NaN base", seconds({0, 60}), {NaN, 5}, 60.0, {NaN, NaN}},
        // A zero window takes the latest earlier tick at the same time or before, never the tick.
        {"zero window", seconds({0, 0, 1}), {100, 110, 121}, 0.0, {NaN, 10, 10}},
        {"NaN window is zero", seconds({0, 0}), {100, 110}, NaN, {NaN, 10}},
        // A huge window starts before every tick: no base.
        {"huge window", seconds({0, 60}), {100, 110}, 1e300, {NaN, NaN}},
        // A negative window starts after the tick: the latest earlier tick is the base.
        {"negative window", seconds({0, 10, 20}), {100, 110, 99}, -5.0, {NaN, 10, -10}},
        {"longer ltp ignored", seconds({0, 60}), {100, 150, 7}, 60.0, {NaN, 50}},
        {"empty", {}, {}, 60.0, {}},
    });
}

TEST(TickFeatures, TimestampsMeetingTheInt64Limits) {
    // ts - w saturates instead of wrapping round to the far side of the int64 range.
    auto before_all = tw::return_window(Stamps{kMin + 5, kMin + 10}, Series{100, 110}, 1.0);
    ASSERT_TRUE(before_all.ok());
    expect_series(*before_all, {NaN, NaN});
    auto after_all = tw::return_window(Stamps{kMax - 10, kMax - 5}, Series{100, 110}, -1.0);
    ASSERT_TRUE(after_all.ok());
    expect_series(*after_all, {NaN, 10});
    expect_series(tw::tick_velocity(Stamps{kMin + 5, kMin + 10}, 60.0), {0, 2});
}

TEST(TickFeatures, RealizedVolatility) {
    const double r1 = std::log(101.0 / 100.0), r2 = std::log(103.0 / 101.0), r3 = std::log(100.0 / 103.0);
    auto sample_sd = [](std::vector<double> r) {
        double sum = 0.0;
        for (double x : r) sum += x;
        const double mean = sum / static_cast<double>(r.size());
        double sq = 0.0;
        for (double x : r) sq += (x - mean) * (x - mean);
        return std::sqrt(sq / static_cast<double>(r.size() - 1)) * 100.0;
    };
    expect_window_cases(tw::realized_vol_rolling, {
        {"three ticks give one value", seconds({0, 1, 2}), {100, 101, 103}, 300.0, {NaN, NaN, sample_sd({r1, r2})}},
        {"two ticks", seconds({0, 1}), {100, 101}, 300.0, {NaN, NaN}},
        // Row 3's window starts at 100 s: rows 1 .. 3, returns r2 and r3.
        {"window start", seconds({0, 100, 200, 400}), {100, 101, 103, 100}, 300.0,
         {NaN, NaN, sample_sd({r1, r2}), sample_sd({r2, r3})}},
        // Row 2 has no earlier tick inside its window.
        {"gap", seconds({0, 1, 1000}), {100, 101, 103}, 300.0, {NaN, NaN, NaN}},
        // The pair after a zero price is skipped, leaving one return; a zero later price gives -inf.
        {"non-positive earlier price", seconds({0, 1, 2}), {100, 0, 50}, 300.0, {NaN, NaN, NaN}},
        {"zero later price", seconds({0, 1, 2, 3}), {100, 101, 0, 5}, 300.0, {NaN, NaN, NaN, NaN}},
    });
}

TEST(TickFeatures, ShortLtpIsRefused) {
    const Stamps ts = seconds({0, 1, 2});
    const std::string text = "ltp must have at least as many entries as timestamps_ns";
    auto a = tw::return_window(ts, Series{1, 2}, 60.0);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), text);
    auto b = tw::realized_vol_rolling(ts, Series{}, 60.0);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), text);
}

TEST(TickFeatures, OiPositionPct) {
    expect_series(tw::oi_position_pct(Series{150, 250, 50, NaN}, 200, 100), {50, 150, -50, NaN});
    expect_series(tw::oi_position_pct(Series{150, 250}, 100, 100), {NaN, NaN});
    expect_series(tw::oi_position_pct(Series{150}, 100, 200), {NaN});
    expect_series(tw::oi_position_pct(Series{150}, NaN, 100), {NaN});
}

TEST(TickFeatures, TickVelocity) {
    const Stamps every10 = seconds({0, 10, 20, 30, 40, 50, 60, 70});
    struct Case {
        const char* name;
        Stamps ts;
        double window;
        Series want;
    };
    const std::vector<Case> cases{
        // Row 6 counts rows 1 .. 6: row 0 lies exactly 60 s back, outside the half-open window.
        {"every 10 s", every10, 60.0, {0, 2, 3, 4, 5, 6, 6, 6}},
        // 30 s = half a minute: counts per minute double.
        {"half a minute", every10, 30.0, {0, 4, 6, 6, 6, 6, 6, 6}},
        {"zero window", every10, 0.0, Series(8, 0.0)},
        {"negative window", every10, -60.0, Series(8, 0.0)},
        {"NaN window", every10, NaN, Series(8, 0.0)},
        {"one row", seconds({5}), 60.0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_series(tw::tick_velocity(c.ts, c.window), c.want);
    }
}

TEST(TickFeatures, EntryGates) {
    const Series ok6(6, 1.0);
    struct Case {
        const char* name;
        Series spread, bsi, ret;
        tw::TickEntryGates gates;
        Flags want;
    };
    const std::vector<Case> cases{
        {"cooldown 2", ok6, ok6, ok6, {.cooldown_ticks = 2}, {1, 0, 0, 1, 0, 0}},
        {"cooldown 0", ok6, ok6, ok6, {.cooldown_ticks = 0}, {1, 1, 1, 1, 1, 1}},
        {"spread above max", {5, 5.1, 0}, {}, {}, {.cooldown_ticks = 0}, {1, 0, 1}},
        {"spread max 0 is not off", {0, 0.1, -1}, {}, {}, {.spread_pct_max = 0.0, .cooldown_ticks = 0}, {1, 0, 1}},
        // Direction -1: 0.6 fails, -0.6 passes, NaN fails.
        {"short direction", {1, 1, 1}, {}, {0.6, -0.6, NaN},
         {.return_1m_min_abs = 0.5, .return_direction = -1, .cooldown_ticks = 0}, {0, 1, 0}},
        {"either direction", {1, 1, 1, 1}, {}, {0.6, -0.6, 0.4, -0.4},
         {.return_1m_min_abs = 0.5, .return_direction = 0, .cooldown_ticks = 0}, {1, 1, 0, 0}},
        {"long direction", {1, 1, 1}, {}, {0.6, -0.6, 0.5},
         {.return_1m_min_abs = 0.5, .return_direction = 1, .cooldown_ticks = 0}, {1, 0, 1}},
        // With the return gate off the direction plays no part.
        {"direction unused", {1, 1}, {}, {-3, NaN}, {.return_direction = 1, .cooldown_ticks = 0}, {1, 1}},
        // Rows beyond a short bsi_delta fail the imbalance gate only while it is on.
        {"short bsi, gate on", {1, 1, 1}, {0.7}, {}, {.bsi_min = 0.6, .cooldown_ticks = 0}, {1, 0, 0}},
        {"short bsi, gate off", {1, 1, 1}, {0.7}, {}, {.cooldown_ticks = 0}, {1, 1, 1}},
        {"bsi below min", {1, 1}, {0.5, 0.6}, {}, {.bsi_min = 0.6, .cooldown_ticks = 0}, {0, 1}},
        {"short return", {1, 1}, {}, {1.0}, {.return_1m_min_abs = 0.5, .cooldown_ticks = 0}, {1, 0}},
        // Missing data fails its gate: a NaN spread always, a NaN imbalance while the gate is on.
        {"NaN spread fails", {NaN, 1}, {}, {}, {.cooldown_ticks = 0}, {0, 1}},
        {"NaN bsi fails", {1, 1}, {NaN, 0.9}, {}, {.bsi_min = 0.6, .cooldown_ticks = 0}, {0, 1}},
        {"NaN bsi, gate off", {1, 1}, {NaN, NaN}, {}, {.cooldown_ticks = 0}, {1, 1}},
        {"NaN threshold lets spreads pass", {7, 1}, {}, {}, {.spread_pct_max = NaN, .cooldown_ticks = 0}, {1, 1}},
        // A cooldown near 2**64 means no further entry, instead of wrapping to none at all.
        {"huge cooldown", ok6, {}, {}, {.cooldown_ticks = UINT64_MAX}, {1, 0, 0, 0, 0, 0}},
        {"huge cooldown minus one", ok6, {}, {}, {.cooldown_ticks = UINT64_MAX - 1}, {1, 0, 0, 0, 0, 0}},
        {"cooldown to the last row", ok6, {}, {}, {.cooldown_ticks = 4}, {1, 0, 0, 0, 0, 1}},
        {"cooldown past the end", ok6, {}, {}, {.cooldown_ticks = 5}, {1, 0, 0, 0, 0, 0}},
        {"empty", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::compute_tick_entry_signals(c.spread, c.bsi, c.ret, c.gates), c.want);
    }
}

TEST(TickFeatures, ExitSignals) {
    const Stamps ts{-5, 0, 10, 20, kMax};
    EXPECT_EQ(tw::compute_tick_exit_signals(ts, 0), Flags(5, 0));
    EXPECT_EQ(tw::compute_tick_exit_signals(ts, 10), (Flags{0, 0, 1, 1, 1}));
    EXPECT_EQ(tw::compute_tick_exit_signals(ts, -1), (Flags{0, 1, 1, 1, 1}));
    EXPECT_EQ(tw::compute_tick_exit_signals(Stamps{}, 10), Flags{});
}

TEST(TickFeatures, SpreadPct) {
    struct Case {
        const char* name;
        Series bid, ask, want;
    };
    const std::vector<Case> cases{
        {"quotes", {99, 0, 100}, {101, 0, 100}, {2.0, 0.0, 0.0}},
        {"shorter array", {99, 99, 99}, {101, 101, 101, 101, 101}, {2, 2, 2}},
        {"shorter bid", {99}, {101, 101}, {2}},
        // A missing or crossed-through-zero quote is no market, not a 0 % spread.
        {"NaN mid", {NaN, 99}, {101, NaN}, {NaN, NaN}},
        {"negative mid", {-3}, {1}, {NaN}},
        {"zero mid from non-zero quotes", {-1}, {1}, {NaN}},
        {"signed zeros", {-0.0}, {0.0}, {0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_series(tw::tick_spread_pct(c.bid, c.ask), c.want);
    }
}

TEST(TickFeatures, BuySellImbalance) {
    struct Case {
        const char* name;
        Series buy, sell, want;
    };
    const std::vector<Case> cases{
        {"flows", {100, 150, 150}, {100, 100, 200}, {0.5, 1.0, 0.0}},
        // A fall of the buy total counts as no buy flow; a NaN step as no flow.
        {"fall is no flow", {100, 90, 90}, {100, 130, 130}, {0.5, 0.0, 0.5}},
        {"NaN step", {100, NaN, 130}, {100, 110, 120}, {0.5, 0.0, 0.0}},
        {"mixed", {0, 30}, {0, 10}, {0.5, 0.75}},
        {"longer sell ignored", {1, 2}, {1, 1, 9}, {0.5, 1.0}},
        {"one row needs no sell", {5}, {}, {0.5}},
        {"empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tw::buy_sell_imbalance_delta(c.buy, c.sell);
        ASSERT_TRUE(r.ok());
        expect_series(*r, c.want);
    }
    auto short_sell = tw::buy_sell_imbalance_delta(Series{1, 2}, Series{1});
    ASSERT_FALSE(short_sell.ok());
    EXPECT_EQ(short_sell.error().message(),
              "sell_qty_cumulative must have at least as many entries as buy_qty_cumulative");
}

}  // namespace

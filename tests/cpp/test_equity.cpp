// The equity tracker: running peak from the initial capital, drawdown below it, the return on
// the previous sample, and the drawdown halt latch; the run curves written from its samples.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/metrics.hpp"
#include "metrics_compare.hpp"

using namespace tw;

namespace {

// NaN serves both as an input equity and as an expected drawdown or return; expected NaNs are
// checked with std::isnan because NaN never compares equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One step of a case: the equity passed to mark, and what that mark must report: drawdown in
// percent below the running peak, return on the previous sample, and the latch state after the
// sample.
struct Sample {
    double equity;
    double drawdown_pct;
    double ret;
    bool halted;
};

// A tracker's setup and its samples in order; capital seeds the peak, and an empty limit means no
// drawdown halt.
struct Case {
    const char* name;
    double capital;
    std::optional<double> limit;
    std::vector<Sample> samples;
};

}  // namespace

// Worked through the first case: the peak is 100, so 95 gives drawdown 5 and return 95 / 100 - 1 =
// -0.05. Then 90 reaches the 10 % limit and latches, 120 lifts the peak so 108 is again 10 % down,
// and after equity 0 the next return is expected to be 0 rather than a division by zero. Every
// case expects its first return to be 0.
TEST(EquityTracker, HandComputedSamples) {
    const Case cases[] = {
        {"limit 10 % of 100",
         100.0,
         10.0,
         {{100.0, 0.0, 0.0, false},
          {95.0, 5.0, -0.05, false},
          {90.0, 10.0, -5.0 / 95.0, true},  // exactly the limit latches
          {120.0, 0.0, 30.0 / 90.0, true},  // and the latch stays
          {108.0, 10.0, -0.1, true},
          {0.0, 100.0, -1.0, true},
          {50.0, 70.0 / 120.0 * 100.0, 0.0, true}}},  // after exactly 0 the return is 0
        {"the peak starts at the initial capital",
         100.0,
         25.0,
         {{80.0, 20.0, 0.0, false}, {70.0, 30.0, -0.125, true}}},
        {"no limit never halts", 100.0, std::nullopt, {{1.0, 99.0, 0.0, false}, {0.5, 99.5, -0.5, false}}},
        {"a peak at or below 0 never halts",
         0.0,
         5.0,
         {{0.0, kNaN, 0.0, false}, {-10.0, std::numeric_limits<double>::infinity(), 0.0, false}}},
        {"a NaN drawdown never halts", 100.0, 1.0, {{100.0, 0.0, 0.0, false}, {kNaN, kNaN, kNaN, false}}},
    };
    for (const Case& c : cases) {
        // A fresh tracker per case, so neither the peak nor the latch carries over between cases.
        EquityTracker t(c.capital, c.limit);
        EXPECT_FALSE(t.last()) << c.name;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            const EquityMark m = t.mark(s.equity);
            if (std::isnan(s.drawdown_pct)) {
                EXPECT_TRUE(std::isnan(m.drawdown_pct)) << c.name << " " << i;
            } else {
                EXPECT_DOUBLE_EQ(m.drawdown_pct, s.drawdown_pct) << c.name << " " << i;
            }
            if (std::isnan(s.ret)) {
                EXPECT_TRUE(std::isnan(m.ret)) << c.name << " " << i;
            } else {
                EXPECT_DOUBLE_EQ(m.ret, s.ret) << c.name << " " << i;
            }
            EXPECT_EQ(m.halted, s.halted) << c.name << " " << i;
            // The latch is read both from the returned mark and from the tracker, and the two must
            // agree after every sample.
            EXPECT_EQ(t.halted(), s.halted) << c.name << " " << i;
        }
    }
}

// The peak starts at the capital and only rises: 130 replaces it and 110 leaves it, while last
// follows the newest sample. max_drawdown_pct reports the limit given to the constructor.
TEST(EquityTracker, PeakAndLastSample) {
    EquityTracker t(100.0, 50.0);
    EXPECT_EQ(t.peak(), 100.0);
    EXPECT_EQ(t.max_drawdown_pct(), 50.0);
    t.mark(130.0);
    t.mark(110.0);
    EXPECT_EQ(t.peak(), 130.0);
    EXPECT_EQ(t.last(), 110.0);
}

// ---------------------------------------------------------------------------------------------
// RunCurves: the curves and the first pass written as a run marks, one sample at a time, a run
// of samples at once or a flat stretch at once, equal to marking each sample with a tracker and
// computing the metrics from the finished curves.

namespace {

// Sampler for record_run: writes the k-th precomputed equity into e and returns true, so a run
// never ends early; the pointed-to vector must outlive its use.
struct Walk {
    const std::vector<double>* equity;
    bool operator()(size_t k, double& e) const {
        e = (*equity)[k];
        return true;
    }
};

// Compares doubles by bit pattern, so NaN results must match each other exactly and -0.0 cannot
// pass for 0.0, which == would allow.
uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

}  // namespace

TEST(RunCurves, EqualsTheTrackerAndTheMetricsOfTheCurves) {
    // Stretches of each kind: single samples, runs, flat stretches (at the peak, under water, at
    // zero, negative, NaN), long enough to cross blocks and to count into the tail's histogram.
    struct Stretch {
        enum Kind { Single, Run, Flat } kind;
        size_t count;
        double equity;  // flat stretches; runs walk from the last equity
    };
    const std::vector<Stretch> plan{
        {Stretch::Single, 1, 100.0},  {Stretch::Flat, 3, 100.0},   {Stretch::Run, 300, 0.0},
        {Stretch::Flat, 1, 90.0},     {Stretch::Flat, 2, 90.0},    {Stretch::Flat, 700, 95.0},
        {Stretch::Run, 5000, 0.0},    {Stretch::Flat, 10'000, 80.0}, {Stretch::Single, 1, 0.0},
        {Stretch::Flat, 40, 0.0},     {Stretch::Flat, 30, -5.0},   {Stretch::Run, 7, 0.0},
        {Stretch::Flat, 20, kNaN},     {Stretch::Single, 1, 120.0}, {Stretch::Flat, 513, 120.0},
    };
    // Runs once without a limit and once with 15 %, so the halt latch is also compared on the
    // batched paths.
    for (std::optional<double> limit : {std::optional<double>{}, std::optional<double>{15.0}}) {
        SCOPED_TRACE(limit ? "with a halt limit" : "without a limit");
        std::vector<double> equity;
        // A fixed-seed xorshift walk makes the run stretches repeatable: x % 2001 - 1000 lies in
        // [-1000, 1000], so each step scales the equity by a factor between 0.99 and 1.01.
        uint64_t x = 7;
        double last = 100.0;
        for (const Stretch& s : plan) {
            for (size_t k = 0; k < s.count; ++k) {
                if (s.kind == Stretch::Run) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    last *= 1.0 + (static_cast<double>(x % 2001) - 1000.0) * 1e-5;
                    equity.push_back(last);
                } else {
                    equity.push_back(s.equity);
                }
            }
            // Runs continue from the last flat level, or from 100 when that level was NaN or at
            // most 0, since a multiplicative walk from 0 stays at 0 and one from NaN stays NaN.
            if (s.kind != Stretch::Run) last = std::isnan(s.equity) || s.equity <= 0.0 ? 100.0 : s.equity;
        }
        const size_t n = equity.size();

        // The expected curves: every sample marked one at a time on a plain tracker with the same
        // capital and limit.
        EquityTracker reference(100.0, limit);
        std::vector<double> drawdown, returns;
        std::vector<bool> halted;
        for (double e : equity) {
            const EquityMark m = reference.mark(e);
            drawdown.push_back(m.drawdown_pct);
            returns.push_back(m.ret);
            halted.push_back(m.halted);
        }

        // The same samples fed by stretch kind: Single through record, Flat through
        // record_repeated, and Run through record_run with the Walk sampler, which must report
        // that it reached the end of the stretch.
        RunCurves curves(EquityTracker(100.0, limit), n);
        size_t at = 0;
        for (const Stretch& s : plan) {
            if (s.kind == Stretch::Single) {
                EXPECT_EQ(curves.record(equity[at]).halted, halted[at]);
            } else if (s.kind == Stretch::Flat) {
                curves.record_repeated(s.count, s.equity);
            } else {
                Walk walk{&equity};
                EXPECT_EQ(curves.record_run(at, at + s.count, walk), at + s.count);
            }
            at += s.count;
            EXPECT_EQ(curves.tracker().halted(), halted[at - 1]) << "after sample " << at - 1;
        }
        RunCurves::Finished done = std::move(curves).finish();
        ASSERT_EQ(done.equity.size(), n);
        ASSERT_EQ(done.drawdown.size(), n);
        ASSERT_EQ(done.returns.size(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits_of(done.equity[i]), bits_of(equity[i])) << i;
            ASSERT_EQ(bits_of(done.drawdown[i]), bits_of(drawdown[i])) << i;
            ASSERT_EQ(bits_of(done.returns[i]), bits_of(returns[i])) << i;
        }
        EXPECT_EQ(bits_of(done.tracker.peak()), bits_of(reference.peak()));
        EXPECT_EQ(done.tracker.last().has_value(), reference.last().has_value());

        RunConfig cfg;
        cfg.initial_capital = 100.0;
        // The fused path passes on the first pass gathered while recording; it must give the same
        // metrics as computing everything from the finished curves alone.
        const MetricsRecord fused =
            compute_backtest_metrics(std::move(done.pass), done.equity, done.drawdown, done.returns, {}, {}, cfg);
        const MetricsRecord plain = compute_backtest_metrics(equity, drawdown, returns, {}, {}, cfg);
        test_support::expect_same_metrics(fused, plain, limit ? "with a limit" : "without");
    }
}

// The sampler returns false at k = 4, so record_run stops there and reports 4, and the 104 it
// wrote for that index is not kept; the next record lands right after 103. The peak is then 103,
// so 50 gives drawdown (103 - 50) / 103 * 100, about 51.5.
TEST(RunCurves, ARunStopsWhereItsSamplerDoes) {
    RunCurves curves(EquityTracker(100.0), 10);
    struct UpToFour {
        bool operator()(size_t k, double& e) const {
            e = 100.0 + static_cast<double>(k);
            return k < 4;
        }
    } sampler;
    EXPECT_EQ(curves.record_run(0, 10, sampler), 4u);
    curves.record(50.0);
    const RunCurves::Finished done = std::move(curves).finish();
    EXPECT_EQ(done.equity, (std::vector<double>{100.0, 101.0, 102.0, 103.0, 50.0}));
    EXPECT_EQ(done.drawdown.back(), (103.0 - 50.0) / 103.0 * 100.0);
}

// Array indicators: hand-computed warm-ups and values, check order and texts, NaN handling, and
// the fused or vectorised passes against plain transcriptions of their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/lanes.hpp"
#include "indicator_testing.hpp"
#include "indicators/momentum.hpp"
#include "indicators/strength.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace {

using tw_testing::expect_series;
using tw_testing::Inf;
using tw_testing::NaN;
using tw_testing::RandomBars;
using tw_testing::Series;

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

Series all_nan(size_t n) { return Series(n, NaN); }

template <class R>
std::string error_of(const R& r) {
    return r.ok() ? std::string("(no error)") : r.error().message();
}

// ---------------------------------------------------------------------------------------------
// Parameter and length checks, in each function's order

TEST(ArrayIndicators, ErrorsInCheckOrder) {
    const Series five{1, 2, 3, 4, 5}, four{1, 2, 3, 4}, six{1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {"rsi period", [&] { return error_of(tw::rsi(five, 0)); }, "Invalid parameter: RSI period must be > 0"},
        {"rsi period, empty", [&] { return error_of(tw::rsi(Series{}, 0)); },
         "Invalid parameter: RSI period must be > 0"},
        {"macd zero before order", [&] { return error_of(tw::macd(five, {26, 12, 0})); },
         "Invalid parameter: MACD periods must be > 0"},
        {"macd zero fast", [&] { return error_of(tw::macd(five, {0, 26, 9})); },
         "Invalid parameter: MACD periods must be > 0"},
        {"macd fast > slow", [&] { return error_of(tw::macd(five, {26, 12, 9})); },
         "Invalid parameter: MACD fast period must be < slow period"},
        {"macd fast = slow", [&] { return error_of(tw::macd(five, {12, 12, 9})); },
         "Invalid parameter: MACD fast period must be < slow period"},
        {"stochastic lengths first", [&] { return error_of(tw::stochastic(five, four, five, {0, 0})); },
         "Data length mismatch: expected 5, got 4"},
        {"stochastic high before low", [&] { return error_of(tw::stochastic(six, four, five, {14, 3})); },
         "Data length mismatch: expected 5, got 6"},
        {"stochastic zero k", [&] { return error_of(tw::stochastic(five, five, five, {0, 3})); },
         "Invalid parameter: Stochastic periods must be > 0"},
        {"stochastic zero d", [&] { return error_of(tw::stochastic(five, five, five, {14, 0})); },
         "Invalid parameter: Stochastic periods must be > 0"},
        {"bollinger period first", [&] { return error_of(tw::bollinger_bands(five, {0, -1.0})); },
         "Invalid parameter: Bollinger Bands period must be > 0"},
        {"bollinger zero std", [&] { return error_of(tw::bollinger_bands(five, {2, 0.0})); },
         "Invalid parameter: Bollinger Bands std_dev must be > 0"},
        {"bollinger negative std", [&] { return error_of(tw::bollinger_bands(five, {2, -2.0})); },
         "Invalid parameter: Bollinger Bands std_dev must be > 0"},
        {"adx lengths first", [&] { return error_of(tw::adx(five, five, six, 0)); },
         "Data length mismatch: expected 6, got 5"},
        {"adx period", [&] { return error_of(tw::adx(five, five, five, 0)); },
         "Invalid parameter: ADX period must be > 0"},
        {"vwap volume", [&] { return error_of(tw::vwap(five, five, five, four)); },
         "Data length mismatch: expected 5, got 4"},
        {"vwap low before volume", [&] { return error_of(tw::vwap(five, six, five, four)); },
         "Data length mismatch: expected 5, got 6"},
        {"vwap high first", [&] { return error_of(tw::vwap(four, six, five, six)); },
         "Data length mismatch: expected 5, got 4"},
        {"supertrend lengths first", [&] { return error_of(tw::supertrend(five, four, five, {0, 3.0})); },
         "Data length mismatch: expected 5, got 4"},
        {"supertrend period", [&] { return error_of(tw::supertrend(five, five, five, {0, 3.0})); },
         "Invalid parameter: Supertrend period must be > 0"},
        {"rolling_min period", [&] { return error_of(tw::rolling_min(five, 0)); },
         "Invalid parameter: period must be at least 1"},
        {"rolling_max period", [&] { return error_of(tw::rolling_max(Series{}, 0)); },
         "Invalid parameter: period must be at least 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.message);
    }
}

TEST(ArrayIndicators, NanStdDevPassesTheCheck) {
    auto r = tw::bollinger_bands(Series{1, 2, 3}, {2, NaN});
    ASSERT_TRUE(r.ok());
    expect_series(r->middle, {NaN, 1.5, 2.5});
    expect_series(r->upper, all_nan(3));
    expect_series(r->lower, all_nan(3));
}

// ---------------------------------------------------------------------------------------------
// RSI

TEST(ArrayIndicators, RsiWarmUpAndWilderSmoothing) {
    // Changes +1 +1 -1 +2 -1 +2; seed gains 2/3, losses 1/3 over the first three.
    auto r = tw::rsi(Series{1, 2, 3, 2, 4, 3, 5}, 3);
    ASSERT_TRUE(r.ok());
    expect_series(*r, {NaN, NaN, NaN, 200.0 / 3.0, 250.0 / 3.0, 100.0 - 1300.0 / 33.0, 100.0 - 1300.0 / 60.0});

    struct Case {
        const char* name;
        Series data;
        uint64_t period;
        Series want;
    };
    const std::vector<Case> cases{
        {"single value", {5}, 3, {NaN}},
        {"empty", {}, 3, {}},
        {"period = n", {1, 2, 3}, 3, all_nan(3)},
        {"huge period", {1, 2, 3}, kHuge, all_nan(3)},
        {"rising is 100", {1, 2, 3, 4, 5}, 2, {NaN, NaN, 100, 100, 100}},
        {"flat is 100 (no loss)", {7, 7, 7, 7}, 2, {NaN, NaN, 100, 100}},
        {"falling is 0", {5, 4, 3, 2}, 2, {NaN, NaN, 0, 0}},
        // A NaN change gives a NaN loss, which the average keeps.
        {"NaN stays", {1, 2, NaN, 4, 5, 6}, 2, {NaN, NaN, NaN, NaN, NaN, NaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tw::rsi(c.data, c.period);
        ASSERT_TRUE(got.ok());
        expect_series(*got, c.want);
    }
}

// RSI's NaN results carry a sign bit, and outputs are compared bit for bit. x86 arithmetic with one
// NaN operand returns it (sign included); with two, the first; an invalid operation (inf - inf,
// inf * 0) gives the default NaN, whose sign bit is set. A change's loss is its negation, so a NaN
// price gives a loss NaN of the other sign. When a NaN average meets a NaN loss of the other sign,
// the order in which the compiled kernel adds the two terms decides which NaN is kept: the seed
// sums, the second bar of each pair the kernel forms side by side and a last unpaired bar keep the
// average's NaN; the first bar of a pair adds the new term first and keeps the new loss's. A
// change in how the kernel is compiled (the gain/loss split written another way, say) can move
// these, and these tests see it.
uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

// Which NaN a sum keeps follows the compiled code, not the source: of two NaN operands x86 keeps
// the first, and the compiler picks the operand order. These rows hold what GCC's build optimised
// for speed on x86-64 keeps (Release, RelWithDebInfo). An unoptimised build or one optimised for
// size orders the operands otherwise, so does the sanitisers' instrumentation, and other
// processors keep other NaNs: there the rows are skipped.
// A compiler upgrade that fails them on an unchanged source is read as a changed operand order,
// not a changed RSI: the same bars are NaN, only the sign bit of a NaN differs.
constexpr bool nan_bits_are_the_release_builds() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && \
    !defined(__OPTIMIZE_SIZE__) && !defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// a + b with the NaN that x86 keeps spelt out, so the compiler cannot swap the operands.
double add_keeping_first_nan(double a, double b) { return std::isnan(a) ? a : a + b; }

// RSI bar by bar as the formula reads: split each change, seed with the mean gain and loss of the
// first `period` changes, then Wilder smoothing (average * (1 - 1/p) + change * 1/p).
Series rsi_reference(const Series& x, size_t p) {
    const size_t n = x.size();
    Series out(n, NaN);
    if (p >= n) return out;
    auto split = [](double change) { return change > 0 ? std::pair{change, 0.0} : std::pair{0.0, -change}; };
    auto value = [](double gain, double loss) { return loss == 0 ? 100.0 : 100.0 - 100.0 / (gain / loss + 1.0); };
    double gains = 0.0, losses = 0.0;
    for (size_t i = 1; i <= p; ++i) {
        const auto [g, l] = split(x[i] - x[i - 1]);
        gains = add_keeping_first_nan(gains, g);
        losses = add_keeping_first_nan(losses, l);
    }
    const double pd = static_cast<double>(p), weight = 1.0 / pd, keep = 1.0 - weight;
    double gain = gains / pd, loss = losses / pd;
    out[p] = value(gain, loss);
    for (size_t i = p + 1; i < n; ++i) {
        const bool first_of_pair = (i - p) % 2 == 1 && i + 1 < n;
        auto smooth = [&](double average, double change) {
            return first_of_pair ? add_keeping_first_nan(change * weight, average * keep)
                                 : add_keeping_first_nan(average * keep, change * weight);
        };
        const auto [g, l] = split(x[i] - x[i - 1]);
        gain = smooth(gain, g);
        loss = smooth(loss, l);
        out[i] = value(gain, loss);
    }
    return out;
}

void expect_same_bits(const Series& got, const Series& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "index " << i << ": " << got[i] << " vs " << want[i];
    }
}

TEST(ArrayIndicators, RsiNanSignBitsByHand) {
    if (!nan_bits_are_the_release_builds()) {
        GTEST_SKIP() << "the NaN bits below are those of GCC's x86-64 build optimised for speed";
    }
    const double q = NaN, minus_q = -NaN;  // q is also the warm-up's NaN
    const uint64_t plus = 0x7ff8000000000000, minus = 0xfff8000000000000, hundred = bits_of(100.0);
    struct Case {
        const char* name;
        Series data;
        uint64_t period;
        std::vector<uint64_t> want;
    };
    const std::vector<Case> cases{
        // Period 2 pairs bars 3 and 4, 5 and 6; bar 7 is alone. Losses: bar 4's q - 4 = +NaN gives
        // -NaN; then +NaN (bar 5, first of its pair: kept), -NaN (bar 6: the average's +NaN
        // kept), +NaN (bar 7).
        {"NaN prices of alternating sign", {1, 2, 3, 4, q, minus_q, q, minus_q}, 2,
         {plus, plus, hundred, hundred, minus, plus, plus, plus}},
        // inf - 3 is a gain (average gain inf, loss 0: 100); inf - inf is the default -NaN, loss
        // +NaN; q - inf gives loss -NaN on bar 5, first of its pair (kept); bar 6 keeps it.
        {"inf - inf, then a NaN price", {1, 2, 3, Inf, Inf, q, 7}, 2,
         {plus, plus, hundred, hundred, plus, minus, minus}},
        // The seed's losses: -NaN (q - 2 = +NaN), then +NaN (-q - q = -NaN), which the sum
        // ignores. Bar 4 (5 - -q = -NaN, loss +NaN) is the first of a pair: kept.
        {"seed of NaN losses", {1, 2, q, minus_q, 5, 6}, 3, {plus, plus, plus, minus, plus, plus}},
        // Period 1 keeps nothing of the average: inf * 0 is the default -NaN in the gain, which
        // divides ahead of the loss.
        {"period 1 after an inf", {1, Inf, 3, 4}, 1, {plus, hundred, minus, minus}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tw::rsi(c.data, c.period);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(bits_of((*got)[i]), c.want[i]) << "index " << i;
        expect_same_bits(tw_testing::plain(*got), rsi_reference(c.data, c.period));
    }
}

TEST(ArrayIndicators, RsiBitsAgainstTheFormulaWithNanAndInfinities) {
    if (!nan_bits_are_the_release_builds()) {
        GTEST_SKIP() << "the NaN bits below are those of GCC's x86-64 build optimised for speed";
    }
    // Random walks salted with NaN of both signs and infinities of both signs, so that NaN
    // averages meet NaN losses of the other sign, and inf - inf makes default NaNs.
    std::mt19937_64 gen(5);
    for (size_t n : {9u, 40u, 301u}) {
        for (int salt = 0; salt < 4; ++salt) {
            Series data = RandomBars(n, 100 + salt).close;
            for (double& x : data) {
                const uint64_t r = gen() % 40;
                if (r == 0) x = NaN;
                if (r == 1) x = -NaN;
                if (r == 2 || r == 3) x = Inf;
                if (r == 4) x = -Inf;
            }
            for (uint64_t period : {1u, 2u, 3u, 14u}) {
                SCOPED_TRACE("n " + std::to_string(n) + ", salt " + std::to_string(salt) + ", period " +
                             std::to_string(period));
                auto got = tw::rsi(data, period);
                ASSERT_TRUE(got.ok());
                expect_same_bits(tw_testing::plain(*got), rsi_reference(data, period));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// MACD

TEST(ArrayIndicators, MacdHandComputed) {
    // Fast EMA(1) is the data; slow EMA(2) seeds 1.5 then 19/6, 115/18, 691/54 (alpha 2/3).
    // Signal EMA(2) of the line seeds (0.5 + 5/6) / 2 = 2/3 at index 2.
    auto r = tw::macd(Series{1, 2, 4, 8, 16}, {1, 2, 2});
    ASSERT_TRUE(r.ok());
    const Series line{NaN, 0.5, 5.0 / 6.0, 29.0 / 18.0, 173.0 / 54.0};
    const Series signal{NaN, NaN, 2.0 / 3.0, 35.0 / 27.0, 208.0 / 81.0};
    expect_series(r->line, line);
    expect_series(r->signal, signal);
    expect_series(r->histogram, {NaN, NaN, 5.0 / 6.0 - 2.0 / 3.0, 29.0 / 18.0 - 35.0 / 27.0, 173.0 / 54.0 - 208.0 / 81.0});
}

TEST(ArrayIndicators, MacdWarmUps) {
    const RandomBars bars(40);
    struct Case {
        const char* name;
        size_t n;
        uint64_t fast, slow, signal;
        size_t line_from, signal_from;  // n = no value
    };
    const std::vector<Case> cases{
        {"defaults over 33 values", 33, 12, 26, 9, 25, 33},
        {"defaults over 34 values", 34, 12, 26, 9, 25, 33},
        {"shorter than slow", 25, 12, 26, 9, 25, 25},
        {"signal 1 starts with the line", 30, 3, 5, 1, 4, 4},
        {"huge signal", 30, 3, 5, kHuge, 4, 30},
        {"huge slow", 30, 3, kHuge, 9, 30, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Series data(bars.close.begin(), bars.close.begin() + static_cast<long>(c.n));
        auto r = tw::macd(data, {c.fast, c.slow, c.signal});
        ASSERT_TRUE(r.ok());
        for (size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(std::isnan(r->line[i]), i < c.line_from) << i;
            EXPECT_EQ(std::isnan(r->signal[i]), i < c.signal_from) << i;
            EXPECT_EQ(std::isnan(r->histogram[i]), i < c.signal_from) << i;
        }
    }
}

TEST(ArrayIndicators, MacdLineIsTheDifferenceOfTheEmaKernels) {
    const RandomBars bars(300, 11);
    for (auto [f, s, g] : {std::tuple{12u, 26u, 9u}, {1u, 2u, 1u}, {5u, 6u, 30u}}) {
        SCOPED_TRACE(std::to_string(f) + "/" + std::to_string(s) + "/" + std::to_string(g));
        auto r = tw::macd(bars.close, {f, s, g});
        ASSERT_TRUE(r.ok());
        const Series fast = *tw::ema_kernel(bars.close, f), slow = *tw::ema_kernel(bars.close, s);
        Series line(bars.close.size(), NaN), signal(line), hist(line);
        for (size_t i = s - 1; i < line.size(); ++i) line[i] = fast[i] - slow[i];
        // The signal written out as the formula reads: seed mean, then smoothing.
        const size_t seed = s + g - 2;
        double sum = 0.0;
        for (size_t i = s - 1; i <= seed; ++i) sum += line[i];
        signal[seed] = sum / g;
        const double c = 2.0 / (g + 1.0);
        for (size_t i = seed + 1; i < line.size(); ++i) signal[i] = signal[i - 1] * (1 - c) + line[i] * c;
        for (size_t i = seed; i < line.size(); ++i) hist[i] = line[i] - signal[i];
        expect_series(r->line, line, 0.0);
        expect_series(r->signal, signal, 0.0);
        expect_series(r->histogram, hist, 0.0);
    }
}

TEST(ArrayIndicators, MacdNanPoisonsTheRest) {
    Series data = RandomBars(40).close;
    data[30] = NaN;
    auto r = tw::macd(data, {3, 5, 4});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(std::isnan(r->signal[29]));
    for (size_t i = 30; i < data.size(); ++i) {
        EXPECT_TRUE(std::isnan(r->line[i]) && std::isnan(r->signal[i]) && std::isnan(r->histogram[i])) << i;
    }
    // A NaN among the signal's seed values leaves the whole signal NaN.
    data = RandomBars(40).close;
    data[0] = NaN;
    auto first = tw::macd(data, {3, 5, 4});
    ASSERT_TRUE(first.ok());
    expect_series(first->signal, all_nan(40));
}

// ---------------------------------------------------------------------------------------------
// Window extremes: the block method against a plain fold

template <bool Max>
Series fold_extremes(const Series& v, size_t p) {
    Series out(v.size(), NaN);
    for (size_t i = p - 1; i < v.size(); ++i) {
        double m = Max ? -Inf : Inf;
        for (size_t j = i + 1 - p; j <= i; ++j) {
            if (Max ? v[j] > m : v[j] < m) m = v[j];
        }
        out[i] = m;
    }
    return out;
}

template <bool Max>
Series block_extremes(const Series& v, uint64_t p) {
    Series out(v.size(), NaN);
    tw::window_extremes<Max>(v, p, [&](size_t i, double m) { out[i] = m; });
    return out;
}

TEST(ArrayIndicators, WindowExtremeMatchesAFold) {
    // Few distinct values, so ties, signed zeros, NaN and infinities all meet inside windows.
    std::mt19937_64 gen(3);
    const double pool[] = {1.0, 2.0, -1.0, 0.0, -0.0, NaN, Inf, -Inf, 2.0, 3.0};
    Series v(400);
    for (double& x : v) x = pool[gen() % std::size(pool)];
    for (size_t p : {1u, 2u, 3u, 7u, 64u, 133u, 200u, 399u, 400u}) {
        SCOPED_TRACE(p);
        const Series fmax = fold_extremes<true>(v, p), qmax = block_extremes<true>(v, p);
        const Series fmin = fold_extremes<false>(v, p), qmin = block_extremes<false>(v, p);
        for (size_t i = p - 1; i < v.size(); ++i) {
            // Same value and the same zero sign (the earliest of equal values wins in both).
            EXPECT_EQ(std::signbit(qmax[i]), std::signbit(fmax[i])) << i;
            EXPECT_EQ(std::signbit(qmin[i]), std::signbit(fmin[i])) << i;
        }
        expect_series(qmax, fmax, 0.0);
        expect_series(qmin, fmin, 0.0);
    }
}

TEST(ArrayIndicators, RollingExtremes) {
    const Series v{3, NaN, 1, 4, -Inf, NaN, Inf, NaN};
    struct Case {
        const char* name;
        uint64_t period;
        Series min, max;
    };
    const std::vector<Case> cases{
        {"period 1 drops NaN and infinities", 1, {3, NaN, 1, 4, -Inf, NaN, NaN, NaN}, {3, NaN, 1, 4, NaN, NaN, Inf, NaN}},
        // Window [-inf, NaN] has no maximum; [inf, NaN] no minimum.
        {"period 2", 2, {NaN, 3, 1, 1, -Inf, -Inf, NaN, NaN}, {NaN, 3, 1, 4, 4, NaN, Inf, Inf}},
        {"period = n", 8, {NaN, NaN, NaN, NaN, NaN, NaN, NaN, -Inf}, {NaN, NaN, NaN, NaN, NaN, NaN, NaN, Inf}},
        {"period > n", 9, all_nan(8), all_nan(8)},
        {"huge period", kHuge, all_nan(8), all_nan(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mn = tw::rolling_min(v, c.period);
        auto mx = tw::rolling_max(v, c.period);
        ASSERT_TRUE(mn.ok() && mx.ok());
        expect_series(*mn, c.min, 0.0);
        expect_series(*mx, c.max, 0.0);
    }
    auto nan_only = tw::rolling_max(Series{NaN, NaN, -Inf}, 2);
    ASSERT_TRUE(nan_only.ok());
    expect_series(*nan_only, all_nan(3));
}

// ---------------------------------------------------------------------------------------------
// Stochastic

TEST(ArrayIndicators, StochasticHandComputed) {
    // k 2: %K[1] = (4 - 1) / 3, %K[2] = (3 - 2) / 3, %K[3] = (6 - 3) / 3 (times 100).
    const Series high{3, 4, 5, 6}, low{1, 2, 3, 4}, close{2, 4, 3, 6};
    auto r = tw::stochastic(high, low, close, {2, 2});
    ASSERT_TRUE(r.ok());
    expect_series(r->k, {NaN, 100, 100.0 / 3.0, 100});
    expect_series(r->d, {NaN, NaN, 200.0 / 3.0, 200.0 / 3.0});

    struct Case {
        const char* name;
        Series high, low, close;
        uint64_t k, d;
        Series want_k, want_d;
    };
    const std::vector<Case> cases{
        {"flat windows give 50", {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, 2, 1, {NaN, 50, 50}, {NaN, 50, 50}},
        // The NaN high is skipped; a window of only NaN highs has range -inf, so 50.
        {"NaN highs skipped", {NaN, 4, NaN, NaN}, {1, 2, 3, 3}, {2, 3, 3, 3}, 2, 1, {NaN, 2.0 / 3.0 * 100, 50, 50},
         {NaN, 2.0 / 3.0 * 100, 50, 50}},
        {"k > n", {1, 2}, {0, 1}, {1, 1}, 3, 1, all_nan(2), all_nan(2)},
        {"huge d", {3, 4, 5}, {1, 2, 3}, {2, 3, 4}, 2, kHuge, {NaN, 200.0 / 3.0, 200.0 / 3.0}, all_nan(3)},
        // A NaN %K (NaN close) leaves every %D whose window holds it NaN.
        {"NaN close", {3, 4, 5, 6}, {1, 2, 3, 4}, {2, NaN, 3, 6}, 1, 2, {50, NaN, 0, 100}, {NaN, NaN, NaN, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tw::stochastic(c.high, c.low, c.close, {c.k, c.d});
        ASSERT_TRUE(got.ok());
        expect_series(got->k, c.want_k);
        expect_series(got->d, c.want_d);
    }
}

TEST(ArrayIndicators, StochasticAgainstTheFormula) {
    // Windows folded value by value, with a few missing highs and lows.
    RandomBars b(300, 13);
    for (size_t i = 5; i < 300; i += 37) b.high[i] = NaN;
    for (size_t i = 11; i < 300; i += 41) b.low[i] = NaN;
    for (auto [k, d] : {std::pair{14u, 3u}, {1u, 1u}, {5u, 7u}, {60u, 2u}}) {
        SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(d));
        auto r = tw::stochastic(b.high, b.low, b.close, {k, d});
        ASSERT_TRUE(r.ok());
        const Series hh = fold_extremes<true>(b.high, k), ll = fold_extremes<false>(b.low, k);
        Series pk(300, NaN), pd(300, NaN);
        for (size_t i = k - 1; i < 300; ++i) {
            const double range = hh[i] - ll[i];
            pk[i] = range > 0 ? ((b.close[i] - ll[i]) / range) * 100.0 : 50.0;
        }
        for (size_t i = k + d - 2; i < 300; ++i) {
            double s = 0.0;
            for (size_t j = i + 1 - d; j <= i; ++j) s += pk[j];
            pd[i] = s / d;
        }
        expect_series(r->k, pk, 0.0);
        expect_series(r->d, pd, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Bollinger bands

TEST(ArrayIndicators, BollingerBandsHandComputed) {
    // Windows of two: mean +- 0.5 population deviation, times 2.
    auto r = tw::bollinger_bands(Series{1, 2, 3, 4}, {2, 2.0});
    ASSERT_TRUE(r.ok());
    expect_series(r->upper, {NaN, 2.5, 3.5, 4.5});
    expect_series(r->middle, {NaN, 1.5, 2.5, 3.5});
    expect_series(r->lower, {NaN, 0.5, 1.5, 2.5});

    auto short_input = tw::bollinger_bands(Series{1, 2}, {3, 2.0});
    ASSERT_TRUE(short_input.ok());
    expect_series(short_input->middle, all_nan(2));
    expect_series(short_input->upper, all_nan(2));
}

TEST(ArrayIndicators, BollingerBandsEqualThePerWindowSum) {
    // Enough windows for the side-by-side lanes and a scalar tail; a NaN poisons the rest.
    Series data = RandomBars(203, 5).close;
    data[150] = NaN;
    for (uint64_t p : {1u, 5u, 20u}) {
        SCOPED_TRACE(p);
        auto r = tw::bollinger_bands(data, {p, 1.5});
        ASSERT_TRUE(r.ok());
        const Series middle = *tw::sma_kernel(data, p);
        Series upper(data.size(), NaN), lower(upper);
        for (size_t i = p - 1; i < data.size(); ++i) {
            double acc = 0.0;
            for (size_t j = i + 1 - p; j <= i; ++j) acc += (data[j] - middle[i]) * (data[j] - middle[i]);
            const double w = std::sqrt(acc / static_cast<double>(p)) * 1.5;
            upper[i] = middle[i] + w;
            lower[i] = middle[i] - w;
        }
        expect_series(r->middle, middle, 0.0);
        expect_series(r->upper, upper, 0.0);
        expect_series(r->lower, lower, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// ADX

// The formula written out array by array.
Series adx_reference(const Series& high, const Series& low, const Series& close, size_t p) {
    const size_t n = close.size();
    Series out(n, NaN);
    if (n < 2 * p) return out;
    Series pdm(n, 0), mdm(n, 0), tr(n, 0), sp(n), sm(n), st(n), dx(n);
    for (size_t i = 1; i < n; ++i) {
        const double up = high[i] - high[i - 1], down = low[i - 1] - low[i];
        pdm[i] = (up > 0 && up > down) ? up : 0;
        mdm[i] = (down > up && down > 0) ? down : 0;
        tr[i] = std::fmax(std::fmax(high[i] - low[i], std::fabs(high[i] - close[i - 1])), std::fabs(low[i] - close[i - 1]));
    }
    sp[p] = sm[p] = st[p] = 0.0;
    for (size_t i = 1; i <= p; ++i) {
        sp[p] += pdm[i];
        sm[p] += mdm[i];
        st[p] += tr[i];
    }
    for (size_t i = p + 1; i < n; ++i) {
        sp[i] = (sp[i - 1] - sp[i - 1] / p) + pdm[i];
        sm[i] = (sm[i - 1] - sm[i - 1] / p) + mdm[i];
        st[i] = (st[i - 1] - st[i - 1] / p) + tr[i];
    }
    for (size_t i = p; i < n; ++i) {
        dx[i] = 0;
        if (st[i] > 0) {
            const double a = (sp[i] * 100) / st[i], b = (sm[i] * 100) / st[i];
            if (a + b > 0) dx[i] = (std::fabs(a - b) * 100) / (a + b);
        }
    }
    double s = 0.0;
    for (size_t i = p; i < 2 * p; ++i) s += dx[i];
    out[2 * p - 1] = s / p;
    for (size_t i = 2 * p; i < n; ++i) out[i] = (out[i - 1] * static_cast<double>(p - 1) + dx[i]) / p;
    return out;
}

TEST(ArrayIndicators, AdxAgainstTheFormula) {
    const RandomBars bars(120, 9);
    for (size_t p : {1u, 2u, 14u, 60u}) {
        SCOPED_TRACE(p);
        auto r = tw::adx(bars.high, bars.low, bars.close, p);
        ASSERT_TRUE(r.ok());
        expect_series(*r, adx_reference(bars.high, bars.low, bars.close, p), 0.0);
    }
}

// The ADX's interleaved loop, in its baseline and AVX2 builds, against the formula: every length
// from 2p on (the loop taking no step, one or several, odd and even tails), on bars with NaN
// gaps, with a flat stretch (no movement, DX 0), with high below low and on a tick grid with
// bars whose high rises exactly as far as their low falls.
class AdxBuilds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { tw::allow_avx2_lanes(GetParam()); }
    void TearDown() override { tw::allow_avx2_lanes(true); }
};

TEST_P(AdxBuilds, EveryLengthAgainstTheFormula) {
    for (const auto& c : tw_testing::kBarShapes) {
        for (size_t p : {1u, 2u, 3u, 5u, 14u}) {
            for (size_t n = 2 * p; n <= 2 * p + 13; ++n) {
                SCOPED_TRACE(::testing::Message() << c.name << ", period " << p << ", " << n << " bars");
                RandomBars bars(n, 40 + n);
                c.shape(bars);
                auto r = tw::adx(bars.high, bars.low, bars.close, p);
                ASSERT_TRUE(r.ok());
                expect_series(*r, adx_reference(bars.high, bars.low, bars.close, p), 0.0);
            }
        }
    }
}

// A bar whose high rises exactly as far as its low falls has no directional movement: +DM and
// -DM each need their move to be the larger one. Bars that all widen so (high up 1, low down 1)
// have a positive true range and no movement, so every DX, and the ADX, is 0 from 2p - 1.
TEST_P(AdxBuilds, EqualUpAndDownMovesCountForNeitherSide) {
    Series high, low, close;
    for (int i = 0; i < 14; ++i) {
        high.push_back(10.0 + i);
        low.push_back(9.0 - i);
        close.push_back(9.5);
    }
    for (size_t p : {1u, 2u, 3u}) {
        SCOPED_TRACE(p);
        Series want(14, 0.0);
        for (size_t i = 0; i + 1 < 2 * p; ++i) want[i] = NaN;
        auto r = tw::adx(high, low, close, p);
        ASSERT_TRUE(r.ok());
        expect_series(*r, want, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(ArrayIndicators, AdxBuilds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Avx2" : "Baseline"; });

TEST(ArrayIndicators, AdxWarmUpAndZeroRange) {
    // Period 1: the ADX is each bar's DX. Bar 1: +DM 2, TR 2.5; bar 2: -DM 2, TR 3; both DX 100.
    auto one = tw::adx(Series{10, 12, 11}, Series{9, 10, 8}, Series{9.5, 11, 9}, 1);
    ASSERT_TRUE(one.ok());
    expect_series(*one, {NaN, 100, 100});

    const Series flat(6, 5.0);
    struct Case {
        const char* name;
        size_t n;
        uint64_t period;
        Series want;
    };
    const std::vector<Case> cases{
        {"below 2p", 5, 3, all_nan(5)},
        {"zero range gives DX 0", 6, 3, {NaN, NaN, NaN, NaN, NaN, 0}},
        {"huge period", 6, kHuge, all_nan(6)},
        {"half of the huge period", 6, kHuge / 2 + 1, all_nan(6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Series v(flat.begin(), flat.begin() + static_cast<long>(c.n));
        auto r = tw::adx(v, v, v, c.period);
        ASSERT_TRUE(r.ok());
        expect_series(*r, c.want, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// VWAP

TEST(ArrayIndicators, VwapIsCumulative) {
    struct Case {
        const char* name;
        Series high, low, close, volume, want;
    };
    const std::vector<Case> cases{
        // Typical prices 1 and 3.
        {"weights", {2, 4}, {0, 2}, {1, 3}, {1, 1}, {1, 2}},
        {"NaN until volume turns positive", {2, 4, 6}, {0, 2, 4}, {1, 3, 5}, {0, 0, 2}, {NaN, NaN, 5}},
        {"no reset", {2, 4, 6}, {0, 2, 4}, {1, 3, 5}, {3, 0, 1}, {1, 1, 2}},
        {"empty", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tw::vwap(c.high, c.low, c.close, c.volume);
        ASSERT_TRUE(r.ok());
        expect_series(*r, c.want);
    }
}

TEST(ArrayIndicators, VwapAgainstTheFormula) {
    const RandomBars b(101, 19);
    Series volume(101);
    for (size_t i = 0; i < 101; ++i) volume[i] = i % 7 == 0 ? 0.0 : 10.0 + static_cast<double>(i % 5);
    Series want(101);
    double pv = 0.0, v = 0.0;
    for (size_t i = 0; i < 101; ++i) {
        pv = ((b.high[i] + b.low[i]) + b.close[i]) / 3.0 * volume[i] + pv;
        v = v + volume[i];
        want[i] = v > 0 ? pv / v : NaN;
    }
    auto r = tw::vwap(b.high, b.low, b.close, volume);
    ASSERT_TRUE(r.ok());
    expect_series(*r, want, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Supertrend

TEST(ArrayIndicators, SupertrendHandComputed) {
    // Period 1, multiplier 1: ATR = TR = 2, 2, 3, 6.5; bands hl2 +- ATR.
    // Bar 2 closes above the held upper band 12 (flip up, line 9.5); bar 3 closes below the
    // lower band 9.5 (flip down, line = the fresh upper band 14.5, released since 12 < 13.5).
    auto r = tw::supertrend(Series{11, 12, 14, 9}, Series{9, 10, 11, 7}, Series{10, 11, 13.5, 8}, {1, 1.0});
    ASSERT_TRUE(r.ok());
    expect_series(r->supertrend, {12, 12, 9.5, 14.5}, 0.0);
    EXPECT_EQ(r->direction, (std::vector<int8_t>{-1, -1, 1, -1}));
}

TEST(ArrayIndicators, SupertrendWarmUp) {
    const RandomBars bars(6);
    for (uint64_t p : {uint64_t{6}, uint64_t{7}, kHuge}) {
        auto r = tw::supertrend(bars.high, bars.low, bars.close, {p, 3.0});
        ASSERT_TRUE(r.ok());
        expect_series(r->supertrend, all_nan(6));
        EXPECT_EQ(r->direction, std::vector<int8_t>(6, 0));
    }
    auto r = tw::supertrend(bars.high, bars.low, bars.close, {3, 3.0});
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(std::isnan(r->supertrend[i]), i < 2) << i;
        EXPECT_EQ(r->direction[i] == 0, i < 2) << i;
    }
    // A NaN multiplier gives NaN bands: the line is NaN and the direction never flips.
    auto nan_m = tw::supertrend(bars.high, bars.low, bars.close, {3, NaN});
    ASSERT_TRUE(nan_m.ok());
    expect_series(nan_m->supertrend, all_nan(6));
    EXPECT_EQ(nan_m->direction, (std::vector<int8_t>{0, 0, 1, 1, 1, 1}));
}

// The supertrend rules written out with whole band arrays.
void supertrend_reference(const RandomBars& b, size_t p, double m, Series& line, std::vector<int8_t>& dir) {
    const size_t n = b.close.size();
    const Series atr = *tw::atr_kernel(b.high, b.low, b.close, p);
    Series bu(n, NaN), bl(n, NaN), fu(n, NaN), fl(n, NaN);
    for (size_t i = p - 1; i < n; ++i) {
        bu[i] = (b.high[i] + b.low[i]) * 0.5 + atr[i] * m;
        bl[i] = (b.high[i] + b.low[i]) * 0.5 - atr[i] * m;
    }
    line.assign(n, NaN);
    dir.assign(n, 0);
    fu[p - 1] = bu[p - 1];
    fl[p - 1] = bl[p - 1];
    dir[p - 1] = fu[p - 1] >= b.close[p - 1] ? -1 : 1;
    line[p - 1] = dir[p - 1] < 0 ? fu[p - 1] : fl[p - 1];
    for (size_t i = p; i < n; ++i) {
        fu[i] = (fu[i - 1] >= b.close[i - 1]) ? std::min(bu[i], fu[i - 1]) : bu[i];
        fl[i] = (fl[i - 1] <= b.close[i - 1]) ? std::max(bl[i], fl[i - 1]) : bl[i];
        if (dir[i - 1] > 0) {
            dir[i] = b.close[i] < fl[i] ? -1 : 1;
        } else {
            dir[i] = b.close[i] > fu[i] ? 1 : -1;
        }
        line[i] = dir[i] < 0 ? fu[i] : fl[i];
    }
}

TEST(ArrayIndicators, SupertrendAgainstTheRules) {
    const RandomBars bars(300, 21);
    for (auto [p, m] : {std::pair{10u, 3.0}, {3u, 0.5}, {1u, 1.0}}) {
        SCOPED_TRACE(p);
        auto r = tw::supertrend(bars.high, bars.low, bars.close, {p, m});
        ASSERT_TRUE(r.ok());
        Series line;
        std::vector<int8_t> dir;
        supertrend_reference(bars, p, m, line, dir);
        expect_series(r->supertrend, line, 0.0);
        EXPECT_EQ(r->direction, dir);
        // Both directions occur on a random walk.
        EXPECT_NE(std::count(dir.begin(), dir.end(), 1), 0);
        EXPECT_NE(std::count(dir.begin(), dir.end(), -1), 0);
    }
}

}  // namespace

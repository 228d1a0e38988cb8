#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "metrics/annualization.hpp"
#include "metrics/quantile.hpp"

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();
using Series = std::vector<double>;

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Seeded, explicit generator for the randomised comparisons.
struct Rng {
    uint64_t state;
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Lists full of what breaks selections: repeats, zeros of both signs, infinities, NaNs of
// several payloads (some in the same top bits as the infinities), subnormals and extremes.
Series awkward_list(Rng& rng, size_t n) {
    static const Series pool{0.0,  -0.0,     Inf,     -Inf,  NaN,  -NaN,
                             std::bit_cast<double>(uint64_t{0x7FF0000000000001}),  // NaN by +inf
                             std::bit_cast<double>(uint64_t{0xFFF0000000000001}),  // NaN by -inf
                             kMinSub, -kMinSub, kMax,    -kMax, 1.0,  -1.0, 0.5, -2.5};
    Series v(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t k = rng.below(10);
        if (i > 0 && k < 3) {
            v[i] = v[rng.below(i)];  // a repeat of an earlier value
        } else if (k < 6) {
            v[i] = pool[rng.below(pool.size())];
        } else {
            // Returns-like values, many sharing their top bits.
            v[i] = (static_cast<double>(rng.below(2001)) - 1000.0) * 1e-5;
        }
    }
    return v;
}

// The reference order: a full sort of the non-NaN values by value, negative zeros before
// positive ones.
Series sorted_reference(const Series& v) {
    Series s;
    for (double x : v) {
        if (!std::isnan(x)) s.push_back(x);
    }
    std::sort(s.begin(), s.end(), [](double a, double b) {
        return std::make_tuple(a, !std::signbit(a)) < std::make_tuple(b, !std::signbit(b));
    });
    return s;
}

// ------------------------------------------------------------------------------------------
// Order keys

TEST(QuantileOrderKey, FollowsTheOrderOfDoublesAndRoundTrips) {
    const Series ascending{-Inf, -kMax, -1.0, -0.5, -kMinSub, -0.0, 0.0, kMinSub, 0.5, 1.0, kMax, Inf};
    for (size_t i = 0; i < ascending.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bits(tw::from_order_key(tw::order_key(ascending[i]))), bits(ascending[i]));
        if (i > 0) {
            EXPECT_LT(tw::order_key(ascending[i - 1]), tw::order_key(ascending[i]));
        }
    }
}

// ------------------------------------------------------------------------------------------
// Order statistics

// Every selection, on both the copied (short list) and the histogram path, against the full sort.
void expect_matches_sort(const Series& v, size_t bucketed_min_size, Rng& rng) {
    const Series before(v);
    const Series ref = sorted_reference(v);
    const tw::OrderStatistics stats(v, bucketed_min_size);
    ASSERT_EQ(stats.count(), ref.size());
    if (ref.empty()) return;
    const size_t n = ref.size();
    // Rank sets in any order: the ends, adjacent pairs, repeats and random ranks.
    std::vector<std::vector<size_t>> rank_sets{{0}, {n - 1}, {n - 1, 0}, {n / 2, n / 2, n / 2}};
    for (int i = 0; i < 6; ++i) {
        const size_t a = rng.below(n), b = rng.below(n);
        rank_sets.push_back({a, std::min(a + 1, n - 1), b, std::min(b + 1, n - 1)});
        rank_sets.push_back({b, a});
    }
    for (const auto& ranks : rank_sets) {
        std::vector<double> out(ranks.size());
        stats.select(ranks, out);
        for (size_t i = 0; i < ranks.size(); ++i) {
            EXPECT_EQ(bits(out[i]), bits(ref[ranks[i]])) << "rank " << ranks[i] << " of " << n;
        }
    }
    // Read in place: the list is not reordered.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(bits(v[i]), bits(before[i]));
}

TEST(QuantileOrderStatistics, MatchesAFullSortOnShortLists) {
    Rng rng{1};
    for (size_t n = 0; n <= 50; ++n) {
        for (int rep = 0; rep < 20; ++rep) {
            SCOPED_TRACE(testing::Message() << "n " << n << " rep " << rep);
            const Series v = awkward_list(rng, n);
            expect_matches_sort(v, tw::OrderStatistics::kBucketedMinSize, rng);
            expect_matches_sort(v, 0, rng);  // the histogram path on the same list
        }
    }
}

TEST(QuantileOrderStatistics, MatchesAFullSortOnLongLists) {
    Rng rng{2};
    for (int rep = 0; rep < 3; ++rep) {
        SCOPED_TRACE(rep);
        const Series v = awkward_list(rng, 100'000);
        expect_matches_sort(v, tw::OrderStatistics::kBucketedMinSize, rng);
        expect_matches_sort(v, std::numeric_limits<size_t>::max(), rng);  // copied whole
    }
    // One value repeated throughout, but for a few: every rank lands in one crowded bucket.
    Series flat(100'000, 0.0);
    flat[17] = -0.0;
    flat[99'000] = -0.0;
    flat[500] = 1e-300;
    flat[4000] = NaN;
    expect_matches_sort(flat, tw::OrderStatistics::kBucketedMinSize, rng);
}

TEST(QuantileOrderStatistics, RefusesBadRanks) {
    const Series v{3.0, NaN, 1.0, 2.0};
    const tw::OrderStatistics stats(v, 0);
    EXPECT_EQ(stats.count(), 3u);
    double out[5];
    const size_t beyond[] = {3};
    EXPECT_THROW(stats.select(beyond, std::span(out, 1)), tw::InvariantFailure);
    const size_t five[] = {0, 0, 0, 0, 0};
    EXPECT_THROW(stats.select(five, std::span(out, 5)), tw::InvariantFailure);
    const size_t two[] = {0, 2};
    EXPECT_THROW(stats.select(two, std::span(out, 1)), tw::InvariantFailure);
    stats.select(two, std::span(out, 2));
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 3.0);
}

// ------------------------------------------------------------------------------------------
// Quantiles and selection in place

TEST(QuantileInterpolated, EqualsTheSortedFormulaBitForBit) {
    Rng rng{3};
    for (size_t n : {1, 2, 3, 7, 20, 21, 50, 5000}) {
        for (int rep = 0; rep < 10; ++rep) {
            Series v = awkward_list(rng, n);
            std::erase_if(v, [](double x) { return std::isnan(x); });
            if (v.empty()) continue;
            const Series ref = sorted_reference(v);
            for (double p : {0.0, 0.05, 0.25, 0.5, 0.95, 1.0}) {
                SCOPED_TRACE(testing::Message() << "n " << v.size() << " p " << p);
                const double pos = p * static_cast<double>(ref.size() - 1);
                const size_t lo = static_cast<size_t>(std::floor(pos));
                const size_t hi = static_cast<size_t>(std::ceil(pos));
                const double want = lo == hi ? ref[lo] : ref[lo] + (pos - static_cast<double>(lo)) * (ref[hi] - ref[lo]);
                EXPECT_EQ(bits(tw::interpolated_quantile(v, p)), bits(want));
            }
        }
    }
    // Between two zeros of opposite signs the result is +0.0 whichever comes first.
    EXPECT_EQ(bits(tw::interpolated_quantile(Series{0.0, -0.0}, 0.5)), bits(0.0));
    EXPECT_EQ(bits(tw::interpolated_quantile(Series{-0.0, 0.0}, 0.5)), bits(0.0));
    // On a rank, the negative zero comes first.
    EXPECT_EQ(bits(tw::interpolated_quantile(Series{0.0, -0.0}, 0.0)), bits(-0.0));
    EXPECT_EQ(bits(tw::interpolated_quantile(Series{0.0, -0.0}, 1.0)), bits(0.0));
    try {
        tw::interpolated_quantile(Series{1.0, NaN}, 0.5);
        FAIL() << "expected an invariant failure";
    } catch (const tw::InvariantFailure& e) {
        EXPECT_STREQ(e.what(), "NaN filtered above");
    }
}

TEST(QuantileSelectNth, PartitionsAroundTheRank) {
    Rng rng{4};
    for (size_t n = 1; n <= 50; ++n) {
        Series v = awkward_list(rng, n);
        std::erase_if(v, [](double x) { return std::isnan(x); });
        if (v.empty()) continue;
        const Series ref = sorted_reference(v);
        const size_t k = rng.below(v.size());
        SCOPED_TRACE(testing::Message() << "n " << v.size() << " k " << k);
        const double x = tw::select_nth_value(v, k);
        EXPECT_EQ(bits(x), bits(ref[k]));
        for (size_t i = 0; i < k; ++i) EXPECT_LE(tw::order_key(v[i]), tw::order_key(x));
        for (size_t i = k + 1; i < v.size(); ++i) EXPECT_GE(tw::order_key(v[i]), tw::order_key(x));
    }
}

// ------------------------------------------------------------------------------------------
// Median bar step

// Every positive step, saturated to int64, fully sorted.
std::optional<double> median_step_reference(const std::vector<int64_t>& ts) {
    std::vector<int64_t> steps;
    for (size_t i = 0; i + 1 < ts.size(); ++i) {
        const __int128 d = static_cast<__int128>(ts[i + 1]) - ts[i];
        if (d <= 0) continue;
        steps.push_back(d > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                 : static_cast<int64_t>(d));
    }
    if (steps.empty()) return std::nullopt;
    std::sort(steps.begin(), steps.end());
    const size_t m = steps.size();
    if (m % 2 == 1) return static_cast<double>(steps[m / 2]);
    return (static_cast<double>(steps[m / 2 - 1]) + static_cast<double>(steps[m / 2])) * 0.5;
}

TEST(QuantileMedianStep, HandComputed) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        std::vector<int64_t> ts;
        std::optional<double> want;
    };
    // Ten steps of 2 up to the largest timestamp, a pair that goes back to the smallest (its
    // wrapped difference is 2 as well, but it is no step), ten more steps of 2, then 21 steps
    // of 5: 20 twos and 21 fives, median 5 (3.5 if the pair counted).
    // Regular steps of 2 that run through the int64 wrap: every wrapped difference is 2, but the
    // pair that wraps goes back to the smallest timestamp and is no step.
    std::vector<int64_t> regular_through_wrap;
    for (int64_t k = 0; k < 300; ++k) {
        regular_through_wrap.push_back(static_cast<int64_t>(static_cast<uint64_t>(kMaxI - 301) + 2 * static_cast<uint64_t>(k)));
    }
    // Many chunks of one step; the same with one step off in a whole chunk, and in the last steps.
    std::vector<int64_t> long_regular;
    for (int64_t k = 0; k < 1000; ++k) long_regular.push_back(1'700'000'000 + 60 * k);
    std::vector<int64_t> off_in_a_chunk = long_regular, off_at_the_end = long_regular;
    for (size_t k = 100; k < off_in_a_chunk.size(); ++k) off_in_a_chunk[k] += 30;  // one step of 90
    off_at_the_end.back() += 1;                                                  // the last step 61
    std::vector<int64_t> across_wrap;
    for (int64_t k = 0; k <= 10; ++k) across_wrap.push_back(kMaxI - 20 + 2 * k);
    for (int64_t j = 0; j <= 10; ++j) across_wrap.push_back(kMin + 1 + 2 * j);
    for (int64_t j = 1; j <= 21; ++j) across_wrap.push_back(kMin + 21 + 5 * j);
    const std::vector<Case> cases{
        {"regular", {0, 60, 120, 180, 240}, 60.0},
        {"regular through the int64 wrap", regular_through_wrap, 2.0},
        {"regular over many chunks", long_regular, 60.0},
        {"one step off in a whole chunk", off_in_a_chunk, 60.0},
        {"one step off at the end", off_at_the_end, 60.0},
        {"regular run meeting the int64 wrap", across_wrap, 5.0},
        // Steps 60 x4, 3600, 60 x2: one gap does not move the median.
        {"session gap", {0, 60, 120, 180, 240, 3840, 3900, 3960}, 60.0},
        // Steps 1, 1, 5, 5: the middle pair 1 and 5.
        {"even count across two steps", {0, 1, 2, 7, 12}, 3.0},
        // Steps 5, 0 (skipped), -3 (skipped), 5, 2: sorted 2, 5, 5.
        {"repeats and reversals skipped", {0, 5, 5, 2, 7, 9}, 5.0},
        // Wider than int64: saturates; the decreasing pair that wraps to a small difference is
        // not a step of the run before it.
        {"saturating", {kMin, kMaxI, kMin + 1, kMin + 2}, (1.0 + 9223372036854775807.0) * 0.5},
        // kMin - (kMaxI - 1) wraps to 2 but goes backwards: steps 2, 5, 5, not 2, 2, 5, 5.
        {"wrapped difference is no repeat", {kMaxI - 3, kMaxI - 1, kMin, kMin + 5, kMin + 10}, 5.0},
        {"no positive step", {5, 5, 4}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tw::median_positive_step(c.ts);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
        EXPECT_EQ(got, median_step_reference(c.ts));
    }
}

TEST(QuantileMedianStep, MatchesAFullSort) {
    Rng rng{5};
    // Few distinct steps (tallied), exactly the tally's capacity and beyond it (selection).
    for (size_t distinct : {1, 2, 3, 15, 16, 17, 40}) {
        for (size_t n : {2, 3, 10, 257, 20'000}) {
            for (int rep = 0; rep < 4; ++rep) {
                std::vector<int64_t> steps(distinct);  // distinct positive steps
                for (size_t i = 0; i < distinct; ++i) steps[i] = static_cast<int64_t>(10 + 7 * i + rng.below(5));
                std::vector<int64_t> ts(n);
                int64_t t = static_cast<int64_t>(rng.next());  // may wrap around: saturated steps
                for (size_t i = 0; i < n; ++i) {
                    ts[i] = t;
                    // Runs of one step, as regular bars have, broken by others and by repeated or
                    // earlier timestamps.
                    int64_t step = steps[0];
                    if (rng.below(8) == 0) step = steps[rng.below(distinct)];
                    if (rng.below(50) == 0) step = -static_cast<int64_t>(rng.below(30));
                    t = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(step));
                }
                SCOPED_TRACE(testing::Message() << "distinct " << distinct << " n " << n);
                EXPECT_EQ(tw::median_positive_step(ts), median_step_reference(ts));
            }
        }
    }
}

}  // namespace

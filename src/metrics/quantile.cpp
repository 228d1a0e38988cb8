#include "metrics/quantile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/result.hpp"

namespace tw {

namespace {

constexpr int kBucketShift = 48;  // keys bucketed by their top 16 bits

uint32_t bucket_of(uint64_t key) { return static_cast<uint32_t>(key >> kBucketShift); }

// Ranks wanted from one list of keys, in ascending order: `rank` within the list and the index
// of the output it fills.
struct WantedRank {
    size_t rank;
    size_t out;
};

// Fills out[w.out] for each wanted rank (ascending) of `keys`, reordering them. Each selection
// leaves only larger-or-equal keys behind its rank, so the next one looks only there.
void select_ascending(std::span<uint64_t> keys, std::span<const WantedRank> wanted,
                      std::span<double> out) {
    size_t from = 0;
    for (const WantedRank& w : wanted) {
        const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(w.rank);
        if (w.rank >= from) {
            std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(from), nth, keys.end());
            from = w.rank + 1;
        }
        out[w.out] = from_order_key(*nth);
    }
}

}  // namespace

OrderStatistics::OrderStatistics(std::span<const double> values, size_t bucketed_min_size)
    : values_(values) {
    const size_t n = values.size();
    size_t nan_count = 0;
    if (n < bucketed_min_size || n > kMaxBucketedSize) {
        for (double v : values) nan_count += std::isnan(v);
        count_ = n - nan_count;
        return;
    }
    // Two tables, one for the even and one for the odd positions: along a run of one value
    // (flat stretches of returns are exactly 0.0) an increment then does not wait for the store
    // of the one just before it, and no branch depends on where runs end.
    counts_.assign(2 * kBuckets, 0);
    const auto tally = [&](uint32_t* table, double v) {
        if (std::isnan(v)) [[unlikely]] {
            ++nan_count;
            return;
        }
        ++table[bucket_of(order_key(v))];
    };
    uint32_t* const even = counts_.data();
    uint32_t* const odd = even + kBuckets;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        tally(even, values[i]);
        tally(odd, values[i + 1]);
    }
    if (i < n) tally(even, values[i]);
    count_ = n - nan_count;
}

size_t OrderStatistics::bucket_count(size_t bucket) const {
    return size_t{counts_[bucket]} + size_t{counts_[kBuckets + bucket]};
}

void OrderStatistics::select(std::span<const size_t> ranks, std::span<double> out) const {
    TW_REQUIRE(ranks.size() <= kMaxRanks, "too many ranks for one selection");
    TW_REQUIRE(out.size() == ranks.size(), "one output per rank");
    for (size_t r : ranks) TW_REQUIRE(r < count_, "selection index out of range");
    const size_t m = ranks.size();
    if (m == 0) return;

    std::array<WantedRank, kMaxRanks> wanted{};
    for (size_t i = 0; i < m; ++i) wanted[i] = {ranks[i], i};
    std::sort(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(m),
              [](const WantedRank& a, const WantedRank& b) { return a.rank < b.rank; });

    if (counts_.empty()) {
        std::vector<uint64_t> keys;
        keys.reserve(count_);
        for (double v : values_) {
            if (!std::isnan(v)) keys.push_back(order_key(v));
        }
        select_ascending(keys, std::span(wanted.data(), m), out);
        return;
    }

    // The bucket of each wanted rank, and its rank among that bucket's values. Ascending ranks
    // fall in ascending buckets, so one walk over the cumulative counts finds them all.
    std::array<uint32_t, kMaxRanks> buckets{};  // distinct wanted buckets, ascending
    std::array<size_t, kMaxRanks> slot_of_rank{};
    size_t slots = 0;
    size_t bucket = 0, below = 0;
    for (size_t i = 0; i < m; ++i) {
        while (below + bucket_count(bucket) <= wanted[i].rank) below += bucket_count(bucket++);
        if (slots == 0 || buckets[slots - 1] != bucket) buckets[slots++] = static_cast<uint32_t>(bucket);
        slot_of_rank[i] = slots - 1;
        wanted[i].rank -= below;
    }

    // One pass gathers the keys of the wanted buckets; the rest of the list is never copied. A
    // bit per bucket (8 KiB) keeps the test for the many values that are not wanted to one load.
    std::array<uint64_t, kBuckets / 64> wanted_bucket{};
    for (size_t s = 0; s < slots; ++s) wanted_bucket[buckets[s] / 64] |= uint64_t{1} << (buckets[s] % 64);
    std::array<std::vector<uint64_t>, kMaxRanks> keys;
    for (size_t s = 0; s < slots; ++s) keys[s].reserve(bucket_count(buckets[s]));
    for (double v : values_) {
        const uint64_t key = order_key(v);
        const uint32_t b = bucket_of(key);
        if (((wanted_bucket[b / 64] >> (b % 64)) & 1) != 0) [[unlikely]] {
            // The buckets of +-inf also hold the keys of some NaNs.
            if (std::isnan(v)) continue;
            size_t s = 0;
            while (buckets[s] != b) ++s;
            keys[s].push_back(key);
        }
    }

    for (size_t i = 0; i < m;) {
        size_t j = i;
        while (j < m && slot_of_rank[j] == slot_of_rank[i]) ++j;
        select_ascending(keys[slot_of_rank[i]], std::span(wanted.data() + i, j - i), out);
        i = j;
    }
}

QuantileRanks quantile_ranks(size_t n, double p) {
    TW_REQUIRE(n > 0, "quantile of an empty list");
    TW_REQUIRE(p >= 0.0 && p <= 1.0, "quantile outside [0, 1]");
    const double pos = p * static_cast<double>(n - 1);
    return {pos, static_cast<size_t>(std::floor(pos)), static_cast<size_t>(std::ceil(pos))};
}

double interpolate_quantile(const QuantileRanks& q, double a, double b) {
    if (q.lo == q.hi) return a;
    return a + (q.pos - static_cast<double>(q.lo)) * (b - a);
}

double select_nth_value(std::span<double> values, size_t k) {
    TW_REQUIRE(k < values.size(), "selection index out of range");
    // nth_element needs a strict weak order, which a NaN breaks.
    for (double v : values) TW_REQUIRE(!std::isnan(v), "NaN filtered above");
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(values.begin(), nth, values.end(),
                     [](double a, double b) { return order_key(a) < order_key(b); });
    return *nth;
}

double interpolated_quantile(std::span<const double> values, double p) {
    TW_REQUIRE(!values.empty(), "quantile of an empty list");
    TW_REQUIRE(p >= 0.0 && p <= 1.0, "quantile outside [0, 1]");
    const OrderStatistics stats(values);
    TW_REQUIRE(stats.count() == values.size(), "NaN filtered above");
    const QuantileRanks q = quantile_ranks(values.size(), p);
    const std::array<size_t, 2> ranks{q.lo, q.hi};
    std::array<double, 2> v{};
    stats.select(ranks, v);
    return interpolate_quantile(q, v[0], v[1]);
}

}  // namespace tw

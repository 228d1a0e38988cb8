// Exact order statistics and interpolated quantiles of double lists, found without sorting or
// copying the whole list.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw {

// Maps a non-NaN double onto an unsigned integer with the same order: -inf lowest, then the
// negatives, -0.0, +0.0, the positives, +inf highest. Only the two zeros are equal doubles with
// different keys; ranks counted in this order are therefore ranks of the usual order too, and
// they name one exact double even among zeros of both signs.
constexpr uint64_t order_key(double v) {
    // Negative: flip every bit (larger magnitudes sort lower); otherwise set the sign bit.
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63);
    return bits ^ (negative | uint64_t{1} << 63);
}

inline double from_order_key(uint64_t key) {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

// The histogram behind `OrderStatistics`, built one value at a time so that a caller can count
// a list while it writes it: the keys' top 16 bits, the NaNs, and the exact zeros, counted
// apart (they sit at known ranks, and flat stretches of returns are long runs of 0.0). A
// default histogram counts nothing (short lists are selected among without one).
class KeyHistogram {
public:
    static constexpr size_t kBuckets = size_t{1} << 16;  // by the top 16 bits of the key
    // The buckets of -0.0 (its highest key) and +0.0 (its lowest).
    static constexpr size_t kNegativeZeroBucket = kBuckets / 2 - 1;
    static constexpr size_t kPositiveZeroBucket = kBuckets / 2;
    static_assert(order_key(-0.0) >> 48 == kNegativeZeroBucket && order_key(0.0) >> 48 == kPositiveZeroBucket);

    // The counting state as plain values, so that a loop can copy it in, keep it in registers
    // and copy it back: the table it counts into (the histogram's) and the running counts.
    struct Tally {
        uint32_t* counts = nullptr;  // nonzero values per bucket
        size_t seen = 0, nan = 0;
        size_t negative_zeros = 0, positive_zeros = 0;

        // Counts value `position` of the list (0, 1, 2, ... in order; nothing without a table).
        [[gnu::always_inline]] void add(size_t position, double v) {
            if (counts == nullptr) return;
            seen = position + 1;
            const uint64_t bits = std::bit_cast<uint64_t>(v);
            if ((bits << 1) == 0) {
                negative_zeros += bits >> 63;
                positive_zeros += (bits >> 63) ^ 1;
                return;
            }
            if (std::isnan(v)) [[unlikely]] {
                ++nan;
                return;
            }
            ++counts[order_key(v) >> 48];
        }
        // Values first, first + 1, ... (`count` of them) all equal to v.
        void add_repeated(size_t first, size_t count, double v) {
            if (counts == nullptr || count == 0) return;
            seen = first + count;
            const uint64_t bits = std::bit_cast<uint64_t>(v);
            if ((bits << 1) == 0) {
                ((bits >> 63) != 0 ? negative_zeros : positive_zeros) += count;
            } else if (std::isnan(v)) {
                nan += count;
            } else {
                counts[order_key(v) >> 48] += static_cast<uint32_t>(count);
            }
        }
    };

    KeyHistogram() = default;
    KeyHistogram(KeyHistogram&&) = default;
    KeyHistogram& operator=(KeyHistogram&&) = default;
    // A histogram for a list of `size` values: counting when the list is long enough
    // (`bucketed_min_size`, at most kMaxBucketedSize values), else a histogram that counts nothing.
    static KeyHistogram for_size(size_t size, size_t bucketed_min_size);

    bool counting() const { return tally_.counts != nullptr; }
    // Counts the next value of the list.
    [[gnu::always_inline]] void add(double v) { tally_.add(tally_.seen, v); }
    Tally& tally() { return tally_; }

    size_t seen() const { return tally_.seen; }
    size_t nan_count() const { return tally_.nan; }
    size_t bucket_count(size_t bucket) const {
        size_t count = tally_.counts[bucket];
        if (bucket == kNegativeZeroBucket) count += tally_.negative_zeros;
        if (bucket == kPositiveZeroBucket) count += tally_.positive_zeros;
        return count;
    }
    // The ranks (in the order of `order_key`) of the exact zeros: -0.0 from `negative_from`, +0.0
    // from `positive_from` up to `end`. -0.0 is the highest key of its bucket, below it only
    // negatives; +0.0 the lowest of the next bucket.
    struct ZeroRanks {
        size_t negative_from, positive_from, end;
    };
    ZeroRanks zero_ranks() const;

private:
    std::vector<uint32_t> storage_;  // the table the tally counts into
    Tally tally_;
};

class RankSelection;

// Order statistics of the non-NaN values of a list read where it lies. Long lists are counted
// into a `KeyHistogram` (one pass, or the caller's own while it wrote the list); each selection
// then gathers only the values of the buckets that hold the wanted ranks and selects within
// those, and needs no values at all for ranks that fall among the exact zeros.
class OrderStatistics {
public:
    // Shorter lists skip the histogram (its fixed cost is that of selecting among a few thousand
    // values): their keys are copied whole and selected among. So do lists too long for the
    // histogram's 32-bit counts.
    static constexpr size_t kBucketedMinSize = 8192;
    static constexpr size_t kMaxBucketedSize = 0xFFFF'FFFF;
    // Ranks one `select` call takes.
    static constexpr size_t kMaxRanks = 4;

    // `values` must outlive the object. `bucketed_min_size` only exists so that tests can drive
    // short lists through the histogram path.
    explicit OrderStatistics(std::span<const double> values,
                             size_t bucketed_min_size = kBucketedMinSize);
    // Adopts the histogram (counting or not) of exactly `values`, counted in list order.
    OrderStatistics(std::span<const double> values, KeyHistogram histogram);

    // Number of non-NaN values.
    size_t count() const { return count_; }

    // out[i] = the value at position ranks[i] of the ascending order of `order_key` (so -0.0
    // before +0.0). At most kMaxRanks ranks, each below count(), in any order; `out` as long.
    void select(std::span<const size_t> ranks, std::span<double> out) const;

    // The same in three steps, for a caller that makes the gathering pass over the values itself
    // along with other work: `plan`, then, when the selection `needs_values`, `offer` every value
    // of the list in order, then `finish`.
    RankSelection plan(std::span<const size_t> ranks) const;

private:
    friend class RankSelection;
    std::span<const double> values_;
    size_t count_ = 0;
    KeyHistogram histogram_;
};

// A selection planned by `OrderStatistics::plan`.
class RankSelection {
public:
    bool needs_values() const { return gathering_; }

    // The next value of the list: its key is kept when it may hold a wanted rank.
    [[gnu::always_inline]] void offer(double v) {
        const uint64_t key = order_key(v);
        if (all_) {
            if (!std::isnan(v)) keys_[0].push_back(key);
            return;
        }
        const uint32_t b = static_cast<uint32_t>(key >> 48);
        if (((wanted_bucket_[b / 64] >> (b % 64)) & 1) != 0) [[unlikely]] {
            // The buckets of +-inf also hold the keys of some NaNs.
            if (std::isnan(v)) return;
            size_t s = 0;
            while (buckets_[s] != b) ++s;
            keys_[s].push_back(key);
        }
    }

    // `count` values in a row equal to v.
    void offer_repeated(double v, size_t count) {
        const uint64_t key = order_key(v);
        if (std::isnan(v)) return;
        if (all_) {
            keys_[0].insert(keys_[0].end(), count, key);
            return;
        }
        const uint32_t b = static_cast<uint32_t>(key >> 48);
        if (((wanted_bucket_[b / 64] >> (b % 64)) & 1) == 0) return;
        size_t s = 0;
        while (buckets_[s] != b) ++s;
        keys_[s].insert(keys_[s].end(), count, key);
    }

    // Writes the selected values, out[i] for ranks[i] of the plan.
    void finish(std::span<double> out);

private:
    friend class OrderStatistics;
    struct Wanted {
        size_t rank;  // within the list, then within its bucket
        size_t out;   // the output it fills
        size_t slot;  // the bucket slot it reads
        bool known;   // an exact zero: `value` holds it
        double value;
    };
    std::array<Wanted, OrderStatistics::kMaxRanks> wanted_{};
    size_t ranks_ = 0;
    bool gathering_ = false;
    bool all_ = false;  // short lists: every non-NaN key is kept, in slot 0
    std::array<uint32_t, OrderStatistics::kMaxRanks> buckets_{};  // distinct wanted buckets, ascending
    size_t slots_ = 0;
    // A bit per bucket (8 KiB) keeps the test for the many values that are not wanted to one load.
    std::array<uint64_t, KeyHistogram::kBuckets / 64> wanted_bucket_{};
    std::array<std::vector<uint64_t>, OrderStatistics::kMaxRanks> keys_;
};

// Positions of the quantile at level p in [0, 1] of n >= 1 ordered values: the interpolation
// point and the ranks below and above it (equal when it falls on a value).
struct QuantileRanks {
    double pos;
    size_t lo, hi;
};
QuantileRanks quantile_ranks(size_t n, double p);

// The quantile from the values at ranks lo and hi: a + (pos - lo) * (b - a), or a on a rank.
double interpolate_quantile(const QuantileRanks& q, double a, double b);

// The value at position k of the ascending order (-0.0 before +0.0); reorders `values` so that
// no value before k is greater and none after it is smaller. A NaN in `values` is a broken
// invariant.
double select_nth_value(std::span<double> values, size_t k);

// Linearly interpolated quantile (p in [0, 1]) of a non-empty, NaN-free list, left unchanged.
double interpolated_quantile(std::span<const double> values, double p);

}  // namespace tw

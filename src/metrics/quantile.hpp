// Exact order statistics and interpolated quantiles of double lists, found without sorting or
// copying the whole list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw {

// Maps a non-NaN double onto an unsigned integer with the same order: -inf lowest, then the
// negatives, -0.0, +0.0, the positives, +inf highest. Only the two zeros are equal doubles with
// different keys; ranks counted in this order are therefore ranks of the usual order too, and
// they name one exact double even among zeros of both signs.
inline uint64_t order_key(double v) {
    // Negative: flip every bit (larger magnitudes sort lower); otherwise set the sign bit.
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63);
    return bits ^ (negative | uint64_t{1} << 63);
}

inline double from_order_key(uint64_t key) {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

// Order statistics of the non-NaN values of a list read where it lies. Construction makes one
// pass (a histogram of the keys' top 16 bits); each `select` makes one more, keeping only the
// values of the buckets that hold the wanted ranks, and selects within those.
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

    // Number of non-NaN values.
    size_t count() const { return count_; }

    // out[i] = the value at position ranks[i] of the ascending order of `order_key` (so -0.0
    // before +0.0). At most kMaxRanks ranks, each below count(), in any order; `out` as long.
    void select(std::span<const size_t> ranks, std::span<double> out) const;

private:
    static constexpr size_t kBuckets = size_t{1} << 16;  // by the top 16 bits of the key
    size_t bucket_count(size_t bucket) const;

    std::span<const double> values_;
    size_t count_ = 0;
    // Values per bucket at even positions, then at odd positions; empty for short lists.
    std::vector<uint32_t> counts_;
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

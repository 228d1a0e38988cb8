/*
 * Implements exact selection of order statistics and interpolated quantiles on top of the key
 * histogram. A selection runs in three steps. `plan` sorts the wanted ranks. It settles ranks that
 * land on exact zeros from the counts alone, and maps the rest to the few buckets that hold them.
 * `offer` then gathers the keys of those buckets, and `finish` runs `nth_element` inside each
 * gathered bucket. Without a counting histogram, one slot keeps every non-NaN key and the ranks
 * are selected there.
 */
#include "metrics/quantile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/result.hpp"

namespace tw {

namespace {

// Fills out[w.out] for each wanted rank (ascending, all in `keys`) of `keys`, reordering them.
// Each selection leaves only larger-or-equal keys behind its rank, so the next one looks only
// there.
template <class Wanted>
void select_ascending(std::span<uint64_t> keys, std::span<const Wanted> wanted, std::span<double> out) {
    // `from` is the first key not yet placed. Because ranks ascend, each `nth_element` only needs
    // to search [from, end). A repeated rank, for example 3 then 3, skips the second partition:
    // after the first, `from` is 4, and the second rank just reads keys[3].
    size_t from = 0;
    for (const Wanted& w : wanted) {
        const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(w.rank);
        if (w.rank >= from) {
            std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(from), nth, keys.end());
            from = w.rank + 1;
        }
        out[w.out] = from_order_key(*nth);
    }
}

}  // namespace

KeyHistogram KeyHistogram::for_size(size_t size, size_t bucketed_min_size) {
    KeyHistogram h;
    // Counting starts at `bucketed_min_size` and stops at kMaxBucketedSize, so each bucket's count
    // stays within uint32_t.
    if (size >= bucketed_min_size && size <= OrderStatistics::kMaxBucketedSize) {
        h.storage_.assign(kBuckets, 0);
        h.tally_.counts = h.storage_.data();
    }
    return h;
}

KeyHistogram::ZeroRanks KeyHistogram::zero_ranks() const {
    // Example: 5 nonzero values up to that bucket, 2 negative zeros and 3 positive zeros give {5,
    // 7, 10}.
    size_t below = 0;  // the nonzero values up to the bucket of -0.0 are all below it
    for (size_t b = 0; b <= kNegativeZeroBucket; ++b) below += tally_.counts[b];
    return {below, below + tally_.negative_zeros, below + tally_.negative_zeros + tally_.positive_zeros};
}

OrderStatistics::OrderStatistics(std::span<const double> values, size_t bucketed_min_size)
    : OrderStatistics(values, [&] {
          KeyHistogram h = KeyHistogram::for_size(values.size(), bucketed_min_size);
          if (h.counting()) {
              for (double v : values) h.add(v);
          }
          return h;
      }()) {}

OrderStatistics::OrderStatistics(std::span<const double> values, KeyHistogram histogram)
    : values_(values), histogram_(std::move(histogram)) {
    // When the histogram counts, its NaN tally replaces a second scan of the values. `seen` guards
    // against pairing it with a different list.
    if (histogram_.counting()) {
        TW_REQUIRE(histogram_.seen() == values.size(), "histogram of another list");
        count_ = values.size() - histogram_.nan_count();
        return;
    }
    size_t nan_count = 0;
    for (double v : values) nan_count += std::isnan(v);
    count_ = values.size() - nan_count;
}

RankSelection OrderStatistics::plan(std::span<const size_t> ranks) const {
    TW_REQUIRE(ranks.size() <= kMaxRanks, "too many ranks for one selection");
    // Ranks index the non-NaN values only.
    for (size_t r : ranks) TW_REQUIRE(r < count_, "selection index out of range");
    RankSelection sel;
    const size_t m = ranks.size();
    sel.ranks_ = m;
    if (m == 0) return sel;
    for (size_t i = 0; i < m; ++i) sel.wanted_[i] = {ranks[i], i, 0, false, 0.0};
    // Each rank keeps `out`, so sorting changes nothing about where its result is written.
    std::sort(sel.wanted_.begin(), sel.wanted_.begin() + static_cast<std::ptrdiff_t>(m),
              [](const RankSelection::Wanted& a, const RankSelection::Wanted& b) { return a.rank < b.rank; });

    // No histogram: one slot gathers every non-NaN key.
    if (!histogram_.counting()) {
        sel.gathering_ = sel.all_ = true;
        sel.keys_[0].reserve(count_);
        sel.slots_ = 1;
        return sel;
    }

    // A rank among the exact zeros is known without looking at any value. The others: the bucket
    // of each, and its rank among that bucket's values. Ascending ranks fall in ascending buckets,
    // so one walk over the cumulative counts finds them all.
    const KeyHistogram& h = histogram_;
    const KeyHistogram::ZeroRanks zeros = h.zero_ranks();
    size_t bucket = 0, below = 0;
    for (size_t i = 0; i < m; ++i) {
        RankSelection::Wanted& w = sel.wanted_[i];
        if (w.rank >= zeros.negative_from && w.rank < zeros.end) {
            w.known = true;
            w.value = w.rank < zeros.positive_from ? -0.0 : 0.0;
            continue;
        }
        while (below + h.bucket_count(bucket) <= w.rank) below += h.bucket_count(bucket++);
        // Buckets come in ascending order, so a rank can only share the most recent slot. There
        // are at most kMaxRanks slots.
        if (sel.slots_ == 0 || sel.buckets_[sel.slots_ - 1] != bucket) {
            sel.buckets_[sel.slots_] = static_cast<uint32_t>(bucket);
            sel.keys_[sel.slots_].reserve(h.bucket_count(bucket));
            sel.wanted_bucket_[bucket / 64] |= uint64_t{1} << (bucket % 64);
            ++sel.slots_;
        }
        w.slot = sel.slots_ - 1;
        w.rank -= below;
    }
    // If every rank is a known zero, no pass over the values is needed.
    sel.gathering_ = sel.slots_ > 0;
    return sel;
}

void RankSelection::finish(std::span<double> out) {
    TW_REQUIRE(out.size() == ranks_, "one output per rank");
    // Known zeros first; then the ranks of each slot together, ascending within it.
    std::array<Wanted, OrderStatistics::kMaxRanks> pending{};
    size_t count = 0;
    for (size_t i = 0; i < ranks_; ++i) {
        if (wanted_[i].known) {
            out[wanted_[i].out] = wanted_[i].value;
        } else {
            pending[count++] = wanted_[i];
        }
    }
    for (size_t i = 0; i < count;) {
        size_t j = i;
        while (j < count && pending[j].slot == pending[i].slot) ++j;
        select_ascending<Wanted>(keys_[pending[i].slot], std::span(pending.data() + i, j - i), out);
        i = j;
    }
}

void OrderStatistics::select(std::span<const size_t> ranks, std::span<double> out) const {
    TW_REQUIRE(out.size() == ranks.size(), "one output per rank");
    RankSelection sel = plan(ranks);
    // Only the buckets marked by `plan` keep their keys, except in the short-list mode.
    if (sel.needs_values()) {
        for (double v : values_) sel.offer(v);
    }
    sel.finish(out);
}

QuantileRanks quantile_ranks(size_t n, double p) {
    TW_REQUIRE(n > 0, "quantile of an empty list");
    TW_REQUIRE(p >= 0.0 && p <= 1.0, "quantile outside [0, 1]");
    // Example: n = 5 and p = 0.3 give pos 1.2, lo 1, hi 2. p = 1 gives lo = hi = n - 1.
    const double pos = p * static_cast<double>(n - 1);
    return {pos, static_cast<size_t>(std::floor(pos)), static_cast<size_t>(std::ceil(pos))};
}

double interpolate_quantile(const QuantileRanks& q, double a, double b) {
    if (q.lo == q.hi) return a;
    // Example: a = 10, b = 20, pos 1.2, lo 1 gives 12.
    return a + (q.pos - static_cast<double>(q.lo)) * (b - a);
}

double select_nth_value(std::span<double> values, size_t k) {
    TW_REQUIRE(k < values.size(), "selection index out of range");
    // nth_element needs a strict weak order, which a NaN breaks.
    for (double v : values) TW_REQUIRE(!std::isnan(v), "NaN filtered above");
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(k);
    // Comparing by `order_key` places -0.0 before +0.0.
    std::nth_element(values.begin(), nth, values.end(),
                     [](double a, double b) { return order_key(a) < order_key(b); });
    return *nth;
}

double interpolated_quantile(std::span<const double> values, double p) {
    TW_REQUIRE(!values.empty(), "quantile of an empty list");
    TW_REQUIRE(p >= 0.0 && p <= 1.0, "quantile outside [0, 1]");
    const OrderStatistics stats(values);
    // If the non-NaN count equals the list size, the list holds no NaN.
    TW_REQUIRE(stats.count() == values.size(), "NaN filtered above");
    const QuantileRanks q = quantile_ranks(values.size(), p);
    const std::array<size_t, 2> ranks{q.lo, q.hi};
    std::array<double, 2> v{};
    stats.select(ranks, v);
    return interpolate_quantile(q, v[0], v[1]);
}

}  // namespace tw

/*
 * Merges several per-bar flag series into one by counting, at each bar, how many series are set
 * and comparing that count with a threshold. vote_flags does the counting in fixed blocks through
 * vote_into, with a counter width chosen from the number of series. sync checks that the series
 * share one length and turns a Rule into a threshold. rule_of maps a SyncMode to a Rule, swapping
 * All and Any for exits.
 */
#include "signals/synchronizer.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/result.hpp"

namespace tw {

namespace {
constexpr WordRows<SyncMode> kSyncModes = {
    {SyncMode::All, "all"}, {SyncMode::Any, "any"}, {SyncMode::Majority, "majority"}, {SyncMode::Master, "master"},
};
}  // namespace

constinit const EnumWords<SyncMode> kSyncModeWords{
    {"sync mode", kSyncModes}, Match::Exact, FallBackTo<SyncMode>{SyncMode::All}};

namespace {

// Counts per block of bars, so every series is read once, in order, into counters that stay in
// cache. The counter type is the narrowest that holds the number of series, and full blocks have
// a fixed length: both let the compiler vectorise the two loops.
constexpr size_t kVoteBlock = 4096;

template <class C, size_t L>
void count_block(C* __restrict counts, const uint8_t* __restrict flags) {
    for (size_t j = 0; j < L; ++j) counts[j] += flags[j] != 0 ? 1 : 0;
}
template <class C, size_t L>
void threshold_block(uint8_t* __restrict out, const C* __restrict counts, C threshold) {
    for (size_t j = 0; j < L; ++j) out[j] = counts[j] >= threshold ? 1 : 0;
}

// Full blocks of kVoteBlock bars go through the fixed-length loops, and the bars after the last
// full block are counted by the plain loops below. For example, n = 10000 gives two full blocks
// (bars 0 to 8191) and a tail of 1808 bars.
template <class C>
void vote_into(std::span<const std::span<const uint8_t>> series, size_t n, C threshold, uint8_t* out) {
    alignas(64) std::array<C, kVoteBlock> block;
    C* counts = block.data();
    size_t base = 0;
    for (; base + kVoteBlock <= n; base += kVoteBlock) {
        // The counters are reset for each block because one buffer is reused for every stretch of
        // bars.
        std::fill_n(counts, kVoteBlock, C{0});
        for (const auto& s : series) count_block<C, kVoteBlock>(counts, s.data() + base);
        threshold_block<C, kVoteBlock>(out + base, counts, threshold);
    }
    const size_t rest = n - base;
    std::fill_n(counts, rest, C{0});
    for (const auto& s : series) {
        for (size_t j = 0; j < rest; ++j) counts[j] += s[base + j] != 0 ? 1 : 0;
    }
    for (size_t j = 0; j < rest; ++j) out[base + j] = counts[j] >= threshold ? 1 : 0;
}

}  // namespace

BoolVec vote_flags(std::span<const std::span<const uint8_t>> series, size_t n, uint64_t threshold) {
    for (const auto& s : series) TW_REQUIRE(s.size() >= n, "vote_flags: a series is shorter than the bars");
    const uint64_t count = series.size();
    // A threshold of 0 is met at every bar, even when there are no series at all.
    if (threshold == 0) return BoolVec(n, 1);
    BoolVec out(n, 0);
    // When more series are required than exist, no bar can qualify, so the result stays all zeros.
    if (threshold > count) return out;
    // The counters only have to hold the number of series, since no count can exceed it. The
    // threshold is at most count here, so the narrowing casts keep its value; 300 series, for
    // example, use uint16_t.
    if (count <= UINT8_MAX) {
        vote_into<uint8_t>(series, n, static_cast<uint8_t>(threshold), out.data());
    } else if (count <= UINT16_MAX) {
        vote_into<uint16_t>(series, n, static_cast<uint16_t>(threshold), out.data());
    } else {
        vote_into<uint64_t>(series, n, threshold, out.data());
    }
    return out;
}

namespace {

enum class Rule : uint8_t { Every, AnyOne, AtLeastHalf, First };

BoolVec sync(std::span<const std::span<const uint8_t>> series, Rule rule) {
    // With no series there is no length to take, so the result is empty rather than n bars long.
    if (series.empty()) return {};
    const size_t n = series.front().size();
    for (const auto& s : series) {
        TW_REQUIRE(s.size() == n, "All signal arrays must have same length: expected " + std::to_string(n) +
                                      ", got " + std::to_string(s.size()));
    }
    const uint64_t count = series.size();
    switch (rule) {
        case Rule::Every:
            return vote_flags(series, n, count);
        case Rule::AnyOne:
            return vote_flags(series, n, 1);
        case Rule::AtLeastHalf:
            // This is at least half, rounded up: 5 series need 3 and 4 series need 2.
            return vote_flags(series, n, count - count / 2);
        case Rule::First:
        default:
            // Only the first series votes, with a threshold of 1, so the result is its flags as 0
            // or 1.
            return vote_flags(series.first(1), n, 1);
    }
}

// The vote of a mode; entries and exits differ only in All and Any, which swap.
Rule rule_of(SyncMode mode, bool exits) {
    switch (mode) {
        case SyncMode::Any:
            return exits ? Rule::Every : Rule::AnyOne;
        case SyncMode::Majority:
            return Rule::AtLeastHalf;
        case SyncMode::Master:
            return Rule::First;
        case SyncMode::All:
        default:
            return exits ? Rule::AnyOne : Rule::Every;
    }
}

}  // namespace

BoolVec sync_entries(std::span<const std::span<const uint8_t>> series, SyncMode mode) {
    return sync(series, rule_of(mode, false));
}

BoolVec sync_exits(std::span<const std::span<const uint8_t>> series, SyncMode mode) {
    return sync(series, rule_of(mode, true));
}

}  // namespace tw

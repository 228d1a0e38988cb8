#include "metrics/annualization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/time.hpp"

namespace tw {

namespace {
constexpr double kNanosPer365Days = 365.0 * kNsPerDay;
static_assert(kNanosPer365Days == 31'536'000'000'000'000.0, "exact in a double");

// b - a without signed overflow; steps wider than int64 saturate.
int64_t saturating_step(int64_t a, int64_t b) {
    int64_t d;
    if (__builtin_sub_overflow(b, a, &d)) {
        return b > a ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return d;
}

// The median of a list of steps from its two middle values (equal for an odd count).
double median_of_middle(int64_t lower, int64_t upper, size_t count) {
    if (count % 2 == 1) return static_cast<double>(upper);
    return (static_cast<double>(lower) + static_cast<double>(upper)) * 0.5;
}

// Selection over every positive step: for irregular spacing.
std::optional<double> median_by_selection(std::span<const int64_t> timestamps) {
    std::vector<int64_t> steps;
    steps.reserve(timestamps.size() - 1);
    for (size_t i = 0; i + 1 < timestamps.size(); ++i) {
        const int64_t step = saturating_step(timestamps[i], timestamps[i + 1]);
        if (step > 0) steps.push_back(step);
    }
    if (steps.empty()) return std::nullopt;
    const size_t m = steps.size();
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(m / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    const int64_t upper = *mid;
    const int64_t lower = m % 2 == 1 ? upper : *std::max_element(steps.begin(), mid);
    return median_of_middle(lower, upper, m);
}

// Distinct steps a regular series is expected to have (bar spacing, session and weekend gaps).
constexpr size_t kFewSteps = 16;

// How often each of a few distinct steps occurs. A small open-addressing table: no branch
// depends on how the steps follow one another, so irregular orders of a few steps cost no more
// than long runs of one. Counts for even and odd positions are kept apart, so that along a run
// an increment does not wait for the store of the one just before it.
class StepTally {
public:
    // Counts `count` occurrences of `step` (> 0) at `position`; false when it would be one
    // distinct step too many.
    bool add(int64_t step, size_t position, size_t count = 1) {
        size_t slot = home_slot(step);
        while (steps_[slot] != step) {
            if (steps_[slot] == 0) {
                if (distinct_ == kFewSteps) return false;
                steps_[slot] = step;
                ++distinct_;
                break;
            }
            slot = (slot + 1) % kSlots;
        }
        counts_[position % 2][slot] += count;
        return true;
    }

    struct Entry {
        int64_t step;
        size_t count;
    };
    // The distinct steps in ascending order, with their counts.
    std::vector<Entry> sorted() const {
        std::vector<Entry> entries;
        for (size_t slot = 0; slot < kSlots; ++slot) {
            if (steps_[slot] != 0) entries.push_back({steps_[slot], counts_[0][slot] + counts_[1][slot]});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.step < b.step; });
        return entries;
    }

private:
    static constexpr size_t kSlots = 64;  // at most a quarter full
    static size_t home_slot(int64_t step) {
        return static_cast<size_t>((static_cast<uint64_t>(step) * 0x9E3779B97F4A7C15ull) >> 58);
    }
    std::array<int64_t, kSlots> steps_{};  // 0: free
    std::array<std::array<size_t, kSlots>, 2> counts_{};
    size_t distinct_ = 0;
};

// Regular bars are checked this many steps at a time.
constexpr size_t kBlock = 8;

// Whether the kBlock steps after ts[0] are all exactly `step` (> 0), with one branch for all.
bool block_of_steps(const int64_t* ts, int64_t step) {
    bool all = true;
#pragma GCC unroll 8
    for (size_t k = 0; k < kBlock; ++k) {
        // An increasing pair whose wrapped difference is `step` is exactly `step` apart.
        all &= (ts[k + 1] > ts[k]) &
               (static_cast<uint64_t>(ts[k + 1]) - static_cast<uint64_t>(ts[k]) == static_cast<uint64_t>(step));
    }
    return all;
}

// Whether every step of the series is exactly `step` (> 0): regular bars, found in one pass
// before any tally. The wrapped differences are compared without a branch per step (the loop
// vectorises); they are all `step` exactly when the series is ts[0] + k x step modulo 2^64, and
// then it never went backwards when its true span is (n - 1) x step.
bool all_steps_are(std::span<const int64_t> ts, int64_t step) {
    constexpr size_t kChunk = 256;
    const auto* t = reinterpret_cast<const uint64_t*>(ts.data());
    const uint64_t want = static_cast<uint64_t>(step);
    const size_t steps = ts.size() - 1;
    size_t i = 0;
    // Whole chunks have a fixed trip count, which the compiler vectorises.
    for (; i + kChunk <= steps; i += kChunk) {
        uint64_t differ = 0;
        for (size_t k = 0; k < kChunk; ++k) differ |= (t[i + k + 1] - t[i + k]) ^ want;
        if (differ != 0) return false;
    }
    uint64_t differ = 0;
    for (; i < steps; ++i) differ |= (t[i + 1] - t[i]) ^ want;
    if (differ != 0) return false;
    const __int128 span = static_cast<__int128>(ts.back()) - static_cast<__int128>(ts.front());
    return span == static_cast<__int128>(steps) * static_cast<__int128>(step);
}

// The step at `position` of the ascending order of all tallied steps.
int64_t step_at(const std::vector<StepTally::Entry>& sorted, size_t position) {
    size_t below = 0, i = 0;
    while (below + sorted[i].count <= position) below += sorted[i++].count;
    return sorted[i].step;
}

}  // namespace

std::optional<double> median_positive_step(std::span<const int64_t> timestamps) {
    const size_t n = timestamps.size();
    if (n < 2) return std::nullopt;
    const int64_t first = saturating_step(timestamps[0], timestamps[1]);
    if (first > 0 && all_steps_are(timestamps, first)) return static_cast<double>(first);
    // Regular bars have a handful of distinct steps: they are tallied, and selection over every
    // step is only needed when the series turns out to have many.
    StepTally tally;
    size_t positive = 0;
    int64_t last = 0;  // the last positive step
    // Blocks of kBlock steps: one that only repeats the last step (regular bars) is counted at
    // once, any other step by step.
    for (size_t i = 0; i + 1 < n;) {
        if (last > 0 && i + kBlock < n && block_of_steps(&timestamps[i], last)) {
            tally.add(last, i, kBlock);
            positive += kBlock;
            i += kBlock;
            continue;
        }
        for (const size_t end = std::min(i + kBlock, n - 1); i < end; ++i) {
            const int64_t step = saturating_step(timestamps[i], timestamps[i + 1]);
            if (step <= 0) continue;
            if (!tally.add(step, i)) return median_by_selection(timestamps);
            ++positive;
            last = step;
        }
    }
    if (positive == 0) return std::nullopt;
    // The middle pair sits at ascending positions (m - 1) / 2 and m / 2, one value for odd m.
    const std::vector<StepTally::Entry> sorted = tally.sorted();
    return median_of_middle(step_at(sorted, (positive - 1) / 2), step_at(sorted, positive / 2), positive);
}

double resolve_periods_per_year(std::optional<double> explicit_periods,
                                std::span<const int64_t> timestamps, bool continuous,
                                double session_minutes, double fallback) {
    if (explicit_periods && *explicit_periods > 0.0) return *explicit_periods;
    const std::optional<double> median = median_positive_step(timestamps);
    if (!median) return fallback;
    if (*median >= static_cast<double>(kNsPerDay) || continuous || !(session_minutes > 0.0)) {
        return kNanosPer365Days / *median;
    }
    const double bars_per_session = session_minutes * 60.0 * static_cast<double>(kNsPerSecond) / *median;
    return std::fmax(bars_per_session, 1.0) * kTradingSessionsPerYear;
}

double configured_periods_per_year(std::optional<double> periods_per_year,
                                   std::optional<double> session_minutes,
                                   std::span<const int64_t> timestamps, double fallback) {
    const bool continuous = session_minutes.has_value() && *session_minutes <= 0.0;
    return resolve_periods_per_year(periods_per_year, timestamps, continuous,
                                    session_minutes.value_or(kNseSessionMinutes), fallback);
}

}  // namespace tw

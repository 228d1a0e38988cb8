#include "metrics/annualization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tw {

namespace {
constexpr double kNanosPerDay = 86'400'000'000'000.0;
constexpr double kNanosPer365Days = 31'536'000'000'000'000.0;
constexpr double kNanosPerSecond = 1'000'000'000.0;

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

// Distinct steps counted so far, each with how often it occurred.
class StepTally {
public:
    // False when the step would be one distinct step too many.
    bool add(int64_t step, size_t count) {
        size_t i = 0;
        while (i < size_ && entries_[i].step != step) ++i;
        if (i == size_) {
            if (size_ == kFewSteps) return false;
            entries_[size_++] = {step, 0};
        }
        entries_[i].count += count;
        return true;
    }

    // The step at `position` of the ascending order of all steps counted; sorts the entries.
    int64_t step_at(size_t position) {
        std::sort(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(size_),
                  [](const Entry& a, const Entry& b) { return a.step < b.step; });
        size_t below = 0, i = 0;
        while (below + entries_[i].count <= position) below += entries_[i++].count;
        return entries_[i].step;
    }

private:
    struct Entry {
        int64_t step;
        size_t count;
    };
    std::array<Entry, kFewSteps> entries_{};
    size_t size_ = 0;
};

}  // namespace

std::optional<double> median_positive_step(std::span<const int64_t> timestamps) {
    const size_t n = timestamps.size();
    if (n < 2) return std::nullopt;
    // Regular bars repeat a handful of steps in long runs: each run is measured in a tight loop
    // and tallied once; selection only when the series has too many distinct steps.
    StepTally tally;
    size_t positive = 0;
    for (size_t i = 0; i + 1 < n;) {
        const int64_t step = saturating_step(timestamps[i], timestamps[i + 1]);
        ++i;
        if (step <= 0) continue;
        // An increasing pair whose wrapped difference is `step` is exactly `step` apart.
        const auto spacing = static_cast<uint64_t>(step);
        size_t run = 1;
        while (i + 1 < n && timestamps[i + 1] > timestamps[i] &&
               static_cast<uint64_t>(timestamps[i + 1]) - static_cast<uint64_t>(timestamps[i]) == spacing) {
            ++run;
            ++i;
        }
        if (!tally.add(step, run)) return median_by_selection(timestamps);
        positive += run;
    }
    if (positive == 0) return std::nullopt;
    // The middle pair sits at ascending positions (m - 1) / 2 and m / 2, one value for odd m.
    const int64_t lower = tally.step_at((positive - 1) / 2);
    const int64_t upper = tally.step_at(positive / 2);
    return median_of_middle(lower, upper, positive);
}

double resolve_periods_per_year(std::optional<double> explicit_periods,
                                std::span<const int64_t> timestamps, bool continuous,
                                double session_minutes, double fallback) {
    if (explicit_periods && *explicit_periods > 0.0) return *explicit_periods;
    const std::optional<double> median = median_positive_step(timestamps);
    if (!median) return fallback;
    if (*median >= kNanosPerDay || continuous || !(session_minutes > 0.0)) {
        return kNanosPer365Days / *median;
    }
    const double bars_per_session = session_minutes * 60.0 * kNanosPerSecond / *median;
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

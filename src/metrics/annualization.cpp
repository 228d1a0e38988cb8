#include "metrics/annualization.hpp"

#include <algorithm>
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
}  // namespace

std::optional<double> median_positive_step(std::span<const int64_t> timestamps) {
    if (timestamps.size() < 2) return std::nullopt;
    std::vector<int64_t> steps;
    steps.reserve(timestamps.size() - 1);
    for (size_t i = 0; i + 1 < timestamps.size(); ++i) {
        const int64_t step = saturating_step(timestamps[i], timestamps[i + 1]);
        if (step > 0) steps.push_back(step);
    }
    if (steps.empty()) return std::nullopt;
    // Selection instead of a full sort: same middle values, linear on average.
    const size_t m = steps.size();
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(m / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    const int64_t upper = *mid;
    if (m % 2 == 1) return static_cast<double>(upper);
    const int64_t lower = *std::max_element(steps.begin(), mid);
    return (static_cast<double>(lower) + static_cast<double>(upper)) * 0.5;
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

// Annualisation factor of a run: explicit, or inferred from the bar spacing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tw {

inline constexpr double kNseSessionMinutes = 375.0;
inline constexpr double kTradingSessionsPerYear = 252.0;
// Fallbacks when the spacing cannot be inferred: the full metrics use calendar days, the
// basket/options/pairs/multi runners trading days.
inline constexpr double kMetricsFallbackPeriods = 365.0;
inline constexpr double kRunnerFallbackPeriods = 252.0;
// What `legacy_annualization` pins the full metrics to.
inline constexpr double kLegacyPeriodsPerYear = 365.0;

// Median of the strictly positive steps between consecutive timestamps (ns), as f64; the mean of
// the two middle steps for an even count. Absent with no positive step.
std::optional<double> median_positive_step(std::span<const int64_t> timestamps);

// 1. explicit when present and > 0;
// 2. fallback when no positive step exists;
// 3. daily or slower bars, a continuous market or no positive session length: 365 days of
//    nanoseconds per median step;
// 4. intraday: max(bars per session, 1) x 252 sessions.
double resolve_periods_per_year(std::optional<double> explicit_periods,
                                std::span<const int64_t> timestamps, bool continuous,
                                double session_minutes, double fallback);

// The same, with the arguments derived from the configured values: an unset session length is an
// NSE session, a set one <= 0 marks a continuous (24x7) market. Callers pass
// `cfg.periods_per_year` and `cfg.session_minutes` of their RunConfig.
double configured_periods_per_year(std::optional<double> periods_per_year,
                                   std::optional<double> session_minutes,
                                   std::span<const int64_t> timestamps, double fallback);

}  // namespace tw

// The result of one run (`EngineResult`, what every runner and session produces) and the
// per-attribute rules and text forms through which the Python result classes show it. Those
// classes hold these records themselves and convert each attribute when it is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "portfolio/metrics.hpp"

namespace tw {

// What a run or a session hands back; the Python BacktestResult owns it as it is.
struct EngineResult {
    MetricsRecord metrics;
    std::vector<double> equity_curve;    // account value per bar
    std::vector<double> drawdown_curve;  // percent below the running peak, per bar
    std::vector<TradeRecord> trades;     // in closing order
    std::vector<double> returns;         // per-bar fractional returns
    std::vector<OrderView> orders;       // submission order; empty without typed orders
};

// The six ratios that divide by a quantity that may be zero (sortino, calmar, omega, profit
// factor, payoff, recovery) come out infinite or NaN; Python shows those as None rather than as
// a misleading float. Every other figure passes through as it is.
std::optional<double> finite_or_none(double x);

// Text forms of the reprs.
std::string fmt_backtest_result(const EngineResult& r);
std::string fmt_backtest_metrics(const MetricsRecord& m);
std::string fmt_trade(const TradeRecord& t);
std::string fmt_order(const OrderView& o);

}  // namespace tw

// Rebalance-policy simulation: the argument and panel checks, one trading date's legs, the run.
#include "analytics/rebalance.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/lanes.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

namespace tw {
namespace {

using Fail = Err<RebalanceError>;

Fail plain(std::string text) { return Fail{RebalanceError{UserError{std::move(text)}}}; }
Fail portfolio(PortfolioError e) { return Fail{RebalanceError{std::move(e)}}; }
Fail degenerate(std::string detail) { return portfolio(PortfolioError{PortfolioError::DegenerateInput{std::move(detail)}}); }

// A whole float >= 1 as a count; values beyond the integer range saturate.
uint64_t whole_to_u64(double x) {
    constexpr double kTwo64 = 18446744073709551616.0;
    return x >= kTwo64 ? UINT64_MAX : static_cast<uint64_t>(x);
}

// x - x is 0 for a finite value and NaN for an infinite or NaN one.
const auto non_finite = [](auto x) { return x - x != x - x; };

// What the panel scans find (the lane kernels scan, check_arguments reports).
// Positions of the first non-finite and of the first non-positive price (the size when none).
struct PriceScan {
    size_t non_finite, non_positive;
};
// The position of the first non-finite weight (the size when none) and the first row, in date
// order, with a weight below -1e-12 or a sum (in asset order, from -0.0) above 1.000000001, as
// (row, sum).
struct TargetScan {
    size_t non_finite;
    std::optional<std::pair<size_t, double>> bad_row;
};
struct PanelScans {
    PriceScan prices;
    TargetScan targets;
};

// The holdings and one date's legs, each by asset.
struct LegBook {
    std::vector<double> shares, value, total, brokerage;  // value: signed, positive for a buy
    explicit LegBook(size_t n) : shares(n, 0.0), value(n), total(n), brokerage(n) {}
};

// A trading date's sums, each taken in asset order.
struct DateSums {
    double brokerage = 0.0, regulatory = 0.0, notional = 0.0;
    double held = 0.0, held_next = 0.0;  // the holdings after the trades at this date's and the next date's prices
    uint64_t legs = 0, sells = 0;
};

// The inputs of one trading date.
struct TradingDate {
    size_t cols;
    const double *p, *p_next, *w;  // this date's prices, the next date's, this date's targets
    double equity, min_trade;
};

}  // namespace
}  // namespace tw

// The scans and one trading date's legs, built for the baseline and for AVX2.
#define TW_LANE_KERNEL "analytics/rebalance_lanes-inl.hpp"
#include "core/lane_builds.hpp"

namespace tw {
namespace {

// Both scans with the widest lanes that may run here; the answers are the same.
PanelScans scan(const RebalancePanels& panels) { return TW_WIDEST(scan_panels(panels)); }

Fail non_finite_at(PanelView m, size_t k) {
    return portfolio(PortfolioError{PortfolioError::NonFinite{k / m.cols, k % m.cols}});
}

// What the checks leave to the run.
struct RunPlan {
    uint64_t every_n = 0;  // trade on dates t with t mod every_n = 0; 0 under a band
    double band = 0.0;
    IndianSchedule schedule;
};

Result<RunPlan, RebalanceError> check_arguments(const RebalancePanels& panels, const RebalanceSettings& a) {
    const PanelView prices = panels.prices, targets = panels.target_weights;
    if (targets.rows != prices.rows || targets.cols != prices.cols) {
        return plain("target_weights shape " + std::to_string(targets.rows) + "x" + std::to_string(targets.cols) +
                     " differs from prices " + std::to_string(prices.rows) + "x" + std::to_string(prices.cols));
    }
    auto policy = parse_rebalance_policy(a.policy, a.policy_param);
    if (!policy.ok()) return plain(std::move(policy).error().text);
    auto segment = parse_cost_segment(a.segment);
    if (!segment.ok()) return plain(std::move(segment).error().text);
    const PanelScans scans = scan(panels);
    const PriceScan& price_scan = scans.prices;
    if (price_scan.non_finite < prices.size()) return non_finite_at(prices, price_scan.non_finite);
    const TargetScan& target_scan = scans.targets;
    if (target_scan.non_finite < targets.size()) return non_finite_at(targets, target_scan.non_finite);

    const size_t cols = prices.cols;
    if (prices.rows == 0 || cols == 0) return degenerate("empty panel");
    if (const size_t k = price_scan.non_positive; k < prices.size()) {
        return degenerate("non-positive price " + fmt_plain(prices.values[k]) + " at row " + std::to_string(k / cols) +
                          ", col " + std::to_string(k % cols));
    }
    if (const auto& row = target_scan.bad_row) {
        return degenerate("target weights on date " + std::to_string(row->first) +
                          " must be long-only and sum <= 1 (sum " + fmt_6dp(row->second) + ")");
    }
    if (!(a.initial_capital > 0.0 && std::isfinite(a.initial_capital))) {
        return degenerate("initial_capital must be > 0, got " + fmt_plain(a.initial_capital));
    }
    // NaN is refused too: a NaN charge would turn every later equity into NaN, and a NaN minimum
    // would silently trade every leg.
    if (!(a.dp_charge_per_isin >= 0.0) || !(a.min_trade_value >= 0.0)) {
        return degenerate("dp_charge_per_isin and min_trade_value must be >= 0");
    }
    if (!(a.periods_per_year > 0.0 && std::isfinite(a.periods_per_year))) {
        return degenerate("periods_per_year must be > 0, got " + fmt_plain(a.periods_per_year));
    }
    RunPlan plan{0, 0.0, indian_schedule(*segment)};
    if (const auto* band = std::get_if<RebalancePolicy::Band>(&policy->kind)) {
        if (!(band->band > 0.0 && std::isfinite(band->band))) return degenerate("Band band must be a positive finite fraction");
        plan.band = band->band;
    } else {
        plan.every_n = std::get<RebalancePolicy::Calendar>(policy->kind).every_n;
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------
// One trading date.

// The four-lane build where it may run; the values are the same.
DateSums trade(const TradingDate& d, const IndianSchedule& rates, LegBook& book, double& cash) {
    return TW_WIDEST(trade_date(d, rates, book, cash));
}

// Whether the policy trades on date t: the calendar's dates, or under a band date 0 and every
// date on which half the summed weight drift exceeds the band.
bool trades_on(const RunPlan& plan, size_t t, size_t cols, const double* shares, const double* p, const double* w,
               double equity) {
    if (plan.every_n > 0) return t % plan.every_n == 0;
    if (t == 0) return true;
    double drift = 0.0;
    for (size_t j = 0; j < cols; ++j) drift += std::fabs(shares[j] * p[j] / equity - w[j]);
    return 0.5 * drift > plan.band;
}

double holdings_value(const std::vector<double>& shares, const double* p) {
    double v = 0.0;
    for (size_t j = 0; j < shares.size(); ++j) v += shares[j] * p[j];
    return v;
}

// ---------------------------------------------------------------------------------------------
// The run.

// Every date in order; returns the total of the costs charged.
double run_dates(const RebalancePanels& panels, const RebalanceSettings& a, const RunPlan& plan,
                 RebalanceSimResult& out) {
    const size_t rows = panels.prices.rows, cols = panels.prices.cols;
    LegBook book(cols);
    double cash = a.initial_capital;
    double total_cost = 0.0;
    // The holdings at the current date's prices, carried over from the previous date's pass.
    double holdings = holdings_value(book.shares, panels.prices.row(0));
    for (size_t t = 0; t < rows; ++t) {
        const double* p = panels.prices.row(t);
        const double* w = panels.target_weights.row(t);
        // The next date's prices (this date's again on the last one, whose sum goes unused).
        const double* p_next = t + 1 < rows ? p + cols : p;
        const double equity = cash + holdings;
        if (!trades_on(plan, t, cols, book.shares.data(), p, w, equity)) {
            out.equity_curve[t] = equity;  // nothing changed since step 1
            holdings = holdings_value(book.shares, p_next);
            continue;
        }
        const DateSums s = trade(TradingDate{cols, p, p_next, w, equity, a.min_trade_value}, plan.schedule, book, cash);
        if (s.legs > 0) {
            const double dp = static_cast<double>(s.sells) * a.dp_charge_per_isin;
            out.cost_dp[t] = dp;
            out.cost_regulatory[t] = s.regulatory;
            out.cost_brokerage[t] = s.brokerage;
            cash -= dp;
            out.turnover[t] = (s.notional / equity) * 0.5;
            total_cost += s.regulatory + s.brokerage + dp;
            out.n_trades += static_cast<uint32_t>(s.legs);
            ++out.n_rebalances;
        }
        out.equity_curve[t] = cash + s.held;
        holdings = s.held_next;
    }
    return total_cost;
}

}  // namespace

std::string RebalanceError::message() const {
    return std::visit([](const auto& e) { return std::string(e.message()); }, kind);
}

namespace {
constexpr WordRows<RebalancePolicy> kRebalancePolicies = {
    {RebalancePolicy{RebalancePolicy::Calendar{}}, "calendar"},
    {RebalancePolicy{RebalancePolicy::Band{}}, "band"},
};
}  // namespace

constinit const EnumWords<RebalancePolicy> kRebalancePolicyWords{
    {"rebalance policy", kRebalancePolicies}, Match::AsciiFolded,
    RefuseWith{"unknown policy '", Shown::Matched, "'; expected 'calendar' or 'band'"}};

Result<RebalancePolicy> parse_rebalance_policy(std::string_view policy, double policy_param) {
    TW_ASSIGN_OR_RETURN(const RebalancePolicy word, parse_word(kRebalancePolicyWords, policy));
    if (std::holds_alternative<RebalancePolicy::Band>(word.kind))
        return RebalancePolicy{RebalancePolicy::Band{policy_param}};
    if (!(policy_param >= 1.0 && std::isfinite(policy_param) && std::trunc(policy_param) == policy_param)) {
        return user_error("calendar policy_param must be a whole number >= 1, got " + fmt_plain(policy_param));
    }
    return RebalancePolicy{RebalancePolicy::Calendar{whole_to_u64(policy_param)}};
}

Result<RebalanceSimResult, RebalanceError> simulate_rebalance_policy(const RebalancePanels& panels,
                                                                     const RebalanceSettings& settings) {
    TW_ASSIGN_OR_RETURN(const RunPlan plan, check_arguments(panels, settings));
    const size_t rows = panels.prices.rows;
    RebalanceSimResult out;
    for (std::vector<double>* series : {&out.equity_curve, &out.turnover, &out.cost_regulatory, &out.cost_brokerage,
                                        &out.cost_dp}) {
        series->assign(rows, 0.0);
    }
    const double total_cost = run_dates(panels, settings, plan, out);

    double equity_sum = -0.0;
    for (double e : out.equity_curve) equity_sum += e;
    const double mean_equity = equity_sum / static_cast<double>(rows);
    const double years = static_cast<double>(rows) / settings.periods_per_year;
    if (!(mean_equity > 0.0 && years > 0.0)) return degenerate("average equity or horizon not positive; cost drag undefined");
    out.total_cost_drag_annualized = total_cost / mean_equity / years;
    return out;
}

Result<RebalanceSimResult, RebalanceError> simulate_rebalance_policy(const RebalanceArgs& args) {
    return simulate_rebalance_policy(RebalancePanels{args.prices.view(), args.target_weights.view()}, args);
}

}  // namespace tw

#include "analytics/rebalance.hpp"

#include <cmath>
#include <utility>

#include "core/pair.hpp"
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

// First non-finite value in row-major order.
const double* first_non_finite(const RowMajorMatrix& m) {
    for (const double& v : m.values) {
        if (!std::isfinite(v)) return &v;
    }
    return nullptr;
}

Fail non_finite_at(const RowMajorMatrix& m, const double* v) {
    const auto k = static_cast<uint64_t>(v - m.values.data());
    return portfolio(PortfolioError{PortfolioError::NonFinite{k / m.cols, k % m.cols}});
}

}  // namespace

std::string RebalanceError::message() const {
    return std::visit([](const auto& e) { return std::string(e.message()); }, kind);
}

Result<RebalancePolicy> parse_rebalance_policy(std::string_view policy, double policy_param) {
    const std::string name = ascii_lower(policy);
    if (name == "band") return RebalancePolicy{RebalancePolicy::Band{policy_param}};
    if (name == "calendar") {
        if (!(policy_param >= 1.0 && std::isfinite(policy_param) && std::trunc(policy_param) == policy_param)) {
            return user_error("calendar policy_param must be a whole number >= 1, got " + fmt_plain(policy_param));
        }
        return RebalancePolicy{RebalancePolicy::Calendar{whole_to_u64(policy_param)}};
    }
    return user_error("unknown policy '" + name + "'; expected 'calendar' or 'band'");
}

Result<RebalanceSimResult, RebalanceError> simulate_rebalance_policy(const RebalanceArgs& a) {
    const RowMajorMatrix& prices = a.prices;
    const RowMajorMatrix& targets = a.target_weights;
    if (targets.rows != prices.rows || targets.cols != prices.cols) {
        return plain("target_weights shape " + std::to_string(targets.rows) + "x" + std::to_string(targets.cols) +
                     " differs from prices " + std::to_string(prices.rows) + "x" + std::to_string(prices.cols));
    }
    auto policy = parse_rebalance_policy(a.policy, a.policy_param);
    if (!policy.ok()) return plain(std::move(policy).error().text);
    auto segment = parse_cost_segment(a.segment);
    if (!segment.ok()) return plain(std::move(segment).error().text);
    if (const double* v = first_non_finite(prices)) return non_finite_at(prices, v);
    if (const double* v = first_non_finite(targets)) return non_finite_at(targets, v);

    const size_t rows = prices.rows, cols = prices.cols;
    if (rows == 0 || cols == 0) return degenerate("empty panel");
    for (size_t k = 0; k < prices.values.size(); ++k) {
        const double p = prices.values[k];
        if (!(p > 0.0)) {
            return degenerate("non-positive price " + fmt_plain(p) + " at row " + std::to_string(k / cols) + ", col " +
                              std::to_string(k % cols));
        }
    }
    for (size_t t = 0; t < rows; ++t) {
        const double* w = targets.values.data() + t * cols;
        double sum = -0.0;
        bool short_weight = false;
        for (size_t j = 0; j < cols; ++j) {
            sum += w[j];
            short_weight = short_weight || w[j] < -1e-12;
        }
        if (short_weight || sum > 1.000000001) {
            return degenerate("target weights on date " + std::to_string(t) + " must be long-only and sum <= 1 (sum " +
                              fmt_6dp(sum) + ")");
        }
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
    const auto* band = std::get_if<RebalancePolicy::Band>(&policy->kind);
    if (band && !(band->band > 0.0 && std::isfinite(band->band))) {
        return degenerate("Band band must be a positive finite fraction");
    }
    const uint64_t every_n = band ? 0 : std::get<RebalancePolicy::Calendar>(policy->kind).every_n;
    const IndianSegment seg = *segment;

    RebalanceSimResult out;
    out.equity_curve.assign(rows, 0.0);
    out.turnover.assign(rows, 0.0);
    out.cost_regulatory.assign(rows, 0.0);
    out.cost_brokerage.assign(rows, 0.0);
    out.cost_dp.assign(rows, 0.0);
    std::vector<double> shares(cols, 0.0);
    // One date's legs: signed value, shares after the leg, total cost, brokerage.
    std::vector<double> leg_v(cols), moved(cols), leg_total_cost(cols), leg_brokerage(cols);
    double cash = a.initial_capital;
    double total_cost = 0.0;

    const IndianSchedule& schedule = indian_schedule(seg);
    auto holdings_value = [&](const double* p) {
        double v = 0.0;
        for (size_t j = 0; j < cols; ++j) v += shares[j] * p[j];
        return v;
    };

    // The holdings at the current date's prices, carried over from the previous date's pass.
    double holdings = holdings_value(prices.values.data());
    for (size_t t = 0; t < rows; ++t) {
        const double* p = prices.values.data() + t * cols;
        const double* w = targets.values.data() + t * cols;
        // The next date's prices (this date's again on the last one, whose sum goes unused).
        const double* p_next = t + 1 < rows ? p + cols : p;
        const double equity = cash + holdings;

        bool trade;
        if (band) {
            trade = t == 0;
            if (!trade) {
                double drift = 0.0;
                for (size_t j = 0; j < cols; ++j) drift += std::fabs(shares[j] * p[j] / equity - w[j]);
                trade = 0.5 * drift > band->band;
            }
        } else {
            trade = t % every_n == 0;
        }
        if (!trade) {
            out.equity_curve[t] = equity;  // nothing changed since step 1
            holdings = holdings_value(p_next);
            continue;
        }

        // Every asset in order, with the equity fixed at its pre-trade value. The legs do not
        // depend on each other, so they are sized and priced first, two at a time and then without
        // branches; the loop after that takes cash and the date's sums through them in asset order.
        // A skipped leg (v = 0 or below the minimum) carries exact zeros, which leave cash and the
        // sums unchanged.
        const Pair equity2 = splat(equity);
        size_t j = 0;
        for (; j + 2 <= cols; j += 2) {
            const Pair held2 = load_pair(shares.data() + j), p2 = load_pair(p + j);
            const Pair v = load_pair(w + j) * equity2 - held2 * p2;
            store_pair(leg_v.data() + j, v);
            store_pair(moved.data() + j, held2 + v / p2);
        }
        for (; j < cols; ++j) {
            const double v = w[j] * equity - shares[j] * p[j];
            leg_v[j] = v;
            moved[j] = shares[j] + v / p[j];
        }
        uint64_t legs = 0, sells = 0;
        for (j = 0; j < cols; ++j) {
            const double v = leg_v[j];
            const double size = std::fabs(v);
            const bool keep = (v != 0.0) & !(size < a.min_trade_value);
            const CostBreakdown c = indian_fill_costs(schedule, v > 0.0, size);
            shares[j] = keep ? moved[j] : shares[j];
            leg_v[j] = detail::keep_if(keep, v);
            leg_total_cost[j] = detail::keep_if(keep, indian_fill_total(c));
            leg_brokerage[j] = detail::keep_if(keep, c.brokerage);
            legs += keep;
            sells += keep & (v < 0.0);
        }
        double brokerage = 0.0, regulatory = 0.0, notional = 0.0, held = 0.0, held_next = 0.0;
        for (j = 0; j < cols; ++j) {
            cash = cash - leg_v[j] - leg_total_cost[j];
            brokerage += leg_brokerage[j];
            regulatory += leg_total_cost[j] - leg_brokerage[j];
            notional += std::fabs(leg_v[j]);
            // The holdings after the trades at this date's and the next date's prices.
            held += shares[j] * p[j];
            held_next += shares[j] * p_next[j];
        }
        if (legs > 0) {
            const double dp = static_cast<double>(sells) * a.dp_charge_per_isin;
            out.cost_dp[t] = dp;
            out.cost_regulatory[t] = regulatory;
            out.cost_brokerage[t] = brokerage;
            cash -= dp;
            out.turnover[t] = (notional / equity) * 0.5;
            total_cost += regulatory + brokerage + dp;
            out.n_trades += static_cast<uint32_t>(legs);
            ++out.n_rebalances;
        }
        out.equity_curve[t] = cash + held;
        holdings = held_next;
    }

    double equity_sum = -0.0;
    for (double e : out.equity_curve) equity_sum += e;
    const double mean_equity = equity_sum / static_cast<double>(rows);
    const double years = static_cast<double>(rows) / a.periods_per_year;
    if (!(mean_equity > 0.0 && years > 0.0)) return degenerate("average equity or horizon not positive; cost drag undefined");
    out.total_cost_drag_annualized = total_cost / mean_equity / years;
    return out;
}

}  // namespace tw

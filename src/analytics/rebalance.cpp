#include "analytics/rebalance.hpp"

#include <cmath>
#include <optional>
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

// x - x is 0 for a finite value and NaN for an infinite or NaN one.
const auto non_finite = [](auto x) { return x - x != x - x; };

// The panel checks read each panel once: large panels come from memory, not from cache.

// Positions of the first non-finite and of the first non-positive price (the size when none).
// Scanned two values at a time; from the pair holding the first bad value on, one by one.
struct PriceScan {
    size_t non_finite, non_positive;
};
PriceScan scan_prices(const std::vector<double>& v) {
    const size_t n = v.size();
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const Pair x = load_pair(v.data() + k);
        if (lanes::any(non_finite(x) | (x <= splat(0.0)))) break;
    }
    PriceScan out{n, n};
    for (; k < n && out.non_finite == n; ++k) {
        if (non_finite(v[k])) out.non_finite = k;
        if (out.non_positive == n && v[k] <= 0.0) out.non_positive = k;
    }
    return out;
}

// The position of the first non-finite weight (the size when none) and the first row, in date
// order, with a weight below -1e-12 or a sum (in asset order, from -0.0) above 1.000000001, as
// (row, sum). Four rows are summed side by side so that their sums do not wait on each other.
struct TargetScan {
    size_t non_finite;
    std::optional<std::pair<size_t, double>> bad_row;
};
TargetScan scan_targets(const RowMajorMatrix& targets) {
    const size_t rows = targets.rows, cols = targets.cols;
    TargetScan out{targets.values.size(), std::nullopt};
    // A row's probe sums x - x: NaN once the row holds a non-finite weight. Returns true when the
    // scan can stop (the first non-finite weight is found).
    auto finish_row = [&](size_t t, double sum, bool short_weight, double probe) {
        const double* w = targets.values.data() + t * cols;
        if (probe != 0.0) {
            size_t j = 0;
            while (!non_finite(w[j])) ++j;
            out.non_finite = t * cols + j;
            return true;
        }
        if (!out.bad_row && (short_weight || sum > 1.000000001)) out.bad_row = std::pair{t, sum};
        return false;
    };
    size_t t = 0;
    for (; t + 4 <= rows; t += 4) {
        const double* w = targets.values.data() + t * cols;
        double sum0 = -0.0, sum1 = -0.0, sum2 = -0.0, sum3 = -0.0;
        double probe0 = 0.0, probe1 = 0.0, probe2 = 0.0, probe3 = 0.0;
        bool neg0 = false, neg1 = false, neg2 = false, neg3 = false;
        for (size_t j = 0; j < cols; ++j) {
            const double x0 = w[j], x1 = w[cols + j], x2 = w[2 * cols + j], x3 = w[3 * cols + j];
            sum0 += x0, sum1 += x1, sum2 += x2, sum3 += x3;
            probe0 += x0 - x0, probe1 += x1 - x1, probe2 += x2 - x2, probe3 += x3 - x3;
            neg0 = neg0 | (x0 < -1e-12), neg1 = neg1 | (x1 < -1e-12);
            neg2 = neg2 | (x2 < -1e-12), neg3 = neg3 | (x3 < -1e-12);
        }
        if (finish_row(t, sum0, neg0, probe0) || finish_row(t + 1, sum1, neg1, probe1) ||
            finish_row(t + 2, sum2, neg2, probe2) || finish_row(t + 3, sum3, neg3, probe3)) {
            return out;
        }
    }
    for (; t < rows; ++t) {
        const double* w = targets.values.data() + t * cols;
        double sum = -0.0, probe = 0.0;
        bool neg = false;
        for (size_t j = 0; j < cols; ++j) {
            sum += w[j];
            probe += w[j] - w[j];
            neg = neg | (w[j] < -1e-12);
        }
        if (finish_row(t, sum, neg, probe)) return out;
    }
    return out;
}

Fail non_finite_at(const RowMajorMatrix& m, size_t k) {
    return portfolio(PortfolioError{PortfolioError::NonFinite{k / m.cols, k % m.cols}});
}

// The holdings and one date's legs, each by asset.
struct LegBook {
    std::vector<double> shares, value, total, brokerage;  // value: signed, positive for a buy
    explicit LegBook(size_t n) : shares(n, 0.0), value(n), total(n), brokerage(n) {}
};

template <class D>
D load_as(const double* p) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return *p;
    } else {
        return load_pair(p);
    }
}
template <class D>
void store_as(double* p, D v) {
    if constexpr (sizeof(D) == sizeof(double)) {
        *p = v;
    } else {
        store_pair(p, v);
    }
}

// Sizes and prices the legs of the asset at j (D = double) or of the two at j, j + 1 (D = Pair),
// without branches: v = w x equity - shares x price; a leg is skipped when v = 0 or |v| is below
// the minimum, and then records exact zeros (value, cost, brokerage), which leave cash and the
// date's sums unchanged when the caller adds them in asset order.
template <class D>
void price_legs(size_t j, const double* p, const double* w, double equity, double min_trade,
                const IndianSchedule& schedule, LegBook& b, uint64_t& legs, uint64_t& sells) {
    const D zero = lanes::constant<D>(0.0);
    const D held = load_as<D>(b.shares.data() + j), price = load_as<D>(p + j);
    const D v = load_as<D>(w + j) * lanes::constant<D>(equity) - held * price;
    const D size = lanes::magnitude(v);
    const auto keep = lanes::and_not(v != zero, size < lanes::constant<D>(min_trade));
    const IndianLegParts<D> c = indian_leg_parts(schedule, v > zero, size);
    const D moved = held + v / price;
    store_as(b.shares.data() + j, keep ? moved : held);
    store_as(b.value.data() + j, lanes::keep_if(keep, v));
    store_as(b.total.data() + j, lanes::keep_if(keep, c.total()));
    store_as(b.brokerage.data() + j, lanes::keep_if(keep, c.brokerage));
    legs += lanes::count(keep);
    sells += lanes::count(keep & (v < zero));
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
    const PriceScan price_scan = scan_prices(prices.values);
    if (price_scan.non_finite < prices.values.size()) return non_finite_at(prices, price_scan.non_finite);
    const TargetScan target_scan = scan_targets(targets);
    if (target_scan.non_finite < targets.values.size()) return non_finite_at(targets, target_scan.non_finite);

    const size_t rows = prices.rows, cols = prices.cols;
    if (rows == 0 || cols == 0) return degenerate("empty panel");
    if (const size_t k = price_scan.non_positive; k < prices.values.size()) {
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
    LegBook book(cols);
    std::vector<double>& shares = book.shares;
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
        // depend on each other, so they are sized and priced first, two at a time; the loop after
        // that takes cash and the date's sums through them in asset order.
        uint64_t legs = 0, sells = 0;
        size_t j = 0;
        for (; j + 2 <= cols; j += 2) price_legs<Pair>(j, p, w, equity, a.min_trade_value, schedule, book, legs, sells);
        for (; j < cols; ++j) price_legs<double>(j, p, w, equity, a.min_trade_value, schedule, book, legs, sells);
        double brokerage = 0.0, regulatory = 0.0, notional = 0.0, held = 0.0, held_next = 0.0;
        for (j = 0; j < cols; ++j) {
            cash = cash - book.value[j] - book.total[j];
            brokerage += book.brokerage[j];
            regulatory += book.total[j] - book.brokerage[j];
            notional += std::fabs(book.value[j]);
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

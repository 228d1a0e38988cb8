// The option-portfolio margin: the group requirement and its split over the shorts.
#include "run/option_margin.hpp"

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

double intrinsic(const OptionRow& r, double underlying) {
    return r.right == OptionRight::Call ? std::max(underlying - r.strike, 0.0) : std::max(r.strike - underlying, 0.0);
}

}  // namespace

double option_group_requirement(const std::vector<OptionRow>& rows) {
    // Scenario prices: every strike, then 0 and a price far above the highest strike. NaN never
    // wins an extreme.
    double kmax = 0.0;
    for (const OptionRow& r : rows) kmax = std::fmax(kmax, r.strike);
    std::vector<double> scenarios;
    scenarios.reserve(rows.size() + 2);
    for (const OptionRow& r : rows) scenarios.push_back(r.strike);
    // With every strike > 0 (a validated option) neither end changes a result: from the lowest
    // strike down to 0 the payoff falls only when short puts outnumber long ones, above the highest
    // strike only when short calls outnumber long ones, and either makes the group naked, whose
    // loss is unused. Kept so the loss is the worst over every price whatever the rows.
    scenarios.push_back(0.0);
    scenarios.push_back(2.0 * kmax + 1.0);
    double worst = 0.0;
    for (double price : scenarios) {
        double payoff = 0.0;
        for (const OptionRow& r : rows) payoff += (r.is_short() ? -1.0 : 1.0) * intrinsic(r, price) * r.size * r.multiplier;
        worst = std::fmin(worst, payoff);
    }
    const double loss = std::fmax(0.0, -worst);

    double short_calls = 0.0, long_calls = 0.0, short_puts = 0.0, long_puts = 0.0;
    double span = 0.0, largest_short = 0.0, exposure = 0.0, short_premium = 0.0, long_premium = 0.0;
    for (const OptionRow& r : rows) {
        const double quantity = r.size * r.multiplier;
        const double premium = r.entry_price * r.size * r.multiplier;
        const bool call = r.right == OptionRight::Call;
        if (r.is_short()) {
            (call ? short_calls : short_puts) += quantity;
            span = std::fmax(span, r.span_pct);
            largest_short = std::fmax(largest_short, r.notional());
            exposure += r.notional() * r.exposure_pct;
            short_premium += premium;
        } else {
            (call ? long_calls : long_puts) += quantity;
            long_premium += premium;
        }
    }
    const bool naked = short_calls > long_calls || short_puts > long_puts;
    const double charge = naked ? span * largest_short : loss;
    const double credit = rows.size() >= 2 ? short_premium - long_premium : 0.0;
    double requirement = std::max(charge + exposure - credit, 0.0);
    // Never binds with exposure rates >= 0 (a validated option): a covered group's charge is its
    // loss, and loss + exposure - credit >= loss - credit, rounded too. Kept so the floor holds
    // whatever the rows.
    if (!naked) requirement = std::max(requirement, std::max(loss - credit, 0.0));
    return requirement;
}

std::vector<OptionMarginShare> option_margin_shares(const OptionGroups& groups) {
    std::vector<OptionMarginShare> shares;
    for (const auto& [key, rows] : groups) {
        size_t shorts = 0;
        double weights = 0.0;
        for (const OptionRow& r : rows) {
            if (!r.is_short()) continue;
            shorts += 1;
            weights += r.notional() * (r.span_pct + r.exposure_pct);
        }
        if (shorts == 0) continue;  // long options only: their margin stays as locked
        const double requirement = option_group_requirement(rows);
        for (const OptionRow& r : rows) {
            if (!r.is_short()) continue;
            const double share = weights > 0.0
                                     ? requirement * (r.notional() * (r.span_pct + r.exposure_pct)) / weights
                                     : requirement / static_cast<double>(shorts);
            shares.push_back(OptionMarginShare{r.instrument, r.position_id, share});
        }
    }
    return shares;
}

}  // namespace tw

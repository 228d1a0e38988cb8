// Risk contributions: a portfolio's volatility under a risk model split per asset (Euler), and the
// rule that checks a caller's asset names against the model.
#pragma once

#include <string>
#include <vector>

#include "analytics/errors.hpp"
#include "analytics/risk_model.hpp"
#include "core/result.hpp"

namespace tw {

struct RiskContributions {
    std::vector<double> marginal;          // marginal volatility per asset, model column order
    std::vector<double> contribution;      // weight x marginal; adds up to the per-period volatility
    std::vector<double> pct_contribution;  // contribution / volatility; a fraction adding up to 1
    double total_vol_annualized = 0.0;     // per-period volatility x sqrt(periods_per_year)
};

// The caller's names must be the model's, in the model's order, byte for byte: first the count
// ("model has {} assets, caller supplied {}"), then the first differing position
// ("position {}: model '{}' vs caller '{}'"), both as AssetIdsMismatch.
Status<PortfolioError> check_asset_ids(const RiskModel& model, const std::vector<std::string>& names);

// The decomposition of `weights` (used as given: any sum, negatives allowed). The caller checks
// the names with `check_asset_ids` before it copies the weights. Checks in order: weight count,
// non-finite weight, portfolio variance not positive.
Result<RiskContributions, PortfolioError> compute_risk_contributions(const RiskModel& model,
                                                                     const std::vector<double>& weights);

}  // namespace tw

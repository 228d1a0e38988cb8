/*
 * Splits a portfolio's volatility under a risk model into per-asset Euler contributions, and
 * checks a caller's asset names against the model's. The decomposition computes the
 * covariance-times-weights vector once, in the storage of the marginal output, takes the variance
 * as the weights' dot product with it, then divides by the volatility in place to get the
 * marginals, contributions and fractions.
 */
#include "analytics/risk_contrib.hpp"

#include <cmath>

#include "core/text.hpp"

namespace tw {

Status<PortfolioError> check_asset_ids(const RiskModel& model, const std::vector<std::string>& names) {
    auto mismatch = [](std::string detail) { return err(PortfolioError{PortfolioError::AssetIdsMismatch{std::move(detail)}}); };
    if (names.size() != model.n_assets) {
        return mismatch("model has " + std::to_string(model.n_assets) + " assets, caller supplied " +
                        std::to_string(names.size()));
    }
    // The counts already match here, so each position is compared and the first difference is
    // reported.
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != model.asset_ids[i]) {
            return mismatch("position " + std::to_string(i) + ": model '" + model.asset_ids[i] + "' vs caller '" +
                            names[i] + "'");
        }
    }
    return {};
}

Result<RiskContributions, PortfolioError> compute_risk_contributions(const RiskModel& model,
                                                                     const std::vector<double>& weights) {
    const size_t n = model.n_assets;
    // A malformed model is a broken precondition, not a caller error, so it is not returned as a
    // PortfolioError.
    TW_REQUIRE(model.cov.size() == n * n, "risk model matrix size");
    if (weights.size() != n) {
        return err(PortfolioError{PortfolioError::ShapeMismatch{std::to_string(weights.size()) + " weights for " +
                                                                std::to_string(n) + " assets"}});
    }
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(weights[i])) return err(PortfolioError{PortfolioError::NonFinite{0, i}});
    }

    RiskContributions out;
    std::vector<double>& sigma_w = out.marginal;  // becomes the marginal in place
    sigma_w.assign(n, 0.0);
    // Example: cov [[4,0],[0,1]], weights [0.5,0.5] gives [2, 0.5], variance 1.25 and volatility
    // about 1.118.
    for (size_t i = 0; i < n; ++i) {
        const double* row = model.cov.data() + i * n;
        double acc = 0.0;
        for (size_t k = 0; k < n; ++k) acc += row[k] * weights[k];
        sigma_w[i] = acc;
    }
    double variance = 0.0;
    for (size_t i = 0; i < n; ++i) variance += weights[i] * sigma_w[i];
    // NaN (overflowing weights) is refused with the non-positive ones: there is no volatility to split.
    if (!(variance > 0.0)) {
        return err(PortfolioError{PortfolioError::DegenerateInput{
            "portfolio variance " + fmt_3dp(variance) + " is not positive; risk decomposition undefined"}});
    }
    const double vol = std::sqrt(variance);
    out.contribution.resize(n);
    out.pct_contribution.resize(n);
    // Continuing the example: marginals [1.789, 0.447], contributions [0.894, 0.224] (adding up to
    // 1.118), fractions [0.8, 0.2]. This holds in general because the contributions sum to w·Σw /
    // vol = vol.
    for (size_t i = 0; i < n; ++i) {
        out.marginal[i] = sigma_w[i] / vol;
        out.contribution[i] = weights[i] * out.marginal[i];
        out.pct_contribution[i] = out.contribution[i] / vol;
    }
    out.total_vol_annualized = vol * std::sqrt(model.periods_per_year);
    return out;
}

}  // namespace tw

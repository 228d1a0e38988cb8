// Shrunk covariance estimate (Ledoit-Wolf towards constant correlation) and the Cholesky test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/errors.hpp"
#include "analytics/risk_model.hpp"
#include "core/arrays.hpp"
#include "core/result.hpp"

namespace tw {

// Estimates the per-period covariance of `returns` (rows = observations, columns = assets) shrunk
// towards the constant-correlation target, checks that it is positive definite and bundles it
// with the caller's names and periods per year. Checks, in order: non-finite value, name count,
// at least 2 observations, at least 2 assets, periods_per_year positive and finite; then a
// zero-variance asset and a matrix that is not positive definite. Every sum over observations
// runs in observation order, so the result is the same on every machine.
Result<RiskModel, PortfolioError> estimate_covariance(const RowMajorMatrix& returns,
                                                      std::vector<std::string> asset_ids,
                                                      double periods_per_year);

// Lower-triangular L (n x n, row-major, zeros above the diagonal) with L * L^T equal to the
// symmetric matrix `values` (n x n, row-major; only entries on and below the diagonal are read).
// A pivot that is not a finite positive number gives NotPositiveDefinite "pivot {:.3} at index {}".
Result<std::vector<double>, PortfolioError> cholesky_factor(const std::vector<double>& values, uint64_t n);

}  // namespace tw

// Cross-sectional factor panels (rows = dates, cols = assets) and their rank IC against forward returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analytics/errors.hpp"
#include "core/arrays.hpp"
#include "core/result.hpp"

namespace tw {

inline PanelView view_of(const RowMajorMatrix& m) { return PanelView{m.values.data(), m.rows, m.cols}; }

// The values hold exactly rows x cols entries, and none is +-inf (NaN marks a missing value).
Status<PortfolioError> validate_panel(const RowMajorMatrix& panel);
// The second half of validate_panel: the first +-inf in row-major order, if any.
Status<PortfolioError> find_infinity(const PanelView& panel);

// Column indices, ascending, of the finite entries of one row.
std::vector<size_t> finite_indices(const double* row, size_t cols);

// 0-based ranks in input order; ties (by ==) share the mean of their sorted positions. Finite input.
std::vector<double> average_ranks(const std::vector<double>& values);

Result<RowMajorMatrix, PortfolioError> winsorize_panel(const RowMajorMatrix& values, double pct);
Result<RowMajorMatrix, PortfolioError> zscore_panel(const RowMajorMatrix& values, uint64_t min_names);
Result<RowMajorMatrix, PortfolioError> rank_panel(const RowMajorMatrix& values, uint64_t min_names);
Result<RowMajorMatrix, PortfolioError> momentum_panel(const RowMajorMatrix& prices, uint64_t lookback, uint64_t skip);
// At least one factor, all of factor 0's shape (the first checks of composite_scores, which a
// caller copying the weights runs before that copy).
Status<UserError> check_factor_shapes(const std::vector<PanelView>& factors);
// Some of its refusals are plain texts, not portfolio errors.
Result<RowMajorMatrix> composite_scores(const std::vector<PanelView>& factors, const std::vector<double>& weights);

struct RankIC {
    std::vector<double> daily_ic;  // one per date row; NaN where the date was not scored
    double mean_ic = 0.0;
    double stdev_ic = 0.0;
    double t_stat = 0.0;
    double t_stat_deflated = 0.0;  // t_stat / sqrt(horizon)
    uint64_t n_dates_scored = 0;
    double n_independent = 0.0;  // n_dates_scored / horizon
    uint64_t overlap_days = 0;   // the horizon
    double mean_names = 0.0;     // mean number of paired assets over the scored dates
};

Result<RankIC> rank_ic(const RowMajorMatrix& factor, const RowMajorMatrix& prices, uint64_t horizon,
                       uint64_t min_names);

}  // namespace tw

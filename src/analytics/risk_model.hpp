// The risk model value: a shrunk per-period covariance with the context a consumer needs to use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct RiskModel {
    std::vector<double> cov;             // n_assets x n_assets, row-major: [i][j] at i * n_assets + j
    std::vector<std::string> asset_ids;  // the caller's names, in column order of the returns
    uint64_t n_assets = 0;               // at least 2
    double periods_per_year = 0.0;       // finite and > 0, as the caller gave it
    double shrinkage_intensity = 0.0;    // the intensity applied, in [0, 1]
    uint64_t n_obs = 0;                  // observations used, at least 2
};

}  // namespace tw

// Monte Carlo projection of a weighted portfolio: correlated geometric Brownian motion per asset.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/pool.hpp"
#include "core/result.hpp"

namespace tw {

struct MonteCarloInputs {
    std::vector<std::vector<double>> returns;      // one series of per-period simple returns per asset
    std::vector<double> weights;                   // one per asset
    std::vector<std::vector<double>> correlation;  // N rows of N; only the lower triangle is read
    double initial_value = 0.0;
    uint64_t n_simulations = 10000;
    uint64_t horizon_days = 252;
    uint64_t seed = 42;
};

struct MonteCarloResult {
    // (percentile, path of horizon + 1 values) for 5, 25, 50, 75, 95.
    std::vector<std::pair<double, std::vector<double>>> percentile_paths;
    std::vector<double> final_values;  // ascending
    double expected_return = 0.0;      // percent of the initial value
    double probability_of_loss = 0.0;  // fraction of paths ending below the initial value
    double var_95 = 0.0;               // percent of the initial value, never negative
    double cvar_95 = 0.0;
};

// The shape checks that run before the computation (with the interpreter lock held).
Status<UserError> check_monte_carlo_inputs(const MonteCarloInputs& in);

// The simulation itself, on `pool`: one chunk of paths per worker, so the figures depend on the
// pool's worker count (and only on it). Inputs must have passed check_monte_carlo_inputs.
Result<MonteCarloResult> simulate_monte_carlo(const MonteCarloInputs& in, WorkerPool& pool);

// --- pieces of the simulation, exposed for their tests ---

// xoshiro256** with the published jump (2^128 outputs ahead).
struct Xoshiro256 {
    uint64_t s[4];
    uint64_t next();
    void jump();
};

// The generator state for a seed: four rounds of the SplitMix64 mixer, each round carrying the
// mixed value (before its final xor-shift) into the next one.
Xoshiro256 mc_seeded_state(uint64_t seed);

// One standard normal from two outputs: Box-Muller, cosine branch only. Reached only from
// the tests, which pin its draws: the simulation draws a day's normals in batched passes.
double mc_standard_normal(Xoshiro256& g);

// Lower Cholesky factor of the correlation rows (row-major N x N, zero above the diagonal).
Result<std::vector<double>> mc_correlation_factor(const std::vector<std::vector<double>>& rows);

// Stable ascending merge sort by a plain `<`: values that do not compare (NaN) count as equal.
void mc_stable_sort(std::vector<double>& v);

}  // namespace tw

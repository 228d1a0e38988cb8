// Python face of the Monte Carlo simulation, the factor panels and the rank IC.
#include <optional>
#include <utility>
#include <vector>

#include "analytics/factor_panel.hpp"
#include "analytics/monte_carlo.hpp"
#include "core/pool.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {
namespace {

// The flat row-major values are moved into a rows-by-cols 2-D array; the casts convert the
// matrix's row and column counts to size_t.
PyObject* panel_to_array(tw::RowMajorMatrix&& m) {
    return vec_to_array2_f64(std::move(m.values), static_cast<size_t>(m.rows), static_cast<size_t>(m.cols));
}

// --- simulate_portfolio_mc ---------------------------------------------------------------------

struct MonteCarloArgs {
    // One array per strategy; each is converted into its own vector before the simulation.
    std::vector<F64Array> returns;
    F64Array weights;
    std::vector<F64Array> correlation_matrix;
    double initial_value = 0.0;
    // The defaults for n_simulations, horizon_days and seed apply only when the caller omits them;
    // initial_value is required.
    uint64_t n_simulations = 10000;
    uint64_t horizon_days = 252;
    uint64_t seed = 42;
};
const ArgTable<MonteCarloArgs> kMonteCarlo{"simulate_portfolio_mc",
                                           req(&MonteCarloArgs::returns, "returns"),
                                           req(&MonteCarloArgs::weights, "weights"),
                                           req(&MonteCarloArgs::correlation_matrix, "correlation_matrix"),
                                           req(&MonteCarloArgs::initial_value, "initial_value"),
                                           opt(&MonteCarloArgs::n_simulations, "n_simulations"),
                                           opt(&MonteCarloArgs::horizon_days, "horizon_days"),
                                           opt(&MonteCarloArgs::seed, "seed")};

// The arguments are taken by non-const reference because their arrays are moved into the owned
// input vectors.
PyObject* simulate_portfolio_mc(MonteCarloArgs& a) {
    tw::MonteCarloInputs in;
    in.returns = arrays_to_vecs_f64(std::move(a.returns));
    in.weights = array_to_vec_f64(std::move(a.weights));
    in.correlation = arrays_to_vecs_f64(std::move(a.correlation_matrix));
    in.initial_value = a.initial_value;
    in.n_simulations = a.n_simulations;
    in.horizon_days = a.horizon_days;
    in.seed = a.seed;
    // Validation runs while the interpreter lock is still held, so bad inputs raise before any
    // work starts on the pool.
    ok_or_raise(tw::check_monte_carlo_inputs(in));
    // The optional is declared outside the unlocked scope so the result outlives it; emplace
    // builds the result inside that scope.
    std::optional<tw::Result<tw::MonteCarloResult>> run;
    {
        WithoutGil released;  // owned copies only from here to the end of the scope
        run.emplace(tw::simulate_monte_carlo(in, tw::process_pool()));
    }
    // The Result is unwrapped only after the lock is reacquired at the end of the scope, because
    // raising a Python exception needs the lock.
    tw::MonteCarloResult r = value_or_raise(std::move(*run));
    // The keys are percentile_paths, final_values, expected_return, probability_of_loss, var_95
    // and cvar_95; only final_values is moved into an array here.
    return DictBuilder()
        .set("percentile_paths", r.percentile_paths)
        .set("final_values", vec_to_array_f64(std::move(r.final_values)))
        .set("expected_return", r.expected_return)
        .set("probability_of_loss", r.probability_of_loss)
        .set("var_95", r.var_95)
        .set("cvar_95", r.cvar_95)
        .release();
}

const bool registered_monte_carlo = register_function(function<&simulate_portfolio_mc, kMonteCarlo>(
    "Run a Monte Carlo forward simulation for a portfolio using geometric Brownian motion with\n"
    "Cholesky-decomposed correlated random draws, in parallel on the worker pool.\n"
    "\n"
    "Args:\n"
    "    returns: List of per-strategy return arrays (N strategies).\n"
    "    weights: Portfolio weight vector (length N, sums to 1).\n"
    "    correlation_matrix: N x N correlation matrix, given row-major as a list of rows.\n"
    "    initial_value: Starting portfolio value.\n"
    "    n_simulations: Number of simulation paths (default 10000).\n"
    "    horizon_days: Forward horizon in trading days (default 252).\n"
    "    seed: Random seed for reproducibility (default 42)."));

// --- factor panels -------------------------------------------------------------------------------

struct WinsorizeArgs {
    tw::RowMajorMatrix values;
    double pct = 0.0;
};
const ArgTable<WinsorizeArgs> kWinsorize{"winsorize_panel", req(&WinsorizeArgs::values, "values"),
                                         req(&WinsorizeArgs::pct, "pct")};
// Each row is one date and each column one asset, as the docstring gives; the clipped panel comes
// back with the same shape.
PyObject* winsorize_panel(const WinsorizeArgs& a) {
    return panel_to_array(value_or_raise(tw::winsorize_panel(a.values, a.pct)));
}

struct CrossSectionArgs {
    tw::RowMajorMatrix values;
    uint64_t min_names = 0;
};
// zscore_panel and rank_panel share one argument struct; the two tables differ only in the name
// used in error messages and signatures.
const ArgTable<CrossSectionArgs> kZScore{"zscore_panel", req(&CrossSectionArgs::values, "values"),
                                         req(&CrossSectionArgs::min_names, "min_names")};
const ArgTable<CrossSectionArgs> kRank{"rank_panel", req(&CrossSectionArgs::values, "values"),
                                       req(&CrossSectionArgs::min_names, "min_names")};
PyObject* zscore_panel(const CrossSectionArgs& a) {
    return panel_to_array(value_or_raise(tw::zscore_panel(a.values, a.min_names)));
}
PyObject* rank_panel(const CrossSectionArgs& a) {
    return panel_to_array(value_or_raise(tw::rank_panel(a.values, a.min_names)));
}

struct MomentumArgs {
    tw::RowMajorMatrix prices;
    uint64_t lookback = 0;
    uint64_t skip = 0;
};
const ArgTable<MomentumArgs> kMomentum{"momentum_panel", req(&MomentumArgs::prices, "prices"),
                                       req(&MomentumArgs::lookback, "lookback"), req(&MomentumArgs::skip, "skip")};
// With lookback 252 and skip 21 on daily prices, each value compares prices 21 and 252 rows back,
// leaving out the most recent month.
PyObject* momentum_panel(const MomentumArgs& a) {
    return panel_to_array(value_or_raise(tw::momentum_panel(a.prices, a.lookback, a.skip)));
}

// The factor panels are read only once every argument has been converted, so a bad weights
// argument fails before any panel is read.
struct CompositeArgs : ReadsPanels<PanelsRead::when_run> {
    std::vector<PanelArg> factors;  // read (in place when C-contiguous) once every argument is converted
    F64Array weights;
};
const ArgTable<CompositeArgs> kComposite{"composite_scores", req(&CompositeArgs::factors, "factors"),
                                         req(&CompositeArgs::weights, "weights")};
PyObject* composite_scores(CompositeArgs& a) {
    std::vector<tw::PanelView> views;
    // The views point into the panels held by a.factors, which stay alive until the function
    // returns.
    views.reserve(a.factors.size());
    for (PanelArg& f : a.factors) views.push_back(f.view());
    ok_or_raise(tw::check_factor_shapes(views));  // before the weights are copied
    // The weights are copied into an owned vector only after every factor shape has been checked.
    const std::vector<double> weights = array_to_vec_f64(std::move(a.weights));
    return panel_to_array(value_or_raise(tw::composite_scores(views, weights)));
}

const bool registered_winsorize = register_function(
    function<&winsorize_panel, kWinsorize>("Winsorize each date's cross-section (rows = dates, cols = assets)."));
const bool registered_zscore = register_function(function<&zscore_panel, kZScore>("Z-score each date's cross-section."));
const bool registered_rank = register_function(
    function<&rank_panel, kRank>("Rank each date's cross-section into [0, 1], ties averaged."));
const bool registered_momentum = register_function(
    function<&momentum_panel, kMomentum>("Price momentum with a skip window (12-1 daily: lookback=252, skip=21)."));
const bool registered_composite =
    register_function(function<&composite_scores, kComposite>("Weighted composite of same-shaped factor panels."));

// --- rank IC -------------------------------------------------------------------------------------

struct RankIcArgs {
    tw::RowMajorMatrix factor;
    tw::RowMajorMatrix prices;
    uint64_t horizon = 0;
    uint64_t min_names = 0;
};
const ArgTable<RankIcArgs> kRankIc{"rank_ic", req(&RankIcArgs::factor, "factor"), req(&RankIcArgs::prices, "prices"),
                                   req(&RankIcArgs::horizon, "horizon"), req(&RankIcArgs::min_names, "min_names")};
// A Result is returned instead of a PyObject, leaving both the error-to-exception step and the
// conversion to the registered RankIC class to the function wrapper.
tw::Result<tw::RankIC> rank_ic(const RankIcArgs& a) {
    return tw::rank_ic(a.factor, a.prices, a.horizon, a.min_names);
}

const bool registered_rank_ic = register_function(function<&rank_ic, kRankIc>(
    "Rank IC of a factor panel against `horizon`-ahead returns from `prices`.\n"
    "\n"
    "Forward returns are derived here rather than supplied, so the shift cannot leak lookahead.\n"
    "Dates with fewer than `min_names` paired observations are skipped, never zero-filled."));

const ArgTable<NoArgs> kDailyIc{"daily_ic"};
// r.daily_ic belongs to the Python-side RankIC, so it is copied, and each call returns a new
// array.
PyObject* daily_ic(const tw::RankIC& r) { return vec_to_array_f64(std::vector<double>(r.daily_ic)); }

}  // namespace

// There is no Python constructor: RankIC instances come only from rank_ic.
const ClassDef<tw::RankIC>& PyClass<tw::RankIC>::def() {
    using tw::RankIC;
    static const ClassDef<RankIC> d{
        "Measured rank IC of a factor against forward returns.",
        no_constructor,
        {method<&daily_ic, kDailyIc>(nullptr)},
        {
            read_only(&RankIC::mean_ic, "mean_ic"),
            read_only(&RankIC::stdev_ic, "stdev_ic"),
            read_only(&RankIC::t_stat, "t_stat"),
            read_only(&RankIC::t_stat_deflated, "t_stat_deflated",
                      "Overlap-corrected t-stat. Decide on THIS, not `t_stat`."),
            read_only(&RankIC::n_dates_scored, "n_dates_scored"),
            read_only(&RankIC::n_independent, "n_independent",
                      "Roughly how many non-overlapping forward windows back the measurement."),
            read_only(&RankIC::overlap_days, "overlap_days"),
            read_only(&RankIC::mean_names, "mean_names"),
        },
    };
    return d;
}

namespace {
// Registered from a static initialiser so the class exists when rank_ic results are converted.
const bool registered_rank_ic_class = register_class<tw::RankIC>();
}  // namespace

}  // namespace twpy

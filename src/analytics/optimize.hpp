// The mean-variance optimiser: its configuration, item and result records, the input checks, the
// quadratic program of one book, the post-solve clean-up, and the batch over many books.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/dense.hpp"
#include "analytics/errors.hpp"
#include "analytics/qp.hpp"
#include "analytics/risk_model.hpp"
#include "core/arrays.hpp"
#include "core/result.hpp"

namespace tw {

// Constraint and objective settings. Nothing here is checked until an optimisation runs.
struct OptimizerConfig {
    double risk_aversion = 0.0;
    double turnover_penalty = 0.0;
    double position_cap = 0.0;
    std::vector<uint64_t> sector_ids;  // sector index of each asset, in the model's asset order
    std::vector<double> sector_caps;   // cap of each sector, by sector index
    double no_trade_band = 0.0;
    double min_trade_value = 0.0;
    double portfolio_value = 0.0;
    double cash_max = 0.0;
    uint32_t max_iter = 200;
    double tolerance = 1e-8;
    double short_cap = 0.0;  // > 0 switches on long/short mode
    double gross_max = 1.0;
    double net_min = 0.0;
    double net_max = 1.0;
};

struct OptimizationResult {
    std::vector<double> weights;
    std::vector<double> trades;  // weights - w_current
    BoolVec snapped;             // 1 where the no-trade rules set the weight back to the current one
    double cash = 0.0;
    double gross_exposure = 0.0;
    double net_exposure = 0.0;
    double turnover = 0.0;
    double objective = 0.0;  // the solver's value at its own (unsnapped) solution
    double vol_annualized = 0.0;
    std::string solver_status;
    uint32_t iterations = 0;
};

// "PyOptimizationResult(turnover=0.1250, cash=0.0000, vol_annualized=0.1500, status=Solved)".
std::string optimization_result_repr(const OptimizationResult& r);

// One user's book for the batch.
struct OptimizeItem {
    std::string item_id;
    std::vector<double> alpha;
    std::vector<double> w_current;
    std::optional<double> portfolio_value;  // replaces the configuration's when present
};

// The largest total weight the sector caps admit: sum over s of min(cap_s, position_cap x count_s).
double sector_capacity(size_t n_sectors, const OptimizerConfig& config, const std::vector<uint64_t>& counts);

// w' Sigma w, row by row: d_i = sum_j Sigma[i][j] w_j, then sum_i d_i w_i, every sum left to right.
double portfolio_variance(const std::vector<double>& cov, const std::vector<double>& weights);

// The fourteen input checks, in order; the first failure is returned.
Status<PortfolioError> check_optimization_inputs(const RiskModel& model, const std::vector<double>& alpha,
                                                 const std::vector<double>& w_current, const OptimizerConfig& config);

// The book's quadratic program in the solver's form. Variables: the n weights, then (when turnover
// is priced) the n turnover bounds t, then (long/short mode) the n absolute weights u. With a zero
// turnover penalty t would be unbounded above, so the program is the equivalent one without t.
// Its dense algebra runs on `kernels` (the process's choice unless a test picks a build).
struct BookProgram {
    std::unique_ptr<QpOperator> op;
    std::vector<double> q;
    std::vector<double> b;
    bool with_turnover = true;
    bool long_short = false;
};
BookProgram book_program(const RiskModel& model, const std::vector<double>& alpha, const std::vector<double>& w_current,
                         const OptimizerConfig& config, const DenseKernels& kernels = dense_kernels());

// What the post-processing uses of a solve: the status, the weights block of the primal solution,
// the objective there and the iteration count, and, for a book whose objective the solver had to
// rescale, the scale in words, for the text of a failure.
struct SolverAnswer {
    QpStatus status = QpStatus::Unsolved;
    std::vector<double> w;
    double objective = 0.0;
    uint32_t iterations = 0;
    std::string scale;
};

// Status handling, clean-up, snapping, the hold case (the current book, unchecked), then for a
// traded book the bound check of the solver's point (a "Solved" point past a bound by more than
// the tolerance allows is SolverFailed; a weight's slack scales with the largest |b| of `rhs`, the
// program's right-hand sides) and the re-checks of a snapped book, and the result fields, for
// inputs that passed `check_optimization_inputs`.
Result<OptimizationResult, PortfolioError> finish_optimization(const RiskModel& model,
                                                               const std::vector<double>& w_current,
                                                               const OptimizerConfig& config,
                                                               const SolverAnswer& answer,
                                                               const std::vector<double>& rhs);

// Checks, solves and post-processes one book. The dense algebra runs on the build of the dense
// kernels this process picked (dense.hpp): the same every call, so results repeat exactly run to run
// and on every thread, but a processor with AVX2+FMA rounds differently from one without, so
// weights and objective may differ across machines by amounts within `tolerance` (the solve's gap
// and feasibility tolerance), not bit for bit. `snapped` tests each trade against exactly zero, so
// it may also differ for a weight that lands within rounding of its current weight.
Result<OptimizationResult, PortfolioError> solve_optimization(const RiskModel& model, const std::vector<double>& alpha,
                                                              const std::vector<double>& w_current,
                                                              const OptimizerConfig& config);

// One book against the model's asset names: the names must match the model's, position by
// position, before anything else is looked at.
Result<OptimizationResult, PortfolioError> optimize_portfolio(const RiskModel& model, const std::vector<double>& alpha,
                                                              const std::vector<double>& w_current,
                                                              const std::vector<std::string>& asset_ids,
                                                              const OptimizerConfig& config);

// The per-item job of the batch: the configuration with the item's portfolio value (when it has
// one), solved for the item's alpha and current weights, paired with the item's id.
std::pair<std::string, Result<OptimizationResult, PortfolioError>> optimize_batch_item(const RiskModel& model,
                                                                                     const OptimizerConfig& config,
                                                                                     const OptimizeItem& item);

// Every item solved on the process-wide worker pool, results in item order (equal to a serial
// loop). All or nothing: the first failing item in item order gives "item '{id}': {message}".
Result<std::vector<std::pair<std::string, OptimizationResult>>> batch_optimize_portfolios(
    const RiskModel& model, const std::vector<OptimizeItem>& items, const OptimizerConfig& config);

}  // namespace tw

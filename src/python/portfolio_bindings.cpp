// Python face of the risk model (estimate_covariance), risk contributions, the rebalance simulation
// and the Indian cost schedule. The optimiser is in optimizer_bindings.cpp, the factor panels, rank IC
// and Monte Carlo in analytics_bindings.cpp.
#include "analytics/covariance.hpp"
#include "analytics/rebalance.hpp"
#include "analytics/risk_contrib.hpp"
#include "core/fees.hpp"
#include "core/text.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {

namespace {

using tw::RebalanceSettings;
using tw::RebalanceSimResult;
using tw::RiskContributions;
using tw::RiskModel;

// Each array read hands NumPy a fresh copy that the array then owns.
PyObject* copy_to_array(const std::vector<double>& v) { return vec_to_array_f64(std::vector<double>(v)); }

// ---------------------------------------------------------------------------------------------
// Risk model

struct EstimateCovarianceArgs {
    // Per-period simple returns with one row per observation and one column per asset, as the
    // registered docstring states.
    tw::RowMajorMatrix returns;
    // Moved into the resulting model, so later consumers such as `compute_risk_contributions`
    // check names against the model and not against the caller.
    std::vector<std::string> asset_ids;
    // Required by the table below. The 0.0 default is only the value before binding and is never
    // what the estimate receives from Python.
    double periods_per_year = 0.0;
};
// All three parameters are required. The names given here are the Python parameter names.
const ArgTable<EstimateCovarianceArgs> kEstimateCovariance{
    "estimate_covariance", req(&EstimateCovarianceArgs::returns, "returns"),
    req(&EstimateCovarianceArgs::asset_ids, "asset_ids"),
    req(&EstimateCovarianceArgs::periods_per_year, "periods_per_year")};

// The ids are moved out of `a`, which is left without them afterwards. A failed estimate comes
// back as a PortfolioError, and the frame raises that as ValueError.
tw::Result<RiskModel, tw::PortfolioError> estimate_covariance(EstimateCovarianceArgs& a) {
    return tw::estimate_covariance(a.returns, std::move(a.asset_ids), a.periods_per_year);
}

// A parameterless method, used for `cov`.
const ArgTable<NoArgs> kCov{"cov"};
// The flat `cov` vector is copied and shaped as a square array, so it must hold n_assets *
// n_assets values. For example, 3 assets need 9 values for a 3x3 array.
PyObject* cov(const RiskModel& m) {
    return vec_to_array2_f64(std::vector<double>(m.cov), m.n_assets, m.n_assets);
}

// Used as the class's repr. The shrinkage intensity is formatted through `fmt_4dp` and
// `periods_per_year` through `fmt_plain`.
std::string risk_model_repr(const RiskModel& m) {
    return "PyRiskModel(n_assets=" + std::to_string(m.n_assets) + ", n_obs=" + std::to_string(m.n_obs) +
           ", shrinkage=" + tw::fmt_4dp(m.shrinkage_intensity) +
           ", periods_per_year=" + tw::fmt_plain(m.periods_per_year) + ")";
}

// ---------------------------------------------------------------------------------------------
// Risk contributions

struct RiskContributionsArgs {
    // The wrapped model. Its `asset_ids` order decides which weight belongs to which covariance
    // column.
    Instance<RiskModel> model;
    // Converted to a vector only after the asset names have been checked.
    F64Array weights;
    // Must match the model's `asset_ids`. A mismatch returns an error before the weights are read.
    std::vector<std::string> asset_ids;
};
// Three required parameters. The model is passed as a RiskModel instance.
const ArgTable<RiskContributionsArgs> kComputeRiskContributions{
    "compute_risk_contributions", req(&RiskContributionsArgs::model, "model"),
    req(&RiskContributionsArgs::weights, "weights"), req(&RiskContributionsArgs::asset_ids, "asset_ids")};

// The names are checked, then the weights are converted, then the decomposition runs. An error at
// any step returns a PortfolioError, which reaches Python as ValueError.
tw::Result<RiskContributions, tw::PortfolioError> compute_risk_contributions(RiskContributionsArgs& a) {
    // Dereferences the instance the argument binding supplied. It stays valid for the length of
    // the call.
    const RiskModel& model = *a.model;
    // The names first: weights are never read against a model whose columns are in another order,
    // and a strided weights array is only refused once the names match.
    TW_TRY(tw::check_asset_ids(model, a.asset_ids));
    // The weights array is moved into the conversion. An array it refuses raises here, after the
    // names check has already passed.
    const std::vector<double> weights = array_to_vec_f64(std::move(a.weights));
    return tw::compute_risk_contributions(model, weights);
}

// Parameterless accessors. Each returns a new copy, so changing the array in Python leaves the
// result object unchanged.
const ArgTable<NoArgs> kMarginal{"marginal"};
const ArgTable<NoArgs> kContribution{"contribution"};
const ArgTable<NoArgs> kPctContribution{"pct_contribution"};
PyObject* marginal(const RiskContributions& r) { return copy_to_array(r.marginal); }
PyObject* contribution(const RiskContributions& r) { return copy_to_array(r.contribution); }
PyObject* pct_contribution(const RiskContributions& r) { return copy_to_array(r.pct_contribution); }

// ---------------------------------------------------------------------------------------------
// Rebalance simulation and the cost schedule

// The panels are read in place for an ordinary call.
struct RebalanceCallArgs : RebalanceSettings, ReadsPanels<PanelsRead::as_converted> {
    // Both panels are read through `view()` when the simulation is called, while the arguments
    // still own them.
    PanelArg prices, target_weights;
};
// The first five parameters are required. The optional ones keep the values a default
// RebalanceSettings holds, and the dp charge's default is presented as "...".
const ArgTable<RebalanceCallArgs> kSimulateRebalancePolicy{
    "simulate_rebalance_policy",
    req(&RebalanceCallArgs::prices, "prices"),
    req(&RebalanceCallArgs::target_weights, "target_weights"),
    req(&RebalanceSettings::initial_capital, "initial_capital"),
    req(&RebalanceSettings::policy, "policy"),
    req(&RebalanceSettings::policy_param, "policy_param"),
    opt(&RebalanceSettings::segment, "segment"),
    opt(&RebalanceSettings::min_trade_value, "min_trade_value"),
    opt(&RebalanceSettings::dp_charge_per_isin, "dp_charge_per_isin").shown_as("..."),
    opt(&RebalanceSettings::periods_per_year, "periods_per_year"),
};
// `a` binds to the RebalanceSettings base, so the settings the table filled in are exactly the
// settings the simulation reads. The panels are views borrowed for the call.
tw::Result<RebalanceSimResult, tw::RebalanceError> simulate_rebalance_policy(RebalanceCallArgs& a) {
    return tw::simulate_rebalance_policy(tw::RebalancePanels{a.prices.view(), a.target_weights.view()}, a);
}

// Parameterless accessors for the per-date series of the result. Each hands NumPy a fresh copy.
const ArgTable<NoArgs> kEquityCurve{"equity_curve"};
const ArgTable<NoArgs> kTurnover{"turnover"};
const ArgTable<NoArgs> kCostRegulatory{"cost_regulatory"};
const ArgTable<NoArgs> kCostBrokerage{"cost_brokerage"};
const ArgTable<NoArgs> kCostDp{"cost_dp"};
PyObject* equity_curve(const RebalanceSimResult& r) { return copy_to_array(r.equity_curve); }
PyObject* turnover(const RebalanceSimResult& r) { return copy_to_array(r.turnover); }
PyObject* cost_regulatory(const RebalanceSimResult& r) { return copy_to_array(r.cost_regulatory); }
PyObject* cost_brokerage(const RebalanceSimResult& r) { return copy_to_array(r.cost_brokerage); }
PyObject* cost_dp(const RebalanceSimResult& r) { return copy_to_array(r.cost_dp); }

// Holds only the segment name. An unknown name raises before any schedule is built.
struct CostScheduleArgs {
    // Parsed by `parse_cost_segment`, and `value_or_raise` turns a parse failure into a Python
    // exception.
    std::string segment;
};
const ArgTable<CostScheduleArgs> kIndianCostSchedule{"indian_cost_schedule",
                                                     req(&CostScheduleArgs::segment, "segment")};

// A new dict on every call; callers look the rates up by key.
PyObject* indian_cost_schedule(const CostScheduleArgs& a) {
    // The segment is parsed, then its schedule is looked up. Both happen before any Python object
    // is created, so a bad segment leaves nothing half-built.
    const tw::IndianCostSchedule s = tw::indian_cost_schedule(value_or_raise(tw::parse_cost_segment(a.segment)));
    // Each key names the schedule field of the same name. `release` hands the built dict to the
    // caller.
    return DictBuilder()
        .set("brokerage_flat", s.brokerage_flat)
        .set("brokerage_rate", s.brokerage_rate)
        .set("stt_rate", s.stt_rate)
        .set("exchange_txn_rate", s.exchange_txn_rate)
        .set("sebi_turnover_rate", s.sebi_turnover_rate)
        .set("stamp_duty_rate", s.stamp_duty_rate)
        .set("gst_rate", s.gst_rate)
        .set("dp_sell_charge_per_isin_per_day", s.dp_sell_charge_per_isin_per_day)
        .release();
}

// Initialising this constant runs the registrations during static initialisation. `&&`
// short-circuits, so a false return from one `register_function` skips the calls after it.
const bool registered_functions =
    register_function(function<&estimate_covariance, kEstimateCovariance>(
        "Estimate a Ledoit-Wolf constant-correlation shrunk covariance.\n"
        "`returns` is `n_obs x n_assets` per-period simple returns.\n"
        "`periods_per_year` is required -- annualization is never inferred.")) &&
    register_function(function<&compute_risk_contributions, kComputeRiskContributions>(
        "Risk contributions of `weights` under `model`.")) &&
    register_function(function<&simulate_rebalance_policy, kSimulateRebalancePolicy>(
        "Simulate following a target-weight series under a rebalance policy.\n\n"
        "`policy` is \"calendar\" (with `policy_param` = every N dates, at least 1) or \"band\"\n"
        "(with `policy_param` = one-way drift fraction). Costs use the named segment's per-leg\n"
        "schedule plus `dp_charge_per_isin` once per distinct asset with a net sell per\n"
        "rebalance date.")) &&
    register_function(function<&indian_cost_schedule, kIndianCostSchedule>(
        "Export a segment's cost schedule, including the DP sell charge.\n\n"
        "This dictionary is the single numeric source of truth for keeping an outside backend's\n"
        "cost module at parity with this module's costs, so that the two never drift apart."));

}  // namespace

// A function-local static, built on the first call and shared by every later call. With no
// constructor, instances come only from `estimate_covariance`.
const ClassDef<RiskModel>& PyClass<RiskModel>::def() {
    static const ClassDef<RiskModel> d{
        "Shrunk covariance matrix plus the context needed to use it safely.\n\n"
        "Carries `periods_per_year` and `asset_ids` so annualization and asset\n"
        "ordering travel with the matrix; consumers validate against them instead\n"
        "of trusting the caller.",
        no_constructor,
        {method<&cov, kCov>("Covariance of per-period returns as an `n_assets x n_assets` array.")},
        {
            read_only(&RiskModel::n_obs, "n_obs"),
            read_only(&RiskModel::n_assets, "n_assets"),
            read_only(&RiskModel::asset_ids, "asset_ids"),
            read_only(&RiskModel::periods_per_year, "periods_per_year"),
            read_only(&RiskModel::shrinkage_intensity, "shrinkage_intensity"),
        },
        &risk_model_repr};
    // The same definition object is returned on every call.
    return d;
}

// Also built once. Instances come only from `compute_risk_contributions`, and the three arrays are
// exposed as methods returning copies.
const ClassDef<RiskContributions>& PyClass<RiskContributions>::def() {
    static const ClassDef<RiskContributions> d{
        "Euler decomposition of portfolio volatility.",
        no_constructor,
        {
            method<&marginal, kMarginal>(""),
            method<&contribution, kContribution>(""),
            method<&pct_contribution, kPctContribution>(""),
        },
        {read_only(&RiskContributions::total_vol_annualized, "total_vol_annualized")}};
    // The same definition object is returned on every call.
    return d;
}

// Also built once. Instances come only from `simulate_rebalance_policy`, the series are exposed as
// copying methods, and the counts and drag are exposed as read-only attributes.
const ClassDef<RebalanceSimResult>& PyClass<RebalanceSimResult>::def() {
    static const ClassDef<RebalanceSimResult> d{
        "Result of a rebalance-policy simulation.",
        no_constructor,
        {
            method<&equity_curve, kEquityCurve>(""),
            method<&turnover, kTurnover>(""),
            method<&cost_regulatory, kCostRegulatory>(""),
            method<&cost_brokerage, kCostBrokerage>(""),
            method<&cost_dp, kCostDp>(""),
        },
        {
            read_only(&RebalanceSimResult::n_rebalances, "n_rebalances"),
            read_only(&RebalanceSimResult::n_trades, "n_trades"),
            read_only(&RebalanceSimResult::total_cost_drag_annualized, "total_cost_drag_annualized"),
        }};
    // The same definition object is returned on every call.
    return d;
}

namespace {
// Runs all three class registrations at static initialisation. `&&` short-circuits, so a failure
// stops the registrations that follow it.
const bool registered_classes =
    register_class<RiskModel>() && register_class<RiskContributions>() && register_class<RebalanceSimResult>();
}  // namespace

}  // namespace twpy

// Python face of the optimiser: OptimizerConfig, OptimizationResult, OptimizeItem,
// optimize_portfolio and batch_optimize_portfolios.
#include "analytics/optimize.hpp"
#include "analytics/risk_contrib.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {
namespace {

using tw::OptimizationResult;
using tw::OptimizeItem;
using tw::OptimizerConfig;

// ---------------------------------------------------------------------------------------------
// OptimizerConfig: stored as given; every domain check waits for an optimisation.

using C = OptimizerConfig;
// Each entry binds a keyword name to a field of OptimizerConfig, in this parameter order. The
// first five are listed with req and the rest with opt.
const ArgTable<C> kOptimizerConfigNew{
    "__new__",
    req(&C::risk_aversion, "risk_aversion"),
    req(&C::turnover_penalty, "turnover_penalty"),
    req(&C::position_cap, "position_cap"),
    req(&C::sector_ids, "sector_ids"),
    req(&C::sector_caps, "sector_caps"),
    opt(&C::no_trade_band, "no_trade_band"),
    opt(&C::min_trade_value, "min_trade_value"),
    opt(&C::portfolio_value, "portfolio_value"),
    opt(&C::cash_max, "cash_max"),
    opt(&C::max_iter, "max_iter"),
    opt(&C::tolerance, "tolerance"),
    opt(&C::short_cap, "short_cap"),
    opt(&C::gross_max, "gross_max"),
    opt(&C::net_min, "net_min"),
    opt(&C::net_max, "net_max"),
};

// The converted argument struct already is the configuration, so it is moved out unchanged and no
// value is checked here.
OptimizerConfig new_optimizer_config(OptimizerConfig& args) { return std::move(args); }

// ---------------------------------------------------------------------------------------------
// OptimizationResult

const ArgTable<NoArgs> kWeights{"weights"};
const ArgTable<NoArgs> kTrades{"trades"};

// A new array on every call: writing into it changes neither the result nor another copy.
PyObject* weights(const OptimizationResult& r) { return vec_to_array_f64(std::vector<double>(r.weights)); }
PyObject* trades(const OptimizationResult& r) { return vec_to_array_f64(std::vector<double>(r.trades)); }

// Converter for the read-only snapped attribute: a new list with True for each nonzero flag. Each
// slot is filled once, as a list made by PyList_New requires, and release hands ownership of the
// list to the caller.
PyObject* bool_list(const tw::BoolVec& flags) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(flags.size())));
    for (size_t i = 0; i < flags.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_bool(flags[i] != 0));
    return list.release();
}

// ---------------------------------------------------------------------------------------------
// OptimizeItem: the arrays are checked in parameter order with the other arguments, then copied.

struct OptimizeItemArgs {
    std::string item_id;
    // Stays registered as a borrowed array until new_optimize_item copies it.
    F64Array alpha;
    F64Array w_current;
    // When the parameter is omitted, this stays empty and is passed to the item as it is.
    std::optional<double> portfolio_value;
};
const ArgTable<OptimizeItemArgs> kOptimizeItemNew{
    "__new__", req(&OptimizeItemArgs::item_id, "item_id"), req(&OptimizeItemArgs::alpha, "alpha"),
    req(&OptimizeItemArgs::w_current, "w_current"), opt(&OptimizeItemArgs::portfolio_value, "portfolio_value")};

// Runs after all arguments are converted. alpha is copied before w_current, so a strided alpha
// raises before w_current is touched. Each copy ends its registration, so the item holds only
// owned vectors.
OptimizeItem new_optimize_item(OptimizeItemArgs& a) {
    OptimizeItem item;
    item.item_id = std::move(a.item_id);
    item.portfolio_value = a.portfolio_value;
    item.alpha = array_to_vec_f64(std::move(a.alpha));
    item.w_current = array_to_vec_f64(std::move(a.w_current));
    return item;
}

// ---------------------------------------------------------------------------------------------
// optimize_portfolio

struct OptimizeArgs {
    // Refers to the caller's RiskModel object rather than a copy; the vectors below are the only
    // copies made.
    Instance<tw::RiskModel> model;
    F64Array alpha;
    F64Array w_current;
    std::vector<std::string> asset_ids;
    OptimizerConfig config;  // the caller's configuration, copied: later assignments never reach this call
};
const ArgTable<OptimizeArgs> kOptimizePortfolio{
    "optimize_portfolio", req(&OptimizeArgs::model, "model"), req(&OptimizeArgs::alpha, "alpha"),
    req(&OptimizeArgs::w_current, "w_current"), req(&OptimizeArgs::asset_ids, "asset_ids"),
    req(&OptimizeArgs::config, "config")};

// The names are checked before the arrays are copied, so a wrong universe is reported even for a
// strided array.
tw::Result<OptimizationResult, tw::PortfolioError> optimize_portfolio(OptimizeArgs& a) {
    const tw::RiskModel& model = *a.model;
    TW_TRY(tw::check_asset_ids(model, a.asset_ids));
    // The local copies release both registrations before the optimiser runs. A strided array
    // raises EngineFailure here, after the asset ids have passed their check.
    const std::vector<double> alpha = array_to_vec_f64(std::move(a.alpha));
    const std::vector<double> w_current = array_to_vec_f64(std::move(a.w_current));
    return tw::optimize_portfolio(model, alpha, w_current, a.asset_ids, a.config);
}

// ---------------------------------------------------------------------------------------------
// batch_optimize_portfolios

struct BatchArgs {
    tw::RiskModel model;  // copies: the parallel section reads only owned values
    // Each item's arrays were already copied at its construction, so the items hold no NumPy
    // buffers.
    std::vector<OptimizeItem> items;
    OptimizerConfig config;
};
const ArgTable<BatchArgs> kBatchOptimize{"batch_optimize_portfolios", req(&BatchArgs::model, "model"),
                                         req(&BatchArgs::items, "items"), req(&BatchArgs::config, "config")};

// The lock is released for the whole engine call and taken back when `released` is destroyed at
// return. Every value read in between is owned by the argument struct.
tw::Result<std::vector<std::pair<std::string, OptimizationResult>>> batch_optimize_portfolios(const BatchArgs& a) {
    WithoutGil released;
    return tw::batch_optimize_portfolios(a.model, a.items, a.config);
}

}  // namespace

const ClassDef<OptimizerConfig>& PyClass<OptimizerConfig>::def() {
    // Every field is read_write, and the constructor checks nothing, so values assigned after
    // construction also go unchecked until an optimisation uses them.
    static const ClassDef<C> d{
        "Constraint and objective configuration for the long-only optimizer.",
        constructor<&new_optimizer_config, kOptimizerConfigNew>(),
        {},
        {
            read_write(&C::risk_aversion, "risk_aversion"),
            read_write(&C::turnover_penalty, "turnover_penalty"),
            read_write(&C::position_cap, "position_cap"),
            read_write(&C::sector_ids, "sector_ids"),
            read_write(&C::sector_caps, "sector_caps"),
            read_write(&C::no_trade_band, "no_trade_band"),
            read_write(&C::min_trade_value, "min_trade_value"),
            read_write(&C::portfolio_value, "portfolio_value"),
            read_write(&C::cash_max, "cash_max"),
            read_write(&C::max_iter, "max_iter"),
            read_write(&C::tolerance, "tolerance"),
            read_write(&C::short_cap, "short_cap"),
            read_write(&C::gross_max, "gross_max"),
            read_write(&C::net_min, "net_min"),
            read_write(&C::net_max, "net_max"),
        }};
    return d;
}

const ClassDef<OptimizationResult>& PyClass<OptimizationResult>::def() {
    using R = OptimizationResult;
    // Built without a constructor, so Python cannot create instances directly. weights and trades
    // are methods returning fresh arrays, snapped is converted through bool_list, and the repr
    // comes from tw::optimization_result_repr.
    static const ClassDef<R> d{
        "Result of one optimization.",
        no_constructor,
        {method<&weights, kWeights>(""), method<&trades, kTrades>("")},
        {
            read_only(&R::snapped, "snapped", nullptr, bool_list),
            read_only(&R::cash, "cash"),
            read_only(&R::gross_exposure, "gross_exposure"),
            read_only(&R::net_exposure, "net_exposure"),
            read_only(&R::turnover, "turnover"),
            read_only(&R::objective, "objective"),
            read_only(&R::vol_annualized, "vol_annualized"),
            read_only(&R::solver_status, "solver_status"),
            read_only(&R::iterations, "iterations"),
        },
        &tw::optimization_result_repr};
    return d;
}

const ClassDef<OptimizeItem>& PyClass<OptimizeItem>::def() {
    // No methods or attributes are exposed, so an item's values cannot be read back from Python.
    static const ClassDef<OptimizeItem> d{
        "One user's book for `batch_optimize_portfolios`.\n\nIts arrays are copied eagerly at construction, while "
        "the caller holds the\ninterpreter lock, so that the batch can run its loop with the lock released, as\n"
        "`BatchSpreadItem` does.",
        constructor<&new_optimize_item, kOptimizeItemNew>(),
        {},
        {}};
    return d;
}

namespace {
// These run at static initialisation and only record the definitions. Module start-up adds them in
// the order of kModuleNames and fails if any registered name is missing from that list.
const bool registered_optimizer_config = register_class<OptimizerConfig>();
const bool registered_optimization_result = register_class<OptimizationResult>();
const bool registered_optimize_item = register_class<OptimizeItem>();
const bool registered_optimize_portfolio = register_function(function<&optimize_portfolio, kOptimizePortfolio>(
    "Optimize one long-only book seeded from current holdings.\n\n`asset_ids` must match the model's ordering exactly "
    "-- a reordered\nuniverse is an error, not a silently wrong result."));
const bool registered_batch_optimize = register_function(function<&batch_optimize_portfolios, kBatchOptimize>(
    "Optimize many books against one risk model in parallel on the worker pool.\n\nDeterministic: the results are "
    "identical to a serial loop and keep the order of\n`items`. A per-item error aborts the whole batch with that "
    "item named, because\na batch with one silently missing user is worse than a failed batch."));
}  // namespace

}  // namespace twpy

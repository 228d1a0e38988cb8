// Module start-up: the interpreter guard, the cached module object and the module body that adds
// the constants, classes and functions in their fixed order (also the order of `__all__`).
#include <atomic>

#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace {

using namespace twpy;

// The fixed registration order. A class or function is added once its binding file registers it;
// every registered name must appear here.
constexpr const char* kModuleNames[] = {
    // classes
    "BacktestConfig", "InstrumentConfig", "StopConfig", "TargetConfig", "BacktestResult", "BacktestMetrics", "Trade",
    "Order", "PortfolioResult", "InstrumentSummary",
    // functions
    "run_single_backtest", "run_basket_backtest", "run_portfolio_backtest", "run_options_backtest",
    "run_pairs_backtest", "run_multi_backtest", "run_spread_backtest", "run_tick_backtest",
    // classes
    "InstrumentSpec", "Indicator", "BarAggregator",
    // functions
    "aggregate_bars", "bars_from_ticks",
    // classes
    "KernelSession", "PortfolioSession", "EngineEvent", "PositionSnapshot",
    // function
    "resolve_atr_period",
    // class, function, class, functions
    "BatchSpreadItem", "batch_spread_backtest", "BatchSingleItem", "batch_single_backtest", "simulate_portfolio_mc",
    // classes
    "RiskModel", "OptimizerConfig", "OptimizationResult", "RiskContributions", "OptimizeItem", "RebalanceSimResult",
    "RankIC",
    // functions
    "estimate_covariance", "optimize_portfolio", "batch_optimize_portfolios", "compute_risk_contributions",
    "winsorize_panel", "zscore_panel", "rank_panel", "momentum_panel", "composite_scores", "rank_ic",
    "simulate_rebalance_policy", "indian_cost_schedule", "compute_tick_entry_signals", "compute_tick_exit_signals",
    "tick_spread_pct", "buy_sell_imbalance_delta", "return_window", "realized_vol_rolling", "oi_position_pct",
    "tick_velocity", "sma", "ema", "rsi", "macd", "stochastic", "atr", "bollinger_bands", "adx", "vwap",
    "supertrend", "rolling_min", "rolling_max",
};

void init_module(PyObject* m) {
    add_to_module(m, "SESSION_NSE", check(PyFloat_FromDouble(375.0)));
    add_to_module(m, "SESSION_MCX", check(PyFloat_FromDouble(870.0)));
    add_to_module(m, "SESSION_CDS", check(PyFloat_FromDouble(480.0)));
    add_to_module(m, "SESSION_CONTINUOUS", check(PyFloat_FromDouble(0.0)));
    add_to_module(m, "IST_OFFSET_NS", check(PyLong_FromLongLong(19800000000000LL)));

    for (const std::string& name : registered_names()) {
        bool known = false;
        for (const char* n : kModuleNames) known = known || name == n;
        TW_REQUIRE(known, "registered name missing from the module order: " + name);
    }
    for (const char* name : kModuleNames) {
        if (AddFn add = registered_entry(name)) {
            add(m);
        } else if (const FunctionDef* f = registered_function(name)) {
            add_to_module(m, name, make_function(m, *f));
        }
    }
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarnwick",
    "Python module entry point",
    0,  // no per-module state; with -1 a re-import would copy the dict and skip this init
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

PyObject* init() {
    return guard([]() -> PyObject* {
        PyInterpreterState* interp = PyInterpreterState_Get();
        int64_t id = PyInterpreterState_GetID(interp);
        if (id == -1) throw_python_error();
        int64_t expected = -1;
        if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_SetString(PyExc_ImportError,
                            "_tarnwick does not support sub-interpreters: it was already imported in another "
                            "interpreter of this process");
            throw PyErrorSet{};
        }
        if (g_module) return Py_NewRef(g_module);
        if (!import_numpy()) throw_python_error();
        Ref m = checked(PyModule_Create(&g_module_def));
        init_module(m.get());
        if (!g_module) g_module = Py_NewRef(m.get());
        return Py_NewRef(g_module);
    });
}

}  // namespace

PyMODINIT_FUNC PyInit__tarnwick(void) { return init(); }

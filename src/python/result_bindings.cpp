// Python face of a run's result: BacktestResult, BacktestMetrics, Trade and Order. All four are
// read-only and have no constructor; every read hands out new objects built from copies.
#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/frame.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {
namespace {

using tw::BacktestMetrics;
using tw::BacktestResult;
using tw::Order;
using tw::Trade;

PyObject* to_py(double v) { return py_f64(v); }
PyObject* to_py(int32_t v) { return py_i64(v); }
PyObject* to_py(int64_t v) { return py_i64(v); }
PyObject* to_py(uint32_t v) { return py_u64(v); }
PyObject* to_py(uint64_t v) { return py_u64(v); }
PyObject* to_py(const std::string& v) { return py_str(v); }
PyObject* to_py(const tw::CostMap& m) {
    Ref d = checked(PyDict_New());
    for (const tw::CostMapEntry& e : m) {
        Ref v = checked(PyFloat_FromDouble(e.second));
        if (PyDict_SetItemString(d.get(), e.first, v.get()) != 0) throw_python_error();
    }
    return d.release();
}
template <class U>
PyObject* to_py(const std::optional<U>& v) {
    return v ? to_py(*v) : py_none();
}

template <class C, class F>
C class_of(F C::*);
template <auto M>
using ClassOf = decltype(class_of(M));

template <auto M>
PyObject* get_member(const ClassOf<M>& v) {
    return to_py(v.*M);
}
// A getter without a setter: Python refuses assignment and deletion itself.
template <auto M>
Property<ClassOf<M>> attr(const char* name, const char* doc = nullptr) {
    return {name, &get_member<M>, nullptr, doc};
}

const Signature kEquityCurveSig{"equity_curve", {}};
const Signature kDrawdownCurveSig{"drawdown_curve", {}};
const Signature kReturnsSig{"returns", {}};
const Signature kTradesSig{"trades", {}};
const Signature kOrdersSig{"orders", {}};
const Signature kToDictSig{"to_dict", {}};

// Builds a new list of new objects, one per element, in order.
template <class T, class F>
PyObject* object_list(const std::vector<T>& items, F&& make) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(items[i]));
    return list.release();
}

// ---------------------------------------------------------------------------------------------
// BacktestResult

// Each call hands NumPy a fresh copy that the array then owns, so writing to it changes nothing here.
PyObject* equity_curve(const BacktestResult& r, Args&) {
    return vec_to_array_f64(std::vector<double>(r.equity_curve));
}
PyObject* drawdown_curve(const BacktestResult& r, Args&) {
    return vec_to_array_f64(std::vector<double>(r.drawdown_curve));
}
PyObject* returns(const BacktestResult& r, Args&) { return vec_to_array_f64(std::vector<double>(r.returns)); }
PyObject* trades(const BacktestResult& r, Args&) {
    return object_list(r.trades, [](const Trade& t) { return new_object(tw::clone_trade(t)); });
}
PyObject* orders(const BacktestResult& r, Args&) {
    std::vector<Order> copy = tw::clone_order_list(r.orders);
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(copy.size())));
    for (size_t i = 0; i < copy.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_object(std::move(copy[i])));
    return list.release();
}
PyObject* result_metrics(const BacktestResult& r) { return new_object(BacktestMetrics(r.metrics)); }
PyObject* result_repr(const BacktestResult& r) { return py_str(tw::fmt_backtest_result(r)); }

// ---------------------------------------------------------------------------------------------
// BacktestMetrics

void set_item(PyObject* d, const char* key, PyObject* value /* new reference */) {
    Ref v(check(value));
    if (PyDict_SetItemString(d, key, v.get()) != 0) throw_python_error();
}

PyObject* to_dict(const BacktestMetrics& m, Args&) {
    Ref d = checked(PyDict_New());
    PyObject* o = d.get();
    set_item(o, "Start Value", to_py(m.start_value));
    set_item(o, "End Value", to_py(m.end_value));
    set_item(o, "Total Return [%]", to_py(m.total_return_pct));
    set_item(o, "Total Fees Paid", to_py(m.total_fees_paid));
    set_item(o, "Total Turnover", to_py(m.total_turnover));
    set_item(o, "Max Drawdown [%]", to_py(m.max_drawdown_pct));
    set_item(o, "Max Drawdown Duration", to_py(m.max_drawdown_duration));
    set_item(o, "Max Drawdown Duration [s]", to_py(m.max_drawdown_duration_secs));
    set_item(o, "Ulcer Index", to_py(m.ulcer_index));
    set_item(o, "Time Under Water [%]", to_py(m.time_under_water_pct));
    set_item(o, "Total Trades", to_py(m.total_trades));
    set_item(o, "Total Closed Trades", to_py(m.total_closed_trades));
    set_item(o, "Total Open Trades", to_py(m.total_open_trades));
    set_item(o, "Open Trade PnL", to_py(m.open_trade_pnl));
    set_item(o, "Win Rate [%]", to_py(m.win_rate_pct));
    set_item(o, "Best Trade [%]", to_py(m.best_trade_pct));
    set_item(o, "Worst Trade [%]", to_py(m.worst_trade_pct));
    set_item(o, "Avg Winning Trade [%]", to_py(m.avg_win_pct));
    set_item(o, "Avg Losing Trade [%]", to_py(m.avg_loss_pct));
    set_item(o, "Avg Winning Trade Duration", to_py(m.avg_winning_duration));
    set_item(o, "Avg Losing Trade Duration", to_py(m.avg_losing_duration));
    set_item(o, "Profit Factor", to_py(m.profit_factor));
    set_item(o, "Expectancy", to_py(m.expectancy));
    set_item(o, "SQN", to_py(m.sqn));
    set_item(o, "Sharpe Ratio", to_py(m.sharpe_ratio));
    set_item(o, "Sortino Ratio", to_py(m.sortino_ratio));
    set_item(o, "Calmar Ratio", to_py(m.calmar_ratio));
    set_item(o, "Omega Ratio", to_py(m.omega_ratio));
    set_item(o, "Cost / Gross Profit [%]", to_py(m.cost_to_gross_profit_pct));
    set_item(o, "MFE Capture Ratio", to_py(m.mfe_capture_ratio));
    set_item(o, "Avg Drawdown [%]", to_py(m.avg_drawdown_pct));
    return d.release();
}
PyObject* metrics_repr(const BacktestMetrics& m) { return py_str(tw::fmt_backtest_metrics(m)); }

PyObject* trade_repr(const Trade& t) { return py_str(tw::fmt_trade(t)); }
PyObject* order_repr(const Order& o) { return py_str(tw::fmt_order(o)); }

}  // namespace

const ClassDef<BacktestResult>& PyClass<BacktestResult>::def() {
    static const ClassDef<BacktestResult> d{
        "BacktestResult",
        "Python-exposed backtest result.",
        nullptr,
        nullptr,
        {
            {"equity_curve", &read_method<BacktestResult, kEquityCurveSig, &equity_curve>, &kEquityCurveSig,
             "Get equity curve as numpy array."},
            {"drawdown_curve", &read_method<BacktestResult, kDrawdownCurveSig, &drawdown_curve>,
             &kDrawdownCurveSig, "Get drawdown curve as numpy array."},
            {"returns", &read_method<BacktestResult, kReturnsSig, &returns>, &kReturnsSig,
             "Get returns as numpy array."},
            {"trades", &read_method<BacktestResult, kTradesSig, &trades>, &kTradesSig, "Get list of trades."},
            {"orders", &read_method<BacktestResult, kOrdersSig, &orders>, &kOrdersSig,
             "Every order the run placed, in submission order \u2014 including the ones\nthat never filled. Empty "
             "for a run that placed no typed orders."},
        },
        {Property<BacktestResult>{"metrics", &result_metrics, nullptr, nullptr}},
        &result_repr,
        nullptr};
    return d;
}

const ClassDef<BacktestMetrics>& PyClass<BacktestMetrics>::def() {
    using M = BacktestMetrics;
    static const ClassDef<BacktestMetrics> d{
        "BacktestMetrics",
        "Python-exposed backtest metrics.",
        nullptr,
        nullptr,
        {{"to_dict", &read_method<M, kToDictSig, &to_dict>, &kToDictSig, "Convert to dictionary of all metrics."}},
        {
            attr<&M::total_return_pct>("total_return_pct"),
            attr<&M::sharpe_ratio>("sharpe_ratio"),
            attr<&M::sortino_ratio>("sortino_ratio"),
            attr<&M::calmar_ratio>("calmar_ratio"),
            attr<&M::omega_ratio>("omega_ratio"),
            attr<&M::max_drawdown_pct>("max_drawdown_pct"),
            attr<&M::max_drawdown_duration>("max_drawdown_duration"),
            attr<&M::max_drawdown_duration_secs>(
                "max_drawdown_duration_secs",
                "The same stretch in seconds, when the run supplied timestamps. A bar is\na day only on daily "
                "data, so the count above cannot be rendered as a\nduration on its own."),
            attr<&M::ulcer_index>(
                "ulcer_index",
                "Root mean square of the drawdown curve, same percentage points as\n`max_drawdown_pct`. Weights a "
                "drawdown by how long it lasted, which\n`max_drawdown_pct` alone cannot express."),
            attr<&M::time_under_water_pct>("time_under_water_pct",
                                           "Share of equity samples strictly below the running high-water mark."),
            attr<&M::win_rate_pct>("win_rate_pct"),
            attr<&M::profit_factor>("profit_factor"),
            attr<&M::expectancy>("expectancy"),
            attr<&M::sqn>("sqn"),
            attr<&M::total_trades>("total_trades"),
            attr<&M::total_closed_trades>("total_closed_trades"),
            attr<&M::total_open_trades>("total_open_trades"),
            attr<&M::open_trade_pnl>("open_trade_pnl"),
            attr<&M::winning_trades>("winning_trades"),
            attr<&M::losing_trades>("losing_trades"),
            attr<&M::start_value>("start_value"),
            attr<&M::end_value>("end_value"),
            attr<&M::total_fees_paid>("total_fees_paid"),
            attr<&M::best_trade_pct>("best_trade_pct"),
            attr<&M::worst_trade_pct>("worst_trade_pct"),
            attr<&M::avg_trade_return_pct>("avg_trade_return_pct"),
            attr<&M::avg_win_pct>("avg_win_pct",
                                  "None when no trade won -- an average over an empty set is undefined."),
            attr<&M::avg_loss_pct>("avg_loss_pct", "None when no trade lost."),
            attr<&M::avg_winning_duration>("avg_winning_duration", "None when no trade won."),
            attr<&M::avg_losing_duration>("avg_losing_duration", "None when no trade lost."),
            attr<&M::max_consecutive_wins>("max_consecutive_wins"),
            attr<&M::max_consecutive_losses>("max_consecutive_losses"),
            attr<&M::avg_holding_period>("avg_holding_period"),
            attr<&M::avg_holding_period_secs>("avg_holding_period_secs",
                                              "The same average in seconds, when the run supplied timestamps."),
            attr<&M::exposure_pct>("exposure_pct"),
            attr<&M::payoff_ratio>("payoff_ratio"),
            attr<&M::recovery_factor>("recovery_factor"),
            attr<&M::total_turnover>(
                "total_turnover",
                "Total traded notional, both sides counted; see\n`metrics::trade_stats::total_turnover`."),
            attr<&M::return_skew>("return_skew"),
            attr<&M::return_kurtosis>("return_kurtosis"),
            attr<&M::tail_ratio>("tail_ratio"),
            attr<&M::cost_to_gross_profit_pct>("cost_to_gross_profit_pct"),
            attr<&M::breakeven_cost_multiple>("breakeven_cost_multiple"),
            attr<&M::return_consistency_pct>("return_consistency_pct"),
            attr<&M::avg_drawdown_pct>("avg_drawdown_pct"),
            attr<&M::mae_mfe_coverage_pct>("mae_mfe_coverage_pct"),
            attr<&M::avg_mae_pnl>("avg_mae_pnl"),
            attr<&M::mfe_capture_ratio>("mfe_capture_ratio"),
        },
        &metrics_repr,
        nullptr};
    return d;
}

const ClassDef<Trade>& PyClass<Trade>::def() {
    static const ClassDef<Trade> d{
        "Trade",
        "Python-exposed trade.",
        nullptr,
        nullptr,
        {},
        {
            attr<&Trade::id>("id"),
            attr<&Trade::symbol>("symbol"),
            attr<&Trade::entry_idx>("entry_idx"),
            attr<&Trade::exit_idx>("exit_idx"),
            attr<&Trade::entry_price>("entry_price"),
            attr<&Trade::exit_price>("exit_price"),
            attr<&Trade::size>("size"),
            attr<&Trade::direction>("direction"),
            attr<&Trade::pnl>("pnl"),
            attr<&Trade::return_pct>("return_pct"),
            attr<&Trade::entry_time>("entry_time"),
            attr<&Trade::exit_time>("exit_time"),
            attr<&Trade::fees>("fees", "Total costs over the round trip, equal to `entry_fees + exit_fees`."),
            attr<&Trade::entry_fees>("entry_fees", "Costs charged when the position was opened."),
            attr<&Trade::exit_fees>(
                "exit_fees",
                "Costs charged when it was closed.\n\nZero when the exit was not a trade-out -- an option left to "
                "expire is\nnever sold, so it owes no exit-side brokerage or transaction tax."),
            attr<&Trade::fee_breakdown>("fee_breakdown"),
            attr<&Trade::exit_reason>("exit_reason"),
            attr<&Trade::mae_price>("mae_price"),
            attr<&Trade::mfe_price>("mfe_price", "Best price reached in the position's favour while it was open."),
            attr<&Trade::mae_pnl>("mae_pnl"),
            attr<&Trade::mfe_pnl>("mfe_pnl",
                                  "Maximum Favourable Excursion in money: the unrealised profit at the\nbest point "
                                  "of the trade, before costs. Never negative."),
        },
        &trade_repr,
        nullptr};
    return d;
}

const ClassDef<Order>& PyClass<Order>::def() {
    static const ClassDef<Order> d{
        "Order",
        "Python-exposed order record.",
        nullptr,
        nullptr,
        {},
        {
            attr<&Order::id>("id"),
            attr<&Order::client_id>("client_id"),
            attr<&Order::symbol>("symbol"),
            attr<&Order::side>("side", "\"buy\" | \"sell\"."),
            attr<&Order::kind>("kind", "\"market\", \"limit\", \"stop_market\", ... \u2014 the shape, not its prices."),
            attr<&Order::tif>("tif", "\"gtc\", \"day\", \"ioc\", ..."),
            attr<&Order::status>("status", "Final state: \"filled\", \"canceled\", \"expired\", \"rejected\", ..."),
            attr<&Order::submitted_idx>("submitted_idx"),
            attr<&Order::submitted_ts>("submitted_ts"),
            attr<&Order::requested_qty>(
                "requested_qty",
                "Units asked for, or None when the request named a capital fraction\nrather than a number \u2014 "
                "\"not stated\", never a zero request."),
            attr<&Order::filled_qty>("filled_qty",
                                     "Units filled, summed across slices. 0.0 for an order that never\nfilled, "
                                     "which is measured rather than missing."),
            attr<&Order::avg_fill_price>("avg_fill_price", "Size-weighted mean fill price, or None if it never filled."),
            attr<&Order::last_fill_idx>("last_fill_idx"),
            attr<&Order::fill_slices>(
                "fill_slices", "How many separate fills it took; more than one is a partial-fill\nsequence."),
            attr<&Order::limit_price>("limit_price"),
            attr<&Order::trigger_price>("trigger_price"),
            attr<&Order::reject_reason>(
                "reject_reason",
                "Why the engine refused it, as a stable snake_case identifier\n(\"insufficient_margin\", "
                "\"max_positions\", ...). None when it was not\nrejected."),
            attr<&Order::parent_id>("parent_id"),
            attr<&Order::oco_group>("oco_group"),
        },
        &order_repr,
        nullptr};
    return d;
}

static const bool registered_backtest_result = register_class<BacktestResult>();
static const bool registered_backtest_metrics = register_class<BacktestMetrics>();
static const bool registered_trade = register_class<Trade>();
static const bool registered_order = register_class<Order>();

}  // namespace twpy

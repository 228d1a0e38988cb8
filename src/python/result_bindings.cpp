// Python face of a run's result: BacktestResult, BacktestMetrics, Trade and Order, and of a
// shared-capital portfolio's: PortfolioResult and InstrumentSummary. Each class holds its engine
// record (EngineResult, MetricsRecord, TradeRecord, OrderView, PortfolioResult, InstrumentSummary)
// and converts an attribute when it is read. All are read-only and have no constructor; every read
// hands out new objects built from copies.
#include "python/result_bindings.hpp"

#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {
namespace {

using tw::EngineResult;
using tw::InstrumentSummary;
using tw::MetricsRecord;
using tw::OrderView;
using tw::PortfolioResult;
using tw::TradeRecord;

// ---------------------------------------------------------------------------------------------
// BacktestResult

const ArgTable<NoArgs> kEquityCurve{"equity_curve"};
// Each table gives a no-argument method the name Python calls it by. The `method<fn, table>`
// entries in `PyClass<EngineResult>::def()` pair every table with its function, so a table and its
// function must be changed together.
const ArgTable<NoArgs> kDrawdownCurve{"drawdown_curve"};
const ArgTable<NoArgs> kReturns{"returns"};
const ArgTable<NoArgs> kTrades{"trades"};
const ArgTable<NoArgs> kOrders{"orders"};

// Each call hands NumPy a fresh copy that the array then owns, so writing to it changes nothing here.
PyObject* equity_curve(const EngineResult& r) { return vec_to_array_f64(std::vector<double>(r.equity_curve)); }
// This builds the same temporary copy as `equity_curve`, so `r.drawdown_curve` stays as it was for
// every later read.
PyObject* drawdown_curve(const EngineResult& r) { return vec_to_array_f64(std::vector<double>(r.drawdown_curve)); }
// The per-bar returns are copied on each call like the two curves above. Calling `returns()` twice
// therefore gives two separate arrays.
PyObject* returns(const EngineResult& r) { return vec_to_array_f64(std::vector<double>(r.returns)); }
// Lists of new Trade and Order objects, copies in result order.
const std::vector<TradeRecord>& trades(const EngineResult& r) { return r.trades; }
// Both functions return a const reference into `r` and leave building the list to the method
// wrapper. An empty vector, such as the orders of a run that placed no typed orders, gives an
// empty list.
const std::vector<OrderView>& orders(const EngineResult& r) { return r.orders; }

// ---------------------------------------------------------------------------------------------
// BacktestMetrics

// The six ratios that may come out infinite read as None unless finite.
PyObject* ratio(const double& x) { return to_py(tw::finite_or_none(x)); }

// This is the only method `BacktestMetrics` has. Every other value is an attribute registered in
// `PyClass<MetricsRecord>::def()`.
const ArgTable<NoArgs> kToDict{"to_dict"};

// Builds a dict of 31 entries keyed by display labels, with units in brackets. It covers fewer
// values than the attributes: `winning_trades`, `payoff_ratio`, `return_skew` and others have no
// key. Only four entries go through `ratio`: profit factor, Sortino, Calmar and Omega. An infinite
// Sortino therefore appears as None under "Sortino Ratio", while "Sharpe Ratio" gets no such
// conversion.
PyObject* to_dict(const MetricsRecord& m) {
    // Each `set` adds one key, and `release` hands the finished dict to the caller. Python dicts
    // keep insertion order, so keys come out in the order written here.
    return DictBuilder()
        .set("Start Value", m.start_value)
        .set("End Value", m.end_value)
        .set("Total Return [%]", m.total_return_pct)
        .set("Total Fees Paid", m.total_fees_paid)
        .set("Total Turnover", m.total_turnover)
        .set("Max Drawdown [%]", m.max_drawdown_pct)
        .set("Max Drawdown Duration", m.max_drawdown_duration)
        .set("Max Drawdown Duration [s]", m.max_drawdown_duration_secs)
        .set("Ulcer Index", m.ulcer_index)
        .set("Time Under Water [%]", m.time_under_water_pct)
        .set("Total Trades", m.total_trades)
        .set("Total Closed Trades", m.total_closed_trades)
        .set("Total Open Trades", m.total_open_trades)
        .set("Open Trade PnL", m.open_trade_pnl)
        .set("Win Rate [%]", m.win_rate_pct)
        .set("Best Trade [%]", m.best_trade_pct)
        .set("Worst Trade [%]", m.worst_trade_pct)
        .set("Avg Winning Trade [%]", m.avg_win_pct)
        .set("Avg Losing Trade [%]", m.avg_loss_pct)
        .set("Avg Winning Trade Duration", m.avg_winning_duration)
        .set("Avg Losing Trade Duration", m.avg_losing_duration)
        .set("Profit Factor", ratio(m.profit_factor))
        .set("Expectancy", m.expectancy)
        .set("SQN", m.sqn)
        .set("Sharpe Ratio", m.sharpe_ratio)
        .set("Sortino Ratio", ratio(m.sortino_ratio))
        .set("Calmar Ratio", ratio(m.calmar_ratio))
        .set("Omega Ratio", ratio(m.omega_ratio))
        .set("Cost / Gross Profit [%]", m.cost_to_gross_profit_pct)
        .set("MFE Capture Ratio", m.mfe_capture_ratio)
        .set("Avg Drawdown [%]", m.avg_drawdown_pct)
        .release();
}

// ---------------------------------------------------------------------------------------------
// Trade

PyObject* exit_reason_text(const tw::ExitReason& r) { return py_str(tw::fmt_exit_reason(r)); }

// The Indian schedule's parts and "total", a new dict on each read; None without a breakdown.
PyObject* fee_breakdown_dict(const std::optional<tw::CostBreakdown>& b) {
    // A missing breakdown gives None rather than an empty dict. A caller can then tell "no
    // breakdown recorded" apart from a breakdown whose parts are all zero.
    if (!b) return py_none();
    DictBuilder d;
    // Keys go in the order `cost_breakdown_to_map` yields its entries, so the dict's order follows
    // that function rather than this one.
    for (const tw::CostMapEntry& e : tw::cost_breakdown_to_map(*b)) d.set(e.first, e.second);
    // Passes the dict's reference out to the getter's caller. `d` does not release it a second
    // time.
    return d.release();
}

// ---------------------------------------------------------------------------------------------
// PortfolioResult

// The whole run as a new BacktestResult, and its metrics as a new BacktestMetrics (copies).
EngineResult portfolio_backtest_result(const PortfolioResult& r) { return r.result; }
// A copy of the nested `r.result.metrics`. Reading `metrics` twice gives two distinct objects with
// equal values, and neither one shares storage with `result.metrics`.
MetricsRecord portfolio_metrics(const PortfolioResult& r) { return r.result.metrics; }

// A new list of new InstrumentSummary objects, copies in instrument order.
PyObject* summary_list(const std::vector<InstrumentSummary>& rows) {
    // `checked` raises if the list cannot be allocated, so the loop below always has a real list
    // to fill.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    // `PyList_SET_ITEM` takes over the reference each new object carries, so nothing is decref'd
    // here. A fresh list's slots start empty, so no old item needs releasing.
    for (size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instrument_summary_object(InstrumentSummary(rows[i])));
    // Without `release`, `Ref` would drop the list's only reference when it goes out of scope and
    // return a dead object.
    return list.release();
}

}  // namespace

// The backtest result exposes four values as no-argument methods: three arrays, plus the trades
// and orders lists. `metrics` is its only attribute. So `r.equity_curve()` needs the call, while
// `r.metrics` does not.
const ClassDef<EngineResult>& PyClass<EngineResult>::def() {
    // A function-local static is built once, on the first call, with initialisation guarded by the
    // language. The reference returned stays valid for the life of the program.
    static const ClassDef<EngineResult> d{
        "Python-exposed backtest result.",
        no_constructor,
        {
            method<&equity_curve, kEquityCurve>("Get equity curve as numpy array."),
            method<&drawdown_curve, kDrawdownCurve>("Get drawdown curve as numpy array."),
            method<&returns, kReturns>("Get returns as numpy array."),
            method<&trades, kTrades>("Get list of trades."),
            method<&orders, kOrders>(
                "Every order the run placed, in submission order \u2014 including the ones\nthat never filled. "
                "Empty for a run that placed no typed orders."),
        },
        {read_only(&EngineResult::metrics, "metrics")},
        &tw::fmt_backtest_result};
    return d;
}

// Attributes given `nullptr` as their third argument have no docstring of their own. Attributes
// given `ratio` as their fourth argument read an infinite value as None; there are six of them:
// Sortino, Calmar, Omega, profit factor, payoff and recovery. Every other attribute,
// `sharpe_ratio` among them, has no such converter.
const ClassDef<MetricsRecord>& PyClass<MetricsRecord>::def() {
    using M = MetricsRecord;
    // `M` is only a short alias. Each `read_only` entry ties one `MetricsRecord` member to the
    // Python name written beside it.
    static const ClassDef<M> d{
        "Python-exposed backtest metrics.",
        no_constructor,
        {method<&to_dict, kToDict>("Convert to dictionary of all metrics.")},
        {
            read_only(&M::total_return_pct, "total_return_pct"),
            read_only(&M::sharpe_ratio, "sharpe_ratio"),
            read_only(&M::sortino_ratio, "sortino_ratio", nullptr, ratio),
            read_only(&M::calmar_ratio, "calmar_ratio", nullptr, ratio),
            read_only(&M::omega_ratio, "omega_ratio", nullptr, ratio),
            read_only(&M::max_drawdown_pct, "max_drawdown_pct"),
            read_only(&M::max_drawdown_duration, "max_drawdown_duration"),
            read_only(&M::max_drawdown_duration_secs, "max_drawdown_duration_secs",
                      "The same stretch in seconds, when the run supplied timestamps. A bar is\na day only on daily "
                      "data, so the count above cannot be rendered as a\nduration on its own."),
            read_only(&M::ulcer_index, "ulcer_index",
                      "Root mean square of the drawdown curve, same percentage points as\n`max_drawdown_pct`. Weights "
                      "a drawdown by how long it lasted, which\n`max_drawdown_pct` alone cannot express."),
            read_only(&M::time_under_water_pct, "time_under_water_pct",
                      "Share of equity samples strictly below the running high-water mark."),
            read_only(&M::win_rate_pct, "win_rate_pct"),
            read_only(&M::profit_factor, "profit_factor", nullptr, ratio),
            read_only(&M::expectancy, "expectancy"),
            read_only(&M::sqn, "sqn"),
            read_only(&M::total_trades, "total_trades"),
            read_only(&M::total_closed_trades, "total_closed_trades"),
            read_only(&M::total_open_trades, "total_open_trades"),
            read_only(&M::open_trade_pnl, "open_trade_pnl"),
            read_only(&M::winning_trades, "winning_trades"),
            read_only(&M::losing_trades, "losing_trades"),
            read_only(&M::start_value, "start_value"),
            read_only(&M::end_value, "end_value"),
            read_only(&M::total_fees_paid, "total_fees_paid"),
            read_only(&M::best_trade_pct, "best_trade_pct"),
            read_only(&M::worst_trade_pct, "worst_trade_pct"),
            read_only(&M::avg_trade_return_pct, "avg_trade_return_pct"),
            read_only(&M::avg_win_pct, "avg_win_pct", "None when no trade won -- an average over an empty set is undefined."),
            read_only(&M::avg_loss_pct, "avg_loss_pct", "None when no trade lost."),
            read_only(&M::avg_winning_duration, "avg_winning_duration", "None when no trade won."),
            read_only(&M::avg_losing_duration, "avg_losing_duration", "None when no trade lost."),
            read_only(&M::max_consecutive_wins, "max_consecutive_wins"),
            read_only(&M::max_consecutive_losses, "max_consecutive_losses"),
            read_only(&M::avg_holding_period, "avg_holding_period"),
            read_only(&M::avg_holding_period_secs, "avg_holding_period_secs",
                      "The same average in seconds, when the run supplied timestamps."),
            read_only(&M::exposure_pct, "exposure_pct"),
            read_only(&M::payoff_ratio, "payoff_ratio", nullptr, ratio),
            read_only(&M::recovery_factor, "recovery_factor", nullptr, ratio),
            read_only(&M::total_turnover, "total_turnover",
                      "Total traded notional, both sides counted; see\n`metrics::trade_stats::total_turnover`."),
            read_only(&M::return_skew, "return_skew"),
            read_only(&M::return_kurtosis, "return_kurtosis"),
            read_only(&M::tail_ratio, "tail_ratio"),
            read_only(&M::cost_to_gross_profit_pct, "cost_to_gross_profit_pct"),
            read_only(&M::breakeven_cost_multiple, "breakeven_cost_multiple"),
            read_only(&M::return_consistency_pct, "return_consistency_pct"),
            read_only(&M::avg_drawdown_pct, "avg_drawdown_pct"),
            read_only(&M::mae_mfe_coverage_pct, "mae_mfe_coverage_pct"),
            read_only(&M::avg_mae_pnl, "avg_mae_pnl"),
            read_only(&M::mfe_capture_ratio, "mfe_capture_ratio"),
        },
        &tw::fmt_backtest_metrics};
    return d;
}

// A trade has attributes only, with an empty method list. `fee_breakdown` and `exit_reason` pass
// through the converters defined above. `fee_breakdown` gives None or a fresh dict, and
// `exit_reason` gives a string from `fmt_exit_reason` instead of the raw enum.
const ClassDef<TradeRecord>& PyClass<TradeRecord>::def() {
    using T = TradeRecord;
    // A single definition serves every Trade object, including those built for
    // `BacktestResult.trades()`.
    static const ClassDef<T> d{
        "Python-exposed trade.",
        no_constructor,
        {},
        {
            read_only(&T::id, "id"),
            read_only(&T::symbol, "symbol"),
            read_only(&T::entry_idx, "entry_idx"),
            read_only(&T::exit_idx, "exit_idx"),
            read_only(&T::entry_price, "entry_price"),
            read_only(&T::exit_price, "exit_price"),
            read_only(&T::size, "size"),
            read_only(&T::direction, "direction"),
            read_only(&T::pnl, "pnl"),
            read_only(&T::return_pct, "return_pct"),
            read_only(&T::entry_time, "entry_time"),
            read_only(&T::exit_time, "exit_time"),
            read_only(&T::fees, "fees", "Total costs over the round trip, equal to `entry_fees + exit_fees`."),
            read_only(&T::entry_fees, "entry_fees", "Costs charged when the position was opened."),
            read_only(&T::exit_fees, "exit_fees",
                      "Costs charged when it was closed.\n\nZero when the exit was not a trade-out -- an option left to "
                      "expire is\nnever sold, so it owes no exit-side brokerage or transaction tax."),
            read_only(&T::fee_breakdown, "fee_breakdown", nullptr, fee_breakdown_dict),
            read_only(&T::exit_reason, "exit_reason", nullptr, exit_reason_text),
            read_only(&T::mae_price, "mae_price"),
            read_only(&T::mfe_price, "mfe_price", "Best price reached in the position's favour while it was open."),
            read_only(&T::mae_pnl, "mae_pnl"),
            read_only(&T::mfe_pnl, "mfe_pnl",
                      "Maximum Favourable Excursion in money: the unrealised profit at the\nbest point of the trade, "
                      "before costs. Never negative."),
        },
        &tw::fmt_trade};
    return d;
}

const ClassDef<OrderView>& PyClass<OrderView>::def() {
    using O = OrderView;
    // The same `OrderView` definition backs every entry in the list returned by
    // `BacktestResult.orders()`.
    static const ClassDef<O> d{
        "Python-exposed order record.",
        no_constructor,
        {},
        {
            read_only(&O::id, "id"),
            read_only(&O::client_id, "client_id"),
            read_only(&O::symbol, "symbol"),
            read_only(&O::side, "side", "\"buy\" | \"sell\"."),
            read_only(&O::kind, "kind", "\"market\", \"limit\", \"stop_market\", ... \u2014 the shape, not its prices."),
            read_only(&O::tif, "tif", "\"gtc\", \"day\", \"ioc\", ..."),
            read_only(&O::status, "status", "Final state: \"filled\", \"canceled\", \"expired\", \"rejected\", ..."),
            read_only(&O::submitted_idx, "submitted_idx"),
            read_only(&O::submitted_ts, "submitted_ts"),
            read_only(&O::requested_qty, "requested_qty",
                      "Units asked for, or None when the request named a capital fraction\nrather than a number \u2014 "
                      "\"not stated\", never a zero request."),
            read_only(&O::filled_qty, "filled_qty",
                      "Units filled, summed across slices. 0.0 for an order that never\nfilled, which is measured "
                      "rather than missing."),
            read_only(&O::avg_fill_price, "avg_fill_price", "Size-weighted mean fill price, or None if it never filled."),
            read_only(&O::last_fill_idx, "last_fill_idx"),
            read_only(&O::fill_slices, "fill_slices",
                      "How many separate fills it took; more than one is a partial-fill\nsequence."),
            read_only(&O::limit_price, "limit_price"),
            read_only(&O::trigger_price, "trigger_price"),
            read_only(&O::reject_reason, "reject_reason",
                      "Why the engine refused it, as a stable snake_case identifier\n(\"insufficient_margin\", "
                      "\"max_positions\", ...). None when it was not\nrejected."),
            read_only(&O::parent_id, "parent_id"),
            read_only(&O::oco_group, "oco_group"),
        },
        &tw::fmt_order};
    return d;
}

// `result` and `metrics` use `computed` with a function, because they reach into the nested
// `r.result` rather than a direct member. `per_instrument` goes through `summary_list`, so each
// read builds a new list of new objects.
const ClassDef<PortfolioResult>& PyClass<PortfolioResult>::def() {
    using P = PortfolioResult;
    // `halted_at` is exposed next to `halted`; read it as a bar index only together with `halted`.
    static const ClassDef<P> d{
        "Result of a shared-capital portfolio backtest.",
        no_constructor,
        {},
        {
            computed(&portfolio_backtest_result, "result"),
            computed(&portfolio_metrics, "metrics", "Portfolio metrics, computed on the constrained run."),
            read_only(&P::per_instrument, "per_instrument", nullptr, summary_list),
            read_only(&P::rejected_entries, "rejected_entries", "Entries refused by the risk gate, across all instruments."),
            read_only(&P::halted, "halted", "Whether the drawdown kill-switch tripped."),
            read_only(&P::halted_at, "halted_at", "Bar index at which the kill-switch tripped."),
        },
        &tw::fmt_portfolio_result};
    return d;
}

// The per-instrument rows have no constructor, so Python code gets them only from
// `PortfolioResult.per_instrument`, where `summary_list` builds them.
const ClassDef<InstrumentSummary>& PyClass<InstrumentSummary>::def() {
    using S = InstrumentSummary;
    static const ClassDef<S> d{
        "Per-instrument attribution from a portfolio backtest.",
        no_constructor,
        {},
        {
            read_only(&S::symbol, "symbol"),
            read_only(&S::trades, "trades"),
            read_only(&S::pnl, "pnl"),
            read_only(&S::rejected_entries, "rejected_entries",
                      "Entries refused because the portfolio was at its limit or halted."),
        },
        &tw::fmt_instrument_summary};
    return d;
}

namespace {
// Runs during static initialisation when this translation unit loads. The `&&` chain
// short-circuits: if one `register_class` returns false, the ones after it are not attempted.
const bool registered = register_class<EngineResult>() && register_class<MetricsRecord>() &&
                        register_class<TradeRecord>() && register_class<OrderView>() &&
                        register_class<PortfolioResult>() && register_class<InstrumentSummary>();
}  // namespace

}  // namespace twpy

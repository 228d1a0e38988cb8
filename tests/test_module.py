"""Module start-up: constants, __all__, re-import, sub-interpreters, class settings."""
import importlib
import sys

import pytest

import _tarnwick as tw
from conftest import run_python

ALL_NAMES = [
    "SESSION_NSE", "SESSION_MCX", "SESSION_CDS", "SESSION_CONTINUOUS", "IST_OFFSET_NS",
    "BacktestConfig", "InstrumentConfig", "StopConfig", "TargetConfig", "BacktestResult", "BacktestMetrics",
    "Trade", "Order", "PortfolioResult", "InstrumentSummary",
    "run_single_backtest", "run_basket_backtest", "run_portfolio_backtest", "run_options_backtest",
    "run_pairs_backtest", "run_multi_backtest", "run_spread_backtest", "run_tick_backtest",
    "InstrumentSpec", "Indicator", "BarAggregator", "aggregate_bars", "bars_from_ticks",
    "KernelSession", "PortfolioSession", "EngineEvent", "PositionSnapshot", "resolve_atr_period",
    "BatchSpreadItem", "batch_spread_backtest", "BatchSingleItem", "batch_single_backtest", "simulate_portfolio_mc",
    "RiskModel", "OptimizerConfig", "OptimizationResult", "RiskContributions", "OptimizeItem", "RebalanceSimResult",
    "RankIC", "estimate_covariance", "optimize_portfolio", "batch_optimize_portfolios", "compute_risk_contributions",
    "winsorize_panel", "zscore_panel", "rank_panel", "momentum_panel", "composite_scores", "rank_ic",
    "simulate_rebalance_policy", "indian_cost_schedule", "compute_tick_entry_signals", "compute_tick_exit_signals",
    "tick_spread_pct", "buy_sell_imbalance_delta", "return_window", "realized_vol_rolling", "oi_position_pct",
    "tick_velocity", "sma", "ema", "rsi", "macd", "stochastic", "atr", "bollinger_bands", "adx", "vwap",
    "supertrend", "rolling_min", "rolling_max",
]


def test_module_doc_and_constants():
    assert tw.__doc__ == "Python module entry point"
    assert len(ALL_NAMES) == 77
    for name, value in [("SESSION_NSE", 375.0), ("SESSION_MCX", 870.0), ("SESSION_CDS", 480.0),
                        ("SESSION_CONTINUOUS", 0.0)]:
        got = getattr(tw, name)
        assert type(got) is float and got == value
    assert type(tw.IST_OFFSET_NS) is int and tw.IST_OFFSET_NS == 19_800_000_000_000


def test_all_is_the_whole_surface_in_its_fixed_order():
    assert tw.__all__ == ALL_NAMES
    for name in tw.__all__:
        assert hasattr(tw, name)


def test_reimport_returns_the_same_module():
    again = importlib.import_module("_tarnwick")
    assert again is tw
    saved = sys.modules.pop("_tarnwick")
    try:
        fresh = importlib.import_module("_tarnwick")
        assert fresh is saved
    finally:
        sys.modules["_tarnwick"] = saved


def test_only_the_init_symbol_is_exported():
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", tw.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__tarnwick"]


def test_second_interpreter_is_refused():
    code = """
import sys
import _tarnwick
try:
    import _interpreters as interp
except ImportError:
    print("SKIP"); raise SystemExit
cfg = interp.new_config('legacy')
iid = interp.create(cfg)
r = interp.run_string(iid, 'import sys; sys.path[:0] = ' + repr(sys.path) + '\\nimport _tarnwick')
print(r.type.__name__)
print(_tarnwick.SESSION_NSE)
"""
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    if res.stdout.startswith("SKIP"):
        pytest.skip("no sub-interpreter support in this Python")
    assert res.stdout.split() == ["ImportError", "375.0"]


# Every class in registration order: the constructor's text signature (None without one) and the
# doc text that follows it. A class that is not registered yet is skipped.
CLASS_DOCS = [
    ("BacktestConfig", "(initial_capital=100000.0, fees=0.001, slippage=0.0, upon_bar_close=True, "
     "apply_slippage=True, periods_per_year=None, risk_free_rate=0.0, session_minutes=None, fee_segment=None, "
     "max_positions=None, max_drawdown_pct=None, legacy_annualization=False, fill_prob_limit=1.0, "
     "fill_prob_slippage=0.0, fill_seed=0, bar_path_adaptive=False, queue_fill_model=False, partial_fills=False, "
     "order_latency_ns=0, session_tz_offset_ns=0, limit_slippage=0.0, liquidate_on_margin_call=False, "
     "squareoff_time=None, fill_timing=None)", "Python-exposed backtest configuration."),
    ("InstrumentConfig", "(lot_size=None, alloted_capital=None, existing_qty=None, avg_price=None)",
     "Python-exposed per-instrument configuration."),
    ("StopConfig", "()", "Python-exposed stop configuration."),
    ("TargetConfig", "()", "Python-exposed target configuration."),
    ("BacktestResult", None, "Python-exposed backtest result."),
    ("BacktestMetrics", None, "Python-exposed backtest metrics."),
    ("Trade", None, "Python-exposed trade."),
    ("Order", None, "Python-exposed order record."),
    ("PortfolioResult", None, "Result of a shared-capital portfolio backtest."),
    ("InstrumentSummary", None, "Per-instrument attribution from a portfolio backtest."),
    ("InstrumentSpec", None, "Python-exposed instrument market definition."),
    ("Indicator", None, "Streaming indicator with batch-identical values."),
    ("BarAggregator", "(step, unit, tz_offset_ns=0, brick_size=0.0)",
     "Streaming bar aggregator.\n\n"
     "Push source records (finer bars or trades) in ascending time order; a\n"
     "completed bar is returned as `(timestamp, open, high, low, close,\n"
     "volume)` when its boundary is crossed. Time bars are stamped with their\n"
     "window-end timestamp, so a bar labeled `t` contains only data before `t`."),
    ("KernelSession", '(symbol="ASSET", direction=1, config=None, instrument_config=None, instrument=None, '
     'oms_type="netting", account_type="cash", leverage=1.0)',
     "Per-bar simulation session for one instrument.\n\n"
     "Drive it by calling [`PyKernelSession::step`] once per bar in ascending\n"
     "order, then [`PyKernelSession::finish`] to obtain the standard backtest\n"
     "result. Scalars cross the boundary per bar, so a Python driver loop pays\n"
     "one FFI call per bar with no array allocation."),
    ("PortfolioSession", '(config=None, account_type="cash", leverage=1.0)',
     "Multi-instrument session over deterministically merged bar streams.\n\n"
     "One shared account funds every instrument. With `account_type=\"margin\"`\n"
     "they also share one pool of locked initial margin, so leverage applies\n"
     "portfolio-wide and a margin call halts all instruments at once.\n\n"
     "Protocol: `add_instrument` + `set_bars` per symbol, `seal()`, then loop\n"
     "`current()` / `apply_current(...)` to completion and `finish()`."),
    ("EngineEvent", None,
     "One observable outcome of a session step.\n\n"
     "`kind` is `\"entered\"`, `\"exited\"`, `\"entry_rejected\"`, or one of the\n"
     "order-lifecycle kinds (`\"order_accepted\"`, `\"order_triggered\"`,\n"
     "`\"order_filled\"`, `\"order_canceled\"`, `\"order_expired\"`,\n"
     "`\"order_rejected\"`); the optional fields are populated according to the\n"
     "kind."),
    ("PositionSnapshot", None, "Read-only view of the session's open position."),
    ("BatchSpreadItem", '(strategy_id, legs_premiums, leg_configs, entries, exits, spread_type="custom", '
     'max_loss=None, target_profit=None, legs_open_premiums=None)',
     "A single spread backtest item for batch execution."),
    ("BatchSingleItem", '(item_id, entries, exits, direction=1, weight=1.0, symbol="UNKNOWN", config=None, '
     'position_sizes=None, instrument_config=None)',
     "One signal set for [`batch_single_backtest`].\n\n"
     "Eagerly copies its arrays under the GIL at construction, so the item holds\n"
     "no GIL-bound types and the batch loop can release the GIL (same pattern as\n"
     "[`PyBatchSpreadItem`])."),
    ("RiskModel", None,
     "Shrunk covariance matrix plus the context needed to use it safely.\n\n"
     "Carries `periods_per_year` and `asset_ids` so annualization and asset\n"
     "ordering travel with the matrix; consumers validate against them instead\n"
     "of trusting the caller."),
    ("OptimizerConfig", "(risk_aversion, turnover_penalty, position_cap, sector_ids, sector_caps, "
     "no_trade_band=0.0, min_trade_value=0.0, portfolio_value=0.0, cash_max=0.0, max_iter=200, tolerance=1e-8, "
     "short_cap=0.0, gross_max=1.0, net_min=0.0, net_max=1.0)",
     "Constraint and objective configuration for the long-only optimizer."),
    ("OptimizationResult", None, "Result of one optimization."),
    ("RiskContributions", None, "Euler decomposition of portfolio volatility."),
    # Only the first paragraph is fixed; the second says the arrays are copied at construction.
    ("OptimizeItem", "(item_id, alpha, w_current, portfolio_value=None)",
     "One user's book for `batch_optimize_portfolios`.\n\n"),
    ("RebalanceSimResult", None, "Result of a rebalance-policy simulation."),
    ("RankIC", None, "Measured rank IC of a factor against forward returns."),
]


def test_class_table_follows_the_registration_order():
    assert len(CLASS_DOCS) == 26
    classes = [n for n in ALL_NAMES if n[0].isupper() and not n.isupper()]
    assert [n for n, _, _ in CLASS_DOCS] == classes


@pytest.mark.parametrize("name, signature, doc", CLASS_DOCS, ids=[n for n, _, _ in CLASS_DOCS])
def test_class_settings_signature_and_doc(name, signature, doc):
    cls = getattr(tw, name, None)
    if cls is None:
        pytest.skip(f"{name} is not registered yet")
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__text_signature__ == signature
    if name == "OptimizeItem":
        assert cls.__doc__.startswith(doc) and "`BatchSpreadItem`" in cls.__doc__
    else:
        assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    if signature is None:
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == "No constructor defined"

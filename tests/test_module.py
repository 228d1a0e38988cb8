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


def test_all_follows_the_fixed_order():
    # Names land as their parts are built; whatever is there keeps the fixed relative order.
    assert tw.__all__[:5] == ALL_NAMES[:5]
    positions = [ALL_NAMES.index(n) for n in tw.__all__]
    assert positions == sorted(positions)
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

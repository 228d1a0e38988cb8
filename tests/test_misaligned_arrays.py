"""Empty arrays at an odd byte offset, through every kind of array copy and view: a zero-length
copy copies nothing (the sanitizer build checks that no copy is made into a missing buffer), and
the call answers exactly as it does for an aligned empty array."""
import types

import numpy as np
import pytest

import _tarnwick as tw


def empties(offset):
    """Empty float64, int64 and bool arrays and an empty (0, 3) float64 panel, `offset` bytes into
    a buffer: offset 1 makes them misaligned (they are still contiguous)."""
    def at(shape, dtype):
        return np.ndarray(shape, dtype, np.zeros(16, np.uint8), offset)

    return types.SimpleNamespace(f64=at((0,), np.float64), i64=at((0,), np.int64), b=at((0,), np.bool_),
                                 panel=at((0, 3), np.float64))


def canon(x):
    """A form of a result (or a raised error) that compares exactly."""
    if isinstance(x, np.ndarray):
        return ("array", x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, dict):
        return {k: canon(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [canon(v) for v in x])
    if isinstance(x, (int, float, str, type(None))):
        return repr(x)
    if isinstance(x, BaseException):
        return (type(x).__name__, str(x))
    if hasattr(x, "equity_curve"):
        return (repr(x), canon(x.equity_curve()), canon(x.returns()))
    return type(x).__name__


def outcome(call, arrays):
    try:
        return canon(call(arrays))
    except (ValueError, TypeError) as e:
        return canon(e)


def two_assets():
    rng = np.random.default_rng(1)
    model = tw.estimate_covariance(rng.normal(0.0, 0.01, (30, 2)), ["a", "b"], 252.0)
    return model, tw.OptimizerConfig(2.0, 0.0, 1.0, [0, 0], [1.0])


CASES = {
    # copies of 1-D arrays: float64, int64, bool
    "mc returns (float64 copy)": lambda e: tw.simulate_portfolio_mc([e.f64], np.ones(1), [np.ones(1)], 100.0,
                                                                   n_simulations=4, horizon_days=2),
    "mc weights (float64 copy)": lambda e: tw.simulate_portfolio_mc([np.zeros(3)], e.f64, [np.ones(1)], 100.0),
    "optimize item (float64 copy)": lambda e: tw.batch_optimize_portfolios(
        two_assets()[0], [tw.OptimizeItem("u", e.f64, e.f64)], two_assets()[1]),
    "optimize (float64 copy)": lambda e: tw.optimize_portfolio(two_assets()[0], e.f64, e.f64, ["a", "b"],
                                                               two_assets()[1]),
    "risk contributions (float64 copy)": lambda e: tw.compute_risk_contributions(two_assets()[0], e.f64, []),
    "spread timestamps (int64 copy)": lambda e: tw.batch_spread_backtest(e.i64, e.f64, []),
    "batch item flags (bool copy)": lambda e: tw.batch_single_backtest(
        e.i64, e.f64, e.f64, e.f64, e.f64, e.f64, [tw.BatchSingleItem("a", e.b, e.b, position_sizes=e.f64)]),
    "spread item (float64 and bool copies)": lambda e: tw.batch_spread_backtest(
        e.i64, e.f64, [tw.BatchSpreadItem("s", [e.f64], [("CE", 100.0, 1, 1)], e.b, e.b)]),
    # 2-D copies into row-major order, and 2-D views
    "winsorize (2-D copy)": lambda e: tw.winsorize_panel(e.panel, 0.1),
    "rank (2-D copy)": lambda e: tw.rank_panel(e.panel, 2),
    "composite (2-D view)": lambda e: tw.composite_scores([e.panel], np.ones(1)),
    # views, and views standing in for copies
    "single backtest (views)": lambda e: tw.run_single_backtest(e.i64, e.f64, e.f64, e.f64, e.f64, e.f64, e.b, e.b),
    "sma (view as copy)": lambda e: tw.sma(e.f64, 3),
    "bars from ticks (views as copies)": lambda e: tw.bars_from_ticks(e.i64, e.f64, e.f64, e.f64, 1, "m"),
}


@pytest.mark.parametrize("name", CASES)
def test_empty_misaligned_arrays_answer_as_aligned_ones(name):
    odd = empties(1)
    assert odd.f64.ctypes.data % 8 == 1 and odd.f64.flags.c_contiguous and odd.panel.flags.c_contiguous
    assert outcome(CASES[name], odd) == outcome(CASES[name], empties(0))

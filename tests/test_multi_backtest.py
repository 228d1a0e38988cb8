"""run_multi_backtest end to end: the combined modes against run_single_backtest on the voted
flags, the independent mode against separate runs on split capital, and the runner's errors."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, engine_failure
from runner_cases import flags as flags_of

CLOSES = [10.0, 11.0, 12.0, 11.5, 13.0, 14.0, 13.5]
N = len(CLOSES)


def bars(closes=CLOSES):
    c = np.asarray(closes, dtype=np.float64)
    n = len(c)
    o = np.concatenate([[c[0]], c[:-1]])
    return (np.arange(n, dtype=np.int64) * DAY, o, np.maximum(o, c) + 0.5, np.minimum(o, c) - 0.5, c,
            np.full(n, 1000.0))


def flags(on, n=N):
    return flags_of(n, on)


def strat(name, entries=(), exits=(), direction=1, weight=1.0, n=N):
    return (flags(entries, n), flags(exits, n), direction, weight, name)


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def run(strategies, config=None, mode="any", data=None):
    return tw.run_multi_backtest(*(data or bars()), strategies, cfg() if config is None else config, mode)


def single(entries, exits, config=None, direction=1, symbol="s"):
    return tw.run_single_backtest(*bars(), flags(entries), flags(exits), direction=direction, symbol=symbol,
                                  config=cfg() if config is None else config)


def same_run(got, want):
    assert [repr(t) for t in got.trades()] == [repr(t) for t in want.trades()]
    assert [(t.size, t.direction, t.exit_reason) for t in got.trades()] == [
        (t.size, t.direction, t.exit_reason) for t in want.trades()]
    assert list(got.equity_curve()) == list(want.equity_curve())
    assert list(got.returns()) == list(want.returns())
    assert got.metrics.to_dict() == want.metrics.to_dict()


# ---------------------------------------------------------------------------------------------
# Combined modes: one run on the voted flags

@pytest.mark.parametrize(
    "mode, strategies, entries, exits",
    [
        ("any", [strat("s", [1], []), strat("t", [3], [4])], [1, 3], [4]),
        ("all", [strat("s", [1, 2], [4]), strat("t", [2], [])], [2], [4]),
        # majority: strictly more than half; two of three
        ("majority", [strat("s", [1, 2]), strat("t", [2]), strat("u", [], [5])], [2], [5]),
        # three of four (two are not enough)
        ("majority", [strat("s", [1, 2, 3]), strat("t", [1, 2, 3]), strat("u", [3]), strat("v", [], [5])], [3], [5]),
        # weighted counts strategies, not weights: 1 of 3 is not above one half
        ("weighted", [strat("s", [1], weight=10.0), strat("t", weight=0.1), strat("u", weight=0.1)], [], []),
        ("weighted", [strat("s", [1, 2], weight=0.1), strat("t", [2], weight=0.1), strat("u", [], [5], weight=10.0)],
         [2], [5]),
        # an unknown text is "any"
        ("Majority", [strat("s", [1], []), strat("t", [3], [4])], [1, 3], [4]),
        ("", [strat("s", [1], []), strat("t", [3], [4])], [1, 3], [4]),
        # two of four signal: not a majority, but a misspelt "majority" runs as "any" and opens
        ("majority", [strat("s", [1]), strat("t", [1]), strat("u"), strat("v")], [], []),
        ("majorty", [strat("s", [1]), strat("t", [1]), strat("u"), strat("v")], [1], []),
    ],
)
def test_combined_modes_run_the_voted_flags(mode, strategies, entries, exits):
    same_run(run(strategies, cfg(fees=0.001), mode), single(entries, exits, cfg(fees=0.001)))


def test_combined_trades_take_the_first_strategy_name_and_direction():
    r = run([strat("trend", [1], [4], direction=-1), strat("mean", [1], [], direction=1)], mode="all")
    (t,) = r.trades()
    assert (t.symbol, t.direction, t.entry_idx, t.exit_idx) == ("trend", -1, 1, 4)


@pytest.mark.parametrize(
    "config",
    [cfg(fees=0.001), cfg(fees=0.001, fill_timing="next_bar_open"), cfg(fees=0.002, upon_bar_close=False, slippage=0.01)],
)
@pytest.mark.parametrize("mode", ["any", "all", "majority", "weighted"])
def test_one_strategy_equals_the_single_run(config, mode):
    same_run(run([strat("solo", [0, 4], [1, 5], direction=-1)], config, mode),
             single([0, 4], [1, 5], config, direction=-1, symbol="solo"))


def test_longer_exit_arrays_are_read_up_to_the_bars():
    longer = (flags([1]), np.append(flags([4]), [True, True]), 1, 1.0, "s")
    same_run(run([longer]), single([1], [4]))


# ---------------------------------------------------------------------------------------------
# Independent mode: split capital, summed curves

def test_independent_runs_on_split_capital():
    config = cfg(1000.0, fees=0.001)
    half = cfg(500.0, fees=0.001)
    r = run([strat("a", [0], [3]), strat("b", [2], [5], direction=-1)], config, "independent")
    a = single([0], [3], half, symbol="a")
    b = single([2], [5], half, direction=-1, symbol="b")
    assert [t.symbol for t in r.trades()] == ["a_0", "b_1"]
    assert [(t.size, t.pnl) for t in r.trades()] == [(t.size, t.pnl) for t in a.trades() + b.trades()]
    assert list(r.equity_curve()) == list(a.equity_curve() + b.equity_curve())
    assert r.orders() == []
    m = r.metrics
    assert (m.start_value, m.end_value) == (1000.0, r.equity_curve()[-1])
    assert m.total_trades == 2
    assert m.total_return_pct == pytest.approx((r.equity_curve()[-1] - 1000.0) / 10.0)


def test_independent_drawdown_peak_starts_at_the_first_combined_value():
    # Both enter on bar 0 paying 1 % fees: the first combined value is below the capital, yet
    # its drawdown is 0.
    flat = [10.0] * 4
    r = run([strat("a", [0], n=4), strat("b", [0], n=4)], cfg(1000.0, fees=0.01), "independent", bars(flat))
    eq = r.equity_curve()
    assert eq[0] < 1000.0
    assert list(r.drawdown_curve()) == [0.0] * 4
    assert list(r.returns()) == [0.0] * 4
    assert r.metrics.max_drawdown_pct == 0.0
    # End-of-data trades with their symbols renamed by index.
    assert [(t.symbol, t.exit_reason) for t in r.trades()] == [("a_0", "EndOfData"), ("b_1", "EndOfData")]


def test_independent_drawdown_and_ratios_by_hand():
    r = run([strat("a", [0], [4]), strat("b", [1], [6])], cfg(1000.0), "independent")
    eq = r.equity_curve()
    peak = np.maximum.accumulate(eq)
    assert r.drawdown_curve() == pytest.approx((peak - eq) / peak * 100)
    rets = r.returns()
    assert rets[0] == 0.0 and rets[1:] == pytest.approx(eq[1:] / eq[:-1] - 1)
    assert r.metrics.sharpe_ratio == pytest.approx(math.sqrt(365) * rets.mean() / rets.std(ddof=1))
    legacy = run([strat("a", [0], [4]), strat("b", [1], [6])], cfg(1000.0, legacy_annualization=True), "independent")
    x = np.array([t.return_pct for t in legacy.trades()]) / 100
    assert legacy.metrics.sharpe_ratio == pytest.approx(math.sqrt(252) * x.mean() / x.std(ddof=1))


@pytest.mark.parametrize("mode", ["any", "independent", "weighted"])
def test_no_strategies(mode):
    r = run([], cfg(2500.0), mode)
    assert (r.metrics.start_value, r.metrics.end_value, r.metrics.total_trades) == (2500.0, 2500.0, 0)
    assert r.equity_curve().shape == (0,) and r.trades() == []


def test_signature_and_doc():
    fn = tw.run_multi_backtest
    assert fn.__text_signature__ == (
        '(timestamps, open, high, low, close, volume, strategies, config=None, combine_mode="any")')
    assert fn.__doc__ == "Run multi-strategy backtest."


# ---------------------------------------------------------------------------------------------
# Errors

SHORT_EXITS = (flags([1]), flags([], 3), 1, 1.0, "t")


@pytest.mark.parametrize(
    "strategies, mode, text",
    [
        ([strat("s", [1]), (flags([1], 5), flags([], 5), 1, 1.0, "t")], "any", "All strategies must have same length as OHLCV"),
        ([(flags([1], 9), flags([], 9), 1, 1.0, "t")], "independent", "All strategies must have same length as OHLCV"),
        ([strat("s", [1]), SHORT_EXITS], "independent", "Entry and exit arrays must have same length"),
    ],
)
def test_engine_failures(strategies, mode, text):
    assert engine_failure(lambda: run(strategies, mode=mode)).startswith(text)


@pytest.mark.parametrize(
    "strategies, mode, data, message",
    [
        ([strat("s", [1]), SHORT_EXITS], "all",
         None, "strategy 1: exits has 3 values but close has 7; every bar input needs one value per bar"),
        ([SHORT_EXITS], "weighted",
         None, "strategy 0: exits has 3 values but close has 7; every bar input needs one value per bar"),
        ([strat("s", [1])], "any", bars()[:2] + (bars()[2][:3],) + bars()[3:],
         "high has 3 values but close has 7; every bar input needs one value per bar"),
        ([strat("s", [1]), strat("t", direction=2)], "any", None, "direction must be 1 (long) or -1 (short), got 2"),
    ],
)
def test_value_errors(strategies, mode, data, message):
    with pytest.raises(ValueError) as e:
        run(strategies, mode=mode, data=data)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "strategies, mode, message",
    [
        ([strat("s")[:4]], "any", "argument 'strategies': expected tuple of length 5, but got tuple of length 4"),
        ([strat("s")], 3, "argument 'combine_mode': 'int' object cannot be converted to 'PyString'"),
        ("abc", "any", "argument 'strategies':"),
    ],
)
def test_conversion_errors_name_the_argument(strategies, mode, message):
    with pytest.raises(TypeError) as e:
        run(strategies, mode=mode)
    assert str(e.value).startswith(message)


def test_non_contiguous_flags_raise_engine_failure():
    strided = (np.repeat(flags([1]), 2)[::2], flags([]), 1, 1.0, "s")
    assert engine_failure(lambda: run([strided])).startswith("unexpected error value: NotContiguous")

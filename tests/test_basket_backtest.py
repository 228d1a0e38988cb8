"""run_basket_backtest end to end: synchronisation modes, sizing by weights, allotted capital and
lots, fees, the signal shift, its own metrics, and its errors."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, engine_failure, flags, resized



def inst(symbol, closes, entries=(), exits=(), direction=1, weight=1.0, opens=None):
    c = np.asarray(closes, dtype=np.float64)
    n = len(c)
    o = c.copy() if opens is None else np.asarray(opens, dtype=np.float64)
    ts = np.arange(n, dtype=np.int64) * DAY
    return (ts, o, o + 1.0, o - 1.0, c, np.full(n, 1000.0), flags(n, entries), flags(n, exits), direction, weight,
            symbol)


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def run(instruments, config=None, **kw):
    return tw.run_basket_backtest(instruments, cfg() if config is None else config, **kw)


def legs(r):
    return [(t.symbol, t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()]



# ---------------------------------------------------------------------------------------------
# Synchronisation

N = 7


def basket(flag_sets):
    """One instrument per (entries, exits) pair, closes 10, 20, 30, ..."""
    return [inst("ABCD"[k], [10.0 * (k + 1)] * N, e, x) for k, (e, x) in enumerate(flag_sets)]


@pytest.mark.parametrize(
    "mode, flag_sets, entry_idx, exit_idx",
    [
        # all: both entry flags on one bar; the first exit flag of either closes.
        ("all", [([1, 2], [4]), ([2], [5])], 2, 4),
        # any: one entry flag starts it; the exit needs both on one bar.
        ("any", [([1], [3, 5]), ([3], [4, 5])], 1, 5),
        # majority of three: two flags suffice, for the exit as well.
        ("majority", [([1, 2], [4]), ([2], [4]), ([], [6])], 2, 4),
        # majority of four: two suffice (at least half).
        ("majority", [([2], [5]), ([2], [6]), ([1], []), ([], [6])], 2, 6),
        # master: the first instrument's flags only.
        ("master", [([2], [4]), ([1], [3])], 2, 4),
        # an unknown text is "all".
        ("ALL", [([1, 2], [4]), ([2], [5])], 2, 4),
        ("", [([1, 2], [4]), ([2], [5])], 2, 4),
    ],
)
def test_sync_modes(mode, flag_sets, entry_idx, exit_idx):
    r = run(basket(flag_sets), sync_mode=mode)
    trades = r.trades()
    assert len(trades) == len(flag_sets)
    assert {(t.entry_idx, t.exit_idx, t.exit_reason) for t in trades} == {(entry_idx, exit_idx, "Signal")}
    assert [t.symbol for t in trades] == list("ABCD"[: len(flag_sets)])


# Four instruments, two of them with an entry flag on bar 1: at least half is enough for "majority",
# while a misspelt or wrongly cased word runs as "all" and opens nothing.
TWO_OF_FOUR = [([1], []), ([1], []), ([], []), ([], [])]


@pytest.mark.parametrize(
    "mode, opened",
    [
        ("majority", "ABCD"),
        ("any", "ABCD"),
        ("all", ""),
        ("majorty", ""),
        ("Majority", ""),
        ("any ", ""),
    ],
)
def test_an_unknown_mode_word_runs_as_all(mode, opened):
    trades = run(basket(TWO_OF_FOUR), sync_mode=mode).trades()
    assert "".join(t.symbol for t in trades) == opened
    assert {(t.entry_idx, t.exit_reason) for t in trades} <= {(1, "EndOfData")}


# ---------------------------------------------------------------------------------------------
# Sizing

@pytest.mark.parametrize(
    "weights, configs, capital, prices, want",
    [
        ((1.0, 3.0), None, 100000.0, (10.0, 20.0), [2500.0, 3750.0]),
        # allotted capital caps the instrument's value; the other keeps its weight's share
        ((1.0, 1.0), {"A": tw.InstrumentConfig(alloted_capital=1000.0)}, 100000.0, (10.0, 20.0), [100.0, 2500.0]),
        # lots floor the units: 739 / 10 = 73.9 units, 50 a lot
        ((1.0,), {"A": tw.InstrumentConfig(lot_size=50.0)}, 739.0, (10.0,), [50.0]),
        # both, and a symbol that matches nothing
        ((1.0,), {"A": tw.InstrumentConfig(lot_size=30.0, alloted_capital=700.0), "Z": tw.InstrumentConfig(lot_size=7.0)},
         1000.0, (10.0,), [60.0]),
    ],
)
def test_sizing(weights, configs, capital, prices, want):
    instruments = [inst("AB"[k], [p] * 3, [0], weight=w) for k, (w, p) in enumerate(zip(weights, prices))]
    r = run(instruments, cfg(capital), instrument_configs=configs)
    assert [t.size for t in r.trades()] == pytest.approx(want)


WEIGHT_SIGN = ("instrument {}: weight {} has the opposite sign to the sum of the weights ({}): the other instruments' "
               "shares of the cash, each weight / sum, would add up to more than the whole cash")


@pytest.mark.parametrize(
    "weights, sizes, message",
    [
        # shares 1/4 and 3/4 of 1000 at prices 10 and 20, whichever the common sign
        ((1.0, 3.0), [25.0, 37.5], None),
        ((-1.0, -3.0), [25.0, 37.5], None),
        # a zero weight takes no share and needs no sign
        ((0.0, 2.0), [50.0], None),
        ((-0.0, -2.0), [50.0], None),
        # a sum of exactly 0 opens nothing
        ((1.0, -1.0), [], None),
        # a weight that is not finite opens nothing (the shares are NaN or 0)
        ((math.nan, 1.0), [], None),
        ((1.0, math.inf), [], None),
        ((-math.inf, 1.0, 2.0), [], None),
        # one weight of the other sign than the sum: the other shares exceed the cash (-3 and 1
        # would buy 150 % of it in A, 2 and -1 200 %); the first such weight is named
        ((-3.0, 1.0), None, WEIGHT_SIGN.format(1, "1", "-2")),
        ((2.0, -1.0), None, WEIGHT_SIGN.format(1, "-1", "1")),
        ((-1.0, 1.0, 1.0), None, WEIGHT_SIGN.format(0, "-1", "1")),
        # a sum just off zero after rounding (0.1 + 0.2 - 0.3) would size each share ~10^16 times
        ((0.1, 0.2, -0.3), None, WEIGHT_SIGN.format(2, "-0.3", "0.00000000000000005551115123125783")),
    ],
)
def test_weights(weights, sizes, message):
    instruments = [inst("ABC"[k], [10.0 * 2**k] * 3, [0], weight=w) for k, w in enumerate(weights)]
    if message is not None:
        with pytest.raises(ValueError) as e:
            run(instruments)
        assert str(e.value) == message
        return
    r = run(instruments)
    assert [t.size for t in r.trades()] == sizes
    if not sizes:
        assert list(r.equity_curve()) == [1000.0] * 3


def test_weights_are_refused_before_the_bars_are_read():
    # Bar counts that differ would stop the run with EngineFailure; the weights come first.
    with pytest.raises(ValueError) as e:
        run([inst("A", [10.0] * 5, [0], weight=-3.0), resized(inst("B", [10.0] * 5, [0]), "close", 4)])
    assert str(e.value) == WEIGHT_SIGN.format(1, "1", "-2")


def test_weights_summing_to_zero_stay_flat():
    r = run([inst("A", [10.0] * 3, [0], weight=1.0), inst("B", [20.0] * 3, [0], weight=-1.0)])
    assert r.trades() == []
    assert list(r.equity_curve()) == [1000.0] * 3


def test_fees_by_hand():
    # 1 % fees. Entry: 100 units at 10 from the cash of 1000 (the fee is not sized in), so the cash
    # is -10. Exit at 12: fee 12, pnl 2 x 100 - 12, return on the entry notional.
    r = run([inst("A", [10.0, 11.0, 12.0, 12.0], [0], [2])], cfg(1000.0, fees=0.01))
    (t,) = r.trades()
    assert (t.size, t.entry_price, t.exit_price) == (100.0, 10.0, 12.0)
    assert (t.pnl, t.return_pct) == (pytest.approx(188.0), pytest.approx(18.8))
    assert (t.fees, t.entry_fees, t.exit_fees) == (pytest.approx(12.0), 0.0, pytest.approx(12.0))
    assert t.fee_breakdown is None and t.mae_price is None and t.mfe_pnl is None
    assert (t.entry_time, t.exit_time, t.direction, t.id) == (0, 2 * DAY, 1, 0)
    assert r.equity_curve() == pytest.approx([990.0, 1090.0, 1178.0, 1178.0])
    assert r.metrics.end_value == pytest.approx(1178.0)
    assert r.metrics.total_fees_paid == 0.0  # outside the runner's subset


def test_end_of_data_fees_stay_outside_the_end_value():
    r = run([inst("A", [10.0, 11.0, 12.0], [0])], cfg(1000.0, fees=0.01))
    (t,) = r.trades()
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (2, "EndOfData", 12.0)
    assert t.pnl == pytest.approx(200.0 - 12.0)
    assert r.equity_curve()[-1] == pytest.approx(-10.0 + 1200.0)
    assert r.metrics.end_value == pytest.approx(1190.0)


def test_short_basket_equity_rises_when_prices_fall():
    # Short 100 at 10 with 1000: the cash pays the collateral; the position is worth its entry
    # notional plus its gain.
    r = run([inst("A", [10.0, 9.0, 8.0, 8.0], [0], [3], direction=-1)])
    (t,) = r.trades()
    assert (t.direction, t.pnl) == (-1, pytest.approx(200.0))
    assert r.equity_curve() == pytest.approx([1000.0, 1100.0, 1200.0, 1200.0])
    assert r.metrics.total_return_pct == pytest.approx(20.0)


def test_an_entry_that_opens_nothing_waits_for_the_cleaned_exit():
    # A price of 0 sizes nothing on bar 0; the entry of bar 1 is dropped by the cleaning (the
    # signal is still "in"), so the next entry after the exit of bar 2 opens.
    r = run([inst("A", [0.0, 10.0, 10.0, 10.0, 10.0], [0, 1, 3], [2])])
    assert legs(r) == [("A", 3, 4, "EndOfData")]
    assert list(r.equity_curve()) == [1000.0] * 5


def test_trade_ids_count_across_round_trips():
    r = run([inst("A", [10.0] * 6, [0, 4], [3]), inst("B", [20.0] * 6, [0, 4], [3])])
    assert legs(r) == [("A", 0, 3, "Signal"), ("B", 0, 3, "Signal"), ("A", 4, 5, "EndOfData"), ("B", 4, 5, "EndOfData")]
    assert [t.id for t in r.trades()] == [0, 1, 2, 3]


# ---------------------------------------------------------------------------------------------
# Fill timing

OPENS = [9.0, 11.0, 13.0, 15.0, 17.0]
CLOSES = [10.0, 12.0, 14.0, 16.0, 18.0]


@pytest.mark.parametrize(
    "timing, upon_bar_close, entries, exits, want",
    [
        (None, True, [1], [3], [(1, 3, 12.0, 16.0)]),
        ("same_bar_open_lookahead", True, [1], [3], [(1, 3, 12.0, 16.0)]),
        # shifted: flags act one bar later at that bar's open
        ("next_bar_open", True, [0], [2], [(1, 3, 11.0, 15.0)]),
        (None, False, [0], [2], [(1, 3, 11.0, 15.0)]),
        # an entry on the last bar has no effect
        ("next_bar_open", True, [4], [], []),
        # a shifted position still open at the end closes at the last close
        ("next_bar_open", True, [2], [], [(3, 4, 15.0, 18.0)]),
    ],
)
def test_fill_timing(timing, upon_bar_close, entries, exits, want):
    r = run([inst("A", CLOSES, entries, exits, opens=OPENS)],
            cfg(1000.0, fill_timing=timing, upon_bar_close=upon_bar_close))
    assert [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price) for t in r.trades()] == want


# ---------------------------------------------------------------------------------------------
# Metrics

def test_legacy_ratios_of_one_trade():
    r = run([inst("A", [10.0, 10.2], [0], [1])], cfg(1000.0, legacy_annualization=True))
    m = r.metrics
    assert (m.sharpe_ratio, m.sortino_ratio) == (0.0, None)
    assert (m.total_trades, m.winning_trades, m.win_rate_pct) == (1, 1, 100.0)
    assert m.profit_factor is None  # infinite: no losing trade
    assert m.total_return_pct == pytest.approx(2.0)


def test_legacy_ratios_per_trade():
    # Three round trips of +10 %, -5 %, +20 %; per-trade Sharpe = sqrt(252) mean / sample std.
    closes = [10.0, 11.0, 10.0, 9.5, 10.0, 12.0]
    r = run([inst("A", closes, [0, 2, 4], [1, 3, 5])], cfg(1000.0, legacy_annualization=True))
    x = np.array([t.return_pct for t in r.trades()]) / 100
    assert x == pytest.approx([0.1, -0.05, 0.2])
    assert r.metrics.sharpe_ratio == pytest.approx(math.sqrt(252) * x.mean() / x.std(ddof=1))
    downside = math.sqrt((0.05**2) / 2)
    assert r.metrics.sortino_ratio == pytest.approx(math.sqrt(252) * x.mean() / downside)


def test_per_bar_ratios_and_the_subset():
    closes = [10.0, 11.0, 10.5, 9.0, 12.0, 11.0]
    r = run([inst("A", closes, [0], [4])], cfg(1000.0))
    eq = r.equity_curve()
    rets = r.returns()
    assert rets[0] == 0.0
    assert rets[1:] == pytest.approx(eq[1:] / eq[:-1] - 1)
    peak = np.maximum.accumulate(np.concatenate([[1000.0], eq]))[1:]
    assert r.drawdown_curve() == pytest.approx((peak - eq) / peak * 100)
    m = r.metrics
    # daily bars: 365 periods a year
    assert m.sharpe_ratio == pytest.approx(math.sqrt(365) * rets.mean() / rets.std(ddof=1))
    assert m.max_drawdown_pct == pytest.approx(r.drawdown_curve().max())
    assert m.calmar_ratio == pytest.approx(m.total_return_pct / m.max_drawdown_pct)
    assert (m.total_closed_trades, m.total_open_trades, m.omega_ratio, m.expectancy) == (0, 0, 0.0, 0.0)
    assert m.avg_win_pct is None and m.return_skew is None


def test_no_instruments():
    r = tw.run_basket_backtest([], cfg(5000.0))
    assert (r.metrics.start_value, r.metrics.end_value, r.metrics.total_return_pct) == (5000.0, 5000.0, 0.0)
    assert r.equity_curve().shape == (0,) and r.trades() == [] and r.orders() == []
    assert tw.run_basket_backtest([]).metrics.end_value == 100000.0


def test_stops_slippage_and_limits_have_no_effect():
    instruments = [inst("A", [10.0, 8.0, 12.0, 12.0], [0], [3]), inst("B", [10.0, 9.0, 11.0, 12.0], [0], [3])]
    base = run(instruments)
    c = cfg(slippage=0.05, max_positions=1, max_drawdown_pct=1.0)
    c.set_fixed_stop(0.01)
    other = run(instruments, c)
    assert [repr(t) for t in other.trades()] == [repr(t) for t in base.trades()]
    assert list(other.equity_curve()) == list(base.equity_curve())


def test_signature_and_doc():
    fn = tw.run_basket_backtest
    assert fn.__text_signature__ == '(instruments, config=None, sync_mode="all", instrument_configs=None)'
    assert fn.__doc__ == "Run basket/collective backtest."


# ---------------------------------------------------------------------------------------------
# Errors

GOOD = inst("A", [10.0] * 5, [0])
B = inst("B", [10.0] * 5, [0])


@pytest.mark.parametrize(
    "instruments, text",
    [
        ([GOOD, resized(B, "close", 4)], "All instruments must have same number of bars"),
        ([GOOD, resized(B, "entries", 6)], "Signals must match OHLCV length"),
        ([GOOD, resized(B, "exits", 6)], "All signal arrays must have same length"),
        ([resized(B, "exits", 4), resized(B, "exits", 4)], "Entry and exit arrays must have same length"),
        ([GOOD, resized(B, "open", 4), resized(B, "close", 3)], "All instruments must have same number of bars"),
    ],
)
def test_engine_failures(instruments, text):
    assert engine_failure(lambda: tw.run_basket_backtest(instruments)).startswith(text)


@pytest.mark.parametrize(
    "instruments, message",
    [
        ([GOOD, resized(B, "open", 3)], "instrument 1: open has 3 values but close has 5; every bar input needs one value per bar"),
        ([resized(B, "timestamps", 4), GOOD],
         "instrument 0: timestamps has 4 values but close has 5; every bar input needs one value per bar"),
        ([GOOD, tuple(list(GOOD[:8]) + [0, 1.0, "B"])], "direction must be 1 (long) or -1 (short), got 0"),
    ],
)
def test_value_errors(instruments, message):
    with pytest.raises(ValueError) as e:
        tw.run_basket_backtest(instruments)
    assert str(e.value) == message


def test_high_low_and_volume_are_not_read():
    short = list(GOOD)
    for k in (2, 3, 5):
        short[k] = short[k][:1]
    assert legs(tw.run_basket_backtest([tuple(short)])) == [("A", 0, 4, "EndOfData")]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"instruments": [GOOD], "sync_mode": None}, "argument 'sync_mode': 'NoneType' object cannot be converted to 'PyString'"),
        ({"instruments": [GOOD[:10]]}, "argument 'instruments': expected tuple of length 11, but got tuple of length 10"),
        ({"instruments": [GOOD], "instrument_configs": []}, "argument 'instrument_configs':"),
    ],
)
def test_conversion_errors_name_the_argument(kwargs, message):
    with pytest.raises(TypeError) as e:
        tw.run_basket_backtest(**kwargs)
    assert str(e.value).startswith(message)

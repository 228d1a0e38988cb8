"""run_options_backtest: lot sizing by each size type, fill timings, the end-of-data close, the
Indian options segment, the refused entries, its own metrics and every refusal with its text and
order."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, check_curves_and_ratios, engine_failure, flags

UNDERLYING = 100.0


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def arrays(prices, entries=(), exits=()):
    """The positional arrays of a run over the premiums `prices` (one value per bar)."""
    p = np.asarray(prices, dtype=np.float64)
    n = len(p)
    u = np.full(n, UNDERLYING)
    return [np.arange(n, dtype=np.int64) * DAY, u, u + 1.0, u - 1.0, u.copy(), np.full(n, 1e6), p,
            flags(n, entries), flags(n, exits)]


def run(prices, entries=(), exits=(), config=None, opens=None, **kw):
    return tw.run_options_backtest(*arrays(prices, entries, exits), config=cfg() if config is None else config,
                                   option_open_prices=None if opens is None else np.asarray(opens, dtype=np.float64),
                                   **kw)


def trades(r):
    return [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.size, t.exit_reason) for t in r.trades()]


# ---------------------------------------------------------------------------------------------
# Surface

def test_signature_and_doc():
    assert tw.run_options_backtest.__text_signature__ == (
        '(timestamps, open, high, low, close, volume, option_prices, entries, exits, direction=1, '
        'symbol="OPTION", config=None, option_type="call", strike_selection="atm", size_type="percent", '
        'size_value=1.0, lot_size=1, strike_interval=50.0, option_open_prices=None)')
    assert tw.run_options_backtest.__doc__ == "Run options backtest."
    assert tw.run_options_backtest.__module__ == "_tarnwick"


# ---------------------------------------------------------------------------------------------
# Sizing: capital 100,000, premium 100, 50 contracts a lot (5,000 a lot), no fees.

@pytest.mark.parametrize(
    "size_type, size_value, lot_size, size",
    [
        ("percent", 1.0, 50, 1000.0),  # 20 lots
        ("PERCENT", 0.5, 50, 500.0),  # upper case; 10 lots
        ("Risk", 0.5, 50, 500.0),  # sized like percent
        ("percent", 0.049, 50, None),  # 0.98 of a lot
        ("contracts", 2.7, 50, 100.0),  # truncated to 2 lots
        ("Contracts", 3.0, 1, 3.0),
        ("contracts", -1.0, 50, None),
        ("contracts", math.nan, 50, None),
        # past the u64 range the lots saturate (2**64 - 1 lots, 2**64 as a float)
        ("contracts", 1e30, 1, 2.0**64),
        ("notional", 12_345.0, 50, 100.0),  # 2 lots
        ("NoTiOnAl", 4_999.0, 50, None),
        ("notional", math.inf, 50, 50.0 * 2.0**64),
        # a lot of no contracts holds nothing: the entry is skipped, not opened at size 0
        ("percent", 1.0, 0, None),
        ("contracts", 5.0, 0, None),
    ],
)
def test_size_types(size_type, size_value, lot_size, size):
    r = run([100.0, 110.0, 120.0], [0], [2], cfg(100_000.0), size_type=size_type, size_value=size_value,
            lot_size=lot_size)
    if size is None:
        assert r.trades() == []
        assert list(r.equity_curve()) == [100_000.0] * 3
        return
    (t,) = r.trades()
    assert t.size == size
    assert t.pnl == pytest.approx(20.0 * size)


def test_percent_costs_come_on_top_of_the_cash():
    # 20 lots of 50 at 100 spend all 100,000; the 0.1 % fee takes the cash to -100.
    r = run([100.0, 100.0, 102.0], [0], [2], cfg(100_000.0, fees=0.001), lot_size=50)
    (t,) = r.trades()
    assert (t.size, t.entry_fees, t.exit_fees) == (1000.0, pytest.approx(100.0), pytest.approx(102.0))
    assert r.equity_curve() == pytest.approx([99_900.0, 99_900.0, 101_798.0])
    assert t.pnl == pytest.approx(2000.0 - 202.0)
    assert t.return_pct == pytest.approx(1798.0 / 100_000.0 * 100)
    assert t.fee_breakdown is None  # a percentage fee has no parts
    assert r.metrics.total_fees_paid == pytest.approx(202.0)


def test_trade_record():
    r = run([10.0, 12.0, 11.0, 13.0], [1], [3], symbol="NIFTY24CE", direction=-1, size_type="contracts",
            size_value=4, lot_size=25)
    (t,) = r.trades()
    assert (t.id, t.symbol, t.direction, t.exit_reason) == (0, "NIFTY24CE", -1, "Signal")
    assert (t.entry_time, t.exit_time, t.entry_idx, t.exit_idx) == (DAY, 3 * DAY, 1, 3)
    assert (t.entry_price, t.exit_price, t.size, t.pnl) == (12.0, 13.0, 100.0, 100.0)
    assert t.return_pct == pytest.approx(100.0 / 1200.0 * 100)
    assert t.mae_price is None and t.mfe_pnl is None
    assert r.orders() == []


def test_direction_is_a_label():
    # A short run still buys the premium: a rising premium wins either way.
    base = run([10.0, 12.0, 11.0], [0], [2])
    short = run([10.0, 12.0, 11.0], [0], [2], direction=-1)
    assert trades(short) == trades(base)
    assert [t.pnl for t in short.trades()] == [t.pnl for t in base.trades()] == [100.0]
    assert list(short.equity_curve()) == list(base.equity_curve()) == [1000.0, 1200.0, 1100.0]


@pytest.mark.parametrize(
    "kw",
    [
        {"option_type": "put"},
        {"option_type": "PE", "strike_selection": "ITM2"},
        {"option_type": "c", "strike_selection": "otm1", "strike_interval": -3.0},
        {"option_type": "Ce", "strike_selection": "oTm2", "strike_interval": math.nan},
    ],
)
def test_right_and_strike_change_nothing(kw):
    base = run([10.0, 12.0, 11.0, 9.0], [0], [2])
    other = run([10.0, 12.0, 11.0, 9.0], [0], [2], **kw)
    assert trades(other) == trades(base)
    assert list(other.equity_curve()) == list(base.equity_curve())


# ---------------------------------------------------------------------------------------------
# Fill timing: close premiums 10, 12, 14, 16, 18; opening premiums 9, 11, 13, 15, 17.

CLOSES = [10.0, 12.0, 14.0, 16.0, 18.0]
OPENS = [9.0, 11.0, 13.0, 15.0, 17.0]


@pytest.mark.parametrize(
    "timing, upon_bar_close, opens, entries, exits, want",
    [
        (None, True, OPENS, [1], [3], [(1, 3, 12.0, 16.0)]),
        # not shifted: the opening premiums are not read
        ("same_bar_open_lookahead", True, OPENS, [1], [3], [(1, 3, 12.0, 16.0)]),
        ("same_bar_close", False, OPENS, [1], [3], [(1, 3, 12.0, 16.0)]),
        # shifted: flags act one bar later, at that bar's opening premium when given
        ("next_bar_open", True, OPENS, [0], [2], [(1, 3, 11.0, 15.0)]),
        (None, False, OPENS, [0], [2], [(1, 3, 11.0, 15.0)]),
        ("next_bar_open", True, None, [0], [2], [(1, 3, 12.0, 16.0)]),
        # an entry flag on the last bar has no effect
        ("next_bar_open", True, OPENS, [4], [], []),
    ],
)
def test_fill_timing(timing, upon_bar_close, opens, entries, exits, want):
    r = run(CLOSES, entries, exits, cfg(fill_timing=timing, upon_bar_close=upon_bar_close), opens=opens,
            size_type="contracts", size_value=1)
    assert [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price) for t in r.trades()] == want


def test_shifted_fills_at_the_open_and_marks_at_the_close():
    r = run(CLOSES, [0], [2], cfg(fill_timing="next_bar_open"), opens=OPENS, size_type="contracts", size_value=10)
    # Bought 10 at 11 on bar 1 (cash 890), marked at 12 and 14, sold at 15 on bar 3.
    assert list(r.equity_curve()) == [1000.0, 1010.0, 1030.0, 1040.0, 1040.0]


def test_shifted_end_of_data_close_restates_the_last_mark():
    # 1 % fees. Entry flag on bar 0 acts on bar 1 at the opening premium 10.5: 95 contracts,
    # cost 9.975, cash -7.475. Marks 1037.525, 1132.525, 847.525. The position left open is sold
    # at the last close premium 9 (not its opening 9.5) for 8.55 of costs: cash 838.975, which
    # becomes the last equity, drawdown and return.
    r = run([10.0, 11.0, 12.0, 9.0], [0], [], cfg(fees=0.01, fill_timing="next_bar_open"),
            opens=[10.0, 10.5, 11.5, 9.5])
    (t,) = r.trades()
    assert (t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.size, t.exit_reason) == (
        1, 3, 10.5, 9.0, 95.0, "EndOfData")
    assert (t.entry_fees, t.exit_fees, t.fees) == pytest.approx((9.975, 8.55, 18.525))
    assert t.pnl == pytest.approx(-1.5 * 95 - 18.525)
    assert t.return_pct == pytest.approx(t.pnl / 997.5 * 100)
    assert t.exit_time == 3 * DAY
    eq = r.equity_curve()
    assert eq == pytest.approx([1000.0, 1037.525, 1132.525, 838.975])
    assert r.drawdown_curve()[3] == pytest.approx((1132.525 - 838.975) / 1132.525 * 100)
    assert r.returns()[3] == pytest.approx(838.975 / 1132.525 - 1)
    m = r.metrics
    assert (m.end_value, m.total_return_pct) == pytest.approx((838.975, -16.1025))
    assert m.max_drawdown_pct == pytest.approx((1132.525 - 838.975) / 1132.525 * 100)
    assert m.total_fees_paid == pytest.approx(18.525)
    assert (m.total_trades, m.losing_trades, m.total_open_trades) == (1, 1, 0)


def test_end_of_data_close_of_a_single_bar():
    r = run([10.0], [0], [], cfg(fees=0.01), size_type="contracts", size_value=10)
    (t,) = r.trades()
    assert (t.entry_idx, t.exit_idx, t.exit_reason) == (0, 0, "EndOfData")
    assert r.equity_curve() == pytest.approx([1000.0 - 2.0])
    assert r.returns()[0] == 0.0
    assert r.drawdown_curve()[0] == pytest.approx(0.2)


def test_return_after_an_equity_of_exactly_zero_is_zero():
    # All cash in one lot, then the premium falls to 0 and recovers (closed at the end of data): a
    # return on a previous equity of 0 would be NaN or infinite and void the ratios, so it reads 0,
    # as the engine driver's returns do.
    r = run([100.0, 0.0, 0.0, 5.0], [0], [], size_type="contracts", size_value=1.0, lot_size=10)
    assert list(r.equity_curve()) == [1000.0, 0.0, 0.0, 50.0]
    assert list(r.returns()) == [0.0, -1.0, 0.0, 0.0]
    assert math.isfinite(r.metrics.sharpe_ratio)


# ---------------------------------------------------------------------------------------------
# The Indian options segment: the premium is bought at entry and sold at exit in both directions.

def nfo_options_fill(notional, buy):
    """Code 3 by hand: flat 20 brokerage, 0.15 % STT on sells, 0.03553 % exchange, 0.0001 % SEBI,
    0.003 % stamp duty on buys, 18 % GST on brokerage, exchange and SEBI."""
    parts = {"brokerage": 20.0, "stt": 0.0 if buy else 0.0015 * notional, "exchange_txn": 0.0003553 * notional,
             "sebi_fee": 0.000001 * notional, "stamp_duty": 0.00003 * notional if buy else 0.0}
    parts["gst"] = 0.18 * (parts["brokerage"] + parts["exchange_txn"] + parts["sebi_fee"])
    return parts


@pytest.mark.parametrize("direction", [1, -1])
@pytest.mark.parametrize("segment", ["NFO-OPT", "nfo-ce", "BFO-PE"])
def test_indian_options_segment(direction, segment):
    # One lot of 50 bought at 100 (notional 5,000) and sold at 120 (6,000).
    r = run([100.0, 110.0, 120.0], [0], [2], cfg(100_000.0, fee_segment=segment), direction=direction,
            size_type="contracts", size_value=1, lot_size=50)
    (t,) = r.trades()
    entry, exit_ = nfo_options_fill(5000.0, True), nfo_options_fill(6000.0, False)
    assert entry["gst"] == pytest.approx(3.92067) and exit_["stt"] == pytest.approx(9.0)
    want = {k: entry[k] + exit_[k] for k in entry}
    want["total"] = sum(want.values())
    assert t.fee_breakdown == pytest.approx(want)
    assert t.entry_fees == pytest.approx(sum(entry.values()))
    assert t.exit_fees == pytest.approx(sum(exit_.values()))
    assert t.fees == pytest.approx(want["total"])
    assert t.pnl == pytest.approx(1000.0 - want["total"])
    assert t.direction == direction
    assert r.equity_curve()[0] == pytest.approx(100_000.0 - sum(entry.values()))


def test_indian_end_of_data_close_sells():
    r = run([100.0, 120.0], [0], [], cfg(100_000.0, fee_segment="NFO-OPT"), size_type="contracts", size_value=1,
            lot_size=50)
    (t,) = r.trades()
    assert t.exit_reason == "EndOfData"
    assert t.fee_breakdown["stt"] == pytest.approx(9.0)
    assert t.fee_breakdown["stamp_duty"] == pytest.approx(0.15)


# ---------------------------------------------------------------------------------------------
# Entries that open nothing

@pytest.mark.parametrize("premium", [0.0, -5.0, math.nan])
def test_a_premium_not_above_zero_prevents_the_entry(premium):
    # The cleaned signal is "in" after the refused entry, so the entry of bar 2 is dropped and the
    # one after the exit of bar 3 opens.
    r = run([premium, 10.0, 10.0, 10.0, 10.0, 11.0], [0, 2, 4], [3])
    assert trades(r) == [(4, 5, 10.0, 11.0, 100.0, "EndOfData")]
    assert list(r.equity_curve()) == [1000.0] * 5 + [1100.0]


def test_exit_without_a_position_is_ignored():
    r = run([10.0, 10.0, 10.0], [], [1])
    assert r.trades() == [] and list(r.equity_curve()) == [1000.0] * 3


def test_trade_ids_and_re_entries():
    r = run([10.0, 11.0, 12.0, 10.0, 8.0, 9.0], [0, 3], [2], size_type="contracts", size_value=10)
    assert trades(r) == [(0, 2, 10.0, 12.0, 10.0, "Signal"), (3, 5, 10.0, 9.0, 10.0, "EndOfData")]
    assert [t.id for t in r.trades()] == [0, 1]


# ---------------------------------------------------------------------------------------------
# Metrics

def test_metrics_subset():
    # +20 (win), -30 (loss) with 10 contracts: equity 1000, 1020, 1000, 1000, 990, 970.
    r = run([10.0, 12.0, 10.0, 10.0, 9.0, 7.0], [0, 3], [1, 5], size_type="contracts", size_value=10)
    m = r.metrics
    assert list(r.equity_curve()) == [1000.0, 1020.0, 1020.0, 1020.0, 1010.0, 990.0]
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (2, 1, 1, 50.0)
    assert m.profit_factor == pytest.approx(20.0 / 30.0)
    assert (m.start_value, m.end_value, m.total_return_pct) == pytest.approx((1000.0, 990.0, -1.0))
    assert m.max_drawdown_pct == pytest.approx(30.0 / 1020.0 * 100)
    check_curves_and_ratios(r, 1000.0)  # daily bars: 365 periods a year
    assert (m.total_closed_trades, m.expectancy, m.omega_ratio, m.avg_win_pct) == (0, 0.0, 0.0, None)


def test_legacy_ratios_per_trade():
    prices = [10.0, 11.0, 10.0, 9.5, 10.0, 12.0]
    r = run(prices, [0, 2, 4], [1, 3, 5], cfg(legacy_annualization=True), size_type="contracts", size_value=10)
    x = np.array([t.return_pct for t in r.trades()]) / 100
    assert x == pytest.approx([0.1, -0.05, 0.2])
    m = r.metrics
    assert m.sharpe_ratio == pytest.approx(math.sqrt(252) * x.mean() / x.std(ddof=1))
    assert m.sortino_ratio == pytest.approx(math.sqrt(252) * x.mean() / math.sqrt(0.05**2 / 2))


def test_legacy_ratios_of_one_winning_trade():
    r = run([10.0, 11.0], [0], [1], cfg(legacy_annualization=True))
    assert (r.metrics.sharpe_ratio, r.metrics.sortino_ratio, r.metrics.profit_factor) == (0.0, None, None)


def test_no_bars():
    r = tw.run_options_backtest(*arrays([]), config=cfg(5000.0))
    m = r.metrics
    assert (m.start_value, m.end_value, m.total_return_pct, m.total_trades) == (5000.0, 5000.0, 0.0, 0)
    assert r.equity_curve().shape == (0,) and r.trades() == []


def test_config_none_is_the_default_config():
    args = arrays([100.0, 101.0, 103.0], [0], [2])
    a = tw.run_options_backtest(*args)
    b = tw.run_options_backtest(*args, config=tw.BacktestConfig())
    assert trades(a) == trades(b) and list(a.equity_curve()) == list(b.equity_curve())
    assert a.trades()[0].size == 1000.0  # all 100,000 of the cash; the 0.1 % fee comes on top


def test_longer_underlying_timestamps_set_the_annualisation():
    # The whole timestamps array is read for the bar spacing (here hourly after the first bars).
    args = arrays([10.0, 11.0, 10.5], [0], [2])
    args[0] = np.array([0, 3600, 7200, 10800, 14400], dtype=np.int64) * 1_000_000_000
    r = tw.run_options_backtest(*args, config=cfg())
    rets = r.returns()
    ppy = 375 * 60 / 3600 * 252  # NSE sessions of hourly bars
    assert r.metrics.sharpe_ratio == pytest.approx(math.sqrt(ppy) * rets.mean() / rets.std(ddof=1))


# ---------------------------------------------------------------------------------------------
# Refusals

def call(args=None, **kw):
    return tw.run_options_backtest(*(arrays([10.0, 11.0, 12.0, 13.0], [0], [2]) if args is None else args), **kw)


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"option_open_prices": np.ones(3)},
         "option_open_prices has 3 entries but option_prices has 4; the two series must cover the same bars"),
        ({"direction": 0}, "direction must be 1 (long) or -1 (short), got 0"),
        ({"direction": 2}, "direction must be 1 (long) or -1 (short), got 2"),
        ({"option_type": "XYZ"}, "unknown option_type xyz; expected call/ce/c or put/pe/p"),
        ({"option_type": " call"}, "unknown option_type  call; expected call/ce/c or put/pe/p"),
        ({"option_type": ""}, "unknown option_type ; expected call/ce/c or put/pe/p"),
        ({"strike_selection": "ATM5"}, "unknown strike_selection atm5; expected atm, otm1, otm2, itm1 or itm2"),
        ({"strike_selection": "atm "}, "unknown strike_selection atm ; expected atm, otm1, otm2, itm1 or itm2"),
        ({"size_type": "Lots"}, "unknown size_type lots; expected percent, contracts, notional or risk"),
        # the first failing check wins, in the documented order
        ({"option_open_prices": np.ones(5), "direction": 0},
         "option_open_prices has 5 entries but option_prices has 4; the two series must cover the same bars"),
        ({"direction": -2, "option_type": "x"}, "direction must be 1 (long) or -1 (short), got -2"),
        ({"option_type": "x", "strike_selection": "y", "size_type": "z"},
         "unknown option_type x; expected call/ce/c or put/pe/p"),
        ({"strike_selection": "y", "size_type": "z"},
         "unknown strike_selection y; expected atm, otm1, otm2, itm1 or itm2"),
    ],
)
def test_value_errors(kw, message):
    with pytest.raises(ValueError) as e:
        call(**kw)
    assert str(e.value) == message


def resized(args, k, length):
    out = list(args)
    a = out[k]
    out[k] = a[:length].copy() if length <= len(a) else np.append(a, np.zeros(length - len(a), a.dtype))
    return out


def test_short_timestamps():
    with pytest.raises(ValueError) as e:
        call(resized(arrays([10.0, 11.0, 12.0, 13.0]), 0, 3))
    assert str(e.value) == "timestamps has 3 values but option_prices has 4; every bar input needs one value per bar"
    # longer ones are fine; open, high, low and volume are never read
    args = resized(arrays([10.0, 11.0, 12.0, 13.0], [0]), 0, 6)
    for k in (1, 2, 3, 5):
        args[k] = args[k][:1].copy()
    assert call(args).trades()[0].exit_reason == "EndOfData"


@pytest.mark.parametrize(
    "k, length, text",
    [
        (4, 3, "close and option_prices must have same length: close 3, option_prices 4"),
        (4, 5, "close and option_prices must have same length: close 5, option_prices 4"),
        (7, 5, "option_prices and entries must have same length: option_prices 4, entries 5"),
        (8, 3, "Entry and exit arrays must have same length: entries 4, exits 3"),
    ],
)
def test_engine_failures(k, length, text):
    assert engine_failure(lambda: call(resized(arrays([10.0, 11.0, 12.0, 13.0]), k, length))) == text


def test_length_failures_come_before_the_short_timestamps():
    args = resized(resized(arrays([10.0, 11.0, 12.0, 13.0]), 0, 1), 4, 3)
    assert engine_failure(lambda: call(args)).startswith("close and option_prices must have same length")


def strided(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize(
    "k, text",
    [(0, "numpy array must be contiguous"), (4, "numpy array must be contiguous"),
     (5, "numpy array must be contiguous"), (6, "unexpected error value: NotContiguous"),
     (7, "unexpected error value: NotContiguous"), (8, "unexpected error value: NotContiguous")],
)
def test_strided_arrays_fail(k, text):
    args = arrays([10.0, 11.0, 12.0, 13.0])
    args[k] = strided(args[k])
    assert engine_failure(lambda: call(args)).startswith(text)


def test_strided_arrays_fail_in_the_documented_order():
    args = arrays([10.0, 11.0, 12.0, 13.0])
    args[7] = strided(args[7])
    # the direction is checked before the flags are read ...
    with pytest.raises(ValueError, match="direction"):
        call(args, direction=0)
    # ... and after the bar arrays and premiums
    args = arrays([10.0, 11.0, 12.0, 13.0])
    args[6] = strided(args[6])
    assert engine_failure(lambda: call(args, direction=0)).startswith("unexpected error value: NotContiguous")
    assert engine_failure(lambda: call(option_open_prices=strided(np.ones(4)), direction=0)).startswith(
        "unexpected error value: NotContiguous")


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"lot_size": -1}, OverflowError, None),
        ({"lot_size": 2**64}, OverflowError, None),
        ({"direction": 2**31}, OverflowError, "out of range integral type conversion attempted"),
        ({"size_value": "1"}, TypeError, "argument 'size_value':"),
        ({"option_type": None}, TypeError, "argument 'option_type': 'NoneType' object cannot be converted to 'PyString'"),
        ({"option_open_prices": np.ones(4, dtype=np.float32)}, TypeError, "argument 'option_open_prices':"),
        ({"config": tw.InstrumentConfig()}, TypeError, "argument 'config':"),
    ],
)
def test_conversion_errors(kw, error, message):
    with pytest.raises(error) as e:
        call(**kw)
    if message is not None:
        assert str(e.value).startswith(message)

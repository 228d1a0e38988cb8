"""run_single_backtest end to end, resolve_atr_period, and the runner's errors."""
import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import flags, engine_failure

DAY = 86_400_000_000_000


def bars(rows):
    """Bars from (open, high, low, close) rows, one day apart, volume 1000."""
    a = np.array(rows, dtype=np.float64).reshape(-1, 4)
    n = len(a)
    ts = np.arange(n, dtype=np.int64) * DAY
    return ts, a[:, 0].copy(), a[:, 1].copy(), a[:, 2].copy(), a[:, 3].copy(), np.full(n, 1000.0)


def flat(closes):
    return bars([(c, c, c, c) for c in closes])


def run(data, entries, exits, **kw):
    n = len(data[4])
    return tw.run_single_backtest(*data, flags(n, entries), flags(n, exits), **kw)


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def only_trade(result):
    trades = result.trades()
    assert len(trades) == 1, trades
    return trades[0]


# ---------------------------------------------------------------------------------------------
# Fill timings

TIMING_BARS = bars([
    (10.0, 10.0, 10.0, 10.0),
    (11.0, 12.5, 10.5, 12.0),
    (13.0, 14.5, 12.5, 14.0),
    (15.0, 16.5, 14.5, 16.0),
    (17.0, 18.5, 16.5, 18.0),
])


@pytest.mark.parametrize(
    "fill_timing, upon_bar_close, entry_idx, exit_idx, entry_price, exit_price",
    [
        (None, True, 1, 3, 12.0, 16.0),
        ("same_bar_close", False, 1, 3, 12.0, 16.0),
        (None, False, 2, 4, 13.0, 17.0),
        ("next_bar_open", True, 2, 4, 13.0, 17.0),
        ("same_bar_open_lookahead", True, 1, 3, 11.0, 15.0),
    ],
)
def test_each_fill_timing(fill_timing, upon_bar_close, entry_idx, exit_idx, entry_price, exit_price):
    config = cfg(1200.0, fill_timing=fill_timing, upon_bar_close=upon_bar_close)
    t = only_trade(run(TIMING_BARS, [1], [3], config=config))
    assert (t.entry_idx, t.exit_idx) == (entry_idx, exit_idx)
    assert (t.entry_price, t.exit_price) == (entry_price, exit_price)
    assert t.entry_time == entry_idx * DAY and t.exit_time == exit_idx * DAY
    assert t.size == pytest.approx(1200.0 / entry_price, rel=1e-12)
    assert t.pnl == pytest.approx(t.size * (exit_price - entry_price), rel=1e-12)
    assert t.exit_reason == "Signal"


def test_next_bar_open_signals_on_the_last_bar():
    config = cfg(1200.0, fill_timing="next_bar_open")
    # An entry on the last bar never fills.
    assert run(TIMING_BARS, [4], [], config=config).trades() == []
    # An exit on the last bar is still pending at the end: the position closes at the last close.
    t = only_trade(run(TIMING_BARS, [1], [4], config=config))
    assert (t.exit_idx, t.exit_price, t.exit_reason) == (4, 18.0, "EndOfData")


# ---------------------------------------------------------------------------------------------
# Stops, targets, trailing stops, ATR levels


def stop_config(**kw):
    c = cfg(1000.0, **kw)
    c.set_fixed_stop(0.05)
    return c


@pytest.mark.parametrize(
    "bar, exit_price",
    [
        ((97.0, 98.0, 94.0, 96.0), 95.0),  # touches the stop: fills at the stop
        ((93.0, 94.0, 90.0, 92.0), 93.0),  # gaps through it: fills at the open
    ],
)
def test_fixed_stop_and_gap_through(bar, exit_price):
    data = bars([(100.0, 100.0, 100.0, 100.0), bar, (92.0, 92.0, 92.0, 92.0)])
    t = only_trade(run(data, [0], [], config=stop_config()))
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (1, "StopLoss", exit_price)
    assert t.pnl == pytest.approx(10.0 * (exit_price - 100.0))


def test_trailing_stop_ratchets_from_the_next_bar():
    config = cfg(1000.0)
    config.set_trailing_stop(0.05)
    data = bars([
        (100.0, 100.0, 100.0, 100.0),  # entry at 100: stop 95
        (105.0, 120.0, 104.0, 118.0),  # high 120: the stop becomes 114 after this bar
        (115.0, 116.0, 114.5, 115.0),  # a lower high leaves it at 114; the low stays above
        (116.0, 116.0, 113.0, 113.5),  # low 113 hits 114
    ])
    t = only_trade(run(data, [0], [], config=config))
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (3, "StopLoss", 114.0)
    assert t.mfe_price == 120.0


@pytest.mark.parametrize(
    "direction, bar, adaptive, reason, price",
    [
        (1, (100.0, 111.0, 94.0, 96.0), False, "StopLoss", 95.0),
        (1, (100.0, 111.0, 94.0, 96.0), True, "TakeProfit", 110.0),  # open > close: high first
        (1, (96.0, 111.0, 94.0, 100.0), True, "StopLoss", 95.0),  # close > open: low first
        (-1, (100.0, 106.0, 89.0, 104.0), False, "StopLoss", 105.0),
        (-1, (100.0, 106.0, 89.0, 104.0), True, "TakeProfit", 90.0),  # close >= open: low first
        (1, (100.0, 111.0, 94.0, 100.0), True, "StopLoss", 95.0),  # close == open: low first, the long's stop
        (-1, (100.0, 111.0, 89.0, 100.0), True, "TakeProfit", 90.0),  # close == open: low first, the short's target
        (-1, (100.0, 111.0, 89.0, 96.0), True, "StopLoss", 105.0),  # open > close: high first, the short's stop
        (1, (112.0, 113.0, 94.0, 96.0), False, "StopLoss", 95.0),  # opened past the target: still the stop
        (1, (93.0, 111.0, 90.0, 92.0), False, "StopLoss", 93.0),  # opened through the stop: filled at the open
        (1, (93.0, 111.0, 90.0, 92.0), True, "TakeProfit", 110.0),  # the candle decides, not where it opened
        (1, (100.0, 111.0, 94.0, np.nan), True, "StopLoss", 95.0),  # no close to read the candle by: the stop
    ],
)
def test_stop_target_conflict_and_bar_path_adaptive(direction, bar, adaptive, reason, price):
    config = cfg(1000.0, bar_path_adaptive=adaptive)
    config.set_fixed_stop(0.05)
    config.set_fixed_target(0.10)
    data = bars([(100.0, 100.0, 100.0, 100.0), bar])
    t = only_trade(run(data, [0], [], direction=direction, config=config))
    assert (t.exit_idx, t.exit_reason, t.direction) == (1, reason, direction)
    assert t.exit_price == pytest.approx(price, rel=1e-15)


ATR_ROWS = [(100.0, 101.0, 99.0, 100.0)] * 4  # true range 2 on every bar: ATR(3) = 2 from bar 2


def test_atr_stop_and_target():
    stop = cfg(1000.0)
    stop.set_atr_stop(1.5, 3)  # 100 - 1.5 x 2 = 97
    data = bars(ATR_ROWS + [(99.0, 99.5, 96.0, 97.5)])
    t = only_trade(run(data, [3], [], config=stop))
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (4, "StopLoss", 97.0)

    target = cfg(1000.0)
    target.set_atr_target(2.0, 3)  # 100 + 2 x 2 = 104
    data = bars(ATR_ROWS + [(101.0, 105.0, 100.5, 104.5)])
    t = only_trade(run(data, [3], [], config=target))
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (4, "TakeProfit", 104.0)


def misaligned(a):
    """The same values, contiguous at an odd byte offset of a byte buffer."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype)
    out[:] = a
    return out


def test_misaligned_bar_arrays_give_the_same_run():
    # The ATR kernel and the step read the bars; misaligned buffers are read through aligned copies.
    stop = cfg(1000.0)
    stop.set_atr_stop(1.5, 3)
    data = bars(ATR_ROWS + [(99.0, 99.5, 96.0, 97.5)])
    n = len(data[4])
    expected = only_trade(run(data, [3], [], config=stop))
    odd = [misaligned(a) for a in data]
    got = only_trade(tw.run_single_backtest(*odd, misaligned(flags(n, [3])), misaligned(flags(n, [])), config=stop,
                                            position_sizes=misaligned(np.ones(n))))
    assert (got.exit_idx, got.exit_reason, got.exit_price) == (expected.exit_idx, "StopLoss", 97.0)


def test_atr_levels_wait_for_the_atr_and_read_only_n_bars():
    stop = cfg(1000.0)
    stop.set_atr_stop(1.5, 3)
    data = bars(ATR_ROWS + [(99.0, 99.5, 96.0, 97.5)])
    # Entered before the ATR exists: no stop, the position runs to the end.
    assert only_trade(run(data, [1], [], config=stop)).exit_reason == "EndOfData"
    # Longer high and low arrays are read up to the length of close: the stop still works.
    ts, o, h, l, c, v = data
    longer = (ts, o, np.append(h, [500.0, 500.0]), np.append(l, [1.0, 1.0]), c, v)
    t = only_trade(tw.run_single_backtest(*longer, flags(5, [3]), flags(5, []), config=stop))
    assert (t.exit_reason, t.exit_price) == ("StopLoss", 97.0)


def test_instrument_stop_override_wins():
    config = cfg(1000.0)
    config.set_fixed_stop(0.50)
    inst = tw.InstrumentConfig()
    inst.set_fixed_stop(0.05)
    data = bars([(100.0, 100.0, 100.0, 100.0), (97.0, 98.0, 94.0, 96.0)])
    t = only_trade(run(data, [0], [], config=config, instrument_config=inst))
    assert (t.exit_reason, t.exit_price) == ("StopLoss", 95.0)


# ---------------------------------------------------------------------------------------------
# Sizing


def test_lot_rounding_and_zero_size_skip():
    data = flat([30.0, 30.0, 33.0])
    # 1000 / 30 = 33.3 units, floored to whole lots of 10.
    t = only_trade(run(data, [0], [2], config=cfg(1000.0), instrument_config=tw.InstrumentConfig(lot_size=10.0)))
    assert t.size == 30.0
    assert t.pnl == pytest.approx(90.0)
    # Lots of 50 leave no whole lot: the entry is skipped and nothing trades.
    r = run(data, [0], [2], config=cfg(1000.0), instrument_config=tw.InstrumentConfig(lot_size=50.0))
    assert r.trades() == []
    assert list(r.equity_curve()) == [1000.0, 1000.0, 1000.0]


def test_position_sizes_and_allotted_capital():
    data = flat([10.0, 10.0, 12.0])
    sizes = np.array([0.25, 1.0, 1.0])
    assert only_trade(run(data, [0], [], config=cfg(1000.0), position_sizes=sizes)).size == 25.0
    allotted = tw.InstrumentConfig(alloted_capital=400.0)
    assert only_trade(run(data, [0], [], config=cfg(1000.0), instrument_config=allotted)).size == 40.0


@pytest.mark.parametrize(
    "size, units, equity",
    [
        (0.5, 50.0, [1000.0, 900.0, 800.0]),
        (1.0, 100.0, [1000.0, 800.0, 600.0]),
        # No cap at the whole: 3.0 buys 3,000 of stock with 1,000 of cash, so the cash is -2,000
        # and the equity -2,000 + 300 x 6 at the last close.
        (3.0, 300.0, [1000.0, 400.0, -200.0]),
        (50.0, 5000.0, [1000.0, -9000.0, -19000.0]),
    ],
)
def test_position_sizes_above_one_spend_more_than_the_cash(size, units, equity):
    r = run(flat([10.0, 8.0, 6.0]), [0], [], config=cfg(1000.0), position_sizes=np.full(3, size))
    assert only_trade(r).size == units
    assert r.equity_curve().tolist() == equity
    assert r.metrics.total_return_pct == pytest.approx((equity[-1] - 1000.0) / 10.0)


# ---------------------------------------------------------------------------------------------
# Risk limits


def test_drawdown_halt_refuses_later_entries():
    data = flat([100.0, 90.0, 95.0, 95.0, 100.0])
    config = cfg(100.0, max_drawdown_pct=10.0)
    r = run(data, [0, 3], [2], config=config)
    t = only_trade(r)  # the entry on bar 3 is refused: the drawdown reached 10 % on bar 1
    assert (t.entry_idx, t.exit_idx) == (0, 2)
    assert r.drawdown_curve()[1] == pytest.approx(10.0)
    # Just short of the limit, the second entry goes ahead.
    assert len(run(data, [0, 3], [2], config=cfg(100.0, max_drawdown_pct=10.5)).trades()) == 2


def test_max_positions_zero_is_unlimited():
    data = flat([10.0, 11.0, 12.0])
    assert len(run(data, [0], [], config=cfg(max_positions=0)).trades()) == 1


# ---------------------------------------------------------------------------------------------
# Signals, direction, defaults


def test_signal_cleaning_end_to_end():
    data = flat([10.0, 11.0, 12.0, 13.0, 14.0, 15.0])
    n = 6
    entries = np.array([True, True, False, False, True, True])
    exits = np.array([False, True, True, True, False, True])  # bar 1: both while in position
    r = tw.run_single_backtest(*data, entries, exits, config=cfg())
    assert [(t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()] == [(0, 2, "Signal"), (4, 5, "EndOfData")]
    # An entry and an exit on the same bar while flat enter.
    r = run(data, [1], [1, 3], config=cfg())
    assert [(t.entry_idx, t.exit_idx) for t in r.trades()] == [(1, 3)]
    assert n == len(r.equity_curve())


def test_short_round_trip_equity_moves_with_the_trade_pnl():
    data = flat([100.0, 100.0, 90.0, 95.0, 95.0])
    r = run(data, [1], [3], direction=-1, config=cfg(1000.0, fees=0.001))
    t = only_trade(r)
    assert t.direction == -1
    eq = r.equity_curve()
    # Without fees the curve would read 1000, 1000, 1100, 1050; the fees come off it.
    size = 1000.0 / (100.0 * 1.001)
    assert t.size == pytest.approx(size, rel=1e-12)
    assert eq[1] == pytest.approx(1000.0 - 100.0 * size * 0.001, rel=1e-12)
    assert eq[2] - eq[1] == pytest.approx(10.0 * size, rel=1e-9)
    assert eq[-1] - eq[0] == pytest.approx(t.pnl, abs=1e-9)
    assert r.metrics.end_value == pytest.approx(eq[-1])
    assert eq[2] > eq[1] and eq[3] < eq[2]  # a falling price is a gain, a rising one a loss


def test_defaults_weight_symbol_and_config_none():
    data = flat([10.0, 11.0, 9.0, 12.0])
    base = run(data, [0], [3])
    assert only_trade(base).symbol == "UNKNOWN"
    same = [run(data, [0], [3], config=tw.BacktestConfig()), run(data, [0], [3], weight=0.5)]
    for other in same:
        assert np.array_equal(other.equity_curve(), base.equity_curve())
        assert repr(other.trades()) == repr(base.trades())
    assert only_trade(run(data, [0], [3], symbol="NIFTY")).symbol == "NIFTY"
    assert base.orders() == []


@pytest.mark.parametrize(
    "slippage, apply, entry_price",
    [(0.01, True, 101.0), (0.01, False, 100.0), (0.0, True, 100.0)],
)
def test_slippage_applies_only_when_switched_on_and_positive(slippage, apply, entry_price):
    data = flat([100.0, 100.0])
    config = cfg(1000.0, slippage=slippage, apply_slippage=apply)
    assert only_trade(run(data, [0], [], config=config)).entry_price == pytest.approx(entry_price)


def test_indian_cost_schedule_end_to_end():
    data = flat([500.0, 510.0, 520.0])
    config = cfg(100000.0, fee_segment="NSE")
    t = only_trade(run(data, [0], [2], config=config, instrument_config=tw.InstrumentConfig(lot_size=1.0)))
    parts = t.fee_breakdown
    assert set(parts) == {"brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst", "total"}
    assert parts["total"] == pytest.approx(sum(v for k, v in parts.items() if k != "total"))
    assert parts["total"] == pytest.approx(t.fees)
    assert t.fees == pytest.approx(t.entry_fees + t.exit_fees)
    assert parts["stamp_duty"] > 0.0 and parts["stt"] > 0.0
    # The flat fraction is not what was charged.
    assert t.fees != pytest.approx(0.001 * t.size * (500.0 + 520.0))


def test_zero_bars():
    empty = np.array([], dtype=np.float64)
    r = tw.run_single_backtest(np.array([], dtype=np.int64), empty, empty, empty, empty, empty,
                               np.array([], dtype=bool), np.array([], dtype=bool))
    assert r.trades() == [] and len(r.equity_curve()) == 0 and len(r.returns()) == 0
    assert r.metrics.total_trades == 0


# ---------------------------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("direction", [0, 2, -2])
def test_direction_is_refused(direction):
    with pytest.raises(ValueError) as info:
        run(flat([1.0, 2.0]), [0], [], direction=direction)
    assert str(info.value) == f"direction must be 1 (long) or -1 (short), got {direction}"


def good_args(n=3):
    return list(flat([10.0, 11.0, 12.0][:n])) + [flags(n, [0]), flags(n, [])]


@pytest.mark.parametrize(
    "index, value, message",
    [
        (4, np.ones(3, dtype=np.float32), "argument 'close': type mismatch:\n from=float32, to=float64"),
        (0, np.arange(3, dtype=np.int32), "argument 'timestamps': type mismatch:\n from=int32, to=int64"),
        (6, np.ones(3), "argument 'entries': type mismatch:\n from=float64, to=bool"),
        (1, [1.0, 2.0, 3.0], "argument 'open': 'list' object cannot be converted to 'PyArray'"),
        (2, np.ones((3, 1)), "argument 'high': dimensionality mismatch:\n from=2, to=1"),
    ],
)
def test_conversion_errors_name_the_argument(index, value, message):
    args = good_args()
    args[index] = value
    with pytest.raises(TypeError) as info:
        tw.run_single_backtest(*args)
    assert str(info.value) == message


def test_instance_arguments_are_type_checked():
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        tw.run_single_backtest(*good_args(), config=tw.InstrumentConfig())
    with pytest.raises(TypeError, match=r"^argument 'instrument_config': "):
        tw.run_single_backtest(*good_args(), instrument_config=tw.BacktestConfig())
    with pytest.raises(TypeError, match=r"^argument 'symbol': "):
        tw.run_single_backtest(*good_args(), symbol=5)
    with pytest.raises(OverflowError):
        tw.run_single_backtest(*good_args(), direction=2**40)
    with pytest.raises(TypeError):
        tw.run_single_backtest(*good_args()[:7])
    with pytest.raises(TypeError):
        tw.run_single_backtest(*good_args(), unknown=1)


def test_non_contiguous_arrays_raise_engine_failure():
    args = good_args()
    args[4] = np.arange(6, dtype=np.float64)[::2]
    assert engine_failure(lambda: tw.run_single_backtest(*args)) == "numpy array must be contiguous: NotContiguous"
    args[4] = np.ascontiguousarray(args[4])
    assert len(tw.run_single_backtest(*args).equity_curve()) == 3
    flags_args = good_args()
    flags_args[7] = np.zeros(6, dtype=bool)[::2]
    assert "NotContiguous" in engine_failure(lambda: tw.run_single_backtest(*flags_args))


def test_check_order_views_then_direction_then_flags():
    strided_close = good_args()
    strided_close[4] = np.arange(6, dtype=np.float64)[::2]
    engine_failure(lambda: tw.run_single_backtest(*strided_close, direction=0))
    strided_flags = good_args()
    strided_flags[6] = np.zeros(6, dtype=bool)[::2]
    with pytest.raises(ValueError, match="direction must be"):
        tw.run_single_backtest(*strided_flags, direction=0)


def test_length_invariants_raise_engine_failure():
    args = good_args()
    args[6] = flags(2, [])
    text = engine_failure(lambda: tw.run_single_backtest(*args))
    assert text.startswith("OHLCV and signals must have same length") and "3" in text and "2" in text
    args = good_args()
    args[7] = flags(4, [])
    text = engine_failure(lambda: tw.run_single_backtest(*args))
    assert text.startswith("Entry and exit arrays must have same length")


@pytest.mark.parametrize("index, name", [(0, "timestamps"), (1, "open"), (2, "high"), (3, "low"), (5, "volume")])
def test_bar_inputs_shorter_than_close_are_refused(index, name):
    args = good_args()
    args[index] = args[index][:2].copy()
    with pytest.raises(ValueError) as info:
        tw.run_single_backtest(*args)
    assert str(info.value) == f"{name} has 2 values but close has 3; every bar input needs one value per bar"


def test_short_position_sizes_are_refused():
    with pytest.raises(ValueError, match="^position_sizes has 1 values but close has 3"):
        tw.run_single_backtest(*good_args(), position_sizes=np.array([1.0]))


def test_borrows_are_released_on_failure():
    config = cfg()
    inst = tw.InstrumentConfig()
    with pytest.raises(ValueError):
        tw.run_single_backtest(*good_args(), direction=5, config=config, instrument_config=inst)
    config.fees = 0.002  # would raise "Already borrowed" if the call had kept its borrow
    inst.lot_size = 2.0
    assert config.fees == 0.002 and inst.lot_size == 2.0
    # The arrays are never written.
    args = good_args()
    before = [a.copy() for a in args]
    tw.run_single_backtest(*args)
    assert all(np.array_equal(a, b) for a, b in zip(args, before))


# ---------------------------------------------------------------------------------------------
# resolve_atr_period and the module surface


def test_resolve_atr_period():
    assert tw.resolve_atr_period() is None
    both = tw.BacktestConfig()
    both.set_atr_stop(2.0, 14)
    both.set_atr_target(3.0, 20)
    assert tw.resolve_atr_period(both) == 14
    fixed = tw.InstrumentConfig()
    fixed.set_fixed_stop(0.05)
    assert tw.resolve_atr_period(both, fixed) == 20
    inst_target = tw.InstrumentConfig()
    inst_target.set_atr_target(1.0, 7)
    assert tw.resolve_atr_period(None, inst_target) == 7
    assert tw.resolve_atr_period(config=tw.BacktestConfig(), instrument_config=tw.InstrumentConfig()) is None
    with pytest.raises(TypeError, match="^argument 'config': "):
        tw.resolve_atr_period(1)
    with pytest.raises(TypeError, match="^argument 'instrument_config': "):
        tw.resolve_atr_period(None, both)


def test_docs_signatures_and_names():
    assert tw.run_single_backtest.__text_signature__ == (
        '(timestamps, open, high, low, close, volume, entries, exits, direction=1, weight=1.0, '
        'symbol="UNKNOWN", config=None, position_sizes=None, instrument_config=None)')
    doc = tw.run_single_backtest.__doc__
    assert doc.startswith("Run single instrument backtest.\n\nNote: the array-based runners")
    assert doc.endswith("will only be deprecated in a future major release.")
    assert tw.resolve_atr_period.__text_signature__ == "(config=None, instrument_config=None)"
    assert tw.resolve_atr_period.__doc__.startswith(
        "Resolve the ATR period a backtest would use for stop/target computation.\n\nMirrors")
    assert tw.run_single_backtest.__module__ == "_tarnwick"
    names = tw.__all__
    assert names.index("Order") < names.index("run_single_backtest") < names.index("InstrumentSpec")
    assert names.index("InstrumentSpec") < names.index("resolve_atr_period")

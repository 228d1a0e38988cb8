"""run_tick_backtest: exit reasons and their order, fills, cooldown, trade cap, costs, the per-trade
result, and every refusal with its text."""
import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import flags, engine_failure

NS = 1_000_000_000
U64_MAX = 2**64 - 1

SIGNATURE = (
    '(timestamps, ltp, bid, ask, buy_qty_delta, sell_qty_delta, oi, entries, exits, symbol="TICK", '
    'initial_capital=100000.0, fees=0.001, slippage=0.0, stop_loss_pct=5.0, take_profit_pct=10.0, '
    'max_hold_seconds=1800, entry_cooldown_ticks=10, max_trades=..., lot_size=1, quantity=1, fee_segment=None)')

DOC = (
    "Run tick-level backtest on a single instrument.\n"
    "\n"
    "All arrays must be the same length N (one element per tick).\n"
    "`buy_qty_delta` and `sell_qty_delta` must already be per-tick deltas \u2014\n"
    "pass the difference from the previous tick, not the feed's cumulative totals.\n"
    "`entries` / `exits` are caller-computed boolean signal arrays.\n"
    "\n"
    "Returns a `PyBacktestResult` with the same fields as `run_single_backtest`.")


def ticks(prices, entries=(), exits=(), bid=None, ask=None, ts=None):
    """Arrays of one tick a second; bid = ask = ltp unless given."""
    ltp = np.array(prices, dtype=np.float64)
    n = len(ltp)
    ts = np.arange(n, dtype=np.int64) * NS if ts is None else np.array(ts, dtype=np.int64)
    bid = ltp.copy() if bid is None else np.array(bid, dtype=np.float64)
    ask = ltp.copy() if ask is None else np.array(ask, dtype=np.float64)
    flow = np.zeros(n)
    return [ts, ltp, bid, ask, flow, flow.copy(), flow.copy(), flags(n, entries), flags(n, exits)]


PLAIN = dict(fees=0.0, entry_cooldown_ticks=0, max_hold_seconds=0)


def run(arrays, **kw):
    return tw.run_tick_backtest(*arrays, **{**PLAIN, **kw})


def test_signature_and_doc():
    assert tw.run_tick_backtest.__text_signature__ == SIGNATURE
    assert tw.run_tick_backtest.__doc__ == DOC
    assert tw.run_tick_backtest.__module__ == "_tarnwick"


# ---------------------------------------------------------------------------------------------
# The state machine

@pytest.mark.parametrize("prices,hold,exits,reason,exit_idx,exit_price", [
    # Entry at 100: stop 95, target 125 (take_profit_pct 25); both fill at their levels.
    ([100, 99, 94, 100], 0, [], "StopLoss", 2, 95.0),
    ([100, 99, 95, 100], 0, [], "StopLoss", 2, 95.0),
    ([100, 105, 130, 100], 0, [], "TakeProfit", 2, 125.0),
    ([100, 105, 125, 100], 0, [], "TakeProfit", 2, 125.0),
    ([100, 101, 102, 103], 2, [], "TimeExit", 2, 102.0),
    ([100, 101, 102, 103], 0, [1], "Signal", 1, 101.0),
    ([100, 101, 102, 103], 0, [], "EndOfData", 3, 103.0),
    # One tick, several reasons: stop, target, time, signal in that order.
    ([100, 90, 100], 0, [1], "StopLoss", 1, 95.0),
    ([100, 130, 100], 1, [1], "TakeProfit", 1, 125.0),
    ([100, 101, 102], 1, [1], "TimeExit", 1, 101.0),
])
def test_exit_reasons(prices, hold, exits, reason, exit_idx, exit_price):
    arrays = ticks(prices, [0], exits)
    r = run(arrays, take_profit_pct=25.0, max_hold_seconds=hold)
    (t,) = r.trades()
    assert (t.exit_reason, t.entry_idx, t.exit_idx) == (reason, 0, exit_idx)
    assert (t.entry_price, t.exit_price, t.pnl) == pytest.approx((100.0, exit_price, exit_price - 100.0))
    assert (t.id, t.symbol, t.direction, t.size) == (0, "TICK", 1, 1.0)
    assert (t.entry_time, t.exit_time) == (0, exit_idx * NS)
    assert t.fee_breakdown is None and t.mae_price is None and t.mfe_pnl is None


@pytest.mark.parametrize("entry,exit_,entry_price,exit_price", [
    (0, 1, 100.5 * 1.01, 100.5 * 0.99),  # quoted ask and bid
    (1, 3, 101.0 * 1.01, 103.0 * 0.99),  # ask 0 at the entry: last price
    (0, 2, 100.5 * 1.01, 102.0 * 0.99),  # bid 0 at the signal exit: last price
])
def test_slippage_and_zero_quotes(entry, exit_, entry_price, exit_price):
    arrays = ticks([100, 101, 102, 103], [entry], [exit_], bid=[99.5, 100.5, 0, 0], ask=[100.5, 0, 0, 0])
    (t,) = run(arrays, slippage=0.01, stop_loss_pct=50.0, take_profit_pct=50.0, quantity=2, lot_size=5).trades()
    assert (t.entry_price, t.exit_price) == pytest.approx((entry_price, exit_price), abs=1e-12)
    assert t.size == 10.0
    assert t.pnl == pytest.approx((exit_price - entry_price) * 10.0, abs=1e-9)


# Ticks that printed no trade: the rules are the C++ tick table's (tests/cpp/test_tick.cpp,
# TicksWithoutATrade). Here what crosses the binding: NumPy's NaN and infinities in ltp, and the
# quote arrays with a quote on that tick, without one, or all zeros. Entry at 100 on tick 0, 10
# units, no fees: stop 95, target 110; tick 2 carries the odd ltp and the signal exit. A NaN or -inf
# tests neither level and the exit waits for tick 3, or sells at tick 2's quoted bid; +inf is a
# print above the target.
QUOTES = {
    "quoted": lambda ltp: ([101.45 if i == 2 else p for i, p in enumerate(ltp)],
                           [101.55 if i == 2 else p for i, p in enumerate(ltp)]),
    "unquoted": lambda ltp: (ltp, ltp),
    "zeros": lambda ltp: ([0.0] * len(ltp), [0.0] * len(ltp)),
}


@pytest.mark.parametrize("bad,quotes,exit_idx,reason,exit_price", [
    (np.nan, "quoted", 2, "Signal", 101.45),
    (np.nan, "unquoted", 3, "Signal", 102.0),
    (np.nan, "zeros", 3, "Signal", 102.0),
    (-np.inf, "quoted", 2, "Signal", 101.45),
    (-np.inf, "unquoted", 3, "Signal", 102.0),
    (-np.inf, "zeros", 3, "Signal", 102.0),
    (np.inf, "quoted", 2, "TakeProfit", 110.0),
    (np.inf, "unquoted", 2, "TakeProfit", 110.0),
    (np.inf, "zeros", 2, "TakeProfit", 110.0),
])
def test_ticks_without_a_trade_through_numpy(bad, quotes, exit_idx, reason, exit_price):
    ltp = [100.0, 101.0, bad, 102.0, 103.0]
    bid, ask = QUOTES[quotes](ltp)
    (t,) = run(ticks(ltp, [0], [2], bid=bid, ask=ask), quantity=10).trades()
    assert (t.entry_idx, t.exit_idx, t.exit_reason, t.exit_time) == (0, exit_idx, reason, exit_idx * NS)
    assert (t.entry_price, t.exit_price, t.pnl) == pytest.approx((100.0, exit_price, (exit_price - 100.0) * 10.0),
                                                                 abs=1e-9)


def test_a_zero_print_does_not_stop_a_position_out():
    ltp = np.array([100.0, 101.0, 0.0, 102.0, 103.0])
    bid, ask = ltp - 0.05, ltp + 0.05
    bid[2], ask[2] = 101.45, 101.55
    z = np.zeros(5)
    r = tw.run_tick_backtest(np.arange(5, dtype=np.int64) * NS, ltp, bid, ask, z, z, z,
                             np.array([True, False, False, False, False]), np.zeros(5, bool), fees=0.0, quantity=10)
    (t,) = r.trades()
    assert (t.exit_idx, t.exit_reason, t.entry_price, t.exit_price) == (4, "EndOfData", 100.05, 102.95)
    assert t.pnl == pytest.approx(29.0, abs=1e-9)


def test_stop_fills_at_its_level_through_a_gap():
    (t,) = run(ticks([100, 80], [0]), slippage=0.01).trades()
    assert t.exit_price == pytest.approx(101.0 * 0.95 * 0.99, abs=1e-12)


def test_cooldown():
    arrays = ticks([100.0] * 40, [5] + list(range(21, 31)), [20])
    r = run(arrays, entry_cooldown_ticks=10, max_trades=2)
    first, second = r.trades()
    assert first.exit_idx == 20
    assert (second.id, second.entry_idx) == (1, 30)  # flags at 21 to 29 ignored
    for cooldown in (0, 1):
        assert run(arrays, entry_cooldown_ticks=cooldown, max_trades=2).trades()[1].entry_idx == 21
    assert len(run(arrays, entry_cooldown_ticks=U64_MAX).trades()) == 1  # saturates, never wraps


@pytest.mark.parametrize("cap,count", [(0, 1), (1, 1), (2, 2), (None, 3)])
def test_trade_cap(cap, count):
    arrays = ticks(range(100, 108), [0, 2, 4], [1, 3, 5])
    kw = {} if cap is None else {"max_trades": cap}
    assert len(run(arrays, **kw).trades()) == count


def test_entry_on_the_last_tick_leaves_no_trade():
    without = run(ticks([100, 101, 102], [0], [1]))
    with_last = run(ticks([100, 101, 102], [0, 2], [1]))
    assert len(with_last.trades()) == 1
    assert np.array_equal(with_last.equity_curve(), without.equity_curve())
    assert with_last.metrics.to_dict() == without.metrics.to_dict()


def test_default_fees():
    (t,) = tw.run_tick_backtest(*ticks([100, 110], [0], [1]), take_profit_pct=50.0).trades()
    assert (t.entry_fees, t.exit_fees, t.fees) == pytest.approx((0.1, 0.11, 0.21), abs=1e-12)
    assert (t.pnl, t.return_pct) == pytest.approx((9.79, 9.79), abs=1e-12)


def test_indian_breakdown_per_trade():
    (t,) = run(ticks([1000, 1010, 1020], [0], [2]), fee_segment="NSE", quantity=10).trades()
    fb = t.fee_breakdown
    # Buy of N 10,000 (brokerage capped by the rate: 3.0) and sell of N 10,200 (3.06).
    assert fb["brokerage"] == pytest.approx(3.0 + 3.06)
    assert fb["stt"] == pytest.approx(0.00025 * 10200)
    assert fb["stamp_duty"] == pytest.approx(0.00003 * 10000)
    assert fb["exchange_txn"] == pytest.approx(0.0000307 * 20200)
    assert fb["sebi_fee"] == pytest.approx(0.000001 * 20200)
    assert fb["gst"] == pytest.approx(0.18 * (6.06 + 0.0000307 * 20200 + 0.000001 * 20200))
    assert fb["total"] == pytest.approx(t.fees)
    assert t.pnl == pytest.approx(200.0 - t.fees)
    assert t.return_pct == pytest.approx(t.pnl / 10000.0 * 100.0)


def test_result_from_trades():
    # Two trades of 100 units: +1000 at the target, -500 at the stop.
    arrays = ticks([100, 105, 111, 100, 100, 94], [0, 3], [])
    r = run(arrays, quantity=100)
    assert [t.pnl for t in r.trades()] == pytest.approx([1000.0, -500.0])
    np.testing.assert_allclose(r.equity_curve(), [100000.0, 101000.0, 100500.0])
    np.testing.assert_allclose(r.returns(), [0.01, -500.0 / 101000.0])
    np.testing.assert_allclose(r.drawdown_curve(), [0.0, 0.0, 500.0 / 101000.0 * 100.0])
    m = r.metrics
    assert (m.total_trades, m.start_value) == (2, 100000.0)
    assert m.end_value == pytest.approx(100500.0)
    assert m.max_drawdown_duration_secs is None  # no timestamps reach the metrics
    assert m.avg_holding_period == 2.0  # ticks
    assert m.exposure_pct == 100.0  # 4 ticks held over 3 equity points, capped
    assert m.avg_holding_period_secs == 2.0


def test_open_trade_at_the_end_counts_as_open():
    m = run(ticks([100, 101, 102], [0])).metrics
    assert (m.total_trades, m.total_open_trades, m.total_closed_trades) == (1, 1, 0)


@pytest.mark.parametrize("prices,kw", [([], {}), ([100, 110], {"quantity": 0}), ([100, 110], {"lot_size": 0})])
def test_nothing_to_trade(prices, kw):
    r = tw.run_tick_backtest(*ticks(prices, [0] if prices else []), initial_capital=5000.0, **kw)
    assert r.trades() == [] and r.orders() == []
    assert r.equity_curve().tolist() == [5000.0]
    assert r.drawdown_curve().tolist() == [0.0]
    assert r.returns().tolist() == []
    m = r.metrics
    assert (m.start_value, m.end_value, m.omega_ratio, m.sharpe_ratio, m.total_return_pct) == (5000.0, 5000.0, 0.0,
                                                                                               0.0, 0.0)
    assert m.return_skew is None and m.avg_drawdown_pct is None


def test_symbol_and_lot_size():
    (t,) = run(ticks([100, 101], [0], [1]), symbol="NIFTY24FEB", lot_size=50, quantity=2).trades()
    assert (t.symbol, t.size) == ("NIFTY24FEB", 100.0)


def test_max_hold_seconds_saturates():
    lo, hi = -(2**63), 2**63 - 1
    arrays = ticks([100, 100, 100], [0], ts=[lo, -2, hi])
    assert run(arrays, max_hold_seconds=U64_MAX).trades()[0].exit_idx == 2
    assert run(arrays, max_hold_seconds=9_223_372_036).trades()[0].exit_idx == 1


# ---------------------------------------------------------------------------------------------
# Refusals

def test_negative_quantity_before_any_array():
    arrays = ticks([100, 101], [0])
    arrays[1] = np.repeat(arrays[1], 2)[::2]  # a strided ltp is never looked at
    with pytest.raises(ValueError) as info:
        tw.run_tick_backtest(*arrays, quantity=-3)
    assert str(info.value) == "tick backtests are long-only: quantity must be >= 0, got -3"


@pytest.mark.parametrize("index,text", [
    (7, "ticks and entries must have same length: ltp 3, entries 2"),
    (8, "ticks and exits must have same length: entries 3, exits 4"),
])
def test_length_invariants(index, text):
    arrays = ticks([100, 101, 102])
    arrays[index] = flags(2 if index == 7 else 4, [])
    assert engine_failure(lambda: tw.run_tick_backtest(*arrays)) == text


@pytest.mark.parametrize("index,name", [(0, "timestamps"), (2, "bid"), (3, "ask")])
def test_short_quote_arrays(index, name):
    arrays = ticks([100, 101, 102], [0])
    arrays[index] = arrays[index][:1]
    with pytest.raises(ValueError) as info:
        tw.run_tick_backtest(*arrays)
    assert str(info.value) == f"{name} has 1 values but ltp has 3; every tick needs one"
    # Without a scan nothing is compared; longer arrays are read up to ltp's length.
    assert tw.run_tick_backtest(*arrays, quantity=0).trades() == []
    longer = ticks([100, 101, 102], [0])
    longer[index] = np.concatenate([longer[index], longer[index]])
    assert len(tw.run_tick_backtest(*longer).trades()) == 1


@pytest.mark.parametrize("index", range(9))
def test_strided_arrays_fail(index):
    arrays = ticks([100, 101, 102], [0])
    arrays[index] = np.repeat(arrays[index], 2)[::2]
    # Read in place (or never read), but a strided array fails as its copy would.
    assert engine_failure(lambda: tw.run_tick_backtest(*arrays)) == "unexpected error value: NotContiguous"


@pytest.mark.parametrize("kw,exc,prefix", [
    (dict(lot_size=2**32), OverflowError, ""),
    (dict(lot_size=-1), OverflowError, ""),
    (dict(max_trades=-1), OverflowError, ""),
    (dict(max_trades=2**64), OverflowError, ""),
    (dict(quantity=2**63), OverflowError, ""),
    (dict(max_hold_seconds=1.5), TypeError, "argument 'max_hold_seconds': "),
    (dict(symbol=None), TypeError, "argument 'symbol': "),
    (dict(fee_segment=1), TypeError, "argument 'fee_segment': "),
    (dict(fees="x"), TypeError, "argument 'fees': "),
])
def test_conversion_errors(kw, exc, prefix):
    with pytest.raises(exc) as info:
        tw.run_tick_backtest(*ticks([100, 101], [0]), **kw)
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("index,bad", [(0, np.zeros(2)), (1, np.zeros(2, dtype=np.int64)),
                                       (7, np.zeros(2)), (4, np.zeros((2, 1)))])
def test_array_type_errors(index, bad):
    arrays = ticks([100, 101], [0])
    names = ["timestamps", "ltp", "bid", "ask", "buy_qty_delta", "sell_qty_delta", "oi", "entries", "exits"]
    arrays[index] = bad
    with pytest.raises(TypeError) as info:
        tw.run_tick_backtest(*arrays)
    assert str(info.value).startswith(f"argument '{names[index]}': ")


def misaligned(a):
    """The same values, contiguous but at an odd byte offset."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(a.dtype)
    out[:] = a
    return out


def test_read_only_and_misaligned_arrays_read_the_same():
    arrays = ticks([100, 101, 94, 100, 112, 113], [0, 3], [])
    want = run(arrays)
    for transform in (misaligned, lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype)):  # the second is read-only
        got = run([transform(a) for a in arrays])
        assert [(t.entry_idx, t.exit_idx, t.pnl) for t in got.trades()] == \
            [(t.entry_idx, t.exit_idx, t.pnl) for t in want.trades()]

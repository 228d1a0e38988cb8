"""KernelSession: construction and its checks, stepping, finish, account and position queries, and
the EngineEvent / PositionSnapshot views of what a step reports. Figures are computed by hand."""
import numpy as np
import pytest

import _tarnwick as tw

DAY = 86_400_000_000_000
LOT1 = tw.InstrumentConfig(lot_size=1.0)


def bar(session, idx, o, h, l, c, **intents):
    return session.step(idx, idx * DAY, o, h, l, c, 1000.0, **intents)


def flat(session, idx, price, **intents):
    return bar(session, idx, price, price, price, price, **intents)


def kinds(events):
    return [e.kind for e in events]


# --------------------------------------------------------------------------------------------------
# Construction


def test_defaults():
    s = tw.KernelSession()
    assert (s.cash(), s.equity(), s.free_capital()) == (100000.0, 100000.0, 100000.0)
    assert s.position() is None
    assert s.positions() == []
    assert s.is_in_position() is False
    assert tw.KernelSession.__text_signature__ == (
        '(symbol="ASSET", direction=1, config=None, instrument_config=None, instrument=None, '
        'oms_type="netting", account_type="cash", leverage=1.0)')
    assert tw.KernelSession.__doc__.startswith("Per-bar simulation session for one instrument.\n\n")


INDEX = tw.InstrumentSpec.index("NIFTY 50")


@pytest.mark.parametrize("kwargs, message", [
    (dict(direction=0, oms_type="Netting", account_type="x", instrument=INDEX),
     "direction must be 1 (long) or -1 (short), got 0"),
    (dict(direction=2), "direction must be 1 (long) or -1 (short), got 2"),
    (dict(oms_type="Netting", account_type="x", instrument=INDEX),
     "oms_type must be 'netting' or 'hedging', got \"Netting\""),
    (dict(oms_type='net"ting'), "oms_type must be 'netting' or 'hedging', got \"net\\\"ting\""),
    (dict(account_type="Margin", leverage=-1.0, instrument=INDEX),
     "account_type must be 'cash' or 'margin', got \"Margin\""),
    (dict(account_type="margin", leverage=0.0, instrument=INDEX), "leverage must be > 0"),
    (dict(account_type="margin", leverage=float("nan")), "leverage must be > 0"),
    (dict(symbol="OTHER", account_type="margin", leverage=3.0, instrument=INDEX),
     "instrument \"NIFTY 50\" is not tradable (kind=Index)"),
], ids=["direction first", "direction 2", "oms case-sensitive", "oms escaped", "account before leverage",
        "leverage", "NaN leverage", "index last"])
def test_constructor_refusals_in_check_order(kwargs, message):
    with pytest.raises(ValueError) as e:
        tw.KernelSession(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs", [dict(direction=-1), dict(account_type="cash", leverage=-5.0),
                                    dict(oms_type="hedging", account_type="margin", leverage=0.5)])
def test_constructor_accepts(kwargs):
    assert tw.KernelSession(**kwargs).cash() == 100000.0


@pytest.mark.parametrize("kwargs, exc", [
    (dict(direction=2**31), OverflowError),
    (dict(symbol=1), TypeError),
    (dict(config=tw.InstrumentConfig()), TypeError),
    (dict(leverage="2"), TypeError),
])
def test_constructor_conversion_errors(kwargs, exc):
    with pytest.raises(exc) as e:
        tw.KernelSession(**kwargs)
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{next(iter(kwargs))}': ")


@pytest.mark.parametrize("instrument_config, instrument, size", [
    (None, tw.InstrumentSpec.equity("X", lot_size=50.0), 950.0),      # floor(999.000999 / 50) x 50
    (None, tw.InstrumentSpec.equity("X", lot_size=1.0), 100000.0 / 100.1),  # 1.0 leaves it unset
    (tw.InstrumentConfig(lot_size=7.0), tw.InstrumentSpec.equity("X", lot_size=50.0), 994.0),  # config wins
])
def test_lot_size_from_instrument_and_configuration(instrument_config, instrument, size):
    s = tw.KernelSession(instrument_config=instrument_config, instrument=instrument)
    (entered,) = flat(s, 0, 100.0, entry=True)
    assert entered.size == pytest.approx(size, rel=1e-15)


def test_inputs_are_copied():
    cfg = tw.BacktestConfig(initial_capital=5000.0)
    s = tw.KernelSession(config=cfg)
    cfg.initial_capital = 7.0
    assert s.cash() == 5000.0


# --------------------------------------------------------------------------------------------------
# Stepping


def test_long_round_trip_by_hand():
    s = tw.KernelSession(symbol="ABC", instrument_config=LOT1)
    assert flat(s, 0, 100.0) == []  # nothing happens, one equity sample
    assert s.equity() == s.cash() == 100000.0

    (entered,) = bar(s, 1, 100.0, 101.0, 99.0, 100.0, entry=True)
    assert (entered.kind, entered.idx, entered.price, entered.size, entered.direction) == ("entered", 1, 100.0, 999.0, 1)
    assert (entered.trade, entered.order_id, entered.client_order_id, entered.reject_reason) == (None,) * 4
    assert repr(entered) == "EngineEvent(kind=entered, idx=1)"
    assert s.cash() == pytest.approx(0.1, abs=1e-9)  # 100000 - 99900 - 99.9 fee
    assert s.equity() == pytest.approx(99900.1, abs=1e-9)
    assert s.free_capital() == s.cash()
    assert s.is_in_position()
    pos = s.position()
    assert (pos.position_id, pos.entry_idx, pos.entry_price, pos.size, pos.direction, pos.stop_price,
            pos.target_price) == (0, 1, 100.0, 999.0, 1, None, None)
    assert repr(pos) == "PositionSnapshot(entry_idx=1, entry_price=100.00, size=999.00, direction=1)"
    assert [p.position_id for p in s.positions()] == [0]

    (exited,) = bar(s, 2, 101.0, 103.0, 100.5, 102.0, exit=True)
    trade = exited.trade
    assert (exited.kind, exited.idx) == ("exited", 2)
    assert (exited.price, exited.size, exited.direction) == (trade.exit_price, trade.size, trade.direction) == (102.0, 999.0, 1)
    assert exited.order_id is None and exited.client_order_id is None
    assert trade.pnl == pytest.approx(1796.202, abs=1e-9)  # 2 x 999 - 99.9 - 101.898
    assert (trade.symbol, trade.exit_reason, trade.entry_idx, trade.exit_idx) == ("ABC", "Signal", 1, 2)
    assert s.equity() == s.cash() == pytest.approx(100000.0 + 1796.202, abs=1e-9)
    assert s.position() is None and not s.is_in_position()

    result = s.finish()
    assert type(result).__name__ == "BacktestResult"
    assert result.equity_curve().tolist() == pytest.approx([100000.0, 99900.1, 101796.202], abs=1e-9)
    assert [t.pnl for t in result.trades()] == [trade.pnl]


def cleaned(entries, exits):
    """The array backtest's signal cleaning (one entry at a time): a session gets its intents raw."""
    entry, exit_, held = [], [], False
    for e, x in zip(entries, exits):
        entry.append(not held and e)
        exit_.append(held and x and not e)
        held = (held or entry[-1]) and not exit_[-1]
    return entry, exit_


def trailing_with_target():
    cfg = tw.BacktestConfig(slippage=0.001)
    cfg.set_trailing_stop(0.02)
    cfg.set_fixed_target(0.05)
    return cfg


def fixed_stop():
    cfg = tw.BacktestConfig(max_drawdown_pct=4.0)
    cfg.set_fixed_stop(0.03)
    return cfg


@pytest.mark.parametrize("config, direction, sized", [
    (tw.BacktestConfig(), 1, False),
    (tw.BacktestConfig(fill_timing="next_bar_open"), -1, False),
    (tw.BacktestConfig(fill_timing="same_bar_open_lookahead", slippage=0.002), 1, True),
    (trailing_with_target(), 1, False),
    (fixed_stop(), -1, True),
], ids=["defaults", "next bar open short", "open lookahead sized", "trailing and target", "stop short halt"])
def test_session_matches_the_array_backtest(config, direction, sized):
    # The same kernel step bar by bar: fed the cleaned signals, a session gives the array run's
    # curves, trades and metrics exactly.
    rng = np.random.default_rng(7)
    n = 80
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, n)))
    open_ = close * np.exp(rng.normal(0.0, 0.005, n))
    high = np.maximum(open_, close) * np.exp(np.abs(rng.normal(0.0, 0.01, n)))
    low = np.minimum(open_, close) * np.exp(-np.abs(rng.normal(0.0, 0.01, n)))
    volume = rng.uniform(100.0, 1000.0, n)
    ts = np.arange(n, dtype=np.int64) * DAY
    entries, exits = rng.random(n) < 0.2, rng.random(n) < 0.2
    sizes = rng.uniform(0.1, 1.0, n) if sized else None
    array_run = tw.run_single_backtest(ts, open_, high, low, close, volume, entries, exits, direction=direction,
                                       symbol="S", config=config, position_sizes=sizes)
    s = tw.KernelSession(symbol="S", direction=direction, config=config)
    for i, (e, x) in enumerate(zip(*cleaned(entries.tolist(), exits.tolist()))):
        s.step(i, int(ts[i]), open_[i], high[i], low[i], close[i], volume[i], entry=e, exit=x,
               size_mult=None if sizes is None else float(sizes[i]))
    session_run = s.finish()
    for curve in ("equity_curve", "drawdown_curve", "returns"):
        assert getattr(session_run, curve)().tolist() == getattr(array_run, curve)().tolist(), curve
    assert len(array_run.trades()) >= 3
    assert [repr(t) for t in session_run.trades()] == [repr(t) for t in array_run.trades()]
    assert [(t.entry_idx, t.exit_idx, t.pnl, t.exit_reason) for t in session_run.trades()] == [
        (t.entry_idx, t.exit_idx, t.pnl, t.exit_reason) for t in array_run.trades()]
    assert repr(session_run.metrics.to_dict()) == repr(array_run.metrics.to_dict())


def test_cash_account_short_equity_moves_with_its_pnl():
    s = tw.KernelSession(direction=-1, instrument_config=LOT1)
    (entered,) = flat(s, 0, 100.0, entry=True)
    assert (entered.direction, entered.size) == (-1, 999.0)
    assert s.equity() == pytest.approx(99900.1, abs=1e-9)
    flat(s, 1, 90.0)  # the short gains 10 x 999
    assert s.equity() == pytest.approx(99900.1 + 9990.0, abs=1e-9)
    flat(s, 2, 110.0)  # and loses 10 x 999 from the entry
    assert s.equity() == pytest.approx(99900.1 - 9990.0, abs=1e-9)
    (exited,) = flat(s, 3, 90.0, exit=True)
    assert exited.trade.pnl == pytest.approx(9990.0 - 99.9 - 89.91, abs=1e-9)
    assert s.equity() == s.cash() == pytest.approx(100000.0 + exited.trade.pnl, abs=1e-9)


@pytest.mark.parametrize("size_mult, units, cash", [
    (0.5, 50.0, 500.0),
    (1.0, 100.0, 0.0),
    (3.0, 300.0, -2000.0),  # not capped at the cash, even in a cash account
])
def test_size_mult_is_a_fraction_of_the_cash_without_a_cap(size_mult, units, cash):
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1000.0, fees=0.0))
    (entered,) = flat(s, 0, 10.0, entry=True, size_mult=size_mult)
    assert (entered.size, s.cash(), s.equity()) == (units, cash, 1000.0)
    flat(s, 1, 6.0)
    assert s.equity() == cash + units * 6.0


def test_margin_account_free_capital_and_margin_call():
    s = tw.KernelSession(account_type="margin", leverage=2.0, instrument_config=LOT1)
    (entered,) = flat(s, 0, 100.0, entry=True)
    assert entered.size == 1996.0  # floor(100000 / ((0.001 + 0.5) x 100))
    assert s.cash() == pytest.approx(100000.0 - 199.6, abs=1e-9)  # only the fee is paid
    assert s.free_capital() == pytest.approx(100000.0 - 199.6 - 99800.0, abs=1e-9)  # less the locked margin
    assert s.equity() == pytest.approx(99800.4, abs=1e-9)
    assert flat(s, 1, 80.0) == []  # required 1996 x 80 x 0.25 = 39920 < equity 59880.4
    (call,) = flat(s, 2, 60.0)  # required 29940 > equity 99800.4 - 40 x 1996 = 19960.4
    assert (call.kind, call.idx) == ("margin_call", 2)
    assert call.price == pytest.approx(19960.4, abs=1e-9)
    assert call.size == pytest.approx(29940.0, abs=1e-9)
    assert (call.direction, call.trade, call.order_id, call.client_order_id, call.reject_reason) == (None,) * 5
    assert flat(s, 3, 50.0) == []  # one margin call per run
    assert s.is_in_position()  # no liquidation unless configured


def test_margin_call_liquidates_when_configured():
    cfg = tw.BacktestConfig(liquidate_on_margin_call=True, fees=0.0)
    s = tw.KernelSession(config=cfg, account_type="margin", leverage=2.0, instrument_config=LOT1)
    flat(s, 0, 100.0, entry=True)
    events = flat(s, 1, 60.0)
    assert kinds(events) == ["margin_call", "exited"]
    assert events[1].trade.exit_reason == "Liquidation"
    (refused,) = flat(s, 2, 60.0, entry=True)
    assert (refused.kind, refused.reject_reason) == ("entry_rejected", "margin_call")
    for attr in ("price", "size", "direction", "trade", "order_id", "client_order_id"):
        assert getattr(refused, attr) is None


@pytest.mark.parametrize("low, high, reason, exit_price", [
    (94.0, 104.0, "StopLoss", 95.0),
    (99.0, 111.0, "TakeProfit", 110.0),
])
def test_explicit_stop_and_target_from_step(low, high, reason, exit_price):
    s = tw.KernelSession(instrument_config=LOT1)
    flat(s, 0, 100.0, entry=True, stop_price=95.0, target_price=110.0)
    assert (s.position().stop_price, s.position().target_price) == (95.0, 110.0)
    (exited,) = bar(s, 1, 100.0, high, low, 100.0)
    assert (exited.trade.exit_reason, exited.price) == (reason, exit_price)


def test_index_gaps_and_repeats_pass_as_given():
    s = tw.KernelSession(instrument_config=LOT1)
    (entered,) = flat(s, 10, 100.0, entry=True)
    flat(s, 3, 100.0)
    (exited,) = flat(s, 3, 101.0, exit=True)
    assert (entered.idx, exited.trade.entry_idx, exited.trade.exit_idx) == (10, 10, 3)


def test_each_step_returns_a_list_of_its_own():
    s = tw.KernelSession()
    held = flat(s, 0, 100.0)
    held.append("mine")
    quiet = [flat(s, i, 100.0) for i in range(1, 4)]
    assert held == ["mine"] and quiet == [[], [], []] and len({id(events) for events in quiet}) == 3
    assert all(type(events) is list for events in quiet)


def option_session():
    call = tw.InstrumentSpec.option("CALL", 100.0, "call", 5 * DAY, 1.0)
    return tw.KernelSession(instrument=call, instrument_config=LOT1)


@pytest.mark.parametrize("underlying, settle", [(112.0, 12.0), (95.0, 0.0), (None, 7.5), ("cleared", 7.5)])
def test_expiring_option_settles_at_intrinsic_value(underlying, settle):
    s = option_session()
    flat(s, 0, 5.0, entry=True)
    if underlying == "cleared":
        s.set_underlying_price(112.0)
        assert s.set_underlying_price() is None  # no argument clears it
    elif underlying is not None:
        assert s.set_underlying_price(underlying) is None
    events = s.step(5, 5 * DAY, 7.0, 8.0, 6.0, 7.5, 10.0, entry=True)
    assert kinds(events) == ["exited", "entry_rejected"]
    assert (events[0].trade.exit_reason, events[0].price) == ("Settlement", settle)
    assert events[1].reject_reason == "expired"


# --------------------------------------------------------------------------------------------------
# Finish, borrows and the view classes


def test_finished_session_refuses_every_call():
    s = tw.KernelSession()
    flat(s, 0, 100.0, entry=True)
    result = s.finish()
    assert [t.exit_reason for t in result.trades()] == ["EndOfData"]
    calls = [lambda: flat(s, 1, 100.0), s.cash, s.equity, s.free_capital, s.position, s.positions,
             s.is_in_position, s.set_underlying_price]
    for call in calls:
        with pytest.raises(ValueError, match=r"^session is finished; create a new one$"):
            call()
    with pytest.raises(ValueError, match=r"^session is already finished$"):
        s.finish()


def test_finish_without_a_step_closes_nothing():
    result = tw.KernelSession().finish()
    assert result.trades() == [] and result.equity_curve().tolist() == []


def test_step_conversions():
    s = tw.KernelSession()
    with pytest.raises(TypeError, match=r"^argument 'entry': "):
        flat(s, 0, 100.0, entry=1)
    with pytest.raises(OverflowError):
        s.step(-1, 0, 1.0, 1.0, 1.0, 1.0, 1.0)
    with pytest.raises(TypeError, match=r"^argument 'size_mult': "):
        flat(s, 0, 100.0, size_mult="0.5")
    assert s.equity() == 100000.0 and s.finish().equity_curve().tolist() == []  # refused calls change nothing


@pytest.mark.parametrize("name", ["entry", "exit"])
@pytest.mark.parametrize("flag", [np.True_, np.False_, np.array([True])[0]])
def test_numpy_bools_are_refused_and_their_python_bools_taken(name, flag):
    s = tw.KernelSession()
    with pytest.raises(TypeError) as e:
        flat(s, 0, 100.0, **{name: flag})
    assert str(e.value) == f"argument '{name}': 'bool' object cannot be converted to 'PyBool'"
    want = ["entered"] if name == "entry" and flag else []
    assert kinds(flat(s, 0, 100.0, **{name: bool(flag)})) == want


def test_reentrant_call_is_refused():
    s = tw.KernelSession()

    class Sneaky:
        def __float__(self):
            s.cash()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.step(0, 0, Sneaky(), 1.0, 1.0, 1.0, 1.0)


def test_views_have_no_constructor_and_read_only_attributes():
    s = tw.KernelSession(instrument_config=LOT1)
    flat(s, 0, 100.0, entry=True)
    (exited,) = flat(s, 1, 101.0, exit=True)
    pos_session = tw.KernelSession()
    flat(pos_session, 0, 100.0, entry=True)
    snap = pos_session.position()
    for cls in (tw.EngineEvent, tw.PositionSnapshot):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()
    for obj, attr in ((exited, "kind"), (exited, "trade"), (snap, "size"), (snap, "stop_price")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, None)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    assert exited.trade is not exited.trade
    assert exited.trade.pnl == exited.trade.pnl
    # A snapshot does not follow the position.
    pos_session.step(1, DAY, 100.0, 100.0, 100.0, 100.0, 1.0, exit=True)
    assert snap.size == 100000.0 / 100.1 and pos_session.position() is None


def test_view_attribute_tables_and_docs():
    assert [a for a, d in vars(tw.EngineEvent).items() if type(d).__name__ == "getset_descriptor"] == [
        "kind", "idx", "price", "size", "direction", "trade", "reject_reason", "order_id", "client_order_id"]
    assert [a for a, d in vars(tw.PositionSnapshot).items() if type(d).__name__ == "getset_descriptor"] == [
        "position_id", "entry_idx", "entry_price", "size", "direction", "stop_price", "target_price"]
    assert tw.EngineEvent.__doc__.startswith("One observable outcome of a session step.\n\n")
    assert tw.EngineEvent.__text_signature__ is None
    assert tw.PositionSnapshot.__doc__ == "Read-only view of the session's open position."
    assert tw.EngineEvent.price.__doc__ == "Fill price, for `entered`/`order_filled` events."
    assert tw.PositionSnapshot.direction.__doc__ == "1 for long, -1 for short."
    assert tw.KernelSession.step.__text_signature__ == (
        "($self, idx, timestamp, open, high, low, close, volume, entry=False, exit=False, atr=0.0, "
        "size_mult=None, stop_price=None, target_price=None)")
    assert tw.KernelSession.set_underlying_price.__text_signature__ == "($self, price=None)"
    assert tw.KernelSession.finish.__doc__ == (
        "Force-close any open position and compute final metrics.\n\nConsumes the session; further calls raise.")

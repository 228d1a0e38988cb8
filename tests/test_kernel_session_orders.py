"""KernelSession orders: each kind's life cycle, time in force, parent and child, one-cancels-other
groups, modification, cancellation, stop and target edits, close requests and TWAP schedules.
Prices are chosen so every fill is computed by hand; fees are off unless a case says otherwise."""
import pytest

import _tarnwick as tw

DAY = 86_400_000_000_000
NO_FEES = tw.BacktestConfig(fees=0.0)


def session(**kwargs):
    kwargs.setdefault("config", NO_FEES)
    return tw.KernelSession(**kwargs)


def step(s, idx, o, h, l, c, ts=None, **intents):
    return s.step(idx, idx * DAY if ts is None else ts, o, h, l, c, 1000.0, **intents)


def kinds(events):
    return [e.kind for e in events]


def fills(events):
    return [(e.price, e.size) for e in events if e.kind == "order_filled"]


def long_position(s, units=10.0, price=100.0):
    """A long opened by a market order on bar 0."""
    s.submit_order("buy", "market", 0, 0, "open", units=units)
    assert kinds(step(s, 0, price, price, price, price)) == ["order_accepted", "order_filled", "entered"]


# --------------------------------------------------------------------------------------------------
# Life cycles


QUIET = (100.0, 101.0, 99.5, 100.0)

LIFE_CYCLES = [
    # (id, submit kwargs, bars from index 1, expected kinds per bar, expected fill (price, size))
    ("limit", dict(side="buy", kind="limit", limit_price=99.0),
     [QUIET, (99.8, 100.0, 98.5, 99.0)],
     [["order_accepted"], ["order_filled", "entered"]], (99.0, 10.0)),
    ("stop_market gaps", dict(side="buy", kind="stop_market", trigger_price=102.0),
     [QUIET, (103.0, 104.0, 102.5, 103.5)],
     [["order_accepted"], ["order_filled", "entered"]], (103.0, 10.0)),  # max(open, trigger)
    ("stop_limit", dict(side="buy", kind="stop_limit", trigger_price=102.0, limit_price=102.5),
     [QUIET, (101.0, 103.0, 100.8, 102.8), (102.8, 103.0, 102.0, 102.6)],
     [["order_accepted"], ["order_triggered"], ["order_filled", "entered"]], (102.5, 10.0)),
    ("market_if_touched", dict(side="buy", kind="market_if_touched", trigger_price=98.0),
     [QUIET, (99.0, 99.0, 97.5, 98.0)],
     [["order_accepted"], ["order_filled", "entered"]], (98.0, 10.0)),
    ("limit_if_touched", dict(side="buy", kind="limit_if_touched", trigger_price=98.0, limit_price=97.8),
     [QUIET, (99.0, 99.0, 97.9, 98.0), (98.0, 98.5, 97.5, 98.0)],
     [["order_accepted"], ["order_triggered"], ["order_filled", "entered"]], (97.8, 10.0)),
    ("market_to_limit", dict(side="buy", kind="market_to_limit"),
     [(100.5, 101.0, 99.5, 100.0)],
     [["order_accepted", "order_filled", "entered"]], (100.5, 10.0)),  # at the open
    ("trailing price", dict(side="sell", kind="trailing_stop_market", offset=1.0),
     [(100.5, 101.0, 100.2, 100.5), (102.5, 103.0, 101.5, 102.0)],
     [["order_accepted"], ["order_filled", "entered"]], (102.0, 10.0)),  # stop 103 - 1, below the open
    ("trailing bps", dict(side="sell", kind="trailing_stop_market", offset=100.0, offset_kind="bps"),
     [(100.5, 101.0, 100.2, 100.5), (99.0, 99.5, 98.0, 99.0)],
     [["order_accepted"], ["order_filled", "entered"]], (99.0, 10.0)),  # stop 101 x 0.99 = 99.99, gap: open
    ("market gtc", dict(side="buy", kind="market", submitted_idx=1),
     [(100.5, 101.0, 99.5, 100.25)],
     [["order_accepted", "order_filled", "entered"]], (100.25, 10.0)),  # its own step, at the close
]


@pytest.mark.parametrize("ident, order, bars, expected, fill", LIFE_CYCLES, ids=[c[0] for c in LIFE_CYCLES])
def test_order_kind_life_cycles(ident, order, bars, expected, fill):
    s = session()
    step(s, 0, *QUIET)
    order = dict(order)
    idx = order.pop("submitted_idx", 0)
    oid = s.submit_order(submitted_idx=idx, submitted_ts=0, client_id="c9", units=10.0, **order)
    assert oid == 0
    seen = [step(s, i, *b) for i, b in enumerate(bars, start=1)]
    assert [kinds(ev) for ev in seen] == expected
    first = seen[0][0]
    assert (first.kind, first.idx, first.order_id, first.client_order_id) == ("order_accepted", idx, 0, "c9")
    (got,) = [f for ev in seen for f in fills(ev)]
    assert got == pytest.approx(fill, abs=1e-12)
    assert s.open_order_ids() == []
    assert [o.status for o in s.finish().orders()] == ["filled"]


def test_trailing_offset_in_ticks():
    spec = tw.InstrumentSpec.equity("X", price_increment=0.05)
    s = session(instrument=spec)
    step(s, 0, *QUIET)
    s.submit_order("sell", "trailing_stop_market", 0, 0, "t", units=1.0, offset=4.0, offset_kind="ticks")
    assert kinds(step(s, 1, 100.0, 100.0, 99.9, 100.0)) == ["order_accepted"]  # stop 100 - 0.2 = 99.8
    assert fills(step(s, 2, 99.9, 99.9, 99.7, 99.8)) == [(99.8, 1.0)]


def test_trailing_stop_limit_fixes_its_limit_when_triggered():
    s = session()
    step(s, 0, *QUIET)
    s.submit_order("sell", "trailing_stop_limit", 0, 0, "t", units=2.0, offset=1.0, limit_offset=0.5)
    step(s, 1, 100.0, 101.0, 100.5, 100.8)  # reference 101, stop 100
    assert kinds(step(s, 2, 100.5, 100.6, 99.9, 100.0)) == ["order_triggered"]  # limit 100 - 0.5
    assert fills(step(s, 3, 99.0, 99.6, 98.0, 99.0)) == [(99.5, 2.0)]


@pytest.mark.parametrize("tif, extra, bars, last", [
    ("day", {}, [(3_600_000_000_000,), (DAY + 1,)], "order_expired"),
    ("gtd", {"expire_ns": 2 * DAY}, [(DAY,), (2 * DAY,)], "order_expired"),
    ("ioc", {}, [(DAY,)], "order_canceled"),
    ("fok", {}, [(DAY,)], "order_canceled"),
])
def test_time_in_force_endings(tif, extra, bars, last):
    s = session()
    step(s, 0, *QUIET, ts=0)
    s.submit_order("buy", "limit", 0, 0, "e", units=1.0, limit_price=90.0, tif=tif, **extra)
    seen = [step(s, i, *QUIET, ts=ts) for i, (ts,) in enumerate(bars, start=1)]
    assert kinds(seen[-1])[-1] == last
    assert seen[-1][-1].order_id == 0 and seen[-1][-1].client_order_id == "e"
    assert s.open_order_ids() == []


def test_market_order_with_ioc_fills_its_own_step():
    s = session()
    s.submit_order("buy", "market", 0, 0, "m", units=3.0, tif="ioc")
    assert kinds(step(s, 0, *QUIET)) == ["order_accepted", "order_filled", "entered"]


def test_rejected_order_reports_its_reason():
    s = session()
    s.submit_order("sell", "market", 0, 0, "r", units=1.0, reduce_only=True)
    events = step(s, 0, *QUIET)
    assert kinds(events) == ["order_accepted", "order_rejected"]
    rejected = events[1]
    assert (rejected.reject_reason, rejected.order_id, rejected.client_order_id) == ("reduce_only", 0, "r")
    assert (rejected.price, rejected.size, rejected.direction, rejected.trade) == (None,) * 4


def test_queued_events_open_the_next_step_at_their_index():
    s = session()
    step(s, 0, *QUIET)
    a = s.submit_order("buy", "limit", 7, 0, "a", units=1.0, limit_price=90.0)
    b = s.submit_order("buy", "limit", 7, 0, "b", units=1.0, limit_price=91.0)
    assert s.cancel_order(8, a) is True
    s.link_oco([a, b])  # queues nothing
    events = step(s, 9, *QUIET)
    assert [(e.kind, e.idx, e.order_id, e.client_order_id) for e in events] == [
        ("order_accepted", 7, a, "a"), ("order_accepted", 7, b, "b"), ("order_canceled", 8, a, "a")]


def test_parent_and_child():
    s = session()
    step(s, 0, *QUIET)
    parent = s.submit_order("buy", "limit", 0, 0, "p", units=10.0, limit_price=99.0)
    child = s.submit_order("sell", "limit", 0, 0, "ch", units=10.0, limit_price=105.0, parent_id=parent)
    assert kinds(step(s, 1, *QUIET)) == ["order_accepted"]  # the child waits for its parent
    events = step(s, 2, 99.5, 106.0, 98.0, 100.0)  # the parent fills; the child matches from the next step
    assert [(e.kind, e.order_id) for e in events] == [
        ("order_filled", parent), ("entered", None), ("order_accepted", child)]
    events = step(s, 3, 104.0, 106.0, 103.0, 105.0)
    assert kinds(events) == ["order_filled", "exited"]
    assert events[1].trade.exit_reason == "Order" and events[1].trade.pnl == pytest.approx(60.0)


def test_child_of_a_canceled_parent_is_canceled():
    s = session()
    parent = s.submit_order("buy", "limit", 0, 0, "p", units=1.0, limit_price=90.0)
    child = s.submit_order("sell", "limit", 0, 0, "c", units=1.0, limit_price=95.0, parent_id=parent)
    s.cancel_order(0, parent)
    step(s, 0, *QUIET)
    assert [(e.kind, e.order_id) for e in step(s, 1, *QUIET)] == [("order_canceled", child)]


def test_one_cancels_other():
    s = session()
    long_position(s)
    stop = s.submit_order("sell", "stop_market", 0, 0, "sl", trigger_price=95.0)
    target = s.submit_order("sell", "limit", 0, 0, "tp", limit_price=105.0)
    s.link_oco([target, stop])  # the group is named by the smaller id
    step(s, 1, *QUIET)
    events = step(s, 2, 104.0, 106.0, 103.0, 105.0)
    assert [(e.kind, e.order_id) for e in events] == [
        ("order_filled", target), ("exited", None), ("order_canceled", stop)]
    orders = {o.id: o for o in s.finish().orders()}
    assert (orders[stop].status, orders[stop].oco_group, orders[target].oco_group) == ("canceled", stop, stop)


# --------------------------------------------------------------------------------------------------
# Refusals


def submit_refusal(s, **kwargs):
    args = dict(side="buy", kind="market", submitted_idx=0, submitted_ts=0, client_id="x")
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        s.submit_order(**args)
    return str(e.value)


@pytest.mark.parametrize("kwargs, message", [
    (dict(side="BUY", units=-1.0, kind="x"), 'unknown side "BUY"'),
    (dict(side='b"\\\n', kind="x"), 'unknown side "b\\"\\\\\\n"'),
    (dict(units=10.0, size_frac=1.5, kind="x"), "pass units or size_frac, not both"),
    (dict(units=0.0, kind="x"), "units must be > 0"),
    (dict(units=float("nan")), "units must be > 0"),
    (dict(size_frac=1.5, kind="x"), "size_frac must be in (0, 1]"),
    (dict(size_frac=0.0), "size_frac must be in (0, 1]"),
    (dict(size_frac=float("nan")), "size_frac must be in (0, 1]"),
    (dict(kind="LIMIT", tif="x"), 'unknown order kind "LIMIT"'),
    (dict(kind="limit", tif="x"), "limit needs limit_price"),
    (dict(kind="stop_limit", tif="x"), "stop_limit needs trigger_price"),
    (dict(kind="stop_limit", trigger_price=1.0), "stop_limit needs limit_price"),
    (dict(kind="market_if_touched"), "market_if_touched needs trigger_price"),
    (dict(kind="trailing_stop_market", tif="x"), "trailing_stop_market needs offset"),
    (dict(kind="trailing_stop_limit", offset=0.0), "offset must be > 0"),
    (dict(kind="trailing_stop_limit", offset=1.0, offset_kind="ticks"),
     "offset_kind='ticks' needs an instrument with price_increment"),
    (dict(kind="trailing_stop_limit", offset=1.0, offset_kind="pct", tif="x"),
     "offset_kind must be 'price', 'bps', or 'ticks', got \"pct\""),
    (dict(kind="limit", limit_price=1.0, tif="GTC", post_only=True), 'unknown tif "GTC"'),
    (dict(kind="limit", limit_price=1.0, tif="gtd", post_only=True), "gtd orders need expire_ns"),
    (dict(kind="limit", limit_price=1.0, tif="at_close"), "at_open/at_close apply to market orders"),
    (dict(kind="stop_limit", trigger_price=1.0, limit_price=1.0, post_only=True), "post_only applies to limit orders"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_submit_order_refusals_in_order(kwargs, message):
    s = session()
    assert submit_refusal(s, **kwargs) == message
    assert s.submit_order("buy", "market", 0, 0, "ok") == 0  # a refusal consumes no order id


def test_submit_order_ticks_with_a_zero_increment_and_the_finished_check():
    s = session(instrument=tw.InstrumentSpec.equity("X"))
    assert submit_refusal(s, kind="trailing_stop_market", offset=1.0, offset_kind="ticks") == \
        "offset_kind='ticks' needs an instrument with price_increment"
    s.finish()
    assert submit_refusal(s, side="BUY") == "session is finished; create a new one"


def test_submit_order_conversions():
    s = session()
    with pytest.raises(TypeError, match=r"^argument 'post_only': "):
        s.submit_order("buy", "limit", 0, 0, "x", limit_price=1.0, post_only=1)
    with pytest.raises(OverflowError):
        s.submit_order("buy", "market", -1, 0, "x")
    with pytest.raises(TypeError, match=r"^argument 'client_id': "):
        s.submit_order("buy", "market", 0, 0, None)
    assert s.open_order_ids() == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(order_id=99, units=5.0, size_frac=5.0), "pass units or size_frac, not both"),
    (dict(order_id=99, units=-1.0), "units must be > 0"),
    (dict(order_id=99, size_frac=1.5), "size_frac must be in (0, 1]"),
])
def test_modify_order_quantity_checks_come_first(kwargs, message):
    live = session()
    with pytest.raises(ValueError) as e:
        live.modify_order(**kwargs)
    assert str(e.value) == message
    finished = session()
    finished.finish()
    with pytest.raises(ValueError) as e:
        finished.modify_order(**kwargs)
    assert str(e.value) == message
    with pytest.raises(ValueError, match="^session is finished; create a new one$"):
        finished.modify_order(99, units=1.0)


ORDERS = {
    "limit": dict(kind="limit", limit_price=90.0),
    "stop_market": dict(kind="stop_market", trigger_price=110.0),
    "market_if_touched": dict(kind="market_if_touched", trigger_price=90.0),
    "stop_limit": dict(kind="stop_limit", trigger_price=110.0, limit_price=111.0),
    "limit_if_touched": dict(kind="limit_if_touched", trigger_price=90.0, limit_price=89.0),
    "market": dict(kind="market", submitted_idx=5),
    "market_to_limit": dict(kind="market_to_limit"),
    "trailing_stop_market": dict(kind="trailing_stop_market", offset=5.0),
    "trailing_stop_limit": dict(kind="trailing_stop_limit", offset=5.0),
}
FIT = [
    # (order kind, modify kwargs, accepted, limit price after, trigger price after)
    ("limit", dict(limit_price=91.0), True, 91.0, None),
    ("limit", dict(limit_price=91.0, trigger_price=1.0), False, 90.0, None),
    ("limit", {}, True, 90.0, None),
    ("stop_market", dict(trigger_price=109.0), True, None, 109.0),
    ("stop_market", dict(limit_price=1.0), False, None, 110.0),
    ("market_if_touched", dict(trigger_price=89.0), True, None, 89.0),
    ("market_if_touched", dict(limit_price=1.0, trigger_price=89.0), False, None, 90.0),
    ("stop_limit", dict(limit_price=112.0, trigger_price=111.0), True, 112.0, 111.0),
    ("limit_if_touched", dict(trigger_price=91.0), True, 89.0, 91.0),
    ("market", {}, False, None, None),
    ("market_to_limit", dict(limit_price=1.0), False, None, None),
    ("trailing_stop_market", {}, False, None, None),
    ("trailing_stop_limit", dict(limit_price=1.0), False, None, None),
]


@pytest.mark.parametrize("kind, change, accepted, limit, trigger", FIT,
                         ids=[f"{c[0]}-{'-'.join(c[1]) or 'nothing'}" for c in FIT])
def test_modify_order_fit_table(kind, change, accepted, limit, trigger):
    s = session()
    order = dict(ORDERS[kind])
    oid = s.submit_order("buy", submitted_idx=order.pop("submitted_idx", 0), submitted_ts=0, client_id="m",
                         units=1.0, **order)
    assert s.modify_order(oid, units=4.0, **change) is accepted
    view = s.finish().orders()[0]
    assert (view.limit_price, view.trigger_price) == (limit, trigger)
    assert view.requested_qty == (4.0 if accepted else 1.0)


def test_modify_order_after_a_trigger_and_on_unknown_or_finished_orders():
    s = session()
    step(s, 0, *QUIET)
    oid = s.submit_order("buy", "stop_limit", 0, 0, "sl", units=1.0, trigger_price=101.0, limit_price=99.0)
    assert kinds(step(s, 1, 100.0, 101.5, 100.5, 101.0)) == ["order_accepted", "order_triggered"]
    assert s.modify_order(oid, trigger_price=100.0) is False  # the trigger has done its work
    assert s.modify_order(oid, limit_price=99.5, size_frac=0.5) is True
    assert s.modify_order(12345, limit_price=1.0) is False
    s.cancel_order(1, oid)
    assert s.modify_order(oid, limit_price=1.0) is False
    view = s.finish().orders()[0]
    assert (view.limit_price, view.trigger_price, view.requested_qty) == (99.5, 101.0, None)  # a fraction now


def test_cancel_twice_cancel_all_and_open_ids():
    s = session()
    assert s.cancel_all_orders(0) == []
    ids = [s.submit_order("buy", "limit", 0, 0, f"c{k}", units=1.0, limit_price=90.0 + k) for k in range(3)]
    assert s.open_order_ids() == ids
    assert s.cancel_order(0, ids[1]) is True
    assert s.cancel_order(0, ids[1]) is False
    assert s.cancel_order(0, 99) is False
    assert s.open_order_ids() == [ids[0], ids[2]]
    assert s.cancel_all_orders(4) == [ids[0], ids[2]]
    assert s.open_order_ids() == []
    events = step(s, 5, *QUIET)
    assert [(e.kind, e.idx) for e in events if e.kind == "order_canceled"] == [
        ("order_canceled", 0), ("order_canceled", 4), ("order_canceled", 4)]


def test_link_oco_groups_by_the_smallest_listed_id():
    s = session()
    for k in range(8):
        s.submit_order("buy", "limit", 0, 0, f"o{k}", units=1.0, limit_price=50.0 + k)
    s.cancel_order(0, 7)  # any status joins the group
    s.link_oco([7, 3, 99])
    s.link_oco([])
    groups = {o.id: o.oco_group for o in s.finish().orders()}
    assert groups == {0: None, 1: None, 2: None, 3: 3, 4: None, 5: None, 6: None, 7: 3}


def test_stop_and_target_edits():
    s = session(oms_type="hedging")
    assert s.set_stop_price(95.0) is None and s.set_target_price(110.0) is None  # flat: nothing happens
    with pytest.raises(ValueError, match="^unknown position id 4$"):
        s.set_stop_price(95.0, position_id=4)
    with pytest.raises(ValueError, match="^unknown position id 0$"):
        s.set_target_price(None, 0)
    for k in range(2):
        s.submit_order("buy", "market", 0, 0, f"b{k}", units=1.0)
    step(s, 0, *QUIET)
    s.set_stop_price(95.0)
    s.set_target_price(120.0, position_id=1)
    s.set_stop_price(96.0, position_id=1)
    first, second = s.positions()
    assert (first.stop_price, first.target_price, second.stop_price, second.target_price) == (95.0, None, 96.0, 120.0)
    s.set_stop_price(None)
    assert s.position().stop_price is None
    events = step(s, 1, 100.0, 100.0, 95.5, 96.0)  # only the second one's stop is hit
    assert [e.trade.exit_reason for e in events] == ["StopLoss"] and events[0].trade.exit_price == 96.0


def test_request_close():
    s = session(oms_type="hedging")
    for k in range(2):
        s.submit_order("buy", "market", 0, 0, f"b{k}", units=1.0)
    step(s, 0, *QUIET)
    assert s.request_close(1) is None
    assert s.request_close(42) is None  # not looked up now, ignored by the step
    (exited,) = step(s, 1, 100.0, 101.0, 99.0, 100.5)
    assert (exited.trade.exit_reason, exited.trade.exit_price) == ("Signal", 100.5)
    assert [p.position_id for p in s.positions()] == [0]
    assert step(s, 2, *QUIET) == []  # the requests were consumed


# --------------------------------------------------------------------------------------------------
# TWAP


def test_twap_of_ten_in_three_slices_hedging():
    s = session(oms_type="hedging")
    assert s.submit_twap(10.0, "buy", 3, 10, 0, 0, "tw") == 0
    seen = [step(s, i, 100.0, 100.0, 100.0, 100.0, ts=ts) for i, ts in enumerate((0, 25, 26))]
    assert [kinds(ev) for ev in seen] == [
        ["algo_started", "order_accepted", "order_filled", "entered"],
        ["order_accepted", "order_filled", "entered"],
        ["algo_completed", "order_accepted", "order_filled", "entered"],
    ]
    started, completed = seen[0][0], seen[2][0]
    assert (started.order_id, started.client_order_id, started.idx) == (0, "tw", 0)
    assert (completed.order_id, completed.client_order_id, completed.idx) == (0, "", 2)
    assert [e.client_order_id for ev in seen for e in ev if e.kind == "order_accepted"] == ["tw#0", "tw#1", "tw#2"]
    assert [f[1] for ev in seen for f in fills(ev)] == [10 / 3, 20 / 3 - 10 / 3, 10 - 20 / 3]
    assert [p.size for p in s.positions()] == [10 / 3, 20 / 3 - 10 / 3, 10 - 20 / 3]
    assert s.submit_twap(1.0, "sell", 1, 1, 3, 30, "again") == 1


def test_twap_waits_for_its_due_time():
    s = session()
    s.submit_twap(4.0, "buy", 2, 100, 0, 50, "tw")
    assert kinds(step(s, 0, *QUIET, ts=40)) == ["algo_started"]  # not yet due
    assert fills(step(s, 1, *QUIET, ts=50)) == [(100.0, 2.0)]
    assert step(s, 2, *QUIET, ts=149) == []
    assert kinds(step(s, 3, *QUIET, ts=150)) == ["algo_completed", "order_accepted", "order_filled", "entered"]


def test_twap_refusals_in_order():
    s = session()
    for args, message in [((0.0, "hold", 0, 0), "side must be 'buy' or 'sell', got \"hold\""),
                          ((0.0, "buy", 0, 0), "slices must be >= 1"),
                          ((0.0, "buy", 1, 0), "interval must be > 0"),
                          ((float("inf"), "buy", 1, 1), "total units must be finite and > 0"),
                          ((float("nan"), "sell", 1, 1), "total units must be finite and > 0")]:
        with pytest.raises(ValueError) as e:
            s.submit_twap(*args, 0, 0, "t")
        assert str(e.value) == message
    with pytest.raises(OverflowError):
        s.submit_twap(1.0, "buy", 2**32, 1, 0, 0, "t")
    s.finish()
    with pytest.raises(ValueError, match="^side must be 'buy' or 'sell', got \"hold\"$"):
        s.submit_twap(1.0, "hold", 1, 1, 0, 0, "t")
    with pytest.raises(ValueError, match="^session is finished; create a new one$"):
        s.submit_twap(1.0, "buy", 0, 1, 0, 0, "t")


def test_cancel_twap():
    s = session(config=tw.BacktestConfig(fees=0.0, fill_timing="next_bar_open"))
    algo = s.submit_twap(4.0, "buy", 4, 10, 0, 0, "tw")
    assert s.cancel_twap(7, 0) is False
    assert kinds(step(s, 0, *QUIET, ts=0)) == ["algo_started", "order_accepted"]  # the child waits for the open
    assert s.open_order_ids() == [0]
    assert s.cancel_twap(algo, 3) is True
    assert s.cancel_twap(algo, 3) is False  # already inactive
    assert s.open_order_ids() == []
    events = step(s, 1, *QUIET, ts=10)
    assert [(e.kind, e.idx, e.order_id) for e in events] == [("order_canceled", 3, 0), ("algo_completed", 1, algo)]
    assert step(s, 2, *QUIET, ts=20) == []


# --------------------------------------------------------------------------------------------------
# Deviations from the letter of the kernel's rules, each a fault of the letter


def test_market_order_for_a_step_already_taken_executes_on_the_next_bar():
    s = session()
    step(s, 0, *QUIET)
    step(s, 1, *QUIET)
    s.submit_order("buy", "market", 1, 0, "late", units=2.0)  # index 1 was stepped already
    events = step(s, 2, 100.0, 101.0, 99.0, 100.5)
    assert kinds(events) == ["order_accepted", "order_filled", "entered"]
    assert events[1].price == 100.5
    assert s.open_order_ids() == []
    view = s.finish().orders()[0]
    assert (view.status, view.filled_qty) == ("filled", 2.0)


def test_market_order_for_a_skipped_index_executes_at_the_first_bar_after_it():
    s = session()
    s.submit_order("buy", "market", 3, 0, "gap", units=1.0)
    assert step(s, 2, *QUIET) == []  # before its index: not due
    assert kinds(step(s, 5, *QUIET)) == ["order_accepted", "order_filled", "entered"]  # index 3 never came


def test_market_order_missed_under_next_bar_open():
    s = session(config=tw.BacktestConfig(fees=0.0, upon_bar_close=False))
    step(s, 0, *QUIET)
    s.submit_order("buy", "market", 0, 0, "late", units=1.0)
    events = step(s, 1, 100.5, 101.0, 99.5, 100.0)
    assert kinds(events) == ["order_accepted", "order_filled", "entered"]
    assert events[1].price == 100.5  # the open


def test_post_only_is_tested_on_the_first_step_that_works_it_across_a_gap():
    s = session()
    step(s, 0, *QUIET)
    s.submit_order("buy", "limit", 0, 0, "po", units=1.0, limit_price=101.0, post_only=True)
    events = step(s, 5, 100.0, 101.0, 99.0, 100.0)  # marketable at the open, four indices later
    assert kinds(events) == ["order_accepted", "order_rejected"]
    assert events[1].reject_reason == "post_only"


def test_post_only_passes_its_first_step_then_fills_as_a_maker():
    s = session()
    step(s, 0, *QUIET)
    s.submit_order("buy", "limit", 0, 0, "po", units=1.0, limit_price=101.0, post_only=True)
    assert kinds(step(s, 3, 102.0, 103.0, 101.5, 102.0)) == ["order_accepted"]
    assert fills(step(s, 4, 100.0, 101.0, 99.0, 100.0)) == [(101.0, 1.0)]


def test_twap_children_build_one_position_on_a_netting_session():
    s = session()
    s.submit_twap(9.0, "buy", 3, 10, 0, 0, "tw")
    seen = [step(s, i, 100.0 + i, 100.0 + i, 100.0 + i, 100.0 + i, ts=10 * i) for i in range(3)]
    assert [e.kind for ev in seen for e in ev if e.kind == "order_rejected"] == []
    (position,) = s.positions()
    assert position.size == pytest.approx(9.0)
    assert position.entry_price == pytest.approx((100.0 + 101.0 + 102.0) / 3)
    # Another order still meets the netting rule.
    s.submit_order("buy", "market", 3, 0, "other", units=1.0)
    events = step(s, 3, *QUIET)
    assert [e.reject_reason for e in events if e.kind == "order_rejected"] == ["position_open"]


# --------------------------------------------------------------------------------------------------
# Every event kind's attributes


def every_event_kind():
    """{kind: first event of that kind} from sessions that produce all twelve."""
    found = {}

    def keep(events):
        for e in events:
            found.setdefault(e.kind, e)

    m = tw.KernelSession(account_type="margin", leverage=2.0, instrument_config=tw.InstrumentConfig(lot_size=1.0))
    keep(step(m, 0, 100.0, 100.0, 100.0, 100.0, entry=True))
    keep(step(m, 1, 60.0, 60.0, 60.0, 60.0))  # margin call
    keep(step(m, 2, 60.0, 60.0, 60.0, 60.0, exit=True))
    keep(step(m, 3, 60.0, 60.0, 60.0, 60.0, entry=True))  # refused after the margin call
    s = session()
    s.submit_twap(1.0, "buy", 1, 1, 0, 0, "tw")
    ids = [s.submit_order("sell", "stop_limit", 0, 0, "sl", units=1.0, trigger_price=99.0, limit_price=90.0),
           s.submit_order("buy", "limit", 0, 0, "gone", units=1.0, limit_price=1.0, tif="gtd", expire_ns=DAY),
           s.submit_order("buy", "limit", 0, 0, "x", units=1.0, limit_price=1.0),
           s.submit_order("buy", "market", 0, 0, "r", units=1.0, reduce_only=True)]
    s.cancel_order(0, ids[2])
    keep(step(s, 0, 100.0, 100.0, 100.0, 100.0))
    keep(step(s, 1, 100.0, 100.0, 98.0, 98.0, ts=DAY))
    return found


EVENT_FIELDS = [
    # kind: (price, size, direction, trade?, reject_reason, order_id, client_order_id)
    ("entered", (100.0, 1996.0, 1, False, None, None, None)),
    ("exited", (60.0, 1996.0, 1, True, None, None, None)),
    ("margin_call", (pytest.approx(100000.0 - 199.6 - 40 * 1996), 1996 * 60 * 0.25, None, False, None, None, None)),
    ("entry_rejected", (None, None, None, False, "margin_call", None, None)),
    ("algo_started", (None, None, None, False, None, 0, "tw")),
    ("algo_completed", (None, None, None, False, None, 0, "")),
    ("order_accepted", (None, None, None, False, None, 0, "sl")),
    ("order_filled", (100.0, 1.0, None, False, None, 4, "tw#0")),
    ("order_canceled", (None, None, None, False, None, 2, "x")),
    ("order_rejected", (None, None, None, False, "reduce_only", 3, "r")),
    ("order_triggered", (None, None, None, False, None, 0, "sl")),
    ("order_expired", (None, None, None, False, None, 1, "gone")),
]


@pytest.fixture(scope="module")
def events_by_kind():
    return every_event_kind()


@pytest.mark.parametrize("kind, fields", EVENT_FIELDS, ids=[k for k, _ in EVENT_FIELDS])
def test_event_attributes_by_kind(events_by_kind, kind, fields):
    e = events_by_kind[kind]
    price, size, direction, has_trade, reason, order_id, client = fields
    assert e.kind == kind
    assert (e.price, e.size, e.direction, e.reject_reason, e.order_id, e.client_order_id) == (
        price, size, direction, reason, order_id, client)
    assert (e.trade is not None) is has_trade
    if has_trade:
        assert (e.trade.exit_price, e.trade.size, e.trade.direction) == (e.price, e.size, e.direction)
    assert repr(e) == f"EngineEvent(kind={kind}, idx={e.idx})"


def test_order_methods_after_finish_and_their_borrows():
    s = session()
    s.finish()
    calls = [lambda: s.submit_order("buy", "market", 0, 0, "x"), lambda: s.cancel_order(0, 0),
             lambda: s.cancel_all_orders(0), s.open_order_ids, lambda: s.link_oco([1]),
             lambda: s.set_stop_price(1.0), lambda: s.set_target_price(1.0, 2), lambda: s.request_close(0),
             lambda: s.cancel_twap(0, 0), lambda: s.modify_order(0)]
    for call in calls:
        with pytest.raises(ValueError, match="^session is finished; create a new one$"):
            call()

    live = session()

    class Sneaky:
        def __index__(self):
            live.open_order_ids()
            return 0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        live.cancel_order(Sneaky(), 0)


def test_method_docs_and_signatures():
    ks = tw.KernelSession
    assert ks.modify_order.__text_signature__ == "($self, order_id, units=None, size_frac=None, limit_price=None, trigger_price=None)"
    assert ks.cancel_order.__text_signature__ == "($self, idx, order_id)"
    assert ks.submit_twap.__text_signature__ == (
        "($self, units, side, slices, interval_ns, submitted_idx, submitted_ts, client_id, reduce_only=False)")
    assert ks.cancel_twap.__text_signature__ == "($self, algo_id, idx)"
    assert ks.set_target_price.__text_signature__ == "($self, price, position_id=None)"
    assert ks.submit_order.__doc__.startswith("Submit an order.\n\n")
    assert ks.cancel_order.__doc__ == "Cancel a working order; `false` for unknown/finished ids."
    assert ks.set_stop_price.__doc__ == (
        "Overwrite a position's stop price; no-op when flat.\n\nWithout `position_id` targets the earliest open position.")

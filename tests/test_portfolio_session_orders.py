"""PortfolioSession orders: each method's check order and refusals, the submission index an order
carries, working orders, modification, cancels, one-cancels-other groups, close requests and an
option spread in a margin account. Fees are 0 unless a case says otherwise."""
import math

import pytest

import _tarnwick as tw

NO_FEES = tw.BacktestConfig(fees=0.0)
LOT1 = tw.InstrumentConfig(lot_size=1.0)
FINISHED = "session is finished; create a new one"


def session(n=2, config=NO_FEES, **kwargs):
    s = tw.PortfolioSession(config, **kwargs)
    for k in range(n):
        s.add_instrument(f"S{k}", instrument_config=LOT1)
    return s


def bar(s, instrument, ts, price, low=None, high=None):
    s.push_bar(instrument, ts, price, price if high is None else high, price if low is None else low, price, 1000.0)


def described(events):
    return [(e.kind, e.idx, e.order_id, e.client_order_id) for e in events]


# --------------------------------------------------------------------------------------------------
# Refusals and their order: conversions, (modify's quantity), finished, instrument, then the act.


@pytest.mark.parametrize("kwargs, message", [
    (dict(side="BUY", kind="limit"), 'unknown side "BUY"'),
    (dict(kind="limit"), "limit needs limit_price"),
    (dict(kind="stop_limit", limit_price=1.0), "stop_limit needs trigger_price"),
    (dict(kind="Market"), 'unknown order kind "Market"'),
    (dict(kind="limit", limit_price=1.0, tif="at_open"), "at_open/at_close apply to market orders"),
    (dict(units=math.nan), "units must be > 0"),
    (dict(units=0.0), "units must be > 0"),
    (dict(size_frac=math.nan), "size_frac must be in (0, 1]"),
    (dict(units=1.0, size_frac=0.5), "pass units or size_frac, not both"),
    (dict(kind="trailing_stop_market"), "trailing_stop_market needs offset"),
    (dict(tif="gtd"), "gtd orders need expire_ns"),
    (dict(kind="market", post_only=True), "post_only applies to limit orders"),
], ids=["side quoted", "limit price", "trigger first", "kind quoted", "at_open", "NaN units", "zero units",
        "NaN size_frac", "both", "offset", "gtd", "post_only"])
def test_submit_refusals(kwargs, message):
    s = session(1)
    args = dict(side="buy", kind="market") | kwargs
    with pytest.raises(ValueError) as e:
        s.submit_order(0, args.pop("side"), args.pop("kind"), 0, 0, "c", **args)
    assert str(e.value) == message
    assert s.working_orders(0) == []


def test_market_at_close_passes():
    s = session(1)
    assert s.submit_order(0, "buy", "market", 0, 0, "c", units=1.0, tif="at_close") == 0


def test_check_order_finished_before_instrument_before_validation():
    s = session(1)
    with pytest.raises(ValueError, match="^unknown instrument index 1$"):
        s.submit_order(1, "BUY", "market", 0, 0, "c")
    s.finish()
    with pytest.raises(ValueError, match=f"^{FINISHED}$"):
        s.submit_order(1, "BUY", "market", 0, 0, "c")
    # modify checks its quantity first, even on a finished session.
    with pytest.raises(ValueError, match="^units must be > 0$"):
        s.modify_order(1, 0, units=0.0)
    with pytest.raises(ValueError, match=r"^size_frac must be in \(0, 1\]$"):
        s.modify_order(1, 0, size_frac=1.5)
    with pytest.raises(ValueError, match=f"^{FINISHED}$"):
        s.modify_order(1, 0, units=1.0)


def test_conversion_errors_name_the_parameter():
    s = session(1)
    with pytest.raises(TypeError, match="^argument 'post_only': "):
        s.submit_order(0, "buy", "limit", 0, 0, "c", limit_price=1.0, post_only=1)
    with pytest.raises(TypeError, match="^argument 'order_ids': "):
        s.link_oco(0, "12")
    with pytest.raises(OverflowError):
        s.cancel_order(0, -1, 0)


def test_docs():
    P = tw.PortfolioSession
    assert P.submit_order.__doc__ == "Submit a typed order routed to one instrument's kernel."
    assert P.modify_order.__doc__ == "Replace a working order's prices and/or quantity on one instrument."
    assert P.set_underlying_price.__doc__ == "Set the underlying price one instrument settles its options against."
    assert P.working_orders.__doc__ == (
        "Working orders of one instrument as\n"
        "`(order_id, client_id, side, kind, status, filled_qty, units)` —\n"
        "`units` is `nan` for a capital-fraction or close-all order. Status is\n"
        "`accepted`, `triggered` or `partially_filled`.")
    for name in ("cancel_order", "cancel_all_orders", "link_oco", "request_close"):
        assert not getattr(P, name).__doc__, name
    assert P.submit_order.__text_signature__ == (
        '($self, instrument, side, kind, submitted_idx, submitted_ts, client_id, units=None, size_frac=None, '
        'limit_price=None, trigger_price=None, tif="gtc", expire_ns=None, stop_price=None, target_price=None, '
        'offset=None, offset_kind="price", limit_offset=0.0, post_only=False, reduce_only=False, parent_id=None)')
    assert P.modify_order.__text_signature__ == (
        "($self, instrument, order_id, units=None, size_frac=None, limit_price=None, trigger_price=None)")
    assert P.set_underlying_price.__text_signature__ == "($self, instrument, price=None)"


# --------------------------------------------------------------------------------------------------
# The submission index


def test_effective_submission_index():
    s = session(3)
    for ts in (0, 1):
        bar(s, 0, ts, 100.0)
        bar(s, 1, ts, 100.0)
    bar(s, 2, 5, 100.0)
    s.apply_current()
    s.apply_current()  # A@0 and B@0 applied; A@1 pending
    # This instrument's entry is pending: as given.
    s.submit_order(0, "buy", "limit", 7, 0, "a", units=1.0, limit_price=1.0)
    # Another's: the instrument's last bar (B's local_idx 0); none yet: 0.
    s.submit_order(1, "buy", "limit", 7, 0, "b", units=1.0, limit_price=1.0)
    s.submit_order(2, "buy", "limit", 7, 0, "c", units=1.0, limit_price=1.0)
    assert described(s.apply_current()) == [("order_accepted", 7, 0, "a")]
    assert described(s.apply_current()) == [("order_accepted", 0, 0, "b")]
    assert described(s.apply_current()) == [("order_accepted", 0, 0, "c")]


def test_market_order_placed_while_another_instrument_is_pending_executes_at_its_next_bar():
    s = session(2)
    s.push_tick(1, 0, 0.0, bid=99.0, ask=101.0)  # B's first entry is a quote
    bar(s, 0, 1, 50.0)
    s.push_tick(1, 2, 0.0, bid=99.0, ask=101.0)
    bar(s, 1, 3, 100.0)  # B's first bar, local_idx 2
    s.apply_current()
    # A's bar is pending: B's order takes B's last bar index, 0 without one, whatever it says.
    oid = s.submit_order(1, "buy", "market", 99, 2, "m", units=10.0)
    assert s.working_orders(1) == [(oid, "m", "buy", "market", "accepted", 0.0, 10.0)]
    assert s.apply_current() == []  # A's bar
    assert s.apply_current() == []  # B's quote: market orders wait for a bar or a print
    ev = s.apply_current()
    assert [(e.kind, e.idx, e.order_id) for e in ev] == [("order_accepted", 2, oid), ("order_filled", 2, oid),
                                                        ("entered", 2, None)]
    assert (ev[1].price, ev[1].size) == (100.0, 10.0)
    assert s.positions(1)[0].size == 10.0
    assert s.working_orders(1) == []


# --------------------------------------------------------------------------------------------------
# Working orders


def test_working_orders_forms():
    cfg = tw.BacktestConfig(fees=0.0, partial_fills=True)
    s = session(1, cfg)
    s.push_tick(0, 0, 0.0, bid=99.0, ask=101.0)
    s.push_tick(0, 1, 100.0, ltq=2.0)
    limit = s.submit_order(0, "buy", "limit", 0, 0, "p", units=5.0, limit_price=100.0)
    frac = s.submit_order(0, "buy", "stop_limit", 0, 0, "f", size_frac=0.5, trigger_price=200.0, limit_price=201.0)
    close = s.submit_order(0, "sell", "trailing_stop_limit", 0, 0, "x", offset=1.0)
    s.apply_current()
    ev = s.apply_current()  # the print of 2 at the limit
    assert [(e.kind, e.order_id, e.size) for e in ev] == [("order_filled", limit, 2.0), ("entered", None, 2.0)]
    rows = s.working_orders(0)
    assert rows[0] == (limit, "p", "buy", "limit", "partially_filled", 2.0, 5.0)
    assert rows[1][:6] == (frac, "f", "buy", "stoplimit", "accepted", 0.0) and math.isnan(rows[1][6])
    assert rows[2][:6] == (close, "x", "sell", "trailingstoplimit", "accepted", 0.0) and math.isnan(rows[2][6])


@pytest.mark.parametrize("kind, extra, word", [
    ("market", {}, "market"), ("stop_market", dict(trigger_price=1.0), "stopmarket"),
    ("market_if_touched", dict(trigger_price=1.0), "marketiftouched"),
    ("limit_if_touched", dict(trigger_price=1.0, limit_price=1.0), "limitiftouched"),
    ("market_to_limit", {}, "markettolimit"), ("trailing_stop_market", dict(offset=1.0), "trailingstopmarket"),
])
def test_working_order_kind_words(kind, extra, word):
    s = session(1)
    s.submit_order(0, "buy", kind, 0, 0, "k", units=1.0, **extra)
    assert s.working_orders(0)[0][3] == word


# --------------------------------------------------------------------------------------------------
# Modification


def triggered_stop_limit():
    s = session(1)
    bar(s, 0, 0, 100.0)
    bar(s, 0, 1, 100.0, high=105.0)
    oid = s.submit_order(0, "buy", "stop_limit", 0, 0, "t", units=1.0, trigger_price=104.0, limit_price=90.0)
    s.apply_current()
    s.apply_current()
    assert s.working_orders(0)[0][4] == "triggered"
    return s, oid


def resting_limit():
    s = session(1)
    return s, s.submit_order(0, "buy", "limit", 0, 0, "l", units=1.0, limit_price=100.0)


def partially_filled_limit():
    s = session(1, tw.BacktestConfig(fees=0.0, partial_fills=True))
    s.push_tick(0, 0, 0.0, bid=99.0, ask=101.0)
    s.push_tick(0, 1, 100.0, ltq=2.0)
    oid = s.submit_order(0, "buy", "limit", 0, 0, "p", units=5.0, limit_price=100.0)
    s.apply_current()
    s.apply_current()
    assert s.working_orders(0)[0][4:6] == ("partially_filled", 2.0)
    return s, oid


@pytest.mark.parametrize("make, kwargs, changed", [
    (resting_limit, dict(limit_price=101.0, trigger_price=99.0), False),
    (resting_limit, dict(limit_price=101.0, units=3.0), True),
    (triggered_stop_limit, dict(trigger_price=103.0), False),
    (triggered_stop_limit, dict(limit_price=91.0), True),
    (partially_filled_limit, dict(units=2.0), False),  # at the filled quantity
    (partially_filled_limit, dict(units=1.5), False),
    (partially_filled_limit, dict(units=3.0), True),
    (partially_filled_limit, dict(size_frac=0.5), True),
], ids=["limit with trigger", "limit", "triggered trigger", "triggered limit", "units = filled", "units < filled",
        "units > filled", "size_frac"])
def test_modify_fit_table(make, kwargs, changed):
    s, oid = make()
    before = s.working_orders(0)
    assert s.modify_order(0, oid, **kwargs) is changed
    if not changed:
        assert s.working_orders(0) == before


def test_unknown_or_finished_orders_are_not_modified():
    s, oid = resting_limit()
    assert s.modify_order(0, oid + 1, limit_price=1.0) is False
    s.cancel_order(0, 0, oid)
    assert s.modify_order(0, oid, limit_price=1.0) is False


# --------------------------------------------------------------------------------------------------
# Cancels, groups, close requests


def test_cancel_filled_order_and_cancel_delivered_by_a_quote():
    s = session(1)
    bar(s, 0, 0, 100.0)
    s.push_tick(0, 1, 0.0, bid=99.0, ask=101.0)
    filled = s.submit_order(0, "buy", "market", 0, 0, "f", units=1.0)
    resting = s.submit_order(0, "buy", "limit", 0, 0, "r", units=1.0, limit_price=50.0)
    s.apply_current()
    assert s.cancel_order(0, 9, filled) is False
    assert s.cancel_order(0, 9, resting) is True
    assert s.cancel_order(0, 9, resting) is False
    assert described(s.apply_current()) == [("order_canceled", 9, resting, "r")]  # a quote entry


def test_cancel_all_in_submission_order():
    s = session(2)
    ids = [s.submit_order(0, "buy", "limit", 0, 0, f"c{k}", units=1.0, limit_price=1.0) for k in range(3)]
    other = s.submit_order(1, "buy", "limit", 0, 0, "o", units=1.0, limit_price=1.0)
    assert ids == [0, 1, 2] and other == 0  # ids are counted per instrument
    s.cancel_order(0, 0, 1)
    assert s.cancel_all_orders(0, 4) == [0, 2]
    assert [r[0] for r in s.working_orders(1)] == [0]
    bar(s, 0, 0, 100.0)
    ev = s.apply_current()
    assert [(e.kind, e.order_id, e.idx) for e in ev if e.kind == "order_canceled"] == [
        ("order_canceled", 1, 0), ("order_canceled", 0, 4), ("order_canceled", 2, 4)]


def test_link_oco_groups_by_the_smallest_id():
    s = session(1)
    for k in range(10):
        s.submit_order(0, "buy", "limit", 0, 0, f"o{k}", units=1.0, limit_price=100.0 if k == 5 else 50.0)
    s.link_oco(0, [])
    s.link_oco(0, [7, 5, 9, 42])  # group 5; 42 names no order
    bar(s, 0, 0, 120.0)
    bar(s, 0, 1, 100.0)  # fills 5 alone
    s.apply_current()
    ev = s.apply_current()
    assert [(e.kind, e.order_id) for e in ev if e.kind != "order_accepted"] == [
        ("order_filled", 5), ("entered", None), ("order_canceled", 7), ("order_canceled", 9)]
    assert [r[0] for r in s.working_orders(0)] == [0, 1, 2, 3, 4, 6, 8]


def test_request_close_waits_for_a_bar_or_print():
    s = session(1)
    bar(s, 0, 0, 100.0)
    s.push_tick(0, 1, 0.0, bid=99.0, ask=101.0)
    bar(s, 0, 2, 110.0)
    s.apply_current(entry=True, size_mult=0.1)
    pid = s.position(0).position_id
    s.request_close(0, pid)
    s.request_close(0, 99)  # names nothing: closes nothing
    assert s.apply_current() == []
    assert len(s.positions(0)) == 1
    ev = s.apply_current()
    assert [(e.kind, e.trade.exit_reason, e.trade.exit_price) for e in ev] == [("exited", "Signal", 110.0)]


# --------------------------------------------------------------------------------------------------
# Options in a margin account

EXPIRY = 100


def option(symbol, strike):
    return tw.InstrumentSpec.option(symbol, strike, "call", EXPIRY, 1.0, underlying="NIFTY", span_pct=0.1)


def test_call_spread_margin_and_settlement():
    s = tw.PortfolioSession(NO_FEES, account_type="margin")
    short = s.add_instrument("C100", instrument=option("C100", 100.0))
    long_ = s.add_instrument("C110", instrument=option("C110", 110.0))
    bar(s, short, 0, 5.0)
    bar(s, long_, 0, 2.0)
    bar(s, short, EXPIRY, 6.0)
    s.submit_order(short, "sell", "market", 0, 0, "s", units=1.0)
    s.apply_current()
    # A lone short call: 0.1 x 100 locked.
    assert (s.cash(), s.free_capital()) == (100000.0, 99990.0)
    s.submit_order(long_, "buy", "market", 0, 0, "l", units=1.0)
    s.apply_current()
    # Covered by the long call: worst loss 10 less the net premium 3 for the short, 2 for the long.
    assert (s.cash(), s.free_capital()) == (100000.0, 99991.0)
    s.set_underlying_price(short, 104.0)
    ev = s.apply_current()
    assert [(e.kind, e.trade.exit_reason, e.trade.exit_price, e.trade.pnl) for e in ev] == [
        ("exited", "Settlement", 4.0, 1.0)]
    # The short's margin is released; the long keeps its premium locked.
    assert (s.cash(), s.free_capital()) == (100001.0, 99999.0)


def test_underlying_price_cleared_settles_at_the_close():
    s = tw.PortfolioSession(NO_FEES, account_type="margin")
    c = s.add_instrument("C100", instrument=option("C100", 100.0))
    bar(s, c, 0, 5.0)
    bar(s, c, EXPIRY, 6.0)
    s.submit_order(c, "sell", "market", 0, 0, "s", units=1.0)
    s.apply_current()
    s.set_underlying_price(c, 104.0)
    s.set_underlying_price(c)
    ev = s.apply_current()
    assert [(e.trade.exit_reason, e.trade.exit_price) for e in ev] == [("Settlement", 6.0)]

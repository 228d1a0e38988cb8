"""PortfolioSession stepping: the shared account across instruments, portfolio limits, quotes, margin
calls, the drawdown halt, adoption and finish. Figures are worked out by hand; fees are 0 and lots
are whole units unless a case says otherwise."""
import math

import numpy as np
import pytest

import _tarnwick as tw

NO_FEES = dict(fees=0.0)
LOT1 = tw.InstrumentConfig(lot_size=1.0)
FINISHED = "session is finished; create a new one"


def session(n=2, config=None, symbols=None, **kwargs):
    s = tw.PortfolioSession(config or tw.BacktestConfig(**NO_FEES), **kwargs)
    for k in range(n):
        s.add_instrument(symbols[k] if symbols else f"S{k}", instrument_config=LOT1)
    return s


def bar(s, instrument, ts, price):
    s.push_bar(instrument, ts, price, price, price, price, 1000.0)


def kinds(events):
    return [e.kind for e in events]


# --------------------------------------------------------------------------------------------------
# The shared account


def test_second_instrument_sees_the_cash_the_first_spent():
    s = session(2)
    bar(s, 0, 0, 100.0)
    bar(s, 1, 0, 50.0)
    assert kinds(s.apply_current(entry=True, size_mult=0.5)) == ["entered"]
    assert (s.positions(0)[0].size, s.cash()) == (500.0, 50000.0)
    ev = s.apply_current(entry=True)
    assert (kinds(ev), ev[0].size, ev[0].price) == (["entered"], 1000.0, 50.0)
    assert (s.cash(), s.equity(), s.free_capital()) == (0.0, 100000.0, 0.0)


def test_max_positions_counts_every_instrument():
    s = session(2, tw.BacktestConfig(max_positions=1, **NO_FEES))
    bar(s, 0, 0, 100.0)
    bar(s, 1, 0, 100.0)
    assert kinds(s.apply_current(entry=True, size_mult=0.1)) == ["entered"]
    ev = s.apply_current(entry=True, size_mult=0.1)
    assert (kinds(ev), ev[0].reject_reason) == (["entry_rejected"], "max_positions")
    assert s.positions(1) == []


def test_quotes_sample_nothing_and_deliver_queued_events():
    s = session(1)
    s.push_tick(0, 0, 0.0, bid=99.0, ask=101.0, ask_qty=7.0)
    oid = s.submit_order(0, "buy", "limit", 0, 0, "q", units=1.0, limit_price=90.0)
    ev = s.apply_current(entry=True)  # the quote ignores the intents
    assert [(e.kind, e.order_id, e.client_order_id) for e in ev] == [("order_accepted", oid, "q")]
    assert (s.positions(0), s.cash(), s.equity()) == ([], 100000.0, 100000.0)
    # No equity sample yet: adoption is still allowed.
    assert s.adopt_position(0, 0, 100.0, 1.0) == 0
    r = s.finish()
    assert list(r.result.equity_curve()) == []


# --------------------------------------------------------------------------------------------------
# Margin calls. Initial margin 0.2 and maintenance 0.5 of the notional: 1000 units at 100 lock 20,000
# and need 50,000 of equity at 100.

MARGIN_SPEC = dict(margin_init=0.2, margin_maint=0.5)


def margin_session(liquidate):
    cfg = tw.BacktestConfig(liquidate_on_margin_call=liquidate, **NO_FEES)
    s = tw.PortfolioSession(cfg, account_type="margin", leverage=5.0)
    for sym in ("A", "B", "C"):
        s.add_instrument(sym, instrument_config=LOT1, instrument=tw.InstrumentSpec.equity(sym, **MARGIN_SPEC))
    bar(s, 0, 0, 100.0)
    bar(s, 1, 0, 100.0)
    bar(s, 0, 1, 95.0)
    bar(s, 2, 1, 10.0)
    assert kinds(s.apply_current(entry=True, size_mult=0.2)) == ["entered"]  # 0.2 x 100,000 / 20
    assert kinds(s.apply_current(entry=True, size_mult=0.25)) == ["entered"]  # 0.25 x 80,000 / 20
    assert (s.positions(0)[0].size, s.positions(1)[0].size) == (1000.0, 1000.0)
    assert (s.cash(), s.free_capital(), s.is_halted()) == (100000.0, 60000.0, False)
    return s


@pytest.mark.parametrize("liquidate", [False, True])
def test_portfolio_margin_call(liquidate):
    s = margin_session(liquidate)
    # A at 95: A's own check passes (75,000 of equity for 47,500), the portfolio's does not:
    # equity 95,000 against 47,500 + 50,000.
    ev = s.apply_current()
    assert ev[0].kind == "margin_call"
    assert (ev[0].price, ev[0].size, ev[0].idx) == (95000.0, 97500.0, 1)
    assert s.is_halted()
    if liquidate:
        assert [(e.kind, e.trade.symbol, e.trade.exit_reason, e.idx) for e in ev[1:]] == [
            ("exited", "A", "Liquidation", 1), ("exited", "B", "Liquidation", 0)]
        assert (s.positions(0), s.positions(1), s.cash(), s.free_capital()) == ([], [], 95000.0, 95000.0)
    else:
        assert len(ev) == 1
        assert len(s.positions(0)) == 1
    # Every instrument now refuses entries, one that has not traded too.
    ev = s.apply_current(entry=True)
    assert [(e.kind, e.reject_reason) for e in ev] == [("entry_rejected", "margin_call")]
    r = s.finish()
    assert (r.halted, r.halted_at, r.rejected_entries) == (True, 2, 1)
    assert [row.rejected_entries for row in r.per_instrument] == [0, 0, 1]


def test_instrument_added_after_a_margin_call_starts_halted():
    s = margin_session(False)
    s.apply_current()
    d = s.add_instrument("D", instrument_config=LOT1)
    bar(s, d, 2, 100.0)
    while s.current_event()[1] != d:
        s.apply_current()
    ev = s.apply_current(entry=True)
    assert [(e.kind, e.reject_reason) for e in ev] == [("entry_rejected", "margin_call")]


# --------------------------------------------------------------------------------------------------
# The drawdown halt


@pytest.mark.parametrize("low, halts", [(50.0, True), (50.00002, False)])
def test_drawdown_halt_at_exactly_the_limit(low, halts):
    s = session(2, tw.BacktestConfig(max_drawdown_pct=25.0, **NO_FEES))
    bar(s, 0, 0, 100.0)
    bar(s, 0, 1, low)
    bar(s, 1, 2, 10.0)
    s.apply_current(entry=True, size_mult=0.5)  # 500 units, 50,000 left
    s.apply_current()  # equity 75,000 (or 75,000.01): a drawdown of exactly 25 % (or just below)
    assert s.is_halted() is halts
    ev = s.apply_current(entry=True, size_mult=0.01)
    assert kinds(ev) == (["entry_rejected"] if halts else ["entered"])
    r = s.finish()
    assert (r.halted, r.halted_at) == (halts, 1 if halts else None)


def test_first_return_is_zero_and_finish_closes_at_the_last_close():
    s = session(2, symbols=["X", "X"])
    bar(s, 0, 10, 100.0)
    bar(s, 1, 10, 200.0)
    bar(s, 0, 20, 110.0)
    bar(s, 1, 20, 190.0)
    bar(s, 0, 30, 120.0)
    s.apply_current(entry=True, size_mult=0.5)  # 500 X at 100, whatever the equity
    s.apply_current(entry=True)  # 250 of the second X at 200
    s.apply_current(exit=True)  # the first closes at 110: +5,000
    s.apply_current()  # the second marks at 190
    s.apply_current()  # the first is flat
    r = s.finish()
    assert list(r.result.returns())[0] == 0.0
    eq = list(r.result.equity_curve())
    # Samples: 100,000, 100,000, 105,000, 102,500, then the close-out at the pool cash.
    assert eq == [100000.0, 100000.0, 105000.0, 102500.0, 102500.0]
    trades = r.result.trades()
    assert [(t.symbol, t.exit_reason, t.exit_price, t.pnl) for t in trades] == [
        ("X", "Signal", 110.0, 5000.0), ("X", "EndOfData", 190.0, -2500.0)]
    assert trades[1].exit_idx == 1  # the second instrument's last bar
    # Each row counts the trades its instrument closed, though both share one symbol.
    assert [(row.symbol, row.trades, row.pnl) for row in r.per_instrument] == [("X", 1, 5000.0), ("X", 1, -2500.0)]
    assert r.result.orders() == []
    assert (r.rejected_entries, r.halted, r.halted_at) == (0, False, None)


def test_finish_twice_and_methods_afterwards():
    s = session(1)
    assert isinstance(s.finish(), tw.PortfolioResult)
    with pytest.raises(ValueError, match="^session is already finished$"):
        s.finish()
    for call in (s.cash, s.is_halted, lambda: s.position(0), lambda: s.apply_current()):
        with pytest.raises(ValueError, match=f"^{FINISHED}$"):
            call()


def test_first_return_is_zero_when_the_first_sample_moved():
    s = tw.PortfolioSession()
    s.add_instrument("A")
    bar(s, 0, 0, 100.0)
    s.apply_current(entry=True)  # pays a fee
    r = s.finish()
    assert r.result.equity_curve()[0] < 100000.0
    assert r.result.returns()[0] == 0.0


def test_queries_and_docs():
    s = tw.PortfolioSession()
    a = s.add_instrument("A", oms_type="hedging", instrument_config=LOT1)
    bar(s, a, 0, 100.0)
    s.apply_current(entry=True, size_mult=0.1)
    s.submit_order(a, "buy", "market", 0, 0, "m", units=5.0)
    bar(s, a, 1, 100.0)
    s.apply_current()
    first, second = s.positions(a)
    assert (first.size, second.size) == (99.0, 5.0)
    assert s.position(a).position_id == first.position_id == 0
    with pytest.raises(ValueError, match="^unknown instrument index 5$"):
        s.position(5)
    docs = {
        "cash": "Shared cash balance. In margin mode this includes locked initial\n"
                "margin; see `free_capital()` for what can fund a new position.",
        "equity": "Portfolio equity: pool plus every instrument's last-known mark.",
        "free_capital": "Capital available to open new positions across all instruments.\n\n"
                        "Equals `cash()` in cash mode; net of locked initial margin otherwise.",
        "is_halted": "Whether a margin call or drawdown kill-switch has latched.",
        "position": "Earliest open position of one instrument, or None.",
        "positions": "Open positions of one instrument, in opening order.",
        "finish": "Force-close all instruments and compute portfolio metrics.",
        "apply_current": "Step the pending event through its instrument's kernel and advance.",
    }
    for name, doc in docs.items():
        assert getattr(tw.PortfolioSession, name).__doc__ == doc, name
    assert tw.PortfolioSession.apply_current.__text_signature__ == (
        "($self, entry=False, exit=False, atr=0.0, size_mult=None, stop_price=None, target_price=None)")


def test_apply_current_takes_only_bools():
    s = session(1)
    bar(s, 0, 0, 100.0)
    with pytest.raises(TypeError, match="^argument 'entry': "):
        s.apply_current(entry=1)
    assert s.remaining() == 1


# --------------------------------------------------------------------------------------------------
# Adoption


def adoption_session(account="cash", leverage=1.0, oms="netting", n=2):
    s = tw.PortfolioSession(tw.BacktestConfig(**NO_FEES), account_type=account, leverage=leverage)
    for k in range(n):
        s.add_instrument(f"S{k}", oms_type=oms, instrument_config=LOT1)
    return s


def finished_session():
    s = adoption_session()
    s.finish()
    return s


def after_a_bar():
    s = adoption_session()
    bar(s, 1, 0, 100.0)
    s.apply_current()
    return s


def margin_leverage_2():
    return adoption_session("margin", 2.0)


def netting_with_a_position():
    s = adoption_session()
    s.adopt_position(0, 0, 100.0, 1.0)
    return s


@pytest.mark.parametrize("make, args, message", [
    (finished_session, (5, 0, 0.0, 10.0), FINISHED),
    (adoption_session, (5, 0, 0.0, 10.0), "unknown instrument index 5"),
    (after_a_bar, (0, 0, 0.0, 10.0), "adopt_position must be called before the first applied event"),
    (margin_leverage_2, (0, 0, 0.0, 10.0), "adopt_position needs positive price and size (got size 10 @ 0)"),
    (adoption_session, (0, 0, 100.0, -2.5), "adopt_position needs positive price and size (got size -2.5 @ 100)"),
    (adoption_session, (0, 0, math.inf, 1.0), "adopt_position needs positive price and size (got size 1 @ inf)"),
    (adoption_session, (0, 0, 100.0, math.nan), "adopt_position needs positive price and size (got size NaN @ 100)"),
    (margin_leverage_2, (0, 0, 100.0, 1.0),
     "adopt_position requires a cash or fully funded account (initial margin rate 0.5 < 1.0); posted margin on a "
     "broker-held position is not derivable under leverage"),
    (netting_with_a_position, (0, 0, 100.0, 1.0), "ledger refused adoption: a position is already open"),
], ids=["finished", "index", "after a bar", "price", "negative size", "infinite price", "NaN size", "rate",
        "netting"])
def test_adoption_refusals_in_order(make, args, message):
    s = make()

    def account():
        try:
            return s.cash(), s.free_capital(), [len(s.positions(k)) for k in range(2)]
        except ValueError:
            return None  # finished

    before = account()
    with pytest.raises(ValueError) as e:
        s.adopt_position(*args)
    assert str(e.value) == message
    assert account() == before


def test_adoption_pays_from_the_pool_or_locks_margin():
    s = adoption_session()
    assert s.adopt_position(0, 5, 100.0, 10.0) == 0
    assert (s.cash(), s.equity()) == (99000.0, 100000.0)  # valued at its entry price until a bar
    p = s.position(0)
    assert (p.entry_price, p.size, p.direction, p.entry_idx, p.stop_price, p.target_price) == (
        100.0, 10.0, 1, 0, None, None)

    hedged = adoption_session(oms="hedging")
    assert [hedged.adopt_position(0, 5, 100.0, 1.0), hedged.adopt_position(0, 5, 101.0, 1.0)] == [0, 1]

    m = adoption_session("margin", 1.0)
    m.adopt_position(1, 0, 50.0, 10.0)
    assert (m.cash(), m.free_capital(), m.equity()) == (100000.0, 99500.0, 100000.0)


def test_adopted_position_before_its_first_bar():
    # Another instrument's first sample must not read the adoption as a loss and trip the halt.
    s = tw.PortfolioSession(tw.BacktestConfig(max_drawdown_pct=1.0, **NO_FEES))
    s.add_instrument("A", instrument_config=LOT1)
    s.add_instrument("B", instrument_config=LOT1)
    s.adopt_position(0, 7, 100.0, 50.0)
    bar(s, 1, 10, 20.0)
    s.apply_current()
    assert (s.is_halted(), s.equity()) == (False, 100000.0)
    r = s.finish()
    t = r.result.trades()
    assert [(x.symbol, x.exit_reason, x.exit_price, x.exit_idx, x.exit_time, x.pnl) for x in t] == [
        ("A", "EndOfData", 100.0, 0, 7, 0.0)]
    assert list(r.result.equity_curve()) == [100000.0]
    assert r.per_instrument[0].trades == 1

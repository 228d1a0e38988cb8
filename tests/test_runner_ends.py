"""The README's tables under "The same bar, the end of the data, fees and the figures", cell by cell:
one case per runner per column, each on a few bars with round prices whose expected values are
worked out by hand in the comments. A cell that stops being true fails here."""
import inspect
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, flags

MINUTE = 60_000_000_000
NAN = math.nan
CAPITAL = 10_000.0
# The itemised NSE delivery costs per unit of notional, from the published rates: a buy pays STT
# 0.001, the exchange charge 0.0000307, the SEBI fee 0.000001, stamp duty 0.00015 and GST 0.18 on
# the exchange charge and the SEBI fee; a sell the same without stamp duty.
BUY = 0.001 + 0.0000307 + 0.000001 + 0.00015 + 0.18 * (0.0000307 + 0.000001)
SELL = BUY - 0.00015


def config_of(fees=0.0, capital=CAPITAL, stop=None, **kw):
    config = tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)
    if stop is not None:
        config.set_fixed_stop(stop)
    return config


def run(name, close, entries=(), exits=(), *, ts=None, leg2=None, units=100, bid=None, cooldown=0,
        legacy=None, **config):
    """One instrument's closes through the runner `name`, entries and exits at the given bars.

    The pairs runner takes `leg2` (default: half the first close, unchanged) as its second leg; the spread runners
    trade one long call leg of `units` units on the premiums `close`; the tick runner buys `units`
    at the ask (= `close`) and sells at the bid (default `close`), its stop and target out of reach,
    no holding limit; the sessions step the bars with the flags, the whole cash on each entry."""
    c = np.asarray(close, dtype=np.float64)
    n = len(c)
    ts = np.arange(n, dtype=np.int64) * DAY if ts is None else np.asarray(ts, dtype=np.int64)
    e, x = flags(n, entries), flags(n, exits)
    ones = np.ones(n)
    if legacy is not None:
        config["legacy_annualization"] = legacy
    cfg = config_of(**config)
    leg = [("CE", 100.0, 1, units)]
    if name == "single":
        return tw.run_single_backtest(ts, c, c, c, c, ones, e, x, config=cfg)
    if name == "batch":
        return tw.batch_single_backtest(ts, c, c, c, c, ones, [tw.BatchSingleItem("a", e, x)], config=cfg)[0][1]
    if name == "portfolio":
        return tw.run_portfolio_backtest([(ts, c, c, c, c, ones, e, x, 1, 1.0, "A")], cfg).result
    if name == "basket":
        return tw.run_basket_backtest([(ts, c, c, c, c, ones, e, x, 1, 1.0, "A")], cfg)
    if name in ("multi", "multi_independent"):
        mode = "independent" if name == "multi_independent" else "any"
        return tw.run_multi_backtest(ts, c, c, c, c, ones, [(e, x, 1, 1.0, "s")], cfg, mode)
    if name == "options":
        return tw.run_options_backtest(ts, c, c, c, c, ones, c, e, x, config=cfg)
    if name == "pairs":
        c2 = np.full(n, c[0] / 2) if leg2 is None else np.asarray(leg2, dtype=np.float64)
        return tw.run_pairs_backtest(ts, c, c, c, c, ones, ts, c2, c2, c2, c2, ones, e, x, config=cfg)
    if name == "spread":
        return tw.run_spread_backtest(ts, np.zeros(n), [c], leg, e, x, config=cfg)
    if name == "batch_spread":
        item = tw.BatchSpreadItem("a", [c], leg, e, x)
        return tw.batch_spread_backtest(ts, np.zeros(n), [item], config=cfg)[0][1]
    if name == "tick":
        b = c if bid is None else np.asarray(bid, dtype=np.float64)
        z = np.zeros(n)
        return tw.run_tick_backtest(ts, c, b, c, z, z, z, e, x, initial_capital=cfg.initial_capital, fees=cfg.fees,
                                    fee_segment=cfg.fee_segment, quantity=units, stop_loss_pct=50.0,
                                    take_profit_pct=50.0, max_hold_seconds=0, entry_cooldown_ticks=cooldown)
    if name == "kernel_session":
        s = tw.KernelSession(config=cfg)
        for i in range(n):
            s.step(i, int(ts[i]), c[i], c[i], c[i], c[i], 1.0, entry=bool(e[i]), exit=bool(x[i]))
        return s.finish()
    if name == "portfolio_session":
        s = tw.PortfolioSession(cfg)
        s.set_bars(s.add_instrument("A"), ts, c, c, c, c, ones)
        s.seal()
        while (bar := s.current()) is not None:
            s.apply_current(entry=bool(e[bar[1]]), exit=bool(x[bar[1]]))
        return s.finish().result
    raise AssertionError(name)


def trades_of(r):
    return [(t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()]


def periods(r):
    """The periods a year behind the Sharpe ratio: (Sharpe / (mean / std of every return))^2."""
    rets = r.returns()
    return (r.metrics.sharpe_ratio / (rets.mean() / rets.std(ddof=1))) ** 2


KERNEL = ["single", "batch", "portfolio", "multi", "multi_independent", "kernel_session", "portfolio_session"]
ALL = KERNEL + ["basket", "options", "pairs", "spread", "batch_spread", "tick"]


# ---------------------------------------------------------------------------------------------
# A bar with both flags

# Closes 10 to 14; an entry flag on bars 0 and 2, an exit flag on bar 2.
CLEANED = [(0, 4, "EndOfData")]  # bar 2's pair of flags dropped: the position stays open
AS_GIVEN = [(0, 2, "Signal"), (2, 4, "EndOfData")]  # the exit, then the entry
IN_POSITION = {"single": CLEANED, "batch": CLEANED, "multi": CLEANED, "multi_independent": CLEANED,
               "portfolio": CLEANED, "basket": CLEANED, "options": CLEANED, "pairs": CLEANED,
               "spread": AS_GIVEN, "batch_spread": AS_GIVEN, "kernel_session": AS_GIVEN,
               "portfolio_session": AS_GIVEN,
               "tick": [(0, 2, "Signal")]}  # no entry on the exit's tick, even without a cooldown


@pytest.mark.parametrize("name", ALL)
def test_entry_and_exit_flag_on_one_bar_in_a_position(name):
    assert trades_of(run(name, [10, 11, 12, 13, 14], [0, 2], [2])) == IN_POSITION[name]


@pytest.mark.parametrize("name", ALL)
def test_entry_and_exit_flag_on_one_bar_when_flat(name):
    # Every runner enters; the tick runner looks for the exit only from the next tick on.
    assert trades_of(run(name, [10, 11, 12, 13, 14], [2], [2])) == [(2, 4, "EndOfData")]


@pytest.mark.parametrize("name,exits,want", [
    # A 10 % stop under 10 is hit at 8 on bar 1; the entry flag on bar 3 opens nothing until an
    # exit flag has come (bar 1's), as the cleaning still holds bar 0's position.
    *[(n, (), [(0, 1, "StopLoss")]) for n in ["single", "batch", "portfolio", "multi"]],
    *[(n, (1,), [(0, 1, "StopLoss"), (3, 4, "EndOfData")]) for n in ["single", "batch", "portfolio", "multi"]],
    ("kernel_session", (), [(0, 1, "StopLoss"), (3, 4, "EndOfData")]),  # flags as given
])
def test_a_stop_does_not_end_the_cleaned_hold(name, exits, want):
    close = [10, 8, 9, 10, 11]
    if name == "kernel_session":
        s = tw.KernelSession(config=config_of(stop=0.1))
        for i, c in enumerate(close):
            s.step(i, i * DAY, c, c, c, c, 1.0, entry=i in (0, 3), exit=i in exits)
        r = s.finish()
    else:
        r = run(name, close, [0, 3], exits, stop=0.1)
    assert trades_of(r) == want


N3 = 3
TS3 = np.arange(N3, dtype=np.int64) * DAY


def instrument(symbol, closes, entry_bars, exit_bars):
    c = np.asarray(closes, dtype=np.float64)
    return (TS3, c, c, c, c, np.ones(N3), flags(N3, entry_bars), flags(N3, exit_bars), 1, 1.0, symbol)


# A exits on bar 1 while B and C enter on it.
THREE = [instrument("A", [10, 12, 12], [0], [1]), instrument("B", [50, 50, 55], [1], []),
         instrument("C", [25, 25, 20], [1], [])]


@pytest.mark.parametrize("max_positions,allocation,sizes,equity", [
    # 9,000 over 2 slots: A buys 4,500 / 10 = 450. Bar 1: A's exit at 12 first (cash 4,500 + 5,400
    # = 9,900), then B 9,900 / 2 / 50 = 99 and C the other 4,950 / 25 = 198. Bar 2: 99 x 55 + 198 x 20.
    (2, "equal_weight", {"A": 450.0, "B": 99.0, "C": 198.0}, [9_000.0, 9_900.0, 9_405.0]),
    # 3 slots (one per instrument): A 3,000 / 10 = 300; bar 1: cash 6,000 + 3,600 = 9,600, B 9,600 / 3
    # / 50 = 64, C 6,400 / 2 / 25 = 128. Bar 2: 3,200 + 64 x 55 + 128 x 20.
    (None, "equal_weight", {"A": 300.0, "B": 64.0, "C": 128.0}, [9_000.0, 9_600.0, 9_280.0]),
    # The whole cash: A 900; bar 1: 10,800 to B (216), none left for C.
    (None, "full", {"A": 900.0, "B": 216.0}, [9_000.0, 10_800.0, 11_880.0]),
])
def test_portfolio_exits_before_entries_and_its_equal_weight_share(max_positions, allocation, sizes, equity):
    r = tw.run_portfolio_backtest(THREE, config_of(capital=9_000.0, max_positions=max_positions), allocation)
    assert {t.symbol: t.size for t in r.result.trades()} == pytest.approx(sizes)
    assert r.result.equity_curve() == pytest.approx(equity)
    assert r.rejected_entries == 0  # C's entry under "full" is dropped, not counted


@pytest.mark.parametrize("order,b_size", [
    # B first in index order: on bar 1 it finds the 4,500 A left (A's exit comes after), 0.5 x 4,500 / 50.
    (["B", "A"], 45.0),
    # A first: its exit at 12 comes before, 0.5 x (4,500 + 450 x 12) / 50 = 99.
    (["A", "B"], 99.0),
])
def test_portfolio_session_steps_one_instrument_at_a_time(order, b_size):
    data = {"A": ([10.0, 12.0, 12.0], {0}, {1}), "B": ([50.0, 50.0, 55.0], {1}, set())}
    s = tw.PortfolioSession(config_of(capital=9_000.0))
    for symbol in order:
        c = np.array(data[symbol][0])
        s.set_bars(s.add_instrument(symbol), TS3, c, c, c, c, np.ones(N3))
    s.seal()
    while (bar := s.current()) is not None:
        _, entries, exits = data[order[bar[0]]]
        s.apply_current(entry=bar[1] in entries, exit=bar[1] in exits, size_mult=0.5)
    sizes = {t.symbol: t.size for t in s.finish().result.trades()}
    assert sizes == pytest.approx({"A": 450.0, "B": b_size})


# ---------------------------------------------------------------------------------------------
# The end of the data

Q = CAPITAL / 10.1  # the kernel's units at 10 with fees 0.01: 10,000 / (1.01 x 10)
END = {
    # (exit price, exit fees, last equity): closes 10, 11, 12, fees 0.01, bought on bar 0.
    **{n: (12.0, 0.0, 12.0 * Q) for n in KERNEL},  # no exit fee; the last mark 12 x Q
    # 1,000 units for 10,000 and 100 of fees: cash -100. The exit fee 0.01 x 12,000 = 120 is
    # listed but never charged: -100 + 12,000.
    "basket": (12.0, 120.0, 11_900.0),
    # The same units and cash; the 120 is charged: 11,900 - 120.
    "options": (12.0, 120.0, 11_780.0),
    # Leg 1 500 at 10 long, leg 2 1,000 at 5 short (closes 5, 5, 4); entry fees 100, cash -100.
    # At the end 10,000 + 500 x 2 + 1,000 x 1 comes back on paper; the exit fees 0.01 x (6,000 +
    # 4,000) = 100 are listed, never charged.
    "pairs": (12.0, 100.0, 11_900.0),
    # 100 units: entry fees 10, the premium's change 200, exit fees 12 charged: 10,000 - 10 + 200 - 12.
    "spread": (1_200.0, 12.0, 10_178.0),
    "batch_spread": (1_200.0, 12.0, 10_178.0),
    # 100 bought at the ask 10 (fees 10) and sold at the last bid 11 (fees 11): 10,000 + 100 - 21.
    "tick": (11.0, 11.0, 10_079.0),
}


@pytest.mark.parametrize("name", ALL)
def test_end_of_data(name):
    kw = {"leg2": [5.0, 5.0, 4.0]} if name == "pairs" else {"bid": [9.0, 10.0, 11.0]} if name == "tick" else {}
    r = run(name, [10, 11, 12], [0], [], fees=0.01, **kw)
    (t,) = r.trades()  # one record, the pair's both legs in one
    assert (t.exit_idx, t.exit_reason) == (2, "EndOfData")
    assert (t.exit_price, t.exit_fees, r.equity_curve()[-1]) == pytest.approx(END[name])


@pytest.mark.parametrize("name", KERNEL)
def test_kernel_end_of_data_without_slippage(name):
    r = run(name, [10, 11, 12], [0], [], slippage=0.01)
    (t,) = r.trades()
    assert (t.entry_price, t.exit_price, t.exit_fees) == pytest.approx((10.1, 12.0, 0.0))


def test_portfolio_session_closes_at_the_last_stepped_close():
    s = tw.PortfolioSession(config_of())
    c = np.array([10.0, 11.0, 12.0])
    s.set_bars(s.add_instrument("A"), TS3, c, c, c, c, np.ones(N3))
    s.seal()
    s.apply_current(entry=True)
    s.apply_current()
    (t,) = s.finish().result.trades()  # bar 2 never stepped
    assert (t.exit_idx, t.exit_price, t.exit_reason) == (1, 11.0, "EndOfData")


def test_pairs_records():
    # Leg 1 10, 12, 12, 10, 13 long; leg 2 5, 4, 4, 5, 4 short; fees 0.01, 10,000.
    # Bar 0: 500 and 1,000 units, entry fees 100, cash -100. Bar 2: gross 500 x 2 + 1,000 x 1 =
    # 2,000, exit fees 0.01 x (6,000 + 4,000) = 100, cash 11,800; each leg record half of 1,900.
    # Bar 3: 590 and 1,180 units, entry fees 118, cash -118. Bar 4: gross 590 x 3 + 1,180 = 2,950,
    # paper exit fees 0.01 x (7,670 + 4,720) = 123.9; equity -118 + 11,800 + 2,950 = 14,632.
    ts = np.arange(5, dtype=np.int64) * DAY
    r = run("pairs", [10, 12, 12, 10, 13], [0, 3], [2], ts=ts, leg2=[5, 4, 4, 5, 4], fees=0.01)
    assert [(t.symbol, t.direction) for t in r.trades()] == [("PAIR_LEG1", 1), ("PAIR_LEG2", -1), ("PAIR", 1)]
    money = [(t.size, t.entry_price, t.exit_price, t.entry_fees, t.exit_fees, t.pnl) for t in r.trades()]
    want = [(500.0, 10.0, 12.0, 0.0, 50.0, 950.0),
            (1_000.0, 5.0, 4.0, 0.0, 50.0, 950.0),
            (1_770.0, 10.0, 13.0, 0.0, 123.9, 2_826.1)]  # q1 + q2, leg 1's prices, the whole net P&L
    for got, row in zip(money, want, strict=True):
        assert got == pytest.approx(row)
    assert r.equity_curve()[-1] == pytest.approx(14_632.0)
    # Summed P&L = equity change + entry fees - the open pair's paper exit fees.
    assert sum(t.pnl for t in r.trades()) == pytest.approx(4_632.0 + 218.0 - 123.9)
    assert r.metrics.total_trades == 2  # the records two at a time from the first


def test_tick_entry_on_the_last_tick_leaves_no_trade():
    assert trades_of(run("tick", [10, 11, 12], [2], [])) == []
    assert trades_of(run("tick", [10, 11, 12], [0], [])) == [(0, 2, "EndOfData")]


@pytest.mark.parametrize("cooldown,second_entry", [(0, 3), (1, 3), (3, 5)])
def test_tick_next_entry_after_an_exit(cooldown, second_entry):
    # An exit flag on tick 2, entry flags on every tick: the next entry on 2 + cooldown, never on 2.
    r = run("tick", [10.0] * 8, range(8), [2], cooldown=cooldown)
    assert [t.entry_idx for t in r.trades()][:2] == [0, second_entry]


# The tick runner's fills: ltp 100, 101, 102, 103, quotes 0.5 either side, slippage 0.01, an entry
# flag on tick 0. It buys at the ask and sells at the bid, each moved by the slippage; a quote of 0,
# below 0 or NaN gives way to the tick's ltp. (entry fill, exit tick, exit fill, reason).
TICK_LTP = [100.0, 101.0, 102.0, 103.0]
TICK_ASK = [p + 0.5 for p in TICK_LTP]
TICK_BID = [p - 0.5 for p in TICK_LTP]


def missing(quotes, tick, value):
    return [value if k == tick else q for k, q in enumerate(quotes)]


def tick_fill(ltp=TICK_LTP, bid=TICK_BID, ask=TICK_ASK, exits=(), with_pnl=False, **kw):
    n = len(ltp)
    z = np.zeros(n)
    a = [np.asarray(x, dtype=np.float64) for x in (ltp, bid, ask)]
    kw = {"slippage": 0.01, "stop_loss_pct": 50.0, "take_profit_pct": 50.0, "max_hold_seconds": 0, **kw}
    r = tw.run_tick_backtest(np.arange(n, dtype=np.int64) * 1_000_000_000, *a, z, z, z, flags(n, [0]),
                             flags(n, exits), fees=0.0, quantity=10, entry_cooldown_ticks=0, **kw)
    # with_pnl adds the trade's pnl and the last equity, a NaN as the text "NaN"
    money = (lambda t: tuple("NaN" if math.isnan(v) else v for v in (t.pnl, r.equity_curve()[-1]))) if with_pnl \
        else (lambda t: ())
    return [(t.entry_price, t.exit_idx, t.exit_price, t.exit_reason) + money(t) for t in r.trades()]


@pytest.mark.parametrize("got, want", [
    # Quoted: in at 100.5 x 1.01, out on the exit flag at 101.5 x 0.99, at the end at 102.5 x 0.99.
    (tick_fill(exits=[2]), (101.505, 2, 100.485, "Signal")),
    (tick_fill(), (101.505, 3, 101.475, "EndOfData")),
    # The ask missing on the entry's tick: in at the ltp 100 x 1.01.
    *[(tick_fill(ask=missing(TICK_ASK, 0, q), exits=[2]), (101.0, 2, 100.485, "Signal")) for q in (0.0, -1.0, NAN)],
    # The bid missing on the exit's tick: out at the ltp, for a signal exit, a time exit and the end of the data.
    *[(tick_fill(bid=missing(TICK_BID, 2, q), exits=[2]), (101.505, 2, 102.0 * 0.99, "Signal")) for q in (0.0, NAN)],
    (tick_fill(bid=missing(TICK_BID, 2, 0.0), max_hold_seconds=2), (101.505, 2, 102.0 * 0.99, "TimeExit")),
    (tick_fill(bid=missing(TICK_BID, 3, NAN)), (101.505, 3, 103.0 * 0.99, "EndOfData")),
    # An ltp of NaN with a quoted ask still enters at the ask.
    (tick_fill(ltp=[NAN, 101.0, 102.0, 103.0], exits=[2]), (101.505, 2, 100.485, "Signal")),
    # A quote of +inf is no missing quote but a price. In at an infinite ask: the stop sits at +inf, so
    # the next print stops the position out there; out at an infinite bid. Either way the trade's pnl
    # and the equity are NaN.
    (tick_fill(ask=missing(TICK_ASK, 0, math.inf), exits=[2], with_pnl=True),
     (math.inf, 1, math.inf, "StopLoss", "NaN", "NaN")),
    (tick_fill(bid=missing(TICK_BID, 2, math.inf), exits=[2], with_pnl=True),
     (101.505, 2, math.inf, "Signal", "NaN", "NaN")),
])
def test_tick_fills_at_the_ltp_where_a_quote_is_missing(got, want):
    assert len(got) == 1 and got[0] == pytest.approx(want)


@pytest.mark.parametrize("ltp, ask", [([NAN, 101.0], [0.0, 101.5]), ([0.0, 101.0], [NAN, 101.5])])
def test_tick_no_entry_without_an_ask_or_an_ltp(ltp, ask):
    assert tick_fill(ltp=ltp, bid=ask, ask=ask) == []


@pytest.mark.parametrize("ltp, bid, kw, want", [
    # A 5 % stop under the entry fill 100 x 1.01 = 101 is 95.95; the ltp reaches it on tick 2 and
    # the stop fills at its level less slippage, not at the ltp 90 or the bid 89.5.
    ([100.0, 100.0, 90.0, 90.0], [99.5, 99.5, 89.5, 89.5], {"stop_loss_pct": 5.0}, (2, 95.95 * 0.99, "StopLoss")),
    # A bid far under the stop on every tick while the ltp stays at 100: no stop; out at the last bid.
    ([100.0] * 4, [10.0] * 4, {"stop_loss_pct": 5.0}, (3, 10.0 * 0.99, "EndOfData")),
    # A 10 % target over 101 is 111.1: a bid of 200 does not reach it, the ltp 120 does on tick 2.
    ([100.0, 100.0, 120.0, 120.0], [200.0, 200.0, 119.5, 119.5], {"take_profit_pct": 10.0},
     (2, 111.1 * 0.99, "TakeProfit")),
    # Negative percents are taken as given. A -5 % target sits at 95.95, under the entry: the next
    # print, 100, books "TakeProfit" at a loss. A -5 % stop sits at 106.05, over it: "StopLoss" there.
    ([100.0] * 4, [99.5] * 4, {"take_profit_pct": -5.0}, (1, 95.95 * 0.99, "TakeProfit")),
    ([100.0] * 4, [99.5] * 4, {"stop_loss_pct": -5.0}, (1, 106.05 * 0.99, "StopLoss")),
])
def test_tick_stops_and_targets_are_tested_on_the_ltp_and_fill_at_their_level(ltp, bid, kw, want):
    (got,) = tick_fill(ltp=ltp, bid=bid, ask=ltp, **kw)
    assert got == pytest.approx((101.0, *want))


# ---------------------------------------------------------------------------------------------
# Fees

# NSE delivery, 10,000 into a price of 100 (the pairs' leg 2 at 50): (units, cash left after the
# entry) for fees 0.05 and 0.
KERNEL_SIZE = {0.05: (CAPITAL / 105.0, CAPITAL - CAPITAL / 1.05 * (1.0 + BUY)), 0.0: (100.0, -CAPITAL * BUY)}
WHOLE_SHARE = {f: (100.0, -CAPITAL * BUY) for f in (0.05, 0.0)}
SIZE = {**{n: KERNEL_SIZE for n in KERNEL}, "basket": WHOLE_SHARE, "options": WHOLE_SHARE,
        # 5,000 a leg: leg 1 buys 50 at 100, leg 2 sells 100 at 50 (one end-of-data record: 50 + 100).
        "pairs": {f: (150.0, -5_000.0 * (BUY + SELL)) for f in (0.05, 0.0)}}


@pytest.mark.parametrize("name", sorted(SIZE))
@pytest.mark.parametrize("fees", [0.05, 0.0])
def test_fees_in_an_entrys_size(name, fees):
    r = run(name, [100.0, 100.0], [0], [], leg2=[50.0, 50.0], fees=fees, fee_segment="NSE-DELIVERY")
    t = r.trades()[0]
    invested = CAPITAL if name == "pairs" else t.size * 100.0  # both legs' notionals come back in the equity
    assert (t.size, r.equity_curve()[0] - invested) == pytest.approx(SIZE[name][fees])


@pytest.mark.parametrize("name", ["spread", "batch_spread", "tick"])
def test_fees_leave_given_quantities_alone(name):
    sizes = {f: run(name, [10.0, 11.0], [0], [], units=7, fees=f).trades()[0] for f in (0.05, 0.0)}
    if name == "tick":
        assert sizes[0.05].size == sizes[0.0].size == 7.0
    else:  # the spread's record is the whole spread: its net premium 7 x 10
        assert sizes[0.05].entry_price == sizes[0.0].entry_price == 70.0


# Flat fees 0.01, closes 10, 11, 12, 13, bought on bar 0 and sold on bar 2:
# (entry fees in the record, its exit fees, total_fees_paid).
KERNEL_FEES = (10.0 * Q * 0.01, 12.0 * Q * 0.01, 22.0 * Q * 0.01)
FEES = {
    **{n: KERNEL_FEES for n in KERNEL},
    "multi_independent": (10.0 * Q * 0.01, 12.0 * Q * 0.01, 0.0),
    "basket": (0.0, 120.0, 0.0),  # 1,000 units: the entry's 100 in no record
    "options": (100.0, 120.0, 220.0),
    "pairs": (0.0, 50.0, 0.0),  # each leg record half of 0.01 x (6,000 + 4,000)
    "spread": (10.0, 12.0, 22.0),  # 100 units
    "batch_spread": (10.0, 12.0, 22.0),
    "tick": (10.0, 12.0, 22.0),
}


@pytest.mark.parametrize("name", ALL)
def test_entry_fees_in_the_record_and_total_fees_paid(name):
    r = run(name, [10, 11, 12, 13], [0], [2], leg2=[5.0, 5.0, 4.0, 4.0], fees=0.01)
    t = r.trades()[0]
    assert (t.entry_fees, t.exit_fees, r.metrics.total_fees_paid) == pytest.approx(FEES[name])


# NSE delivery, fees 0, 100 units at 100 (closes 100, 110, 120, 130): the breakdown's total
# after a signal exit at 120 and after the end of the data at 130; None where no record carries one.
BOTH_SIGNAL = 10_000 * BUY + 12_000 * SELL
BOTH_END = 10_000 * BUY + 13_000 * SELL
BREAKDOWN = {
    **{n: (BOTH_SIGNAL, 10_000 * BUY) for n in KERNEL},  # the entry's alone at the end
    "basket": (None, None), "pairs": (None, None),
    **{n: (BOTH_SIGNAL, BOTH_END) for n in ["options", "spread", "batch_spread", "tick"]},
}


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("case", ["signal", "end"])
def test_fee_breakdown_with_a_segment(name, case):
    exits = [2] if case == "signal" else []
    r = run(name, [100, 110, 120, 130], [0], exits, fee_segment="NSE-DELIVERY")
    t = r.trades()[0]
    want = BREAKDOWN[name][case == "end"]
    if want is None:
        assert t.fee_breakdown is None
        assert t.fees > 0.0  # charged all the same
    else:
        assert t.fee_breakdown["total"] == pytest.approx(want)
        assert t.fees == pytest.approx(want)


def test_a_settled_spread_breakdown_is_the_entrys():
    ts = np.arange(4, dtype=np.int64) * DAY
    c = np.array([100.0, 110.0, 120.0, 130.0])
    r = tw.run_spread_backtest(ts, np.zeros(4), [c], [("CE", 100.0, 1, 100)], flags(4, [0]), flags(4, []),
                               config=config_of(fee_segment="NSE-DELIVERY"), leg_expiry_timestamps=[int(ts[2])])
    (t,) = r.trades()
    assert (t.exit_reason, t.exit_fees) == ("Settlement", 0.0)
    assert t.fee_breakdown["total"] == pytest.approx(10_000 * BUY)


# Which side pays which part of the itemised schedule, one order at a time. The published rates per
# unit of notional: (brokerage rate or None for a flat 20 or none, STT, exchange charge, stamp duty).
PARTS = ["brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst"]


def order_parts(brokerage, stt, exchange, stamp, notional):
    """The six parts of one order: SEBI 1e-6 of the notional, GST 18 % of brokerage + exchange + SEBI."""
    sebi = 0.000001 * notional
    return [brokerage, stt, exchange * notional, sebi, stamp, 0.18 * (brokerage + exchange * notional + sebi)]


def entry_parts(segment, direction, notional=10_000.0):
    """The entry order's breakdown: the whole cash into a price of 100, open to the end of the data
    (where a record's breakdown is the entry's alone); a long's entry buys, a short's sells."""
    ts, c = np.arange(2, dtype=np.int64) * DAY, np.array([100.0, 100.0])
    r = tw.run_single_backtest(ts, c, c, c, c, np.ones(2), flags(2, [0]), flags(2, []), direction=direction,
                               config=config_of(capital=notional, fee_segment=segment))
    (t,) = r.trades()
    return [t.fee_breakdown[k] for k in PARTS]


@pytest.mark.parametrize("segment, direction, notional, want", [
    # Delivery: no brokerage, STT 0.1 % on both sides, stamp duty 0.015 % on the buy alone.
    ("NSE-DELIVERY", 1, 10_000.0, order_parts(0.0, 10.0, 0.0000307, 1.5, 10_000.0)),
    ("NSE-DELIVERY", -1, 10_000.0, order_parts(0.0, 10.0, 0.0000307, 0.0, 10_000.0)),
    # Intraday: brokerage 0.03 % at most 20 on both sides, STT 0.025 % on the sell, stamp 0.003 % on the buy.
    ("NSE", 1, 10_000.0, order_parts(3.0, 0.0, 0.0000307, 0.3, 10_000.0)),
    ("NSE", -1, 10_000.0, order_parts(3.0, 2.5, 0.0000307, 0.0, 10_000.0)),
    ("NSE", 1, 1_000_000.0, order_parts(20.0, 0.0, 0.0000307, 30.0, 1_000_000.0)),  # 300 capped at 20
    # Futures: STT on the sell (0.05 % NFO), none in currencies.
    ("NFO-FUT", -1, 10_000.0, order_parts(3.0, 5.0, 0.0000183, 0.0, 10_000.0)),
    ("CDS", -1, 10_000.0, order_parts(3.0, 0.0, 0.0000035, 0.0, 10_000.0)),
    # Options: a flat 20 of brokerage per order, STT 0.15 % on the sell.
    ("NFO-OPT", 1, 10_000.0, order_parts(20.0, 0.0, 0.0003553, 0.3, 10_000.0)),
    ("NFO-OPT", -1, 1_000_000.0, order_parts(20.0, 1_500.0, 0.0003553, 0.0, 1_000_000.0)),
])
def test_which_side_pays_each_part(segment, direction, notional, want):
    assert entry_parts(segment, direction, notional) == pytest.approx(want)


def test_options_brokerage_is_flat_per_order_and_each_spread_leg_an_order():
    ts = np.arange(3, dtype=np.int64) * DAY
    e, x = flags(3, [0]), flags(3, [1])
    # 100,000 into a premium of 10 in lots of 50: 10,000 units, still 20 a side.
    premium = np.full(3, 10.0)
    r = tw.run_options_backtest(ts, premium, premium, premium, premium, np.ones(3), premium, e, x, lot_size=50,
                                config=config_of(capital=100_000.0, fee_segment="NFO-OPT"))
    (t,) = r.trades()
    assert (t.size, t.fee_breakdown["brokerage"]) == (10_000.0, 40.0)
    # Two legs in and out: four orders of 20. The short leg (4 x 50) sells on entry and pays STT
    # then, the long leg (10 x 50) on exit: 0.0015 x (200 + 500).
    r = tw.run_spread_backtest(ts, np.zeros(3), [np.full(3, 10.0), np.full(3, 4.0)],
                               [("CE", 100.0, 1, 50), ("CE", 110.0, -1, 50)], e, x,
                               config=config_of(fee_segment="NFO-OPT"))
    (t,) = r.trades()
    assert (t.fee_breakdown["brokerage"], t.fee_breakdown["stt"]) == pytest.approx((80.0, 1.05))


@pytest.mark.parametrize("name", ["single", "kernel_session", "tick"])
def test_the_dp_charge_is_not_charged_by_the_runners(name):
    # A delivery round trip at an unchanged price costs the two orders' parts and nothing more.
    r = run(name, [100.0, 100.0, 100.0], [0], [1], units=100, capital=10_000.0, fee_segment="NSE-DELIVERY")
    (t,) = r.trades()
    assert r.equity_curve()[-1] == pytest.approx(10_000.0 - t.fees)
    assert t.fees == pytest.approx(t.fee_breakdown["total"])
    assert tw.indian_cost_schedule("equity_delivery")["dp_sell_charge_per_isin_per_day"] == 15.34


def test_the_rebalance_simulation_charges_the_dp_charge_per_asset_sold():
    # Two assets; date 1 sells the first for the second: one asset sold, one DP charge.
    prices = np.array([[100.0, 50.0], [100.0, 50.0]])
    weights = np.array([[0.5, 0.5], [0.2, 0.8]])
    sim = tw.simulate_rebalance_policy(prices, weights, 10_000.0, "calendar", 1)
    assert sim.cost_dp().tolist() == [0.0, 15.34]


# ---------------------------------------------------------------------------------------------
# The figures

FIXED = {**{n: 365.0 for n in ALL}, "basket": 252.0, "multi_independent": 252.0, "options": 252.0, "pairs": 252.0}


@pytest.mark.parametrize("name", ALL)
def test_periods_when_the_stamps_never_step(name):
    close = [10, 11, 10.5, 12, 13]
    if name == "tick":  # per-trade returns: two trades, 365 whatever the stamps
        for ts in (np.zeros(5), np.arange(5) * DAY, np.arange(5) * 1_000_000_000):
            assert periods(run(name, close, [0, 2], [1, 4], ts=ts)) == pytest.approx(365.0)
    else:
        assert periods(run(name, close, [0], [], ts=np.zeros(5, dtype=np.int64))) == pytest.approx(FIXED[name])


DAILY6 = np.arange(6, dtype=np.int64) * DAY
PAST = np.append(DAILY6, DAILY6[-1] + np.arange(1, 8) * MINUTE)  # 7 minute stamps past the bars
INTRADAY = 375 * 252  # one-minute bars in a 375-minute session


@pytest.mark.parametrize("name,want", [
    ("single", 365.0), ("batch", 365.0), ("multi", 365.0), ("multi_independent", 365.0),  # up to the bars
    ("options", INTRADAY), ("pairs", INTRADAY),  # every stamp: the median step is a minute
])
def test_stamps_past_the_bars(name, want):
    r = run(name, [10, 11, 10.5, 12, 13, 12.5], [0], [], ts=PAST)
    assert periods(r) == pytest.approx(want)


@pytest.mark.parametrize("name", ["portfolio", "basket"])
@pytest.mark.parametrize("first,second,want", [(DAILY6, DAILY6 // DAY * MINUTE, 365.0),
                                               (DAILY6 // DAY * MINUTE, DAILY6, INTRADAY)])
def test_the_first_instruments_stamps(name, first, second, want):
    c = np.array([10, 11, 10.5, 12, 13, 12.5])
    insts = [(ts, c, c, c, c, np.ones(6), flags(6, [0]), flags(6, []), 1, 1.0, s)
             for ts, s in ((first, "A"), (second, "B"))]
    runner = tw.run_portfolio_backtest if name == "portfolio" else tw.run_basket_backtest
    r = runner(insts, config_of())
    assert periods(r.result if name == "portfolio" else r) == pytest.approx(want)


@pytest.mark.parametrize("name", ["kernel_session", "portfolio_session"])
@pytest.mark.parametrize("step,want", [(DAY, 365.0), (MINUTE, INTRADAY)])
def test_sessions_read_the_stamps_stepped(name, step, want):
    r = run(name, [10, 11, 10.5, 12, 13, 12.5], [0], [], ts=np.arange(6, dtype=np.int64) * step)
    assert periods(r) == pytest.approx(want)


@pytest.mark.parametrize("name", ALL)
def test_the_first_return_counts(name):
    # Fees 0.01 on daily bars: the entry's fees move the first equity off the capital.
    close = [10, 11, 12, 10.5, 13]
    if name == "tick":
        r = run(name, close, [0, 2], [1, 3], fees=0.01)
        assert len(r.returns()) == len(r.trades()) == 2  # one return per trade, none before
    else:
        r = run(name, close, [0], [], fees=0.01)
        first = r.equity_curve()[0]
        assert first < CAPITAL
        # The spread's first return is the first bar's change from the capital, the others' 0.
        assert r.returns()[0] == (pytest.approx(first / CAPITAL - 1.0) if "spread" in name else 0.0)
    rets = r.returns()
    m = r.metrics
    assert m.sharpe_ratio == pytest.approx(math.sqrt(365) * rets.mean() / rets.std(ddof=1))
    assert m.sortino_ratio == pytest.approx(math.sqrt(365) * rets.mean() / math.sqrt(np.mean(np.minimum(rets, 0) ** 2)))


MINUTES6 = np.arange(6, dtype=np.int64) * MINUTE


@pytest.mark.parametrize("name", ["single", "batch", "portfolio", "multi", "spread", "kernel_session",
                                  "portfolio_session"])
def test_legacy_annualization_fixes_365(name):
    r = run(name, [10, 11, 10.5, 12, 13, 12.5], [0, 3], [2], ts=MINUTES6, legacy=True)
    assert periods(r) == pytest.approx(365.0)


@pytest.mark.parametrize("name", ["basket", "options", "pairs", "multi_independent"])
def test_legacy_annualization_takes_the_trades_returns(name):
    # Two trades (three pairs records); per trade: sqrt(252) x mean / sample std of return_pct / 100.
    r = run(name, [10, 11, 10.5, 12, 13, 12.5], [0, 3], [2], ts=MINUTES6, legacy=True)
    x = np.array([t.return_pct / 100.0 for t in r.trades()])
    assert len(x) >= 2
    assert r.metrics.sharpe_ratio == pytest.approx(math.sqrt(252) * x.mean() / x.std(ddof=1))


# ---------------------------------------------------------------------------------------------
# Words that fall back

TS4 = np.arange(4, dtype=np.int64) * DAY
C4 = np.array([10.0, 11.0, 12.0, 13.0])
SOME = [flags(4, [0]), flags(4, [1]), flags(4, [])]  # three instruments or strategies, entries apart


def basket_trades(word):
    insts = [(TS4, C4, C4, C4, C4, np.ones(4), e, flags(4, []), 1, 1.0, s) for e, s in zip(SOME, "ABC")]
    return trades_of(tw.run_basket_backtest(insts, config_of(), word))


def multi_trades(word):
    strategies = [(e, flags(4, []), 1, 1.0, s) for e, s in zip(SOME, "abc")]
    return trades_of(tw.run_multi_backtest(TS4, C4, C4, C4, C4, np.ones(4), strategies, config_of(), word))


def spread_figures(word):
    r = tw.run_spread_backtest(TS4, np.zeros(4), [C4, C4 / 2], [("CE", 100.0, 1, 10), ("CE", 110.0, -1, 10)],
                               flags(4, [0]), flags(4, [2]), config=config_of(fees=0.01), spread_type=word)
    return r.equity_curve().tolist(), r.metrics.to_dict()


@pytest.mark.parametrize("runner,default,other,words", [
    (basket_trades, "all", "any", ["majorty", "Majority", "ANY", ""]),
    (multi_trades, "any", "all", ["majorty", "All", "INDEPENDENT", ""]),
    (spread_figures, "custom", None, ["junk", "vertical_call", "STRADDLE", ""]),  # no figure depends on it
], ids=["basket", "multi", "spread"])
def test_words_that_fall_back(runner, default, other, words):
    for word in words:
        assert runner(word) == runner(default)
    if other is not None:  # a word it knows does change the run
        assert runner(other) != runner(default)


# The basket's sync words: the instruments' entry flags counted to open it, their exit flags to
# close it, by different rules. Six bars; each instrument's entry bars and exit bars; the basket's
# round trips as (entry bar, exit bar, reason), every leg alike.
def basket_round_trips(word, entries, exits):
    n = 6
    ts, c = np.arange(n, dtype=np.int64) * DAY, np.linspace(10.0, 15.0, n)
    insts = [(ts, c, c, c, c, np.ones(n), flags(n, e), flags(n, x), 1, 1.0, f"I{k}")
             for k, (e, x) in enumerate(zip(entries, exits))]
    trades = tw.run_basket_backtest(insts, config_of(), word).trades()
    assert len(trades) % len(insts) == 0  # all the legs or none
    return sorted({(t.entry_idx, t.exit_idx, t.exit_reason) for t in trades})


OPEN_TO_THE_END = [(0, 5, "EndOfData")]


@pytest.mark.parametrize("word, entries, exits, want", [
    # "all": every entry flag opens, any one exit flag closes (the last instrument's, not the first's).
    ("all", [[0], [0], []], [[], [], []], []),
    ("all", [[1], [1], [1]], [[4], [], [3]], [(1, 3, "Signal")]),
    # "any": any one entry flag opens, every exit flag on one bar closes.
    ("any", [[], [0], []], [[2], [2], [3]], OPEN_TO_THE_END),  # two of three, then one: never all three
    ("any", [[], [0], []], [[3], [3], [3]], [(0, 3, "Signal")]),
    # "majority": at least half, both ways: 2 of 3, and 2 of 4 exactly half.
    ("majority", [[0], [], []], [[], [], []], []),
    ("majority", [[0], [0], []], [[2], [], []], OPEN_TO_THE_END),
    ("majority", [[0], [0], []], [[], [2], [2]], [(0, 2, "Signal")]),
    ("majority", [[], [1], [], [1]], [[3], [], [3], []], [(1, 3, "Signal")]),
    # "master": the first instrument's flags alone.
    ("master", [[], [0], [0]], [[], [], []], []),
    ("master", [[1], [], []], [[], [2], [2]], [(1, 5, "EndOfData")]),
    ("master", [[1], [], []], [[4], [], []], [(1, 4, "Signal")]),
])
def test_basket_sync_words_open_and_close_by_different_counts(word, entries, exits, want):
    assert basket_round_trips(word, entries, exits) == want


@pytest.mark.parametrize("call", [
    lambda: tw.run_portfolio_backtest([(TS4, C4, C4, C4, C4, np.ones(4), SOME[0], SOME[2], 1, 1.0, "A")], None,
                                      "Equal_weight"),
    *[lambda kw=kw: tw.run_options_backtest(TS4, C4, C4, C4, C4, np.ones(4), C4, SOME[0], SOME[2], **kw)
      for kw in (dict(option_type="calls"), dict(strike_selection="atm3"), dict(size_type="pct"))],
], ids=["portfolio-allocation", "options-option_type", "options-strike_selection", "options-size_type"])
def test_other_words_are_refused(call):
    with pytest.raises(ValueError):
        call()


# ---------------------------------------------------------------------------------------------
# Limits

HALTS = ["single", "batch", "portfolio", "multi", "multi_independent", "kernel_session", "portfolio_session"]


@pytest.mark.parametrize("name", HALTS + ["basket", "options", "pairs", "spread"])
def test_max_drawdown_pct(name):
    # Bought at 10, down to 5 on bar 1 (sold there): 50 % below the peak, past the 10 % limit.
    r = run(name, [10, 5, 5, 5, 6], [0, 3], [1], leg2=[5, 10, 10, 10, 10], units=1_000, max_drawdown_pct=10.0)
    entries = sorted({t.entry_idx for t in r.trades()})
    assert entries == ([0] if name in HALTS else [0, 3])


@pytest.mark.parametrize("max_positions,allocation,entered", [
    (0, "equal_weight", []),  # 0 slots: no entry at all
    (0, "full", ["A", "B"]),  # 0 is no cap
    (1, "equal_weight", ["A", "B"]),  # A's exit frees the slot on bar 1 before B; C refused
    (1, "full", ["A", "B"]),
])
def test_portfolio_max_positions(max_positions, allocation, entered):
    r = tw.run_portfolio_backtest(THREE, config_of(capital=9_000.0, max_positions=max_positions), allocation)
    assert [t.symbol for t in r.result.trades()] == entered


@pytest.mark.parametrize("max_positions,count", [(None, 2), (0, 2), (1, 1)])
def test_portfolio_session_max_positions(max_positions, count):
    s = tw.PortfolioSession(config_of(max_positions=max_positions))
    for symbol in "AB":
        s.set_bars(s.add_instrument(symbol), TS3, C4[:3], C4[:3], C4[:3], C4[:3], np.ones(N3))
    s.seal()
    while s.current() is not None:
        s.apply_current(entry=True, size_mult=0.1)
    assert len(s.finish().result.trades()) == count


def test_basket_ignores_max_positions_and_ends_with_a_record_per_leg():
    insts = [(TS4, C4, C4, C4, C4, np.ones(4), SOME[0], SOME[2], 1, 1.0, s) for s in "ABC"]
    r = tw.run_basket_backtest(insts, config_of(max_positions=1))
    assert [(t.symbol, t.exit_idx, t.exit_reason) for t in r.trades()] == [
        ("A", 3, "EndOfData"), ("B", 3, "EndOfData"), ("C", 3, "EndOfData")]


def ticks(prices, entries, exits):
    p = np.asarray(prices, dtype=np.float64)
    n = len(p)
    z = np.zeros(n)
    return np.arange(n, dtype=np.int64) * 1_000_000_000, p, p, p, z, z, z, flags(n, entries), flags(n, exits)


@pytest.mark.parametrize("cap,count", [(0, 1), (1, 1), (2, 2), (..., 3)])
def test_tick_max_trades(cap, count):
    kw = {} if cap is ... else {"max_trades": cap}  # ...: left out, the default
    r = tw.run_tick_backtest(*ticks([10] * 7, [0, 2, 4], [1, 3, 5]), fees=0.0, entry_cooldown_ticks=0,
                             max_hold_seconds=0, **kw)
    assert len(r.trades()) == count


def test_tick_max_trades_default_shows_as_ellipsis():
    assert inspect.signature(tw.run_tick_backtest).parameters["max_trades"].default is ...
    assert "max_trades=...," in tw.run_tick_backtest.__text_signature__

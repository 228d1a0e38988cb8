"""run_portfolio_backtest end to end: allotments, gates, the kill-switch, the result classes, the
runner's errors, and a one-instrument portfolio against run_single_backtest."""
import inspect

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, engine_failure, flags, resized



def inst(symbol, closes, entries=(), exits=(), direction=1, weight=1.0, opens=None, highs=None, lows=None):
    """One `instruments` 11-tuple; opens default to the closes, highs and lows to their envelope."""
    c = np.asarray(closes, dtype=np.float64)
    n = len(c)
    o = c.copy() if opens is None else np.asarray(opens, dtype=np.float64)
    h = np.maximum(o, c) if highs is None else np.asarray(highs, dtype=np.float64)
    lo = np.minimum(o, c) if lows is None else np.asarray(lows, dtype=np.float64)
    ts = np.arange(n, dtype=np.int64) * DAY
    return (ts, o, h, lo, c, np.full(n, 1000.0), flags(n, entries), flags(n, exits), direction, weight, symbol)


def cfg(capital=1200.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def run(instruments, config=None, **kw):
    return tw.run_portfolio_backtest(instruments, cfg() if config is None else config, **kw)


def sizes(r):
    return {t.symbol: t.size for t in r.result.trades()}


def rejected(r):
    return {s.symbol: s.rejected_entries for s in r.per_instrument}



# ---------------------------------------------------------------------------------------------
# Allotments and the position limit

THREE = [inst("A", [10.0] * 3, [0]), inst("B", [20.0] * 3, [0]), inst("C", [40.0] * 3, [0])]


@pytest.mark.parametrize(
    "allocation, max_positions, configs, fees, want_sizes, want_rejected",
    [
        # pool/3, then (pool after the first)/2, then the rest: 400 each.
        ("equal_weight", None, None, 0.0, {"A": 40.0, "B": 20.0, "C": 10.0}, 0),
        # With fees each entry spends its whole allotment, size = allotment / (1.001 x price).
        ("equal_weight", None, None, 0.001, {"A": 400 / 10.01, "B": 400 / 20.02, "C": 400 / 40.04}, 0),
        # The first opens nothing (no capital allotted to it): the second again gets pool/3.
        ("equal_weight", None, {"A": tw.InstrumentConfig(alloted_capital=0.0)}, 0.0, {"B": 20.0, "C": 10.0}, 0),
        # More slots than instruments: 1200/5, 960/4, 720/3.
        ("equal_weight", 5, None, 0.0, {"A": 24.0, "B": 12.0, "C": 6.0}, 0),
        # Two slots: 600 and 600; the third is refused by the limit and counted.
        ("equal_weight", 2, None, 0.0, {"A": 60.0, "B": 30.0}, 1),
        # No slot at all: nothing is attempted, nothing counted.
        ("equal_weight", 0, None, 0.0, {}, 0),
        # max_positions=0 with A allotted 600 of the 1200: no limit at the gate, so under "full" A
        # takes its 600 (60 at 10) and B the other 600 (30 at 20), two open at once, and C finds
        # the pool empty; under "equal_weight" it is still no slot at all.
        ("full", 0, {"A": tw.InstrumentConfig(alloted_capital=600.0)}, 0.0, {"A": 60.0, "B": 30.0}, 0),
        ("equal_weight", 0, {"A": tw.InstrumentConfig(alloted_capital=600.0)}, 0.0, {}, 0),
        # The first takes the whole pool; the others find nothing left and are not counted.
        ("full", None, None, 0.0, {"A": 120.0}, 0),
        ("full", 2, None, 0.0, {"A": 120.0}, 0),
        ("full", 0, None, 0.0, {"A": 120.0}, 0),
    ],
)
def test_allotments_and_slots(allocation, max_positions, configs, fees, want_sizes, want_rejected):
    r = run(THREE, cfg(fees=fees, max_positions=max_positions), allocation=allocation, instrument_configs=configs)
    assert sizes(r) == pytest.approx(want_sizes, rel=1e-12)
    assert r.rejected_entries == want_rejected
    assert rejected(r) == {"A": 0, "B": 0, "C": want_rejected}
    assert all(t.exit_reason == "EndOfData" and t.exit_idx == 2 for t in r.result.trades())


def test_equity_curve_with_fees_by_hand():
    # 1 % fees: an entry buys allotment / (1.01 x price); an exit receives 0.99 x its notional;
    # the end-of-data close pays no fee.
    a = inst("A", [10.0, 11.0, 12.0], [0], [2])
    b = inst("B", [20.0, 20.0, 22.0], [1])
    r = run([a, b], cfg(1000.0, fees=0.01))
    qa = 500 / 10.1
    qb = 500 / 20.2
    pool_after_a = 0.99 * 12 * qa
    want = [500 + 10 * qa, 11 * qa + 20 * qb, pool_after_a + 22 * qb]
    assert r.result.equity_curve() == pytest.approx(want, rel=1e-12)
    ta, tb = r.result.trades()
    assert (ta.symbol, ta.exit_reason, ta.size) == ("A", "Signal", pytest.approx(qa))
    assert ta.pnl == pytest.approx(qa * (12 - 10) - 0.01 * qa * (10 + 12))
    assert ta.fees == pytest.approx(0.01 * qa * 22)
    assert (tb.symbol, tb.exit_reason, tb.exit_price, tb.exit_fees) == ("B", "EndOfData", 22.0, 0.0)
    assert [(s.trades, s.pnl) for s in r.per_instrument] == [(1, pytest.approx(ta.pnl)), (1, pytest.approx(tb.pnl))]
    m = r.metrics
    assert (m.start_value, m.end_value) == (1000.0, pytest.approx(want[-1]))
    assert m.total_trades == 2 and m.total_open_trades == 1
    assert r.result.returns()[0] == 0.0
    assert r.result.returns()[1] == pytest.approx(want[1] / want[0] - 1)


@pytest.mark.parametrize("max_positions", [None, 2])
def test_rounding_dust_left_in_the_pool_opens_nothing(max_positions):
    # A round trip and C's entry spend "all" of the pool but leave about 1e-12 of cash in it: B's
    # entry must not buy 1e-14 units, nor take the second slot that D then finds taken.
    a = inst("A", [79.39, 103.24, 103.24, 103.24, 103.24], [0], [1])
    c = inst("C", [8.26] * 5, [2])
    b = inst("B", [20.0] * 5, [3])
    d = inst("D", [20.0] * 5, [4])
    r = run([a, c, b, d], cfg(1000.0, fees=0.001, max_positions=max_positions), allocation="full")
    assert [t.symbol for t in r.result.trades()] == ["A", "C"]
    assert r.rejected_entries == 0


def test_the_position_limit_frees_a_slot_when_a_position_closes():
    # Limit 1: B's entry on bar 1 is refused while A holds; A exits on bar 2, so B's next entry
    # (bar 3, after its cleaned exit on bar 2) opens.
    a = inst("A", [10.0] * 5, [0], [2])
    b = inst("B", [10.0] * 5, [1, 3], [2])
    r = run([a, b], cfg(1000.0, max_positions=1))
    assert [(t.symbol, t.entry_idx, t.exit_idx) for t in r.result.trades()] == [("A", 0, 2), ("B", 3, 4)]
    assert rejected(r) == {"A": 0, "B": 1}


# ---------------------------------------------------------------------------------------------
# The kill-switch

def halting_run(max_drawdown_pct=9.0):
    # Equal weight over three: A buys 3 units at 100 with 300; the portfolio marks 900, 870,
    # 810 (-10 %) on bar 2. B enters on that bar; C's entries from bar 3 on are refused.
    a = inst("A", [100.0, 90.0, 70.0, 70.0, 80.0, 80.0], [0], [4])
    b = inst("B", [10.0] * 6, [2])
    c = inst("C", [10.0] * 6, [3, 5], [4])
    return run([a, b, c], cfg(900.0, max_drawdown_pct=max_drawdown_pct))


def test_kill_switch_latches_and_only_stops_entries():
    r = halting_run()
    assert (r.halted, r.halted_at) == (True, 2)
    assert r.result.drawdown_curve()[:3] == pytest.approx([0.0, 100 / 30, 10.0])
    trades = r.result.trades()
    # A's exit signal after the halt still closes it; B, entered on the halt bar, closes at the end.
    assert [(t.symbol, t.exit_idx, t.exit_reason) for t in trades] == [("A", 4, "Signal"), ("B", 5, "EndOfData")]
    assert trades[0].pnl == pytest.approx(-60.0)
    assert trades[1].size == pytest.approx(30.0)  # (900 - 300) / 2 at 10
    assert rejected(r) == {"A": 0, "B": 0, "C": 2}
    assert r.rejected_entries == 2
    assert r.result.equity_curve()[-1] == pytest.approx(840.0)
    assert repr(r) == "PortfolioResult(instruments=3, rejected_entries=2, halted=true)"
    assert [repr(s) for s in r.per_instrument] == [
        "InstrumentSummary(symbol='A', trades=1, pnl=-60.00, rejected_entries=0)",
        "InstrumentSummary(symbol='B', trades=1, pnl=0.00, rejected_entries=0)",
        "InstrumentSummary(symbol='C', trades=0, pnl=0.00, rejected_entries=2)",
    ]


@pytest.mark.parametrize("limit", [None, 0.0, 50.0])
def test_kill_switch_off_or_not_reached(limit):
    r = halting_run(limit)
    assert (r.halted, r.halted_at, r.rejected_entries) == (False, None, 0)
    assert repr(r) == "PortfolioResult(instruments=3, rejected_entries=0, halted=false)"
    # C enters on bar 3 with the last of three slots (300 at 10) and on bar 5, after A's exit and
    # its own, with half of the 540 left for two slots.
    assert [t.size for t in r.result.trades() if t.symbol == "C"] == pytest.approx([30.0, 27.0])


# ---------------------------------------------------------------------------------------------
# Cash-account shorts are carried as collateral

def test_short_equity_moves_with_its_pnl_and_does_not_trip_the_switch():
    # Short 10 at 100 on 1000; the price falls to 80: the trade gains 200 and so does the equity.
    s = inst("S", [100.0, 90.0, 80.0, 80.0], [0], [3], direction=-1)
    r = run([s], cfg(1000.0, max_drawdown_pct=5.0))
    assert r.result.equity_curve() == pytest.approx([1000.0, 1100.0, 1200.0, 1200.0])
    assert (r.halted, r.result.trades()[0].pnl) == (False, pytest.approx(200.0))
    # A short whose price rises loses, and the switch sees the loss.
    up = inst("S", [100.0, 110.0, 120.0, 120.0], [0], [3], direction=-1)
    r = run([up], cfg(1000.0, max_drawdown_pct=5.0))
    assert r.result.equity_curve() == pytest.approx([1000.0, 900.0, 800.0, 800.0])
    assert (r.halted, r.halted_at) == (True, 1)


# ---------------------------------------------------------------------------------------------
# Deferred entries under next_bar_open

NEXT_OPEN = {"fill_timing": "next_bar_open"}


def test_deferred_entry_is_funded_by_its_fill_bar():
    # A's entry waits for bar 1 and is then allotted pool/2 at bar 1's open; B, signalling on
    # bar 1, waits for bar 2 and gets the rest.
    a = inst("A", [10.0, 10.0, 10.0, 10.0], [0], opens=[9.0, 8.0, 10.0, 10.0])
    b = inst("B", [10.0, 10.0, 10.0, 10.0], [1], opens=[9.0, 9.0, 5.0, 10.0])
    r = run([a, b], cfg(1000.0, **NEXT_OPEN))
    ta, tb = r.result.trades()
    assert (ta.entry_idx, ta.entry_price, ta.size) == (1, 8.0, 62.5)
    assert (tb.entry_idx, tb.entry_price, tb.size) == (2, 5.0, 100.0)


def test_deferred_entry_meets_the_gates_of_its_fill_bar():
    # Both signal on bar 0 with one slot: both pass bar 0's gate, A fills on bar 1 and B's entry,
    # refused there, is counted and dropped: B never opens.
    a = inst("A", [10.0] * 4, [0])
    b = inst("B", [10.0] * 4, [0])
    r = run([a, b], cfg(1000.0, max_positions=1, **NEXT_OPEN))
    assert [(t.symbol, t.entry_idx) for t in r.result.trades()] == [("A", 1)]
    assert rejected(r) == {"A": 0, "B": 1}


def test_deferred_entry_is_refused_once_the_switch_latched():
    # A fills half the pool at 100 on bar 1 and closes it at 90: -5 % latches the switch. B's
    # entry of bar 1 would fill on bar 2: it is counted and dropped.
    a = inst("A", [100.0, 90.0, 90.0, 90.0], [0], opens=[100.0, 100.0, 90.0, 90.0])
    b = inst("B", [10.0] * 4, [1])
    r = run([a, b], cfg(1000.0, max_drawdown_pct=4.0, **NEXT_OPEN))
    assert (r.halted, r.halted_at) == (True, 1)
    assert [t.symbol for t in r.result.trades()] == ["A"]
    assert rejected(r) == {"A": 0, "B": 1}


@pytest.mark.parametrize(
    "max_positions, b_size, b_rejected",
    [
        # One slot: A's entry holds it for the rest of bar 1 although its stop closed it there.
        (1, None, 1),
        # Two slots by equal weight: A's entry used one, so B is allotted all that is left.
        (None, (1000.0 - 500.0 * 0.05) / 100.0, 0),
    ],
)
def test_an_entry_stopped_out_on_its_fill_bar_keeps_its_slot_for_that_bar(max_positions, b_size, b_rejected):
    # Both signal on bar 0 and fill at bar 1's open of 100; A's 5 % stop is hit in bar 1 (low 90)
    # and closes it at 95 before B's deferred entry is stepped.
    a = inst("A", [100.0, 100.0, 100.0], [0], opens=[100.0] * 3, lows=[100.0, 90.0, 100.0])
    b = inst("B", [100.0] * 3, [0])
    c = cfg(1000.0, max_positions=max_positions, **NEXT_OPEN)
    c.set_fixed_stop(0.05)
    r = run([a, b], c)
    trades = r.result.trades()
    assert (trades[0].symbol, trades[0].exit_idx, trades[0].exit_reason) == ("A", 1, "StopLoss")
    assert {t.symbol: t.size for t in trades[1:]} == ({} if b_size is None else {"B": pytest.approx(b_size)})
    assert rejected(r) == {"A": 0, "B": b_rejected}


# ---------------------------------------------------------------------------------------------
# One instrument: the same run as run_single_backtest

SINGLE_BARS = [  # open, high, low, close
    (100.0, 101.0, 99.0, 100.0),
    (101.0, 103.0, 100.0, 102.0),
    (102.0, 102.0, 90.0, 95.0),
    (96.0, 99.0, 95.0, 98.0),
    (98.0, 104.0, 97.0, 103.0),
    (103.0, 106.0, 102.0, 105.0),
    (105.0, 105.0, 96.0, 97.0),
    (97.0, 100.0, 96.0, 99.0),
]


def fixed_stop(percent):
    c = cfg(1000.0, fees=0.001)
    c.set_fixed_stop(percent)
    return c


def trailing_stop(percent, **kw):
    c = cfg(1000.0, fees=0.001, **kw)
    c.set_trailing_stop(percent)
    return c


@pytest.mark.parametrize(
    "config, entries, exits, direction",
    [
        (cfg(1000.0, fees=0.001), [0, 4], [2, 6], 1),
        (cfg(1000.0, fees=0.001, slippage=0.01), [0, 4], [2, 6], -1),
        (cfg(1000.0, fees=0.001, **NEXT_OPEN), [0], [1], 1),
        (cfg(1000.0, fees=0.001, **NEXT_OPEN), [0, 3], [1, 6], -1),
        (cfg(1000.0, fees=0.001, fill_timing="same_bar_open_lookahead"), [1, 4], [3, 7], 1),
        (cfg(1000.0, fees=0.001, max_drawdown_pct=3.0), [0, 4], [2, 6], 1),
        (fixed_stop(0.05), [1, 4], [7], 1),  # stopped out on bar 2, then the next entry
        (trailing_stop(0.05, **NEXT_OPEN), [1, 4], [7], 1),
    ],
)
def test_one_instrument_portfolio_equals_the_single_run(config, entries, exits, direction):
    a = np.array(SINGLE_BARS)
    n = len(a)
    ts = np.arange(n, dtype=np.int64) * DAY
    data = (ts, a[:, 0].copy(), a[:, 1].copy(), a[:, 2].copy(), a[:, 3].copy(), np.full(n, 1000.0))
    e, x = flags(n, entries), flags(n, exits)
    single = tw.run_single_backtest(*data, e, x, direction=direction, symbol="A", config=config)
    port = tw.run_portfolio_backtest([(*data, e, x, direction, 1.0, "A")], config)
    got = port.result
    assert [repr(t) for t in got.trades()] == [repr(t) for t in single.trades()]
    assert [(t.entry_idx, t.exit_idx, t.size, t.exit_reason) for t in got.trades()] == [
        (t.entry_idx, t.exit_idx, pytest.approx(t.size, rel=1e-12), t.exit_reason) for t in single.trades()]
    assert got.equity_curve() == pytest.approx(single.equity_curve(), rel=1e-12)
    assert got.drawdown_curve() == pytest.approx(single.drawdown_curve(), rel=1e-12, abs=1e-12)
    assert got.returns() == pytest.approx(single.returns(), rel=1e-9, abs=1e-12)
    want = single.metrics.to_dict()
    have = got.metrics.to_dict()
    assert list(have) == list(want)
    for key, value in want.items():
        assert have[key] == (value if value is None else pytest.approx(value, rel=1e-9, abs=1e-12)), key
    assert len(got.trades()) >= 1
    row = port.per_instrument[0]
    assert (row.trades, row.pnl) == (len(single.trades()), pytest.approx(sum(t.pnl for t in single.trades())))


# ---------------------------------------------------------------------------------------------
# ATR series, instrument settings, weights

def atr_config():
    c = cfg(1000.0)
    c.set_atr_stop(1.0, 2)
    return c


def test_atr_series_reads_the_first_n_bars_of_longer_high_and_low():
    # Highs 1 above and lows 1 below the close: ATR 2, so a long entered at 100 stops at 98.
    closes = [100.0, 100.0, 100.0, 101.0, 99.0, 97.0, 99.0]
    a = inst("A", closes, [2], highs=np.array(closes) + 1, lows=np.array(closes) - 1)
    longer = list(a)
    longer[2] = np.append(a[2], [500.0] * 3)
    longer[3] = np.append(a[3], [-500.0] * 3)
    want = run([a], atr_config())
    got = run([tuple(longer)], atr_config())
    assert [(t.exit_idx, t.exit_price, t.exit_reason) for t in got.result.trades()] == [(4, 98.0, "StopLoss")]
    assert [repr(t) for t in got.result.trades()] == [repr(t) for t in want.result.trades()]


def test_instrument_settings_by_symbol():
    closes = [100.0, 100.0, 100.0, 101.0, 99.0, 97.0, 99.0]
    a = inst("A", closes, [2], highs=np.array(closes) + 1, lows=np.array(closes) - 1)
    stop = tw.InstrumentConfig()
    stop.set_atr_stop(1.0, 2)
    base = run([a], cfg(1000.0))
    assert [t.exit_reason for t in base.result.trades()] == ["EndOfData"]
    assert [t.exit_reason for t in run([a], cfg(1000.0), instrument_configs={"B": stop}).result.trades()] == [
        "EndOfData"]
    assert [t.exit_reason for t in run([a], cfg(1000.0), instrument_configs={"A": stop}).result.trades()] == [
        "StopLoss"]


def test_weights_have_no_effect():
    def two(w1, w2):
        return [inst("A", [10.0, 11.0, 12.0], [0], [2], weight=w1), inst("B", [20.0, 19.0, 21.0], [0], weight=w2)]

    base = run(two(1.0, 1.0))
    other = run(two(5.0, 0.0))
    assert list(other.result.equity_curve()) == list(base.result.equity_curve())
    assert [repr(t) for t in other.result.trades()] == [repr(t) for t in base.result.trades()]


def test_zero_bars():
    r = run([inst("A", []), inst("B", [])])
    assert r.result.equity_curve().shape == (0,)
    assert r.result.trades() == []
    assert [(s.symbol, s.trades, s.pnl, s.rejected_entries) for s in r.per_instrument] == [
        ("A", 0, 0.0, 0), ("B", 0, 0.0, 0)]
    assert (r.halted, r.halted_at, r.rejected_entries) == (False, None, 0)


def test_default_config_and_allocation():
    a = [inst("A", [10.0, 11.0], [0])]
    r = tw.run_portfolio_backtest(a)
    assert r.metrics.start_value == 100000.0
    assert repr(r.result) == repr(tw.run_portfolio_backtest(a, tw.BacktestConfig(), "equal_weight", None).result)


# ---------------------------------------------------------------------------------------------
# The result classes

def test_result_attributes_are_copies():
    r = halting_run()
    result = r.result
    assert type(result).__name__ == "BacktestResult"
    assert type(r.metrics).__name__ == "BacktestMetrics"
    assert r.metrics.to_dict() == result.metrics.to_dict()
    assert r.result is not result
    rows = r.per_instrument
    assert [type(s).__name__ for s in rows] == ["InstrumentSummary"] * 3
    assert rows[0] is not r.per_instrument[0]
    assert (rows[2].symbol, rows[2].trades, rows[2].pnl, rows[2].rejected_entries) == ("C", 0, 0.0, 2)
    with pytest.raises(AttributeError):
        r.halted = False
    with pytest.raises(AttributeError):
        rows[0].pnl = 1.0


def test_class_docs_and_no_constructor():
    assert tw.PortfolioResult.__doc__ == "Result of a shared-capital portfolio backtest."
    assert tw.InstrumentSummary.__doc__ == "Per-instrument attribution from a portfolio backtest."
    docs = {
        (tw.PortfolioResult, "metrics"): "Portfolio metrics, computed on the constrained run.",
        (tw.PortfolioResult, "rejected_entries"): "Entries refused by the risk gate, across all instruments.",
        (tw.PortfolioResult, "halted"): "Whether the drawdown kill-switch tripped.",
        (tw.PortfolioResult, "halted_at"): "Bar index at which the kill-switch tripped.",
        (tw.InstrumentSummary, "rejected_entries"): "Entries refused because the portfolio was at its limit or halted.",
    }
    for (cls, name), doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
    for cls in (tw.PortfolioResult, tw.InstrumentSummary):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


def test_signature_and_doc():
    fn = tw.run_portfolio_backtest
    assert fn.__text_signature__ == '(instruments, config=None, allocation="equal_weight", instrument_configs=None)'
    assert fn.__doc__ == (
        "Run a shared-capital portfolio backtest.\n\n"
        "Simulates every instrument against one cash pool, with `max_positions` and\n"
        "the drawdown kill-switch (set on `config`) gating each entry *before* it\n"
        "opens -- so the reported metrics describe the constrained run.\n\n"
        "This is not the same as running one backtest per symbol and summing the\n"
        "equity curves: there each symbol gets its own private capital, so N symbols\n"
        "deploy N times the account and no cross-symbol limit can be applied.\n\n"
        "`allocation`: \"equal_weight\" (default) divides the pool across the slots\n"
        "that could still open; \"full\" lets each entry take the whole remaining pool."
    )
    assert list(inspect.signature(fn).parameters) == ["instruments", "config", "allocation", "instrument_configs"]


# ---------------------------------------------------------------------------------------------
# Errors, in their order

GOOD = inst("A", [10.0] * 5, [0])
B = inst("B", [10.0] * 5, [0])


@pytest.mark.parametrize(
    "instruments, kwargs, message",
    [
        ([], {}, "run_portfolio_backtest requires at least one instrument"),
        ([], {"allocation": "nope"}, "run_portfolio_backtest requires at least one instrument"),
        ([GOOD, resized(B, "close", 4)], {"allocation": "nope"},
         "all instruments must have the same number of bars; instrument 1 has 4, expected 5"),
        ([GOOD], {"allocation": "Full"}, "unknown allocation 'Full'; expected 'equal_weight' or 'full'"),
        ([GOOD, resized(B, "entries", 4)], {"allocation": ""}, "unknown allocation ''; expected 'equal_weight' or 'full'"),
        ([GOOD, resized(B, "timestamps", 4)], {},
         "instrument 1: timestamps has 4 values but close has 5; every bar input needs one value per bar"),
        ([GOOD, resized(B, "open", 3)], {},
         "instrument 1: open has 3 values but close has 5; every bar input needs one value per bar"),
        ([GOOD, resized(B, "high", 4)], {},
         "instrument 1: high has 4 values but close has 5; every bar input needs one value per bar"),
        ([resized(B, "low", 0), GOOD], {},
         "instrument 0: low has 0 values but close has 5; every bar input needs one value per bar"),
        ([GOOD, resized(B, "volume", 4)], {},
         "instrument 1: volume has 4 values but close has 5; every bar input needs one value per bar"),
        ([GOOD, tuple(list(GOOD[:8]) + [3, 1.0, "B"])], {}, "direction must be 1 (long) or -1 (short), got 3"),
    ],
)
def test_value_errors(instruments, kwargs, message):
    with pytest.raises(ValueError) as e:
        tw.run_portfolio_backtest(instruments, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "instruments, text",
    [
        ([GOOD, resized(B, "entries", 4)], "signals must match OHLCV length"),
        ([GOOD, resized(B, "exits", 4)], "Entry and exit arrays must have same length"),
        # Entry lengths are checked for every instrument before any is cleaned.
        ([resized(B, "exits", 4), resized(B, "entries", 6)], "signals must match OHLCV length"),
        # The invariant failures come before the short bar arrays.
        ([resized(B, "high", 2), resized(B, "exits", 6)], "Entry and exit arrays must have same length"),
    ],
)
def test_engine_failures(instruments, text):
    assert engine_failure(lambda: tw.run_portfolio_backtest(instruments)).startswith(text)


def test_non_contiguous_arrays_raise_engine_failure():
    a = list(GOOD)
    a[4] = np.repeat(a[4], 2)[::2]
    assert engine_failure(lambda: tw.run_portfolio_backtest([tuple(a)])).startswith("numpy array must be contiguous")
    a = list(GOOD)
    a[6] = np.repeat(a[6], 2)[::2]
    assert "contiguous" in engine_failure(lambda: tw.run_portfolio_backtest([tuple(a)]))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"instruments": [GOOD[:10]]}, "argument 'instruments': expected tuple of length 11, but got tuple of length 10"),
        ({"instruments": [GOOD], "allocation": 1}, "argument 'allocation': 'int' object cannot be converted to 'PyString'"),
        ({"instruments": [GOOD], "config": 1}, "argument 'config':"),
        ({"instruments": [GOOD], "instrument_configs": {"A": 1}}, "argument 'instrument_configs':"),
        ({"instruments": "abc"}, "argument 'instruments':"),
    ],
)
def test_conversion_errors_name_the_argument(kwargs, message):
    with pytest.raises(TypeError) as e:
        tw.run_portfolio_backtest(**kwargs)
    assert str(e.value).startswith(message)

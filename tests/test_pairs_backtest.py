"""run_pairs_backtest: hand-computed pairs in both directions, fees on each leg's side, the fixed and
rolling hedge ratio, the shifted fills, the records of a signal exit and of a pair left open, its
own metrics, the skipped entries and every refusal with its text and order."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, check_curves_and_ratios, engine_failure, flags

LEG_FIELDS = ("timestamps", "open", "high", "low", "close", "volume")
NAMES = [f"leg{k}_{f}" for k in (1, 2) for f in LEG_FIELDS] + ["entries", "exits"]


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def leg(closes, opens=None, t0=0):
    c = np.asarray(closes, dtype=np.float64)
    n = len(c)
    o = c.copy() if opens is None else np.asarray(opens, dtype=np.float64)
    return [t0 + np.arange(n, dtype=np.int64) * DAY, o, o + 1.0, o - 1.0, c, np.full(n, 1000.0)]


def arrays(c1, c2, entries=(), exits=(), o1=None, o2=None):
    """The fourteen positional arrays; leg 2's timestamps an hour after leg 1's."""
    return leg(c1, o1) + leg(c2, o2, t0=3_600_000_000_000) + [flags(len(c1), entries), flags(len(c1), exits)]


def run(c1, c2, entries=(), exits=(), config=None, o1=None, o2=None, **kw):
    return tw.run_pairs_backtest(*arrays(c1, c2, entries, exits, o1, o2), config=cfg() if config is None else config,
                                 **kw)


def records(r):
    return [(t.symbol, t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.size, t.direction, t.exit_reason)
            for t in r.trades()]


# ---------------------------------------------------------------------------------------------
# Surface

def test_signature_and_doc():
    assert tw.run_pairs_backtest.__text_signature__ == (
        '(leg1_timestamps, leg1_open, leg1_high, leg1_low, leg1_close, leg1_volume, leg2_timestamps, leg2_open, '
        'leg2_high, leg2_low, leg2_close, leg2_volume, entries, exits, direction=1, symbol="PAIR", config=None, '
        'hedge_ratio=1.0, dynamic_hedge=False)')
    assert tw.run_pairs_backtest.__doc__ == "Run pairs trading backtest."
    assert tw.run_pairs_backtest.__module__ == "_tarnwick"


# ---------------------------------------------------------------------------------------------
# A fixed hedge. Capital 1000, hedge 1: q1 = 500 / 10 = 50, q2 = 500 / 20 = 25, both notionals 500.
# Leg 1 closes 10, 12, 11 and leg 2 20, 18, 19; in on bar 0, out on bar 2.

C1, C2 = [10.0, 12.0, 11.0], [20.0, 18.0, 19.0]


@pytest.mark.parametrize(
    "direction, fees, equity, net, exit_fees",
    [
        # long leg 1 (+50 x 1), short leg 2 (+25 x 1): gross 75
        (1, 0.0, [1000.0, 1150.0, 1075.0], 75.0, 0.0),
        (-1, 0.0, [1000.0, 850.0, 925.0], -75.0, 0.0),
        # 1 %: entry fees 5 + 5 (in no record), exit fees 5.5 + 4.75
        (1, 0.01, [990.0, 1140.0, 1054.75], 64.75, 10.25),
        (-1, 0.01, [990.0, 840.0, 904.75], -85.25, 10.25),
    ],
)
def test_fixed_hedge(direction, fees, equity, net, exit_fees):
    r = run(C1, C2, [0], [2], cfg(fees=fees), direction=direction)
    assert r.equity_curve() == pytest.approx(equity)
    s = direction
    assert records(r) == [("PAIR_LEG1", 0, 2, 10.0, 11.0, 50.0, s, "Signal"),
                          ("PAIR_LEG2", 0, 2, 20.0, 19.0, 25.0, -s, "Signal")]
    for t in r.trades():
        assert t.pnl == pytest.approx(net / 2)
        assert t.return_pct == pytest.approx(net / 1000.0 * 100 / 2)
        assert (t.fees, t.exit_fees, t.entry_fees) == pytest.approx((exit_fees / 2, exit_fees / 2, 0.0))
        assert t.fee_breakdown is None and t.mae_price is None and t.mfe_pnl is None
    t1, t2 = r.trades()
    assert (t1.id, t2.id) == (0, 1)
    assert (t1.entry_time, t1.exit_time) == (0, 2 * DAY)
    assert (t2.entry_time, t2.exit_time) == (3_600_000_000_000, 2 * DAY + 3_600_000_000_000)
    assert r.orders() == []


def nse_intraday(notional, buy):
    """Code 0 by hand, below the brokerage cap: 0.03 % brokerage, 0.025 % STT on sells, 0.00307 %
    exchange, 0.0001 % SEBI, 0.003 % stamp duty on buys, 18 % GST on brokerage, exchange, SEBI."""
    brokerage, exchange, sebi = 0.0003 * notional, 0.0000307 * notional, 0.000001 * notional
    stt = 0.0 if buy else 0.00025 * notional
    stamp = 0.00003 * notional if buy else 0.0
    return stt + brokerage + exchange + sebi + stamp + 0.18 * (brokerage + exchange + sebi)


@pytest.mark.parametrize("direction", [1, -1])
def test_fees_on_each_legs_side(direction):
    # Leg 1 opens on the run's side and leg 2 on the other; each closes on the opposite side.
    r = run(C1, C2, [0], [2], cfg(fee_segment="NSE"), direction=direction)
    long1 = direction == 1
    entry = nse_intraday(500.0, long1) + nse_intraday(500.0, not long1)
    exit_ = nse_intraday(50 * 11.0, not long1) + nse_intraday(25 * 19.0, long1)
    assert entry != pytest.approx(nse_intraday(500.0, True) * 2)  # the sides matter here
    assert r.equity_curve()[0] == pytest.approx(1000.0 - entry)
    t1, t2 = r.trades()
    assert t1.fees == t2.fees == pytest.approx(exit_ / 2)
    gross = direction * 75.0
    assert t1.pnl == pytest.approx((gross - exit_) / 2)
    assert r.equity_curve()[2] == pytest.approx(1000.0 - entry + gross - exit_)


def test_equity_after_an_exit_is_the_mark_less_the_exit_fees():
    # Short leg 1 loses as leg 1 rises: the cash at exit moves exactly as the mark did.
    c1, c2 = [10.0, 13.0, 14.0, 15.0], [20.0, 19.0, 21.0, 21.0]
    r = run(c1, c2, [0], [2], cfg(fees=0.002), direction=-1)
    q1, q2 = 1000 * 0.5 / 10, 1000 * 0.5 / 20
    mark_at_fill = 1000.0 - 0.002 * 1000 + (-q1 * (14 - 10)) + q2 * (21 - 20)
    exit_fees = 0.002 * (q1 * 14 + q2 * 21)
    assert r.equity_curve()[2] == pytest.approx(mark_at_fill - exit_fees)
    assert r.equity_curve()[3] == r.equity_curve()[2]


def test_mark_and_exit_cash_sum_in_the_written_order():
    # Bit for bit: equity = cash + N1 + N2 + s1 q1 (c1 - e1) + s2 q2 (c2 - e2) while open, and the
    # exit adds N1 + N2 + gross - F to the cash (summing leg by leg rounds differently here).
    c1, c2 = [12.85, 16.12, 15.07], [5.96, 16.37, 13.87]
    r = run(c1, c2, [0], [2], cfg(fees=0.001), direction=-1)
    q1, q2 = (1000.0 * 0.5) / c1[0], (1.0 * 1000.0 * 0.5) / c2[0]
    n1, n2 = q1 * c1[0], q2 * c2[0]
    cash = 1000.0 - (n1 + n2 + (c1[0] * q1 * 0.001 + c2[0] * q2 * 0.001))
    marks = [cash + n1 + n2 + -1 * q1 * (c1[k] - c1[0]) + 1 * q2 * (c2[k] - c2[0]) for k in (0, 1)]
    gross = -1 * q1 * (c1[2] - c1[0]) + 1 * q2 * (c2[2] - c2[0])
    fees = c1[2] * q1 * 0.001 + c2[2] * q2 * 0.001
    assert list(r.equity_curve()) == marks + [cash + (n1 + n2 + gross - fees)]


def test_hedge_ratio_above_one_commits_more_than_the_cash():
    r = run(C1, C2, [0], [2], cfg(fees=0.01), hedge_ratio=2.0)
    t1, t2 = r.trades()
    assert (t1.size, t2.size) == (50.0, 50.0)  # q2 = 2 x 500 / 20
    # cash after the entry: 1000 - 500 - 1000 - 15 = -515; the equity counts the pair back in.
    assert r.equity_curve()[0] == pytest.approx(985.0)
    assert t1.return_pct == pytest.approx(t1.pnl * 2 / 1500.0 * 100 / 2)


# ---------------------------------------------------------------------------------------------
# Records, counts and the pair left open

def test_signal_pair_and_open_pair():
    # Out on bar 2, in again on bar 3 from the cash of 1075: q1 = 537.5 / 11.5, q2 = 537.5 / 19.
    c1, c2 = [10.0, 12.0, 11.0, 11.5, 13.0], [20.0, 18.0, 19.0, 19.0, 18.0]
    r = run(c1, c2, [0, 3], [2], symbol="XY")
    q1, q2 = 537.5 / 11.5, 537.5 / 19.0
    assert [t.symbol for t in r.trades()] == ["XY_LEG1", "XY_LEG2", "XY"]
    last = r.trades()[2]
    gross = q1 * (13.0 - 11.5) - q2 * (18.0 - 19.0)
    assert (last.id, last.entry_idx, last.exit_idx, last.exit_reason) == (2, 3, 4, "EndOfData")
    assert (last.entry_price, last.exit_price, last.direction) == (11.5, 13.0, 1)
    assert last.size == pytest.approx(q1 + q2)
    assert last.pnl == pytest.approx(gross)
    assert last.return_pct == pytest.approx(gross / 1075.0 * 100)
    assert (last.entry_time, last.exit_time) == (3 * DAY, 4 * DAY)  # leg 1's times
    assert (last.fees, last.entry_fees, last.exit_fees) == (0.0, 0.0, 0.0)
    # the record is on paper: the last mark still holds the pair
    assert r.equity_curve()[-1] == pytest.approx(1075.0 + gross)
    m = r.metrics
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (2, 2, 0, 100.0)
    assert m.end_value == pytest.approx(1075.0 + gross)


def test_end_of_data_record_with_fees_and_a_short_pair():
    r = run(C1, C2, [0], [], cfg(fees=0.01), direction=-1)
    (t,) = r.trades()
    fees = 0.01 * (50 * 11.0 + 25 * 19.0)
    assert (t.symbol, t.direction, t.exit_price, t.size) == ("PAIR", -1, 11.0, 75.0)
    assert (t.fees, t.exit_fees, t.entry_fees) == pytest.approx((fees, fees, 0.0))
    assert t.pnl == pytest.approx(-75.0 - fees)
    # the exit fees of the paper close stay out of the cash
    assert r.equity_curve()[-1] == pytest.approx(1000.0 - 10.0 - 75.0)


def test_the_two_legs_of_an_exit_count_as_one_trade():
    # Leg 1 loses 25, leg 2 wins 50: each record carries half of the net 25.
    r = run([10.0, 9.5, 9.5], [20.0, 18.0, 18.0], [0], [2])
    assert [t.pnl for t in r.trades()] == [12.5, 12.5]
    m = r.metrics
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (1, 1, 0, 100.0)


def test_return_after_an_equity_of_exactly_zero_is_zero():
    # Leg 1 falls to 0 while the short leg 2 doubles: the pair is worth exactly nothing, then
    # recovers. A return on a previous equity of 0 reads 0 (not NaN or infinite), as the engine
    # driver's returns do.
    r = run([10.0, 0.0, 0.0, 10.0], [20.0, 40.0, 40.0, 20.0], [0])
    assert list(r.equity_curve()) == [1000.0, 0.0, 0.0, 1000.0]
    assert list(r.returns()) == [0.0, -1.0, 0.0, 0.0]
    assert math.isfinite(r.metrics.sharpe_ratio)


def test_flat_and_losing_pairs_count_as_losing():
    # pair 1 nets 0, pair 2 loses: two chunks, none winning, both "losing"
    c1 = [10.0, 10.0, 10.0, 9.0]
    c2 = [20.0, 20.0, 20.0, 20.0]
    r = run(c1, c2, [0, 2], [1, 3])
    m = r.metrics
    assert [t.pnl for t in r.trades()] == [0.0, 0.0, -25.0, -25.0]
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (2, 0, 2, 0.0)
    assert m.profit_factor == 0.0


def test_no_bars():
    r = tw.run_pairs_backtest(*arrays([], []), config=cfg(5000.0))
    m = r.metrics
    assert (m.start_value, m.end_value, m.total_return_pct, m.total_trades) == (5000.0, 5000.0, 0.0, 0)
    assert r.equity_curve().shape == (0,) and r.trades() == []


def test_config_none_is_the_default_config():
    args = arrays(C1, C2, [0], [2])
    a = tw.run_pairs_backtest(*args)
    b = tw.run_pairs_backtest(*args, config=tw.BacktestConfig())
    assert records(a) == records(b) and list(a.equity_curve()) == list(b.equity_curve())
    assert a.trades()[0].size == 100_000.0 * 0.5 / 10.0


# ---------------------------------------------------------------------------------------------
# Shifted fills

O1, O2 = [9.0, 11.0, 10.0, 12.0], [21.0, 19.0, 18.0, 20.0]
S1, S2 = [10.0, 12.0, 11.0, 13.0], [20.0, 18.0, 19.0, 21.0]


@pytest.mark.parametrize("timing, upon_bar_close", [("next_bar_open", True), (None, False)])
def test_shifted_fills_at_the_opens_and_marks_at_the_closes(timing, upon_bar_close):
    r = run(S1, S2, [0], [1], cfg(fill_timing=timing, upon_bar_close=upon_bar_close), o1=O1, o2=O2)
    # in on bar 1 at 11 and 19 (q1 = 500 / 11, q2 = 500 / 19), out on bar 2 at 10 and 18
    q1, q2 = 500.0 / 11.0, 500.0 / 19.0
    assert records(r) == [("PAIR_LEG1", 1, 2, 11.0, 10.0, q1, 1, "Signal"),
                          ("PAIR_LEG2", 1, 2, 19.0, 18.0, q2, -1, "Signal")]
    gross = q1 * (10.0 - 11.0) - q2 * (18.0 - 19.0)
    # the entry bar already carries the open-to-close move
    assert r.equity_curve() == pytest.approx(
        [1000.0, 1000.0 + q1 * (12 - 11) - q2 * (18 - 19), 1000.0 + gross, 1000.0 + gross])


@pytest.mark.parametrize("timing", ["same_bar_close", "same_bar_open_lookahead"])
def test_unshifted_timings_fill_at_the_close(timing):
    r = run(S1, S2, [0], [1], cfg(fill_timing=timing), o1=O1, o2=O2)
    assert [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price) for t in r.trades()] == [
        (0, 1, 10.0, 12.0), (0, 1, 20.0, 18.0)]


def test_shifted_end_of_data_uses_the_closes_and_a_last_bar_flag_does_nothing():
    r = run(S1, S2, [1, 3], [], cfg(fill_timing="next_bar_open"), o1=O1, o2=O2)
    (t,) = r.trades()
    assert (t.entry_idx, t.exit_idx, t.entry_price, t.exit_price) == (2, 3, 10.0, 13.0)


# ---------------------------------------------------------------------------------------------
# The rolling hedge

def walk(n, seed):
    rng = np.random.default_rng(seed)
    c2 = 50.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    c1 = 1.7 * c2 + rng.normal(0.0, 0.8, n) + 5.0
    return c1, c2


def hedge_of(r, c2_fill, cash=1000.0):
    """h from leg 2's record: q2 = h x cash x 0.5 / p2."""
    return r.trades()[1].size * c2_fill / (cash * 0.5)


@pytest.mark.parametrize("signal_bar", [20, 25, 39])
def test_rolling_hedge_matches_polyfit(signal_bar):
    c1, c2 = walk(41, signal_bar)
    r = run(c1, c2, [signal_bar], [40], dynamic_hedge=True, hedge_ratio=3.0)
    window = slice(signal_bar - 20, signal_bar + 1)
    slope = np.polyfit(c2[window], c1[window], 1)[0]
    assert 0.1 < slope < 10.0
    assert hedge_of(r, c2[signal_bar]) == pytest.approx(slope, rel=1e-9)


def test_rolling_hedge_of_a_shifted_run_ends_at_the_signal_bar():
    c1, c2 = walk(30, 3)
    opens = c2 + 0.5
    r = run(c1, c2, [22], [28], cfg(fill_timing="next_bar_open"), o1=c1 - 0.25, o2=opens, dynamic_hedge=True)
    slope = np.polyfit(c2[2:23], c1[2:23], 1)[0]  # closes of bars 2..22, the flag's bar
    assert hedge_of(r, opens[23]) == pytest.approx(slope, rel=1e-9)


@pytest.mark.parametrize(
    "case, want",
    [
        ("early", 3.0),  # signal bar 19: fewer than 20 bars before it
        ("shifted_early", 3.0),  # flag on bar 19 acts on bar 20, its signal bar stays 19
        ("flat_leg2", 3.0),  # no variation of leg 2: D below 1e-10
        ("slope_25", 10.0),
        ("slope_0.02", 0.1),
        ("negative", 0.1),
        ("off", 3.0),
    ],
)
def test_rolling_hedge_fallbacks_and_clamps(case, want):
    n = 30
    x = 40.0 + np.arange(n) % 7 * 1.5
    c1, c2, bar, config, kw = 2.0 * x, x, 25, cfg(), {"dynamic_hedge": True}
    if case == "early":
        bar = 19
    elif case == "shifted_early":
        bar, config = 19, cfg(fill_timing="next_bar_open")
    elif case == "flat_leg2":
        c2 = np.full(n, 40.0)
    elif case == "slope_25":
        c1 = 25.0 * x
    elif case == "slope_0.02":
        c1 = 0.02 * x + 1.0
    elif case == "negative":
        c1 = 200.0 - x
    elif case == "off":
        kw = {}
    r = run(c1, c2, [bar], [], config, hedge_ratio=3.0, **kw)
    (t,) = r.trades()
    fill = bar + 1 if case == "shifted_early" else bar
    q1 = 500.0 / c1[fill]
    assert t.size - q1 == pytest.approx(want * 500.0 / c2[fill])


# ---------------------------------------------------------------------------------------------
# Entries that open nothing: quantities that are not finite numbers > 0

@pytest.mark.parametrize(
    "case",
    ["hedge_negative", "hedge_zero", "hedge_nan", "leg1_price_zero", "leg2_price_zero", "leg2_price_nan",
     "leg1_price_negative", "capital_zero", "capital_negative"],
)
def test_entries_with_unusable_quantities_are_skipped(case):
    c1, c2 = [10.0, 11.0, 12.0, 12.0], [20.0, 21.0, 19.0, 19.0]
    hedge, capital = 1.0, 1000.0
    if case.startswith("hedge"):
        hedge = {"hedge_negative": -1.0, "hedge_zero": 0.0, "hedge_nan": math.nan}[case]
    elif case.startswith("capital"):
        capital = 0.0 if case == "capital_zero" else -100.0
    else:
        bad = {"leg1_price_zero": (0, 0.0), "leg2_price_zero": (1, 0.0), "leg2_price_nan": (1, math.nan),
               "leg1_price_negative": (0, -10.0)}[case]
        (c1, c2)[bad[0]][0] = bad[1]
    r = run(c1, c2, [0], [2], cfg(capital, fees=0.01), hedge_ratio=hedge)
    assert r.trades() == []
    assert list(r.equity_curve()) == [capital] * 4
    # the cleaned signal stays "in" until its exit: a later entry after it opens
    r = run(c1, c2, [0, 3], [2], cfg(capital, fees=0.01), hedge_ratio=hedge)
    assert r.trades() == [] or r.trades()[0].entry_idx == 3


def test_a_later_entry_opens_after_a_skipped_one():
    r = run([0.0, 10.0, 10.0, 10.0], [20.0] * 4, [0, 2], [1])
    assert [(t.entry_idx, t.exit_reason) for t in r.trades()] == [(2, "EndOfData")]


# ---------------------------------------------------------------------------------------------
# Metrics

def test_per_bar_ratios_and_the_subset():
    c1, c2 = [10.0, 12.0, 11.0, 13.0, 12.0, 12.5], [20.0, 18.0, 19.0, 19.5, 21.0, 20.0]
    r = run(c1, c2, [0, 3], [2, 5], cfg(fees=0.001))
    check_curves_and_ratios(r, 1000.0)  # daily bars: 365 periods a year
    m = r.metrics
    pnl = np.array([t.pnl for t in r.trades()])
    assert m.profit_factor == pytest.approx(pnl[pnl > 0].sum() / -pnl[pnl < 0].sum())
    assert (m.total_fees_paid, m.expectancy, m.total_closed_trades, m.omega_ratio) == (0.0, 0.0, 0, 0.0)
    assert m.avg_win_pct is None and m.return_skew is None and m.max_drawdown_duration_secs is None


def test_legacy_ratios_per_leg_record():
    c1, c2 = [10.0, 12.0, 11.0, 10.0, 10.0], [20.0, 20.0, 20.0, 20.0, 21.0]
    r = run(c1, c2, [0, 2], [1, 4], cfg(legacy_annualization=True, risk_free_rate=0.05))
    x = np.array([t.return_pct for t in r.trades()]) / 100
    assert len(x) == 4 and x[0] == x[1] and x[2] == x[3] and x[2] < 0 < x[0]
    m = r.metrics
    assert m.sharpe_ratio == pytest.approx(math.sqrt(252) * x.mean() / x.std(ddof=1))
    downside = math.sqrt((np.minimum(x, 0) ** 2).sum() / (len(x) - 1))
    assert m.sortino_ratio == pytest.approx(math.sqrt(252) * x.mean() / downside)


def test_legacy_ratios_of_one_winning_pair():
    # two equal records: no variance, no downside
    r = run(C1, C2, [0], [2], cfg(legacy_annualization=True))
    assert (r.metrics.sharpe_ratio, r.metrics.sortino_ratio, r.metrics.profit_factor) == (0.0, None, None)


# ---------------------------------------------------------------------------------------------
# Refusals

def resized(args, name, length):
    out = list(args)
    k = NAMES.index(name)
    a = out[k]
    out[k] = a[:length].copy() if length <= len(a) else np.append(a, np.zeros(length - len(a), a.dtype))
    return out


GOOD = arrays([10.0, 11.0, 12.0, 13.0], [20.0, 21.0, 19.0, 18.0], [0], [2])


@pytest.mark.parametrize(
    "name, length, shifted, message",
    [
        ("leg1_timestamps", 3, False, "leg1_timestamps has 3 values but leg1_close has 4; every bar input needs one value per bar"),
        ("leg2_timestamps", 0, False, "leg2_timestamps has 0 values but leg1_close has 4; every bar input needs one value per bar"),
        ("leg1_open", 2, True, "leg1_open has 2 values but leg1_close has 4; every bar input needs one value per bar"),
        ("leg2_open", 3, True, "leg2_open has 3 values but leg1_close has 4; every bar input needs one value per bar"),
    ],
)
def test_short_arrays(name, length, shifted, message):
    config = cfg(fill_timing="next_bar_open" if shifted else None)
    with pytest.raises(ValueError) as e:
        tw.run_pairs_backtest(*resized(GOOD, name, length), config=config)
    assert str(e.value) == message


def test_arrays_that_are_not_read():
    # unshifted opens, and every high, low and volume, may be short; longer timestamps are fine
    args = resized(resized(GOOD, "leg1_timestamps", 9), "leg2_timestamps", 5)
    for name in ("leg1_open", "leg2_open", "leg1_high", "leg2_low", "leg1_volume", "leg2_volume"):
        args = resized(args, name, 1)
    assert len(tw.run_pairs_backtest(*args).trades()) == 2


def test_first_short_array_wins():
    args = resized(resized(GOOD, "leg2_timestamps", 1), "leg1_open", 1)
    with pytest.raises(ValueError, match="^leg2_timestamps has 1 values"):
        tw.run_pairs_backtest(*args, config=cfg(fill_timing="next_bar_open"))


@pytest.mark.parametrize(
    "name, length, text",
    [
        ("leg2_close", 3, "leg1_close and leg2_close must have same length: leg1_close 4, leg2_close 3"),
        ("leg2_close", 6, "leg1_close and leg2_close must have same length: leg1_close 4, leg2_close 6"),
        ("entries", 5, "leg1_close and entries must have same length: leg1_close 4, entries 5"),
        ("exits", 3, "Entry and exit arrays must have same length: entries 4, exits 3"),
    ],
)
def test_engine_failures(name, length, text):
    # each before the short timestamps
    args = resized(resized(GOOD, name, length), "leg1_timestamps", 1)
    assert engine_failure(lambda: tw.run_pairs_backtest(*args)) == text


def test_direction():
    for d in (0, 2, -3):
        with pytest.raises(ValueError) as e:
            tw.run_pairs_backtest(*GOOD, direction=d)
        assert str(e.value) == f"direction must be 1 (long) or -1 (short), got {d}"
    # checked before any length
    with pytest.raises(ValueError, match="direction"):
        tw.run_pairs_backtest(*resized(GOOD, "leg2_close", 2), direction=0)


def strided(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize("name", NAMES)
def test_strided_arrays_fail(name):
    args = list(GOOD)
    k = NAMES.index(name)
    args[k] = strided(args[k])
    text = "unexpected error value: NotContiguous" if name in ("entries", "exits") else "numpy array must be contiguous"
    assert engine_failure(lambda: tw.run_pairs_backtest(*args)).startswith(text)
    # bar arrays before the direction, flags after it
    if name in ("entries", "exits"):
        with pytest.raises(ValueError, match="direction"):
            tw.run_pairs_backtest(*args, direction=0)
    else:
        assert engine_failure(lambda: tw.run_pairs_backtest(*args, direction=0)).startswith(text)


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"dynamic_hedge": 1}, TypeError, "argument 'dynamic_hedge': 'int' object cannot be converted to 'PyBool'"),
        ({"hedge_ratio": None}, TypeError, "argument 'hedge_ratio':"),
        ({"symbol": 3}, TypeError, "argument 'symbol':"),
        ({"direction": -2**31 - 1}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_conversion_errors(kw, error, message):
    with pytest.raises(error) as e:
        tw.run_pairs_backtest(*GOOD, **kw)
    assert str(e.value).startswith(message)


def test_leg2_timestamps_must_be_int64():
    args = list(GOOD)
    args[6] = args[6].astype(np.float64)
    with pytest.raises(TypeError, match="^argument 'leg2_timestamps': "):
        tw.run_pairs_backtest(*args)

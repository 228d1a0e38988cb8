"""run_spread_backtest: hand-computed spreads, settlement, square-off, shifted fills, costs, and
every refusal with its text and order."""
import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import flags, engine_failure

DAY = 86_400_000_000_000
NS = 1_000_000_000


def daily(n):
    return np.arange(n, dtype=np.int64) * DAY


def series(*rows):
    return [np.array(r, dtype=np.float64) for r in rows]


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def run(premiums, legs, entries, exits, ts=None, **kw):
    n = len(premiums[0]) if premiums else len(ts)
    ts = daily(n) if ts is None else ts
    return tw.run_spread_backtest(ts, np.zeros(len(ts)), premiums, legs, flags(len(ts), entries),
                                  flags(len(ts), exits), **kw)


CALL_LONG, CALL_SHORT = ("CE", 100.0, 1, 1), ("CE", 110.0, -1, 1)


# ---------------------------------------------------------------------------------------------
# Surface

def test_signature_and_doc():
    assert tw.run_spread_backtest.__text_signature__ == (
        '(timestamps, underlying_close, legs_premiums, leg_configs, entries, exits, config=None, '
        'spread_type="custom", max_loss=None, target_profit=None, leg_expiry_timestamps=None, '
        'legs_open_premiums=None)')
    assert tw.run_spread_backtest.__doc__ == "Run spread backtest (multi-leg options)."
    assert tw.run_spread_backtest.__module__ == "_tarnwick"


# ---------------------------------------------------------------------------------------------
# Hand-computed runs

def test_vertical_debit_spread():
    # 1 % fees on |premium| x quantity per leg. Entry at bar 1: net 12 - 5 = 7, costs 0.17; bar 2:
    # U = 3 - 2 = 1; exit at bar 3: U = 2 - 1 = 1, costs 0.20.
    r = run(series([10, 12, 15, 14, 11], [4, 5, 7, 6, 5]), [CALL_LONG, CALL_SHORT], [1], [3],
            config=cfg(fees=0.01), spread_type="vertical_call")
    e1, e2 = 1000.0 - 0.17, 1000.0 - 0.17 + 1.0
    e3 = e2 - 0.20
    np.testing.assert_allclose(r.equity_curve(), [1000.0, e1, e2, e3, e3], rtol=0, atol=1e-9)
    np.testing.assert_allclose(r.returns(), [0.0, (e1 - 1000) / 1000, (e2 - e1) / e1, (e3 - e2) / e2, 0.0],
                               rtol=0, atol=1e-12)
    dd = (e2 - e3) / e2 * 100
    np.testing.assert_allclose(r.drawdown_curve(), [0.0, 0.017, 0.0, dd, dd], rtol=0, atol=1e-9)
    (t,) = r.trades()
    assert (t.id, t.symbol, t.entry_idx, t.exit_idx, t.size, t.direction) == (1, "SPREAD", 1, 3, 1.0, 1)
    assert (t.entry_time, t.exit_time, t.exit_reason) == (DAY, 3 * DAY, "Signal")
    assert t.entry_price == pytest.approx(7.0, abs=1e-12)
    assert t.exit_price == pytest.approx(8.0, abs=1e-12)
    assert (t.entry_fees, t.exit_fees, t.fees) == pytest.approx((0.17, 0.20, 0.37), abs=1e-12)
    assert t.pnl == pytest.approx(0.63, abs=1e-12)
    assert t.return_pct == pytest.approx(9.0, abs=1e-9)
    assert t.fee_breakdown is None and t.mfe_pnl is None
    assert r.orders() == []
    m = r.metrics
    assert (m.total_trades, m.start_value) == (1, 1000.0)
    assert m.end_value == pytest.approx(e3, abs=1e-9)


def test_iron_condor_credit():
    legs = [("PE", 90.0, 1, 2), ("PE", 95.0, -1, 2), ("CE", 105.0, -1, 2), ("CE", 110.0, 1, 2)]
    prem = series([1.0, 0.8, 0.5, 0.4], [3.0, 2.5, 2.0, 1.0], [3.0, 2.6, 2.2, 1.5], [1.0, 0.9, 0.6, 0.3])
    # Net entry 2 x (1 - 3 - 3 + 1) = -8; U = 1.2, 1.8, 4.4 on bars 1 to 3.
    r = run(prem, legs, [0], [], config=cfg(capital=10000.0), spread_type="IronCondor")
    np.testing.assert_allclose(r.equity_curve(), [10000.0, 10001.2, 10001.8, 10004.4], rtol=0, atol=1e-9)
    (t,) = r.trades()
    assert t.exit_reason == "EndOfData"
    assert (t.entry_price, t.exit_price, t.pnl, t.return_pct) == pytest.approx((-8.0, -3.6, 4.4, 55.0))
    assert r.metrics.total_open_trades == 1

    r = run(prem, legs, [0], [], config=cfg(capital=10000.0), target_profit=1.5)
    (t,) = r.trades()
    assert (t.exit_reason, t.exit_idx) == ("TakeProfit", 2)
    np.testing.assert_allclose(r.equity_curve(), [10000.0, 10001.2, 10001.8, 10001.8], rtol=0, atol=1e-9)


@pytest.mark.parametrize("exits,reason", [([], "StopLoss"), ([3], "Signal")])
def test_short_straddle_max_loss(exits, reason):
    # Two short legs: U = -2 on bars 1 and 2 (at the limit, stays open), -3 on bar 3 (past it).
    legs = [("CE", 100.0, -1, 1), ("PE", 100.0, -1, 1)]
    r = run(series([5, 6, 6, 7], [5, 6, 6, 6]), legs, [0], exits, config=cfg(), max_loss=2.0)
    (t,) = r.trades()
    assert (t.exit_reason, t.exit_idx) == (reason, 3)
    assert t.entry_price == -10.0
    assert t.pnl == -3.0
    assert t.return_pct == pytest.approx(-30.0)  # on |net entry premium|
    np.testing.assert_allclose(r.equity_curve(), [1000.0, 998.0, 998.0, 997.0])


def test_leg_expiry_settlement():
    ts = daily(5)
    # Leg 0 settles at bar 2 (+3 into cash), leg 1 at bar 3 (-4); the spread then closes as
    # Settlement without exit costs; the entry flag at bar 4 is past every expiry and opens nothing.
    r = run(series([10, 11, 13, 14, 15], [4, 5, 6, 8, 9]), [CALL_LONG, CALL_SHORT], [0, 4], [], ts=ts,
            config=cfg(fees=0.01), leg_expiry_timestamps=[int(ts[2]) - 1, int(ts[3])])
    cash0 = 1000.0 - 0.14
    np.testing.assert_allclose(r.equity_curve(), [cash0, cash0, cash0 + 1.0, cash0 - 1.0, cash0 - 1.0],
                               rtol=0, atol=1e-9)
    (t,) = r.trades()
    assert (t.exit_reason, t.exit_idx, t.exit_fees) == ("Settlement", 3, 0.0)
    assert (t.entry_fees, t.fees) == pytest.approx((0.14, 0.14))
    assert t.exit_price == pytest.approx(5.0)  # 13 - 8: settled legs keep their settlement premium
    assert t.pnl == pytest.approx(-1.14)
    assert r.metrics.end_value == pytest.approx(cash0 - 1.0)


def ist_bars(days):
    """UTC nanoseconds of local 15:10, 15:15, ... (count bars) on each (day, count)."""
    out = []
    for day, count in days:
        for k in range(count):
            out.append(((day * 86_400 + 15 * 3600 + 10 * 60 + k * 300) * NS) - tw.IST_OFFSET_NS)
    return np.array(out, dtype=np.int64)


def test_squareoff_with_five_minute_bars():
    # Day 0: 15:10 to 15:30; day 1: only 15:10 (no square-off bar); day 2: 15:10 to 15:30.
    ts = ist_bars([(19000, 5), (19001, 1), (19002, 5)])
    prem = [100.0 + np.arange(len(ts), dtype=np.float64)]
    config = cfg(squareoff_time="15:15", session_tz_offset_ns=tw.IST_OFFSET_NS)
    # Entries at 15:10, 15:15 (a square-off bar: blocked) and 15:20 of day 0.
    r = run(prem, [CALL_LONG], [0, 1, 2], [], ts=ts, config=config)
    got = [(t.id, t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()]
    assert got == [(1, 0, 1, "Squareoff"), (2, 2, 7, "Squareoff")]
    # Without a square-off time nothing is squared off.
    r = run(prem, [CALL_LONG], [0], [], ts=ts, config=cfg(session_tz_offset_ns=tw.IST_OFFSET_NS))
    assert [t.exit_reason for t in r.trades()] == ["EndOfData"]


def test_opening_premiums_in_a_shifted_run():
    close = series([10, 11, 12, 13, 14], [5, 5, 5, 5, 5])
    open_ = series([9, 10.5, 11.5, 12.5, 13.5], [4, 4.5, 4.5, 4.5, 4.5])
    shifted = cfg(fill_timing="next_bar_open")
    r = run(close, [CALL_LONG, CALL_SHORT], [0], [2], config=shifted, legs_open_premiums=open_)
    (t,) = r.trades()
    assert (t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.pnl) == (1, 3, 6.0, 8.0, 2.0)
    np.testing.assert_allclose(r.equity_curve(), [1000.0, 1000.0, 1001.0, 1002.0, 1002.0])
    # Without opening premiums the shifted run fills at the closes of the shifted bars.
    (t,) = run(close, [CALL_LONG, CALL_SHORT], [0], [2], config=cfg(upon_bar_close=False)).trades()
    assert (t.entry_idx, t.entry_price, t.exit_price) == (1, 6.0, 8.0)
    # Unshifted runs ignore them.
    (t,) = run(close, [CALL_LONG, CALL_SHORT], [0], [2], config=cfg(), legs_open_premiums=open_).trades()
    assert (t.entry_idx, t.entry_price) == (0, 5.0)


@pytest.mark.parametrize("shifted", [dict(fill_timing="next_bar_open"), dict(upon_bar_close=False)])
def test_shifted_run_acts_one_bar_late(shifted):
    close, open_ = series([10, 11, 12, 13]), series([9.5, 10.5, 11.5, 12.5])
    config = cfg(**shifted)
    # A flag on bar 0 opens on bar 1 at its opening premium; nothing opens on bar 0.
    r = run(close, [CALL_LONG], [0], [], config=config, legs_open_premiums=open_)
    (t,) = r.trades()
    assert (t.entry_idx, t.entry_price, t.exit_idx, t.exit_price, t.exit_reason) == (1, 10.5, 3, 13.0, "EndOfData")
    np.testing.assert_allclose(r.equity_curve(), [1000.0, 1000.0, 1001.5, 1002.5])
    # A flag on the last bar drops out of the shifted series.
    r = run(close, [CALL_LONG], [3], [], config=config, legs_open_premiums=open_)
    assert r.trades() == [] and r.equity_curve().tolist() == [1000.0] * 4


def test_exit_and_reentry_on_one_bar_and_ids():
    r = run(series([1, 2, 3, 4, 5, 6]), [CALL_LONG], [0, 2, 4], [2, 4], config=cfg())
    trades = r.trades()
    assert [(t.id, t.entry_idx, t.entry_price) for t in trades] == [(1, 0, 1.0), (2, 2, 3.0), (3, 4, 5.0)]
    assert all((t.size, t.direction, t.symbol) == (1.0, 1, "SPREAD") for t in trades)


def test_indian_costs_with_short_and_zero_multipliers():
    legs = [("CE", 100.0, 1, 50), ("PE", 90.0, -2, 25), ("CE", 120.0, 0, 10)]
    prem = series([100, 120], [80, 60], [50, 55])
    r = run(prem, legs, [0], [1], config=cfg(capital=100000.0, fee_segment="NFO-OPT"))
    (t,) = r.trades()
    fb = t.fee_breakdown
    assert set(fb) == {"brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst", "total"}
    # Opening: the long buys N 5000, the short sells N 4000; closing: the long sells N 6000, the
    # short buys N 3000; the zero-multiplier leg never trades. Flat 20 brokerage per counted fill.
    assert fb["brokerage"] == pytest.approx(80.0)
    assert fb["stt"] == pytest.approx(0.0015 * (4000 + 6000))
    assert fb["stamp_duty"] == pytest.approx(0.00003 * (5000 + 3000))
    assert fb["exchange_txn"] == pytest.approx(0.0003553 * 18000)
    assert fb["sebi_fee"] == pytest.approx(0.000001 * 18000)
    assert fb["gst"] == pytest.approx(0.18 * (80 + 0.0003553 * 18000 + 0.000001 * 18000))
    assert fb["total"] == pytest.approx(t.fees)
    assert t.entry_fees == pytest.approx(25.85217 + 31.281736)
    # Every multiplier 0: nothing is charged and there is no breakdown.
    (t,) = run(prem, [("CE", 1.0, 0, 5)] * 3, [0], [1], config=cfg(fee_segment="NFO-OPT")).trades()
    assert (t.fees, t.fee_breakdown) == (0.0, None)


def test_config_none_is_the_default_config():
    prem = series([10, 12, 15, 14, 11], [4, 5, 7, 6, 5])
    a = run(prem, [CALL_LONG, CALL_SHORT], [1], [3])
    b = run(prem, [CALL_LONG, CALL_SHORT], [1], [3], config=tw.BacktestConfig())
    assert np.array_equal(a.equity_curve(), b.equity_curve())
    assert a.metrics.to_dict() == b.metrics.to_dict()
    assert a.metrics.start_value == 100000.0


def test_spread_type_changes_nothing():
    prem = series([10, 12, 15, 14, 11], [4, 5, 7, 6, 5])
    curves = {tuple(run(prem, [CALL_LONG, CALL_SHORT], [1], [3], spread_type=s).equity_curve())
              for s in ("custom", "straddle", "Iron_Condor", "whatever", "")}
    assert len(curves) == 1


def test_option_type_words():
    prem = series([10, 12], [4, 5])
    for words in (("c", "PE"), ("Call", "put"), ("CE", "p")):
        legs = [(words[0], 100.0, 1, 1), (words[1], 90.0, 1, 1)]
        assert len(run(prem, legs, [0], [1]).trades()) == 1


# ---------------------------------------------------------------------------------------------
# Refusals

OK_PREM = series([10, 11, 12, 13], [5, 5, 6, 6])
OK_LEGS = [("CE", 100.0, 1, 1), ("ce", 110.0, -1, 1)]

MIRROR = ("legs_open_premiums must mirror legs_premiums exactly -- same number of legs, "
          "same number of bars per leg")


def call(premiums=None, legs=None, n_entries=4, n_exits=4, ts=None, **kw):
    ts = daily(4) if ts is None else ts
    return tw.run_spread_backtest(ts, np.zeros(4), OK_PREM if premiums is None else premiums,
                                  OK_LEGS if legs is None else legs, flags(n_entries, [0]), flags(n_exits, []),
                                  **kw)


@pytest.mark.parametrize("kw,message", [
    (dict(legs_open_premiums=series([1, 2, 3, 4])), MIRROR),
    (dict(legs_open_premiums=series([1, 2, 3, 4], [1, 2, 3])), MIRROR),
    # The mirror check comes before the flag lengths.
    (dict(legs_open_premiums=[], n_entries=3), MIRROR),
    (dict(n_entries=3), "entries has 3 values but timestamps has 4; every bar needs its own flag"),
    (dict(n_exits=2), "exits has 2 values but timestamps has 4; every bar needs its own flag"),
    # The option type is checked before the leg count.
    (dict(legs=OK_LEGS + [("xyz", 100.0, 1, 1)]),
     "unknown option type xyz for the leg at strike 100; expected one of CE/CALL/C or PE/PUT/P "
     "(case-insensitive). Defaulting would price a put as a call."),
    (dict(legs=[("CE", 100.0, 1, 1), ("Q\"", 102.5, -1, 1)]),
     "unknown option type Q\" for the leg at strike 102.5; expected one of CE/CALL/C or PE/PUT/P "
     "(case-insensitive). Defaulting would price a put as a call."),
    (dict(leg_expiry_timestamps=[1, 2, 3]),
     "leg_expiry_timestamps has 3 entries but there are 2 legs; each leg needs its own expiry, "
     "matched by position. Guessing would settle the wrong leg."),
    (dict(legs=OK_LEGS + [("PE", 90.0, 1, 1)]),
     "leg_configs has 3 legs but legs_premiums has 2 series; each leg needs its own premium series"),
    (dict(premiums=series([10, 11, 12, 13], [5, 5, 6])),
     "legs_premiums[1] has 3 values but timestamps has 4; every premium series needs one value per bar"),
])
def test_refusals(kw, message):
    with pytest.raises(ValueError) as info:
        call(**kw)
    assert str(info.value) == message


def test_longer_flags_are_accepted():
    r = tw.run_spread_backtest(daily(4), np.zeros(4), OK_PREM, OK_LEGS, flags(6, [0, 5]), flags(5, [2]),
                               config=cfg())
    assert [t.pnl for t in r.trades()] == [1.0]


@pytest.mark.parametrize("kw,exc,text", [
    (dict(legs=[("CE", 100.0, 1)]), TypeError, "argument 'leg_configs': "),
    (dict(legs="CE"), TypeError, "argument 'leg_configs': "),
    (dict(legs=[("CE", 100.0, 2**31, 1)]), OverflowError, ""),
    (dict(legs=[("CE", 100.0, 1, -1)]), OverflowError, ""),
    (dict(premiums=[np.arange(4)]), TypeError, "argument 'legs_premiums': "),
    (dict(premiums="ab"), TypeError, "argument 'legs_premiums': "),
    (dict(leg_expiry_timestamps=[1.5, 2]), TypeError, "argument 'leg_expiry_timestamps': "),
    (dict(max_loss="x"), TypeError, "argument 'max_loss': "),
    (dict(spread_type=3), TypeError, "argument 'spread_type': "),
    (dict(config=3), TypeError, "argument 'config': "),
])
def test_conversion_errors(kw, exc, text):
    with pytest.raises(exc) as info:
        call(**kw)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("which", ["timestamps", "underlying_close", "legs_premiums", "legs_open_premiums",
                                   "entries", "exits"])
def test_strided_arrays_fail(which):
    args = dict(timestamps=daily(4), underlying_close=np.zeros(4), legs_premiums=OK_PREM, leg_configs=OK_LEGS,
                entries=flags(4, [0]), exits=flags(4, []), legs_open_premiums=OK_PREM)
    value = args[which]
    strided = lambda a: np.repeat(a, 2)[::2]
    args[which] = [strided(a) for a in value] if isinstance(value, list) else strided(value)
    # Read in place, but a strided array fails as its copy would.
    assert engine_failure(lambda: tw.run_spread_backtest(**args)) == "unexpected error value: NotContiguous"


def test_read_only_and_misaligned_arrays_read_the_same():
    def misaligned(a):
        buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
        out = buf[1:].view(a.dtype)
        out[:] = a
        return out

    ts, prem = daily(5), series([10, 12, 15, 14, 11], [4, 5, 7, 6, 5])
    args = (ts, np.zeros(5), prem, [CALL_LONG, CALL_SHORT], flags(5, [1]), flags(5, [3]))
    want = tw.run_spread_backtest(*args, config=cfg(fees=0.01), legs_open_premiums=prem)
    for transform in (misaligned, lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype)):
        moved = [[transform(s) for s in a] if isinstance(a, list) and isinstance(a[0], np.ndarray)
                 else transform(a) if isinstance(a, np.ndarray) else a for a in args]
        got = tw.run_spread_backtest(*moved, config=cfg(fees=0.01), legs_open_premiums=[transform(s) for s in prem])
        assert np.array_equal(got.equity_curve(), want.equity_curve())

"""Tick and spread runner speed.

Tick: 10,000,000 ticks of a seeded random walk with sparse entry flags, a 5 % stop and a 10 % target,
no time exit, a cooldown of one tick, fees of 0.1 % on every fill. Runs `run_tick_backtest` and
vectorbt's `Portfolio.from_signals` on the last prices (bid = ask = ltp, no slippage; vectorbt gets
the previous tick as each tick's open, so that both fill stops and targets at their levels), checks
that both produce the same trades, and prints the median times after a warm-up call, their ratio and
each call's peak memory growth (measured in a fresh interpreter). Goal: at most 0.05 of vectorbt's
time, and memory growth that follows the trades, not the ticks.

Spread: a four-leg iron condor over 1,000,000 one-minute bars with a daily square-off, a loss limit
and a target. No peer expresses a P&L-only multi-leg account with settlement and square-off, so the
floor is what NumPy takes to copy the four premium series and write three float64 series of the
same length. Goals: at most 3x that floor, and peak memory growth under one copy of the premiums plus
48 bytes per bar.

vectorbt is not a dependency of the project; it lives in the bench environment. Without it the
tick comparison says so and is skipped. Run with
`PYTHONPATH=build/dev .venv-bench/bin/python bench/spread_tick.py`.
"""
import sys

import numpy as np

from measure import interleaved_medians, median_time, peak_memory_mib

TICKS = 10_000_000
BARS = 1_000_000
FEES = 0.001
CAPITAL = 1_000_000.0
STOP_PCT = 5.0
TARGET_PCT = 10.0
REPEAT = 5
SPREAD_REPEAT = 21
IST_OFFSET_NS = 19_800_000_000_000


def make_ticks(n=TICKS, seed=11):
    rng = np.random.default_rng(seed)
    ltp = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0004, n)))
    timestamps = 1_700_000_000_000_000_000 + np.arange(n, dtype=np.int64) * 100_000_000
    entries = np.zeros(n, dtype=bool)
    entries[rng.choice(n - 1, size=n // 20_000, replace=False)] = True
    exits = np.zeros(n, dtype=bool)
    zeros = np.zeros(n)
    return timestamps, ltp, entries, exits, zeros


def run_tick(tw, ticks):
    ts, ltp, entries, exits, zeros = ticks
    return tw.run_tick_backtest(ts, ltp, ltp, ltp, zeros, zeros, zeros, entries, exits,
                                initial_capital=CAPITAL, fees=FEES, stop_loss_pct=STOP_PCT,
                                take_profit_pct=TARGET_PCT, max_hold_seconds=0, entry_cooldown_ticks=1)


def run_tick_vectorbt(vbt, ticks):
    _, ltp, entries, exits, _ = ticks
    open_ = np.empty_like(ltp)
    open_[0] = ltp[0]
    open_[1:] = ltp[:-1]
    return vbt.Portfolio.from_signals(ltp, entries, exits, size=1.0, init_cash=CAPITAL, fees=FEES,
                                      sl_stop=STOP_PCT / 100.0, tp_stop=TARGET_PCT / 100.0, direction="longonly",
                                      open=open_, high=np.maximum(open_, ltp), low=np.minimum(open_, ltp))


def make_spread(n=BARS, seed=5):
    rng = np.random.default_rng(seed)
    # One-minute bars, six hours a day from 09:15 local time, so every day has a 15:15 bar.
    day = np.arange(n, dtype=np.int64) // 360
    minute = np.arange(n, dtype=np.int64) % 360
    local_s = (19_000 + day) * 86_400 + 9 * 3_600 + 15 * 60 + minute * 60
    timestamps = local_s * 1_000_000_000 - IST_OFFSET_NS
    underlying = 20_000.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, n)))
    premiums = [base * np.exp(np.cumsum(rng.normal(0.0, 0.002, n))) for base in (40.0, 120.0, 110.0, 35.0)]
    entries = np.zeros(n, dtype=bool)
    entries[minute == 5] = True
    exits = np.zeros(n, dtype=bool)
    exits[minute == 200] = True
    legs = [("PE", 19_500.0, 1, 50), ("PE", 19_800.0, -1, 50), ("CE", 20_200.0, -1, 50), ("CE", 20_500.0, 1, 50)]
    return timestamps, underlying, premiums, legs, entries, exits


def run_spread(tw, spread):
    ts, underlying, premiums, legs, entries, exits = spread
    config = tw.BacktestConfig(initial_capital=CAPITAL, fee_segment="NFO-OPT", squareoff_time="15:15",
                               session_tz_offset_ns=IST_OFFSET_NS)
    return tw.run_spread_backtest(ts, underlying, premiums, legs, entries, exits, config=config,
                                  spread_type="iron_condor", max_loss=5_000.0, target_profit=5_000.0)


def numpy_floor(spread):
    _, _, premiums, _, _, _ = spread
    n = len(premiums[0])
    copies = [p.copy() for p in premiums]
    outs = [np.empty(n) for _ in range(3)]
    for k, out in enumerate(outs):
        np.copyto(out, copies[k])
    return outs


def load_tarnwick():
    import _tarnwick

    return _tarnwick


def load_vectorbt():
    import vectorbt

    return vectorbt


def check_same_ticks(result, pf, n):
    """Same trades: entry and exit ticks, fill prices and fees (vectorbt keeps the last trade
    open where the tick runner closes it on the last tick)."""
    ours = result.trades()
    rec = pf.trades.records
    if len(ours) != len(rec):
        sys.exit(f"tick trade counts differ: {len(ours)} vs {len(rec)}")
    cols = {
        "entry_idx": np.array([t.entry_idx for t in ours]),
        "exit_idx": np.array([t.exit_idx for t in ours]),
        "entry_price": np.array([t.entry_price for t in ours]),
        "entry_fees": np.array([t.entry_fees for t in ours]),
    }
    for name, values in cols.items():
        if not np.array_equal(values, rec[name].to_numpy()):
            sys.exit(f"tick trades differ in {name}")
    closed = rec["status"].to_numpy() == 1
    for name, attr in (("exit_price", "exit_price"), ("exit_fees", "exit_fees"), ("pnl", "pnl")):
        ours_closed = np.array([getattr(t, attr) for t in ours])[closed]
        if not np.allclose(ours_closed, rec[name].to_numpy()[closed], rtol=1e-12, atol=1e-9):
            sys.exit(f"tick trades differ in {name}")
    reasons = {}
    for t in ours:
        reasons[t.exit_reason] = reasons.get(t.exit_reason, 0) + 1
    print(f"same {len(ours)} trades (entry/exit ticks, prices, fees and pnl of closed trades equal); "
          f"exit reasons {reasons}")


def bench_ticks(tw):
    try:
        vbt = load_vectorbt()
    except ImportError:
        print("vectorbt is not installed here (`make bench` installs it in .venv-bench); tick comparison skipped.")
        return
    ticks = make_ticks()
    print(f"tick: {TICKS:,} ticks, {int(ticks[2].sum())} entry flags, stop {STOP_PCT} %, target {TARGET_PCT} %")
    result = run_tick(tw, ticks)
    pf = run_tick_vectorbt(vbt, ticks)  # warm-up: numba compiles here
    check_same_ticks(result, pf, TICKS)
    t_ours = median_time(lambda: run_tick(tw, ticks), REPEAT)
    t_theirs = median_time(lambda: run_tick_vectorbt(vbt, ticks), repeat=3)
    print(f"run_tick_backtest:               {t_ours * 1e3:9.2f} ms")
    print(f"vectorbt Portfolio.from_signals: {t_theirs * 1e3:9.2f} ms (after warm-up)")
    print(f"tick time ratio ours/vectorbt: {t_ours / t_theirs:.4f} (goal <= 0.05)")
    m_ours = peak_memory_mib("spread_tick", "make_ticks", "load_tarnwick", "run_tick")
    m_theirs = peak_memory_mib("spread_tick", "make_ticks", "load_vectorbt", "run_tick_vectorbt")
    print(f"tick peak memory growth of one call: ours {m_ours:.1f} MiB ({len(result.trades())} trades), "
          f"vectorbt {m_theirs:.1f} MiB")


def bench_spread(tw):
    spread = make_spread()
    result = run_spread(tw, spread)
    print(f"spread: {BARS:,} bars, 4 legs, {result.metrics.total_trades} trades")
    t_ours, t_floor = interleaved_medians([lambda: run_spread(tw, spread), lambda: numpy_floor(spread)],
                                          SPREAD_REPEAT)
    print(f"run_spread_backtest:              {t_ours * 1e3:8.2f} ms (median of {SPREAD_REPEAT}, interleaved)")
    print(f"numpy copy 4 series + write 3:    {t_floor * 1e3:8.2f} ms")
    print(f"spread time ratio ours/floor: {t_ours / t_floor:.2f} (goal <= 3)")
    m_ours = peak_memory_mib("spread_tick", "make_spread", "load_tarnwick", "run_spread")
    budget = (4 * 8 + 48) * BARS / 2**20
    print(f"spread peak memory growth of one call: {m_ours:.1f} MiB (budget {budget:.1f} MiB: one premium "
          f"copy plus 48 bytes per bar)")


def main() -> None:
    tw = load_tarnwick()
    bench_spread(tw)
    bench_ticks(tw)


if __name__ == "__main__":
    main()

"""Single-instrument backtest speed against vectorbt.

1,000,000 one-minute bars of a seeded random walk, a sparse moving-average crossover (50/200),
fees of 0.1 % on every fill, all capital in each trade, fills at the signal bar's close. Runs
`run_single_backtest` and vectorbt's `Portfolio.from_signals` on the same arrays, checks that both
produce the same trades (entry and exit bar, size), and prints the median times after a warm-up
call (so vectorbt's compilation is excluded), their ratio, and each call's peak memory growth
measured in a fresh interpreter.

vectorbt is not a dependency of the project: install it by hand into the environment that runs
this script (`.venv/bin/pip install vectorbt`). Without it the script says so and exits.
Run with `PYTHONPATH=build/dev .venv/bin/python bench/single_backtest.py`.
"""
import sys

import numpy as np

from measure import median_time, peak_memory_mib

N = 1_000_000
FEES = 0.001
CAPITAL = 100_000.0
REPEAT = 7


def make_data(n=N, seed=7):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    open_ = np.empty(n)
    open_[0] = close[0]
    open_[1:] = close[:-1]
    spread = np.abs(rng.normal(0.0, 0.0005, n)) * close
    high = np.maximum(open_, close) + spread
    low = np.minimum(open_, close) - spread
    volume = rng.uniform(1_000.0, 5_000.0, n)
    timestamps = (1_700_000_000 + np.arange(n, dtype=np.int64) * 60) * 1_000_000_000

    def sma(x, k):
        c = np.cumsum(np.insert(x, 0, 0.0))
        out = np.full(len(x), np.nan)
        out[k - 1:] = (c[k:] - c[:-k]) / k
        return out

    above = sma(close, 50) > sma(close, 200)
    entries = np.zeros(n, dtype=bool)
    exits = np.zeros(n, dtype=bool)
    entries[1:] = above[1:] & ~above[:-1]
    exits[1:] = ~above[1:] & above[:-1]
    return timestamps, open_, high, low, close, volume, entries, exits


def run_tarnwick(tw, data):
    ts, o, h, l, c, v, e, x = data
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)
    return tw.run_single_backtest(ts, o, h, l, c, v, e, x, config=config)


def run_vectorbt(vbt, data):
    _, _, _, _, c, _, e, x = data
    return vbt.Portfolio.from_signals(c, e, x, init_cash=CAPITAL, fees=FEES, size=np.inf, direction="longonly")


def trades_tarnwick(result):
    trades = result.trades()
    return (
        np.array([t.entry_idx for t in trades]),
        np.array([t.exit_idx for t in trades]),
        np.array([t.size for t in trades]),
    )


def trades_vectorbt(pf):
    rec = pf.trades.records
    return rec["entry_idx"].to_numpy(), rec["exit_idx"].to_numpy(), rec["size"].to_numpy()


def load_tarnwick():
    import _tarnwick

    return _tarnwick


def load_vectorbt():
    import vectorbt

    return vectorbt


def main() -> None:
    try:
        vbt = load_vectorbt()
    except ImportError:
        print("vectorbt is not installed; install it by hand to run this comparison "
              "(.venv/bin/pip install vectorbt). Nothing measured.")
        return
    tw = load_tarnwick()
    data = make_data()
    print(f"{N:,} bars, {int(data[6].sum())} entry and {int(data[7].sum())} exit signals, fees {FEES}")

    result = run_tarnwick(tw, data)
    pf = run_vectorbt(vbt, data)  # warm-up: numba compiles here

    # Same trades on a configuration both express: all capital, fees on notional, close fills,
    # the last open trade closed (ours) or marked (theirs) on the last bar.
    ours, theirs = trades_tarnwick(result), trades_vectorbt(pf)
    if len(ours[0]) != len(theirs[0]):
        sys.exit(f"trade counts differ: {len(ours[0])} vs {len(theirs[0])}")
    if not (np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1], theirs[1])):
        sys.exit("trade entry/exit bars differ")
    if not np.allclose(ours[2], theirs[2], rtol=1e-9, atol=0.0):
        worst = np.max(np.abs(ours[2] / theirs[2] - 1.0))
        sys.exit(f"trade sizes differ (worst relative difference {worst:.3g})")
    final_ours = result.metrics.end_value
    final_theirs = float(pf.final_value())
    print(f"same {len(ours[0])} trades (entry/exit bars equal, sizes within 1e-9 relative); "
          f"final value {final_ours:,.4f} vs {final_theirs:,.4f}")

    t_ours = median_time(lambda: run_tarnwick(tw, data), REPEAT)
    t_theirs = median_time(lambda: run_vectorbt(vbt, data), REPEAT)
    print(f"run_single_backtest:            {t_ours * 1e3:8.2f} ms (median of {REPEAT})")
    print(f"vectorbt Portfolio.from_signals: {t_theirs * 1e3:8.2f} ms (median of {REPEAT}, after warm-up)")
    print(f"time ratio ours/vectorbt: {t_ours / t_theirs:.3f} (goal <= 0.5); ours per bar {t_ours / N * 1e9:.1f} ns")

    m_ours = peak_memory_mib("single_backtest", "make_data", "load_tarnwick", "run_tarnwick")
    m_theirs = peak_memory_mib("single_backtest", "make_data", "load_vectorbt", "run_vectorbt")
    print(f"peak memory growth of one call: ours {m_ours:.1f} MiB, vectorbt {m_theirs:.1f} MiB")


if __name__ == "__main__":
    main()

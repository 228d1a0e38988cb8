"""Portfolio, basket and multi-strategy runner speed.

1. run_portfolio_backtest against vectorbt's `Portfolio.from_signals(..., cash_sharing=True,
   group_by=True)`: 500 instruments x 100,000 bars of seeded random walks, sparse round trips whose
   signal bars never coincide across instruments, fees of 0.1 %, allocation "full" (vectorbt:
   size=np.inf), fills at the close. Checks that both make the same trades (instrument, entry and
   exit bar, size), then prints the median times (vectorbt after a warm-up call that compiles it),
   their ratio (goal <= 0.05), the cost of 500 more instruments that never signal (goal < 5 %) and
   the peak memory growth of a first call measured in a fresh interpreter (goal < 3 bytes per
   instrument-bar + 40 bytes per bar).
2. run_basket_backtest over 20 instruments x 1,000,000 bars against the time NumPy takes to read
   the closes and flags once (goal <= 3x).
3. run_multi_backtest with 10 strategies combined ("majority") against one run_single_backtest on
   the same bars (goal <= 1.5x).

vectorbt is not a dependency of the project; run this script with an interpreter that has it:
`PYTHONPATH=build/dev .venv-bench/bin/python bench/portfolio.py`. Without vectorbt the script says
so and exits.
"""
import os
import subprocess
import sys

import numpy as np

from measure import interleaved_medians, median_time

N_INSTRUMENTS = 500
N_BARS = 100_000
ROUND_TRIPS = 4  # per instrument
FEES = 0.001
CAPITAL = 100_000.0
REPEAT = 5
DAY = 86_400_000_000_000


def make_portfolio_data(n_instruments=N_INSTRUMENTS, n_bars=N_BARS, silent=0, seed=11):
    """Closes (bars x instruments, Fortran order so each column is contiguous), entry and exit
    flags of the same layout, and timestamps. Every signalling instrument makes ROUND_TRIPS round
    trips of 1 to 300 bars on signal bars no other instrument uses (so trades often overlap and a
    later entry finds the pool empty); `silent` instruments more never signal."""
    rng = np.random.default_rng(seed)
    total = n_instruments + silent
    close = np.empty((n_bars, total), order="F")
    for i in range(total):  # column by column: no temporaries of the whole panel
        close[:, i] = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n_bars)))
    entries = np.zeros((n_bars, total), dtype=bool, order="F")
    exits = np.zeros((n_bars, total), dtype=bool, order="F")
    used = np.zeros(n_bars, dtype=bool)
    span = n_bars // ROUND_TRIPS
    for i in range(n_instruments):
        for k in range(ROUND_TRIPS):
            while True:
                e = int(rng.integers(k * span, (k + 1) * span - 301))
                x = e + int(rng.integers(1, 301))
                if not used[e] and not used[x]:
                    break
            used[e] = used[x] = True
            entries[e, i] = True
            exits[x, i] = True
    timestamps = np.arange(n_bars, dtype=np.int64) * DAY
    return timestamps, close, entries, exits


def instruments_of(data):
    ts, close, entries, exits = data
    volume = np.ones(close.shape[0])
    out = []
    for i in range(close.shape[1]):
        c = close[:, i]
        out.append((ts, c, c, c, c, volume, entries[:, i], exits[:, i], 1, 1.0, f"S{i}"))
    return out


def run_tarnwick(tw, instruments):
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)
    return tw.run_portfolio_backtest(instruments, config, "full")


def run_vectorbt(vbt, data):
    _, close, entries, exits = data
    return vbt.Portfolio.from_signals(close, entries, exits, init_cash=CAPITAL, fees=FEES, size=np.inf,
                                      direction="longonly", cash_sharing=True, group_by=True)


def trades_tarnwick(result):
    rows = [(int(t.symbol[1:]), t.entry_idx, t.exit_idx, t.size) for t in result.result.trades()]
    rows.sort(key=lambda r: r[1])
    return np.array(rows, dtype=np.float64).reshape(-1, 4)


def trades_vectorbt(pf):
    rec = pf.trades.records
    rows = np.column_stack([rec["col"], rec["entry_idx"], rec["exit_idx"], rec["size"]]).astype(np.float64)
    return rows[np.argsort(rows[:, 1], kind="stable")]


def make_instruments():
    return instruments_of(make_portfolio_data())


def load_tarnwick():
    import _tarnwick

    return _tarnwick


# The growth of a first call above the resident size before it: the high-water mark is restarted
# (clear_refs) after the data is built, so neither the data's temporaries nor memory kept from an
# earlier call hide or inflate it.
PEAK_CODE = """
import sys
sys.path[:0] = {path!r}
import portfolio as b
instruments = b.make_instruments()
tw = b.load_tarnwick()
status = lambda key: int(open('/proc/self/status').read().split(key + ':')[1].split()[0])
open('/proc/self/clear_refs', 'w').write('5')
base = status('VmRSS')
b.run_tarnwick(tw, instruments)
print((status('VmHWM') - base) * 1024)
"""


def peak_memory_bytes():
    path = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    out = subprocess.run([sys.executable, "-c", PEAK_CODE.format(path=path)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip().splitlines()[-1])


def bench_portfolio(tw, vbt):
    data = make_portfolio_data()
    instruments = instruments_of(data)
    print(f"portfolio: {N_INSTRUMENTS} instruments x {N_BARS:,} bars, {int(data[2].sum())} entry signals, fees {FEES}")
    result = run_tarnwick(tw, instruments)
    pf = run_vectorbt(vbt, data)  # warm-up: numba compiles here
    ours, theirs = trades_tarnwick(result), trades_vectorbt(pf)
    if ours.shape != theirs.shape:
        sys.exit(f"trade counts differ: {len(ours)} vs {len(theirs)}")
    if not np.array_equal(ours[:, :3], theirs[:, :3]):
        sys.exit("trade instruments or entry/exit bars differ")
    if not np.allclose(ours[:, 3], theirs[:, 3], rtol=1e-9, atol=0.0):
        sys.exit(f"trade sizes differ (worst relative {np.max(np.abs(ours[:, 3] / theirs[:, 3] - 1)):.3g})")
    print(f"  same {len(ours)} trades (instrument, entry/exit bars equal, sizes within 1e-9 relative); final value "
          f"{result.metrics.end_value:,.4f} vs {float(pf.final_value()):,.4f}")

    t_ours = median_time(lambda: run_tarnwick(tw, instruments), REPEAT)
    t_theirs = median_time(lambda: run_vectorbt(vbt, data), 3)
    print(f"  run_portfolio_backtest:          {t_ours * 1e3:9.2f} ms (median of {REPEAT})")
    print(f"  vectorbt Portfolio.from_signals: {t_theirs * 1e3:9.2f} ms (median of 3, after warm-up)")
    print(f"  time ratio ours/vectorbt: {t_ours / t_theirs:.4f} (goal <= 0.05)")
    del pf, data

    more = instruments_of(make_portfolio_data(silent=N_INSTRUMENTS))
    base = more[:N_INSTRUMENTS]
    t_base, t_more = interleaved_medians([lambda: run_tarnwick(tw, base), lambda: run_tarnwick(tw, more)], 2 * REPEAT)
    print(f"  with {N_INSTRUMENTS} more instruments that never signal: {t_base * 1e3:.2f} -> {t_more * 1e3:.2f} ms, "
          f"+{(t_more / t_base - 1) * 100:.1f} % (goal < 5 %)")
    del more, base

    grown = peak_memory_bytes()
    budget = 3 * N_INSTRUMENTS * N_BARS + 40 * N_BARS
    print(f"  peak memory growth of a first call: {grown / 2**20:.1f} MiB = "
          f"{grown / (N_INSTRUMENTS * N_BARS):.2f} bytes per instrument-bar (goal < {budget / 2**20:.1f} MiB)")


def bench_basket(tw, n_instruments=20, n_bars=1_000_000):
    rng = np.random.default_rng(5)
    ts = np.arange(n_bars, dtype=np.int64) * 60_000_000_000
    volume = np.ones(n_bars)
    instruments = []
    for i in range(n_instruments):
        c = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n_bars)))
        e = rng.random(n_bars) < 0.001
        x = rng.random(n_bars) < 0.001
        instruments.append((ts, c, c, c, c, volume, e, x, 1, 1.0, f"B{i}"))
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)

    def numpy_read():
        s = 0.0
        for inst in instruments:
            s += inst[4].sum() + np.count_nonzero(inst[6]) + np.count_nonzero(inst[7])
        return s

    run = lambda: tw.run_basket_backtest(instruments, config, "any")  # noqa: E731
    r = run()
    numpy_read()
    t_ours, t_np = interleaved_medians([run, numpy_read], REPEAT)
    print(f"basket: {n_instruments} instruments x {n_bars:,} bars, {len(r.trades())} trades: "
          f"{t_ours * 1e3:.2f} ms; NumPy reading closes and flags once {t_np * 1e3:.2f} ms; "
          f"ratio {t_ours / t_np:.2f} (goal <= 3)")


def bench_multi(tw, n_strategies=10, n_bars=1_000_000):
    rng = np.random.default_rng(9)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n_bars)))
    bars = (np.arange(n_bars, dtype=np.int64) * 60_000_000_000, close, close * 1.001, close * 0.999, close,
            np.ones(n_bars))
    base_e = rng.random(n_bars) < 0.002
    base_x = rng.random(n_bars) < 0.002
    strategies = []
    for k in range(n_strategies):
        e = base_e | (rng.random(n_bars) < 0.001)
        x = base_x | (rng.random(n_bars) < 0.001)
        strategies.append((e, x, 1, 1.0, f"s{k}"))
    # The same run as one single backtest on the voted flags: more than half of the entries, any exit.
    voted_e = np.sum([s[0] for s in strategies], axis=0) > n_strategies // 2
    voted_x = np.any([s[1] for s in strategies], axis=0)
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)
    multi = lambda: tw.run_multi_backtest(*bars, strategies, config, "majority")  # noqa: E731
    single = lambda: tw.run_single_backtest(*bars, voted_e, voted_x, symbol="s0", config=config)  # noqa: E731
    r, one = multi(), single()
    if [repr(t) for t in r.trades()] != [repr(t) for t in one.trades()]:
        sys.exit("the combined run and the single run on the voted flags differ")
    t_multi, t_single = interleaved_medians([multi, single], REPEAT)
    print(f"multi: {n_strategies} strategies combined over {n_bars:,} bars, {len(r.trades())} trades: "
          f"{t_multi * 1e3:.2f} ms; run_single_backtest on the voted flags {t_single * 1e3:.2f} ms; "
          f"ratio {t_multi / t_single:.2f} (goal <= 1.5)")


def main() -> None:
    tw = load_tarnwick()

    try:
        import vectorbt as vbt
    except ImportError:
        vbt = None
    if vbt is None:
        print("vectorbt is not installed; run this script with an interpreter that has it "
              "(PYTHONPATH=build/dev .venv-bench/bin/python bench/portfolio.py). Portfolio comparison skipped.")
    else:
        bench_portfolio(tw, vbt)
    bench_basket(tw)
    bench_multi(tw)


if __name__ == "__main__":
    main()

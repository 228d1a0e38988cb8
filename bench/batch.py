"""Batch parameter sweep: scaling over workers, and speed against vectorbt.

1,000 `BatchSingleItem`s of a moving-average crossover sweep (fast 2..41, slow fast+3..fast+402 bars;
trade counts from a few hundred to several thousand) over 100,000 one-minute bars of a seeded
random walk, fees 0.1 %, all capital per trade, fills at the signal bar's close.

1. The batch runs in child processes whose CPU affinity allows 1, 2, 4 and all CPUs (the pool sizes
   itself by the mask), one call per fresh process: a sweep's results are new memory, so every call
   measured is a cold one (a repeated call in one process could reuse the memory the previous
   results gave back, more so on worker threads than on the main one, which would flatter the
   larger worker counts). Each child reports its wall time, its peak memory growth over the call
   and a hash of every item's curves and trades; every child must return bit-identical results.
   Times are the best of 3 children per mask, as the machine may be shared. Printed: speed-up over
   one worker, parallel efficiency (speed-up / workers), the CPU time the call used (user + system,
   all threads: when it stays flat as workers are added, the items do not slow each other down, and
   an efficiency below 1 comes from CPUs that other processes hold), and the peak memory growth
   against the results' own curves (24 bytes per bar per item: equity, drawdown, returns).
2. vectorbt's column-wise `Portfolio.from_signals` runs the same sweep (1,000 signal columns against
   the one close series), timed after a warm-up call that compiles it; its trades are checked against
   ours on a few columns, and the time ratio is printed.

vectorbt is not a dependency of the project: run this script with an interpreter that has it, e.g.
`PYTHONPATH=build/dev .venv-bench/bin/python bench/batch.py`. Without vectorbt the scaling part
still runs and the comparison says it was skipped.
"""
import hashlib
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from single_backtest import make_bars as single_run_bars

N = 100_000
ITEMS = 1_000
FEES = 0.001
CAPITAL = 100_000.0
CHILDREN = 3


def make_bars():
    """The single-run benchmark's random walk, N bars of it."""
    return single_run_bars(N)


def windows(k):
    fast = 2 + k % 40
    return fast, fast + 3 + (k * 37) % 400


def sweep_signals(close, items=ITEMS):
    """Per item: (label, entries, exits) of its crossover."""
    csum = np.cumsum(np.insert(close, 0, 0.0))
    cache = {}

    def sma(k):
        if k not in cache:
            out = np.full(len(close), np.nan)
            out[k - 1:] = (csum[k:] - csum[:-k]) / k
            cache[k] = out
        return cache[k]

    out = []
    for k in range(items):
        fast, slow = windows(k)
        above = sma(fast) > sma(slow)
        entries = np.zeros(len(close), dtype=bool)
        exits = np.zeros(len(close), dtype=bool)
        entries[1:] = above[1:] & ~above[:-1]
        exits[1:] = ~above[1:] & above[:-1]
        out.append((f"sma{fast}x{slow}#{k}", entries, exits))
    return out


def result_hash(results):
    """sha256 over every item's id, curves and trades (entry/exit bars, prices, size, pnl, fees)."""
    h = hashlib.sha256()
    for item_id, r in results:
        h.update(item_id.encode())
        for curve in (r.equity_curve(), r.drawdown_curve(), r.returns()):
            h.update(curve.tobytes())
        rows = [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.size, t.pnl, t.fees) for t in r.trades()]
        h.update(np.array(rows, dtype=np.float64).tobytes())
    return h.hexdigest()


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def rss_kib(field):
    with open("/proc/self/status") as f:
        return int(f.read().split(field + ":")[1].split()[0])


# ---------------------------------------------------------------------------------------------
# Child: one batch configuration under the affinity mask it was started with.

def child():
    import _tarnwick as tw

    bars = make_bars()
    items = [tw.BatchSingleItem(label, e, x) for label, e, x in sweep_signals(bars[4])]
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current resident size
    base = rss_kib("VmRSS")
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    results = tw.batch_single_backtest(*bars, items, config=config)
    elapsed, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    peak_mib = (rss_kib("VmHWM") - base) / 1024.0
    print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "time": elapsed, "cpu": cpu, "peak_mib": peak_mib,
                      "hash": result_hash(results), "trades": sum(len(r.trades()) for _, r in results)}))


def run_child(cpus):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], capture_output=True, text=True,
                         check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# vectorbt

def run_vectorbt(vbt, close, entries, exits):
    return vbt.Portfolio.from_signals(close[:, None], entries, exits, init_cash=CAPITAL, fees=FEES, size=np.inf,
                                      direction="longonly")


def compare_with_vectorbt(one_worker_s, all_workers_s):
    try:
        import vectorbt as vbt
    except ImportError:
        print("vectorbt is not installed in this interpreter; comparison skipped "
              "(run with .venv-bench/bin/python).")
        return
    import _tarnwick as tw

    bars = make_bars()
    close = bars[4]
    signals = sweep_signals(close)
    entries = np.column_stack([e for _, e, _ in signals])
    exits = np.column_stack([x for _, _, x in signals])
    del signals
    run_vectorbt(vbt, close[:2_000], entries[:2_000, :2], exits[:2_000, :2])  # warm-up: numba compiles
    t0 = time.perf_counter()
    pf = run_vectorbt(vbt, close, entries, exits)
    t_vbt = time.perf_counter() - t0

    # Same trades on a few columns (a configuration both express).
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=FEES)
    records = pf.trades.records
    for col in (0, 1, ITEMS // 2, ITEMS - 1):
        ours = tw.run_single_backtest(*bars, np.ascontiguousarray(entries[:, col]),
                                      np.ascontiguousarray(exits[:, col]), config=config).trades()
        theirs = records[records["col"] == col]
        same = (len(ours) == len(theirs)
                and np.array_equal([t.entry_idx for t in ours], theirs["entry_idx"].to_numpy())
                and np.array_equal([t.exit_idx for t in ours], theirs["exit_idx"].to_numpy())
                and np.allclose([t.size for t in ours], theirs["size"].to_numpy(), rtol=1e-9, atol=0.0))
        if not same:
            sys.exit(f"column {col}: trades differ from vectorbt's")
    print(f"vectorbt Portfolio.from_signals, {ITEMS} columns: {t_vbt:8.2f} s (after warm-up); "
          "trades equal on the checked columns")
    print(f"time ratio ours/vectorbt: one worker {one_worker_s / t_vbt:.3f} (goal <= 0.1), "
          f"all workers {all_workers_s / t_vbt:.3f}")


# ---------------------------------------------------------------------------------------------

def main():
    allowed = sorted(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4) if c <= len(allowed)} | {len(allowed)})
    curves_mib = 24.0 * N * ITEMS / 2**20
    print(f"{ITEMS} items x {N:,} bars, fees {FEES}; results' curves {curves_mib:,.0f} MiB")
    print(f"{'workers':>7} {'time s':>8} {'speed-up':>8} {'efficiency':>10} {'CPU s':>7} {'peak MiB':>9} "
          f"{'peak/curves':>11}")
    rows = []
    for count in counts:
        runs = [run_child(set(allowed[:count])) for _ in range(CHILDREN)]
        best = min(runs, key=lambda r: r["time"])
        row = dict(best, peak_mib=max(r["peak_mib"] for r in runs), hashes={r["hash"] for r in runs})
        rows.append(row)
        speedup = rows[0]["time"] / row["time"]
        print(f"{row['cpus']:>7} {row['time']:>8.3f} {speedup:>8.2f} {speedup / row['cpus']:>10.2f} {row['cpu']:>7.2f} "
              f"{row['peak_mib']:>9.0f} {row['peak_mib'] / curves_mib:>11.3f}")
    hashes = set().union(*(row["hashes"] for row in rows))
    if len(hashes) != 1:
        sys.exit("results differ between worker counts")
    print(f"every child returned bit-identical results ({rows[0]['trades']:,} trades in all; "
          f"sha256 {rows[0]['hash'][:16]}...)")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} (other processes share the CPUs)")
    compare_with_vectorbt(rows[0]["time"], rows[-1]["time"])


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()

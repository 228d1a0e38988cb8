"""A parameter sweep across machines: a grid of moving-average crossovers split into partitions,
each partition run as one `batch_single_backtest` on a Dask worker, the metrics of every run
gathered with its parameters into one pandas DataFrame.

    python examples/distributed_sweep.py                        # a LocalCluster on this machine
    python examples/distributed_sweep.py tcp://10.0.0.5:8786    # the scheduler of a running cluster
    python examples/distributed_sweep.py --data bars.npz ...    # bars every worker reads itself
    python examples/distributed_sweep.py --out rows.csv ...     # every row saved, not only the best ten

Each worker, and the scheduler (it unpacks the tasks), needs NumPy and `_tarnwick` importable (the
same build on every machine: the sweep's figures are then bit-identical across machines), and Dask.
Only arrays, parameters and plain dictionaries cross process boundaries; each worker builds its own
configuration and items, and the module's own worker pool runs a partition's backtests in parallel
on that machine's cores.

Run it from a checkout with `PYTHONPATH=build/dev .venv/bin/python examples/distributed_sweep.py`
after `make test` (which installs Dask and pandas), or install them: pip install "dask[distributed]" pandas.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import threading
from collections.abc import Mapping, Sequence
from pathlib import Path

import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster, get_worker, wait

import _tarnwick as tw

COLUMNS = ("timestamps", "open", "high", "low", "close", "volume")
Bars = Mapping[str, np.ndarray]
# What the command line sweeps: (fast, slow) window pairs and the configuration of every run.
GRID = [(fast, slow) for fast in range(5, 60, 5) for slow in range(20, 240, 20) if fast < slow]
CONFIG = {"fees": 0.001}


def generated_bars(n: int = 2_000, seed: int = 11) -> dict[str, np.ndarray]:
    """Seeded hourly bars of a random walk, in the dtypes the module takes."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.004, n)))
    spread = np.abs(rng.normal(0.0, 0.002, n)) * close
    timestamps = 1_700_000_000_000_000_000 + np.arange(n, dtype=np.int64) * 3_600_000_000_000
    return {"timestamps": timestamps, "open": np.r_[close[0], close[:-1]], "high": close + spread,
            "low": close - spread, "close": close, "volume": np.full(n, 1_000.0)}


def read_bars(path: str) -> dict[str, np.ndarray]:
    """Bars from an .npz file with one array per column, in the dtypes the module takes."""
    with np.load(path) as data:
        return {c: np.ascontiguousarray(data[c], dtype=np.int64 if c == "timestamps" else np.float64)
                for c in COLUMNS}


def load_bars(path: str) -> dict[str, np.ndarray]:
    """The bars of an .npz file, read once per worker and kept there while the file is unchanged.

    The cache hangs on the worker object, not on this module: run as a script, this module's
    functions travel by value with every task, so a cache of theirs would start empty each time.
    """
    try:
        worker = get_worker()
    except ValueError:  # called outside a worker: nothing outlives the call to cache on
        return read_bars(path)
    stat = os.stat(path)
    name, stamp = os.path.abspath(path), (stat.st_mtime_ns, stat.st_size)
    store = vars(worker).setdefault("tarnwick_sweep_bars", {"lock": threading.Lock(), "bars": {}})
    with store["lock"]:  # a worker with several threads still reads a file once
        cache = store["bars"]
        if cache.get(name, (None,))[0] != stamp:  # new, or rewritten since: its old bars go
            cache.pop(name, None)
            cache[name] = (stamp, read_bars(path))
            while len(cache) > 4:  # the file read longest ago goes first
                del cache[next(iter(cache))]
        return cache[name][1]


def crossover_signals(close: np.ndarray, fast: int, slow: int) -> tuple[np.ndarray, np.ndarray]:
    """Enter when the fast average crosses above the slow one, leave when it crosses back."""
    above = tw.sma(close, fast) > tw.sma(close, slow)  # False while either average warms up
    entries = np.zeros(close.size, dtype=bool)
    exits = np.zeros(close.size, dtype=bool)
    entries[1:] = above[1:] & ~above[:-1]
    exits[1:] = ~above[1:] & above[:-1]
    return entries, exits


def run_partition(source: Bars | str, params: Sequence[tuple[int, int]], config: dict) -> list[dict]:
    """One partition on one worker: its items, one batch run, one row per parameter pair.

    `source` is the bars themselves or the path of an .npz file this worker reads.
    """
    bars = load_bars(source) if isinstance(source, str) else source
    items = []
    for fast, slow in params:
        entries, exits = crossover_signals(bars["close"], fast, slow)
        items.append(tw.BatchSingleItem(f"{fast}/{slow}", entries, exits))
    results = tw.batch_single_backtest(bars["timestamps"], bars["open"], bars["high"], bars["low"], bars["close"],
                                       bars["volume"], items, config=tw.BacktestConfig(**config))
    return [{"fast": fast, "slow": slow, **result.metrics.to_dict()}
            for (fast, slow), (_, result) in zip(params, results)]


def partitions_of(grid: Sequence[tuple[int, int]], count: int) -> list[list[tuple[int, int]]]:
    """`count` contiguous, nearly equal slices of the grid (none empty), in grid order."""
    count = max(1, min(count, len(grid)))
    bounds = np.linspace(0, len(grid), count + 1).round().astype(int)
    return [list(grid[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]


def sweep(client: Client, source: Bars | str | Path, grid: Sequence[tuple[int, int]], partitions: int = 8,
          config: dict | None = None, timeout: float | None = None) -> pd.DataFrame:
    """The metrics of every (fast, slow) pair of the grid, one row each, in grid order.

    Arrays are sent to the cluster once and shared by every partition; a path is read by each
    worker (it must be visible to all of them). `timeout` (seconds) bounds the wait for the results.
    """
    if __name__ != "__main__":
        # Imported rather than run: the tasks name this module's functions, so the workers need
        # the file (a script's functions travel with its tasks).
        client.upload_file(__file__, load=False)
    if isinstance(source, Path):
        source = str(source)
    shared = source if isinstance(source, str) else client.scatter([dict(source)], broadcast=True)[0]
    futures = [client.submit(run_partition, shared, part, config or {}, pure=False)
               for part in partitions_of(grid, partitions)]
    wait(futures, timeout=timeout)
    rows = [row for part in client.gather(futures) for row in part]
    return pd.DataFrame(rows)


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="A moving-average sweep on a Dask cluster.")
    parser.add_argument("scheduler", nargs="?", help="address of a running Dask scheduler; "
                        "omitted: a LocalCluster on this machine")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    parser.add_argument("--partitions", type=int, default=8, help="tasks the grid is split into (default 8)")
    parser.add_argument("--data", help=".npz file of timestamps, open, high, low, close, volume, at a path "
                        "every worker can read; omitted: generated bars")
    parser.add_argument("--out", help="also write every run's row, in grid order, to this CSV file")
    args = parser.parse_args(argv)

    source = args.data or generated_bars()
    with contextlib.ExitStack() as stack:
        # One thread per worker: the module's own pool spreads a partition over the machine's cores.
        address = args.scheduler or stack.enter_context(
            LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None))
        client = stack.enter_context(Client(address))
        table = sweep(client, source, GRID, partitions=args.partitions, config=CONFIG)
    if args.out:
        table.to_csv(args.out, index=False)
    shown = ["fast", "slow", "Total Return [%]", "Sharpe Ratio", "Max Drawdown [%]", "Total Trades"]
    print(f"{len(table)} runs; the best ten by Sharpe ratio:")
    print(table.sort_values("Sharpe Ratio", ascending=False)[shown].head(10).to_string(index=False))


if __name__ == "__main__":
    main()

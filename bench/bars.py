"""Bar aggregation speed: 10 million ticks through `bars_from_ticks`, and 10 million one-second bars
through `aggregate_bars`.

The peer is pandas in the same run: `resample("1min", closed="left", label="right").ohlc()` on the
tick prices plus the volume sum, with its DatetimeIndex built outside the timing; its minute bars
are checked to equal ours first. Also measures the peak memory growth of one `bars_from_ticks` call
against the size of its inputs. Run with
`PYTHONPATH=build/dev .venv-bench/bin/python bench/bars.py`.
"""
import subprocess
import sys
import time

import numpy as np

import _tarnwick as tw

N = 10_000_000
T0 = 1_704_067_200_000_000_000  # 2024-01-01T00:00:00Z

try:
    import pandas as pd
except ImportError:  # pandas is only a bench peer
    pd = None


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def make_ticks(n=N, seed=7):
    rng = np.random.default_rng(seed)
    ts = T0 + np.cumsum(rng.integers(1, 21, n) * 1_000_000)  # gaps of 1 to 20 ms
    ltp = np.round(1000.0 + np.cumsum(rng.choice([-0.05, 0.0, 0.05], n)), 2)
    buy = rng.integers(0, 50, n).astype(np.float64)
    sell = rng.integers(0, 50, n).astype(np.float64)
    return ts.astype(np.int64), ltp, buy, sell


def pandas_minutes(index, price, size):
    ohlc = pd.Series(price, index=index).resample("1min", closed="left", label="right").ohlc()
    vol = pd.Series(size, index=index).resample("1min", closed="left", label="right").sum()
    return ohlc, vol


def check_same_minutes(ours, ohlc, vol):
    keep = ohlc["open"].notna().to_numpy()  # pandas emits empty bins; the builders do not
    ts = ohlc.index.asi8[keep]
    got = np.column_stack(ours[1:])
    want = np.column_stack([ohlc[c].to_numpy()[keep] for c in ("open", "high", "low", "close")] + [vol.to_numpy()[keep]])
    if not (np.array_equal(ours[0], ts) and np.array_equal(got, want)):
        raise SystemExit("minute bars differ from pandas")


def memory_growth():
    """Peak resident growth of one bars_from_ticks call, in units of its inputs' size."""
    code = (
        "import numpy as np, _tarnwick as tw\n"
        "hwm = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) * 1024\n"
        f"n = {N}\n"
        "ts = np.arange(n, dtype=np.int64) * 5_000_000\n"
        "ltp = np.full(n, 100.0); buy = np.ones(n); sell = np.zeros(n)\n"
        "ins = ts.nbytes * 4\n"
        "before = hwm()\n"
        "out = tw.bars_from_ticks(ts, ltp, buy, sell, 1000, 'tick')\n"
        "outs = sum(a.nbytes for a in out)\n"
        "print((hwm() - before) / ins, outs / ins)\n"
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return [float(x) for x in res.stdout.split()]


def main() -> None:
    ts, ltp, buy, sell = make_ticks()
    print(f"{N:,} ticks, gaps of 1-20 ms, single-threaded")

    runs = [("m", 1), ("tick", 1000), ("volume", 50_000), ("tick_imbalance", 100)]
    ours = {}
    for unit, step in runs:
        t, out = best_of(lambda: tw.bars_from_ticks(ts, ltp, buy, sell, step, unit))
        ours[unit] = (t, out)
        print(f"bars_from_ticks {unit!r:>17} step {step:>6}: {t * 1e3:8.1f} ms  {N / t / 1e6:6.1f} M ticks/s  "
              f"({len(out[0]):,} bars)")

    if pd is None:
        print("pandas is not installed: peer comparison skipped")
    else:
        index = pd.DatetimeIndex(ts.view("datetime64[ns]"))
        size = np.abs(buy) + np.abs(sell)
        t_pd, (ohlc, vol) = best_of(lambda: pandas_minutes(index, ltp, size))
        check_same_minutes(ours["m"][1], ohlc, vol)
        print(f"pandas resample('1min').ohlc() + volume sum: {t_pd * 1e3:8.1f} ms  {N / t_pd / 1e6:6.1f} M ticks/s "
              "(same minute bars)")
        for unit, _ in runs:
            print(f"ratio bars_from_ticks {unit!r} / pandas time: {ours[unit][0] / t_pd:.2f}")

    # One-second OHLCV rows to one-minute bars.
    rng = np.random.default_rng(11)
    sec_ts = (T0 + np.arange(N, dtype=np.int64) * 1_000_000_000).astype(np.int64)
    close = 1000.0 + np.cumsum(rng.standard_normal(N))
    open_ = np.concatenate([[1000.0], close[:-1]])
    high = np.maximum(open_, close) + 0.1
    low = np.minimum(open_, close) - 0.1
    volume = rng.integers(1, 100, N).astype(np.float64)
    t, out = best_of(lambda: tw.aggregate_bars(sec_ts, open_, high, low, close, volume, 1, "m"))
    print(f"aggregate_bars 1 s -> 1 min: {t * 1e3:8.1f} ms  {N / t / 1e6:6.1f} M rows/s  ({len(out[0]):,} bars)")

    growth, outputs = memory_growth()
    print(f"peak memory growth of bars_from_ticks: {growth:.2f} x its inputs (outputs are {outputs:.4f} x)")


if __name__ == "__main__":
    main()

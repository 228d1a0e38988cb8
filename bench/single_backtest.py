"""Single-instrument backtest speed against vectorbt, in four cases, with the machine's floor.

1,000,000 one-minute bars of a seeded random walk, fees on every fill, all capital in each trade,
fills at the signal bar's close. The cases:

- sparse crossover: moving averages 50/200 (about 3,200 trades), fees 0.1 %;
- no signals: nothing ever trades;
- dense trading: moving averages 8/24 (about 24,000 trades), fees 0.01 % (at 0.1 % the capital
  shrinks below what vectorbt still trades long before the end);
- 1 % trailing stop: the sparse crossover's signals, fees 0.1 %, a trailing stop 1 % under the
  highest high since entry.

Each case first checks that `run_single_backtest` and vectorbt's `Portfolio.from_signals` make the
same trades (entry and exit bar, size), then times both (minimum of REPEAT calls after a warm-up,
so vectorbt's compilation is excluded; the machine is shared, so the minimum is the figure that
other work disturbs least). The floor row is a plain C++ loop (`tarnwick_bench_floor`, built with
the tests) that produces the same trades and equity curve with nothing else, checked bit for bit
against ours; the same executable times our engine without the Python call around it and the
pieces of the run apart. Peak memory growth of one sparse call is measured in a fresh interpreter.

vectorbt is not a dependency of the project: run this with a Python environment that has it,
`PYTHONPATH=build/dev <python with vectorbt> bench/single_backtest.py`. Without vectorbt the
script says so and exits.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

N = 1_000_000
FEES = 0.001
CAPITAL = 100_000.0
REPEAT = 15
SPARSE = (50, 200)
DENSE = (8, 24)
TRAIL = 0.01
CASES = [
    # name, moving averages (None: no signals), fee rate, trailing stop
    ("sparse crossover", SPARSE, FEES, 0.0),
    ("no signals", None, FEES, 0.0),
    ("dense trading", DENSE, 0.0001, 0.0),
    ("1 % trailing stop", SPARSE, FEES, TRAIL),
]


def make_bars(n=N, seed=7):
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
    return timestamps, open_, high, low, close, volume


def crossover(close, averages):
    n = len(close)
    entries = np.zeros(n, dtype=bool)
    exits = np.zeros(n, dtype=bool)
    if averages is None:
        return entries, exits

    def sma(x, k):
        c = np.cumsum(np.insert(x, 0, 0.0))
        out = np.full(len(x), np.nan)
        out[k - 1:] = (c[k:] - c[:-k]) / k
        return out

    fast, slow = averages
    above = sma(close, fast) > sma(close, slow)
    entries[1:] = above[1:] & ~above[:-1]
    exits[1:] = ~above[1:] & above[:-1]
    return entries, exits


def make_data(averages=SPARSE):
    bars = make_bars()
    return bars + crossover(bars[4], averages)


def run_tarnwick(tw, data, fees=FEES, trail=0.0):
    ts, o, h, l, c, v, e, x = data
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=fees)
    if trail > 0.0:
        config.set_trailing_stop(trail)
    return tw.run_single_backtest(ts, o, h, l, c, v, e, x, config=config)


def run_vectorbt(vbt, data, fees=FEES, trail=0.0):
    _, o, h, l, c, _, e, x = data
    stops = dict(open=o, high=h, low=l, sl_stop=trail, sl_trail=True) if trail > 0.0 else {}
    return vbt.Portfolio.from_signals(c, e, x, init_cash=CAPITAL, fees=fees, size=np.inf, direction="longonly",
                                      **stops)


def min_time(fn, repeat=REPEAT):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def trades_tarnwick(result):
    trades = result.trades()
    return (
        np.array([t.entry_idx for t in trades], dtype=np.int64),
        np.array([t.exit_idx for t in trades], dtype=np.int64),
        np.array([t.size for t in trades], dtype=np.float64),
    )


def trades_vectorbt(pf):
    rec = pf.trades.records
    return rec["entry_idx"].to_numpy(), rec["exit_idx"].to_numpy(), rec["size"].to_numpy()


def same_trades(ours, theirs, who):
    """None when both lists hold the same trades, else what differs."""
    if len(ours[0]) != len(theirs[0]):
        return f"trade counts differ from {who}: {len(ours[0])} vs {len(theirs[0])}"
    if not (np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1], theirs[1])):
        return f"trade entry/exit bars differ from {who}"
    if len(ours[2]) and not np.allclose(ours[2], theirs[2], rtol=1e-9, atol=0.0):
        worst = np.max(np.abs(ours[2] / theirs[2] - 1.0))
        return f"trade sizes differ from {who} (worst relative difference {worst:.3g})"
    return None


# ---------------------------------------------------------------------------------------------
# The floor: a C++ executable built with the tests next to the module.

FLOOR_EXE = "tarnwick_bench_floor"


def find_floor():
    for d in [p for p in sys.path if p] + [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dev")]:
        path = os.path.join(d, FLOOR_EXE)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def run_floor(exe, data, fees, trail):
    """Runs the floor executable; returns its timings, equity curve and trades."""
    ts, o, h, l, c, v, e, x = data
    with tempfile.TemporaryDirectory() as tmp:
        inp, out = os.path.join(tmp, "in.bin"), os.path.join(tmp, "out.bin")
        with open(inp, "wb") as f:
            f.write(np.array([len(c)], dtype=np.uint64).tobytes())
            f.write(np.array([CAPITAL, fees, trail], dtype=np.float64).tobytes())
            for a, t in ((ts, np.int64), (o, np.float64), (h, np.float64), (l, np.float64), (c, np.float64),
                         (v, np.float64), (e, np.uint8), (x, np.uint8)):
                f.write(np.ascontiguousarray(a, dtype=t).tobytes())
        lines = subprocess.run([exe, inp, out, str(REPEAT)], capture_output=True, text=True, check=True).stdout
        raw = open(out, "rb").read()
    n = len(c)
    equity = np.frombuffer(raw, dtype=np.float64, count=n)
    count = int(np.frombuffer(raw, dtype=np.uint64, count=1, offset=8 * n)[0])
    rec = np.frombuffer(raw, dtype=np.dtype([("entry", "<u8"), ("exit", "<u8"), ("size", "<f8"),
                                             ("entry_price", "<f8"), ("exit_price", "<f8")]),
                        count=count, offset=8 * n + 8)
    times = {k: float(t) for k, t in (line.split() for line in lines.splitlines())}
    trades = (rec["entry"].astype(np.int64), rec["exit"].astype(np.int64), rec["size"].copy())
    return times, equity, trades


# ---------------------------------------------------------------------------------------------
# Peak memory of one call in a fresh interpreter.

PEAK_CODE = """
import sys
sys.path[:0] = {path!r}
sys.argv = ["bench"]
import single_backtest as b
data = b.make_data()
lib = b.load_{which}()
b.run_{which}(lib, data)  # warm-up (and compilation)
hwm = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])
rss = lambda: int(open('/proc/self/status').read().split('VmRSS:')[1].split()[0])
base = rss()
out = b.run_{which}(lib, data)
print((hwm() - base) / 1024.0)
"""


def load_tarnwick():
    import _tarnwick

    return _tarnwick


def load_vectorbt():
    import vectorbt

    return vectorbt


def peak_memory_mib(which):
    """Peak resident memory above the pre-call level for one call, in a fresh interpreter.

    The interpreter's high-water mark includes the warm-up call; a second call that needs no more
    memory than the first shows the growth of that first one, which is what is reported."""
    path = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    code = PEAK_CODE.format(path=path, which=which)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main() -> None:
    try:
        vbt = load_vectorbt()
    except ImportError:
        print("vectorbt is not installed in this environment; nothing measured "
              "(run the script with a Python environment that has it).")
        return
    tw = load_tarnwick()
    floor_exe = find_floor()
    bars = make_bars()
    print(f"{N:,} bars, times in ms, each the minimum of {REPEAT} calls")
    if floor_exe is None:
        print(f"({FLOOR_EXE} not found next to the module: build with the tests for the floor row)")
    rows = []
    sparse_ms = None
    for name, averages, fees, trail in CASES:
        data = bars + crossover(bars[4], averages)
        result = run_tarnwick(tw, data, fees, trail)
        pf = run_vectorbt(vbt, data, fees, trail)  # warm-up: numba compiles here
        ours = trades_tarnwick(result)
        problem = same_trades(ours, trades_vectorbt(pf), "vectorbt")
        if problem:
            sys.exit(f"{name}: {problem}")
        t_ours = min_time(lambda: run_tarnwick(tw, data, fees, trail)) * 1e3
        t_theirs = min_time(lambda: run_vectorbt(vbt, data, fees, trail)) * 1e3
        floor = engine = None
        pieces = ""
        if floor_exe:
            times, equity, floor_trades = run_floor(floor_exe, data, fees, trail)
            problem = same_trades(ours, floor_trades, "the floor")
            if problem:
                sys.exit(f"{name}: {problem}")
            if not np.array_equal(equity.view(np.uint64), result.equity_curve().view(np.uint64)):
                sys.exit(f"{name}: the floor's equity curve differs from ours")
            floor, engine = times["floor"], times["engine"]
            pieces = (f"; engine from C++ {engine:.2f} (signal cleaning {times['cleaned_signal_bars']:.2f}, metrics "
                      f"from finished curves {times['metrics_from_curves']:.2f}, annualisation "
                      f"{times['periods_per_year']:.2f})")
        if sparse_ms is None:
            sparse_ms = t_ours
        rows.append((name, len(ours[0]), t_ours, t_theirs, floor))
        print(f"{name}: {len(ours[0])} trades, same as vectorbt{' and the floor' if floor else ''}{pieces}")

    print()
    print(f"{'case':<20}{'trades':>8}{'ours':>9}{'vectorbt':>10}{'ratio':>8}{'floor':>8}{'/sparse':>9}")
    for name, trades, t_ours, t_theirs, floor in rows:
        floor_text = f"{floor:8.2f}" if floor is not None else f"{'-':>8}"
        print(f"{name:<20}{trades:>8}{t_ours:9.2f}{t_theirs:10.2f}{t_ours / t_theirs:8.3f}{floor_text}"
              f"{t_ours / sparse_ms:9.2f}")
    print("goals: sparse <= 14 ms and ratio <= 0.12; every other case within 1.5x the sparse case")

    m_ours = peak_memory_mib("tarnwick")
    m_theirs = peak_memory_mib("vectorbt")
    print(f"peak memory growth of one sparse call: ours {m_ours:.1f} MiB, vectorbt {m_theirs:.1f} MiB")


if __name__ == "__main__":
    main()

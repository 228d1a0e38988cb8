"""PortfolioSession: building the schedule, and stepping it from a Python loop.

Seal: 50 instruments x 100,000 bars plus 5 instruments x 200,000 tick rows (trades and quotes) are
attached, then `seal()` alone is timed. In the same run NumPy's `np.lexsort` sorts the same entries by
their four keys (time, kind priority, stream, position in the stream), which yields the same order
by a full sort. Goals: the seal places entries at least 2x as fast as lexsort sorts them, and after
the seal the session holds at most 80 bytes per scheduled entry (RSS growth with the input arrays
dropped, measured in a process of its own).

Run with `make bench`.
"""
import gc
import subprocess
import sys
import time

import numpy as np

try:
    import _tarnwick as tw
except ImportError as e:  # pragma: no cover - the build is missing
    print(f"portfolio_session bench skipped: {e}")
    sys.exit(0)

MINUTE = 60_000_000_000
BAR_INSTRUMENTS, BARS = 50, 100_000
TICK_INSTRUMENTS, TICK_ROWS = 5, 200_000
PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def walk(n, seed, start=100.0):
    rng = np.random.default_rng(seed)
    return start * np.cumprod(1.0 + rng.normal(0.0, 0.001, n))


def bar_arrays(k):
    c = walk(BARS, k)
    ts = np.arange(BARS, dtype=np.int64) * MINUTE
    return ts, c, c * 1.001, c * 0.999, c, np.full(BARS, 1000.0)


def tick_arrays(k):
    rng = np.random.default_rng(1000 + k)
    # Ascending times over the bars' span, several rows per minute; a fifth of the rows carry no
    # print and some carry no quote.
    ts = np.sort(rng.integers(0, BARS * MINUTE, TICK_ROWS)).astype(np.int64)
    price = walk(TICK_ROWS, 2000 + k)
    ltp = np.where(rng.random(TICK_ROWS) < 0.8, price, 0.0)
    bid = np.where(rng.random(TICK_ROWS) < 0.9, price - 0.05, 0.0)
    ask = price + 0.05
    size = rng.integers(1, 100, TICK_ROWS).astype(np.float64)
    return ts, ltp, bid, ask, size


def attached_session():
    s = tw.PortfolioSession()
    for k in range(BAR_INSTRUMENTS):
        i = s.add_instrument(f"B{k}")
        s.set_bars(i, *bar_arrays(k))
    for k in range(TICK_INSTRUMENTS):
        i = s.add_instrument(f"T{k}")
        ts, ltp, bid, ask, size = tick_arrays(k)
        s.set_ticks(i, ts, ltp, bid=bid, ask=ask, ltq=size, bid_qty=size, ask_qty=size)
    return s


def lexsort_keys():
    """The four sort keys of every entry the seal places, in NumPy arrays."""
    ts, prio, stream, pos = [], [], [], []
    for k in range(BAR_INSTRUMENTS):
        t = bar_arrays(k)[0]
        ts.append(t)
        prio.append(np.full(len(t), 3, dtype=np.int64))
        stream.append(np.full(len(t), k, dtype=np.int64))
        pos.append(np.arange(len(t), dtype=np.int64))
    d = BAR_INSTRUMENTS + TICK_INSTRUMENTS  # the tick instruments' (empty) bar streams come first
    for k in range(TICK_INSTRUMENTS):
        t, ltp, bid, ask, _ = tick_arrays(k)
        for kind, rows in ((0, ltp > 0), (1, (bid > 0) & (ask > 0))):
            sel = t[rows]
            ts.append(sel)
            prio.append(np.full(len(sel), kind, dtype=np.int64))
            stream.append(np.full(len(sel), d + kind, dtype=np.int64))
            pos.append(np.arange(len(sel), dtype=np.int64))
        d += 2
    return [np.concatenate(x) for x in (pos, stream, prio, ts)]  # lexsort: last key first


def seal_part():
    # Least of three: a fresh session per seal, interleaved with the sorts.
    keys = lexsort_keys()
    seals, sorts = [], []
    for _ in range(3):
        s = attached_session()
        gc.collect()
        t0 = time.perf_counter()
        s.seal()
        seals.append(time.perf_counter() - t0)
        entries = len(s)
        del s
        t0 = time.perf_counter()
        np.lexsort(keys)
        sorts.append(time.perf_counter() - t0)
    assert len(keys[0]) == entries
    seal_s, lex_s = min(seals), min(sorts)
    print(f"seal: {entries:,} entries in {seal_s * 1e3:.0f} ms ({seal_s / entries * 1e9:.1f} ns per entry); "
          f"np.lexsort {lex_s * 1e3:.0f} ms; ratio {lex_s / seal_s:.2f}x (goal >= 2)")
    grown = subprocess.run([sys.executable, __file__, "--seal-memory"], capture_output=True, text=True, check=True)
    print(f"after the seal: {float(grown.stdout):.1f} bytes per scheduled entry (goal <= 80)")


def seal_memory():
    gc.collect()
    before = rss_bytes()
    s = attached_session()  # the input arrays are dropped as each attach returns
    s.seal()
    gc.collect()
    return (rss_bytes() - before) / len(s)


def main():
    seal_part()


if __name__ == "__main__":
    if sys.argv[1:] == ["--seal-memory"]:
        print(seal_memory())
    else:
        main()

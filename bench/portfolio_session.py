"""PortfolioSession: building the schedule, and stepping it from a Python loop.

Seal: 50 instruments x 100,000 bars plus 5 instruments x 200,000 tick rows (trades and quotes) are
attached, then `seal()` alone is timed. In the same run NumPy's `np.lexsort` sorts the same entries by
their four keys (time, kind priority, stream, position in the stream), which yields the same order
by a full sort. Goals: the seal places entries at least 2x as fast as lexsort sorts them, and after
the seal the session holds at most 80 bytes per scheduled entry (RSS growth with the input arrays
dropped, measured in a process of its own).

Stepping: 50 instruments x 20,000 seeded bars, a Python loop of `current()` and
`apply_current(entry=..., exit=...)` over precomputed moving-average crossing flags (none on the
last bar), `InstrumentConfig(alloted_capital=10_000)` each, fees 0.1 %, fills at the close. In the
same run backtrader runs the same strategy (cheat-on-close market orders sized 10,000 / (close x
1.001), closed on the exit flag) on the first 2,000 bars of each instrument; the session runs that
subset too, and both must make the same entries and end with the same value (relative 1e-9).
Goal: at least 50x backtrader's bar events per second. Memory: at most 2 KiB per registered
instrument without data (10,000 instruments) and 40 bytes per applied bar for the series. The
per-event cost is shown next to `KernelSession.step`'s on the same bars and flags.

Orders: the same strategy driven by orders, 10-unit market orders through `submit_order` and
closing sell orders without a quantity, against backtrader's `buy(size=10)` and `close()` with
cheat-on-close on the same bars; the same final value (relative 1e-9) and at least 50x
backtrader's bar events per second. The per-event cost is shown next to the intent-driven run's,
with the bytes each finished order keeps.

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


# --------------------------------------------------------------------------------------------------
# Stepping

STEP_INSTRUMENTS, STEP_BARS, PEER_BARS = 50, 20_000, 2_000
CAPITAL = 1_000_000.0  # room for every instrument's 10,000 at once: sizing never meets the pool
ALLOTTED = 10_000.0


def crossing_flags(close, fast=10, slow=30):
    """Entry when the fast mean crosses above the slow one, exit when below; none on the last bar."""
    def sma(n):
        c = np.cumsum(np.concatenate([[0.0], close]))
        out = np.full(len(close), np.nan)
        out[n - 1:] = (c[n:] - c[:-n]) / n
        return out
    above = sma(fast) > sma(slow)
    prev = np.concatenate([[False], above[:-1]])
    entries, exits = above & ~prev, ~above & prev
    entries[:slow] = exits[:slow] = False
    entries[-1] = exits[-1] = False
    return entries, exits


def step_data():
    ts = np.arange(STEP_BARS, dtype=np.int64) * MINUTE
    data = []
    for k in range(STEP_INSTRUMENTS):
        c = walk(STEP_BARS, 5000 + k)
        entries, exits = crossing_flags(c)
        data.append((c, entries, exits))
    return ts, data


def stepping_session(ts, data, n):
    s = tw.PortfolioSession(tw.BacktestConfig(initial_capital=CAPITAL, fees=0.001))
    cfg = tw.InstrumentConfig(alloted_capital=ALLOTTED)
    for k, (c, _, _) in enumerate(data):
        s.add_instrument(f"I{k}", instrument_config=cfg)
        s.set_bars(k, ts[:n], c[:n], c[:n], c[:n], c[:n], np.full(n, 1000.0))
    s.seal()
    return s


def flags(data, n):
    """Entry and exit lists of the first n bars, none on the last of them: an order placed on a run's
    last bar would be left unfilled by backtrader."""
    entry = [e[:n].tolist() for _, e, _ in data]
    exit_ = [x[:n].tolist() for _, _, x in data]
    for lst in entry + exit_:
        lst[-1] = False
    return entry, exit_


def run_intents(ts, data, n):
    """(final equity, entries, events, seconds) of the intent-driven loop over n bars each."""
    s = stepping_session(ts, data, n)
    entry, exit_ = flags(data, n)
    current, apply = s.current, s.apply_current
    entered = events = 0
    t0 = time.perf_counter()
    while (c := current()) is not None:
        i, j = c[0], c[1]
        ev = apply(entry=entry[i][j], exit=exit_[i][j])
        events += 1
        if ev:
            entered += sum(e.kind == "entered" for e in ev)
    elapsed = time.perf_counter() - t0
    return s.equity(), entered, events, elapsed


def run_orders(ts, data, n):
    """The same strategy through 10-unit market orders and closing sells without a quantity."""
    s = stepping_session(ts, data, n)
    entry, exit_ = flags(data, n)
    holding = [False] * len(data)
    current, apply, submit = s.current, s.apply_current, s.submit_order
    entered = events = 0
    t0 = time.perf_counter()
    while (c := current()) is not None:
        i, j, t = c[0], c[1], c[2]
        if not holding[i] and entry[i][j]:
            submit(i, "buy", "market", j, t, "e", units=10.0)
            holding[i] = True
            entered += 1
        elif holding[i] and exit_[i][j]:
            submit(i, "sell", "market", j, t, "x")
            holding[i] = False
        apply()
        events += 1
    elapsed = time.perf_counter() - t0
    return s.equity(), entered, events, elapsed


def kernel_session_step_ns(data):
    """ns per KernelSession.step over the first instrument's bars and flags."""
    c, e, x = data[0]
    entry, exit_, close = e.tolist(), x.tolist(), c.tolist()
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=CAPITAL, fees=0.001),
                         instrument_config=tw.InstrumentConfig(alloted_capital=ALLOTTED))
    step = s.step
    t0 = time.perf_counter()
    for j in range(len(close)):
        p = close[j]
        step(j, j, p, p, p, p, 1000.0, entry=entry[j], exit=exit_[j])
    return (time.perf_counter() - t0) / len(close) * 1e9


def backtrader_run(ts, data, n, orders):
    """(final value, entries, bar events, seconds) of backtrader on the first n bars of each."""
    import backtrader as bt
    import pandas as pd

    index = pd.to_datetime(ts[:n], unit="ns")
    entry, exit_ = flags(data, n)

    class Cross(bt.Strategy):
        def __init__(self):
            self.entered = 0

        def next(self):
            for k, d in enumerate(self.datas):
                j = len(d) - 1
                held = self.getposition(d).size != 0
                if not held and entry[k][j]:
                    size = 10.0 if orders else ALLOTTED / (d.close[0] * 1.001)
                    self.buy(data=d, size=size)
                    self.entered += 1
                elif held and exit_[k][j]:
                    self.close(data=d)

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(CAPITAL)
    cerebro.broker.set_coc(True)
    cerebro.broker.setcommission(commission=0.001)
    for k, (c, _, _) in enumerate(data):
        frame = pd.DataFrame({"open": c[:n], "high": c[:n], "low": c[:n], "close": c[:n],
                              "volume": np.full(n, 1000.0)}, index=index)
        cerebro.adddata(bt.feeds.PandasData(dataname=frame), name=f"I{k}")
    cerebro.addstrategy(Cross)
    t0 = time.perf_counter()
    strategy = cerebro.run()[0]
    elapsed = time.perf_counter() - t0
    return cerebro.broker.getvalue(), strategy.entered, n * len(data), elapsed


def stepping_part():
    ts, data = step_data()
    full = run_intents(ts, data, STEP_BARS)
    print(f"session, intents: {full[2]:,} bar events in {full[3]:.2f} s, {full[3] / full[2] * 1e9:.0f} ns per "
          f"event (current + apply_current); KernelSession.step {kernel_session_step_ns(data):.0f} ns per bar")
    orders = run_orders(ts, data, STEP_BARS)
    print(f"session, orders: {orders[2]:,} bar events in {orders[3]:.2f} s, {orders[3] / orders[2] * 1e9:.0f} ns "
          f"per event (current + submit_order when due + apply_current)")
    try:
        import backtrader  # noqa: F401
    except ImportError:
        print("backtrader is not installed: the comparison is skipped")
        return
    for name, run, orders_flag in (("intents", run_intents, False), ("orders", run_orders, True)):
        value, entered, events, secs = run(ts, data, PEER_BARS)
        bt_value, bt_entered, bt_events, bt_secs = backtrader_run(ts, data, PEER_BARS, orders_flag)
        same = entered == bt_entered and abs(value - bt_value) <= 1e-9 * abs(bt_value)
        ours = (full if name == "intents" else orders)
        rate, bt_rate = ours[2] / ours[3], bt_events / bt_secs
        print(f"{name}: backtrader {bt_events:,} bar events in {bt_secs:.2f} s; on those bars the session makes "
              f"{entered} entries (backtrader {bt_entered}) and ends at {value:.6f} (backtrader {bt_value:.6f}): "
              f"{'same' if same else 'DIFFERENT'}; speed ratio {rate / bt_rate:.0f}x (goal >= 50)")


def rss_per(what):
    gc.collect()
    if what == "instrument":
        before = rss_bytes()
        s = tw.PortfolioSession()
        for k in range(10_000):
            s.add_instrument(f"I{k}")
        return (rss_bytes() - before) / 10_000
    ts, data = step_data()
    s = stepping_session(ts, data, STEP_BARS)
    apply = s.apply_current
    n = len(s)
    gc.collect()
    before = rss_bytes()
    for _ in range(n):
        apply()
    return (rss_bytes() - before) / n


def order_memory():
    s = tw.PortfolioSession(tw.BacktestConfig(initial_capital=1e12, fees=0.0))
    s.add_instrument("A")
    n = 200_000
    for j in range(n):
        s.push_bar(0, j, 100.0, 100.0, 100.0, 100.0, 1000.0)
    submit, apply = s.submit_order, s.apply_current
    gc.collect()
    before = rss_bytes()
    for j in range(n):
        submit(0, "buy" if j % 2 == 0 else "sell", "market", j, j, "o", units=1.0)
        apply()
    return (rss_bytes() - before) / n


def memory_part():
    for what, goal in (("instrument", 2048), ("bar", 40)):
        out = subprocess.run([sys.executable, __file__, "--memory", what], capture_output=True, text=True, check=True)
        print(f"RSS per {'registered instrument' if what == 'instrument' else 'applied bar'}: "
              f"{float(out.stdout):.0f} bytes (goal <= {goal})")
    out = subprocess.run([sys.executable, __file__, "--order-memory"], capture_output=True, text=True, check=True)
    print(f"RSS per finished order: {float(out.stdout):.0f} bytes")


def main():
    seal_part()
    stepping_part()
    memory_part()


if __name__ == "__main__":
    if sys.argv[1:] == ["--seal-memory"]:
        print(seal_memory())
    elif sys.argv[1:2] == ["--memory"]:
        print(rss_per(sys.argv[2]))
    elif sys.argv[1:] == ["--order-memory"]:
        print(order_memory())
    else:
        main()

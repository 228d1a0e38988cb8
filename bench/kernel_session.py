"""Per-bar cost of KernelSession.step against the interpreter's own call cost, in the same run.

A Python strategy loop calls `step` once per bar, so the floor of a step is what the interpreter
charges for calling a C method with the same arguments, written the same way. The probe module's
`EmptyStepper.step` is that method: `METH_FASTCALL | METH_KEYWORDS` on the raw C API, doing nothing
(it takes from 7 to 13 arguments, positional or by keyword). Loops with the same body are timed,
interleaved, least of several repeats, for each way a user writes the call:

- positional: `step(i, ts, o, h, l, c, v)`;
- intents by keyword: `step(i, ts, o, h, l, c, v, entry=False, exit=False)`, as the README does;
- all by keyword: `step(idx=i, timestamp=ts, open=o, high=h, low=l, close=c, volume=v)`;

each on a flat session (no position, no order, no event) and on the empty method, the floor; the
positional call also on a session holding one position (marked every bar); and the bare loop (the
body without the call), whose cost is taken off all of them.

Goal: a flat step costs at most 2x the empty call of the same shape. Memory: RSS growth over 1,000,000 steps of a
session holding a position, with each step's event list and a position snapshot read and dropped,
at most 40 bytes per step (the per-step series: each step's equity and timestamp). Bar values are
Python numbers made before the loops.

Orders: a session holding ten resting limit orders (never marketable) is stepped fresh, and again
after 1,000,000 orders were submitted and canceled on it; goal: the aged step costs at most 1.2x the
fresh one (finished orders are not walked again). The same run times `submit_order` plus
`cancel_order` (goal: together under 1 us) and an order-driven loop (per bar one limit submitted,
one canceled, then the step), and reports the RSS per finished order. Run with `make bench`.
"""
import subprocess
import sys

try:
    import _tarnwick as tw
    import _tarnwick_probe as probe
except ImportError as e:  # pragma: no cover - the build is missing
    print(f"kernel_session bench skipped: {e}")
    sys.exit(0)

import timeit

N = 1_000_000  # bars per session
CHUNK = 100_000  # bars per timed run
REPEAT = 10  # timed runs per loop and session: the least is kept
PAGE = 4096


def bars():
    """1024 bars of a gentle random walk as tuples of Python floats, reused cyclically."""
    out, price, seed = [], 100.0, 12345
    for _ in range(1024):
        seed = (seed * 6364136223846793005 + 1442695040888963407) % 2**64
        price *= 1.0 + ((seed >> 11) / 2**53 - 0.5) * 0.002
        out.append((price, price * 1.001, price * 0.999, price, 1000.0))
    return out


BARS = bars()


def holding_session():
    s = tw.KernelSession()
    s.step(0, 0, 100.0, 100.0, 100.0, 100.0, 1000.0, entry=True)
    return s


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def memory_per_step():
    s = holding_session()
    step, position = s.step, s.position
    b = BARS
    before = rss_bytes()
    for i in range(1, N + 1):
        o, h, lo, c, v = b[i & 1023]
        step(i, i, o, h, lo, c, v)
        position()
    grown = rss_bytes() - before
    assert s.is_in_position()
    return grown / N


RESTING = 10


def resting_session():
    s = tw.KernelSession()
    for k in range(RESTING):
        s.submit_order("buy", "limit", 0, 0, f"rest{k}", units=1.0, limit_price=50.0 + k)
    return s


def step_times(sessions, start, n):
    """Per session, the least time per step of an n-bar run, over REPEAT runs interleaved."""
    b = BARS
    best = [float("inf")] * len(sessions)
    for r in range(REPEAT):
        first = start + r * n
        for k, s in enumerate(sessions):
            def run(step=s.step):
                for i in range(first, first + n):
                    o, h, lo, c, v = b[i & 1023]
                    step(i, i, o, h, lo, c, v)

            best[k] = min(best[k], timeit.timeit(run, number=1))
    return [t / n for t in best]


def submit_cancel(s, start, n):
    submit, cancel = s.submit_order, s.cancel_order
    for i in range(start, start + n):
        oid = submit("buy", "limit", i, i, "c", units=1.0, limit_price=60.0)
        cancel(i, oid)


def orders() -> None:
    fresh, aged = resting_session(), resting_session()
    # 1,000 pairs between steps: a step drains the events the pairs queued.
    pair = 0.0
    for start in range(1, N + 1, 1000):
        pair += timeit.timeit(lambda start=start: submit_cancel(aged, start, 1000), number=1)
        aged.step(start, start, 100.0, 100.0, 100.0, 100.0, 1.0)
    pair /= N
    before, after = step_times([fresh, aged], N + 1, CHUNK // 10)
    assert len(aged.open_order_ids()) == RESTING
    print(f"step with {RESTING} resting orders: fresh {before * 1e9:.1f} ns, after {N:,} finished orders "
          f"{after * 1e9:.1f} ns, ratio {after / before:.2f} (goal <= 1.2)")
    print(f"submit_order + cancel_order: {pair * 1e9:.0f} ns (goal < 1000)")

    s = resting_session()
    b = BARS

    def driven(n=CHUNK):
        submit, cancel, step = s.submit_order, s.cancel_order, s.step
        for i in range(1, n + 1):
            oid = submit("buy", "limit", i, i, "d", units=1.0, limit_price=60.0)
            cancel(i, oid)
            o, h, lo, c, v = b[i & 1023]
            step(i, i, o, h, lo, c, v)

    print(f"order-driven bar (submit, cancel, step): {timeit.timeit(driven, number=1) / CHUNK * 1e9:.0f} ns")
    grown = subprocess.run([sys.executable, __file__, "--order-memory"], capture_output=True, text=True, check=True)
    print(f"RSS per finished order: {float(grown.stdout):.0f} bytes")


def memory_per_order():
    s = resting_session()
    before = rss_bytes()
    for start in range(0, N, 1000):
        submit_cancel(s, start, 1000)
        s.step(start, start, 100.0, 100.0, 100.0, 100.0, 1.0)
    return (rss_bytes() - before) / N


# The loops differ only in how the call is written; each runs the bars [start, start + n).
def positional(step, start, n):
    b = BARS
    for i in range(start, start + n):
        o, h, lo, c, v = b[i & 1023]
        step(i, i, o, h, lo, c, v)


def intents_by_keyword(step, start, n):
    b = BARS
    for i in range(start, start + n):
        o, h, lo, c, v = b[i & 1023]
        step(i, i, o, h, lo, c, v, entry=False, exit=False)


def all_by_keyword(step, start, n):
    b = BARS
    for i in range(start, start + n):
        o, h, lo, c, v = b[i & 1023]
        step(idx=i, timestamp=i, open=o, high=h, low=lo, close=c, volume=v)


def bare(step, start, n):
    b = BARS
    for i in range(start, start + n):
        o, h, lo, c, v = b[i & 1023]


SHAPES = {"positional": positional, "intents by keyword": intents_by_keyword, "all by keyword": all_by_keyword}


def main() -> None:
    # One session per loop, stepped through N bars in CHUNK-sized timed runs interleaved with the
    # other loops; each run's start index continues where the last ended.
    empty = probe.EmptyStepper().step
    runs = {("bare", "bare"): (bare, None), ("positional", "holding"): (positional, holding_session().step)}
    for shape, loop in SHAPES.items():
        runs[(shape, "flat")] = (loop, tw.KernelSession().step)
        runs[(shape, "empty")] = (loop, empty)
    best = {key: float("inf") for key in runs}
    for r in range(REPEAT):
        start = 1 + r * CHUNK
        for key, (loop, step) in runs.items():
            best[key] = min(best[key], timeit.timeit(lambda: loop(step, start, CHUNK), number=1))
    per_call = {key: (t - best[("bare", "bare")]) / CHUNK * 1e9 for key, t in best.items()}
    print(f"bare loop body {best[('bare', 'bare')] / CHUNK * 1e9:7.1f} ns per bar (taken off below)")
    worst = 0.0
    for shape in SHAPES:
        floor = per_call[(shape, "empty")]
        ratio = per_call[(shape, "flat")] / floor
        worst = max(worst, ratio)
        print(f"{shape:19s} empty C method {floor:6.1f} ns   KernelSession.step flat {per_call[(shape, 'flat')]:6.1f} ns"
              f"   ratio {ratio:.2f}")
    holding = per_call[("positional", "holding")]
    print(f"{'positional':19s} holding a position {holding:6.1f} ns   ratio to the empty call "
          f"{holding / per_call[('positional', 'empty')]:.2f}")
    print(f"flat step / empty call, worst shape: {worst:.2f} (goal <= 2.0)")
    orders()
    # In a process of its own: the allocator keeps the freed buffers of the timed sessions, which
    # would blur the growth of the one measured.
    grown = subprocess.run([sys.executable, __file__, "--memory"], capture_output=True, text=True, check=True)
    print(f"RSS growth per step, holding a position: {float(grown.stdout):.1f} bytes (goal <= 40)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory"]:
        print(memory_per_step())
    elif sys.argv[1:] == ["--order-memory"]:
        print(memory_per_order())
    else:
        main()

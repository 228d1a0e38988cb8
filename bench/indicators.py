"""Array indicator speed against TA-Lib, and the cost of one streaming update.

The twelve array functions on 10,000,000 bars of a seeded random walk (periods 14 and 20, MACD
12/26/9, stochastic 14/3, supertrend 10/3) and TA-Lib's SMA, EMA, RSI, MACD, STOCHF, ATR, BBANDS,
ADX, VWAP, SUPERTREND, MIN and MAX on the same arrays, in the same run: the median of calls made in
turn (so that load from other processes hits both alike), their ratio (ours / TA-Lib), and each
call's peak memory growth and time measured in a fresh interpreter (a first call writes its
results into fresh pages, which the kernel zeroes first; later calls of ours reuse the buffers of
freed results, as the calls in turn do).
Then the time of one `Indicator.update_bar` call.

TA-Lib is only a test dependency of the project (the `make` set-up installs it into `.venv`); the
script also runs in the bench environment (`PYTHONPATH=build/dev .venv-bench/bin/python
bench/indicators.py`), and without TA-Lib it says so and exits.
"""
import os
import subprocess
import sys
import time

import numpy as np

from measure import interleaved_medians

N = 10_000_000
REPEAT = 7

SETUP = f"""
import numpy as np
rng = np.random.default_rng(11)
close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, {N}))
high = close + rng.uniform(0.0, 1.0, {N})
low = close - rng.uniform(0.0, 1.0, {N})
volume = rng.uniform(1_000.0, 5_000.0, {N})
"""

# (name, our call, TA-Lib's call), each a Python expression over high, low, close, volume.
CASES = [
    ("sma", "tw.sma(close, 20)", "talib.SMA(close, 20)"),
    ("ema", "tw.ema(close, 20)", "talib.EMA(close, 20)"),
    ("rsi", "tw.rsi(close, 14)", "talib.RSI(close, 14)"),
    ("macd", "tw.macd(close, 12, 26, 9)", "talib.MACD(close, 12, 26, 9)"),
    ("stochastic", "tw.stochastic(high, low, close, 14, 3)", "talib.STOCHF(high, low, close, 14, 3)"),
    ("atr", "tw.atr(high, low, close, 14)", "talib.ATR(high, low, close, 14)"),
    ("bollinger_bands", "tw.bollinger_bands(close, 20, 2.0)", "talib.BBANDS(close, 20, 2.0, 2.0, 0)"),
    ("adx", "tw.adx(high, low, close, 14)", "talib.ADX(high, low, close, 14)"),
    ("vwap", "tw.vwap(high, low, close, volume)", "talib.VWAP(high, low, close, volume)"),
    ("supertrend", "tw.supertrend(high, low, close, 10, 3.0)", "talib.SUPERTREND(high, low, close, 10, 3.0)"),
    ("rolling_min", "tw.rolling_min(close, 20)", "talib.MIN(close, 20)"),
    ("rolling_max", "tw.rolling_max(close, 20)", "talib.MAX(close, 20)"),
]


def first_call(expr):
    """Peak resident memory added by one call in a fresh interpreter (VmHWM after minus before),
    in MB, and that first call's time in seconds (its result buffers are fresh pages for both
    libraries; later calls of ours reuse the buffers of freed results)."""
    code = (
        "import time, _tarnwick as tw, talib\n"
        + SETUP
        + "hwm = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])\n"
        "before = hwm()\n"
        "t0 = time.perf_counter()\n"
        f"out = {expr}\n"
        "t = time.perf_counter() - t0\n"
        "print((hwm() - before) / 1024, t)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    if run.returncode != 0:
        return float("nan"), float("nan")
    mb, seconds = run.stdout.split()
    return float(mb), float(seconds)


def update_bar_ns():
    import _tarnwick as tw

    bars = 1_000_000
    rng = np.random.default_rng(3)
    closes = (100.0 + np.cumsum(rng.normal(0.0, 1.0, bars))).tolist()
    results = []
    for make in (lambda: tw.Indicator.ema(20), lambda: tw.Indicator.sma(20), lambda: tw.Indicator.atr(14)):
        ind = make()
        update = ind.update_bar
        t0 = time.perf_counter()
        for c in closes:
            update(c, c + 0.5, c - 0.5, c)
        results.append((ind.kind, (time.perf_counter() - t0) / bars * 1e9))
    # The loop itself, for reference: the same iteration calling a do-nothing builtin method.
    noop = [].count
    t0 = time.perf_counter()
    for c in closes:
        noop(c)
    loop = (time.perf_counter() - t0) / bars * 1e9
    return results, loop


def main() -> None:
    try:
        import talib
    except ImportError:
        print("TA-Lib is not installed here; run this script in the bench environment (see its doc).")
        return
    import _tarnwick as tw

    scope = {"tw": tw, "talib": talib}
    exec(SETUP, scope)
    print(f"{N:,} bars; median of {REPEAT} calls in turn; peak memory growth and time of one first call in a "
          "fresh interpreter")
    print(f"{'function':16s} {'ours ms':>9s} {'TA-Lib ms':>10s} {'ratio':>7s} {'ours MB':>9s} {'TA-Lib MB':>10s} "
          f"{'first-call ratio':>17s}")
    for name, ours, theirs in CASES:
        f_ours = eval(f"lambda: {ours}", scope)
        f_theirs = eval(f"lambda: {theirs}", scope)
        f_ours()
        f_theirs()
        t_ours, t_theirs = interleaved_medians([f_ours, f_theirs], REPEAT)
        (m_ours, first_ours), (m_theirs, first_theirs) = first_call(ours), first_call(theirs)
        print(f"{name:16s} {t_ours * 1e3:9.1f} {t_theirs * 1e3:10.1f} {t_ours / t_theirs:7.2f} "
              f"{m_ours:9.0f} {m_theirs:10.0f} {first_ours / first_theirs:17.2f}")

    results, loop = update_bar_ns()
    for kind, ns in results:
        print(f"Indicator.{kind}: one update_bar call {ns:.0f} ns (loop with a no-op builtin call: {loop:.0f} ns)")


if __name__ == "__main__":
    main()

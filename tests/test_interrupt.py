"""Ctrl-C during the parallel calls: KeyboardInterrupt arrives within a fraction of a second, the
call lets go of everything it held, and the pool runs the next call exactly as before.

Each long call below would run for several seconds uninterrupted (about 30 CPU-seconds of items on
the pool), so an interrupt that waited for the whole call would miss the bound by far. Every item
is short, since the items already running are finished, not abandoned."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY
from test_batch import crossover, digest, walk

# The sanitizer build runs every item many times slower, so the items still running when the
# signal lands take longer to finish; its bound still sits far below the uninterrupted calls.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
BOUND = 2.0 if SANITIZED else 0.5
DELAY = 0.05


def seconds_to_interrupt(call):
    """Runs call() with SIGINT sent to this process DELAY s after it starts, under Python's
    default handler (a background process may have SIGINT ignored). Returns the seconds from the
    signal to the KeyboardInterrupt, or None when the call returned before the signal came."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(DELAY, send)
    took = None
    try:
        try:
            timer.start()
            call()
        except KeyboardInterrupt:
            took = time.perf_counter() - sent[0]
        # A signal that comes after the call has returned is raised here, not in the test runner.
        try:
            timer.join()
            time.sleep(0.01)
        except KeyboardInterrupt:
            timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    return took


def assert_interrupted_quickly(call):
    took = seconds_to_interrupt(call)
    assert took is not None, "the call returned before the signal"
    assert took < BOUND, f"KeyboardInterrupt came {took:.3f} s after the signal"


def refcounts(*objects):
    """Compared before and after an interrupted call: no reference it took stays behind."""
    return [sys.getrefcount(x) for x in objects]


def test_batch_single_backtest():
    bars = walk(50_000, seed=5)
    config = tw.BacktestConfig()
    long_item = tw.BatchSingleItem("sweep", *crossover(bars[4], 3, 30))
    items = [long_item] * 5_000  # one item's arrays, shared by every copy
    small = [tw.BatchSingleItem(f"s{k}", *crossover(bars[4], 2 + k, 20 + k)) for k in range(3)]
    fresh = digest(tw.batch_single_backtest(*bars, small, config=config))
    held = (*bars, config, long_item)
    counts = refcounts(*held)

    assert_interrupted_quickly(lambda: tw.batch_single_backtest(*bars, items, config=config))
    assert refcounts(*held) == counts
    config.fees = config.fees  # its borrow was given back
    assert digest(tw.batch_single_backtest(*bars, small, config=config)) == fresh


def spread_inputs(n, legs, seed=2):
    rng = np.random.default_rng(seed)
    premiums = [np.abs(100.0 + np.cumsum(rng.normal(0.0, 1.0, n))) + 1.0 for _ in range(legs)]
    configs = [("CE" if k % 2 else "PE", 100.0 + k, 1 if k % 3 else -1, 1) for k in range(legs)]
    entries, exits = np.zeros(n, bool), np.zeros(n, bool)
    entries[::50], exits[25::50] = True, True
    return np.arange(n, dtype=np.int64) * DAY, premiums, configs, entries, exits


def test_batch_spread_backtest():
    ts, premiums, legs, entries, exits = spread_inputs(20_000, 64)  # many legs: long bars, few results
    long_item = tw.BatchSpreadItem("sweep", premiums, legs, entries, exits)
    items = [long_item] * 6_000
    small_ts, small_premiums, small_legs, small_entries, small_exits = spread_inputs(300, 2, seed=4)
    small = [tw.BatchSpreadItem(f"s{k}", small_premiums, small_legs, np.roll(small_entries, k), small_exits)
             for k in range(3)]
    fresh = digest(tw.batch_spread_backtest(small_ts, small_premiums[0], small))
    held = (ts, premiums[0], long_item)
    counts = refcounts(*held)

    assert_interrupted_quickly(lambda: tw.batch_spread_backtest(ts, premiums[0], items))
    assert refcounts(*held) == counts
    assert digest(tw.batch_spread_backtest(small_ts, small_premiums[0], small)) == fresh


def optimizer_inputs(n, seed):
    rng = np.random.default_rng(seed)
    model = tw.estimate_covariance(rng.normal(0.0, 0.01, (200, n)), [f"a{i}" for i in range(n)], 252.0)
    config = tw.OptimizerConfig(2.0, 0.001, 0.3, [i % 3 for i in range(n)], [0.5, 0.5, 0.5], cash_max=0.1)
    items = [tw.OptimizeItem(f"u{k}", rng.normal(0.0005, 0.002, n), rng.dirichlet(np.ones(n)) * 0.9)
             for k in range(3)]
    return model, config, items


def solved(pairs):
    return [(item_id, r.weights().tobytes(), r.trades().tobytes(), r.objective, r.iterations) for item_id, r in pairs]


def test_batch_optimize_portfolios():
    model, config, (long_item, *_) = optimizer_inputs(80, seed=6)
    items = [long_item] * 12_000
    small_model, small_config, small = optimizer_inputs(8, seed=7)
    fresh = solved(tw.batch_optimize_portfolios(small_model, small, small_config))
    held = (model, config, long_item)
    counts = refcounts(*held)

    assert_interrupted_quickly(lambda: tw.batch_optimize_portfolios(model, items, config))
    assert refcounts(*held) == counts
    config.max_iter = config.max_iter  # its borrow was given back
    assert solved(tw.batch_optimize_portfolios(small_model, small, small_config)) == fresh


def monte_carlo_inputs(assets, seed):
    rng = np.random.default_rng(seed)
    returns = [rng.normal(0.0005, 0.01, 250) for _ in range(assets)]
    return returns, np.full(assets, 1.0 / assets), [row.copy() for row in np.eye(assets)]


def plain(result):
    return {k: (v.tobytes() if isinstance(v, np.ndarray) else v) for k, v in result.items()}


def test_simulate_portfolio_mc():
    # Each worker's chunk of paths is a single long item; it notices the stop between paths.
    returns, weights, correlation = monte_carlo_inputs(100, seed=8)
    small = dict(zip(("returns", "weights", "correlation_matrix"), monte_carlo_inputs(3, seed=9)),
                 initial_value=1e6, n_simulations=500, horizon_days=20)
    fresh = plain(tw.simulate_portfolio_mc(**small))
    held = (returns[0], weights, correlation[0])
    counts = refcounts(*held)

    assert_interrupted_quickly(lambda: tw.simulate_portfolio_mc(returns, weights, correlation, 1e6,
                                                                n_simulations=25_000, horizon_days=252))
    assert refcounts(*held) == counts
    assert plain(tw.simulate_portfolio_mc(**small)) == fresh


def test_a_handler_that_does_not_raise_runs_during_the_call_and_the_call_finishes():
    model, config, (item, *_) = optimizer_inputs(80, seed=6)
    items = [item] * (100 if SANITIZED else 1_000)  # a few tenths of a second
    want = solved(tw.batch_optimize_portfolios(model, items[:1], config)) * len(items)
    running, seen = [False], []
    previous = signal.signal(signal.SIGUSR1, lambda *_: seen.append(running[0]))
    try:
        timer = threading.Timer(0.01, lambda: os.kill(os.getpid(), signal.SIGUSR1))
        running[0] = True
        timer.start()
        got = solved(tw.batch_optimize_portfolios(model, items, config))
        running[0] = False
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert seen == [True]
    assert got == want


@pytest.mark.parametrize("exception", [ValueError, SystemExit])
def test_the_handlers_exception_is_the_one_raised(exception):
    def handler(*_):
        raise exception("stop")

    previous = signal.signal(signal.SIGUSR1, handler)
    model, config, (item, *_) = optimizer_inputs(80, seed=6)
    try:
        timer = threading.Timer(DELAY, lambda: os.kill(os.getpid(), signal.SIGUSR1))
        timer.start()
        with pytest.raises(exception, match="^stop$"):
            tw.batch_optimize_portfolios(model, [item] * 12_000, config)
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)


# A handler run while the call waits may start pool maps of its own: sealing a large session fills
# its pages on the pool with the interpreter lock held, and a parallel call releases the lock for
# its own map. Either runs apart from the outer call's waiting, which goes on once the handler has
# returned. Run in a child process, so that a crash fails this row only.
HANDLER_STARTS_A_MAP = """
import os, signal, sys, threading
import numpy as np
import _tarnwick as tw
from test_batch import crossover, walk
from test_interrupt import monte_carlo_inputs

n = 3_000_000
session = tw.PortfolioSession(tw.BacktestConfig(fees=0.0))
ts = np.arange(n, dtype=np.int64) * 60_000_000_000
c = np.full(n, 100.0)
for k in range(2):
    session.set_bars(session.add_instrument(f"I{k}"), ts, c, c + 1, c - 1, c, np.full(n, 1.0))
returns, weights, correlation = monte_carlo_inputs(3, seed=9)
in_call, seen = [False], []

def handler(*_):
    if sys.argv[1] == "seal":
        session.seal()
    else:
        tw.simulate_portfolio_mc(returns, weights, correlation, 1e6, n_simulations=20_000, horizon_days=20)
    seen.append(in_call[0])

signal.signal(signal.SIGUSR1, handler)
bars = walk(50_000, seed=5)
items = [tw.BatchSingleItem("s", *crossover(bars[4], 3, 30))] * 3_000
timer = threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1))
in_call[0] = True
timer.start()
got = tw.batch_single_backtest(*bars, items)
in_call[0] = False
timer.join()
print(seen, len(got))
"""


@pytest.mark.parametrize("starts", ["seal", "parallel call"])
def test_a_handler_may_start_pool_maps_during_the_call(starts):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", HANDLER_STARTS_A_MAP, starts], env=env, capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["[True]", "3000"]

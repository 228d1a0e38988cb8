"""Per-call cost of the binding frame against NumPy's own C-level calls in the same run.

A session calls one method per bar, so the frame's fixed cost of a call is the floor of every step.
Each call through the frame is timed next to a NumPy call of the same shape:

- a configuration getter (`BacktestConfig.fees`: shared borrow, a new float out) against a NumPy
  getter that also returns a new float (`ndarray.__array_priority__`);
- a 5-argument constructor given by keyword (`InstrumentSpec.equity(...)`: match, convert five
  values, build and validate the value, allocate the instance; `BacktestConfig(...)` likewise through
  the class call) against a 5-keyword NumPy method that parses its arguments and returns at once
  (`ndarray.astype(float64, order=, casting=, subok=, copy=False)` on an array of that type);
- for information, a one-argument method under the exclusive borrow (`set_fixed_stop(0.02)`) against
  an empty NumPy scalar method (`float64.is_integer()`, which takes no argument at all).

Times are the least of many interleaved repeats of a tight loop, less the loop's own cost, so load
from other processes hits both sides alike. Goal: the getter and the constructors within 1.5x their
floor. Run with `make bench`.
"""
import timeit

import numpy as np

import _tarnwick as tw

NUMBER = 100_000
REPEAT = 25

CASES = [
    ("getter       cfg.fees", "cfg.fees", "arr.__array_priority__", "ndarray.__array_priority__", True),
    ("constructor  InstrumentSpec.equity(5 kw)",
     "tw.InstrumentSpec.equity(symbol='X', price_increment=0.05, lot_size=1.0, size_increment=0.0, margin_init=0.2)",
     "arr.astype(F64, order='K', casting='unsafe', subok=True, copy=False)", "ndarray.astype(5 kw)", True),
    ("constructor  BacktestConfig(5 kw)",
     "tw.BacktestConfig(initial_capital=1e5, fees=0.001, slippage=0.0, upon_bar_close=True, apply_slippage=True)",
     "arr.astype(F64, order='K', casting='unsafe', subok=True, copy=False)", "ndarray.astype(5 kw)", True),
    ("method       cfg.set_fixed_stop(0.02)", "cfg.set_fixed_stop(0.02)", "f64.is_integer()", "float64.is_integer()",
     False),
]


def main() -> None:
    env = {"tw": tw, "cfg": tw.BacktestConfig(), "arr": np.zeros(4), "f64": np.float64(1.5), "F64": np.float64}
    loop = [timeit.Timer("pass", globals=env), []]
    timers = [(timeit.Timer(ours, globals=env), timeit.Timer(floor, globals=env)) for _, ours, floor, _, _ in CASES]
    best = [[float("inf"), float("inf")] for _ in CASES]
    best_loop = float("inf")
    for _ in range(REPEAT):
        best_loop = min(best_loop, loop[0].timeit(NUMBER))
        for i, (ours, floor) in enumerate(timers):
            best[i][0] = min(best[i][0], ours.timeit(NUMBER))
            best[i][1] = min(best[i][1], floor.timeit(NUMBER))
    worst = 0.0
    for (label, _, _, floor_label, goal), (t_ours, t_floor) in zip(CASES, best):
        ns_ours = (t_ours - best_loop) / NUMBER * 1e9
        ns_floor = (t_floor - best_loop) / NUMBER * 1e9
        ratio = ns_ours / ns_floor
        if goal:
            worst = max(worst, ratio)
        print(f"{label:42s} {ns_ours:7.1f} ns   {floor_label:27s} {ns_floor:7.1f} ns   ratio {ratio:.2f}"
              + ("" if goal else "  (information)"))
    print(f"worst ratio frame/numpy of the getter and constructors: {worst:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()

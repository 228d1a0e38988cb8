"""Per-call cost of the binding frame against NumPy's own C-level calls in the same run.

A session calls one method per bar, so the frame's fixed cost of a call is the floor of every step.
Three calls through the frame, each next to a NumPy call of the same shape:

- a configuration getter (`BacktestConfig.fees`: shared borrow, one float out) against a NumPy
  getter (`ndarray.ndim`);
- a one-argument method under the exclusive borrow (`BacktestConfig.set_fixed_stop(0.02)`) against
  an empty NumPy scalar method (`float64.is_integer()`);
- a 5-argument constructor given by keyword (`InstrumentSpec.equity(...)`: parse, convert five values,
  build and validate the value, allocate the instance) against a 5-keyword NumPy call that parses its
  arguments and returns at once (`ndarray.astype(float64, order=, casting=, subok=, copy=False)` on an
  array that already has that type).

Times are the best of several repeats of a tight loop, less the loop's own cost. Goal: each frame
call within 1.5x its NumPy floor. Run with `make bench`.
"""
import timeit

import numpy as np

import _tarnwick as tw

NUMBER = 200_000
REPEAT = 9


def per_call(stmt, env):
    times = timeit.repeat(stmt, globals=env, number=NUMBER, repeat=REPEAT)
    return min(times) / NUMBER


def main() -> None:
    env = {
        "tw": tw,
        "np": np,
        "cfg": tw.BacktestConfig(),
        "arr": np.zeros(4),
        "f64": np.float64(1.5),
        "F64": np.float64,
    }
    loop = per_call("pass", env)
    cases = [
        ("getter      cfg.fees", "cfg.fees", "arr.ndim", "ndarray.ndim"),
        ("method      cfg.set_fixed_stop(0.02)", "cfg.set_fixed_stop(0.02)", "f64.is_integer()",
         "float64.is_integer()"),
        ("constructor InstrumentSpec.equity(5 kw)",
         "tw.InstrumentSpec.equity(symbol='X', price_increment=0.05, lot_size=1.0, size_increment=0.0, "
         "margin_init=0.2)",
         "arr.astype(F64, order='K', casting='unsafe', subok=True, copy=False)", "ndarray.astype(5 kw)"),
    ]
    worst = 0.0
    for label, ours, floor, floor_label in cases:
        t_ours = per_call(ours, env) - loop
        t_floor = per_call(floor, env) - loop
        ratio = t_ours / t_floor
        worst = max(worst, ratio)
        print(f"{label:42s} {t_ours * 1e9:7.1f} ns   {floor_label:22s} {t_floor * 1e9:7.1f} ns   "
              f"ratio {ratio:.2f}")
    print(f"worst ratio frame/numpy: {worst:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()

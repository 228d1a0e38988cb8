"""Monte Carlo speed against a vectorised NumPy implementation of the same model.

10,000 paths x 252 days x 50 assets (seeded return series, a constant 0.3 correlation). Runs
`simulate_portfolio_mc` in child processes whose affinity mask allows 1, 2, 4 and all CPUs (the pool
sizes itself from the mask), and in this process a NumPy implementation of the same model: seeded
`default_rng` normals, `z @ L.T`, `expm1`, the weighted sum and `cumprod`, in chunks of 500 paths,
keeping every path as ours does. Prints the times, the speed-up and parallel efficiency per worker
count, each child's peak memory growth (the paths alone take 8 * 10,000 * 253 bytes = 20 MB), the
ratio to NumPy, and both sides' figures, which agree within sampling error. Every time is the fastest
of three runs.

Run with `PYTHONPATH=build/dev .venv/bin/python bench/mc.py`.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

N_ASSETS = 50
N_PATHS = 10_000
HORIZON = 252
V0 = 1_000_000.0
SEED = 42
CHUNK = 500
REPEAT = 3  # the machine may be shared: each figure is the fastest of REPEAT runs


def make_inputs():
    rng = np.random.default_rng(7)
    returns = [rng.normal(rng.uniform(-0.0002, 0.0008), rng.uniform(0.005, 0.02), 750) for _ in range(N_ASSETS)]
    weights = np.full(N_ASSETS, 1.0 / N_ASSETS)
    corr = np.full((N_ASSETS, N_ASSETS), 0.3)
    np.fill_diagonal(corr, 1.0)
    return returns, weights, corr


def numpy_mc(returns, weights, corr):
    mu = np.array([r.mean() for r in returns])
    sigma = np.maximum(np.array([r.std() for r in returns]), 1e-10)
    drift = sigma * sigma * -0.5 + mu
    lower = np.linalg.cholesky(corr)
    rng = np.random.default_rng(SEED)
    paths = np.empty((N_PATHS, HORIZON + 1))
    paths[:, 0] = V0
    for start in range(0, N_PATHS, CHUNK):
        m = min(CHUNK, N_PATHS - start)
        z = rng.standard_normal((m, HORIZON, N_ASSETS))
        e = z @ lower.T
        growth = 1.0 + (np.expm1(sigma * e + drift) * weights).sum(axis=2)
        paths[start:start + m, 1:] = V0 * np.cumprod(growth, axis=1)
    finals = np.sort(paths[:, -1])
    kv = int(round((N_PATHS - 1) * 0.05))
    return {
        "expected_return": (finals.mean() / V0 - 1.0) * 100.0,
        "probability_of_loss": float((finals < V0).mean()),
        "var_95": max(0.0, (V0 - finals[kv]) / V0 * 100.0),
        "cvar_95": max(0.0, (V0 - finals[: kv + 1].mean()) / V0 * 100.0),
    }


def child(cpus):
    """One measurement under an affinity mask of `cpus` CPUs; prints a JSON line."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import _tarnwick as tw

    returns, weights, corr = make_inputs()
    rows = list(corr)
    tw.simulate_portfolio_mc(returns, weights, rows, V0, n_simulations=100, horizon_days=5)  # pool up, warm

    def rss_kib(field):
        return int(open("/proc/self/status").read().split(field + ":")[1].split()[0])

    base = rss_kib("VmRSS")
    times = []
    for i in range(REPEAT):
        t0 = time.perf_counter()
        r = tw.simulate_portfolio_mc(returns, weights, rows, V0, n_simulations=N_PATHS, horizon_days=HORIZON,
                                     seed=SEED)
        times.append(time.perf_counter() - t0)
        if i == 0:
            peak = (rss_kib("VmHWM") - base) / 1024.0
    elapsed = min(times)
    print(json.dumps({
        "cpus": cpus, "seconds": elapsed, "peak_mib": peak,
        **{k: r[k] for k in ("expected_return", "probability_of_loss", "var_95", "cvar_95")},
    }))


def measure(cpus):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(cpus)], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
        return
    try:
        import _tarnwick  # noqa: F401
    except ImportError:
        print("_tarnwick is not importable (build it and set PYTHONPATH=build/dev). Nothing measured.")
        return
    total = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, total) if c <= total})
    print(f"{N_PATHS:,} paths x {HORIZON} days x {N_ASSETS} assets; this process may use {total} CPUs")

    returns, weights, corr = make_inputs()
    numpy_mc(returns, weights, corr)  # warm-up
    t_numpy = float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        ref = numpy_mc(returns, weights, corr)
        t_numpy = min(t_numpy, time.perf_counter() - t0)

    results = [measure(c) for c in counts]
    one = results[0]["seconds"]
    print(f"{'workers':>8} {'seconds':>8} {'speed-up':>9} {'efficiency':>10} {'peak MiB':>9} {'vs NumPy':>9}")
    for r in results:
        speedup = one / r["seconds"]
        print(f"{r['cpus']:>8} {r['seconds']:>8.3f} {speedup:>9.2f} {speedup / r['cpus']:>10.2f} "
              f"{r['peak_mib']:>9.1f} {r['seconds'] / t_numpy:>9.3f}")
    print(f"NumPy (default_rng normals, z @ L.T, expm1, cumprod, chunks of {CHUNK}): {t_numpy:.3f} s")
    last = results[-1]
    print(f"ratio with all {last['cpus']} workers: {last['seconds'] / t_numpy:.3f} (goal <= 0.2); "
          f"one worker: {one / t_numpy:.3f}")
    print("figures (ours with all workers / NumPy): " + ", ".join(
        f"{k} {last[k]:.3f} / {ref[k]:.3f}" for k in ("expected_return", "probability_of_loss", "var_95", "cvar_95")))


if __name__ == "__main__":
    main()

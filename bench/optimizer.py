"""Optimiser speed against Clarabel, called directly and through cvxpy.

One long-only book per size (100, 500 and 1,000 assets): a factor-model covariance estimated from
500 observations with `estimate_covariance`, 10 sectors capped at 0.25, position cap 0.05, turnover
penalty 0.001, tolerance 1e-8. The same problem goes to `optimize_portfolio`, to Clarabel's Python
API with the same P, q, A and b, and to cvxpy with Clarabel. The script checks the weights (within
1e-6) and the objective (within 1e-8) against Clarabel's, shows how far each answer lies from
Clarabel's at 1e-12, and prints median times and ratios. Then a long/short book the same way, and
a batch of 64 books of 200 assets with 1, 2, 4 and all workers, each worker count in a fresh
interpreter whose CPU affinity sizes the pool, checked equal to serial calls. Last, a scale sweep:
books of 100 assets with alpha alone, the covariance alone, or both multiplied by 1e-8 ... 1e12,
each solved by ours and by Clarabel (directly and through cvxpy, default settings), with whether
each finished, ours's time, and how far each lies from Clarabel on the same program brought to unit
scale at 1e-12.

cvxpy and Clarabel are not project dependencies: run this in the bench environment,
`PYTHONPATH=build/dev .venv-bench/bin/python bench/optimizer.py`. Without them the script says so
and exits.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _tarnwick as tw

T_OBS = 500
N_FACTORS = 10
N_SECTORS = 10
PERIODS_PER_YEAR = 252.0
TOLERANCE = 1e-8
RISK_AVERSION = 5.0
SIZES = (100, 500, 1000)
REPEATS = {100: 15, 200: 5, 500: 5, 1000: 3}
BATCH_BOOKS = 64
BATCH_ASSETS = 200


def make_returns(n, rng):
    loadings = rng.normal(0.0, 1.0, (n, N_FACTORS))
    factors = rng.normal(0.0, 0.006, (T_OBS, N_FACTORS))
    specific = rng.normal(0.0, 0.015, (T_OBS, n))
    return factors @ loadings.T + specific


def make_book(n, seed, long_short=False):
    """(model, alpha, w_current, asset_ids, config) of one book."""
    rng = np.random.default_rng(seed)
    ids = [f"A{i:04d}" for i in range(n)]
    model = tw.estimate_covariance(make_returns(n, rng), ids, PERIODS_PER_YEAR)
    alpha = rng.normal(0.0, 0.01, n)
    w_current = rng.dirichlet(np.ones(n)) * (0.9 if long_short else 1.0)
    extra = dict(short_cap=0.02, gross_max=1.6, net_min=0.95, net_max=1.0) if long_short else {}
    config = tw.OptimizerConfig(
        risk_aversion=RISK_AVERSION, turnover_penalty=0.001, position_cap=0.05,
        sector_ids=[i % N_SECTORS for i in range(n)], sector_caps=[0.25] * N_SECTORS, tolerance=TOLERANCE,
        **extra,
    )
    return model, alpha, w_current, ids, config


def qp_matrices(cov, alpha, w_current, config):
    """The program's P (upper triangle), q, A and b as the optimiser states them, for Clarabel."""
    import scipy.sparse as sp

    n = len(alpha)
    ls = config.short_cap > 0
    nx = 3 * n if ls else 2 * n
    hi, lo = (config.net_max, config.net_min) if ls else (1.0, 1.0 - config.cash_max)
    sectors = np.asarray(config.sector_ids)
    rows, cols, vals, b = [], [], [], []

    def add(entries, rhs):
        r = len(b)
        for j, v in entries:
            rows.append(r)
            cols.append(j)
            vals.append(v)
        b.append(rhs)

    add([(i, 1.0) for i in range(n)], hi)
    add([(i, -1.0) for i in range(n)], -lo)
    for i in range(n):
        add([(i, -1.0)], config.short_cap)
    for i in range(n):
        add([(i, 1.0)], config.position_cap)
    for s, cap in enumerate(config.sector_caps):
        add([((2 * n + i) if ls else i, 1.0) for i in np.flatnonzero(sectors == s)], cap)
    for i in range(n):
        add([(i, 1.0), (n + i, -1.0)], w_current[i])
    for i in range(n):
        add([(i, -1.0), (n + i, -1.0)], -w_current[i])
    if ls:
        for i in range(n):
            add([(i, 1.0), (2 * n + i, -1.0)], 0.0)
        for i in range(n):
            add([(i, -1.0), (2 * n + i, -1.0)], 0.0)
        add([(2 * n + i, 1.0) for i in range(n)], config.gross_max)
    A = sp.csc_matrix((vals, (rows, cols)), shape=(len(b), nx))
    upper = sp.triu(sp.csc_matrix(2.0 * config.risk_aversion * cov), format="coo")
    P = sp.csc_matrix((upper.data, (upper.row, upper.col)), shape=(nx, nx))
    q = np.concatenate([-alpha, np.full(n, config.turnover_penalty), np.zeros(n if ls else 0)])
    return P, q, A, np.array(b)


def clarabel_direct(clarabel, P, q, A, b, tolerance=TOLERANCE):
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.max_iter = 400
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tolerance
    solver = clarabel.DefaultSolver(P, q, A, b, [clarabel.NonnegativeConeT(len(b))], settings)
    return solver.solve()


def cvxpy_clarabel(cp, cov, alpha, w_current, config):
    n = len(alpha)
    ls = config.short_cap > 0
    sectors = np.asarray(config.sector_ids)
    w, t = cp.Variable(n), cp.Variable(n)
    objective = config.risk_aversion * cp.quad_form(w, cp.psd_wrap(cov)) - alpha @ w + config.turnover_penalty * cp.sum(t)
    cons = [w - t <= w_current, -w - t <= -w_current, w <= config.position_cap]
    if ls:
        u = cp.Variable(n)
        cons += [cp.sum(w) <= config.net_max, cp.sum(w) >= config.net_min, -w <= config.short_cap,
                 w - u <= 0, -w - u <= 0, cp.sum(u) <= config.gross_max]
        exposure = u
    else:
        cons += [cp.sum(w) <= 1.0, cp.sum(w) >= 1.0 - config.cash_max, w >= 0]
        exposure = w
    cons += [cp.sum(exposure[np.flatnonzero(sectors == s)]) <= cap for s, cap in enumerate(config.sector_caps)]
    prob = cp.Problem(cp.Minimize(objective), cons)
    prob.solve(solver=cp.CLARABEL, tol_gap_abs=TOLERANCE, tol_gap_rel=TOLERANCE, tol_feas=TOLERANCE)
    return w.value, prob.value


def median_time(fn, repeats):
    times = []
    out = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def compare_one(clarabel, cp, n, long_short):
    model, alpha, w_current, ids, config = make_book(n, seed=n + (1 if long_short else 0), long_short=long_short)
    cov = model.cov()
    reps = REPEATS[n]
    ours_t, ours = median_time(lambda: tw.optimize_portfolio(model, alpha, w_current, ids, config), reps)
    P, q, A, b = qp_matrices(cov, alpha, w_current, config)
    direct_t, sol = median_time(lambda: clarabel_direct(clarabel, P, q, A, b), max(1, reps // 2))
    cvx_t, (cvx_w, cvx_obj) = median_time(lambda: cvxpy_clarabel(cp, cov, alpha, w_current, config), max(1, reps // 2))
    x = np.asarray(sol.x)[:n]
    dw = float(np.max(np.abs(ours.weights() - x)))
    # Both against Clarabel at 1e-12, to see which answer is nearer the optimum.
    tight = np.asarray(clarabel_direct(clarabel, P, q, A, b, tolerance=1e-12).x)[:n]
    ours_off = float(np.max(np.abs(ours.weights() - tight)))
    clarabel_off = float(np.max(np.abs(x - tight)))
    dobj = abs(ours.objective - sol.obj_val)
    dcvx = float(np.max(np.abs(ours.weights() - cvx_w)))
    label = "long/short" if long_short else "long-only"
    print(f"{label:>10} n={n:5d}  ours {ours_t * 1e3:8.1f} ms ({ours.iterations} it)   "
          f"clarabel {direct_t * 1e3:8.1f} ms ({sol.iterations} it, {sol.status})   cvxpy+clarabel {cvx_t * 1e3:8.1f} ms")
    print(f"{'':>10}          ratio ours/clarabel {ours_t / direct_t:.3f}   ours/cvxpy {ours_t / cvx_t:.3f}   "
          f"max|dw| {dw:.2e} (cvxpy {dcvx:.2e})   |dobj| {dobj:.2e}   "
          f"{'ok' if dw <= 1e-6 and dobj <= 1e-8 else 'OUTSIDE 1e-6 / 1e-8'}")
    print(f"{'':>10}          from Clarabel at 1e-12: ours {ours_off:.1e}, Clarabel at {TOLERANCE:g} {clarabel_off:.1e}")


SCALES = (1e-8, 1e-6, 1e-4, 1e-2, 1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12)
SWEEP_ASSETS = 100
SWEEP_BOOKS = 3


def scale_sweep(clarabel, cp):
    print(f"scale sweep: {SWEEP_BOOKS} books x {SWEEP_ASSETS} assets per scale and mode; finished of "
          f"{SWEEP_BOOKS} (ours / clarabel / cvxpy+clarabel), ours's median ms, max|dw| from Clarabel at "
          f"1e-12 on the program at unit scale (ours / clarabel)")
    for long_short in (False, True):
        for which in ("alpha", "risk", "both"):
            for scale in SCALES:
                done = [0, 0, 0]
                times, off_ours, off_clarabel = [], 0.0, 0.0
                for k in range(SWEEP_BOOKS):
                    model, alpha, w, ids, config = make_book(SWEEP_ASSETS, seed=7000 + k, long_short=long_short)
                    a = scale if which in ("alpha", "both") else 1.0
                    r = scale if which in ("risk", "both") else 1.0
                    model = tw.estimate_covariance(make_returns(SWEEP_ASSETS, np.random.default_rng(7000 + k)) *
                                                   np.sqrt(r), ids, PERIODS_PER_YEAR)
                    cov = model.cov()
                    config.turnover_penalty *= a
                    P, q, A, b = qp_matrices(cov, alpha * a, w, config)
                    unit = max(abs(P).max(), np.abs(q).max())
                    tight = np.asarray(clarabel_direct(clarabel, P / unit, q / unit, A, b, tolerance=1e-12).x)[:SWEEP_ASSETS]
                    try:
                        t, ours = median_time(lambda: tw.optimize_portfolio(model, alpha * a, w, ids, config), 3)
                        done[0] += 1
                        times.append(t)
                        off_ours = max(off_ours, float(np.max(np.abs(ours.weights() - tight))))
                    except ValueError:
                        pass
                    sol = clarabel_direct(clarabel, P, q, A, b)
                    if str(sol.status) == "Solved":
                        done[1] += 1
                        off_clarabel = max(off_clarabel, float(np.max(np.abs(np.asarray(sol.x)[:SWEEP_ASSETS] - tight))))
                    try:
                        cvx_w, _ = cvxpy_clarabel(cp, cov, alpha * a, w, config)
                        done[2] += cvx_w is not None
                    except Exception:  # cvxpy raises SolverError when Clarabel gives up
                        pass
                ms = statistics.median(times) * 1e3 if times else float("nan")
                label = ("long/short" if long_short else "long-only") + " " + which
                print(f"  {label:>16} x {scale:7.0e}: {done[0]}/{done[1]}/{done[2]}   {ms:7.1f} ms   "
                      f"max|dw| {off_ours:.1e} / {off_clarabel:.1e}")


def batch_inputs():
    model, _, _, _, config = make_book(BATCH_ASSETS, seed=4242)
    rng = np.random.default_rng(99)
    items = []
    for k in range(BATCH_BOOKS):
        alpha = rng.normal(0.0, 0.01, BATCH_ASSETS)
        w = rng.dirichlet(np.ones(BATCH_ASSETS))
        items.append((f"user{k:03d}", alpha, w))
    return model, config, items


def digest(results):
    h = hashlib.sha256()
    for item_id, r in results:
        h.update(item_id.encode())
        h.update(r.weights().tobytes())
        h.update(np.array([r.objective, r.cash, r.turnover, r.iterations], dtype=np.float64).tobytes())
    return h.hexdigest()


def batch_worker(workers):
    """Runs in a fresh interpreter limited to `workers` CPUs: the pool takes its size from that."""
    model, config, raw = batch_inputs()
    items = [tw.OptimizeItem(i, a, w) for i, a, w in raw]
    seconds, results = median_time(lambda: tw.batch_optimize_portfolios(model, items, config), 3)
    print(json.dumps({"seconds": seconds, "digest": digest(results)}))


def batch_scaling():
    model, config, raw = batch_inputs()
    serial = [(i, tw.optimize_portfolio(model, a, w, model.asset_ids, config)) for i, a, w in raw]
    want = digest(serial)
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, len(cpus)} & set(range(1, len(cpus) + 1)))
    base = None
    print(f"batch of {BATCH_BOOKS} books x {BATCH_ASSETS} assets")
    for k in counts:
        code = (f"import os, sys; os.sched_setaffinity(0, {cpus[:k]}); sys.argv = ['x', '--batch-worker', '{k}']; "
                f"exec(open({os.path.abspath(__file__)!r}).read())")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        report = json.loads(out.stdout.strip().splitlines()[-1])
        seconds = report["seconds"]
        base = base or seconds
        same = "identical to serial" if report["digest"] == want else "DIFFERS FROM SERIAL"
        print(f"  {k} workers: {seconds * 1e3:8.1f} ms   speed-up {base / seconds:5.2f}   "
              f"efficiency {base / (k * seconds):.2f}   {same}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--batch-worker":
        batch_worker(int(sys.argv[2]))
        return
    try:
        import clarabel
        import cvxpy as cp
        import scipy.sparse  # noqa: F401
    except ImportError as exc:
        print(f"peer missing ({exc.name}): run in the bench environment with cvxpy, clarabel and scipy")
        return
    print(f"optimize_portfolio against Clarabel {clarabel.__version__} and cvxpy {cp.__version__}, "
          f"tolerance {TOLERANCE:g}")
    for n in SIZES:
        compare_one(clarabel, cp, n, long_short=False)
    compare_one(clarabel, cp, 500, long_short=True)
    batch_scaling()
    scale_sweep(clarabel, cp)


if __name__ == "__main__":
    main()

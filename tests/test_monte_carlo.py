"""simulate_portfolio_mc: bit for bit against a plain Python transcription of the model, the
statistics, worker counts, the checks and their messages, and the interpreter lock."""
import math
import multiprocessing
import os
import sys
import threading

import numpy as np
import pytest

import _tarnwick as tw
from conftest import run_python

M64 = (1 << 64) - 1
JUMP = (0x180EC6D33CFD0ABA, 0xD5A61266F0C9392C, 0xA9582618E03FC9AA, 0x39ABDC4529B1661C)
WORKERS = len(os.sched_getaffinity(0))


# --- the model written out one operation at a time -------------------------------------------

def seeded_state(seed):
    z, s = seed, []
    for _ in range(4):
        z = (z + 0x9E3779B97F4A7C15) & M64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        s.append(z ^ (z >> 31))
    return s


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def next_output(s):
    result = (rotl((s[1] * 5) & M64, 7) * 9) & M64
    t = (s[1] << 17) & M64
    s[2] ^= s[0]
    s[3] ^= s[1]
    s[1] ^= s[2]
    s[0] ^= s[3]
    s[2] ^= t
    s[3] = rotl(s[3], 45)
    return result


def jump(s):
    t = [0, 0, 0, 0]
    for word in JUMP:
        for b in range(64):
            if word & (1 << b):
                t = [a ^ b_ for a, b_ in zip(t, s)]
            next_output(s)
    s[:] = t


def normal(s):
    x1, x2 = next_output(s), next_output(s)
    u1 = max((x1 >> 11) * 2.0**-53, 1e-15)
    u2 = (x2 >> 11) * 2.0**-53
    return math.cos(u2 * 6.283185307179586) * math.sqrt(math.log(u1) * -2.0)


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def reference(returns, weights, corr, v0, n, horizon, seed, chunks):
    mu, sigma = [], []
    for x in returns:
        if len(x) == 0:
            mu.append(0.0)
            sigma.append(0.0)
            continue
        total = 0.0
        for v in x:
            total += v
        m = total / len(x)
        sq = 0.0
        for v in x:
            sq += (v - m) * (v - m)
        sd = math.sqrt(sq / len(x))
        mu.append(m)
        sigma.append(sd if sd > 1e-10 else 1e-10)
    n_assets = len(returns)
    lower = [[0.0] * n_assets for _ in range(n_assets)]
    for i in range(n_assets):
        for j in range(i + 1):
            s = 0.0
            for k in range(j):
                s += lower[i][k] * lower[j][k]
            if i == j:
                lower[i][i] = math.sqrt(corr[i][i] - s)
            else:
                lower[i][j] = (corr[i][j] - s) / lower[j][j]
    state = seeded_state(seed)
    per_chunk = -(-n // chunks)
    paths = []
    for c in range(chunks):
        g = list(state)
        for _ in range(min(c * per_chunk, n), min((c + 1) * per_chunk, n)):
            value, path = v0, [v0]
            for _ in range(horizon):
                z = [normal(g) for _ in range(n_assets)]
                acc = 0.0
                for a in range(n_assets):
                    e = 0.0
                    for j in range(a + 1):
                        e += lower[a][j] * z[j]
                    drift = (sigma[a] * sigma[a]) * -0.5 + mu[a]
                    acc = acc + (math.exp(sigma[a] * e + drift) - 1) * weights[a]
                value = value * (acc + 1)
                path.append(value)
            paths.append(path)
        jump(state)
    finals = [p[-1] for p in paths]
    ordered = sorted(finals)
    nf = float(n)
    percentile_paths = []
    for p in (5, 25, 50, 75, 95):
        target = ordered[min(round_half_away((p / 100) * (nf - 1)), n - 1)]
        best = 0
        for g in range(1, n):
            if abs(finals[g] - target) < abs(finals[best] - target):
                best = g
        percentile_paths.append((float(p), paths[best]))
    total = 0.0
    for v in ordered:
        total += v
    kv = min(round_half_away((nf - 1) * 0.05), n - 1)
    tail = 0.0
    for v in ordered[: kv + 1]:
        tail += v
    var = ((v0 - ordered[kv]) / v0) * 100
    cvar = ((v0 - tail / (kv + 1)) / v0) * 100
    return {
        "percentile_paths": percentile_paths,
        "final_values": ordered,
        "expected_return": (total / nf / v0 + -1) * 100,
        "probability_of_loss": sum(v < v0 for v in ordered) / nf,
        "var_95": var if var > 0 else 0.0,
        "cvar_95": cvar if cvar > 0 else 0.0,
    }


def plain(result):
    """The dictionary with the array as a list, for exact comparison."""
    out = dict(result)
    out["final_values"] = out["final_values"].tolist()
    return out


def arr(*xs):
    return np.array(xs, dtype=np.float64)


THREE = dict(
    returns=[arr(0.01, -0.02, 0.015, 0.005, 0.0), arr(0.002, 0.001, -0.003), arr(0.03, -0.01)],
    weights=arr(0.5, 0.3, 0.2),
    correlation_matrix=[arr(1.0, 9.0, 9.0), arr(0.3, 1.0, 9.0), arr(-0.2, 0.4, 1.0)],
    initial_value=250.0,
    n_simulations=9,
    horizon_days=4,
    seed=2024,
)


def reference_for(kw, chunks):
    return reference([list(r) for r in kw["returns"]], list(kw["weights"]),
                     [list(r) for r in kw["correlation_matrix"]], kw["initial_value"], kw["n_simulations"],
                     kw["horizon_days"], kw["seed"], chunks)


def in_affinity(cpus, code):
    """Runs code in a fresh interpreter restricted to the first `cpus` CPUs; returns its stdout."""
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    script = f"import os; os.sched_setaffinity(0, {allowed!r})\n" + code
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    return done.stdout


# --- results ----------------------------------------------------------------------------------

def test_one_asset_one_path_bit_for_bit():
    r = tw.simulate_portfolio_mc([arr(0.01, -0.02, 0.015, 0.005)], arr(1.0), [arr(1.0)], 100.0,
                                 n_simulations=1, horizon_days=3, seed=42)
    assert list(r) == ["percentile_paths", "final_values", "expected_return", "probability_of_loss", "var_95",
                       "cvar_95"]
    path = [100.0, 98.7105413017614, 98.23594562682682, 97.95270866834412]
    assert r["percentile_paths"] == [(float(p), path) for p in (5, 25, 50, 75, 95)]
    assert r["final_values"].tolist() == [97.95270866834412]
    assert r["expected_return"] == -2.047291331655887
    assert r["probability_of_loss"] == 1.0
    assert r["var_95"] == r["cvar_95"] == 2.0472913316558845


def test_result_types():
    r = tw.simulate_portfolio_mc(**THREE)
    assert type(r) is dict
    fv = r["final_values"]
    assert type(fv) is np.ndarray and fv.dtype == np.float64 and fv.shape == (9,)
    assert np.all(np.diff(fv) >= 0)
    assert type(r["percentile_paths"]) is list and len(r["percentile_paths"]) == 5
    for p, path in r["percentile_paths"]:
        assert type(p) is float and type(path) is list and len(path) == 5
        assert all(type(v) is float for v in path)
    for key in ("expected_return", "probability_of_loss", "var_95", "cvar_95"):
        assert type(r[key]) is float


def test_matches_the_transcription_for_this_worker_count():
    assert plain(tw.simulate_portfolio_mc(**THREE)) == reference_for(THREE, WORKERS)


@pytest.mark.parametrize("cpus", [1, 2, 3])
def test_matches_the_transcription_under_an_affinity_mask(cpus):
    if cpus > WORKERS:
        pytest.skip(f"needs {cpus} CPUs")
    code = (
        "import numpy as np, _tarnwick as tw\n"
        "a = lambda *x: np.array(x, dtype=np.float64)\n"
        "r = tw.simulate_portfolio_mc([a(0.01, -0.02, 0.015, 0.005, 0.0), a(0.002, 0.001, -0.003), a(0.03, -0.01)],"
        " a(0.5, 0.3, 0.2), [a(1.0, 9.0, 9.0), a(0.3, 1.0, 9.0), a(-0.2, 0.4, 1.0)], 250.0, 9, 4, 2024)\n"
        "r['final_values'] = r['final_values'].tolist()\n"
        "print(repr(r))\n"
    )
    assert eval(in_affinity(cpus, code)) == reference_for(THREE, cpus)


def test_fewer_paths_than_workers_equal_for_every_larger_count():
    kw = dict(THREE, n_simulations=2)
    code = ("import numpy as np, _tarnwick as tw\n"
            "a = lambda *x: np.array(x, dtype=np.float64)\n"
            "r = tw.simulate_portfolio_mc([a(0.01, -0.02, 0.015, 0.005, 0.0), a(0.002, 0.001, -0.003),"
            " a(0.03, -0.01)], a(0.5, 0.3, 0.2), [a(1.0, 9.0, 9.0), a(0.3, 1.0, 9.0), a(-0.2, 0.4, 1.0)], 250.0,"
            " 2, 4, 2024)\n"
            "print(r['final_values'].tolist(), r['percentile_paths'])\n")
    outputs = {in_affinity(c, code) for c in range(2, min(WORKERS, 4) + 1)}
    assert len(outputs) <= 1
    if WORKERS >= 2:
        assert plain(tw.simulate_portfolio_mc(**kw)) == reference_for(kw, 2)


def test_repeatable_for_an_equal_worker_count():
    kw = dict(THREE, n_simulations=200, horizon_days=30)
    assert plain(tw.simulate_portfolio_mc(**kw)) == plain(tw.simulate_portfolio_mc(**kw))


def test_one_asset_log_growth_has_the_series_moments():
    # Series with mean 0.0025 and population volatility 0.0125; weight 1 makes the daily log growth
    # exactly mu - sigma^2 / 2 + sigma * z.
    n = 4000
    r = tw.simulate_portfolio_mc([arr(0.015, -0.01)], arr(1.0), [arr(1.0)], 100.0, n_simulations=n,
                                 horizon_days=2, seed=5)
    logs = np.log(r["final_values"] / 100.0)
    mu, sigma = 0.0025, 0.0125
    assert abs(logs.mean() - 2 * (mu - sigma**2 / 2)) < 4 * sigma * math.sqrt(2 / n)
    assert abs(logs.var(ddof=1) - 2 * sigma**2) < 4 * 2 * sigma**2 * math.sqrt(2 / n)


def test_zero_horizon():
    r = tw.simulate_portfolio_mc([arr(0.01, 0.03)], arr(1.0), [arr(1.0)], 70.0, n_simulations=5, horizon_days=0)
    assert r["final_values"].tolist() == [70.0] * 5
    assert r["percentile_paths"] == [(float(p), [70.0]) for p in (5, 25, 50, 75, 95)]
    assert r["probability_of_loss"] == 0.0 and r["var_95"] == 0.0
    assert r["expected_return"] == pytest.approx(0.0, abs=1e-12)
    assert r["cvar_95"] == pytest.approx(0.0, abs=1e-12)


def test_zero_initial_value():
    r = tw.simulate_portfolio_mc([arr(0.01, 0.03)], arr(1.0), [arr(1.0)], 0.0, n_simulations=5, horizon_days=3)
    assert math.isnan(r["expected_return"])
    assert r["probability_of_loss"] == 0.0 and r["var_95"] == 0.0 and r["cvar_95"] == 0.0


def test_empty_and_single_value_series():
    r = tw.simulate_portfolio_mc([np.empty(0)], arr(1.0), [arr(1.0)], 100.0, n_simulations=3, horizon_days=4)
    assert r["final_values"].tolist() == [100.0] * 3
    r = tw.simulate_portfolio_mc([arr(0.01)], arr(1.0), [arr(1.0)], 100.0, n_simulations=3, horizon_days=4)
    assert r["final_values"] == pytest.approx([100.0 * math.exp(0.04)] * 3, abs=1e-6)


def test_only_the_lower_triangle_is_read():
    kw = dict(THREE, correlation_matrix=[arr(1.0, 0.3, -0.2), arr(0.3, 1.0, 0.4), arr(-0.2, 0.4, 1.0)])
    assert plain(tw.simulate_portfolio_mc(**kw)) == plain(tw.simulate_portfolio_mc(**THREE))


def test_defaults_and_keywords():
    r = tw.simulate_portfolio_mc(returns=[arr(0.01, -0.01)], weights=arr(1.0), correlation_matrix=[arr(1.0)],
                                 initial_value=1.0)
    assert r["final_values"].shape == (10000,)
    assert len(r["percentile_paths"][0][1]) == 253
    again = tw.simulate_portfolio_mc([arr(0.01, -0.01)], arr(1.0), [arr(1.0)], 1.0, 10000, 252, 42)
    assert r["final_values"].tolist() == again["final_values"].tolist()


def test_two_dimensional_arrays_are_read_row_by_row():
    returns = np.array([[0.01, -0.02, 0.015], [0.002, 0.001, -0.003]])
    corr = np.array([[1.0, 0.0], [0.5, 1.0]])
    a = tw.simulate_portfolio_mc(returns, arr(0.5, 0.5), corr, 10.0, n_simulations=20, horizon_days=3)
    b = tw.simulate_portfolio_mc(list(returns), arr(0.5, 0.5), list(corr), 10.0, n_simulations=20, horizon_days=3)
    assert plain(a) == plain(b)


def test_nan_final_values_report_nan_risk():
    r = tw.simulate_portfolio_mc([arr(0.01, np.nan)], arr(1.0), [arr(1.0)], 100.0, n_simulations=4, horizon_days=2)
    assert np.isnan(r["final_values"]).all()
    for key in ("expected_return", "probability_of_loss", "var_95", "cvar_95"):
        assert math.isnan(r[key]), key
    # With nothing at stake the risk figures stay 0.
    r = tw.simulate_portfolio_mc([arr(0.01, np.nan)], arr(1.0), [arr(1.0)], 0.0, n_simulations=4, horizon_days=2)
    assert math.isnan(r["probability_of_loss"])
    assert r["var_95"] == 0.0 and r["cvar_95"] == 0.0


# --- checks and messages ----------------------------------------------------------------------

TWO = dict(returns=[arr(0.01), arr(0.02)], weights=arr(0.5, 0.5), correlation_matrix=[arr(1.0, 0.0), arr(0.0, 1.0)],
           initial_value=1.0)
NOT_PD = ("correlation matrix is not positive definite (non-positive pivot 0.000 at asset 1); it cannot be "
          "decomposed, and simulating through a repaired version would report risk figures for a correlation "
          "structure you did not supply")


@pytest.mark.parametrize("change, text", [
    (dict(returns=[], weights=arr(), correlation_matrix=[]), "returns must contain at least one asset series"),
    (dict(weights=arr(1, 2, 3)), "weights has 3 entries but returns has 2 asset series; returns is a list of "
                                 "per-asset series, not an (n_obs, n_assets) matrix"),
    (dict(weights=arr(1, 2, 3), correlation_matrix=[]), "weights has 3 entries but returns has 2 asset series; "
     "returns is a list of per-asset series, not an (n_obs, n_assets) matrix"),
    (dict(correlation_matrix=[arr(1.0, 0.0)]), "correlation_matrix must be 2x2 to match the 2 asset series"),
    (dict(correlation_matrix=[arr(1.0, 0.0), arr(0.0, 1.0, 0.0)]),
     "correlation_matrix must be 2x2 to match the 2 asset series"),
    (dict(correlation_matrix=[arr(1.0, 1.0), arr(1.0, 1.0)]), NOT_PD),
    (dict(correlation_matrix=[arr(1.0, 1.0), arr(1.0, 1.0)], n_simulations=0), NOT_PD),
    (dict(correlation_matrix=[arr(-2.5, 0.0), arr(0.0, 1.0)]), NOT_PD.replace("0.000 at asset 1", "-2.500 at asset 0")),
    (dict(correlation_matrix=[arr(1e-40, 0.0), arr(0.5, 1.0)]),
     "correlation matrix is singular (zero pivot at asset 0); assets 1 and 0 are perfectly collinear or a row is "
     "all zeros"),
    (dict(n_simulations=0), "n_simulations must be >= 1"),
    (dict(n_simulations=0, horizon_days=2**64 - 1), "n_simulations must be >= 1"),
    (dict(horizon_days=2**64 - 1), "n_simulations x (horizon_days + 1) path values do not fit in memory "
                                   "(n_simulations=10000, horizon_days=18446744073709551615)"),
    (dict(n_simulations=2**62, horizon_days=1), "n_simulations x (horizon_days + 1) path values do not fit in "
                                                "memory (n_simulations=4611686018427387904, horizon_days=1)"),
    (dict(n_simulations=2**40, horizon_days=0), "n_simulations x (horizon_days + 1) path values do not fit in "
                                                "memory (n_simulations=1099511627776, horizon_days=0)"),
])
def test_refusals(change, text):
    with pytest.raises(ValueError) as e:
        tw.simulate_portfolio_mc(**dict(TWO, **change))
    assert str(e.value) == text


@pytest.mark.parametrize("change, exc, name", [
    (dict(returns=[[0.01, 0.02], arr(0.02)]), TypeError, "returns"),
    (dict(returns="ab"), TypeError, "returns"),
    (dict(returns=[np.array([1, 2])]), TypeError, "returns"),
    (dict(weights=[0.5, 0.5]), TypeError, "weights"),
    (dict(weights=np.ones((1, 2))), TypeError, "weights"),
    (dict(correlation_matrix=[[1.0, 0.0], [0.0, 1.0]]), TypeError, "correlation_matrix"),
    (dict(initial_value="1"), TypeError, "initial_value"),
    (dict(n_simulations=1.5), TypeError, "n_simulations"),
    (dict(horizon_days="3"), TypeError, "horizon_days"),
    (dict(seed=None), TypeError, "seed"),
])
def test_conversion_errors_name_the_parameter(change, exc, name):
    with pytest.raises(exc) as e:
        tw.simulate_portfolio_mc(**dict(TWO, **change))
    assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name, value", [("n_simulations", -1), ("horizon_days", 2**64), ("seed", -5)])
def test_integers_out_of_range_overflow(name, value):
    with pytest.raises(OverflowError):
        tw.simulate_portfolio_mc(**dict(TWO, **{name: value}))


def test_seed_takes_the_whole_unsigned_range():
    a = tw.simulate_portfolio_mc(**dict(TWO, n_simulations=3, horizon_days=2, seed=2**64 - 1))
    b = reference([[0.01], [0.02]], [0.5, 0.5], [[1.0, 0.0], [0.0, 1.0]], 1.0, 3, 2, 2**64 - 1, WORKERS)
    assert plain(a) == b


def test_conversion_precedes_the_checks():
    # A bad weights argument is reported even though returns is empty.
    with pytest.raises(TypeError):
        tw.simulate_portfolio_mc([], [1.0], [], 1.0)


def test_non_contiguous_arrays_fail_when_copied():
    strided = np.arange(8, dtype=np.float64)[::2]
    with pytest.raises(BaseException) as e:
        tw.simulate_portfolio_mc([strided], arr(1.0), [arr(1.0)], 1.0)
    assert type(e.value).__name__ == "EngineFailure"


def test_doc_and_signature():
    doc = tw.simulate_portfolio_mc.__doc__
    assert tw.simulate_portfolio_mc.__text_signature__ == (
        "(returns, weights, correlation_matrix, initial_value, n_simulations=10000, horizon_days=252, seed=42)")
    for word in ("Monte Carlo", "geometric Brownian motion", "Cholesky", "worker pool", "returns", "weights",
                 "correlation_matrix", "initial_value", "n_simulations", "horizon_days", "seed"):
        assert word in doc, word


# --- threads and processes --------------------------------------------------------------------

def test_interpreter_lock_is_released_during_the_simulation():
    # With a huge switch interval the lock changes hands only when a thread gives it up: the main
    # thread can run during the call only if the call released it.
    kw = dict(returns=[arr(0.01, -0.02, 0.015)] * 8, weights=np.full(8, 0.125),
              correlation_matrix=[np.eye(8)[i] for i in range(8)], initial_value=1.0, n_simulations=4000,
              horizon_days=252)
    entered = threading.Event()
    ran_during_call = []
    seen = []

    def simulate():
        entered.set()
        tw.simulate_portfolio_mc(**kw)
        seen.append(len(ran_during_call))

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=simulate)
        t.start()
        entered.wait()
        ran_during_call.append(True)
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert seen == [1]


def _child_run(_):
    r = tw.simulate_portfolio_mc(**dict(THREE, n_simulations=50, horizon_days=10))
    return r["final_values"].tolist()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_after_the_pool_was_used():
    parent = tw.simulate_portfolio_mc(**dict(THREE, n_simulations=50, horizon_days=10))["final_values"].tolist()
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.map(_child_run, [0]) == [parent]

"""Shrunk covariance speed against scikit-learn's Ledoit-Wolf.

Seeded daily returns (one market factor plus noise) of 500 assets over 1,000 and 2,520
observations. Times `estimate_covariance` (constant-correlation target, single-threaded) and
scikit-learn's `LedoitWolf().fit` (scaled-identity target, multithreaded BLAS) in the same run,
called in turn (median times), and scikit-learn again on one BLAS thread when threadpoolctl is
there. The two shrink towards different targets, so scikit-learn is the time reference only: the
check is that the diagonal of `cov()` equals scikit-learn's `empirical_covariance` diagonal (rtol 1e-12).

scikit-learn is not a dependency of the project; run with the bench environment:
`PYTHONPATH=build/dev .venv-bench/bin/python bench/covariance.py`. Without it the script says so
and exits.
"""
import numpy as np

from measure import interleaved_medians, median_time

N_ASSETS = 500
REPEAT = 5
SHAPES = [(1_000, N_ASSETS), (2_520, N_ASSETS)]


def make_returns(t, n, seed=11):
    rng = np.random.default_rng(seed)
    market = rng.normal(0.0003, 0.01, (t, 1))
    beta = rng.uniform(0.5, 1.5, n)
    return market * beta + rng.normal(0.0, 0.015, (t, n))


def main() -> None:
    try:
        from sklearn.covariance import LedoitWolf, empirical_covariance
    except ImportError:
        print("scikit-learn is not installed here; run with .venv-bench/bin/python. Skipping.")
        return
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        threadpool_limits = None
    import _tarnwick as tw

    for t, n in SHAPES:
        r = make_returns(t, n)
        ids = [f"A{j}" for j in range(n)]
        model = tw.estimate_covariance(r, ids, 252.0)
        diag_ref = np.diag(empirical_covariance(r))
        np.testing.assert_allclose(np.diag(model.cov()), diag_ref, rtol=1e-12, atol=0.0)

        t_ours, t_sk = interleaved_medians([lambda: tw.estimate_covariance(r, ids, 252.0), lambda: LedoitWolf().fit(r)],
                                           REPEAT)
        gflops = 5.0 * t * n * n / t_ours / 1e9
        pad = " " * len(f"{t:,} x {n}")
        print(f"{t:,} x {n}: estimate_covariance      {t_ours * 1e3:8.1f} ms ({gflops:.1f} GFlop/s on 5 T N^2), "
              f"shrinkage {model.shrinkage_intensity:.4f}")
        print(f"{pad}  sklearn LedoitWolf        {t_sk * 1e3:8.1f} ms; ratio ours/sklearn {t_ours / t_sk:.1f}")
        if threadpool_limits is not None:
            with threadpool_limits(limits=1):
                t_sk1 = median_time(lambda: LedoitWolf().fit(r), REPEAT)
            print(f"{pad}  sklearn, one BLAS thread  {t_sk1 * 1e3:8.1f} ms; ratio ours/sklearn {t_ours / t_sk1:.1f}")
    print("diagonals agree with sklearn's empirical_covariance (rtol 1e-12)")


if __name__ == "__main__":
    main()

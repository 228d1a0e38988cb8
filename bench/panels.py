"""Factor panel functions and rank IC against SciPy (and pandas / NumPy where SciPy has no peer).

A panel of 2,520 dates x 500 assets (seeded, no missing values, so every peer's convention agrees):
`winsorize_panel` against `scipy.stats.mstats.winsorize` per row, `zscore_panel` against
`zscore(axis=1)`, `rank_panel` against `(rankdata(axis=1) - 1) / (n - 1)`, `rank_ic` against
`spearmanr` per date, `momentum_panel` against pandas `shift`, `composite_scores` against a NumPy
weighted sum. Each pair is checked to agree first; then the median times (the two sides called in
turn, so that load from other processes hits both alike) and their ratios are printed (goal <= 1.0
each).

SciPy and pandas are not dependencies of the project: the script says so and exits when one is missing.
Run with `PYTHONPATH=build/dev .venv-bench/bin/python bench/panels.py`.
"""
import numpy as np

from measure import interleaved_medians

DATES = 2_520
ASSETS = 500
REPEAT = 5
PCT = 0.05
HORIZON = 5
LOOKBACK, SKIP = 252, 21


def make_panels():
    rng = np.random.default_rng(11)
    values = rng.standard_t(4, size=(DATES, ASSETS))
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.02, size=(DATES, ASSETS)), axis=0))
    second = rng.normal(size=(DATES, ASSETS))
    return values, prices, second


def main():
    try:
        import pandas as pd
        from scipy import stats
        from scipy.stats import mstats
    except ImportError:
        print("SciPy or pandas is not installed; run this with the bench environment "
              "(.venv-bench/bin/python). Nothing measured.")
        return
    import _tarnwick as tw

    values, prices, second = make_panels()
    n = ASSETS

    def scipy_winsorize():
        return np.vstack([np.asarray(mstats.winsorize(row, limits=(PCT, PCT))) for row in values])

    def scipy_rank_ic():
        fwd = prices[HORIZON:] / prices[:-HORIZON] - 1.0
        return np.array([stats.spearmanr(values[t], fwd[t]).statistic for t in range(DATES - HORIZON)])

    def pandas_momentum():
        df = pd.DataFrame(prices)
        return (df.shift(SKIP) / df.shift(LOOKBACK) - 1.0).to_numpy()

    pairs = [
        ("winsorize_panel", lambda: tw.winsorize_panel(values, PCT), scipy_winsorize, "mstats.winsorize per row"),
        ("zscore_panel", lambda: tw.zscore_panel(values, 2), lambda: stats.zscore(values, axis=1), "zscore(axis=1)"),
        ("rank_panel", lambda: tw.rank_panel(values, 2), lambda: (stats.rankdata(values, axis=1) - 1.0) / (n - 1),
         "rankdata(axis=1)"),
        ("momentum_panel", lambda: tw.momentum_panel(prices, LOOKBACK, SKIP), pandas_momentum, "pandas shift"),
        ("composite_scores", lambda: tw.composite_scores([values, second], np.array([1.0, 3.0])),
         lambda: values * 0.25 + second * 0.75, "NumPy weighted sum"),
        ("rank_ic", lambda: tw.rank_ic(values, prices, HORIZON, 2).daily_ic()[: DATES - HORIZON], scipy_rank_ic,
         "spearmanr per date"),
    ]
    print(f"{DATES:,} dates x {ASSETS} assets, median of {REPEAT} interleaved runs after a warm-up")
    print(f"{'function':<18} {'ours ms':>9} {'peer ms':>9} {'ratio':>7}  peer")
    for name, ours, peer, peer_name in pairs:
        a, b = np.asarray(ours()), np.asarray(peer())
        if not np.allclose(a, b, rtol=1e-10, atol=1e-12, equal_nan=True):
            raise SystemExit(f"{name}: results differ from {peer_name} (worst {np.nanmax(np.abs(a - b)):.3g})")
        t_ours, t_peer = interleaved_medians([ours, peer], REPEAT)  # each ran once above: warm
        print(f"{name:<18} {t_ours * 1e3:>9.2f} {t_peer * 1e3:>9.2f} {t_ours / t_peer:>7.3f}  {peer_name}")
    r = tw.rank_ic(values, prices, HORIZON, 2)
    t = stats.ttest_1samp(scipy_rank_ic(), 0.0).statistic
    print(f"rank_ic t_stat {r.t_stat:.6f} vs ttest_1samp {t:.6f}; goal: every ratio <= 1.0")


if __name__ == "__main__":
    main()

"""Factor panels and rank IC: against SciPy and pandas where their conventions agree, the worked
examples, NaN flowing, infinities refused, the checks in their order, docs and signatures."""
import math
import os

import numpy as np
import pytest

import _tarnwick as tw

pd = pytest.importorskip("pandas")


@pytest.fixture
def scipy_stats():
    """scipy.stats, except in the sanitizer build: SciPy's special-function module never frees the
    ufuncs it creates, and the leak checker cannot tell those apart from leaks of our own."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("SciPy leaks at exit under the leak checker")
    return pytest.importorskip("scipy.stats")

NAN = float("nan")
INF = float("inf")


def panel(rows):
    return np.array(rows, dtype=np.float64)


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.fixture
def noisy():
    """30 dates x 12 assets with NaN holes and repeated values (ties)."""
    rng = np.random.default_rng(3)
    v = np.round(rng.normal(size=(30, 12)), 1)
    v[rng.random(v.shape) < 0.15] = np.nan
    return v


def finite_rows(v):
    for r, row in enumerate(v):
        yield r, np.isfinite(row), row[np.isfinite(row)]


# --- against SciPy / pandas ---------------------------------------------------------------------

@pytest.mark.parametrize("pct", [0.0, 0.05, 0.1, 0.2, 0.3, 0.49])
def test_winsorize_matches_mstats_on_each_rows_finite_values(noisy, pct, scipy_stats):
    mstats = scipy_stats.mstats
    out = tw.winsorize_panel(noisy, pct)
    for r, mask, x in finite_rows(noisy):
        same(out[r][~mask], noisy[r][~mask])
        if len(x) >= 2:
            same(out[r][mask], np.asarray(mstats.winsorize(x, limits=(pct, pct))))


def test_zscore_matches_scipy_population(noisy, scipy_stats):
    stats = scipy_stats
    out = tw.zscore_panel(noisy, 2)
    for r, mask, x in finite_rows(noisy):
        assert np.isnan(out[r][~mask]).all()
        np.testing.assert_allclose(out[r][mask], stats.zscore(x, ddof=0), rtol=1e-12, atol=1e-12)


def test_rank_matches_rankdata_average(noisy, scipy_stats):
    stats = scipy_stats
    out = tw.rank_panel(noisy, 2)
    for r, mask, x in finite_rows(noisy):
        assert np.isnan(out[r][~mask]).all()
        np.testing.assert_allclose(out[r][mask], (stats.rankdata(x, method="average") - 1) / (len(x) - 1),
                                   rtol=1e-15)


@pytest.mark.parametrize("lookback, skip", [(1, 0), (5, 2), (3, 0), (29, 28)])
def test_momentum_matches_pandas_shift(lookback, skip):
    rng = np.random.default_rng(9)
    prices = 50.0 * np.exp(np.cumsum(rng.normal(0, 0.05, size=(30, 6)), axis=0))
    prices[4, 2] = NAN
    prices[10, 1] = 0.0
    prices[12, 3] = -5.0
    df = pd.DataFrame(prices)
    want = (df.shift(skip) / df.shift(lookback) - 1.0).to_numpy(copy=True)
    bad = ~((df.shift(skip) > 0) & (df.shift(lookback) > 0)).to_numpy()
    want[bad] = np.nan
    same(tw.momentum_panel(prices, lookback, skip), want)


def test_rank_ic_matches_spearmanr_and_ttest(scipy_stats):
    stats = scipy_stats
    rng = np.random.default_rng(17)
    dates, assets, horizon = 40, 15, 3
    prices = 20.0 * np.exp(np.cumsum(rng.normal(0, 0.03, size=(dates, assets)), axis=0))
    factor = np.round(rng.normal(size=(dates, assets)), 1)  # ties inside dates
    factor[rng.random(factor.shape) < 0.1] = np.nan
    prices[7, 4] = NAN
    prices[20, 9] = 0.0
    r = tw.rank_ic(factor, prices, horizon, 5)
    daily = r.daily_ic()
    want, names = [], []
    for t in range(dates - horizon):
        p0, p1, f = prices[t], prices[t + horizon], factor[t]
        keep = np.isfinite(f) & np.isfinite(p0) & np.isfinite(p1) & (p0 > 0) & (p1 > 0)
        ic = stats.spearmanr(f[keep], p1[keep] / p0[keep] - 1.0).statistic
        assert daily[t] == pytest.approx(ic, rel=1e-12, abs=1e-14)
        want.append(ic)
        names.append(keep.sum())
    assert np.isnan(daily[dates - horizon:]).all()
    assert r.n_dates_scored == dates - horizon
    assert r.mean_ic == pytest.approx(np.mean(want), rel=1e-12)
    assert r.stdev_ic == pytest.approx(np.std(want, ddof=1), rel=1e-12)
    assert r.t_stat == pytest.approx(stats.ttest_1samp(want, 0.0).statistic, rel=1e-10)
    assert r.t_stat_deflated == pytest.approx(r.t_stat / math.sqrt(horizon), rel=1e-15)
    assert r.n_independent == (dates - horizon) / horizon
    assert r.overlap_days == horizon
    assert r.mean_names == pytest.approx(np.mean(names), rel=1e-15)


# --- the worked examples ----------------------------------------------------------------------

@pytest.mark.parametrize("fn, row, want", [
    (tw.zscore_panel, [1, 2, 3], [-math.sqrt(1.5), 0.0, math.sqrt(1.5)]),
    (tw.zscore_panel, [4, 4, 4], [NAN, NAN, NAN]),
    (tw.zscore_panel, [NAN, 5, NAN], [NAN, NAN, NAN]),
    (tw.rank_panel, [3, 1, 2], [1.0, 0.0, 0.5]),
    (tw.rank_panel, [1, 1, 2], [0.25, 0.25, 1.0]),
    (tw.rank_panel, [NAN, 5, NAN], [NAN, NAN, NAN]),
    (tw.rank_panel, [2, NAN, 1], [1.0, NAN, 0.0]),
])
def test_cross_section_examples(fn, row, want):
    np.testing.assert_allclose(fn(panel([row]), 2), panel([want]), rtol=1e-15)


@pytest.mark.parametrize("row, pct, want", [
    ([5, 1, 4, 2, 3], 0.1, [5, 1, 4, 2, 3]),
    (list(range(10, 0, -1)), 0.1, [9, 9, 8, 7, 6, 5, 4, 3, 2, 2]),
    (list(range(10, 0, -1)), 0.0, list(range(10, 0, -1))),
    ([NAN, 7, NAN], 0.4, [NAN, 7, NAN]),
])
def test_winsorize_examples(row, pct, want):
    same(tw.winsorize_panel(panel([row]), pct), panel([want]))


def test_momentum_examples():
    prices = panel([[10, 20], [11, 0], [12, 25]])
    same(tw.momentum_panel(prices, 1, 0), panel([[NAN, NAN], [11 / 10 - 1, NAN],
                                                 [12 / 11 - 1, NAN]]))


def test_composite_weights_are_normalised():
    a = panel([[1, 2], [NAN, 4]])
    b = panel([[5, NAN], [7, 8]])
    same(tw.composite_scores([a, b], np.array([1.0, 3.0])),
         panel([[0.0 + 1 * 0.25 + 5 * 0.75, NAN], [NAN, 0.0 + 4 * 0.25 + 8 * 0.75]]))
    # A zero weight still passes its NaN on.
    same(tw.composite_scores([a, b], np.array([0.0, 2.0])), panel([[5, NAN], [NAN, 8]]))


@pytest.mark.parametrize("call", [
    lambda v: tw.winsorize_panel(v, 0.1),
    lambda v: tw.zscore_panel(v, 2),
    lambda v: tw.rank_panel(v, 2),
    lambda v: tw.momentum_panel(v, 2, 1),
    lambda v: tw.composite_scores([v, v], np.array([1.0, 1.0])),
])
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes(call, shape):
    out = call(np.empty(shape))
    assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == shape


def test_inputs_with_any_strides_and_results_are_new_arrays():
    v = np.arange(24, dtype=np.float64).reshape(4, 6)
    strided = v[::2, ::3]
    assert not strided.flags.c_contiguous
    np.testing.assert_allclose(tw.rank_panel(strided, 2), tw.rank_panel(strided.copy(), 2))
    fortran = np.asfortranarray(v)
    out = tw.zscore_panel(fortran, 2)
    np.testing.assert_allclose(out, tw.zscore_panel(v, 2))
    assert out.flags.c_contiguous and out.flags.writeable
    before = v.copy()
    tw.winsorize_panel(v, 0.2)
    same(v, before)


# --- refusals, in their order ---------------------------------------------------------------------

OK = panel([[1, 2], [3, 4]])


@pytest.mark.parametrize("call, text", [
    (lambda: tw.winsorize_panel(panel([[1, INF]]), 0.7), "non-finite value at row 0, col 1"),
    (lambda: tw.winsorize_panel(OK, 0.5), "degenerate input: winsorize pct must be in [0, 0.5), got 0.5"),
    (lambda: tw.winsorize_panel(OK, -0.25), "degenerate input: winsorize pct must be in [0, 0.5), got -0.25"),
    (lambda: tw.winsorize_panel(OK, NAN), "degenerate input: winsorize pct must be in [0, 0.5), got NaN"),
    (lambda: tw.winsorize_panel(np.empty((0, 0)), 1), "degenerate input: winsorize pct must be in [0, 0.5), got 1"),
    (lambda: tw.zscore_panel(panel([[NAN, -INF]]), 1), "non-finite value at row 0, col 1"),
    (lambda: tw.zscore_panel(OK, 1), "degenerate input: min_names must be >= 2, got 1"),
    (lambda: tw.rank_panel(OK, 0), "degenerate input: min_names must be >= 2, got 0"),
    (lambda: tw.momentum_panel(panel([[1, 2], [INF, 3]]), 0, 0), "non-finite value at row 1, col 0"),
    (lambda: tw.momentum_panel(OK, 0, 0), "degenerate input: need 0 <= skip < lookback, got lookback=0 skip=0"),
    (lambda: tw.momentum_panel(OK, 3, 5), "degenerate input: need 0 <= skip < lookback, got lookback=3 skip=5"),
])
def test_panel_refusals(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == text


WEIGHTS_TEXT = "degenerate input: factor weights must be non-negative and sum to a positive number, got "


@pytest.mark.parametrize("factors, weights, text", [
    ([], [], "no factor panels supplied"),
    ((), [1.0], "no factor panels supplied"),
    ([OK, np.ones((2, 3))], [1.0], "factor 1 shape 2x3 differs from factor 0 shape 2x2"),
    ([OK, OK, OK], [1.0], "shape mismatch: 1 weights for 3 factors"),
    ([OK, panel([[1, 2], [3, -INF]])], [1.0, -1.0], "non-finite value at row 1, col 1"),
    ([OK, OK], [1.0, -1.0], WEIGHTS_TEXT + "[1.0, -1.0]"),
    ([OK, OK], [0.0, 0.0], WEIGHTS_TEXT + "[0.0, 0.0]"),
    ([OK, OK], [1.0, NAN], WEIGHTS_TEXT + "[1.0, NaN]"),
    ([OK, OK], [INF, 1e-5], WEIGHTS_TEXT + "[inf, 1e-5]"),
    ([OK, OK], [1e16, -0.5], WEIGHTS_TEXT + "[1e16, -0.5]"),
])
def test_composite_refusals(factors, weights, text):
    with pytest.raises(ValueError) as e:
        tw.composite_scores(factors, np.array(weights, dtype=np.float64))
    assert str(e.value) == text


@pytest.mark.parametrize("args, exc, name", [
    ((np.ones(3), 0.1), TypeError, "values"),
    ((np.ones((2, 2), dtype=np.int64), 0.1), TypeError, "values"),
    (([[1.0, 2.0]], 0.1), TypeError, "values"),
    ((OK, "0.1"), TypeError, "pct"),
])
def test_winsorize_conversion_errors(args, exc, name):
    with pytest.raises(exc) as e:
        tw.winsorize_panel(*args)
    assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("call, exc, name", [
    (lambda: tw.zscore_panel(OK, -1), OverflowError, None),
    (lambda: tw.rank_panel(OK, 2.0), TypeError, "min_names"),
    (lambda: tw.momentum_panel(OK, 2, -1), OverflowError, None),
    (lambda: tw.momentum_panel(OK, "2", 1), TypeError, "lookback"),
    (lambda: tw.composite_scores("ab", np.ones(2)), TypeError, "factors"),
    (lambda: tw.composite_scores([OK, [[1.0]]], np.ones(2)), TypeError, "factors"),
    (lambda: tw.composite_scores([OK], [1.0]), TypeError, "weights"),
    (lambda: tw.rank_ic(OK, OK, -1, 2), OverflowError, None),
    (lambda: tw.rank_ic(OK, np.ones(4), 1, 2), TypeError, "prices"),
])
def test_other_conversion_errors(call, exc, name):
    with pytest.raises(exc) as e:
        call()
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("factor, prices, horizon, min_names, text", [
    (OK, np.ones((2, 3)), 0, 0, "factor is 2x2 but prices is 2x3"),
    (panel([[1, 2], [INF, 4]]), panel([[1, -INF], [3, 4]]), 0, 0, "non-finite value at row 1, col 0"),
    (OK, panel([[1, -INF], [3, 4]]), 0, 0, "non-finite value at row 0, col 1"),
    (OK, OK, 0, 0, "degenerate input: horizon must be >= 1"),
    (OK, OK, 1, 1, "degenerate input: min_names must be >= 2, got 1"),
])
def test_rank_ic_refusals(factor, prices, horizon, min_names, text):
    with pytest.raises(ValueError) as e:
        tw.rank_ic(factor, prices, horizon, min_names)
    assert str(e.value) == text


# --- rank IC edge cases and the class -----------------------------------------------------------

def test_rank_ic_nothing_scored():
    f = panel([[1, 2], [1, 2], [1, 2]])
    for horizon in (3, 4, 2**64 - 1):
        r = tw.rank_ic(f, f + 1.0, horizon, 2)
        assert np.isnan(r.daily_ic()).all() and r.daily_ic().shape == (3,)
        assert r.n_dates_scored == 0 and r.n_independent == 0.0 and r.overlap_days == horizon
        for v in (r.mean_ic, r.stdev_ic, r.t_stat, r.t_stat_deflated, r.mean_names):
            assert type(v) is float and math.isnan(v)


def test_rank_ic_one_date_perfect_and_reversed():
    f = panel([[1, 2, 3], [0, 0, 0]])
    up = panel([[10, 10, 10], [11, 12, 13]])
    r = tw.rank_ic(f, up, 1, 2)
    same(r.daily_ic(), [1.0, NAN])
    assert r.mean_ic == 1.0 and r.n_dates_scored == 1 and r.n_independent == 1.0 and r.mean_names == 3.0
    assert math.isnan(r.stdev_ic) and math.isnan(r.t_stat) and math.isnan(r.t_stat_deflated)
    down = panel([[10, 10, 10], [13, 12, 11]])
    assert tw.rank_ic(f, down, 1, 2).daily_ic()[0] == -1.0
    assert tw.rank_ic(f, up, 1, 2).n_independent == 1.0
    assert tw.rank_ic(panel([[1, 2, 3], [0, 0, 0], [0, 0, 0]]), panel([[1, 1, 1], [2, 2, 2], [3, 4, 5]]), 2,
                      2).n_independent == 0.5


def test_rank_ic_skips_tied_dates_and_drops_unusable_assets():
    factor = panel([[1, 2, 3, 4], [5, 5, 5, 5], [NAN, 1, 2, 3], [0, 0, 0, 0]])
    prices = panel([[10, 10, 10, 0], [11, 12, NAN, 10], [10, 10, 10, 10], [11, -1, 12, NAN]])
    r = tw.rank_ic(factor, prices, 1, 2)
    same(r.daily_ic(), [1.0, NAN, NAN, NAN])
    assert r.n_dates_scored == 1 and r.mean_names == 2.0
    # Identical daily values: standard deviation 0 and no t-statistic.
    f = panel([[1, 2], [1, 2], [1, 2]])
    same_ic = tw.rank_ic(f, panel([[1, 1], [2, 3], [3, 5]]), 1, 2)
    assert same_ic.stdev_ic == 0.0 and math.isnan(same_ic.t_stat)


def test_rank_ic_class_surface():
    r = tw.rank_ic(OK, OK, 1, 2)
    assert type(r) is tw.RankIC
    assert tw.RankIC.__doc__ == "Measured rank IC of a factor against forward returns."
    assert r.daily_ic() is not r.daily_ic()
    before = r.daily_ic()
    same(before, [-1.0, NAN])
    d = r.daily_ic()
    d[:] = 5.0
    same(r.daily_ic(), before)
    assert type(r.n_dates_scored) is int and type(r.overlap_days) is int
    assert tw.RankIC.t_stat_deflated.__doc__ == "Overlap-corrected t-stat. Decide on THIS, not `t_stat`."
    assert tw.RankIC.n_independent.__doc__ == ("Roughly how many non-overlapping forward windows back the "
                                                "measurement.")
    for name in ("mean_ic", "stdev_ic", "t_stat", "t_stat_deflated", "n_dates_scored", "n_independent",
                 "overlap_days", "mean_names"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1.0)
        with pytest.raises(AttributeError):
            delattr(r, name)
    with pytest.raises(TypeError):
        tw.RankIC()


@pytest.mark.parametrize("fn, signature, doc", [
    (tw.winsorize_panel, "(values, pct)", "Winsorize each date's cross-section (rows = dates, cols = assets)."),
    (tw.zscore_panel, "(values, min_names)", "Z-score each date's cross-section."),
    (tw.rank_panel, "(values, min_names)", "Rank each date's cross-section into [0, 1], ties averaged."),
    (tw.momentum_panel, "(prices, lookback, skip)",
     "Price momentum with a skip window (12-1 daily: lookback=252, skip=21)."),
    (tw.composite_scores, "(factors, weights)", "Weighted composite of same-shaped factor panels."),
])
def test_panel_docs_and_signatures(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_rank_ic_doc():
    assert tw.rank_ic.__text_signature__ == "(factor, prices, horizon, min_names)"
    doc = tw.rank_ic.__doc__
    assert doc.startswith("Rank IC of a factor panel against `horizon`-ahead returns from `prices`.\n\n")
    assert "lookahead" in doc and "min_names" in doc and "never zero-filled" in doc

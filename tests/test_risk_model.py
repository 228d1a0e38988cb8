"""estimate_covariance and RiskModel; compute_risk_contributions and RiskContributions."""
import math

import numpy as np
import pytest

import _tarnwick as tw

SIX = np.array([[.01, .008, -.005], [-.02, -.015, .01], [.015, .01, .002],
                 [.003, .001, -.012], [-.007, -.004, .004], [.012, .006, 0]])
ABC = ["A", "B", "C"]


def numpy_constant_correlation(r):
    """The constant-correlation shrinkage estimate written out with NumPy (divisor T).

    Returns (delta, shrunk covariance). No shrinkage when the target and the sample agree to
    rounding relative to the sample's squared norm.
    """
    t, n = r.shape
    c = r - r.sum(axis=0) / t
    s = c.T @ c / t
    var = np.diag(s)
    sd = np.sqrt(var)
    r_bar = (s / np.outer(sd, sd))[np.triu_indices(n, 1)].sum() / (n * (n - 1) // 2)
    f = r_bar * np.outer(sd, sd)
    np.fill_diagonal(f, var)
    y = c[:, :, None] * c[:, None, :] - s            # y[t][i][j] = c_ti c_tj - s_ij
    pi = (y ** 2).sum(axis=0) / t
    sq = c ** 2 - var                                 # c_ti^2 - s_ii
    theta_a = (sq[:, :, None] * y).sum(axis=0) / t    # uses asset i's square
    theta_b = (sq[:, None, :] * y).sum(axis=0) / t    # uses asset j's square
    ratio = np.sqrt(var[None, :] / var[:, None])      # sqrt(s_jj / s_ii)
    off = ~np.eye(n, dtype=bool)
    rho = np.trace(pi) + ((ratio * theta_a + ratio.T * theta_b) * (r_bar * 0.5))[off].sum()
    gamma = ((f - s) ** 2).sum()
    if gamma <= 2.0 ** -52 * (s ** 2).sum():
        delta = 0.0
    else:
        delta = min(1.0, max(0.0, (pi.sum() - rho) / gamma / t))
    return delta, s * (1 - delta) + f * delta


def model(r=SIX, ids=ABC, ppy=252.0):
    return tw.estimate_covariance(r, ids, ppy)


# ---------------------------------------------------------------------------------------------
# Estimation


def test_six_by_three_against_the_numpy_transcription():
    m = model()
    delta, cov = numpy_constant_correlation(SIX)
    assert delta == pytest.approx(0.2844751698069816, rel=1e-12)
    assert m.shrinkage_intensity == pytest.approx(delta, rel=1e-12)
    out = m.cov()
    np.testing.assert_allclose(out, cov, rtol=1e-12)
    assert out[0, 1] == pytest.approx(7.277138270614951e-05, rel=1e-12)
    assert out[0, 1] == out[1, 0]
    # The target keeps the variances: the diagonal is the divisor-T sample variance.
    np.testing.assert_allclose(np.diag(out), SIX.var(axis=0), rtol=1e-12)
    assert (m.n_assets, m.n_obs, m.periods_per_year, m.asset_ids) == (3, 6, 252.0, ABC)


def test_intensity_is_the_same_in_any_return_unit():
    # Returns quoted per second instead of per day still shrink (the threshold is relative).
    m = model(SIX * 1e-3)
    assert m.shrinkage_intensity == pytest.approx(0.2844751698069816, rel=1e-12)
    np.testing.assert_allclose(m.cov(), model().cov() * 1e-6, rtol=1e-12)


def test_two_assets_give_the_sample_covariance_exactly():
    r = SIX[:, :2]
    m = model(r, ["x", "y"])
    assert m.shrinkage_intensity == 0.0
    # Sums in observation order, divisor T.
    mean = [sum(r[t][j] for t in range(6)) / 6 for j in range(2)]
    s = [[sum((r[t][k] - mean[k]) * (r[t][l] - mean[l]) for t in range(6)) / 6 for l in range(2)] for k in range(2)]
    assert m.cov().tolist() == s
    np.testing.assert_allclose(m.cov(), np.cov(r, rowvar=False, bias=True), rtol=1e-14)


def test_random_returns_stay_in_range_and_match_the_transcription():
    rng = np.random.default_rng(3)
    # Loadings from 0 to 2 on one factor: correlations far from constant, so some shrinkage.
    r = rng.normal(0.0, 0.01, (150, 7)) + rng.normal(0.0, 0.01, (150, 1)) * np.linspace(0.0, 2.0, 7)
    m = model(r, list("abcdefg"))
    delta, cov = numpy_constant_correlation(r)
    assert 0.0 < m.shrinkage_intensity < 1.0
    assert m.shrinkage_intensity == pytest.approx(delta, rel=1e-9)
    np.testing.assert_allclose(m.cov(), cov, rtol=1e-10)
    assert m.cov().shape == (7, 7)


def test_any_strides_are_accepted():
    big = np.zeros((12, 6))
    big[::2, ::2] = SIX
    strided = big[::2, ::2]
    assert not strided.flags.c_contiguous
    for r in (np.asfortranarray(SIX), strided, SIX[::-1][::-1]):
        assert model(r).cov().tolist() == model().cov().tolist()


NAN_AT_2_1 = SIX.copy()
NAN_AT_2_1[2, 1] = np.nan
ZERO_VAR = SIX.copy()
ZERO_VAR[:, 2] = 0.5
TINY_VAR = np.column_stack([SIX[:4, 0], [1.0, 1.0 + 2.0 ** -52] * 2])


@pytest.mark.parametrize("r, ids, ppy, message", [
    # The finiteness scan comes before the name count.
    (NAN_AT_2_1, ["A"], 252.0, "non-finite value at row 2, col 1"),
    (SIX[:, :2], ABC, 252.0, "shape mismatch: 3 asset_ids for 2 columns"),
    (SIX[:1], ABC, 0.0, "degenerate input: need at least 2 observations, got 1"),
    (SIX[:, :1], ["A"], 0.0, "degenerate input: need at least 2 assets, got 1"),
    (SIX, ABC, 0, "degenerate input: periods_per_year must be a positive finite number, got 0"),
    (SIX, ABC, -0.0, "degenerate input: periods_per_year must be a positive finite number, got -0"),
    (SIX, ABC, -1.0, "degenerate input: periods_per_year must be a positive finite number, got -1"),
    (SIX, ABC, math.nan, "degenerate input: periods_per_year must be a positive finite number, got NaN"),
    (SIX, ABC, math.inf, "degenerate input: periods_per_year must be a positive finite number, got inf"),
    (ZERO_VAR, ABC, 252.0, "zero-variance asset at index 2"),
    (TINY_VAR, ["a", "b"], 252.0, "zero-variance asset at index 1"),
    (np.array([[.5, .5], [-.5, -.5]]), ["a", "b"], 252.0, "covariance not positive definite: pivot 0.000 at index 1"),
])
def test_refusals_in_check_order(r, ids, ppy, message):
    with pytest.raises(ValueError) as info:
        tw.estimate_covariance(r, ids, ppy)
    assert str(info.value) == message
    assert type(info.value) is ValueError


@pytest.mark.parametrize("args, name", [
    (([[0.1, 0.2]], ABC, 252.0), "returns"),
    ((SIX[0], ABC, 252.0), "returns"),
    ((SIX.astype(np.float32), ABC, 252.0), "returns"),
    ((SIX, "ABC", 252.0), "asset_ids"),
    ((SIX, ["A", 2, "C"], 252.0), "asset_ids"),
    ((SIX, ABC, "252"), "periods_per_year"),
    (([[0.1]], "ABC", "x"), "returns"),  # converted in parameter order
])
def test_conversion_failures_name_the_parameter(args, name):
    with pytest.raises(TypeError) as info:
        tw.estimate_covariance(*args)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_keywords_and_float_convertible_periods():
    class Periods:
        def __float__(self):
            return 12.0

    m = tw.estimate_covariance(periods_per_year=Periods(), asset_ids=("A", "B", "C"), returns=SIX)
    assert m.periods_per_year == 12.0
    assert m.asset_ids == ABC


def test_model_reads_are_new_objects():
    m = model(ppy=252.5)
    a, b = m.cov(), m.cov()
    assert a is not b and a.dtype == np.float64 and a.shape == (3, 3)
    a[0, 0] = 99.0
    assert m.cov()[0, 0] != 99.0
    ids = m.asset_ids
    ids.append("D")
    assert m.asset_ids == ABC
    assert m.periods_per_year == 252.5
    assert isinstance(m.n_obs, int) and isinstance(m.shrinkage_intensity, float)
    assert repr(m) == "PyRiskModel(n_assets=3, n_obs=6, shrinkage=0.2845, periods_per_year=252.5)"
    for attr in ("n_obs", "n_assets", "asset_ids", "periods_per_year", "shrinkage_intensity"):
        with pytest.raises(AttributeError):
            setattr(m, attr, 1)


def test_repr_of_an_unshrunk_model():
    assert repr(model(SIX[:, :2], ["x", "y"], 252)) == "PyRiskModel(n_assets=2, n_obs=6, shrinkage=0.0000, periods_per_year=252)"


def test_risk_model_class():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        tw.RiskModel()
    assert tw.RiskModel.__module__ == "builtins"
    assert tw.RiskModel.__doc__ == (
        "Shrunk covariance matrix plus the context needed to use it safely.\n\n"
        "Carries `periods_per_year` and `asset_ids` so annualization and asset\n"
        "ordering travel with the matrix; consumers validate against them instead\n"
        "of trusting the caller.")
    assert tw.RiskModel.cov.__doc__ == "Covariance of per-period returns as an `n_assets x n_assets` array."
    assert type(model()) is tw.RiskModel


def test_estimate_covariance_signature_and_doc():
    f = tw.estimate_covariance
    assert f.__text_signature__ == "(returns, asset_ids, periods_per_year)"
    assert f.__doc__ == ("Estimate a Ledoit-Wolf constant-correlation shrunk covariance.\n"
                         "`returns` is `n_obs x n_assets` per-period simple returns.\n"
                         "`periods_per_year` is required -- annualization is never inferred.")


# ---------------------------------------------------------------------------------------------
# Risk contributions


def test_parts_add_up_to_the_volatility():
    m = model()
    cov = m.cov()
    rng = np.random.default_rng(9)
    for _ in range(10):
        w = rng.uniform(-1.0, 1.0, 3)  # any sum, negatives included
        rc = tw.compute_risk_contributions(m, w, ABC)
        vol = math.sqrt(w @ cov @ w)
        assert rc.contribution().sum() == pytest.approx(vol, rel=1e-12)
        assert rc.pct_contribution().sum() == pytest.approx(1.0, rel=1e-12)
        np.testing.assert_allclose(rc.marginal(), cov @ w / vol, rtol=1e-12)
        np.testing.assert_allclose(rc.contribution(), w * rc.marginal(), rtol=0, atol=0)
        assert rc.total_vol_annualized == pytest.approx(vol * math.sqrt(252.0), rel=1e-12)


def test_one_asset_held_closed_form():
    m = model(SIX[:, :2], ["x", "y"])
    c = m.cov()
    rc = tw.compute_risk_contributions(m, np.array([1.0, 0.0]), ["x", "y"])
    np.testing.assert_allclose(rc.marginal(), [math.sqrt(c[0, 0]), c[1, 0] / math.sqrt(c[0, 0])], rtol=1e-15)
    np.testing.assert_allclose(rc.contribution(), [math.sqrt(c[0, 0]), 0.0], rtol=1e-15)
    np.testing.assert_allclose(rc.pct_contribution(), [1.0, 0.0], rtol=1e-15)
    assert rc.total_vol_annualized == pytest.approx(math.sqrt(c[0, 0] * 252.0), rel=1e-15)


@pytest.mark.parametrize("weights, ids, message", [
    ([0.2, 0.3, 0.5], ["A", "B"], "asset ids mismatch: model has 3 assets, caller supplied 2"),
    ([0.2, 0.3, 0.5], ["A", "C", "B"], "asset ids mismatch: position 1: model 'B' vs caller 'C'"),
    ([0.2, 0.3, 0.5], ["a", "B", "C"], "asset ids mismatch: position 0: model 'A' vs caller 'a'"),
    ([0.2, 0.3, 0.5, 0.0], ABC, "shape mismatch: 4 weights for 3 assets"),
    ([0.2, 0.3, math.nan], ABC, "non-finite value at row 0, col 2"),
    ([0.0, 0.0, 0.0], ABC, "degenerate input: portfolio variance 0.000 is not positive; risk decomposition undefined"),
])
def test_contribution_refusals(weights, ids, message):
    with pytest.raises(ValueError) as info:
        tw.compute_risk_contributions(model(), np.array(weights), ids)
    assert str(info.value) == message


def test_names_in_another_order():
    m = model(SIX[:, :2], ["A", "B"])
    with pytest.raises(ValueError, match=r"^asset ids mismatch: position 0: model 'A' vs caller 'B'$"):
        tw.compute_risk_contributions(m, np.array([0.5, 0.5]), ["B", "A"])


def test_strided_weights_fail_only_after_the_names_match():
    strided = np.array([0.2, 9.0, 0.3, 9.0, 0.5])[::2]
    with pytest.raises(ValueError, match="^asset ids mismatch: position 2"):
        tw.compute_risk_contributions(model(), strided, ["A", "B", "X"])
    try:
        tw.compute_risk_contributions(model(), strided, ABC)
    except BaseException as e:  # EngineFailure derives from BaseException only
        assert type(e).__name__ == "EngineFailure", repr(e)
    else:
        pytest.fail("a strided weights array was accepted")


@pytest.mark.parametrize("args, name", [
    (("model", np.ones(3), ABC), "model"),
    ((None, np.ones(3), ABC), "model"),
    ((lambda: model(), [1.0, 1.0, 1.0], ABC), "weights"),
    ((lambda: model(), np.ones((3, 1)), ABC), "weights"),
    ((lambda: model(), np.ones(3), "ABC"), "asset_ids"),
])
def test_contribution_conversion_failures(args, name):
    args = tuple(a() if callable(a) else a for a in args)
    with pytest.raises(TypeError) as info:
        tw.compute_risk_contributions(*args)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_risk_contributions_class():
    rc = tw.compute_risk_contributions(weights=np.array([0.2, 0.3, 0.5]), asset_ids=ABC, model=model())
    assert type(rc) is tw.RiskContributions
    with pytest.raises(TypeError, match="^No constructor defined$"):
        tw.RiskContributions()
    assert tw.RiskContributions.__doc__ == "Euler decomposition of portfolio volatility."
    assert tw.compute_risk_contributions.__text_signature__ == "(model, weights, asset_ids)"
    assert tw.compute_risk_contributions.__doc__ == "Risk contributions of `weights` under `model`."
    for name in ("marginal", "contribution", "pct_contribution"):
        method = getattr(tw.RiskContributions, name)
        assert method.__text_signature__ == "($self)"
        a, b = getattr(rc, name)(), getattr(rc, name)()
        assert a is not b and a.shape == (3,) and a.dtype == np.float64
    assert isinstance(rc.total_vol_annualized, float)
    with pytest.raises(AttributeError):
        rc.total_vol_annualized = 1.0
    assert repr(rc).startswith("<builtins.RiskContributions object at ")

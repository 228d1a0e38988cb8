"""The optimiser's Python face: OptimizerConfig, OptimizationResult, OptimizeItem,
optimize_portfolio and batch_optimize_portfolios."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import engine_failure

FIELDS = [
    ("risk_aversion", 2.0),
    ("turnover_penalty", 0.001),
    ("position_cap", 0.6),
    ("sector_ids", [0, 0, 1]),
    ("sector_caps", [1.0, 0.8]),
    ("no_trade_band", 0.0),
    ("min_trade_value", 0.0),
    ("portfolio_value", 0.0),
    ("cash_max", 0.0),
    ("max_iter", 200),
    ("tolerance", 1e-8),
    ("short_cap", 0.0),
    ("gross_max", 1.0),
    ("net_min", 0.0),
    ("net_max", 1.0),
]


# ---------------------------------------------------------------------------------------------
# OptimizerConfig


def test_config_signature_doc_and_defaults():
    assert tw.OptimizerConfig.__text_signature__ == (
        "(risk_aversion, turnover_penalty, position_cap, sector_ids, sector_caps, no_trade_band=0.0, "
        "min_trade_value=0.0, portfolio_value=0.0, cash_max=0.0, max_iter=200, tolerance=1e-8, short_cap=0.0, "
        "gross_max=1.0, net_min=0.0, net_max=1.0)"
    )
    assert tw.OptimizerConfig.__doc__ == "Constraint and objective configuration for the long-only optimizer."
    c = tw.OptimizerConfig(2.0, 0.001, 0.6, [0, 0, 1], [1.0, 0.8])
    assert [name for name, _ in FIELDS] == [
        n for n, d in vars(tw.OptimizerConfig).items() if type(d).__name__ == "getset_descriptor"
    ]
    for name, value in FIELDS:
        got = getattr(c, name)
        assert got == value and type(got) is type(value), name


def test_config_stores_out_of_domain_values_and_converts_numbers():
    # Nothing is checked until an optimisation runs.
    c = tw.OptimizerConfig(0, -1, 5, (3, 1), [0.0, -2], tolerance=-1, cash_max=7, max_iter=0)
    assert (c.risk_aversion, c.turnover_penalty, c.position_cap) == (0.0, -1.0, 5.0)
    assert type(c.risk_aversion) is float and type(c.position_cap) is float
    assert c.sector_ids == [3, 1] and c.sector_caps == [0.0, -2.0]
    assert (c.tolerance, c.cash_max, c.max_iter) == (-1.0, 7.0, 0)
    c.risk_aversion = 2
    assert c.risk_aversion == 2.0 and type(c.risk_aversion) is float
    c.net_min = np.float32(0.5)
    assert c.net_min == 0.5


@pytest.mark.parametrize("value, ok", [(-1, False), (2**32, False), (2**32 - 1, True), (0, True)])
def test_config_max_iter_range(value, ok):
    base = dict(risk_aversion=1.0, turnover_penalty=0.0, position_cap=1.0, sector_ids=[0], sector_caps=[1.0])
    if ok:
        assert tw.OptimizerConfig(**base, max_iter=value).max_iter == value
        c = tw.OptimizerConfig(**base)
        c.max_iter = value
        assert c.max_iter == value
        return
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        tw.OptimizerConfig(**base, max_iter=value)
    c = tw.OptimizerConfig(**base)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        c.max_iter = value
    assert c.max_iter == 200


@pytest.mark.parametrize(
    "kwargs, name, error",
    [
        (dict(sector_ids="01"), "sector_ids", TypeError),
        (dict(sector_ids=[0, "a"]), "sector_ids", TypeError),
        (dict(sector_caps="0.5"), "sector_caps", TypeError),
        (dict(sector_caps=[0.5, None]), "sector_caps", TypeError),
        (dict(risk_aversion="1"), "risk_aversion", TypeError),
        (dict(net_max=None), "net_max", TypeError),
    ],
)
def test_config_conversion_failures_name_the_parameter(kwargs, name, error):
    args = dict(risk_aversion=1.0, turnover_penalty=0.0, position_cap=1.0, sector_ids=[0], sector_caps=[1.0])
    args.update(kwargs)
    with pytest.raises(error) as info:
        tw.OptimizerConfig(**args)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_config_negative_sector_id_overflows():
    with pytest.raises(OverflowError):
        tw.OptimizerConfig(1.0, 0.0, 1.0, [0, -1], [1.0])


def test_config_conversion_order_first_failure_wins():
    with pytest.raises(TypeError, match="^argument 'turnover_penalty': "):
        tw.OptimizerConfig(1.0, "x", 1.0, "not a list", [1.0])


def test_config_setters_convert_without_the_argument_prefix():
    c = tw.OptimizerConfig(1.0, 0.0, 1.0, [0], [1.0])
    with pytest.raises(TypeError) as info:
        c.risk_aversion = "x"
    assert not str(info.value).startswith("argument")
    with pytest.raises(TypeError) as info:
        c.sector_ids = "01"
    assert not str(info.value).startswith("argument")
    assert c.risk_aversion == 1.0 and c.sector_ids == [0]
    with pytest.raises(OverflowError):
        c.sector_ids = [1, -1]
    assert c.sector_ids == [0]


def test_config_list_getters_are_copies():
    c = tw.OptimizerConfig(1.0, 0.0, 1.0, [0, 1], [0.5, 0.6])
    c.sector_caps = (0.3, 0.4)
    caps = c.sector_caps
    assert caps == [0.3, 0.4]
    caps.append(1.0)
    ids = c.sector_ids
    ids[0] = 9
    assert c.sector_caps == [0.3, 0.4] and c.sector_ids == [0, 1]
    assert c.sector_caps is not c.sector_caps


@pytest.mark.parametrize("name", [name for name, _ in FIELDS])
def test_config_attributes_cannot_be_deleted(name):
    c = tw.OptimizerConfig(1.0, 0.0, 1.0, [0], [1.0])
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(c, name)


def test_config_class_conventions():
    c = tw.OptimizerConfig(1.0, 0.0, 1.0, [0], [1.0])
    assert type(c).__module__ == "builtins"
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):

        class Sub(tw.OptimizerConfig):
            pass


# ---------------------------------------------------------------------------------------------
# OptimizationResult and OptimizeItem classes


def test_result_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        tw.OptimizationResult()
    assert tw.OptimizationResult.__doc__ == "Result of one optimization."
    names = [n for n, d in vars(tw.OptimizationResult).items() if not n.startswith("__")]
    assert names == [
        "weights", "trades", "snapped", "cash", "gross_exposure", "net_exposure", "turnover", "objective",
        "vol_annualized", "solver_status", "iterations",
    ]


def test_item_signature_and_doc():
    assert tw.OptimizeItem.__text_signature__ == "(item_id, alpha, w_current, portfolio_value=None)"
    doc = tw.OptimizeItem.__doc__
    assert doc.startswith("One user's book for `batch_optimize_portfolios`.\n\n")
    assert "eagerly" in doc and "lock" in doc and "`BatchSpreadItem`" in doc


def test_item_has_no_attributes():
    item = tw.OptimizeItem("u1", np.zeros(3), np.zeros(3), 5e6)
    public = [n for n in dir(item) if not n.startswith("__")]
    assert public == []
    with pytest.raises(AttributeError):
        item.item_id


@pytest.mark.parametrize(
    "args, name",
    [
        ((7, np.zeros(3), np.zeros(3)), "item_id"),
        (("u", [0.0, 0.0], np.zeros(3)), "alpha"),
        (("u", np.zeros((3, 1)), np.zeros(3)), "alpha"),
        (("u", np.zeros(3, dtype=np.float32), np.zeros(3)), "alpha"),
        (("u", np.zeros(3), np.zeros(3, dtype=np.int64)), "w_current"),
        (("u", np.zeros(3), np.zeros(3), "5"), "portfolio_value"),
        # Every conversion runs before any array is copied: a strided alpha loses to a bad w_current.
        (("u", np.zeros(6)[::2], None), "w_current"),
        ((None, np.zeros(6)[::2], np.zeros(3)), "item_id"),
    ],
)
def test_item_conversion_failures_in_order(args, name):
    with pytest.raises(TypeError) as info:
        tw.OptimizeItem(*args)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_item_strided_arrays_fail_at_the_copy():
    assert "NotContiguous" in engine_failure(lambda: tw.OptimizeItem("u", np.zeros(6)[::2], np.zeros(3)))
    assert "NotContiguous" in engine_failure(lambda: tw.OptimizeItem("u", np.zeros(3), np.zeros(6)[::2]))
    # Lengths and values are not checked at construction.
    tw.OptimizeItem("u", np.array([math.nan]), np.zeros(5), portfolio_value=-1)
    tw.OptimizeItem("u", np.zeros(3), np.zeros(3), None)
    tw.OptimizeItem("u", np.asfortranarray(np.zeros(3)), np.zeros(3), 7)


# ---------------------------------------------------------------------------------------------
# optimize_portfolio

# Two assets give the divisor-T sample covariance exactly: these four rows give 0.04 I.
FOUR_ROWS = np.array([[0.2, 0.2], [-0.2, 0.2], [0.2, -0.2], [-0.2, -0.2]])
TWO = ["a", "b"]


def two_asset_model():
    model = tw.estimate_covariance(FOUR_ROWS, TWO, 252.0)
    np.testing.assert_allclose(model.cov(), 0.04 * np.eye(2), rtol=0, atol=1e-17)
    return model


def two_asset_config(**kw):
    return tw.OptimizerConfig(1.0, kw.pop("turnover_penalty", 0.0), 1.0, [0, 0], [1.0], **kw)


@pytest.mark.parametrize(
    "penalty, weights, objective, turnover",
    [
        (0.0, [0.625, 0.375], -0.02125, 0.125),
        (0.005, [0.5625, 0.4375], -0.0203125, 0.0625),
    ],
)
def test_two_asset_closed_forms(penalty, weights, objective, turnover):
    # cov 0.04 I, alpha (0.05, 0.03), current (0.5, 0.5): w0 - w1 = (0.02 - 2 penalty) / 0.08.
    r = tw.optimize_portfolio(two_asset_model(), np.array([0.05, 0.03]), np.array([0.5, 0.5]), TWO,
                              two_asset_config(turnover_penalty=penalty))
    np.testing.assert_allclose(r.weights(), weights, atol=1e-9)
    np.testing.assert_allclose(r.trades(), np.array(weights) - 0.5, atol=1e-9)
    assert r.objective == pytest.approx(objective, abs=1e-10)
    assert r.turnover == pytest.approx(turnover, abs=1e-9)
    assert r.cash == pytest.approx(0.0, abs=1e-9)
    assert r.gross_exposure == pytest.approx(1.0, abs=1e-9) and r.net_exposure == pytest.approx(1.0, abs=1e-9)
    assert r.vol_annualized == pytest.approx(math.sqrt(252.0 * 0.04 * (weights[0] ** 2 + weights[1] ** 2)), rel=1e-8)
    assert r.snapped == [False, False]
    assert r.solver_status == "Solved" and r.iterations > 0 and type(r.iterations) is int


def test_a_penalty_above_the_edge_holds_the_book_exactly():
    r = tw.optimize_portfolio(two_asset_model(), np.array([0.05, 0.03]), np.array([0.5, 0.5]), TWO,
                              two_asset_config(turnover_penalty=0.02))
    assert r.weights().tolist() == [0.5, 0.5]
    assert r.trades().tolist() == [0.0, 0.0]
    assert r.turnover == 0.0 and r.cash == 0.0 and r.snapped == [False, False]
    assert repr(r) == f"PyOptimizationResult(turnover=0.0000, cash=0.0000, vol_annualized={r.vol_annualized:.4f}, status=Solved)"


def test_trades_inside_the_band_are_snapped_back():
    r = tw.optimize_portfolio(two_asset_model(), np.array([0.05, 0.03]), np.array([0.5, 0.5]), TWO,
                              two_asset_config(no_trade_band=0.2))
    assert r.weights().tolist() == [0.5, 0.5] and r.turnover == 0.0
    assert r.snapped == [True, True]
    # The objective stays the solver's value at its own, unsnapped point.
    assert r.objective == pytest.approx(-0.02125, abs=1e-10)


def test_result_reads_are_new_objects_and_repr():
    r = tw.optimize_portfolio(two_asset_model(), np.array([0.05, 0.03]), np.array([0.5, 0.5]), TWO, two_asset_config())
    a, b = r.weights(), r.weights()
    assert a is not b and a.dtype == np.float64 and a.shape == (2,)
    a[:] = 7.0
    assert r.weights().tolist() == b.tolist() != [7.0, 7.0]
    flags = r.snapped
    flags.append(True)
    assert r.snapped == [False, False]
    assert repr(r) == f"PyOptimizationResult(turnover=0.1250, cash=0.0000, vol_annualized={r.vol_annualized:.4f}, status=Solved)"
    with pytest.raises(AttributeError):
        r.cash = 1.0


def three_asset_model():
    rng = np.random.default_rng(3)
    return tw.estimate_covariance(rng.normal(0.0, 0.01, (40, 3)), ["x", "y", "z"], 252.0)


A3 = np.array([0.01, 0.02, 0.03])
W3 = np.array([0.2, 0.3, 0.4])
XYZ = ["x", "y", "z"]


def config3(**kw):
    base = dict(risk_aversion=1.0, turnover_penalty=0.0, position_cap=1.0, sector_ids=[0, 0, 1], sector_caps=[1.0, 1.0])
    base.update(kw)
    return tw.OptimizerConfig(**base)


@pytest.mark.parametrize(
    "alpha, w, ids, kw, message",
    [
        (A3[:2], W3, XYZ, {}, "shape mismatch: model has 3 assets; alpha has 2, w_current has 3"),
        (np.array([0.01, math.nan, 0.0]), W3, XYZ, {}, "non-finite value at row 0, col 1"),
        (A3, np.array([0.2, 0.3, math.inf]), XYZ, {}, "non-finite value at row 1, col 2"),
        (A3, np.array([0.6, 0.5, 0.0]), XYZ, {}, "degenerate input: w_current sums to 1.100000, which exceeds 1"),
        (A3, np.array([-0.01, 0.5, 0.0]), XYZ, {},
         "degenerate input: w_current[0] = -0.01 is negative; this optimizer is long-only unless short_cap > 0"),
        (A3, W3, XYZ, dict(short_cap=-0.5), "degenerate input: short_cap must be in [0, 1], got -0.5"),
        (A3, W3, XYZ, dict(short_cap=1.5), "degenerate input: short_cap must be in [0, 1], got 1.5"),
        (A3, W3, XYZ, dict(short_cap=0.2, gross_max=0.0), "degenerate input: gross_max must be > 0 in long/short mode, got 0"),
        (A3, W3, XYZ, dict(short_cap=0.2, net_min=1.5, net_max=2.0),
         "infeasible constraints: net bounds [1.5, 2] lie outside the gross budget 1"),
        (A3, W3, XYZ, dict(risk_aversion=0.0, turnover_penalty=-1.0, position_cap=5.0),
         "degenerate input: risk_aversion must be > 0, got 0"),
        (A3, W3, XYZ, dict(position_cap=0.3),
         "infeasible constraints: position_cap 0.3 x 3 assets = 0.9000 cannot reach required investment 1.0000"),
        (A3, W3, XYZ, dict(min_trade_value=1000.0), "degenerate input: min_trade_value set but portfolio_value is 0"),
        (A3, W3, XYZ, dict(sector_ids=[0, 1]), "shape mismatch: 2 sector_ids for 3 assets"),
        (A3, W3, XYZ, dict(sector_caps=[1.0, 1.0, 0.0]), "degenerate input: sector_caps[2] must be > 0, got 0"),
        (A3, W3, XYZ, dict(sector_caps=[0.5, 0.4]),
         "infeasible constraints: sector caps admit at most 0.9000 invested, below required 1.0000"),
        # Three shorts of at most 0.1 cannot bring the net exposure down to -0.5.
        (A3, W3, XYZ, dict(short_cap=0.1, net_min=-0.6, net_max=-0.5),
         "infeasible constraints: solver certified primal infeasibility (PrimalInfeasible)"),
        (A3, W3, XYZ, dict(max_iter=1), "solver failed: status MaxIterations after 1 iterations"),
        (A3, W3, ["x", "y"], {}, "asset ids mismatch: model has 3 assets, caller supplied 2"),
        (A3, W3, ["x", "z", "y"], {}, "asset ids mismatch: position 1: model 'y' vs caller 'z'"),
    ],
)
def test_refusals(alpha, w, ids, kw, message):
    with pytest.raises(ValueError) as info:
        tw.optimize_portfolio(three_asset_model(), alpha, w, ids, config3(**kw))
    assert str(info.value) == message


def test_long_only_tolerances_of_the_current_weights():
    model = three_asset_model()
    assert tw.optimize_portfolio(model, A3, np.array([-1e-13, 0.5, 0.5]), XYZ, config3()).solver_status == "Solved"
    assert tw.optimize_portfolio(model, A3, W3, XYZ, config3(position_cap=0.3, cash_max=0.1)).solver_status == "Solved"
    # gross_max is ignored in long-only mode.
    assert tw.optimize_portfolio(model, A3, W3, XYZ, config3(gross_max=0.0)).solver_status == "Solved"


# Tolerances loose enough to accept the solver's start point (no weights at all, objective 0) end
# the solve there, before any step; within the trade slack of 10 x tolerance that point holds the
# current book. Which tolerance is loose enough depends on the constraints: the long/short book
# below already accepts 0.5.
LONG_SHORT = dict(short_cap=0.5, gross_max=1.5, net_min=-0.5, net_max=0.5)


@pytest.mark.parametrize(
    "kw, w, cash",
    [
        (dict(tolerance=1.0), [0.5, 0.5], 0.0),
        (dict(tolerance=2.0), [0.5, 0.5], 0.0),
        (dict(tolerance=100.0), [0.5, 0.5], 0.0),
        (dict(tolerance=1.0, max_iter=0), [0.5, 0.5], 0.0),
        (dict(tolerance=0.9, cash_max=0.2), [0.5, 0.4], 0.1),
        (dict(tolerance=0.5, **LONG_SHORT), [0.6, -0.2], 0.6),
    ],
    ids=["1", "2", "100", "1 no iterations", "0.9 cash", "0.5 long/short"],
)
def test_loose_tolerances_hold_the_current_book(kw, w, cash):
    model, alpha, current = two_asset_model(), np.array([0.05, 0.03]), np.array(w)
    config = two_asset_config(**kw)
    r = tw.optimize_portfolio(model, alpha, current, TWO, config)
    assert r.weights().tolist() == w and r.trades().tolist() == [0.0, 0.0]
    assert r.cash == pytest.approx(cash, abs=1e-15)
    assert r.turnover == 0.0 and r.snapped == [False, False]
    assert r.objective == 0.0 and r.iterations == 0 and r.solver_status == "Solved"
    assert r.vol_annualized == pytest.approx(math.sqrt(252.0 * 0.04 * (w[0] ** 2 + w[1] ** 2)), rel=1e-12)
    [(_, b)] = tw.batch_optimize_portfolios(model, [tw.OptimizeItem("u", alpha, current)], config)
    assert fields(b) == fields(r)


def tight_model(n):
    """A variance of 1e-4 per asset, no covariance: the four rows for two assets, the columns of a
    Sylvester-Hadamard matrix for five."""
    if n == 2:
        rows = FOUR_ROWS / 20.0
    else:
        h = np.array([[1.0]])
        for _ in range(3):
            h = np.block([[h, h], [h, -h]])
        rows = 0.01 * h[:, 1 : n + 1]
    ids = [f"a{i}" for i in range(n)]
    model = tw.estimate_covariance(rows, ids, 252.0)
    np.testing.assert_allclose(model.cov(), 1e-4 * np.eye(n), rtol=1e-12, atol=1e-20)
    return model, ids


ROUGH = "the solver stopped at a rough point -- tighten the tolerance (the default is 1e-8)"


# Two assets whose sample covariance is far from diagonal.
SKEWED_ROWS = np.array([[0.01, -0.004], [0.001, 0.007], [-0.003, 0.001], [-0.008, -0.005], [-0.011, 0.009]])


# From a tolerance of about 0.3 up the solver may stop at an early iterate far outside the bounds
# (its feasibility test scales with the iterate's own size). Such a book is refused as the solver's
# failure, whatever the bounds it breaks (net exposure and cash included) and with or without a
# band, by optimize_portfolio and, for its item, by the batch. The model is the diagonal one of
# variance 1e-4 for `n` assets, or the one of SKEWED_ROWS; `best` is the answer at the default
# tolerance.
@pytest.mark.parametrize(
    "n, alpha, w, kw, breach, best",
    [
        (2, [0.05, 0.078], [0.5, 0.5], dict(risk_aversion=2.0, tolerance=0.5),
         "weight -34.500000 on asset 0 is below 0 in long-only mode by more than the tolerance 0.5 allows", [0, 1]),
        (5, [1.0, 2.0, 0.0, -1.0, 0.0], [0.2] * 5, dict(risk_aversion=1.0, tolerance=1.0, max_iter=1),
         "weight -2499.500000 on asset 0 is below 0 in long-only mode by more than the tolerance 1.0 allows",
         [0, 1, 0, 0, 0]),
        # These three left their net exposure or cash far out too, which was once taken for weight
        # the snapping stranded, though nothing snapped.
        (SKEWED_ROWS, [0.005, -0.003], [1.0, 0.0],
         dict(risk_aversion=1.0, short_cap=0.5, gross_max=1.5, net_min=0.68, net_max=1.0, tolerance=0.5),
         "weight 46.016617 on asset 0 exceeds position_cap 1.000000 by more than the tolerance 0.5 allows", [1, 0]),
        (4, [0.26, -0.34, -0.23, 0.03], [0.217, 0.616, 0.01, 0.056],
         dict(risk_aversion=2.6, cash_max=0.1, tolerance=0.5),
         "weight 500.000000 on asset 0 exceeds position_cap 1.000000 by more than the tolerance 0.5 allows",
         [1, 0, 0, 0]),
        (3, [0.2, 0.1, 0.0], [0.3, 0.3, 0.3],
         dict(risk_aversion=1.0, short_cap=0.5, gross_max=2.0, net_min=-0.5, net_max=1.0, sector_caps=[3.0],
              tolerance=0.5),
         "weight 1000.000000 on asset 0 exceeds position_cap 1.000000 by more than the tolerance 0.5 allows",
         [1, 0.5, -0.5]),
    ],
    ids=["two assets", "five assets", "net exposure", "cash", "long/short"],
)
def test_solved_books_outside_their_bounds_are_refused(n, alpha, w, kw, breach, best):
    if isinstance(n, int):
        model, ids = tight_model(n)
    else:
        ids = [f"a{i}" for i in range(n.shape[1])]
        model = tw.estimate_covariance(n, ids, 252.0)
    alpha, w = np.array(alpha), np.array(w)
    args = dict(turnover_penalty=0.0, position_cap=1.0, sector_ids=[0] * len(ids), sector_caps=[1.0])
    config = tw.OptimizerConfig(**{**args, **kw})
    message = f"solver failed: {breach}; {ROUGH}"
    with pytest.raises(ValueError) as info:
        tw.optimize_portfolio(model, alpha, w, ids, config)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        tw.batch_optimize_portfolios(model, [tw.OptimizeItem("u7", alpha, w)], config)
    assert str(info.value) == f"item 'u7': {message}"
    config.tolerance, config.max_iter = 1e-8, 200
    np.testing.assert_allclose(tw.optimize_portfolio(model, alpha, w, ids, config).weights(), best, atol=1e-9)


# Alpha favours asset 1 by 0.028 against a variance of 1e-4 per asset: the optimum puts asset 1 at
# its cap of 0.6, so (0.4, 0.6), objective 2 x 1e-4 x 0.52 - 0.0668 = -0.066696. When every weight
# of the solver's point lies within 10 x tolerance of the current book, the current book comes back
# exactly and unchecked, after however many iterations, here breaking the cap. `objective` stays the
# solver's at its own point, not that of the weights returned (-0.052636 for 0.9 and 0.1).
@pytest.mark.parametrize("tolerance, held", [(1e-8, False), (0.1, True), (0.45, True)])
def test_the_current_book_held_after_iterations_is_unchecked(tolerance, held):
    model, ids = tight_model(2)
    alpha, current = np.array([0.05, 0.078]), np.array([0.9, 0.1])
    r = tw.optimize_portfolio(model, alpha, current, ids, tw.OptimizerConfig(2.0, 0.0, 0.6, [0, 0], [1.0],
                                                                            tolerance=tolerance))
    w = r.weights()
    if held:
        assert w.tolist() == [0.9, 0.1] and r.trades().tolist() == [0.0, 0.0] and r.turnover == 0.0
    else:
        np.testing.assert_allclose(w, [0.4, 0.6], atol=1e-9)
    assert r.solver_status == "Solved" and r.iterations > 0
    assert r.objective == pytest.approx(-0.066696, abs=1e-12)
    assert 2e-4 * (w @ w) - alpha @ w == pytest.approx(-0.052636 if held else -0.066696, abs=1e-12)


def random_book(rng):
    """A book every pre-check accepts: long-only or long/short, up to four sectors, a priced or free
    turnover."""
    while True:
        n = int(rng.integers(2, 11))
        ids = [f"s{i}" for i in range(n)]
        vol = rng.choice([0.003, 0.01, 0.02])
        returns = rng.normal(0.0, vol, (int(rng.integers(n + 2, 100)), n)) + rng.normal(0.0, vol, (1, 1))
        model = tw.estimate_covariance(returns, ids, 252.0)
        alpha = rng.normal(0.0, rng.choice([0.0005, 0.002, 0.01, 0.05]), n)
        k = int(rng.integers(1, min(n, 4) + 1))
        sectors = [int(s) for s in rng.integers(0, k, n)]
        caps = [float(v) for v in rng.uniform(0.3, 1.0, k)]
        if rng.uniform() < 0.4:
            gross = float(rng.uniform(0.5, 2.5))
            net_min = float(rng.uniform(-0.5, 0.5)) * min(gross, 1.0)
            extra = dict(short_cap=float(rng.uniform(0.05, 1.0)), gross_max=gross, net_min=net_min,
                         net_max=net_min + float(rng.uniform(0.0, 0.8)))
            cap, required, w = float(rng.uniform(0.2, 1.0)), net_min, rng.normal(0.0, rng.choice([0.1, 0.5]), n)
        else:
            extra = dict(cash_max=float(rng.choice([0.0, 0.05, 0.2])))
            required = 1.0 - extra["cash_max"]
            cap, w = float(rng.uniform(min(1.0, required / n + 0.05), 1.0)), rng.dirichlet(np.ones(n)) * rng.uniform()
        capacity = sum(min(c, cap * sectors.count(s)) for s, c in enumerate(caps))
        if required <= min(n * cap, capacity):
            config = tw.OptimizerConfig(float(rng.uniform(0.5, 10.0)), float(rng.choice([0.0, 0.0005, 0.002])), cap,
                                        sectors, caps, **extra)
            return model, ids, alpha, w, config


def bound_slack(model, alpha, w_current, c):
    """The bound check's slack per weight, 10 x tolerance x (1 + the largest right-hand side), read off
    the program as cvxopt gets it below. That one keeps the turnover rows, and so the current weights,
    also when turnover is free, so this may be larger than the module's own slack, never smaller."""
    _, _, _, h = qp_matrices(model.cov(), alpha, w_current, c)
    return max(10.0 * c.tolerance * (1.0 + np.abs(h).max()), 1e-9)


# From the tightest tolerance to 0.3 the bound check refuses none of these books (measured against
# the build before it: every output the same), and every traded "Solved" book lies within its slack
# of every bound: each weight within it of its cap and floor, a sector within it per asset, the
# gross exposure within it per asset, net exposure or cash within the post-snap 10 x tolerance.
@pytest.mark.parametrize("tolerance", [1e-12, 1e-10, 1e-8, 1e-6, 1e-4, 1e-3, 1e-2, 0.03, 0.1, 0.3])
def test_the_bound_check_never_fires_on_random_valid_books(tolerance):
    rng = np.random.default_rng(51)
    for _ in range(60):
        model, ids, alpha, w, config = random_book(rng)
        config.tolerance = tolerance
        try:
            r = tw.optimize_portfolio(model, alpha, w, ids, config)
        except ValueError as e:
            assert ROUGH not in str(e)
            continue
        weights = r.weights()
        if not r.trades().any():
            continue  # the hold case: the current book, unchecked
        ls, slack, sectors = config.short_cap > 0, bound_slack(model, alpha, w, config), np.array(config.sector_ids)
        assert weights.max() <= config.position_cap + slack
        assert weights.min() >= (-config.short_cap if ls else 0.0) - slack
        for s, cap in enumerate(config.sector_caps):
            members = weights[sectors == s]
            assert (np.abs(members) if ls else members).sum() <= cap + len(members) * slack
        post_snap = max(10.0 * tolerance, 1e-9)
        if ls:
            assert np.abs(weights).sum() <= config.gross_max + len(weights) * slack
            assert config.net_min - post_snap <= weights.sum() <= config.net_max + post_snap
        else:
            assert -post_snap <= 1.0 - weights.sum() <= config.cash_max + post_snap


@pytest.mark.parametrize(
    "args, name",
    [
        (("model", A3, W3, XYZ, "config"), "model"),
        (("model", [0.1, 0.2, 0.3], W3, XYZ, None), "model"),
        ((None, [0.1, 0.2, 0.3], W3, XYZ, None), "model"),
        (("M", [0.1, 0.2, 0.3], W3, XYZ, None), "model"),
    ],
)
def test_model_must_be_a_risk_model(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        tw.optimize_portfolio(*args)


@pytest.mark.parametrize(
    "position, value, name",
    [
        (1, [0.01, 0.02, 0.03], "alpha"),
        (1, np.array([[0.01, 0.02, 0.03]]), "alpha"),
        (2, np.array([1, 0, 0], dtype=np.int64), "w_current"),
        (3, "xyz", "asset_ids"),
        (3, ["x", 2, "z"], "asset_ids"),
        (4, {"risk_aversion": 1.0}, "config"),
    ],
)
def test_conversion_failures_in_order(position, value, name):
    args = [three_asset_model(), A3, W3, XYZ, config3()]
    args[position] = value
    if position < 4:
        args[4] = None  # a later failure never wins
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        tw.optimize_portfolio(*args)


def test_names_are_checked_before_the_arrays_are_copied():
    model = three_asset_model()
    strided = np.zeros(6)[::2]
    with pytest.raises(ValueError, match="^asset ids mismatch: position 0: model 'x' vs caller 'q'$"):
        tw.optimize_portfolio(model, strided, W3, ["q", "y", "z"], config3())
    assert "NotContiguous" in engine_failure(lambda: tw.optimize_portfolio(model, strided, W3, XYZ, config3()))
    assert "NotContiguous" in engine_failure(lambda: tw.optimize_portfolio(model, A3, np.zeros(6)[::2], XYZ, config3()))


# ---------------------------------------------------------------------------------------------
# Agreement with an independent solver on the same P, q, A, b


def qp_matrices(cov, alpha, w_current, c):
    """The program's P, q, G, h in cvxopt's form (minimise 1/2 x'Px + q'x, Gx <= h)."""
    n = len(alpha)
    ls = c.short_cap > 0
    nx = 3 * n if ls else 2 * n
    hi, lo = (c.net_max, c.net_min) if ls else (1.0, 1.0 - c.cash_max)
    rows, h = [], []

    def row(entries, rhs):
        r = np.zeros(nx)
        for j, v in entries:
            r[j] = v
        rows.append(r)
        h.append(rhs)

    row([(i, 1.0) for i in range(n)], hi)
    row([(i, -1.0) for i in range(n)], -lo)
    for i in range(n):
        row([(i, -1.0)], c.short_cap)
    for i in range(n):
        row([(i, 1.0)], c.position_cap)
    for s, cap in enumerate(c.sector_caps):
        row([((2 * n + i) if ls else i, 1.0) for i in range(n) if c.sector_ids[i] == s], cap)
    for i in range(n):
        row([(i, 1.0), (n + i, -1.0)], w_current[i])
    for i in range(n):
        row([(i, -1.0), (n + i, -1.0)], -w_current[i])
    if ls:
        for i in range(n):
            row([(i, 1.0), (2 * n + i, -1.0)], 0.0)
        for i in range(n):
            row([(i, -1.0), (2 * n + i, -1.0)], 0.0)
        row([(2 * n + i, 1.0) for i in range(n)], c.gross_max)
    P = np.zeros((nx, nx))
    P[:n, :n] = 2.0 * c.risk_aversion * cov
    q = np.concatenate([-alpha, np.full(n, c.turnover_penalty), np.zeros(n if ls else 0)])
    return P, q, np.array(rows), np.array(h)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("long_short", [False, True])
def test_agrees_with_cvxopt_on_random_books(seed, long_short):
    solvers = pytest.importorskip("cvxopt.solvers")
    from cvxopt import matrix

    n = 8
    rng = np.random.default_rng(100 + seed)
    ids = [f"s{i}" for i in range(n)]
    model = tw.estimate_covariance(rng.normal(0.0, 0.01, (60, n)) + rng.normal(0.0, 0.01, (60, 1)), ids, 252.0)
    alpha = rng.normal(0.0005, 0.002, n)
    if long_short:
        w = rng.normal(0.0, 0.05, n)
        extra = dict(short_cap=0.1, gross_max=1.3, net_min=-0.2, net_max=0.6)
    else:
        w = rng.dirichlet(np.ones(n)) * 0.95
        extra = dict(cash_max=0.1)
    c = tw.OptimizerConfig(risk_aversion=float(rng.uniform(1.0, 5.0)), turnover_penalty=0.0005, position_cap=0.3,
                           sector_ids=[i % 3 for i in range(n)], sector_caps=[0.5, 0.5, 0.5], **extra)
    ours = tw.optimize_portfolio(model, alpha, w, ids, c)
    P, q, G, h = qp_matrices(model.cov(), alpha, w, c)
    solvers.options.update(show_progress=False, abstol=1e-12, reltol=1e-12, feastol=1e-12, maxiters=200)
    ref = solvers.qp(matrix(P), matrix(q), matrix(G), matrix(h))
    x = np.array(ref["x"]).ravel()
    np.testing.assert_allclose(ours.weights(), x[:n], atol=1e-6)
    assert ours.objective == pytest.approx(0.5 * x @ P @ x + q @ x, abs=1e-9)


# ---------------------------------------------------------------------------------------------
# Scale: alpha in money, returns in percent


def test_alpha_in_money_units_is_solved():
    # Alpha dwarfs the risk: the best two assets to their caps, 0.8 and what is left. Every weight is
    # bounded, so the objective is too, and the solver never calls the book unbounded.
    ids = [f"Q{i}" for i in range(6)]
    model = tw.estimate_covariance(np.random.default_rng(0).normal(0, 0.01, (60, 6)), ids, 252.0)
    alpha = np.array([-68.8e6, 99.9e6, 47.3e6, -19.0e6, -40.9e6, -48.5e6])
    r = tw.optimize_portfolio(model, alpha, np.full(6, 1 / 6), ids, tw.OptimizerConfig(1.0, 0.0, 0.8, [0] * 6, [1.0]))
    assert r.solver_status == "Solved"
    np.testing.assert_allclose(r.weights(), [0, 0.8, 0.2, 0, 0, 0], atol=1e-9)
    assert r.objective == pytest.approx(-(0.8 * 99.9e6 + 0.2 * 47.3e6), rel=1e-9)


def scale_book(seed, long_short):
    """(returns, ids, alpha, w_current, config arguments) of a random book of 3 to 12 assets."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 13))
    ids = [f"s{i}" for i in range(n)]
    returns = rng.normal(0.0, 0.01, (120, n)) + rng.normal(0.0, 0.01, (120, 1))
    alpha = rng.normal(0.0, 0.05, n)
    w = rng.dirichlet(np.ones(n)) * 0.9
    if long_short:
        extra = dict(short_cap=0.2, gross_max=1.6, net_min=0.3, net_max=1.0, sector_caps=[1.0, 1.0])
        w = w - 0.03
    else:
        extra = dict(cash_max=0.1, sector_caps=[0.7, 0.7])
    args = dict(risk_aversion=float(rng.uniform(0.5, 5.0)), turnover_penalty=0.002,
                position_cap=max(0.3, 1.0 / n + 0.05), sector_ids=[i % 2 for i in range(n)], **extra)
    return returns, ids, alpha, w, args


def optimise(returns, ids, alpha, w, args, risk=1.0, cost=1.0):
    """The book with its covariance multiplied by `risk` and alpha and the turnover price by `cost`."""
    model = tw.estimate_covariance(returns * math.sqrt(risk), ids, 252.0)
    config = tw.OptimizerConfig(**{**args, "turnover_penalty": args["turnover_penalty"] * cost})
    return model, config, tw.optimize_portfolio(model, alpha * cost, w, ids, config)


# Returns in percent rather than fractions multiply alpha and the covariance alike (by 100 and
# 100^2 with the risk aversion divided by 100; here both by s^2): the problem is the same, so the
# weights are too, at any s.
@pytest.mark.parametrize("s2", [1e-8, 1e-4, 1e-2, 1e2, 1e4, 1e8, 1e12])
@pytest.mark.parametrize("long_short", [False, True])
def test_alpha_and_risk_scaled_alike_give_the_same_book(s2, long_short):
    for seed in range(4):
        book = scale_book(seed, long_short)
        *_, unit = optimise(*book)
        *_, scaled = optimise(*book, risk=s2, cost=s2)
        assert scaled.solver_status == "Solved"
        np.testing.assert_allclose(scaled.weights(), unit.weights(), atol=1e-8)
        assert scaled.objective == pytest.approx(s2 * unit.objective, rel=1e-6)


# Alpha alone, or the risk model alone, at scales from 1e-8 to 1e12: a different problem at each
# scale, each solved against the reference solver given the same program with its objective
# divided by its largest coefficient (the same minimiser, at unit scale).
@pytest.mark.parametrize("scale", [1e-8, 1e-6, 1e-4, 1e-2, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12])
@pytest.mark.parametrize("which", ["alpha", "risk"])
@pytest.mark.parametrize("long_short", [False, True])
def test_alpha_or_risk_alone_at_any_scale_agrees_with_cvxopt(scale, which, long_short):
    solvers = pytest.importorskip("cvxopt.solvers")
    from cvxopt import matrix

    solvers.options.update(show_progress=False, abstol=1e-13, reltol=1e-13, feastol=1e-13, maxiters=400)
    for seed in range(3):
        returns, ids, alpha, w, args = scale_book(seed, long_short)
        cost, risk = (scale, 1.0) if which == "alpha" else (1.0, scale)
        model, config, ours = optimise(returns, ids, alpha, w, args, risk=risk, cost=cost)
        assert ours.solver_status == "Solved"
        P, q, G, h = qp_matrices(model.cov(), alpha * cost, w, config)
        unit = max(np.abs(P).max(), np.abs(q).max())
        ref = np.array(solvers.qp(matrix(P / unit), matrix(q / unit), matrix(G), matrix(h))["x"]).ravel()
        n = len(ids)
        np.testing.assert_allclose(ours.weights(), ref[:n], atol=1e-6)
        # The objective at unit scale: ours no worse than the reference's beyond the tolerance.
        x = np.concatenate([ours.weights(), np.abs(ours.weights() - w)] + ([np.abs(ours.weights())] if long_short else []))
        assert (0.5 * x @ P @ x + q @ x) / unit <= (0.5 * ref @ P @ ref + q @ ref) / unit + 1e-8


def golden_book(seed, long_short):
    rng = np.random.default_rng(seed)
    ids = [f"g{i}" for i in range(5)]
    returns = rng.normal(0.0, 0.01, (80, 5)) + rng.normal(0.0, 0.008, (80, 1))
    alpha = rng.normal(0.0, 0.01, 5)
    w = rng.dirichlet(np.ones(5)) * 0.9
    extra = dict(short_cap=0.2, gross_max=1.4, net_min=0.2, net_max=0.9) if long_short else dict(cash_max=0.05)
    config = tw.OptimizerConfig(float(rng.uniform(10, 40)), 0.001, 0.6, [0, 0, 1, 1, 2], [0.8, 0.8, 0.5], **extra)
    return tw.estimate_covariance(returns, ids, 252.0), alpha, w, ids, config


# Books at ordinary scales solve as they always have: weights and objectives recorded before the
# solver learnt to rescale a book far from unit scale.
@pytest.mark.parametrize("seed, long_short, weights, objective", [
    (0, False, [0.2, 0.6, 0.0, 0.15, 0.0], -0.006623818362923836),
    (1, False, [0.0, 0.0, 0.5, 0.0, 0.5], -0.014036187835322556),
    (2, False, [0.0, 0.0, 0.0146469679, 0.6, 0.3853530321], -0.006167822401257973),
    (3, False, [0.3574196437, 0.4425803563, 0.0, 0.0, 0.2], -0.005361224720721779),
    (0, True, [0.2, 0.6, -0.2, -0.0262257563, -0.2], -0.010724501228067826),
    (1, True, [-0.2, 0.0715172886, 0.5784827114, -0.05, 0.5], -0.015111223085105641),
    (2, True, [-0.0569664566, -0.1930335434, 0.05, 0.6, 0.5], -0.006670713687310926),
    (3, True, [0.3436237186, 0.4563762814, -0.2, -0.2, 0.2], -0.011352636324665235),
])
def test_ordinary_books_keep_their_answers(seed, long_short, weights, objective):
    r = tw.optimize_portfolio(*golden_book(seed, long_short))
    np.testing.assert_allclose(r.weights(), weights, atol=1e-7)
    assert r.objective == pytest.approx(objective, abs=1e-10)


def test_a_failure_far_from_unit_scale_names_the_scale():
    # An alpha near the largest float overflows the solve; the failure says what to check.
    ids = ["a", "b"]
    model = tw.estimate_covariance(np.random.default_rng(1).normal(0.0, 0.01, (40, 2)), ids, 252.0)
    assert max(np.diag(model.cov())) == pytest.approx(7.27e-5, rel=1e-3)
    with pytest.raises(ValueError) as info:
        tw.optimize_portfolio(model, np.array([1e308, -1e308]), np.array([0.5, 0.5]), ids,
                              tw.OptimizerConfig(1.0, 0.0, 1.0, [0, 0], [1.0]))
    text = str(info.value)
    assert text.startswith("solver failed: status ")
    assert text.endswith("; the objective is far from unit scale: the largest |alpha| is 1e308 against a largest "
                         "variance of 7.27e-5 in the risk model -- check that both are in the same units (returns as "
                         "fractions over the model's period)")


@pytest.mark.parametrize("tolerance, shown", [(-1e-8, "-1e-8"), (math.nan, "NaN"), (math.inf, "inf"), (-0.5, "-0.5")])
def test_a_negative_or_nan_tolerance_is_refused_by_name(tolerance, shown):
    with pytest.raises(ValueError) as info:
        tw.optimize_portfolio(three_asset_model(), A3, W3, XYZ, config3(tolerance=tolerance))
    assert str(info.value) == f"solver failed: setup: tolerance must be finite and >= 0, got {shown}"


# ---------------------------------------------------------------------------------------------
# batch_optimize_portfolios


def batch_inputs(count=12, n=10, seed=5):
    rng = np.random.default_rng(seed)
    ids = [f"s{i}" for i in range(n)]
    model = tw.estimate_covariance(rng.normal(0.0, 0.01, (80, n)), ids, 252.0)
    raw = [(f"u{k}", rng.normal(0.0005, 0.002, n), rng.dirichlet(np.ones(n)) * 0.9) for k in range(count)]
    config = tw.OptimizerConfig(2.0, 0.001, 0.3, [i % 3 for i in range(n)], [0.5, 0.5, 0.5], cash_max=0.1)
    return model, ids, raw, config


def fields(r):
    return (r.weights().tolist(), r.trades().tolist(), r.snapped, r.cash, r.gross_exposure, r.net_exposure,
            r.turnover, r.objective, r.vol_annualized, r.solver_status, r.iterations)


def test_batch_equals_serial_calls_in_item_order():
    model, ids, raw, config = batch_inputs()
    items = [tw.OptimizeItem(i, a, w) for i, a, w in raw]
    items.append(items[4])  # the same item twice gives the same result twice
    out = tw.batch_optimize_portfolios(model, items, config)
    assert type(out) is list and len(out) == len(items)
    for (item_id, result), (want_id, alpha, w) in zip(out, raw + [raw[4]]):
        assert type(item_id) is str and item_id == want_id
        assert type(result) is tw.OptimizationResult
        assert fields(result) == fields(tw.optimize_portfolio(model, alpha, w, ids, config))
    assert fields(out[-1][1]) == fields(out[4][1])
    again = tw.batch_optimize_portfolios(model=model, items=tuple(items), config=config)
    assert [fields(r) for _, r in again] == [fields(r) for _, r in out]
    assert tw.batch_optimize_portfolios(model, [], config) == []


def test_batch_names_the_first_failing_item_in_item_order():
    model, _, raw, config = batch_inputs(count=3, n=3)
    good = tw.OptimizeItem("a", *raw[0][1:])
    b = tw.OptimizeItem("b", raw[1][1], np.array([0.6, 0.5, 0.1]))
    c = tw.OptimizeItem("c", np.array([0.01]), raw[2][2])
    with pytest.raises(ValueError, match=r"^item 'b': degenerate input: w_current sums to 1\.200000, which exceeds 1$"):
        tw.batch_optimize_portfolios(model, [good, b, c], config)
    with pytest.raises(ValueError, match=r"^item 'c': shape mismatch: model has 3 assets; alpha has 1, w_current has 3$"):
        tw.batch_optimize_portfolios(model, [good, c], config)


def test_batch_item_portfolio_value_overrides_the_configuration():
    model, _, raw, config = batch_inputs(count=2, n=3)
    config.min_trade_value = 1000.0
    _, alpha, w = raw[0]
    u1 = tw.OptimizeItem("u1", alpha, w, 5e6)
    u2 = tw.OptimizeItem("u2", alpha, w)
    with pytest.raises(ValueError, match="^item 'u2': degenerate input: min_trade_value set but portfolio_value is 0$"):
        tw.batch_optimize_portfolios(model, [u1, u2], config)
    [(item_id, result)] = tw.batch_optimize_portfolios(model, [u1], config)
    config.portfolio_value = 5e6
    assert item_id == "u1"
    assert fields(result) == fields(tw.optimize_portfolio(model, alpha, w, model.asset_ids, config))
    assert tw.batch_optimize_portfolios(model, [tw.OptimizeItem("u3", alpha, w, None)], config)[0][0] == "u3"


@pytest.mark.parametrize("items", ["ab", 3, [1.5], [None]])
def test_batch_items_must_be_a_sequence_of_items(items):
    model, _, _, config = batch_inputs(count=1, n=3)
    with pytest.raises(TypeError, match="^argument 'items': "):
        tw.batch_optimize_portfolios(model, items, config)


def test_batch_conversion_order():
    model, _, _, config = batch_inputs(count=1, n=3)
    with pytest.raises(TypeError, match="^argument 'model': "):
        tw.batch_optimize_portfolios(config, "ab", model)
    with pytest.raises(TypeError, match="^argument 'config': "):
        tw.batch_optimize_portfolios(model, [], model)


def test_batch_releases_the_interpreter_lock():
    # With a huge switch interval the other thread only runs while the batch has let go of the lock.
    # The batch is long enough (tens of ms) for the other thread to wake several times on a busy machine.
    model, _, raw, config = batch_inputs(count=512, n=60)
    items = [tw.OptimizeItem(i, a, w) for i, a, w in raw]
    import sys
    import threading
    import time

    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=spin)
    try:
        thread.start()
        time.sleep(0.01)
        before = count[0]
        tw.batch_optimize_portfolios(model, items, config)
        during = count[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    assert during >= 3

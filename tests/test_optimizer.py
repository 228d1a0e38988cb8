"""The optimiser's Python face: OptimizerConfig, OptimizationResult, OptimizeItem,
optimize_portfolio and batch_optimize_portfolios."""
import math

import numpy as np
import pytest

import _tarnwick as tw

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


def engine_failure(fn):
    with pytest.raises(BaseException) as info:
        fn()
    assert type(info.value).__name__ == "EngineFailure"
    assert not isinstance(info.value, Exception)
    return str(info.value)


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
    assert "batch_optimize_portfolios" in doc and "eagerly" in doc and "lock" in doc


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

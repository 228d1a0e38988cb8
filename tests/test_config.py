"""Run configuration, per-instrument settings and the stop/target descriptors."""
import math

import pytest

import _tarnwick as tw

SQUAREOFF_MSG = ('invalid squareoff_time {}; expected 24-hour "HH:MM" local time, e.g. "15:25" for NSE. '
                 'Pass None to disable squareoff.')
FILL_TIMING_MSG = ('invalid fill_timing {}; expected "same_bar_close", "next_bar_open", or '
                   '"same_bar_open_lookahead" (the pre-0.11 look-ahead, for reproducing old results only)')

DEFAULTS = {
    "initial_capital": 100000.0, "fees": 0.001, "slippage": 0.0, "upon_bar_close": True,
    "apply_slippage": True, "periods_per_year": None, "risk_free_rate": 0.0, "session_minutes": None,
    "fee_segment": None, "max_positions": None, "max_drawdown_pct": None, "legacy_annualization": False,
    "fill_prob_limit": 1.0, "fill_prob_slippage": 0.0, "fill_seed": 0, "bar_path_adaptive": False,
    "queue_fill_model": False, "partial_fills": False, "order_latency_ns": 0, "session_tz_offset_ns": 0,
    "limit_slippage": 0.0, "liquidate_on_margin_call": False, "squareoff_time_minutes": None,
    "fill_timing": None,
}

SIGNATURE = (
    "(initial_capital=100000.0, fees=0.001, slippage=0.0, upon_bar_close=True, apply_slippage=True, "
    "periods_per_year=None, risk_free_rate=0.0, session_minutes=None, fee_segment=None, max_positions=None, "
    "max_drawdown_pct=None, legacy_annualization=False, fill_prob_limit=1.0, fill_prob_slippage=0.0, "
    "fill_seed=0, bar_path_adaptive=False, queue_fill_model=False, partial_fills=False, order_latency_ns=0, "
    "session_tz_offset_ns=0, limit_slippage=0.0, liquidate_on_margin_call=False, squareoff_time=None, "
    "fill_timing=None)")


# --------------------------------------------------------------------------------------------------
# BacktestConfig construction

def test_defaults_and_types():
    c = tw.BacktestConfig()
    for name, value in DEFAULTS.items():
        got = getattr(c, name)
        assert got == value, name
        assert type(got) is type(value), name


def test_class_doc_and_signature():
    assert tw.BacktestConfig.__text_signature__ == SIGNATURE
    assert tw.BacktestConfig.__doc__.endswith("Python-exposed backtest configuration.")
    assert tw.BacktestConfig.__module__ == "builtins"
    assert "__repr__" not in vars(tw.BacktestConfig)


def test_every_parameter_by_position_and_keyword():
    values = [5e5, 0.0005, 0.001, False, False, 252.0, 0.065, 870.0, "MCX-FUT", 4, 12.5, True, 0.8, 0.1,
              2**64 - 1, True, True, True, -5, 19_800_000_000_000, 0.002, True, "15:25", "same_bar_close"]
    names = list(DEFAULTS)[:-2] + ["squareoff_time", "fill_timing"]
    # The table lists fill_seed after fill_prob_slippage, as the constructor does.
    assert names.index("fill_seed") == 14
    by_pos = tw.BacktestConfig(*values)
    by_kw = tw.BacktestConfig(**dict(zip(names, values)))
    for c in (by_pos, by_kw):
        for name, value in zip(names[:-2], values[:-2]):
            assert getattr(c, name) == value, name
        assert c.squareoff_time_minutes == 925
        assert c.fill_timing == "same_bar_close"


def test_no_range_checks_on_construction():
    c = tw.BacktestConfig(initial_capital=-1.0, fees=-1.0, fill_prob_limit=5.0, order_latency_ns=-3,
                          fee_segment="NOT-A-SEGMENT", max_positions=0, periods_per_year=float("nan"))
    assert c.fees == -1.0 and c.initial_capital == -1.0 and c.fill_prob_limit == 5.0
    assert c.order_latency_ns == -3 and c.fee_segment == "NOT-A-SEGMENT" and c.max_positions == 0
    assert math.isnan(c.periods_per_year)


def test_floats_accept_anything_float_convertible():
    class Half:
        def __float__(self):
            return 0.5

    c = tw.BacktestConfig(initial_capital=7, fees=Half(), session_minutes=True)
    assert c.initial_capital == 7.0 and type(c.initial_capital) is float
    assert c.fees == 0.5
    assert c.session_minutes == 1.0


@pytest.mark.parametrize("kwargs, name, text", [
    ({"upon_bar_close": 1}, "upon_bar_close", "'int' object cannot be converted to 'PyBool'"),
    ({"apply_slippage": None}, "apply_slippage", "'NoneType' object cannot be converted to 'PyBool'"),
    ({"liquidate_on_margin_call": 0}, "liquidate_on_margin_call", None),
    ({"fees": None}, "fees", None),
    ({"initial_capital": "1e5"}, "initial_capital", None),
    ({"max_positions": 2.0}, "max_positions", None),
    ({"fill_seed": None}, "fill_seed", None),
    ({"order_latency_ns": 1.5}, "order_latency_ns", None),
    ({"fee_segment": 5}, "fee_segment", "'int' object cannot be converted to 'PyString'"),
    ({"squareoff_time": 1525}, "squareoff_time", "'int' object cannot be converted to 'PyString'"),
    ({"fill_timing": 1}, "fill_timing", None),
])
def test_conversion_errors_name_the_parameter(kwargs, name, text):
    with pytest.raises(TypeError) as info:
        tw.BacktestConfig(**kwargs)
    assert type(info.value) is TypeError
    msg = str(info.value)
    assert msg.startswith(f"argument '{name}': "), msg
    if text is not None:
        assert msg == f"argument '{name}': {text}"


@pytest.mark.parametrize("kwargs", [
    {"max_positions": -1}, {"max_positions": 2**64}, {"fill_seed": -1}, {"order_latency_ns": 2**63},
    {"session_tz_offset_ns": -(2**63) - 1},
])
def test_integers_out_of_range_raise_overflow(kwargs):
    with pytest.raises(OverflowError) as info:
        tw.BacktestConfig(**kwargs)
    assert not str(info.value).startswith("argument")


def test_integer_extremes_accepted():
    c = tw.BacktestConfig(max_positions=2**64 - 1, fill_seed=2**64 - 1, order_latency_ns=-(2**63),
                          session_tz_offset_ns=2**63 - 1)
    assert c.max_positions == 2**64 - 1 and c.fill_seed == 2**64 - 1
    assert c.order_latency_ns == -(2**63) and c.session_tz_offset_ns == 2**63 - 1


def test_call_parsing_messages():
    with pytest.raises(TypeError, match=r"^BacktestConfig.__new__\(\) got an unexpected keyword argument 'fee'$"):
        tw.BacktestConfig(fee=0.1)
    # A name that cannot be encoded is just another unknown name.
    with pytest.raises(TypeError) as info:
        tw.BacktestConfig(**{"\ud800": 1})
    assert str(info.value) == "BacktestConfig.__new__() got an unexpected keyword argument '\ud800'"
    with pytest.raises(TypeError, match=r"got multiple values for argument 'initial_capital'"):
        tw.BacktestConfig(1.0, initial_capital=2.0)
    with pytest.raises(TypeError, match=r"takes from 0 to 24 positional arguments but 25 were given"):
        tw.BacktestConfig(*([1.0] * 25))


# --------------------------------------------------------------------------------------------------
# Square-off time and fill timing texts

@pytest.mark.parametrize("text, minutes", [
    ("15:25", 925), (" 9:05 ", 545), ("09 : 05", 545), ("+9:+5", 545), ("0:00", 0), ("23:59", 1439),
    ("\u00a09:05\u3000", 545), ("\t15:25\n", 925),
])
def test_squareoff_time_accepted(text, minutes):
    c = tw.BacktestConfig(squareoff_time=text)
    assert c.squareoff_time_minutes == minutes
    assert type(c.squareoff_time_minutes) is int


@pytest.mark.parametrize("text", [
    "24:00", "12:60", "1525", "15:25:00", "-1:30", ":30", "15:", "", "  ", "ab:cd", "++9:05", "9:5a",
    "4294967296:00", "\u0669:05",  # a non-ASCII digit is not a digit here
    "15:25\x00", "\x0015:25",  # the echo keeps an embedded NUL and what follows it
])
def test_squareoff_time_refused_with_text_as_passed(text):
    with pytest.raises(ValueError) as info:
        tw.BacktestConfig(squareoff_time=text)
    assert str(info.value) == SQUAREOFF_MSG.format(text)


def test_squareoff_none_disables():
    assert tw.BacktestConfig(squareoff_time=None).squareoff_time_minutes is None


@pytest.mark.parametrize("text, word", [
    (" next_bar_open ", "next_bar_open"), ("same_bar_close", "same_bar_close"),
    ("same_bar_open_lookahead\n", "same_bar_open_lookahead"),
])
def test_fill_timing_accepted(text, word):
    assert tw.BacktestConfig(fill_timing=text).fill_timing == word


@pytest.mark.parametrize("text", ["Next_Bar_Open", "", "next bar open", "lookahead", "next_bar_open\x00x"])
def test_fill_timing_refused_with_text_as_passed(text):
    with pytest.raises(ValueError) as info:
        tw.BacktestConfig(fill_timing=text)
    assert str(info.value) == FILL_TIMING_MSG.format(text)


def test_refusal_order_types_then_squareoff_then_fill_timing():
    with pytest.raises(ValueError) as info:
        tw.BacktestConfig(squareoff_time="25:00", fill_timing="whenever")
    assert str(info.value) == SQUAREOFF_MSG.format("25:00")
    # A wrong type anywhere comes before either text is read.
    with pytest.raises(TypeError, match="^argument 'squareoff_time': "):
        tw.BacktestConfig(squareoff_time=1525, fill_timing="whenever")
    with pytest.raises(TypeError, match="^argument 'liquidate_on_margin_call': "):
        tw.BacktestConfig(liquidate_on_margin_call=1, squareoff_time="25:00")


def test_fill_timing_attribute_does_not_resolve():
    c = tw.BacktestConfig(upon_bar_close=False)
    assert c.fill_timing is None
    assert c.upon_bar_close is False
    c = tw.BacktestConfig(upon_bar_close=False, fill_timing="same_bar_close")
    assert c.fill_timing == "same_bar_close"


# --------------------------------------------------------------------------------------------------
# Attributes

SETTABLE = [
    ("initial_capital", 2.5e6), ("fees", 0.0), ("slippage", 0.01), ("upon_bar_close", False),
    ("apply_slippage", False), ("periods_per_year", 365.0), ("periods_per_year", None),
    ("risk_free_rate", 0.07), ("session_minutes", 0.0), ("fee_segment", "NFO-OPT"), ("fee_segment", None),
    ("max_positions", 7), ("max_positions", None), ("max_drawdown_pct", 25.0), ("legacy_annualization", True),
    ("fill_prob_limit", 0.3), ("fill_prob_slippage", 0.6), ("queue_fill_model", True), ("partial_fills", True),
    ("order_latency_ns", 1_000_000), ("session_tz_offset_ns", -3600), ("limit_slippage", 0.002),
    ("liquidate_on_margin_call", True), ("fill_seed", 42), ("bar_path_adaptive", True),
]


@pytest.mark.parametrize("name, value", SETTABLE)
def test_setters_store_converted_values(name, value):
    c = tw.BacktestConfig()
    setattr(c, name, value)
    assert getattr(c, name) == value
    # Nothing else moved.
    for other, default in DEFAULTS.items():
        if other != name:
            assert getattr(c, other) == default, other


@pytest.mark.parametrize("name, value, exc", [
    ("upon_bar_close", 1, TypeError), ("fees", None, TypeError), ("fees", "x", TypeError),
    ("max_positions", -1, OverflowError), ("max_positions", 1.0, TypeError), ("fill_seed", None, TypeError),
    ("order_latency_ns", 2**63, OverflowError), ("fee_segment", b"NSE", TypeError),
])
def test_setter_refusals_leave_value_unchanged(name, value, exc):
    c = tw.BacktestConfig()
    with pytest.raises(exc) as info:
        setattr(c, name, value)
    assert not str(info.value).startswith("argument")
    assert getattr(c, name) == DEFAULTS[name]


def test_read_only_attributes_and_deletion():
    c = tw.BacktestConfig(squareoff_time="15:25", fill_timing="next_bar_open")
    for name, value in [("squareoff_time_minutes", 600), ("fill_timing", "same_bar_close")]:
        with pytest.raises(AttributeError):
            setattr(c, name, value)
    assert c.squareoff_time_minutes == 925 and c.fill_timing == "next_bar_open"
    for absent in ("squareoff_time", "stop_rule", "target_rule"):
        assert not hasattr(c, absent)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.fees
    assert c.fees == 0.001
    with pytest.raises(AttributeError):
        c.no_such_attribute = 1


def test_attribute_docs():
    docs = {
        "upon_bar_close": "Deprecated in favor of `fill_timing`: `True` maps to\n`\"same_bar_close\"`, `False` to "
                          "`\"next_bar_open\"`. An explicit\n`fill_timing` wins over this flag.",
        "session_minutes": "Trading minutes per session for intraday annualization.\n\nNSE equity 375, MCX 870, "
                           "CDS 480. `0` marks a 24x7 market.\n`None` defaults to NSE.",
        "fee_segment": "Itemized Indian cost segment, e.g. \"NSE\", \"NFO-OPT\", \"MCX-FUT\".\n\nWhen set, the "
                       "engine charges the real regulatory schedule instead of\nthe flat `fees` fraction, and "
                       "reports the breakdown per trade.",
        "squareoff_time_minutes": "Squareoff time as minutes from local midnight; `None` disables.\n\nSet through "
                                  "the `squareoff_time` \"HH:MM\" argument, not directly.",
        "fill_timing": "The execution-timing policy, or `None` when it derives from the\ndeprecated "
                       "`upon_bar_close` flag.",
        "fill_seed": "Seed for the stochastic-fill RNG.",
        "bar_path_adaptive": "Infer intra-bar high/low order from candle geometry on stop/target\nconflicts; "
                             "false keeps the legacy stop-first assumption.",
    }
    for name, doc in docs.items():
        assert getattr(tw.BacktestConfig, name).__doc__ == doc, name
    for name in ("initial_capital", "fees", "slippage"):
        assert getattr(tw.BacktestConfig, name).__doc__ is None


# --------------------------------------------------------------------------------------------------
# Rule setters (shared by BacktestConfig and InstrumentConfig)

RULE_SETTERS = [
    ("set_fixed_stop", "(percent)", "Set fixed percentage stop-loss."),
    ("set_atr_stop", "(multiplier, period)", "Set ATR-based stop-loss."),
    ("set_trailing_stop", "(percent)", "Set trailing stop-loss."),
    ("set_fixed_target", "(percent)", "Set fixed percentage take-profit."),
    ("set_atr_target", "(multiplier, period)", "Set ATR-based take-profit."),
    ("set_risk_reward_target", "(ratio)", "Set risk-reward based take-profit."),
]


@pytest.mark.parametrize("cls, suffix", [(tw.BacktestConfig, "."), (tw.InstrumentConfig, " override.")])
def test_rule_setter_signatures_and_docs(cls, suffix):
    for name, params, doc in RULE_SETTERS:
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self, " + params[1:]
        assert method.__doc__ == doc[:-1] + suffix


@pytest.mark.parametrize("cls", [tw.BacktestConfig, tw.InstrumentConfig])
def test_rule_setters_accept_any_numbers(cls):
    c = cls()
    assert c.set_fixed_stop(0.02) is None
    assert c.set_trailing_stop(0.015) is None
    assert c.set_fixed_stop(2.0) is None  # no scaling, no refusal
    assert c.set_atr_stop(-1.0, 0) is None
    assert c.set_fixed_target(float("nan")) is None
    assert c.set_atr_target(2.0, 2**64 - 1) is None
    assert c.set_risk_reward_target(0.0) is None
    assert c.set_atr_stop(multiplier=2.0, period=14) is None


@pytest.mark.parametrize("cls", [tw.BacktestConfig, tw.InstrumentConfig])
def test_rule_setter_conversion_errors(cls):
    c = cls()
    with pytest.raises(OverflowError):
        c.set_atr_stop(2.0, -1)
    with pytest.raises(OverflowError):
        c.set_atr_target(2.0, 2**64)
    with pytest.raises(TypeError, match="^argument 'period': "):
        c.set_atr_stop(2.0, 14.0)
    with pytest.raises(TypeError, match="^argument 'percent': "):
        c.set_fixed_stop(None)
    with pytest.raises(TypeError, match="^argument 'ratio': "):
        c.set_risk_reward_target("3")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'period'"):
        c.set_atr_target(2.0)


# --------------------------------------------------------------------------------------------------
# InstrumentConfig

def test_instrument_config_defaults_and_signature():
    ic = tw.InstrumentConfig()
    assert (ic.lot_size, ic.alloted_capital, ic.existing_qty, ic.avg_price) == (None, None, None, None)
    assert tw.InstrumentConfig.__text_signature__ == \
        "(lot_size=None, alloted_capital=None, existing_qty=None, avg_price=None)"
    assert tw.InstrumentConfig.__doc__.endswith("Python-exposed per-instrument configuration.")


def test_instrument_config_values_and_setters():
    ic = tw.InstrumentConfig(50, 1e5, -3, 0)
    assert (ic.lot_size, ic.alloted_capital, ic.existing_qty, ic.avg_price) == (50.0, 1e5, -3.0, 0.0)
    assert type(ic.lot_size) is float
    ic.lot_size = None
    ic.avg_price = 101.5
    assert ic.lot_size is None and ic.avg_price == 101.5
    with pytest.raises(TypeError):
        ic.alloted_capital = "lots"
    assert ic.alloted_capital == 1e5
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del ic.existing_qty
    for absent in ("stop_override", "target_override"):
        assert not hasattr(ic, absent)


def test_instrument_config_conversion_error_names_parameter():
    with pytest.raises(TypeError, match="^argument 'lot_size': "):
        tw.InstrumentConfig(lot_size="50")
    with pytest.raises(TypeError, match="^argument 'avg_price': "):
        tw.InstrumentConfig(avg_price=[1.0])


@pytest.mark.parametrize("kwargs, text", [
    ({}, "InstrumentConfig(lot_size=None, alloted_capital=None)"),
    ({"lot_size": 50, "alloted_capital": None}, "InstrumentConfig(lot_size=Some(50.0), alloted_capital=None)"),
    ({"alloted_capital": 1e-5}, "InstrumentConfig(lot_size=None, alloted_capital=Some(1e-5))"),
    ({"lot_size": 0.25, "alloted_capital": -3.5}, "InstrumentConfig(lot_size=Some(0.25), alloted_capital=Some(-3.5))"),
    ({"lot_size": 1e16, "alloted_capital": 1.5e-5}, "InstrumentConfig(lot_size=Some(1e16), alloted_capital=Some(1.5e-5))"),
    ({"lot_size": 1e-4, "alloted_capital": 123456.0}, "InstrumentConfig(lot_size=Some(0.0001), alloted_capital=Some(123456.0))"),
    ({"lot_size": float("nan"), "alloted_capital": float("-inf")},
     "InstrumentConfig(lot_size=Some(NaN), alloted_capital=Some(-inf))"),
    ({"existing_qty": 5, "avg_price": 10}, "InstrumentConfig(lot_size=None, alloted_capital=None)"),
])
def test_instrument_config_repr(kwargs, text):
    ic = tw.InstrumentConfig(**kwargs)
    ic.set_fixed_stop(0.02)  # overrides do not appear
    assert repr(ic) == text


# --------------------------------------------------------------------------------------------------
# StopConfig and TargetConfig

def test_stop_config():
    s = tw.StopConfig()
    assert (s.stop_type, s.percent, s.multiplier, s.period) == ("none", None, None, None)
    assert tw.StopConfig.__text_signature__ == "()"
    assert tw.StopConfig.__doc__.endswith("Python-exposed stop configuration.")
    with pytest.raises(TypeError):
        tw.StopConfig(0.02)

    a = tw.StopConfig.atr(2.0, 14)
    assert (a.stop_type, a.multiplier, a.period, a.percent) == ("atr", 2.0, 14, None)
    f = tw.StopConfig.fixed(percent=0.02)
    assert (f.stop_type, f.percent, f.multiplier, f.period) == ("fixed", 0.02, None, None)
    t = tw.StopConfig.trailing(-1.0)
    assert (t.stop_type, t.percent, t.multiplier, t.period) == ("trailing", -1.0, None, None)
    with pytest.raises(OverflowError):
        tw.StopConfig.atr(2.0, -1)
    with pytest.raises(TypeError, match="^argument 'multiplier': "):
        tw.StopConfig.atr("2", 14)

    for name, sig in [("fixed", "(percent)"), ("atr", "(multiplier, period)"), ("trailing", "(percent)")]:
        assert getattr(tw.StopConfig, name).__text_signature__ == sig
        assert not getattr(tw.StopConfig, name).__doc__


def test_target_config():
    t = tw.TargetConfig()
    assert (t.target_type, t.percent, t.multiplier, t.period, t.ratio) == ("none", None, None, None, None)
    assert tw.TargetConfig.__doc__.endswith("Python-exposed target configuration.")
    rr = tw.TargetConfig.risk_reward(3.0)
    assert (rr.target_type, rr.ratio, rr.percent, rr.multiplier, rr.period) == ("risk_reward", 3.0, None, None, None)
    a = tw.TargetConfig.atr(1.5, 10)
    assert (a.target_type, a.multiplier, a.period, a.percent, a.ratio) == ("atr", 1.5, 10, None, None)
    f = tw.TargetConfig.fixed(0.04)
    assert (f.target_type, f.percent, f.ratio) == ("fixed", 0.04, None)
    for name, sig in [("fixed", "(percent)"), ("atr", "(multiplier, period)"), ("risk_reward", "(ratio)")]:
        assert getattr(tw.TargetConfig, name).__text_signature__ == sig
    assert not hasattr(tw.TargetConfig, "trailing")


def test_descriptor_setters_keep_nothing_consistent():
    s = tw.StopConfig.atr(2.0, 14)
    s.stop_type = "anything else"
    assert (s.stop_type, s.multiplier, s.period) == ("anything else", 2.0, 14)
    s.period = None
    s.percent = 0.5
    assert (s.period, s.percent) == (None, 0.5)
    with pytest.raises(OverflowError):
        s.period = -1
    with pytest.raises(TypeError):
        s.stop_type = None
    with pytest.raises(TypeError):
        s.period = 1.5
    assert s.stop_type == "anything else" and s.period is None

    t = tw.TargetConfig()
    t.ratio = 2
    t.target_type = "risk_reward"
    assert (t.ratio, t.target_type) == (2.0, "risk_reward")


def test_classes_are_final_and_have_no_dict():
    for cls in (tw.BacktestConfig, tw.InstrumentConfig, tw.StopConfig, tw.TargetConfig):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert not hasattr(cls(), "__dict__")
    assert "__repr__" not in vars(tw.StopConfig) and "__repr__" not in vars(tw.TargetConfig)


def test_registration_order():
    names = ["BacktestConfig", "InstrumentConfig", "StopConfig", "TargetConfig"]
    positions = [tw.__all__.index(n) for n in names]
    assert positions == list(range(5, 9))

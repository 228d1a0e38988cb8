"""InstrumentSpec, the instrument market definition: six static constructors, checks, attributes and repr."""
import math

import pytest

import _tarnwick as tw

IS = tw.InstrumentSpec
EXP = 1_700_000_000_000_000_000
INC_MSG = "increments and lot_size must be >= 0"
MUL_MSG = "multiplier must be > 0"


def option(**kw):
    args = dict(symbol="NIFTY24000CE", strike=24000.0, right="call", expiration_ns=EXP, lot_size=75.0)
    args.update(kw)
    return IS.option(**args)


def test_no_constructor_and_class_settings():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        IS()
    assert IS.__doc__ == "Python-exposed instrument market definition."
    assert IS.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (IS,), {})
    assert tw.__all__.index("InstrumentSpec") > tw.__all__.index("TargetConfig")


SIGNATURES = {
    "index": ("(symbol, price_increment=0.0)", "A non-tradable reference index."),
    "equity": ("(symbol, price_increment=0.0, lot_size=1.0, size_increment=0.0, margin_init=0.0, "
               "margin_maint=0.0, maker_fee=0.0, taker_fee=0.0)", "A cash equity / spot instrument."),
    "currency_pair": ("(symbol, price_increment=0.0, size_increment=0.0, lot_size=1.0, margin_init=0.0, "
                      "margin_maint=0.0, maker_fee=0.0, taker_fee=0.0)", "A spot currency pair."),
    "perpetual": ("(symbol, lot_size=1.0, multiplier=1.0, price_increment=0.0, size_increment=0.0, "
                  "underlying=None, margin_init=0.0, margin_maint=0.0, maker_fee=0.0, taker_fee=0.0)",
                  "A perpetual contract (dated future without expiry)."),
    "futures_contract": ("(symbol, expiration_ns, lot_size, multiplier=1.0, price_increment=0.0, "
                         "underlying=None, activation_ns=None, margin_init=0.0, margin_maint=0.0, "
                         "maker_fee=0.0, taker_fee=0.0)", "A dated futures contract."),
    "option": ("(symbol, strike, right, expiration_ns, lot_size, multiplier=1.0, price_increment=0.0, "
               "underlying=None, binary=False, activation_ns=None, margin_init=0.0, margin_maint=0.0, "
               "maker_fee=0.0, taker_fee=0.0, span_pct=0.0, exposure_pct=0.0)",
               "A vanilla or binary option contract."),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_static_constructor_signatures_and_docs(name):
    sig, doc = SIGNATURES[name]
    fn = getattr(IS, name)
    assert fn.__text_signature__ == sig
    if name == "option":
        assert fn.__doc__.startswith(doc + "\n\n")
        assert "span_pct" in fn.__doc__ and "exposure_pct" in fn.__doc__
    else:
        assert fn.__doc__ == doc


def test_index():
    s = IS.index("ASSET")
    assert (s.symbol, s.kind, s.tradable) == ("ASSET", "index", False)
    assert (s.lot_size, s.multiplier, s.price_increment, s.size_increment) == (1.0, 1.0, 0.0, 0.0)
    assert (s.margin_init, s.margin_maint, s.maker_fee, s.taker_fee) == (0.0, 0.0, 0.0, 0.0)
    assert (s.settlement_fee, s.span_pct, s.exposure_pct) == (0.0, 0.0, 0.0)
    assert (s.strike, s.right, s.underlying, s.activation_ns, s.expiration_ns) == (None,) * 5
    assert repr(s) == "InstrumentSpec(symbol=ASSET, kind=index, lot_size=1, multiplier=1)"
    assert IS.index("X", 0.05).price_increment == 0.05
    for bad in (-0.01, float("nan")):
        with pytest.raises(ValueError) as info:
            IS.index("ASSET", bad)
        assert str(info.value) == "price_increment must be >= 0"


def test_equity_positional_order_and_lot_fallback():
    s = IS.equity("RELIANCE", 0.05, 25, 1.0, 0.2, 0.1, 0.0002, 0.0003)
    assert (s.kind, s.tradable, s.multiplier) == ("cash", True, 1.0)
    assert (s.price_increment, s.lot_size, s.size_increment) == (0.05, 25.0, 1.0)
    assert (s.margin_init, s.margin_maint, s.maker_fee, s.taker_fee) == (0.2, 0.1, 0.0002, 0.0003)
    assert "lot_size=25" in repr(s) and "multiplier=1)" in repr(s)
    assert IS.equity("X", lot_size=0).lot_size == 1.0
    assert IS.equity("X", lot_size=float("nan")).lot_size == 1.0  # a NaN lot falls back to one unit
    with pytest.raises(ValueError) as info:
        IS.equity("X", lot_size=-1)
    assert str(info.value) == INC_MSG


def test_currency_pair_positional_order():
    s = IS.currency_pair("USDINR", 0.0025, 1.0, 1000)
    assert (s.kind, s.price_increment, s.size_increment, s.lot_size, s.multiplier) == \
        ("currency_pair", 0.0025, 1.0, 1000.0, 1.0)


@pytest.mark.parametrize("kwargs, message", [
    ({"multiplier": 0}, MUL_MSG),
    ({"multiplier": -1.0}, MUL_MSG),
    ({"multiplier": float("nan")}, MUL_MSG),  # would turn every notional and fee into NaN
    ({"price_increment": -0.5}, INC_MSG),
    ({"price_increment": float("nan")}, INC_MSG),
    ({"size_increment": float("nan")}, INC_MSG),
    ({"size_increment": -1, "multiplier": 0}, INC_MSG),  # increments come first
])
def test_perpetual_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        IS.perpetual("BTC-PERP", **kwargs)
    assert str(info.value) == message


def test_perpetual_fields():
    s = IS.perpetual("BTC-PERP", 0.5, 10.0, 0.5, 0.001, "BTC", 0.1, 0.05, 0.0001, 0.0004)
    assert (s.kind, s.lot_size, s.multiplier, s.price_increment, s.size_increment, s.underlying) == \
        ("contract", 0.5, 10.0, 0.5, 0.001, "BTC")
    assert (s.expiration_ns, s.activation_ns, s.strike, s.right) == (None, None, None, None)
    assert repr(s) == "InstrumentSpec(symbol=BTC-PERP, kind=contract, lot_size=0.5, multiplier=10)"
    assert IS.perpetual("X").underlying is None


def test_futures_contract_times():
    with pytest.raises(ValueError) as info:
        IS.futures_contract("NIFTYFUT", EXP, 75, activation_ns=EXP)
    assert str(info.value) == "expiration_ns must be after activation_ns"
    with pytest.raises(ValueError):
        IS.futures_contract("NIFTYFUT", -5, 75, activation_ns=0)
    s = IS.futures_contract("NIFTYFUT", -5, 75)
    assert (s.expiration_ns, s.activation_ns, s.size_increment, s.kind) == (-5, None, 0.0, "contract")
    s = IS.futures_contract("NIFTYFUT", EXP, 75, 2.0, 0.05, "NIFTY", EXP - 1, 0.12, 0.1, 0.0, 0.0)
    assert (s.expiration_ns, s.activation_ns, s.multiplier, s.underlying, s.margin_init) == \
        (EXP, EXP - 1, 2.0, "NIFTY", 0.12)


def test_futures_contract_conversions():
    with pytest.raises(TypeError, match="^argument 'expiration_ns': "):
        IS.futures_contract("F", None, 75)
    with pytest.raises(TypeError, match="^argument 'expiration_ns': "):
        IS.futures_contract("F", 1.5, 75)
    with pytest.raises(OverflowError):
        IS.futures_contract("F", 2**63, 75)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'lot_size'"):
        IS.futures_contract("F", EXP)
    with pytest.raises(TypeError, match="^argument 'symbol': 'int' object cannot be converted to 'PyString'$"):
        IS.futures_contract(5, EXP, 75)


@pytest.mark.parametrize("text, word", [
    ("CE", "call"), ("Call", "call"), ("c", "call"), ("call", "call"), ("C", "call"),
    ("PE", "put"), ("Put", "put"), ("p", "put"), ("pe", "put"), ("PUT", "put"),
])
def test_option_right_words(text, word):
    assert option(right=text).right == word


@pytest.mark.parametrize("text, lowered", [
    ("calls", "calls"), (" call", " call"), ("CALL ", "call "), ("X", "x"), ("", ""), ("Ça", "Ça"),
])
def test_option_right_refused_with_lowered_text(text, lowered):
    with pytest.raises(ValueError) as info:
        option(right=text)
    assert str(info.value) == f"right must be 'call' or 'put', got {lowered}"


@pytest.mark.parametrize("kwargs, message", [
    ({"span_pct": -0.1, "right": "x"}, "span_pct and exposure_pct must be >= 0"),
    ({"exposure_pct": -0.1, "strike": 0}, "span_pct and exposure_pct must be >= 0"),
    ({"span_pct": float("nan")}, "span_pct and exposure_pct must be >= 0"),
    ({"right": "x", "strike": 0}, "right must be 'call' or 'put', got x"),
    ({"strike": 0, "lot_size": -1}, "strike must be > 0"),
    ({"strike": -100.0}, "strike must be > 0"),
    ({"strike": float("nan")}, "strike must be > 0"),
    ({"lot_size": -1, "multiplier": 0}, INC_MSG),
    ({"multiplier": float("nan")}, MUL_MSG),
    ({"activation_ns": EXP}, "expiration_ns must be after activation_ns"),
])
def test_option_validation_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        option(**kwargs)
    assert str(info.value) == message


def test_option_conversion_errors_come_before_checks():
    with pytest.raises(TypeError, match="^argument 'binary': 'int' object cannot be converted to 'PyBool'$"):
        option(binary=1, span_pct=-1.0)
    with pytest.raises(TypeError, match="^argument 'right': "):
        option(right=None)
    with pytest.raises(TypeError, match="^argument 'expiration_ns': "):
        option(expiration_ns=None)


def test_option_fields():
    s = IS.option("NIFTY24000CE", 24000, "CE", EXP, 75, 1.0, 0.05, "NIFTY", False, None, 0.1, 0.05,
                  0.0, 0.0, 0.12, 0.02)
    assert (s.kind, s.strike, s.right, s.underlying, s.tradable) == ("option", 24000.0, "call", "NIFTY", True)
    assert (s.span_pct, s.exposure_pct, s.size_increment, s.settlement_fee) == (0.12, 0.02, 0.0, 0.0)
    assert (s.expiration_ns, s.activation_ns, s.lot_size, s.price_increment) == (EXP, None, 75.0, 0.05)
    b = option(binary=True)
    assert (b.kind, b.tradable) == ("option", True)
    assert not hasattr(b, "binary")


def test_settable_attributes_are_not_rechecked():
    s = option(activation_ns=EXP - 10)
    s.expiration_ns = None
    assert s.expiration_ns is None
    s.expiration_ns = EXP - 100  # before activation: stored as given
    assert s.expiration_ns == EXP - 100
    s.settlement_fee = -0.5
    assert s.settlement_fee == -0.5
    with pytest.raises(TypeError):
        s.settlement_fee = None
    with pytest.raises(TypeError):
        s.expiration_ns = 1.5
    with pytest.raises(OverflowError):
        s.expiration_ns = 2**63
    assert (s.settlement_fee, s.expiration_ns) == (-0.5, EXP - 100)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.settlement_fee
    for read_only in ("symbol", "kind", "lot_size", "multiplier", "strike", "activation_ns", "tradable",
                      "span_pct"):
        with pytest.raises(AttributeError):
            setattr(s, read_only, getattr(s, read_only))


def test_attribute_docs():
    docs = {
        "kind": 'Instrument family: "cash", "currency_pair", "contract", "option", "index".',
        "settlement_fee": "Fee fraction charged on settlement at expiry.",
        "span_pct": "SPAN-style deposit fraction for a sold option (0.0 = not modelled).",
        "exposure_pct": "Exposure margin fraction for a sold option (0.0 = not modelled).",
        "strike": "Option strike, or None for non-options.",
        "right": '"call"/"put" for options, None otherwise.',
        "underlying": "Underlying symbol for derivatives, None otherwise.",
        "tradable": "Whether orders may be placed on this instrument.",
    }
    for name, doc in docs.items():
        assert getattr(IS, name).__doc__ == doc, name
    for name in ("symbol", "lot_size", "expiration_ns", "activation_ns"):
        assert getattr(IS, name).__doc__ is None


@pytest.mark.parametrize("lot, mult, text", [
    (1.0, 1.0, "lot_size=1, multiplier=1"),
    (0.5, 75.0, "lot_size=0.5, multiplier=75"),
    (1e16, 1.5e-5, "lot_size=10000000000000000, multiplier=0.000015"),
    (0.1 + 0.2, 2.0, "lot_size=0.30000000000000004, multiplier=2"),
])
def test_repr_plain_numbers(lot, mult, text):
    s = IS.perpetual("P", lot_size=lot, multiplier=mult)
    assert repr(s) == f"InstrumentSpec(symbol=P, kind=contract, {text})"


def test_getters_return_fresh_copies():
    s = option(underlying="NIFTY")
    u = s.underlying
    assert u == "NIFTY" and s.underlying is not None
    s2 = option(underlying="NIFTY")
    s2.settlement_fee = 0.1
    assert s.settlement_fee == 0.0

"""Every entry point, called with generated values of every kind, returns or raises an ordinary error.

The walk covers each name of `_tarnwick.__all__`: functions, constructors, static methods, instance
methods and attributes (read and assigned) of instances harvested from the module's own results, so
entry points are picked up as they land. Each parameter gets either a valid sample (entry_points.py)
or a hostile value: wrong types, None, NaN and infinities, integers past 64 bits, negative integers,
texts with NUL or lone surrogates, odd arrays (empty, strided, misaligned, read-only, 2-D, other
dtypes, Fortran order), lists, tuples, dicts, objects whose __index__, __len__ or __float__ lie or call
back into an instance, and instances of the module's classes; and each sample configuration gets
each of its settings at the edges of its domain and beyond. A call must return or raise an
Exception: never crash, never SystemError, never C++ text, and EngineFailure only with the documented
contiguity and length texts.

Sizes are bounded (integers are small or out of every 64-bit range) so no call legitimately runs
long. TW_PROPERTY_EXAMPLES raises the example count for a deeper local run.
"""
import inspect
import math
import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import _tarnwick as tw  # noqa: E402
from entry_points import (  # noqa: E402
    attributes, callables, harvest, module_class, sample_values, sampled_callables, split_parameters, unbound)

EXAMPLES = int(os.environ.get("TW_PROPERTY_EXAMPLES", "25"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))

# The only EngineFailure texts an entry point may raise (their documented invariant failures).
ENGINE_FAILURE_ALLOWED = (
    "numpy array must be contiguous",
    "contiguous: NotContiguous",
    "unexpected error value: NotContiguous",
    "OHLCV and signals must have same length",
    "Entry and exit arrays must have same length",
    "signals must match OHLCV length",
    "Signals must match OHLCV length",
    "All instruments must have same number of bars",
    "All signal arrays must have same length",
    "All strategies must have same length as OHLCV",
    "close and option_prices must have same length",
    "option_prices and entries must have same length",
    "leg1_close and leg2_close must have same length",
    "leg1_close and entries must have same length",
    "dictionary changed size during iteration",
    "dictionary keys changed during iteration",
)
CXX_TEXT = ("std::", "basic_string", "vector::", "_M_", "__cxx11", "St9", "N2tw", "what():", "terminate called")

POOL = harvest()
INSTANCES = [inst for insts in POOL.values() for inst in insts]


# --------------------------------------------------------------------------------------------------
# Hostile values

def lying(protocol, result):
    """An object whose __index__ or __float__ answers `result`, or raises it."""
    def answer(self):
        if isinstance(result, BaseException):
            raise result
        return result

    return type(f"Lying_{protocol}", (), {f"__{protocol}__": answer})()


class LyingSequence:
    """Claims a length it does not keep, or fails part way."""

    def __init__(self, length, items, fail_at=None):
        self.length, self.items, self.fail_at = length, items, fail_at

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise RuntimeError("sequence failed")
        if i < len(self.items):
            return self.items[i]
        raise IndexError(i)


class Reentrant:
    """Converts to a number, but first calls back into an instance of the module (which a call may
    hold under its exclusive borrow)."""

    def __init__(self, instance):
        self.instance = instance

    def _poke(self):
        cls = type(self.instance)
        for name in attributes(cls)[:2]:
            try:
                getattr(self.instance, name)
                setattr(self.instance, name, getattr(self.instance, name))
            except Exception:  # noqa: BLE001 - a refusal here is expected
                pass

    def __float__(self):
        self._poke()
        return 1.0

    def __index__(self):
        self._poke()
        return 1


class StrSub(str):
    pass


class FloatSub(float):
    pass


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)  # 2-D samples keep their shape
    out[...] = a
    return out


DTYPES = [np.float64, np.int64, np.bool_, np.int32, np.float32, np.int8, np.uint64, np.complex128, object]


def odd_layout(a, shape):
    """The same values (and dtype) laid out oddly."""
    if shape == "strided":
        return np.repeat(a, 2)[::2]
    if shape == "reversed":
        return a[::-1]
    if shape == "misaligned" and a.dtype != object:
        return misaligned(a)
    if shape == "readonly":
        a = a.copy()
        a.flags.writeable = False
        return a
    if shape == "2d":
        return np.repeat(a, 2).reshape(-1, 2) if a.size else a.reshape(0, 2)
    if shape == "fortran":
        return np.asfortranarray(np.repeat(a, 2).reshape(2, -1)) if a.size else a.reshape(2, 0)
    if shape == "scalar":
        return np.asarray(a[0] if a.size else 0, dtype=a.dtype)
    if shape == "subclass":
        return np.ma.masked_array(a)
    if shape == "shorter":
        return a[:-1].copy()
    if shape == "longer":
        return np.concatenate([a, a[:1]])
    if shape == "empty":
        return a[:0].copy()
    return a


SHAPES = ["plain", "strided", "reversed", "misaligned", "readonly", "2d", "fortran", "scalar", "subclass",
          "shorter", "longer", "empty"]


@st.composite
def arrays(draw, n):
    dtype = draw(st.sampled_from(DTYPES))
    values = draw(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=32), min_size=n, max_size=n))
    with np.errstate(all="ignore"):
        base = np.array(values, dtype=np.float64)
        a = base.astype(dtype) if dtype is not object else base.astype(object)
    return odd_layout(a, draw(st.sampled_from(SHAPES)))


def scalars():
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-5, 40),
        st.sampled_from([2**64, 2**64 + 7, -(2**63) - 1, 2**100, -(2**100)]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from([1e308, -1e308, 5e-324, -0.0]),
        st.text(max_size=8),
        st.sampled_from(["", "\x00", "a\x00b", "\ud800", "x\udfffy", " 15:25 ", "25:00", "call", "Put", "NSE",
                         "next_bar_open", "é✓", StrSub("call")]),
        st.sampled_from([b"bytes", bytearray(b"x"), 1 + 2j, FloatSub(2.5), np.float64(1.5), np.int64(3),
                         np.bool_(True), object(), float, print]),
        st.sampled_from([lying("index", 2**70), lying("index", "x"), lying("index", ValueError("index")),
                         lying("index", -1), lying("index", 7), lying("float", "x"),
                         lying("float", ValueError("float")), lying("float", float("nan")), lying("float", 2.0)]),
    )


def containers(n, items):
    return st.one_of(
        st.lists(items, max_size=4),
        st.lists(items, max_size=12).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=3), st.integers(0, 3)), items, max_size=3),
        st.builds(LyingSequence, st.sampled_from([2**40, 0, -1, ValueError("len")]), st.lists(items, max_size=3),
                  st.sampled_from([None, 0, 1])),
        st.lists(items, max_size=3).map(iter),
        st.lists(arrays(n), min_size=1, max_size=3),
    )


def _hostile(n):
    leaf = st.one_of(scalars(), arrays(n))
    if INSTANCES:
        leaf = st.one_of(leaf, st.sampled_from(INSTANCES), st.sampled_from(INSTANCES).map(Reentrant))
    return st.one_of(leaf, containers(n, leaf))


BAR_COUNTS = (len(sample_values()["close"]), 0, 3)
HOSTILE = {n: _hostile(n) for n in BAR_COUNTS}


def hostile(n):
    return HOSTILE[n]


# --------------------------------------------------------------------------------------------------
# Calls and their outcomes

def check_outcome(fn, *args, **kwargs):
    """Calls fn; returns normally or after an ordinary exception, fails the test otherwise."""
    try:
        result = fn(*args, **kwargs)
    except SystemError as e:
        pytest.fail(f"SystemError: {e!r}")
    except Exception as e:  # noqa: BLE001 - any ordinary error is a fine outcome
        text = str(e)
        assert not any(t in text for t in CXX_TEXT), f"C++ text leaked: {e!r}"
        return
    except BaseException as e:  # noqa: BLE001
        if type(e).__name__ != "EngineFailure":
            raise
        assert str(e).startswith(ENGINE_FAILURE_ALLOWED), f"undocumented EngineFailure: {e!r}"
        return
    # Reading a returned object exercises its getters and repr.
    for value in result if isinstance(result, (list, tuple)) else [result]:
        if type(value).__module__ == "builtins" and type(value).__name__ in tw.__all__:
            repr(value)
            for name in attributes(type(value)):
                getattr(value, name)


@st.composite
def call_arguments(draw, fn):
    """Positional and keyword arguments for fn. Mostly valid samples with one or two parameters made
    hostile (so the call gets past conversion into the engine), sometimes every parameter hostile;
    some defaults omitted; now and then an extra positional or an unknown keyword."""
    samples = sample_values(getattr(fn, "__qualname__", None))
    n = draw(st.sampled_from(BAR_COUNTS))
    params = list(inspect.signature(fn).parameters.values())
    if params and draw(st.integers(0, 3)) > 0:
        spoiled = set(draw(st.lists(st.sampled_from([p.name for p in params]), min_size=1, max_size=2)))
    else:
        spoiled = {p.name for p in params}
    args, kwargs = [], {}
    positional = True
    for p in params:
        has_default = p.default is not inspect.Parameter.empty
        if p.name not in spoiled:
            if p.name in samples:
                value = samples[p.name]
            elif has_default:
                positional = False  # omitted: later ones must go by keyword
                continue
            else:
                value = draw(hostile(n))
        elif isinstance(samples.get(p.name), np.ndarray) and draw(st.booleans()):
            value = odd_layout(samples[p.name], draw(st.sampled_from(SHAPES)))
        else:
            value = draw(hostile(n))
        if positional and draw(st.integers(0, 2)) > 0:
            args.append(value)
        else:
            positional = False
            kwargs[p.name] = value
    extra = draw(st.integers(0, 9))
    if extra == 0:
        args.append(draw(scalars()))
    elif extra == 1:
        kwargs[draw(st.sampled_from(["no_such_parameter", "\ud800", "a\x00b"]))] = 1
    return args, kwargs


def targets():
    out = []
    for ident, cls_name, attr, kind in callables():
        if kind == "method":
            for i, inst in enumerate(POOL.get(cls_name, [])[:2]):
                out.append((f"{ident}[{i}]", inst, attr, kind))
        else:
            out.append((ident, unbound(cls_name, attr, kind), None, kind))
    for name in tw.__all__:
        cls = getattr(tw, name)
        if isinstance(cls, type) and not cls.__text_signature__:
            out.append((f"{name}()", cls, None, "no constructor"))
    return out


TARGETS = targets()


@pytest.mark.parametrize("ident, obj, attr, kind", TARGETS, ids=[t[0] for t in TARGETS])
@SETTINGS
@given(data=st.data())
def test_calls_end_in_a_result_or_an_ordinary_error(ident, obj, attr, kind, data):
    fn = getattr(obj, attr) if kind == "method" else obj
    if kind == "no constructor":
        args, kwargs = data.draw(st.lists(scalars(), max_size=2)), {}
    else:
        signed = getattr(type(obj), attr) if kind == "method" else fn
        args, kwargs = data.draw(call_arguments(signed))
    check_outcome(fn, *args, **kwargs)


ATTRIBUTES = [(f"{name}.{attr}", insts[0], attr) for name, insts in POOL.items() for attr in attributes(type(insts[0]))]


@pytest.mark.parametrize("ident, inst, attr", ATTRIBUTES, ids=[a[0] for a in ATTRIBUTES])
@settings(max_examples=max(EXAMPLES // 3, 5), deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_attribute_reads_and_assignments_end_in_a_value_or_an_ordinary_error(ident, inst, attr, data):
    check_outcome(getattr, inst, attr)
    value = data.draw(hostile(3))
    check_outcome(setattr, inst, attr, value)
    check_outcome(getattr, inst, attr)
    check_outcome(delattr, inst, attr)


# --------------------------------------------------------------------------------------------------
# Settings of sample configurations

# A hostile argument replaces a whole configuration, so the walk above never hands an entry point a
# valid one with a single setting out of its domain (a tolerance of 100 is a float like any other
# to the setter; only the solve judges it). Edges and beyond of numeric settings; integers stay
# small so that no iteration limit makes a call run long.
SETTING_VALUES = [0.0, -0.0, -1.0, 5e-324, 1e-300, 0.5, 0.99, 1.0, 2.0, 100.0, 1e300, math.nan, math.inf,
                  -math.inf, 0, 1, 3]


def settable(instance):
    """Names of the attributes of a module instance that take assignment."""
    names = []
    for name in attributes(type(instance)):
        try:
            setattr(instance, name, getattr(instance, name))
        except AttributeError:
            continue
        names.append(name)
    return names


def setting_targets():
    """(id, callable, parameter, setting) for each settable attribute of each sample argument that
    is an instance of the module's classes, for the callables whose required parameters all have
    samples."""
    out = []
    for ident, fn, samples, _ in sampled_callables():
        for p in inspect.signature(fn).parameters:
            if p in samples and module_class(samples[p]):
                out += [(f"{ident}({p}.{name})", fn, p, name) for name in settable(samples[p])]
    return out


SETTING_TARGETS = setting_targets()


@pytest.mark.parametrize("ident, fn, param, setting", SETTING_TARGETS, ids=[t[0] for t in SETTING_TARGETS])
@SETTINGS
@given(data=st.data())
def test_one_setting_out_of_its_domain_ends_in_a_result_or_an_ordinary_error(ident, fn, param, setting, data):
    samples = sample_values(getattr(fn, "__qualname__", None))
    required, _ = split_parameters(fn)
    kwargs = {p: samples[p] for p in inspect.signature(fn).parameters if p in required or p == param}
    value = data.draw(st.one_of(st.sampled_from(SETTING_VALUES), scalars()))
    try:
        setattr(kwargs[param], setting, value)
    except Exception:  # noqa: BLE001 - a value the setter refuses leaves the sample as it was
        pass
    check_outcome(fn, **kwargs)


def test_the_walk_covers_every_kind_of_entry_point():
    kinds = {t[3] for t in TARGETS}
    assert {"function", "constructor", "static", "method", "no constructor"} <= kinds
    assert ATTRIBUTES
    assert SETTING_TARGETS  # at least one sample configuration has its settings walked
    # Every class of the module reached an instance, or has none to reach (no constructor and no
    # producer yet).
    assert POOL.keys() >= {"BacktestConfig", "InstrumentConfig", "InstrumentSpec", "BacktestResult", "Trade"}


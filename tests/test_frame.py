"""The binding frame through the test-only probe module: parsing, converters, arrays, instances."""
import gc
import tracemalloc

import numpy as np
import pytest

probe = pytest.importorskip("_tarnwick_probe")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info.value


# ---- call parsing ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: probe.five(), "five() missing 5 required positional arguments: 'a', 'b', 'c', 'd', and 'e'"),
    (lambda: probe.five(1, 2, 3), "five() missing 2 required positional arguments: 'd' and 'e'"),
    (lambda: probe.five(1, 2, 3, 4), "five() missing 1 required positional argument: 'e'"),
    (lambda: probe.five(1, 2, e=5, f=6), "five() missing 2 required positional arguments: 'c' and 'd'"),
    (lambda: probe.five(1, 2, 3, 4, 5, 6, 7), "five() takes from 5 to 6 positional arguments but 7 were given"),
    (lambda: probe.asset_ids_probe([], []), "asset_ids_probe() takes 1 positional arguments but 2 were given"),
    (lambda: probe.registered(1), "registered() takes 0 positional arguments but 1 was given"),
    (lambda: probe.defaults(1, foo=1), "defaults() got an unexpected keyword argument 'foo'"),
    (lambda: probe.defaults(1, a=2), "defaults() got multiple values for argument 'a'"),
    (lambda: probe.Cell(1.0, 2.0, 3.0), "Cell.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: probe.Cell(y=1), "Cell.__new__() got an unexpected keyword argument 'y'"),
    (lambda: probe.Cell.make(), "Cell.make() missing 1 required positional argument: 'x'"),
    (lambda: probe.Cell().call_shared(), "Cell.call_shared() missing 1 required positional argument: 'fn'"),
    (lambda: probe.kwonly(1), "kwonly() missing 2 required keyword arguments: 'b' and 'c'"),
    # Keywords in signature order that leave a required parameter out, or run past the table.
    (lambda: probe.five(1, 2, c=3), "five() missing 2 required positional arguments: 'd' and 'e'"),
    (lambda: probe.kwonly(1, b=2), "kwonly() missing 1 required keyword argument: 'c'"),
    (lambda: probe.defaults(1, b=2, c="y", d=1), "defaults() got an unexpected keyword argument 'd'"),
    (lambda: probe.five(1, 2, 3, 4, 5, 6, 7, f=1), "five() takes from 5 to 6 positional arguments but 7 were given"),
])
def test_call_parsing_messages(call, text):
    raises(TypeError, text, call)


def test_parsing_checks_counts_before_converting():
    # Too many positional wins over a bad value; an unknown keyword wins over a missing one.
    raises(TypeError, "defaults() takes from 1 to 3 positional arguments but 4 were given",
           probe.defaults, "bad", 1, 2, 3)
    raises(TypeError, "five() got an unexpected keyword argument 'z'", probe.five, z=1)
    # A keyword holding a NUL is just another unknown name, echoed whole.
    raises(TypeError, "defaults() got an unexpected keyword argument 'a\x00b'", probe.defaults, 1, **{"a\x00b": 1})


def test_keywords_and_defaults():
    assert probe.defaults(1) == (1.0, 2.0, "x")
    assert probe.defaults(c="y", a=3, b=4) == (3.0, 4.0, "y")


@pytest.mark.parametrize("call, expected", [
    # Keywords in signature order right after the positional arguments (matched without a lookup).
    (lambda: probe.defaults(a=1, b=3, c="y"), (1.0, 3.0, "y")),
    (lambda: probe.defaults(1, b=3), (1.0, 3.0, "x")),
    (lambda: probe.kwonly(1, b=2, c=3), 2.0),
    (lambda: probe.shown(1, doubled=4), (1, 8)),
    # The same in another order, or skipping a parameter (matched by lookup).
    (lambda: probe.defaults(b=3, a=1, c="y"), (1.0, 3.0, "y")),
    (lambda: probe.defaults(1, c="y"), (1.0, 2.0, "y")),
    (lambda: probe.kwonly(1, c=3, b=2), 2.0),
    (lambda: probe.shown(doubled=4), (2**64 - 1, 8)),
])
def test_keyword_orders_match_alike(call, expected):
    assert call() == expected


def test_keyword_names_built_at_run_time_match_by_text():
    # Not the interned parameter name: matched by its text.
    name = "".join(["c"])
    assert probe.defaults(1, **{name: "z"}) == (1.0, 2.0, "z")


@pytest.mark.parametrize("call", [
    lambda kw: probe.defaults(1, **kw),
    lambda kw: probe.Cell(**kw),
    lambda kw: probe.Cell.__new__(probe.Cell, **kw),
    lambda kw: probe.Cell.make(1.0, **kw),
])
def test_a_keyword_that_cannot_be_encoded_is_just_unexpected(call):
    with pytest.raises(TypeError) as info:
        call({"\ud800": 1})
    assert str(info.value).endswith("got an unexpected keyword argument '\ud800'")


def test_displayed_default_override_and_own_converter():
    assert probe.shown.__text_signature__ == "(limit=..., doubled=0)"
    assert probe.shown() == (2**64 - 1, 0)
    assert probe.shown(5, 21) == (5, 42)
    with pytest.raises(TypeError, match="^argument 'doubled': "):
        probe.shown(doubled=1.5)


# ---- scalar conversion and rewrapping ------------------------------------------------------------

class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


def scalars(**over):
    args = dict(x=1.0, i32=1, i64=1, u64=1, flag=True, text="s")
    args.update(over)
    return probe.scalars(**args)


def test_scalar_conversions_accept_python_protocols():
    assert scalars(x=FloatLike())[0] == 2.5
    assert scalars(x=3)[0] == 3.0
    assert scalars(i32=IndexLike(), i64=IndexLike(), u64=IndexLike())[1:4] == (7, 7, 7)
    assert scalars(i64=-(2**63))[2] == -(2**63)
    assert scalars(u64=2**64 - 1)[3] == 2**64 - 1
    assert scalars(maybe=None)[6] is None
    assert scalars(maybe=0.5)[6] == 0.5
    assert scalars(text="é✓")[5] == "é✓"


class Real(float):
    pass


class Whole(int):
    pass


# Each scalar kind reads its common form (an exact float, a small exact int, True or False, None
# for an optional) in place and any other form through its converter: both give the same value.
@pytest.mark.parametrize("over, index, expected", [
    ({"x": 2.5}, 0, 2.5),
    ({"x": Real(2.5)}, 0, 2.5),
    ({"x": np.float64(2.5)}, 0, 2.5),
    ({"x": 3}, 0, 3.0),
    ({"x": True}, 0, 1.0),
    ({"i64": -5}, 2, -5),
    ({"i64": Whole(-5)}, 2, -5),
    ({"i64": np.int64(-5)}, 2, -5),
    ({"i64": True}, 2, 1),
    ({"i64": 2**40}, 2, 2**40),
    ({"u64": 5}, 3, 5),
    ({"u64": Whole(5)}, 3, 5),
    ({"u64": 2**62}, 3, 2**62),
    ({"flag": False}, 4, False),
    ({"maybe": None}, 6, None),
    ({"maybe": Real(0.5)}, 6, 0.5),
    ({"maybe": 2}, 6, 2.0),
])
def test_scalar_forms_read_in_place_or_converted_agree(over, index, expected):
    got = scalars(**over)[index]
    assert got == expected and type(got) is type(expected)


def test_positional_and_keyword_calls_convert_alike():
    values = (2.5, -3, -4, 5, False, "t", 0.25)
    names = ("x", "i32", "i64", "u64", "flag", "text", "maybe")
    expected = (2.5, -3, -4, 5, False, "t", 0.25)
    assert probe.scalars(*values) == expected
    assert probe.scalars(**dict(zip(names, values))) == expected
    assert probe.scalars(*values[:3], **dict(zip(names[3:], values[3:]))) == expected
    # Keywords out of signature order, and a later optional alone.
    assert probe.scalars(text="t", flag=False, u64=5, i64=-4, i32=-3, x=2.5) == expected[:6] + (None,)
    assert probe.defaults(1, c="y") == (1.0, 2.0, "y")


@pytest.mark.parametrize("over, text", [
    ({"x": "a"}, "argument 'x': must be real number, not str"),
    ({"i32": 1.5}, "argument 'i32': 'float' object cannot be interpreted as an integer"),
    ({"u64": 2.0}, "argument 'u64': 'float' object cannot be interpreted as an integer"),
    ({"flag": 1}, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
    ({"flag": None}, "argument 'flag': 'NoneType' object cannot be converted to 'PyBool'"),
    ({"text": b"x"}, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    ({"maybe": "x"}, "argument 'maybe': must be real number, not str"),
])
def test_scalar_type_errors_are_rewrapped(over, text):
    raises(TypeError, text, lambda: scalars(**over))


@pytest.mark.parametrize("over, text", [
    ({"i32": 2**31}, "out of range integral type conversion attempted"),
    ({"i32": -(2**31) - 1}, "out of range integral type conversion attempted"),
    ({"i32": 2**70}, "out of range integral type conversion attempted"),
    ({"u64": -1}, "can't convert negative int to unsigned"),
    ({"i64": 2**63}, "int too big to convert"),
])
def test_integer_overflow_passes_unwrapped(over, text):
    err = raises(OverflowError, text, lambda: scalars(**over))
    assert type(err) is OverflowError


def test_only_exact_type_errors_are_rewrapped_and_cause_is_kept():
    class MyTypeError(TypeError):
        pass

    class Raises:
        def __init__(self, exc):
            self.exc = exc

        def __float__(self):
            raise self.exc

    # A TypeError subclass passes unchanged.
    with pytest.raises(MyTypeError) as info:
        scalars(x=Raises(MyTypeError("mine")))
    assert str(info.value) == "mine"

    # The rewrapped error keeps the original's cause.
    inner = TypeError("inner")
    inner.__cause__ = KeyError("root")
    with pytest.raises(TypeError) as info:
        scalars(x=Raises(inner))
    assert str(info.value) == "argument 'x': inner"
    assert isinstance(info.value.__cause__, KeyError)

    # Other types pass unchanged.
    with pytest.raises(ZeroDivisionError):
        scalars(x=Raises(ZeroDivisionError("z")))


# ---- sequences, tuples, dicts --------------------------------------------------------------

def gen():
    yield "a"


@pytest.mark.parametrize("value", [["a", "b"], ("a", "b"), np.array(["a", "b"], dtype=object)])
def test_sequences_of_str(value):
    assert probe.asset_ids_probe(value) == ["a", "b"]


def test_sequence_edge_cases():
    assert probe.asset_ids_probe([]) == []
    assert probe.floats_probe(range(3)) == [0.0, 1.0, 2.0]
    err = raises(TypeError, "argument 'asset_ids': a 'str' object cannot be converted into a list of items",
                 probe.asset_ids_probe, "abc")
    assert str(err).startswith("argument 'asset_ids': ")
    raises(TypeError, "argument 'asset_ids': 'int' object cannot be converted to 'PyString'",
           probe.asset_ids_probe, ["a", 1])
    raises(TypeError, "argument 'asset_ids': 'generator' object cannot be converted to 'Sequence'",
           probe.asset_ids_probe, gen())
    raises(TypeError, "argument 'asset_ids': 'list_iterator' object cannot be converted to 'Sequence'",
           probe.asset_ids_probe, iter(["a"]))
    raises(TypeError, "argument 'asset_ids': 'dict' object cannot be converted to 'Sequence'",
           probe.asset_ids_probe, {"a": 1})


class Overpromising:
    """A sequence whose length is only a hint: it yields two items however many it claims."""

    def __len__(self):
        return 2**40

    def __getitem__(self, i):
        if i < 2:
            return "ab"[i]
        raise IndexError(i)


def test_sequence_length_is_only_a_hint():
    assert probe.asset_ids_probe(Overpromising()) == ["a", "b"]
    assert probe.order_ids_probe(range(100_000)) == list(range(100_000))


def test_order_ids():
    assert probe.order_ids_probe([3, 1, 2**64 - 1]) == [3, 1, 2**64 - 1]
    with pytest.raises(OverflowError):
        probe.order_ids_probe([1, -1])
    with pytest.raises(TypeError) as info:
        probe.order_ids_probe([1.5])
    assert str(info.value).startswith("argument 'order_ids': ")


def test_leg_configs():
    assert probe.legs_probe([("call", 100.0, -1, 2)]) == [("call", 100.0, -1, 2)]
    raises(TypeError, "argument 'leg_configs': 'list' object cannot be converted to 'PyTuple'",
           probe.legs_probe, [["call", 100.0, -1, 2]])
    raises(TypeError, "argument 'leg_configs': expected tuple of length 4, but got tuple of length 3",
           probe.legs_probe, [("call", 100.0, -1)])
    with pytest.raises(OverflowError):
        probe.legs_probe([("call", 100.0, -1, -2)])


def instrument(n=4, **over):
    items = dict(ts=np.arange(n, dtype=np.int64), o=np.ones(n), h=np.ones(n), l=np.ones(n), c=np.ones(n),
                 v=np.ones(n), en=np.zeros(n, dtype=bool), ex=np.zeros(n, dtype=bool), d=1, w=0.5, s="AAA")
    items.update(over)
    return tuple(items.values())


def test_instruments_converter_and_release_on_failure():
    assert probe.instruments_probe([instrument(), instrument(2, s="B", d=-1)]) == [(4, 1, 0.5, "AAA"),
                                                                                  (2, -1, 0.5, "B")]
    raises(TypeError, "argument 'instruments': expected tuple of length 11, but got tuple of length 10",
           probe.instruments_probe, [instrument()[:10]])
    # A bad item late in a later tuple: every registration taken so far is released.
    with pytest.raises(TypeError) as info:
        probe.instruments_probe([instrument(), instrument(c=np.ones(4, dtype=np.float32))])
    assert str(info.value) == "argument 'instruments': type mismatch:\n from=float32, to=float64"
    assert probe.registered() == 0


def test_instrument_config_dict():
    a, b = probe.Cell(1.0), probe.Cell(2.0)
    assert probe.configs_probe() is None
    assert probe.configs_probe(None) is None
    assert probe.configs_probe({}) == {}
    assert probe.configs_probe({"A": a, "B": b}) == {"A": 1.0, "B": 2.0}
    raises(TypeError, "argument 'instrument_configs': 'list' object cannot be converted to 'PyDict'",
           probe.configs_probe, [a])
    raises(TypeError, "argument 'instrument_configs': 'float' object cannot be converted to 'Cell'",
           probe.configs_probe, {"A": 1.0})
    raises(TypeError, "argument 'instrument_configs': 'int' object cannot be converted to 'PyString'",
           probe.configs_probe, {1: a})
    # A value held by a changing call is refused without the argument prefix.
    err = []
    a.call_exclusive(lambda: err.append(pytest.raises(RuntimeError, probe.configs_probe, {"A": a}).value))
    assert str(err[0]) == "Already mutably borrowed"


def test_tuples_of_floats():
    assert probe.pairs_probe([(1.0, 2.0), (3, 4)]) == 2
    with pytest.raises(TypeError) as info:
        probe.pairs_probe([(1.0,)])
    assert str(info.value).startswith("argument 'bids': ")


# ---- arrays -------------------------------------------------------------------------------

def test_array_checks_in_order():
    raises(TypeError, "argument 'data': 'list' object cannot be converted to 'PyArray'", probe.vec_f64, [1.0])
    raises(TypeError, "argument 'data': dimensionality mismatch:\n from=2, to=1", probe.vec_f64, np.zeros((2, 2)))
    raises(TypeError, "argument 'timestamps': type mismatch:\n from=int32, to=int64",
           probe.vec_i64, np.zeros(3, dtype=np.int32))
    raises(TypeError, "argument 'data': type mismatch:\n from=float32, to=float64",
           probe.vec_f64, np.zeros(3, dtype=np.float32))
    raises(TypeError, "argument 'entries': type mismatch:\n from=int8, to=bool",
           probe.vec_bool, np.zeros(3, dtype=np.int8))
    # Dimensions are checked before the element type.
    raises(TypeError, "argument 'timestamps': dimensionality mismatch:\n from=2, to=1",
           probe.vec_i64, np.zeros((1, 1), dtype=np.int32))


def test_array_copies_round_trip_and_accept_read_only():
    data = np.array([1.5, -2.0, np.nan, np.inf])
    data.flags.writeable = False
    out = probe.vec_f64(data)
    np.testing.assert_array_equal(out, data)
    np.testing.assert_array_equal(probe.vec_i64(np.array([-(2**63), 0, 2**63 - 1])), [-(2**63), 0, 2**63 - 1])
    np.testing.assert_array_equal(probe.vec_bool(np.array([True, False, True])), [True, False, True])
    assert probe.vec_f64(np.zeros(0)).shape == (0,)
    # Fortran order and a subclass of ndarray are accepted.
    np.testing.assert_array_equal(probe.vec_f64(np.asfortranarray(np.arange(3.0))), [0, 1, 2])
    np.testing.assert_array_equal(probe.vec_f64(np.ma.masked_array(np.arange(3.0))), [0, 1, 2])
    assert probe.registered() == 0


def test_strided_arrays_fail_with_engine_failure():
    strided = np.arange(10.0)[::2]
    with pytest.raises(BaseException) as info:
        probe.vec_f64(strided)
    assert type(info.value).__name__ == "EngineFailure"
    assert "NotContiguous" in str(info.value)
    with pytest.raises(BaseException) as info:
        probe.view_f64(strided)
    assert str(info.value) == "numpy array must be contiguous: NotContiguous"
    assert probe.registered() == 0
    # The same values made contiguous, and a one-element strided slice, are accepted.
    np.testing.assert_array_equal(probe.vec_f64(np.ascontiguousarray(strided)), [0, 2, 4, 6, 8])
    assert probe.view_f64(np.arange(10.0)[3:4:2])[:2] == (1, 3.0)
    assert probe.vec_f64(np.arange(10.0)[::-1][:1]).tolist() == [9.0]


def misaligned(values, dtype=np.float64):
    """A contiguous array at an odd byte offset of a byte buffer."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(dtype)
    out[:] = values
    assert out.flags.c_contiguous and (out.size == 0 or not out.flags.aligned)
    return out


def test_misaligned_contiguous_arrays_are_read_through_aligned_storage():
    f = misaligned([1.5, -2.0, 3.25])
    np.testing.assert_array_equal(probe.vec_f64(f), [1.5, -2.0, 3.25])
    assert probe.view_f64(f)[:2] == (3, 2.75)
    i = misaligned([1, -2, 2**62], np.int64)
    np.testing.assert_array_equal(probe.vec_i64(i), [1, -2, 2**62])
    assert probe.view_i64(i) == (3, 2**62 - 1)
    assert probe.view_f64(misaligned([]))[:2] == (0, 0.0)
    assert probe.registered() == 0


def test_views_hold_registration_for_the_call_only():
    n, total, during = probe.view_f64(np.array([1.0, 2.0, 3.5]))
    assert (n, total, during) == (3, 6.5, 1)
    assert probe.view_i64(np.array([1, 2, 3], dtype=np.int64)) == (3, 6)
    assert probe.registered() == 0


@pytest.mark.parametrize("make", [
    lambda: np.arange(6.0).reshape(2, 3),
    lambda: np.arange(6.0).reshape(3, 2).T,
    lambda: np.arange(6.0).reshape(2, 3)[::-1, ::-1],
    lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    lambda: np.arange(12.0).reshape(2, 6)[:, ::2],
])
def test_rows_walk_in_logical_row_major_order(make):
    arr = make()
    rows, cols, values, back = probe.rows(arr)
    assert (rows, cols) == arr.shape
    assert values == arr.ravel(order="C").tolist()
    np.testing.assert_array_equal(back, arr)
    assert back.flags.c_contiguous


def test_rows_with_zero_rows_keep_columns():
    rows, cols, values, back = probe.rows(np.zeros((0, 3)))
    assert (rows, cols, values) == (0, 3, [])
    assert back.shape == (0, 3)


def test_list_of_arrays_and_optional_arrays():
    out = probe.vecs([np.array([1.0]), np.array([2.0, 3.0])])
    assert [a.tolist() for a in out] == [[1.0], [2.0, 3.0]]
    with pytest.raises(TypeError) as info:
        probe.vecs([np.array([1.0]), [2.0]])
    assert str(info.value).startswith("argument 'legs_premiums': ")
    assert probe.opt_array() is None and probe.opt_array(None) is None
    assert probe.opt_array(np.zeros(5)) == 5
    assert probe.registered() == 0


def test_result_arrays_are_new_and_writeable():
    first = probe.results(4)
    second = probe.results(4)
    dtypes = [a.dtype for a in first]
    assert dtypes == [np.float64, np.int64, np.int8, np.bool_]
    for a, b in zip(first, second):
        assert a.flags.writeable and a.flags.c_contiguous and a.flags.owndata is False
        assert not np.shares_memory(a, b)
    first[0][:] = 99.0
    np.testing.assert_array_equal(probe.results(4)[0], [0, 1, 2, 3])
    assert all(a.shape == (0,) for a in probe.results(0))


def test_empty_lists_are_never_shared():
    first = probe.empty_list()
    assert first == [] and type(first) is list
    second = probe.empty_list()
    assert second == [] and second is not first  # the first is still held
    second.append(1)
    del second
    assert probe.empty_list() == []  # a filled list dropped by the caller is not handed out again
    first.append(2)
    assert probe.empty_list() == [] and first == [2]


# ---- instances, borrows, classes ------------------------------------------------------------

def test_class_settings():
    Cell, Frozen = probe.Cell, probe.Frozen
    assert Cell.__module__ == "builtins" and Cell.__name__ == "Cell" and Cell.__qualname__ == "Cell"
    assert Cell.__text_signature__ == '(x=0.0, tag="t")'
    assert Cell.__doc__ == "Probe class of the binding frame."
    assert Cell.make.__text_signature__ == "(x)"
    assert Cell.freeze.__text_signature__ == "($self)"
    assert Frozen.__doc__ == "Probe class without a constructor."
    raises(TypeError, "No constructor defined", Frozen)
    for cls in (Cell, Frozen):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    c = Cell(1.0)
    assert not hasattr(c, "__dict__")
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(AttributeError) as info:
        del c.x
    assert str(info.value) == "can't delete attribute" and c.x == 1.0
    with pytest.raises(AttributeError):
        c.tag = "read-only"
    assert probe.scalars.__module__ == "_tarnwick_probe"
    assert probe.scalars.__text_signature__ == "(x, i32, i64, u64, flag, text, maybe=None)"


def test_object_creators_and_methods():
    c = probe.Cell.make(4.0)
    assert (c.x, c.tag, len(c), repr(c)) == (4.0, "made", 4, "Cell(x=4.000000)")
    f = c.freeze()
    assert type(f) is probe.Frozen and f.n == 4
    c.x = 2
    assert c.x == 2.0
    # A setter converts as a parameter of its type does, without naming the attribute.
    raises(TypeError, "must be real number, not str", setattr, c, "x", "no")
    assert c.x == 2.0


def test_borrow_conflicts_are_refused_and_released():
    c = probe.Cell(1.0)
    seen = []

    def read():
        seen.append(c.x)

    c.call_shared(read)  # shared inside shared is fine
    assert seen == [1.0]

    def write():
        c.x = 5.0

    raises(RuntimeError, "Already borrowed", c.call_shared, write)
    raises(RuntimeError, "Already mutably borrowed", c.call_exclusive, read)
    raises(RuntimeError, "Already borrowed", c.call_exclusive, lambda: c.call_exclusive(lambda: None))
    raises(RuntimeError, "Already mutably borrowed", c.call_exclusive, lambda: repr(c))
    # An instance argument held by a changing call: RuntimeError, not rewrapped.
    raises(RuntimeError, "Already mutably borrowed", c.call_exclusive, lambda: probe.take_cell(c))
    # Every borrow was released on the failing paths.
    c.x = 6.0
    assert c.x == 6.0


@pytest.mark.parametrize("replacement", [staticmethod(object.__new__), lambda cls, *a, **k: object.__new__(cls)])
def test_an_instance_never_constructed_is_refused_at_its_first_borrow(replacement):
    import subprocess, sys, textwrap  # noqa: E401 - a fresh interpreter keeps the class unchanged here
    code = textwrap.dedent(f"""
        import _tarnwick_probe as probe
        probe.Cell.__new__ = {"staticmethod(object.__new__)" if isinstance(replacement, staticmethod)
                              else "lambda cls, *a, **k: object.__new__(cls)"}
        c = probe.Cell()
        for attempt in (lambda: c.x, lambda: setattr(c, "x", 1.0), lambda: c.freeze(), lambda: repr(c),
                        lambda: len(c), lambda: probe.take_cell(c), lambda: probe.configs_probe({{"A": c}})):
            try:
                attempt()
            except TypeError as e:
                print(str(e))
        del c
        print("done")
    """)
    from conftest import run_python
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.split("\n")
    assert lines[:5] == ["No constructor defined"] * 5
    assert lines[5:7] == ["argument 'config': No constructor defined", "argument 'instrument_configs': No constructor defined"]
    assert lines[7] == "done"


def test_scoped_release_of_the_interpreter_lock():
    assert probe.sum_without_gil([1.0, 2.5]) == 3.5


def test_instance_arguments():
    a, b = probe.Cell(1.0), probe.Cell(2.0)
    assert probe.take_cell(a) == (1.0, None)
    assert probe.take_cell(a, b) == (1.0, 2.0)
    assert probe.take_cell(a, a) == (1.0, 1.0)
    raises(TypeError, "argument 'config': 'Frozen' object cannot be converted to 'Cell'",
           probe.take_cell, a.freeze())
    raises(TypeError, "argument 'instrument_config': 'int' object cannot be converted to 'Cell'",
           probe.take_cell, a, 3)


# ---- error mapping ------------------------------------------------------------------------

def test_engine_failure_escapes_except_exception():
    caught = None
    try:
        try:
            probe.fail("invariant", "OHLCV and signals must have same length")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("EngineFailure must not be an Exception")
    except BaseException as e:  # noqa: BLE001
        caught = e
    assert type(caught).__name__ == "EngineFailure"
    assert type(caught).__mro__[1] is BaseException
    assert caught.args == ("OHLCV and signals must have same length",)
    with pytest.raises(BaseException) as info:
        probe.fail("std", "bad index")
    assert type(info.value) is type(caught) and str(info.value) == "bad index"
    with pytest.raises(BaseException) as info:
        probe.fail("unknown")
    assert type(info.value) is type(caught) and str(info.value)
    generic = str(info.value)
    # A failure without text, whatever its kind, reads as the generic one.
    for kind in ("invariant", "std"):
        with pytest.raises(BaseException) as info:
            probe.fail(kind, "")
        assert type(info.value) is type(caught) and info.value.args == (generic,)


def test_user_errors_and_portfolio_errors_become_value_error():
    raises(ValueError, "direction must be 1 or -1", probe.fail, "value", "direction must be 1 or -1")
    raises(ValueError, "non-finite value at row 3, col 4", probe.fail, "portfolio")
    raises(ValueError, "degenerate input: need at least 2 observations, got 1",
           probe.fail, "portfolio_detail", "need at least 2 observations, got 1")
    raises(ValueError, "non-finite value at row 1, col 2", probe.fail, "portfolio_result")
    raises(SystemError, "attempted to fetch exception but none was set", probe.fail, "null")


# ---- reference counting -------------------------------------------------------------------

def failing_calls():
    a = np.zeros(3, dtype=np.int32)
    cell = probe.Cell(1.0)
    strided = np.arange(8.0)[::2]
    calls = [
        lambda: scalars(x="bad"),
        lambda: scalars(i32=2**40),
        lambda: probe.asset_ids_probe(["a", 1]),
        lambda: probe.legs_probe([["x"]]),
        lambda: probe.instruments_probe([instrument(), instrument()[:3]]),
        lambda: probe.configs_probe({"A": 1}),
        lambda: probe.vec_i64(a),
        lambda: probe.vec_f64(strided),
        lambda: probe.take_cell(1),
        lambda: probe.five(1),
        lambda: probe.defaults(1, zz=1),
        lambda: probe.fail("value", "x"),
        lambda: probe.fail("invariant", "x"),
        lambda: cell.call_exclusive(lambda: cell.x),
    ]
    return calls


def test_failing_conversions_do_not_leak():
    calls = failing_calls()

    def run(n):
        for _ in range(n):
            for call in calls:
                try:
                    call()
                except BaseException:  # noqa: BLE001
                    pass

    run(2000)  # warm caches
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    run(100_000 // len(calls) + 1)
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 256 * 1024, f"grew by {after - before} bytes"
    assert probe.registered() == 0

"""The type stub `_tarnwick.pyi` against the built module.

The stub is generated from the module (tools/make_stubs.py) and committed, so editors see it from a
source checkout. Here it must equal a fresh generation, pass mypy's stubtest (names, parameters,
defaults), hold for the values the module really takes and returns (every entry point called with
the sample arguments of entry_points.py, and the README's quick starts run with each call and
attribute read checked), and let mypy accept the quick starts and the examples as written.
"""
import ast
import collections.abc
import difflib
import importlib.util
import inspect
import io
import os
import pathlib
import re
import subprocess
import sys
import types
import typing
from contextlib import redirect_stdout

import numpy as np
import numpy.typing as npt
import pytest

import _tarnwick as tw
from entry_points import PREPARE, callables, harvest, module_class, sample_values, split_parameters

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "_tarnwick.pyi"
README = ROOT / "README.md"
REGENERATE = "regenerate it with `make stubs` (PYTHONPATH=build/dev .venv/bin/python tools/make_stubs.py)"
# mypy runs in a child process; under the sanitizer build's preloaded runtime it would report the
# interpreter's own leaks, so those runs are left to the regular build.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def load_generator():
    spec = importlib.util.spec_from_file_location("make_stubs", ROOT / "tools" / "make_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_stub_is_the_generated_one():
    generator = load_generator()
    try:
        text = generator.render(tw)
    except generator.MissingType as e:
        pytest.fail(f"tools/make_stubs.py cannot type the module: {e}")
    committed = STUB.read_text()
    if committed != text:
        diff = "".join(list(difflib.unified_diff(committed.splitlines(True), text.splitlines(True),
                                                 "_tarnwick.pyi (committed)", "_tarnwick.pyi (generated)"))[:60])
        pytest.fail(f"_tarnwick.pyi differs from the module; {REGENERATE}\n{diff}")


@pytest.mark.parametrize("table, key, entry, message", [
    ("PER_CALL", "gone_function", {"x": "float"}, "PER_CALL lists ['gone_function'], which the module does not have"),
    ("PER_CALL", "KernelSession.step", {"gone": "float"},
     "PER_CALL lists the parameters ['KernelSession.step: gone'], which the module does not have"),
    ("PER_CALL", "set_stop_price", {"gone": "float"},  # a key for the methods of that name
     "PER_CALL lists the parameters ['set_stop_price: gone'], which the module does not have"),
    ("PARAMS", "gone_parameter", "float",
     "PARAMS lists the parameters ['gone_parameter'], which no callable of the module has"),
])
def test_a_stale_type_table_entry_stops_the_generator(table, key, entry, message):
    generator = load_generator()
    if isinstance(entry, dict) and key in getattr(generator, table):
        entry = {**getattr(generator, table)[key], **entry}
    getattr(generator, table)[key] = entry
    with pytest.raises(generator.MissingType) as info:
        generator.render(tw)
    assert str(info.value) == message


def mypy_env():
    """The child sees this process's module (its directory first) and the committed stub."""
    env = dict(os.environ, MYPYPATH=str(ROOT))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tw.__file__), env.get("PYTHONPATH", "")])
    return env


@pytest.mark.skipif(SANITIZED, reason="mypy is not run under the sanitizer runtime")
def test_stubtest_accepts_the_stub(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_tarnwick"], cwd=tmp_path, env=mypy_env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"stubtest finds the stub out of step with the module; {REGENERATE}\n{run.stdout}{run.stderr}"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


@pytest.mark.skipif(SANITIZED, reason="mypy is not run under the sanitizer runtime")
def test_mypy_accepts_the_quick_starts_and_examples(tmp_path):
    files = []
    for i, code in enumerate(python_blocks()):
        files.append(tmp_path / f"readme_block{i}.py")
        files[-1].write_text(code)
    files += sorted((ROOT / "examples").glob("*.py"))
    config = tmp_path / "mypy.ini"
    # The peers the examples use ship no types; _tarnwick must be found, so it is not listed.
    config.write_text("[mypy]\ncheck_untyped_defs = True\n\n[mypy-dask.*,distributed.*,pandas.*]\n"
                      "ignore_missing_imports = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
                          str(tmp_path / "cache"), *map(str, files)], cwd=tmp_path, env=mypy_env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


# ---------------------------------------------------------------------------------------------
# The stub's types against real values


class Stub:
    """The stub's annotations, evaluated: returns and parameters by qualified name ("f",
    "Class.method", "Class" for the constructor), attribute types and the writable attributes."""

    def __init__(self, text):
        ns = {"np": np, "NDArray": npt.NDArray, "Sequence": collections.abc.Sequence}
        ns.update({n: getattr(tw, n) for n in tw.__all__ if isinstance(getattr(tw, n), type)})
        self.returns, self.params, self.attrs, self.writable, self.constants = {}, {}, {}, set(), {}
        for node in ast.parse(text).body:
            if isinstance(node, ast.AnnAssign) and node.value is not None:  # a private alias
                ns[node.target.id] = eval(ast.unparse(node.value), ns)
            elif isinstance(node, ast.AnnAssign):
                self.constants[node.target.id] = eval(ast.unparse(node.annotation), ns)
            elif isinstance(node, ast.ClassDef) and node.name.startswith("_"):  # a private TypedDict
                fields = {f.target.id: eval(ast.unparse(f.annotation), ns) for f in node.body
                          if isinstance(f, ast.AnnAssign)}
                ns[node.name] = typing.TypedDict(node.name, fields)
            elif isinstance(node, ast.FunctionDef):
                self.add_function(node.name, node, ns)
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if not isinstance(item, ast.FunctionDef):
                        continue
                    decorators = [ast.unparse(d) for d in item.decorator_list]
                    qual = f"{node.name}.{item.name}"
                    if "property" in decorators:
                        self.attrs[qual] = eval(ast.unparse(item.returns), ns)
                    elif any(d.endswith(".setter") for d in decorators):
                        self.writable.add(qual)
                    elif item.name == "__new__":
                        self.add_function(node.name, item, ns, skip=1)
                    elif item.name != "__len__":
                        self.add_function(qual, item, ns, skip=0 if "staticmethod" in decorators else 1)

    def add_function(self, qual, node, ns, skip=0):
        self.returns[qual] = eval(ast.unparse(node.returns), ns)
        self.params[qual] = [(a.arg, eval(ast.unparse(a.annotation), ns)) for a in node.args.args[skip:]]


STUB_TYPES = Stub(STUB.read_text())


def dtype_of(tp):
    """The scalar type of an NDArray[...] annotation, else None."""
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin is npt.NDArray:
        return args[0]
    if origin is np.ndarray:
        return typing.get_args(args[1])[0]
    return None


def conforms(value, tp, given=False):
    """Whether a value has the annotated type; `given` reads it as an argument, where an int is a
    float and any sequence is a Sequence, as for a type checker."""
    if tp is None or tp is type(None):
        return value is None
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a, given) for a in args)
    if (scalar := dtype_of(tp)) is not None:
        return isinstance(value, np.ndarray) and value.dtype == np.dtype(scalar)
    if origin is list:
        return type(value) is list and all(conforms(v, args[0], given) for v in value)
    if origin is collections.abc.Sequence:
        return isinstance(value, collections.abc.Sequence) and not isinstance(value, str) and all(
            conforms(v, args[0], given) for v in value)
    if origin is tuple:
        return type(value) is tuple and len(value) == len(args) and all(
            conforms(v, a, given) for v, a in zip(value, args))
    if origin is dict:
        return type(value) is dict and all(conforms(k, args[0], given) and conforms(v, args[1], given)
                                           for k, v in value.items())
    if typing.is_typeddict(tp):
        hints = typing.get_type_hints(tp)
        return type(value) is dict and value.keys() == hints.keys() and all(
            conforms(value[k], t, given) for k, t in hints.items())
    if tp is float:
        return isinstance(value, (float, int)) and not isinstance(value, bool) if given else type(value) is float
    if tp is int:
        return isinstance(value, int) if given else type(value) is int
    if tp in (bool, str):
        return type(value) is tp
    if isinstance(tp, type):
        return isinstance(value, tp)
    raise TypeError(f"cannot check {tp!r}")


class Checker:
    """Checks calls and attribute reads against the stub and records what it has seen."""

    def __init__(self):
        self.seen, self.failures, self.samples = set(), {}, {}

    def fail(self, where, value, tp):
        self.failures.setdefault(f"{where}: {type(value).__name__} {value!r:.80} is not {tp}")

    def key(self, fn):
        if isinstance(fn, type) and fn.__name__ in STUB_TYPES.returns and getattr(tw, fn.__name__, None) is fn:
            return fn.__name__
        if isinstance(fn, types.BuiltinFunctionType):
            owner = fn.__self__
            if owner is tw:
                return fn.__name__
            if module_class(owner):
                return f"{type(owner).__name__}.{fn.__name__}"
            if owner is None and fn.__qualname__ in STUB_TYPES.returns:
                return fn.__qualname__
        return None

    def call(self, fn, *args, **kwargs):
        result = fn(*args, **kwargs)
        qual = self.key(fn)
        if qual is None:
            return result
        params = STUB_TYPES.params[qual]
        bound = dict(zip([name for name, _ in params], args)) | kwargs
        for name, tp in params:
            if name in bound and not conforms(bound[name], tp, given=True):
                self.fail(f"{qual}({name}=...)", bound[name], tp)
        self.seen.add(qual)
        if not isinstance(fn, type):
            self.value(qual, result, STUB_TYPES.returns[qual])
        else:
            self.instance(result)
        return result

    def value(self, where, value, tp):
        if not conforms(value, tp):
            self.fail(where, value, tp)
        self.instance(value)

    def instance(self, value, depth=0):
        """Reads every attribute of the module objects in a value."""
        if depth > 3:
            return
        if isinstance(value, (list, tuple)):
            for v in value[:3]:
                self.instance(v, depth)
        elif isinstance(value, dict):
            for v in list(value.values())[:3]:
                self.instance(v, depth)
        elif module_class(value):
            self.samples.setdefault(type(value).__name__, value)
            for name, d in vars(type(value)).items():
                if inspect.isgetsetdescriptor(d):
                    self.attribute(value, name, depth + 1)

    def attribute(self, obj, name, depth=0):
        value = getattr(obj, name)
        qual = f"{type(obj).__name__}.{name}"
        if module_class(obj) and qual in STUB_TYPES.attrs:
            self.seen.add(qual)
            if not conforms(value, STUB_TYPES.attrs[qual]):
                self.fail(qual, value, STUB_TYPES.attrs[qual])
            self.instance(value, depth)
        return value


class Instrument(ast.NodeTransformer):
    """Routes every call and attribute read of a script through a Checker."""

    def visit_Call(self, node):
        self.generic_visit(node)
        return ast.Call(ast.Name("__call", ast.Load()), [node.func, *node.args], node.keywords)

    def visit_Attribute(self, node):
        self.generic_visit(node)
        if not isinstance(node.ctx, ast.Load):
            return node
        return ast.Call(ast.Name("__attr", ast.Load()), [node.value, ast.Constant(node.attr)], [])


def run_checked(code, checker):
    tree = ast.fix_missing_locations(Instrument().visit(ast.parse(code)))
    with redirect_stdout(io.StringIO()):
        exec(compile(tree, str(README), "exec"), {"__name__": "__readme__", "__call": checker.call,
                                                  "__attr": lambda obj, name: checker.attribute(obj, name)})


def fresh(cls_name):
    """A new instance of a class with a constructor (a method call may change it), else None."""
    cls = getattr(tw, cls_name)
    if not cls.__text_signature__:
        return None
    samples = sample_values(cls_name)
    obj = cls(**{p: samples[p] for p in split_parameters(cls)[0]})
    if cls_name in PREPARE:
        PREPARE[cls_name](obj)
    return obj


# Leftovers the samples and the quick starts do not reach: typed orders in a finished run, a bar
# pushed into an aggregator, an optimiser's trades.
TOUR = """
import numpy as np
import _tarnwick as tw
agg = tw.BarAggregator(2, "tick")
agg.push_bar(0, 1.0, 2.0, 0.5, 1.5, 10.0)
agg.push_bar(1, 1.5, 2.5, 1.0, 2.0, 10.0)
rng = np.random.default_rng(0)
ids = ["A", "B"]
model = tw.estimate_covariance(rng.normal(0.0, 0.01, (50, 2)), ids, 252.0)
config = tw.OptimizerConfig(risk_aversion=1.0, turnover_penalty=0.0, position_cap=1.0, sector_ids=[0, 1],
                            sector_caps=[1.0, 1.0])
tw.optimize_portfolio(model, np.array([0.001, 0.002]), np.array([0.5, 0.5]), ids, config).trades()
s = tw.KernelSession()
s.submit_order("buy", "limit", 0, 0, "a", units=1.0, limit_price=99.0)
s.step(0, 0, 100.0, 100.5, 98.0, 99.5, 1.0)
s.submit_order("sell", "limit", 1, 1, "b", limit_price=150.0)
s.step(1, 1, 100.0, 101.0, 99.0, 100.0, 1.0)
s.finish().orders()
"""


@pytest.fixture(scope="module")
def checked():
    checker = Checker()
    pool = harvest()
    for ident, cls_name, attr, kind in callables():
        samples = sample_values(ident)
        fn = getattr(tw, attr) if kind == "function" else getattr(tw, cls_name)
        if kind in ("static", "method"):
            owner = fresh(cls_name) if kind == "method" else fn
            if owner is None and cls_name not in pool:
                continue  # no instance from the samples: the quick starts reach it
            fn = getattr(owner if owner is not None else pool[cls_name][0], attr)
        required = split_parameters(fn if kind != "method" else getattr(getattr(tw, cls_name), attr))[0]
        if all(p in samples for p in required):
            try:
                checker.call(fn, **{p: samples[p] for p in required})
            except Exception:  # noqa: BLE001 - a sample that a state refuses; the quick starts cover it
                pass
    for instances in pool.values():
        checker.instance(instances)
    for code in [*python_blocks(), TOUR]:
        run_checked(code, checker)
    return checker


def test_values_have_the_stub_types(checked):
    assert not checked.failures, "\n".join(checked.failures)


def test_every_typed_name_was_checked(checked):
    typed = set(STUB_TYPES.returns) | set(STUB_TYPES.attrs)
    assert not typed - checked.seen, (f"never called or read: {sorted(typed - checked.seen)}; add sample values "
                                      "to entry_points.py or a line to TOUR")


def test_constants_have_the_stub_types():
    assert STUB_TYPES.constants.keys() == {n for n in tw.__all__ if not callable(getattr(tw, n))}
    for name, tp in STUB_TYPES.constants.items():
        assert conforms(getattr(tw, name), tp), name


def test_writable_attributes_are_the_stubs_setters(checked):
    for qual in STUB_TYPES.attrs:
        cls_name, name = qual.split(".")
        obj = fresh(cls_name) or checked.samples[cls_name]
        if qual in STUB_TYPES.writable:
            setattr(obj, name, getattr(obj, name))
        else:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))

"""The defaults a text signature shows are the values a call without those arguments uses.

For every callable of the module with a text signature and defaults (functions, constructors, static
and instance methods), a call given only its required arguments must equal a call that also passes
every shown default explicitly; where the result has an attribute named like a parameter, that
attribute reads the shown default. Required arguments come from the sample values of
entry_points.py; a callable needing one it lacks is reported, so a new entry point gets a line there.
"""
import inspect
import math

import numpy as np
import pytest

import _tarnwick as tw
from entry_points import callables, harvest, module_class, sample_values, split_parameters, unbound


def describe(value, depth=0):
    """A comparable picture of a value: module objects by their attributes, arrays as lists."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value
    if isinstance(value, np.ndarray):
        return [describe(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [describe(v, depth) for v in value]
    if isinstance(value, dict):
        return {k: describe(v, depth) for k, v in value.items()}
    if module_class(value) and depth < 3:
        cls = type(value)
        attrs = {name: describe(getattr(value, name), depth + 1)
                 for name, d in vars(cls).items() if inspect.isgetsetdescriptor(d)}
        return (cls.__name__, repr(value) if "__repr__" in vars(cls) else None, attrs)
    return value


CALLABLES = callables()


def target(cls_name, attr, kind):
    """The callable; an instance method bound to a fresh instance (a call may change it)."""
    if kind != "method":
        return unbound(cls_name, attr, kind)
    instances = harvest().get(cls_name)
    if not instances:
        pytest.fail(f"no instance of {cls_name}: add sample values to entry_points.py")
    return getattr(instances[0], attr)


WITH_DEFAULTS = [c for c in CALLABLES if split_parameters(unbound(*c[1:]))[1]]


@pytest.mark.parametrize("ident, cls_name, attr, kind", WITH_DEFAULTS, ids=[c[0] for c in WITH_DEFAULTS])
def test_shown_defaults_are_the_defaults(ident, cls_name, attr, kind):
    required, shown = split_parameters(unbound(cls_name, attr, kind))
    samples = sample_values(ident)
    missing = [p for p in required if p not in samples]
    if missing:
        pytest.fail(f"{ident}: add sample values for {missing} to sample_values() in entry_points.py")

    def call(**extra):
        args = {p: samples[p] for p in required}
        args.update(extra)
        return target(cls_name, attr, kind)(**args)

    omitted = call()
    explicit = call(**shown)
    assert describe(omitted) == describe(explicit)
    if module_class(omitted):
        for name, value in shown.items():
            if hasattr(omitted, name) and not callable(getattr(omitted, name)):
                assert describe(getattr(omitted, name)) == describe(value), name


def test_the_walk_finds_every_kind():
    kinds = {kind for *_, kind in CALLABLES}
    assert kinds == {"constructor", "static", "method", "function"}

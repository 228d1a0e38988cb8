"""The module's entry points as the generic tests see them: every callable with a text signature
(functions, constructors, static and instance methods), sample arguments by parameter name, and
instances of each class harvested from calls that return them. New entry points are picked up as
they land; a required parameter without a sample value here is reported by the tests that need it.
"""
import inspect

import numpy as np

import _tarnwick as tw

N_BARS = 6
DAY = 86_400_000_000_000


# Samples of one entry point (by qualified name) whose parameters share a name with another kind
# of value elsewhere: the batch runners take `items` of their own item class.
SAMPLE_OVERRIDES = {
    "batch_spread_backtest": {"items": [tw.BatchSpreadItem(
        "s", [np.full(N_BARS, 5.0), np.full(N_BARS, 3.0)], [("CE", 100.0, 1, 1), ("PE", 100.0, -1, 1)],
        np.array([True, False, False, False, False, False]), np.array([False, False, False, True, False, False]))]},
}


def sample_values(qualname=None):
    """A valid value per parameter name (fresh arrays on every call), for the entry point of that
    qualified name ("Class.method", "function") when given."""
    close = np.array([100.0, 101.0, 99.0, 102.0, 103.0, 101.5])
    samples = {
        "symbol": "X",
        "timestamps": np.arange(N_BARS, dtype=np.int64) * DAY,
        "open": close.copy(),
        "high": close + 1.0,
        "low": close - 1.0,
        "close": close,
        "volume": np.full(N_BARS, 1000.0),
        "entries": np.array([True, False, False, False, False, False]),
        "exits": np.array([False, False, False, True, False, False]),
        "expiration_ns": 2_000_000,
        "lot_size": 2.0,
        "strike": 100.0,
        "right": "call",
        "percent": 0.02,
        "multiplier": 2.0,
        "period": 14,
        "ratio": 3.0,
        "step": 2,
        "unit": "tick",
        "ltp": close.copy(),
        "buy_qty_delta": np.full(N_BARS, 5.0),
        "sell_qty_delta": np.full(N_BARS, 3.0),
        "timestamp": DAY,
        "price": 100.0,
        "size": 1.0,
        "underlying_close": close.copy(),
        "legs_premiums": [close - 95.0, close - 98.0],
        "leg_configs": [("CE", 100.0, 1, 1), ("PE", 100.0, -1, 1)],
        "bid": close - 0.5,
        "ask": close + 0.5,
        "oi": np.full(N_BARS, 500.0),
        "item_id": "i",
        "strategy_id": "s",
        "items": [tw.BatchSingleItem("i", close > 100.5, close < 100.0)],
    }
    samples.update(SAMPLE_OVERRIDES.get(qualname, {}))
    return samples


def module_class(obj):
    return type(obj).__module__ == "builtins" and type(obj).__name__ in tw.__all__


def callables():
    """(id, class name or None, attribute name, kind) of every callable with a text signature."""
    out = []
    for name in tw.__all__:
        obj = getattr(tw, name)
        if isinstance(obj, type):
            if obj.__text_signature__:
                out.append((name, name, None, "constructor"))
            for attr, d in vars(obj).items():
                if isinstance(d, staticmethod):
                    out.append((f"{name}.{attr}", name, attr, "static"))
                elif type(d).__name__ == "method_descriptor" and d.__text_signature__:
                    out.append((f"{name}.{attr}", name, attr, "method"))
        elif callable(obj) and getattr(obj, "__text_signature__", None):
            out.append((name, None, name, "function"))
    return out


def unbound(cls_name, attr, kind):
    """The callable itself; for an instance method the descriptor (its signature leaves out $self)."""
    if kind == "function":
        return getattr(tw, attr)
    cls = getattr(tw, cls_name)
    if kind == "constructor":
        return cls
    return getattr(cls, attr)


def split_parameters(fn):
    """(required names, {name: shown default}) from the text signature; "..." defaults left out."""
    required, shown = [], {}
    for p in inspect.signature(fn).parameters.values():
        if p.name == "self" and p.kind is inspect.Parameter.POSITIONAL_ONLY:
            continue  # an unbound instance method's `$self`
        if p.default is inspect.Parameter.empty:
            required.append(p.name)
        elif p.default is not Ellipsis:
            shown[p.name] = p.default
    return required, shown


def attributes(cls):
    """Names of the class's attributes (getters and setters)."""
    return [name for name, d in vars(cls).items() if inspect.isgetsetdescriptor(d)]


def harvest(per_class=3):
    """Instances of the module's classes: built from sample calls, then from what their attributes
    and argument-free methods return. {class name: [instances]}."""
    pool = {}

    def add(value):
        if module_class(value):
            bucket = pool.setdefault(type(value).__name__, [])
            if len(bucket) < per_class:
                bucket.append(value)
        elif isinstance(value, (list, tuple)):
            for v in value[:per_class]:
                add(v)
        elif isinstance(value, dict):
            for v in list(value.values())[:per_class]:
                add(v)

    for ident, cls_name, attr, kind in callables():
        if kind == "method":
            continue
        samples = sample_values(ident)
        fn = unbound(cls_name, attr, kind)
        required = split_parameters(fn)[0]
        if all(p in samples for p in required):
            try:
                add(fn(**{p: samples[p] for p in required}))
            except Exception:  # noqa: BLE001 - a sample that does not fit simply yields nothing
                pass
    for _ in range(2):
        for instances in list(pool.values()):
            for inst in list(instances):
                cls = type(inst)
                for name in attributes(cls):
                    try:
                        add(getattr(inst, name))
                    except Exception:  # noqa: BLE001
                        pass
                for name, d in vars(cls).items():
                    if type(d).__name__ == "method_descriptor" and d.__text_signature__ == "($self)":
                        try:
                            add(getattr(inst, name)())
                        except Exception:  # noqa: BLE001
                            pass
    return pool

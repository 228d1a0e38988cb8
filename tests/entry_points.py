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


def optimizer_config():
    return tw.OptimizerConfig(2.0, 0.001, 0.6, [0, 0, 1], [1.0, 0.8])


# Samples of one entry point (by qualified name) whose parameters share a name with another kind
# of value elsewhere: a session's step takes one bar's scalars where the runners take arrays.
PANEL_PRICES = np.array([[10.0, 20.0, 30.0, 40.0], [11.0, 19.0, 33.0, 41.0], [12.0, 21.0, 30.0, 39.0]])
SAMPLE_OVERRIDES = {
    "KernelSession.step": {"open": 100.0, "high": 101.0, "low": 99.0, "close": 100.5, "volume": 1000.0},
    "PortfolioSession.push_bar": {"open": 100.0, "high": 101.0, "low": 99.0, "close": 100.5, "volume": 1000.0},
    "PortfolioSession.push_tick": {"ltp": 100.0},
    # A list of per-asset series (two assets) where the risk model takes an observations x assets matrix.
    "simulate_portfolio_mc": {"returns": np.array([[0.01, -0.02, 0.015, 0.0], [0.002, 0.001, -0.003, 0.004]]),
                              "weights": np.array([0.6, 0.4])},
    "composite_scores": {"weights": np.array([1.0, 3.0])},  # one per sample factor
    "momentum_panel": {"prices": PANEL_PRICES},
    "rank_ic": {"prices": PANEL_PRICES},  # the shape of the sample factor
    # The batch runners take `items` of their own item class.
    "batch_single_backtest": {"items": [tw.BatchSingleItem(
        "i", np.array([True, False, False, False, False, False]), np.array([False, False, False, True, False, False]))]},
    "batch_spread_backtest": {"items": [tw.BatchSpreadItem(
        "s", [np.full(N_BARS, 5.0), np.full(N_BARS, 3.0)], [("CE", 100.0, 1, 1), ("PE", 100.0, -1, 1)],
        np.array([True, False, False, False, False, False]), np.array([False, False, False, True, False, False]))]},
    # The optimiser's configuration for the sample model's three assets: a callable, so that each
    # call gets its own (a walk may change one of its settings).
    "optimize_portfolio": {"config": optimizer_config},
    "batch_optimize_portfolios": {"config": optimizer_config, "items": [
        tw.OptimizeItem("u1", np.array([0.01, 0.02, -0.01]), np.array([0.3, 0.3, 0.4]))]},
}


def sample_values(qualname=None):
    """A valid value per parameter name (fresh arrays on every call), for the entry point of that
    qualified name ("Class.method", "function") when given."""
    close = np.array([100.0, 101.0, 99.0, 102.0, 103.0, 101.5])
    ts = np.arange(N_BARS, dtype=np.int64) * DAY
    entries = np.array([True, False, False, False, False, False])
    exits = np.array([False, False, False, True, False, False])
    returns = np.array([[.01, .008, -.005], [-.02, -.015, .01], [.015, .01, .002],
                        [.003, .001, -.012], [-.007, -.004, .004], [.012, .006, 0.0]])
    assets = ["A", "B", "C"]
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
        "returns": returns,
        "asset_ids": assets,
        "periods_per_year": 252.0,
        "model": tw.estimate_covariance(returns, assets, 252.0),
        "weights": np.array([0.2, 0.3, 0.5]),
        "prices": np.array([[100.0, 50.0, 20.0], [101.0, 49.0, 21.0]]),
        "target_weights": np.array([[0.3, 0.3, 0.3], [0.2, 0.4, 0.3]]),
        "initial_capital": 100_000.0,
        # Valid configurations, so the settings walk hands each runner and session one with a
        # single setting out of its domain.
        "config": tw.BacktestConfig(initial_capital=100_000.0, fees=0.001),
        "instrument_config": tw.InstrumentConfig(lot_size=1.0),
        "policy": "calendar",
        "policy_param": 1.0,
        "segment": "equity_delivery",
        # Monte Carlo (kept small: the default path count is 10,000) and factor panels.
        "correlation_matrix": [np.array([1.0, 0.0]), np.array([0.3, 1.0])],
        "initial_value": 100.0,
        "n_simulations": 20,
        "horizon_days": 5,
        "values": np.array([[1.0, 2.0, np.nan, 4.0], [3.0, 1.0, 2.0, 2.0], [0.5, -1.0, 1.5, 0.0]]),
        "pct": 0.1,
        "min_names": 2,
        "factor": np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], [1.0, 3.0, 2.0, 4.0]]),
        "lookback": 2,
        "skip": 1,
        "horizon": 1,
        "factors": [np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[0.5, np.nan], [1.0, 2.0]])],
        "risk_aversion": 2.0,
        "turnover_penalty": 0.001,
        "position_cap": 0.6,
        "sector_ids": [0, 0, 1],
        "sector_caps": [1.0, 0.8],
        "item_id": "u1",
        "alpha": np.array([0.01, 0.02, -0.01]),
        "w_current": np.array([0.3, 0.3, 0.4]),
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
        "idx": 0,
        "side": "buy",
        "kind": "market",
        "submitted_idx": 0,
        "submitted_ts": 0,
        "client_id": "c",
        "order_id": 0,
        "order_ids": [0, 1],
        "position_id": 0,
        "units": 10.0,
        "slices": 3,
        "interval_ns": 60,
        "algo_id": 0,
        "instrument": 0,
        "bid_prices": np.column_stack([close - 0.5, close - 1.0]),
        "bid_sizes": np.full((N_BARS, 2), 10.0),
        "ask_prices": np.column_stack([close + 0.5, close + 1.0, close + 1.5]),
        "ask_sizes": np.full((N_BARS, 3), 5.0),
        "bids": [(99.5, 10.0), (99.0, 20.0)],
        "asks": [(100.5, 10.0)],
        "timestamp_ns": DAY,
        "data": close.copy(),
        "_open": 100.0,
        "timestamps_ns": np.arange(N_BARS, dtype=np.int64) * 30_000_000_000,
        "oi_day_high": 200.0,
        "oi_day_low": 100.0,
        "spread_pct": np.full(N_BARS, 0.1),
        "bsi_delta": np.full(N_BARS, 0.6),
        "return_1m": np.array([0.2, -0.1, 0.3, 0.0, 0.5, -0.4]),
        "buy_qty_cumulative": np.array([100.0, 150.0, 150.0, 220.0, 260.0, 300.0]),
        "sell_qty_cumulative": np.array([100.0, 100.0, 200.0, 210.0, 260.0, 330.0]),
        "instruments": [(ts, close.copy(), close + 1.0, close - 1.0, close.copy(), np.full(N_BARS, 1000.0),
                         entries.copy(), exits.copy(), 1, 1.0, "X")],
        "strategies": [(entries.copy(), exits.copy(), 1, 1.0, "s")],
        "option_prices": close - 95.0,
        "item_id": "i",
        "strategy_id": "s",
    }
    for k, leg_close in ((1, close), (2, close * 0.5 + 3.0)):
        samples.update({f"leg{k}_timestamps": ts.copy(), f"leg{k}_open": leg_close.copy(),
                        f"leg{k}_high": leg_close + 1.0, f"leg{k}_low": leg_close - 1.0,
                        f"leg{k}_close": leg_close.copy(), f"leg{k}_volume": np.full(N_BARS, 1000.0)})
    for name, value in SAMPLE_OVERRIDES.get(qualname, {}).items():  # callables build a fresh value
        samples[name] = value() if callable(value) else value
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


# Argument-free methods that consume or seal their instance: the pool keeps its instances usable.
CONSUMING = {"finish", "seal"}

# Instances that need more than their constructor to take the sample calls: a portfolio session
# with an instrument, so that `instrument=0` names one.
PREPARE = {"PortfolioSession": lambda session: session.add_instrument("X")}


def sampled_callables():
    """(ident, callable, samples, required parameters) for the functions, constructors and static
    methods whose required parameters all have a sample value."""
    for ident, cls_name, attr, kind in callables():
        if kind == "method":
            continue
        fn = unbound(cls_name, attr, kind)
        samples = sample_values(getattr(fn, "__qualname__", None))
        required = split_parameters(fn)[0]
        if all(p in samples for p in required):
            yield ident, fn, samples, required


def harvest(per_class=3):
    """Instances of the module's classes: built from sample calls, then from what their attributes
    and argument-free methods return (except the consuming ones). {class name: [instances]}."""
    pool = {}

    def add(value):
        if module_class(value):
            bucket = pool.setdefault(type(value).__name__, [])
            if len(bucket) < per_class:
                if type(value).__name__ in PREPARE:
                    PREPARE[type(value).__name__](value)
                bucket.append(value)
        elif isinstance(value, (list, tuple)):
            for v in value[:per_class]:
                add(v)
        elif isinstance(value, dict):
            for v in list(value.values())[:per_class]:
                add(v)

    for _, fn, samples, required in sampled_callables():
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
                    if (type(d).__name__ == "method_descriptor" and d.__text_signature__ == "($self)"
                            and name not in CONSUMING):
                        try:
                            add(getattr(inst, name)())
                        except Exception:  # noqa: BLE001
                            pass
    return pool

"""batch_single_backtest and batch_spread_backtest against one-by-one runs, their items, every
refusal with its text and order, and the pool around them: one-CPU affinity, a forked child, and
the interpreter lock released while the items run."""
import collections
import hashlib
import multiprocessing
import os
import threading
import warnings

import numpy as np
import pytest

import _tarnwick as tw
from conftest import run_python
from runner_cases import DAY, engine_failure, flags


def walk(n, seed=3):
    """Seeded random-walk bars: (timestamps, open, high, low, close, volume)."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    open_ = np.concatenate([[close[0]], close[:-1]])
    high = np.maximum(open_, close) * 1.002
    low = np.minimum(open_, close) * 0.998
    return np.arange(n, dtype=np.int64) * DAY, open_, high, low, close, rng.uniform(1e3, 5e3, n)


def crossover(close, fast, slow):
    """Entry and exit flags of a moving-average crossover."""
    def sma(k):
        c = np.cumsum(np.insert(close, 0, 0.0))
        out = np.full(len(close), np.nan)
        out[k - 1:] = (c[k:] - c[:-k]) / k
        return out

    above = sma(fast) > sma(slow)
    entries = np.zeros(len(close), dtype=bool)
    exits = np.zeros(len(close), dtype=bool)
    entries[1:] = above[1:] & ~above[:-1]
    exits[1:] = ~above[1:] & above[:-1]
    return entries, exits


def trade_fields(t):
    return tuple(getattr(t, name) for name in sorted(n for n, d in vars(type(t)).items()
                                                     if type(d).__name__ == "getset_descriptor"))


def fingerprint(result):
    """Everything a result holds, in a form that compares exactly (NaN equal to NaN)."""
    return (result.equity_curve().tobytes(), result.drawdown_curve().tobytes(), result.returns().tobytes(),
            repr([trade_fields(t) for t in result.trades()]), repr(result.metrics.to_dict()))


def digest(pairs):
    h = hashlib.sha256()
    for item_id, result in pairs:
        h.update(item_id.encode())
        for part in fingerprint(result):
            h.update(part if isinstance(part, bytes) else part.encode())
    return h.hexdigest()


def sweep(n=1500, count=30):
    """A moving-average sweep: uneven trade counts, both directions, some items with their own
    configuration, position sizes or instrument settings. (bars, items, serial runs' kwargs)."""
    bars = walk(n)
    items, kwargs = [], []
    for k in range(count):
        fast, slow = 2 + k % 7, 10 + (k * 13) % 60
        entries, exits = crossover(bars[4], fast, slow)
        kw = dict(direction=-1 if k % 5 == 4 else 1, weight=0.5 + k, symbol=f"S{k % 3}")
        if k % 4 == 1:
            kw["config"] = tw.BacktestConfig(initial_capital=50_000.0, fees=0.002, upon_bar_close=False)
        if k % 6 == 2:
            kw["position_sizes"] = np.linspace(0.2, 1.0, n)
        if k % 7 == 3:
            inst = tw.InstrumentConfig(lot_size=5.0)
            inst.set_fixed_stop(0.02)
            kw["instrument_config"] = inst
        items.append(tw.BatchSingleItem(f"ma{fast}x{slow}#{k}", entries, exits, **kw))
        kwargs.append((entries, exits, kw))
    return bars, items, kwargs


BATCH_CONFIG = tw.BacktestConfig(initial_capital=20_000.0, fees=0.001)


def sweep_digest():
    """Digest of the sweep's batch (run in child processes too)."""
    bars, items, _ = sweep()
    return digest(tw.batch_single_backtest(*bars, items, config=BATCH_CONFIG))


# ---------------------------------------------------------------------------------------------
# Surface


def test_signatures_docs_and_names():
    assert tw.BatchSingleItem.__text_signature__ == (
        '(item_id, entries, exits, direction=1, weight=1.0, symbol="UNKNOWN", config=None, '
        'position_sizes=None, instrument_config=None)')
    assert tw.BatchSingleItem.__doc__ == (
        "One signal set for [`batch_single_backtest`].\n\n"
        "Eagerly copies its arrays under the GIL at construction, so the item holds\n"
        "no GIL-bound types and the batch loop can release the GIL (same pattern as\n"
        "[`PyBatchSpreadItem`]).")
    assert tw.BatchSpreadItem.__text_signature__ == (
        '(strategy_id, legs_premiums, leg_configs, entries, exits, spread_type="custom", max_loss=None, '
        'target_profit=None, legs_open_premiums=None)')
    assert tw.BatchSpreadItem.__doc__ == "A single spread backtest item for batch execution."
    assert tw.batch_single_backtest.__text_signature__ == (
        "(timestamps, open, high, low, close, volume, items, config=None)")
    assert tw.batch_spread_backtest.__text_signature__ == "(timestamps, underlying_close, items, config=None)"
    single = tw.batch_single_backtest.__doc__.split("\n\n")
    assert single[0] == "Run many single-instrument backtests over one price series, in parallel."
    assert len(single) == 3 and "(item_id, BacktestResult)" in single[2]
    spread = tw.batch_spread_backtest.__doc__.split("\n\n")
    assert len(spread) == 3 and "(strategy_id, BacktestResult)" in spread[2]
    names = tw.__all__
    i = names.index("BatchSpreadItem")
    assert names[i:i + 4] == ["BatchSpreadItem", "batch_spread_backtest", "BatchSingleItem", "batch_single_backtest"]
    assert names.index("resolve_atr_period") < i


def attribute_names(cls):
    return [n for n, d in vars(cls).items() if type(d).__name__ == "getset_descriptor"]


def test_attributes_in_declared_order_with_their_docs():
    assert attribute_names(tw.BatchSingleItem) == ["item_id", "direction", "weight", "symbol"]
    assert attribute_names(tw.BatchSpreadItem) == ["strategy_id", "spread_type", "max_loss", "target_profit"]
    assert tw.BatchSingleItem.item_id.__doc__ == "Caller's label for this run; returned alongside its result."
    assert tw.BatchSingleItem.weight.__doc__ is None


E3, X3 = flags(3, [0]), flags(3, [2])


def test_single_item_attributes_read_and_set():
    item = tw.BatchSingleItem("a", E3, X3)
    assert (item.item_id, item.direction, item.weight, item.symbol) == ("a", 1, 1.0, "UNKNOWN")
    item.item_id, item.direction, item.weight, item.symbol = "b", 2, 0.25, "XYZ"
    assert (item.item_id, item.direction, item.weight, item.symbol) == ("b", 2, 0.25, "XYZ")
    item.direction = -(2 ** 31)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        item.direction = 2 ** 31
    with pytest.raises(TypeError):
        item.symbol = 3
    assert (item.direction, item.symbol) == (-(2 ** 31), "XYZ")


def test_spread_item_attributes_read_and_set():
    item = tw.BatchSpreadItem("s", [np.ones(3)], [("X", 1.0, 1, 1)], E3, X3)
    assert (item.strategy_id, item.spread_type, item.max_loss, item.target_profit) == ("s", "custom", None, None)
    item.spread_type = "no such kind"  # stored as given
    item.max_loss, item.target_profit = 100.0, 5
    assert (item.spread_type, item.max_loss, item.target_profit) == ("no such kind", 100.0, 5.0)
    item.max_loss = None
    assert item.max_loss is None


@pytest.mark.parametrize("cls,args,attr", [
    (tw.BatchSingleItem, ("a", E3, X3), "weight"),
    (tw.BatchSingleItem, ("a", E3, X3), "item_id"),
    (tw.BatchSpreadItem, ("s", [np.ones(3)], [("CE", 1.0, 1, 1)], E3, X3), "max_loss"),
    (tw.BatchSpreadItem, ("s", [np.ones(3)], [("CE", 1.0, 1, 1)], E3, X3), "strategy_id"),
])
def test_attributes_cannot_be_deleted(cls, args, attr):
    item = cls(*args)
    before = getattr(item, attr)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(item, attr)
    assert getattr(item, attr) == before


@pytest.mark.parametrize("build,message", [
    (lambda: tw.BatchSingleItem("a", np.zeros(3, dtype=np.int8), X3),
     "argument 'entries': type mismatch:\n from=int8, to=bool"),
    (lambda: tw.BatchSingleItem("a", E3, X3, direction=1.0), "^argument 'direction': "),
    (lambda: tw.BatchSingleItem("a", E3, X3, config=tw.InstrumentConfig()),
     "argument 'config': 'InstrumentConfig' object cannot be converted to 'BacktestConfig'"),
    (lambda: tw.BatchSpreadItem("s", [np.ones(3)], [["CE", 1.0, 1, 1]], E3, X3),
     "argument 'leg_configs': 'list' object cannot be converted to 'PyTuple'"),
    (lambda: tw.BatchSpreadItem("s", np.ones(3), [("CE", 1.0, 1, 1)], E3, X3), "^argument 'legs_premiums': "),
    (lambda: tw.BatchSpreadItem("s", [np.ones(3)], [("CE", 1.0, 1, -1)], E3, X3), None),
])
def test_constructor_conversion_errors(build, message):
    if message is None:  # a negative quantity: OverflowError, not rewrapped
        with pytest.raises(OverflowError):
            build()
        return
    with pytest.raises(TypeError, match=message if message.startswith("^") else None) as e:
        build()
    if not message.startswith("^"):
        assert str(e.value) == message


def test_constructors_copy_arrays_and_refuse_strided_ones():
    entries = flags(4, [0])
    premiums = np.array([1.0, 2.0, 3.0, 4.0])
    single = tw.BatchSingleItem("a", entries, flags(4, [2]))
    spread = tw.BatchSpreadItem("s", [premiums], [("CE", 1.0, 1, 1)], entries, flags(4, [2]))
    entries[:] = False  # the items keep their own copies
    premiums[:] = 0.0
    bars = walk(4)
    (_, r), = tw.batch_single_backtest(*bars, [single])
    assert len(r.trades()) == 1
    (_, s), = tw.batch_spread_backtest(bars[0], bars[4], [spread], config=tw.BacktestConfig(fees=0.0))
    assert s.trades()[0].entry_price == 1.0
    strided = flags(8, [0])[::2]
    assert engine_failure(lambda: tw.BatchSingleItem("a", strided, E3)).startswith("unexpected error value")
    assert engine_failure(lambda: tw.BatchSpreadItem("s", [np.ones(8)[::2]], [], E3, X3)).startswith(
        "unexpected error value")


# ---------------------------------------------------------------------------------------------
# Single batches against one-by-one runs


def test_batch_equals_one_by_one_runs_in_input_order():
    bars, items, kwargs = sweep()
    items.append(items[4])  # the same item twice
    kwargs.append(kwargs[4])
    got = tw.batch_single_backtest(*bars, items, config=BATCH_CONFIG)
    assert [item_id for item_id, _ in got] == [item.item_id for item in items]
    trade_counts = set()
    for (item_id, result), (entries, exits, kw) in zip(got, kwargs):
        kw = dict(kw)
        kw.setdefault("config", BATCH_CONFIG)
        want = tw.run_single_backtest(*bars, entries, exits, **kw)
        assert type(result) is tw.BacktestResult
        assert fingerprint(result) == fingerprint(want), item_id
        trade_counts.add(len(want.trades()))
    assert len(trade_counts) > 5  # uneven items


def test_own_batch_and_default_configuration():
    bars = walk(60)
    entries, exits = crossover(bars[4], 3, 9)
    own = tw.BacktestConfig(initial_capital=7_000.0, fees=0.0)
    batch_cfg = tw.BacktestConfig(initial_capital=3_000.0, fees=0.01)
    with_own = tw.BatchSingleItem("own", entries, exits, config=own)
    plain = tw.BatchSingleItem("plain", entries, exits)
    (_, a), (_, b) = tw.batch_single_backtest(*bars, [with_own, plain], config=batch_cfg)
    (_, c), = tw.batch_single_backtest(*bars, [plain])
    assert fingerprint(a) == fingerprint(tw.run_single_backtest(*bars, entries, exits, config=own))
    assert fingerprint(b) == fingerprint(tw.run_single_backtest(*bars, entries, exits, config=batch_cfg))
    assert fingerprint(c) == fingerprint(tw.run_single_backtest(*bars, entries, exits, config=tw.BacktestConfig()))
    starts = (a.metrics.start_value, b.metrics.start_value, c.metrics.start_value)
    assert starts == (7_000.0, 3_000.0, 100_000.0)


def test_items_are_snapshots_and_reusable():
    bars = walk(50)
    entries, exits = crossover(bars[4], 2, 7)
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0)
    item = tw.BatchSingleItem("x", entries, exits, config=config)
    config.initial_capital = 9_999.0  # after construction: not seen by the item
    (_, first), = tw.batch_single_backtest(*bars, [item])
    assert first.metrics.start_value == 1_000.0
    item.direction = -1
    item.item_id = "y"
    (i1, r1), (i2, r2) = tw.batch_single_backtest(*bars, [item, item])
    assert (i1, i2) == ("y", "y") and fingerprint(r1) == fingerprint(r2)
    assert r1.trades()[0].direction == -1
    assert first.trades()[0].direction == 1  # an earlier result is unchanged


def test_symbol_weight_and_result_types():
    bars = walk(30)
    entries, exits = crossover(bars[4], 2, 5)
    out = tw.batch_single_backtest(*bars, [tw.BatchSingleItem("a", entries, exits, weight=0.1, symbol="NIFTY")])
    assert type(out) is list and type(out[0]) is tuple and len(out[0]) == 2
    item_id, result = out[0]
    assert type(item_id) is str and {t.symbol for t in result.trades()} == {"NIFTY"}
    assert fingerprint(result) == fingerprint(tw.run_single_backtest(*bars, entries, exits, symbol="NIFTY"))


def test_empty_items_and_zero_bars():
    bars = walk(5)
    assert tw.batch_single_backtest(*bars, []) == []
    assert tw.batch_single_backtest(*bars, ()) == []
    assert tw.batch_spread_backtest(bars[0], bars[4], []) == []
    empty = [np.array([], dtype=np.int64)] + [np.array([])] * 5
    none = np.array([], dtype=bool)
    (_, r), = tw.batch_single_backtest(*empty, [tw.BatchSingleItem("e", none, none)])
    assert len(r.equity_curve()) == 0 and r.trades() == []


# ---------------------------------------------------------------------------------------------
# Single batch refusals


def single_item(item_id="x", n=10, exits_n=None, sizes_n=None, direction=1):
    kw = {"direction": direction}
    if sizes_n is not None:
        kw["position_sizes"] = np.ones(sizes_n)
    return tw.BatchSingleItem(item_id, np.zeros(n, dtype=bool), np.zeros(n if exits_n is None else exits_n,
                                                                            dtype=bool), **kw)


@pytest.mark.parametrize("item,message", [
    (single_item(exits_n=9), "item 'x': entries (10) and exits (9) must match the shared price series length (10)"),
    (single_item(n=11, direction=7), "item 'x': entries (11) and exits (11) must match the shared price series "
                                     "length (10)"),
    (single_item(sizes_n=11, direction=0), "item 'x': position_sizes (11) must match the shared price series "
                                           "length (10)"),
    (single_item(sizes_n=10, direction=2), "item 'x': direction must be 1 (long) or -1 (short), got 2"),
    (single_item(direction=0), "item 'x': direction must be 1 (long) or -1 (short), got 0"),
])
def test_item_checks_and_their_order(item, message):
    with pytest.raises(ValueError) as e:
        tw.batch_single_backtest(*walk(10), [single_item("ok"), item])
    assert str(e.value) == message


def test_first_failing_item_in_input_order_and_nothing_runs():
    bad_b = single_item("b", direction=-5)
    bad_c = single_item("c", exits_n=3)
    config = tw.BacktestConfig()
    with pytest.raises(ValueError, match="^item 'b': direction"):
        tw.batch_single_backtest(*walk(10), [single_item("a"), bad_b, bad_c], config=config)
    config.fees = 0.0  # the failed call released its borrow


def test_direction_set_through_the_setter_is_refused_by_the_batch():
    item = single_item()
    item.direction = 2
    with pytest.raises(ValueError, match=r"^item 'x': direction must be 1 \(long\) or -1 \(short\), got 2$"):
        tw.batch_single_backtest(*walk(10), [item])


@pytest.mark.parametrize("short", ["timestamps", "open", "high", "low", "volume"])
def test_a_failing_job_raises_after_the_map(short):
    bars = list(walk(12))
    index = ["timestamps", "open", "high", "low", "close", "volume"].index(short)
    bars[index] = bars[index][:-1].copy()
    items = [single_item(f"i{k}", n=12) for k in range(9)]
    with pytest.raises(ValueError) as e:
        tw.batch_single_backtest(*bars, items)
    assert str(e.value) == f"{short} has 11 values but close has 12; every bar input needs one value per bar"


def test_argument_errors():
    bars = walk(4)
    item = single_item(n=4)
    with pytest.raises(TypeError, match="^argument 'items': "):
        tw.batch_single_backtest(*bars, "items")
    spread = tw.BatchSpreadItem("s", [np.ones(4)], [("CE", 1.0, 1, 1)], flags(4, []), flags(4, []))
    with pytest.raises(TypeError) as e:
        tw.batch_single_backtest(*bars, [item, spread])
    assert str(e.value) == "argument 'items': 'BatchSpreadItem' object cannot be converted to 'BatchSingleItem'"
    with pytest.raises(TypeError) as e:
        tw.batch_spread_backtest(bars[0], bars[4], [spread, item])
    assert str(e.value) == "argument 'items': 'BatchSingleItem' object cannot be converted to 'BatchSpreadItem'"
    with pytest.raises(TypeError, match="^argument 'items': "):
        tw.batch_single_backtest(*bars, iter([item]))
    with pytest.raises(TypeError, match="^argument 'config': "):
        tw.batch_single_backtest(*bars, [item], config=tw.InstrumentConfig())
    with pytest.raises(TypeError, match="^batch_single_backtest\\(\\) missing 1 required positional argument: "
                                        "'items'$"):
        tw.batch_single_backtest(*bars)
    strided = np.repeat(bars[4], 2)[::2]
    assert engine_failure(lambda: tw.batch_single_backtest(*bars[:4], strided, bars[5], [item])).startswith(
        "numpy array must be contiguous")
    assert engine_failure(lambda: tw.batch_spread_backtest(np.repeat(bars[0], 2)[::2], bars[4], [spread])
                          ).startswith("unexpected error value")


# ---------------------------------------------------------------------------------------------
# Spread batches

N_SPREAD = 8
TS = np.arange(N_SPREAD, dtype=np.int64) * DAY
CALL = np.array([10.0, 11.0, 13.0, 12.0, 15.0, 14.0, 16.0, 17.0])
PUT = np.array([8.0, 7.5, 7.0, 7.2, 6.0, 6.5, 5.5, 5.0])
CALL_OPEN = CALL - 0.5
PUT_OPEN = PUT + 0.25


def spread_cases():
    """(item kwargs, run_spread_backtest kwargs) pairs of differing spreads."""
    legs = [("ce", 100.0, 1, 2), ("Put", 95.0, -1, 1)]
    e, x = flags(N_SPREAD, [1, 5]), flags(N_SPREAD, [3, 7])
    return [
        dict(legs_premiums=[CALL, PUT], leg_configs=legs, entries=e, exits=x),
        dict(legs_premiums=[CALL, PUT], leg_configs=legs, entries=e, exits=x, spread_type="Straddle",
             max_loss=1.0),
        dict(legs_premiums=[PUT], leg_configs=[("P", 95.0, 3, 1)], entries=flags(N_SPREAD, [0]),
             exits=flags(N_SPREAD, [6]), target_profit=2.0),
        dict(legs_premiums=[CALL, PUT], leg_configs=legs, entries=e, exits=x,
             legs_open_premiums=[CALL_OPEN, PUT_OPEN]),
    ]


@pytest.mark.parametrize("config", [None, tw.BacktestConfig(initial_capital=5_000.0, fees=0.01,
                                                             upon_bar_close=False)])
def test_spread_batch_equals_the_spread_runner(config):
    cases = spread_cases()
    items = [tw.BatchSpreadItem(f"s{k}", **kw) for k, kw in enumerate(cases)]
    got = tw.batch_spread_backtest(TS, CALL, items + items[:1], config=config)
    assert [sid for sid, _ in got] == ["s0", "s1", "s2", "s3", "s0"]
    for (sid, result), kw in zip(got, cases + cases[:1]):
        want = tw.run_spread_backtest(TS, CALL, kw["legs_premiums"], kw["leg_configs"], kw["entries"], kw["exits"],
                                      config=config, **{k: v for k, v in kw.items() if k not in (
                                          "legs_premiums", "leg_configs", "entries", "exits")})
        assert fingerprint(result) == fingerprint(want), sid
        assert len(want.trades()) > 0


@pytest.mark.parametrize("option_type,right_ok", [("ce", True), ("Put", True), ("CALL", True), ("x", False)])
def test_option_types_are_checked_only_by_the_batch(option_type, right_ok):
    item = tw.BatchSpreadItem("s", [CALL], [(option_type, 100.0, 1, 1)], flags(N_SPREAD, [1]), flags(N_SPREAD, [3]))
    if right_ok:
        (_, r), = tw.batch_spread_backtest(TS, CALL, [item])
        assert len(r.trades()) == 1
        return
    with pytest.raises(ValueError) as e:
        tw.batch_spread_backtest(TS, CALL, [item])
    assert str(e.value) == ('unknown option type "x" for the leg at strike 100; expected CE/CALL/C or PE/PUT/P '
                            '(case-insensitive).')


def test_unknown_option_type_quotes_escapes_and_the_strike():
    item = tw.BatchSpreadItem("s", [CALL], [('a"b\\', 102.5, 1, 1)], flags(N_SPREAD, []), flags(N_SPREAD, []))
    with pytest.raises(ValueError) as e:
        tw.batch_spread_backtest(TS, CALL, [item])
    assert str(e.value) == ('unknown option type "a\\"b\\\\" for the leg at strike 102.5; expected CE/CALL/C or '
                            'PE/PUT/P (case-insensitive).')


def spread_item(item_id="x", premiums=(CALL, PUT), legs=2, entries_n=N_SPREAD, exits_n=N_SPREAD, open_premiums=None):
    return tw.BatchSpreadItem(item_id, list(premiums), [("CE", 100.0, 1, 1)] * legs, np.zeros(entries_n, dtype=bool),
                              np.zeros(exits_n, dtype=bool), legs_open_premiums=open_premiums)


@pytest.mark.parametrize("item,message", [
    (spread_item(legs=3), "item 'x': leg_configs has 3 legs but legs_premiums has 2 series; each leg needs its own "
                          "premium series"),
    (spread_item(premiums=(CALL, PUT[:3])), "item 'x': legs_premiums[1] has 3 values but timestamps has 8; every "
                                            "premium series needs one value per bar"),
    (spread_item(premiums=(CALL, np.append(PUT, 1.0))), "item 'x': legs_premiums[1] has 9 values but timestamps "
                                                        "has 8; every premium series needs one value per bar"),
    (spread_item(open_premiums=[CALL_OPEN]), "item 'x': legs_open_premiums must mirror legs_premiums exactly -- "
                                             "same number of legs, same number of bars per leg"),
    (spread_item(open_premiums=[CALL_OPEN, PUT_OPEN[:4]], legs=3), "item 'x': legs_open_premiums must mirror "
     "legs_premiums exactly -- same number of legs, same number of bars per leg"),
    (spread_item(exits_n=5, legs=3), "item 'x': exits has 5 values but timestamps has 8; every bar needs its own "
                                     "flag"),
    (spread_item(entries_n=2, exits_n=2), "item 'x': entries has 2 values but timestamps has 8; every bar needs its "
                                          "own flag"),
])
def test_spread_shape_refusals(item, message):
    with pytest.raises(ValueError) as e:
        tw.batch_spread_backtest(TS, CALL, [spread_item("ok"), item])
    assert str(e.value) == message


def test_option_types_of_all_items_come_before_shapes():
    misfit = spread_item("a", legs=3)
    bad_type = tw.BatchSpreadItem("b", [CALL], [("Z", 90.0, 1, 1)], flags(N_SPREAD, []), flags(N_SPREAD, []))
    with pytest.raises(ValueError, match='^unknown option type "Z" for the leg at strike 90;'):
        tw.batch_spread_backtest(TS, CALL, [misfit, bad_type])
    with pytest.raises(ValueError, match="^item 'a': leg_configs has 3 legs"):
        tw.batch_spread_backtest(TS, CALL, [misfit, spread_item("c", legs=1)])


def test_longer_flags_are_accepted():
    item = tw.BatchSpreadItem("s", [CALL], [("CE", 100.0, 1, 1)], flags(N_SPREAD + 3, [1]),
                              flags(N_SPREAD + 2, [3]))
    (_, r), = tw.batch_spread_backtest(TS, CALL, [item], config=tw.BacktestConfig(fees=0.0))
    assert [(t.entry_idx, t.exit_idx) for t in r.trades()] == [(1, 3)]


# ---------------------------------------------------------------------------------------------
# The pool: affinity, fork, the interpreter lock


def test_same_results_under_a_one_cpu_affinity_mask():
    here = os.path.dirname(os.path.abspath(__file__))
    cpu = min(os.sched_getaffinity(0))
    # The mask is set before the module's first use, so the child's pool has one worker.
    out = run_python(f"import os, sys; os.sched_setaffinity(0, {{{cpu}}}); sys.path.insert(0, {here!r}); "
                     "import test_batch as t; print(len(os.sched_getaffinity(0)), t.sweep_digest())")
    assert out.returncode == 0, out.stderr
    cpus, child_digest = out.stdout.split()
    assert cpus == "1"
    bars, items, kwargs = sweep()
    serial = []
    for item, (entries, exits, kw) in zip(items, kwargs):
        kw = dict(kw)
        kw.setdefault("config", BATCH_CONFIG)
        serial.append((item.item_id, tw.run_single_backtest(*bars, entries, exits, **kw)))
    assert child_digest == sweep_digest() == digest(serial)


def _child_batch(queue):
    queue.put(sweep_digest())


def run_in_fork_child():
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
        child = ctx.Process(target=_child_batch, args=(queue,))
        child.start()
    got = queue.get(timeout=300)
    child.join(timeout=300)
    assert child.exitcode == 0
    return got


def test_batch_in_a_fork_child_after_the_parent_used_the_pool():
    parent = sweep_digest()  # the parent's pool now has its threads
    assert run_in_fork_child() == parent
    assert sweep_digest() == parent  # and the parent's pool still works


def long_batch():
    bars = walk(20_000, seed=11)
    items = [tw.BatchSingleItem(f"i{k}", *crossover(bars[4], 2 + k % 5, 20 + k)) for k in range(64)]
    return bars, items


def run_until_borrowed_seen(work, config, on_seen):
    """Runs `work` in a thread until this thread, polling `config`, sees the call's borrow of it (so
    it ran Python code while the call was inside); then calls on_seen() at that moment."""
    stop = threading.Event()
    done = []

    def runner():
        while not stop.is_set():
            work()
        done.append(True)

    t = threading.Thread(target=runner)
    t.start()
    seen = None
    try:
        for _ in range(10_000_000):
            try:
                config.fees = config.fees  # refused while the batch holds its borrow
            except RuntimeError as e:
                seen = str(e)
                on_seen()
                break
    finally:
        stop.set()
        t.join()
    return seen


def test_the_interpreter_lock_is_released_while_items_run():
    bars, items = long_batch()
    config = tw.BacktestConfig()

    def curves():
        return [(i, r.equity_curve().tobytes()) for i, r in tw.batch_single_backtest(*bars, items, config=config)]

    expected = curves()
    last = collections.deque(maxlen=1)
    seen = run_until_borrowed_seen(lambda: last.append(curves()), config, lambda: None)
    assert seen == "Already borrowed"
    assert last[0] == expected


def test_items_can_be_changed_while_a_batch_holding_them_runs():
    bars, items = long_batch()
    config = tw.BacktestConfig()
    ids = [item.item_id for item in items]
    seen_ids = []

    def change_items():  # the batch copied its items at its start and keeps no borrow of them
        items[0].item_id, items[0].direction, items[0].weight = "changed", -1, 3.0

    seen = run_until_borrowed_seen(
        lambda: seen_ids.append([i for i, _ in tw.batch_single_backtest(*bars, items, config=config)]), config,
        change_items)
    assert seen == "Already borrowed"
    assert (items[0].item_id, items[0].direction, items[0].weight) == ("changed", -1, 3.0)
    # Every batch saw one whole snapshot: the one in flight kept the old id.
    assert seen_ids[0] == ids and all(got[1:] == ids[1:] and got[0] in (ids[0], "changed") for got in seen_ids)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe: a child forked while pool threads "
                           "allocate waits forever on their lock")
def test_fork_while_another_thread_runs_a_batch():
    bars, items = long_batch()
    config = tw.BacktestConfig()
    forked = []
    seen = run_until_borrowed_seen(lambda: tw.batch_single_backtest(*bars, items, config=config), config,
                                   lambda: forked.append(run_in_fork_child()))
    assert seen == "Already borrowed"
    assert forked == [sweep_digest()]

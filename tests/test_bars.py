"""Bar aggregation: BarAggregator, aggregate_bars and bars_from_ticks."""
import math

import numpy as np
import pytest

import _tarnwick as tw

IST = 19_800_000_000_000
MIN = 60_000_000_000
NaN = float("nan")
INF = float("inf")

# Every unit word with a step that makes several bars from the sample data below.
UNIT_STEPS = [
    ("ms", 90_000), ("millisecond", 45_000), ("s", 40), ("sec", 100), ("second", 75), ("m", 2), ("min", 1),
    ("minute", 3), ("h", 1), ("hour", 1), ("d", 1), ("day", 1), ("w", 1), ("week", 1), ("month", 1),
    ("y", 1), ("year", 1), ("tick", 7), ("volume", 300), ("value", 30_000), ("renko", 2),
    ("tick_imbalance", 5), ("tick_runs", 9), ("volume_imbalance", 200), ("volume_runs", 300),
    ("value_imbalance", 5_000), ("value_runs", 30_000),
]


def ns(text):
    return int(np.datetime64(text, "ns").astype(np.int64))


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    return info.value


def sample_rows(n=600, seed=3, gap_s=(7, 180)):
    """A random walk with some NaN extremes; timestamps ascending by `gap_s` seconds."""
    rng = np.random.default_rng(seed)
    ts = ns("2024-01-01T03:45") + np.cumsum(rng.integers(*gap_s, n)) * 1_000_000_000
    close = 100 + np.cumsum(rng.uniform(-4, 4, n))
    open_ = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(open_, close) + 0.5
    low = np.minimum(open_, close) - 0.5
    high[3::17] = NaN
    low[5::19] = NaN
    volume = rng.integers(1, 50, n).astype(np.float64)
    return ts.astype(np.int64), open_, high, low, close, volume


def stream(agg, rows):
    """The same rows through a BarAggregator, draining next_pending after each push, then flush."""
    bars = []
    for row in zip(*rows):
        for bar in [agg.push_bar(int(row[0]), *map(float, row[1:]))]:
            while bar is not None:
                bars.append(bar)
                bar = agg.next_pending()
    bar = agg.flush()
    if bar is not None:
        bars.append(bar)
    return bars


def columns(bars):
    return tuple(np.array([b[k] for b in bars], dtype=np.int64 if k == 0 else np.float64) for k in range(6))


def assert_same(got, want):
    assert len(got) == 6
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


# ---------------------------------------------------------------------------------------------
# BarAggregator construction.

@pytest.mark.parametrize("word, step", UNIT_STEPS)
def test_unit_word_and_step_read_back_as_passed(word, step):
    agg = tw.BarAggregator(step, word)
    assert agg.unit == word and type(agg.unit) is str
    assert agg.step == step and type(agg.step) is int


@pytest.mark.parametrize("args, exc, text", [
    ((0, "bogus"), ValueError, 'unknown aggregation unit "bogus"'),  # the unit comes before the step
    ((0, "m"), ValueError, "aggregation step must be >= 1"),
    ((1, "M"), ValueError, 'unknown aggregation unit "M"'),
    ((1, "Minute"), ValueError, 'unknown aggregation unit "Minute"'),
    ((1, "minutes"), ValueError, 'unknown aggregation unit "minutes"'),
    ((1, "Month"), ValueError, 'unknown aggregation unit "Month"'),
    ((1, ""), ValueError, 'unknown aggregation unit ""'),
    ((1, 'a"b\\c\t\r\n\x00\x01\x85'), ValueError, 'unknown aggregation unit "a\\"b\\\\c\\t\\r\\n\\0\\u{1}\\u{85}"'),
    ((-1, "m"), OverflowError, None),
    ((2**32, "m"), OverflowError, None),
    ((1, "m", 2**63), OverflowError, None),
    ((10, "renko", 0, INF), ValueError, "invalid builder parameter: brick_size must be finite and > 0"),
    ((0, "renko", 0, INF), ValueError, "aggregation step must be >= 1"),
    ((153_722_868, "m"), ValueError,
     "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"),
    ((15_251, "week"), ValueError,
     "invalid builder parameter: time window exceeds the signed 64-bit nanosecond range"),
])
def test_construction_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        tw.BarAggregator(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def quoted(text):
    """The escaped debug form of a text, printability as Python's str.isprintable decides it."""
    named = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    return '"' + "".join(named.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}") for c in text) + '"'


@pytest.mark.parametrize("text, shown", [
    ("\u00a0", '"\\u{a0}"'),           # no-break space
    ("m\u200b", '"m\\u{200b}"'),       # zero-width space
    ("\u2028\ufeff\ue000", '"\\u{2028}\\u{feff}\\u{e000}"'),
    ("\u00e9\u0301\u20b9\U0001f600", '"\u00e9\u0301\u20b9\U0001f600"'),  # printable: unchanged
])
def test_unknown_unit_escapes_non_printable_characters(text, shown):
    raises(ValueError, "unknown aggregation unit " + shown, tw.BarAggregator, 1, text)


def test_unknown_unit_quoting_over_every_code_point():
    import unicodedata
    if unicodedata.unidata_version != "15.1.0":
        pytest.skip("the escape table follows Unicode 15.1.0")
    chars = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    for k in range(0, len(chars), 8192):
        text = "".join(chars[k:k + 8192])
        raises(ValueError, "unknown aggregation unit " + quoted(text), tw.BarAggregator, 1, text)


@pytest.mark.parametrize("kwargs, prefix", [
    ({"step": "5", "unit": "m"}, "argument 'step': "),
    ({"step": 5.0, "unit": "m"}, "argument 'step': "),
    ({"step": 5, "unit": b"m"}, "argument 'unit': "),
    ({"step": 5, "unit": None}, "argument 'unit': "),
    ({"step": 5, "unit": "m", "tz_offset_ns": 1.5}, "argument 'tz_offset_ns': "),
    ({"step": 5, "unit": "m", "brick_size": "x"}, "argument 'brick_size': "),
])
def test_conversion_type_errors_name_the_argument(kwargs, prefix):
    with pytest.raises(TypeError) as info:
        tw.BarAggregator(**kwargs)
    assert str(info.value).startswith(prefix)


def test_largest_windows_and_infinite_brick_elsewhere_are_accepted():
    assert tw.BarAggregator(153_722_867, "m").step == 153_722_867
    assert tw.BarAggregator(2**32 - 1, "s").step == 2**32 - 1
    assert tw.BarAggregator(10, "m", brick_size=INF).unit == "m"  # brick_size only matters to Renko
    assert tw.BarAggregator(1, "tick", tz_offset_ns=-(2**63), brick_size=INF).step == 1


class Floatish:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


@pytest.mark.parametrize("brick_size, brick", [
    (0.0, 10.0), (0.5, 0.5), (-1.0, 10.0), (NaN, 10.0), (-INF, 10.0), (Floatish(2.5), 2.5), (3, 3.0),
])
def test_renko_brick_size_or_step(brick_size, brick):
    agg = tw.BarAggregator(10, "renko", brick_size=brick_size)
    assert agg.push_trade(1, 990.0, 1.0) is None  # anchors on the grid (990 is on every grid here)
    bar = agg.push_trade(2, 990.0 + brick, 2.0)
    assert bar == (2, 990.0, 990.0 + brick, 990.0, 990.0 + brick, 2.0)


# ---------------------------------------------------------------------------------------------
# Streaming.

def test_five_minute_bars_stamped_with_window_ends():
    agg = tw.BarAggregator(5, "m")
    t = ns("2024-03-04T09:00")
    assert agg.push_bar(t, 10, 12, 9, 11, 100) is None
    assert agg.push_bar(t + 5 * MIN - 1_000_000, 11.0, 13.0, 10.0, 12.0, 50.0) is None
    bar = agg.push_bar(t + 5 * MIN, 12.0, 12.5, 11.5, 12.2, 7.0)
    assert bar == (t + 5 * MIN, 10.0, 13.0, 9.0, 12.0, 150.0)
    assert [type(x) for x in bar] == [int, float, float, float, float, float]
    assert agg.next_pending() is None
    assert agg.flush() == (t + 10 * MIN, 12.0, 12.5, 11.5, 12.2, 7.0)
    assert agg.flush() is None
    # Pushing after a flush starts afresh.
    assert agg.push_trade(t, 5.0, 1.0) is None
    assert agg.flush() == (t + 5 * MIN, 5.0, 5.0, 5.0, 5.0, 1.0)


@pytest.mark.parametrize("unit, step, offset, first, second, stamp", [
    ("d", 1, IST, "2024-01-01T18:29:59", "2024-01-01T18:30:00", "2024-01-01T18:30"),
    ("w", 1, 0, "2024-01-03T12:00", "2024-01-04T00:00", "2024-01-04T00:00"),  # weeks start on Thursday
    ("month", 3, IST, "2024-02-10", "2024-03-31T18:30", "2024-03-31T18:30"),  # April 1 in IST
    ("y", 1, IST, "2023-12-31T18:29:59", "2023-12-31T18:30", "2023-12-31T18:30"),
    ("m", 1, 0, "1969-12-31T23:59:30", "1970-01-01T00:00:30", "1970-01-01T00:00"),  # floor before 1970
])
def test_window_boundaries(unit, step, offset, first, second, stamp):
    agg = tw.BarAggregator(step, unit, offset)
    assert agg.push_trade(ns(first), 10.0, 2.0) is None
    assert agg.push_trade(ns(second), 11.0, 3.0) == (ns(stamp), 10.0, 10.0, 10.0, 10.0, 2.0)


def test_out_of_order_record_opens_its_own_window():
    agg = tw.BarAggregator(1, "m")
    t = ns("2024-05-06T10:01")
    assert agg.push_trade(t, 100.0, 1.0) is None
    assert agg.push_trade(t - MIN, 99.0, 2.0) == (t + MIN, 100.0, 100.0, 100.0, 100.0, 1.0)
    assert agg.flush() == (t, 99.0, 99.0, 99.0, 99.0, 2.0)


def renko_closes(form, prices, brick, step=1):
    """The closes of the Renko bricks of `prices` (one record a second), from the streaming form
    drained after every push or from one of the array forms."""
    ts = np.arange(len(prices), dtype=np.int64)
    p = np.array(prices, dtype=np.float64)
    if form == "BarAggregator":
        agg = tw.BarAggregator(step, "renko", brick_size=brick)
        bars = []
        for t, x in zip(ts.tolist(), prices):
            bar = agg.push_trade(t, x, 1.0)
            bars += [bar] if bar else []
            while (pending := agg.next_pending()) is not None:
                bars.append(pending)
        return [b[4] for b in bars]
    if form == "aggregate_bars":
        return tw.aggregate_bars(ts, p, p, p, p, np.ones(len(p)), step, "renko", brick_size=brick)[4].tolist()
    return tw.bars_from_ticks(ts, p, np.ones(len(p)), np.ones(len(p)), step, "renko", brick_size=brick)[4].tolist()


def steps(start, stop, brick):
    """Brick closes from start (excluded) towards stop (included)."""
    k = round(abs(stop - start) / brick)
    sign = 1.0 if stop > start else -1.0
    return [start + sign * brick * (i + 1) for i in range(k)]


@pytest.mark.parametrize("form", ["BarAggregator", "aggregate_bars", "bars_from_ticks"])
@pytest.mark.parametrize("prices, brick, want", [
    # 10,000 bricks in one push is the most: all made, the anchor at the last brick's close.
    ([1.0, 10_001.5, 10_002.0], 1.0, steps(1.0, 10_001.0, 1.0) + [10_002.0]),
    # 10,001: the first 10,000, then the anchor snaps to 10,002 (the grid at or below 10,002.5), so the
    # next brick runs from 10,002 to 10,003 and 10,001 to 10,002 is a hole.
    ([1.0, 10_002.5, 10_003.0], 1.0, steps(1.0, 10_001.0, 1.0) + [10_003.0]),
    # Down 12,345 bricks of 0.5 from 10,000 to 3,827.3: 10,000 of them to 5,000, the anchor snaps to
    # 3,827 (at or below the price, though the move is down), and 3,826.3 makes one brick 3,827 -> 3,826.5.
    ([10_000.0, 3_827.3, 3_826.3], 0.5, steps(10_000.0, 5_000.0, 0.5) + [3_826.5]),
])
def test_renko_makes_at_most_ten_thousand_bricks_a_push_and_snaps_the_anchor(form, prices, brick, want):
    assert renko_closes(form, prices, brick) == want


@pytest.mark.parametrize("form", ["BarAggregator", "aggregate_bars", "bars_from_ticks"])
@pytest.mark.parametrize("brick", [0.0, -1.0, NaN, -INF])
def test_renko_brick_size_not_above_zero_runs_as_the_step_in_every_form(form, brick):
    # A step of 10: from 990 to 1,021 three bricks of 10, as brick_size=10 makes them.
    assert renko_closes(form, [990.0, 1_021.0], brick, step=10) == renko_closes(form, [990.0, 1_021.0], 10.0) == [
        1_000.0, 1_010.0, 1_020.0]
    with pytest.raises(ValueError, match="^invalid builder parameter: brick_size must be finite and > 0$"):
        renko_closes(form, [990.0, 1_021.0], INF, step=10)


@pytest.mark.parametrize("drain", ["next_pending", "flush"])
def test_renko_bricks_held_back_and_drained(drain):
    agg = tw.BarAggregator(1, "renko")
    assert agg.push_trade(1, 100.4, 5.0) is None
    assert agg.push_trade(2, 103.2, 7.0) == (2, 100.0, 101.0, 100.0, 101.0, 0.0)
    take = getattr(agg, drain)
    assert take() == (2, 101.0, 102.0, 101.0, 102.0, 0.0)
    assert take() == (2, 102.0, 103.0, 102.0, 103.0, 7.0)
    assert take() is None
    assert agg.push_trade(3, 102.5, 1.0) is None
    assert agg.push_trade(4, 101.9, 2.0) == (4, 103.0, 103.0, 102.0, 102.0, 2.0)


@pytest.mark.parametrize("form", ["BarAggregator", "aggregate_bars", "bars_from_ticks"])
def test_renko_volume_of_a_price_without_a_brick_is_dropped(form):
    # A brick of 1: 100.4 anchors at 100, 100.6 and 100.9 make no brick, 101.2 makes 100 -> 101.
    # 21 units pushed, 10 in the brick: the anchor's and the two brickless prices' are not carried.
    ts, p, v = [0, 1, 2, 3], [100.4, 100.6, 100.9, 101.2], [1.0, 7.0, 3.0, 10.0]
    if form == "BarAggregator":
        agg = tw.BarAggregator(1, "renko")
        bricks = [b for b in (agg.push_trade(*row) for row in zip(ts, p, v)) if b] + [agg.flush()]
    else:
        t, p_, v_ = np.array(ts, dtype=np.int64), np.array(p), np.array(v)
        if form == "aggregate_bars":
            out = tw.aggregate_bars(t, p_, p_, p_, p_, v_, 1, "renko")
        else:  # the volume of a tick is its buy plus its sell quantity
            out = tw.bars_from_ticks(t, p_, v_, np.zeros(4), 1, "renko")
        bricks = list(zip(*(a.tolist() for a in out))) + [None]
    assert bricks == [(3, 100.0, 101.0, 100.0, 101.0, 10.0), None]


def test_renko_bricks_left_in_the_queue_come_out_later_in_order():
    agg = tw.BarAggregator(1, "renko")
    assert agg.push_trade(0, 100.0, 1.0) is None
    assert agg.push_trade(1, 103.0, 2.0) == (1, 100.0, 101.0, 100.0, 101.0, 0.0)  # two more wait
    assert agg.push_trade(2, 103.5, 4.0) is None  # no brick of its own; the queue is kept
    assert agg.push_trade(3, 105.0, 6.0) == (1, 101.0, 102.0, 101.0, 102.0, 0.0)  # the oldest, not its own
    assert agg.next_pending() == (1, 102.0, 103.0, 102.0, 103.0, 2.0)
    assert agg.flush() == (3, 103.0, 104.0, 103.0, 104.0, 0.0)
    assert agg.push_trade(4, 105.5, 1.0) is None
    assert agg.next_pending() == (3, 104.0, 105.0, 104.0, 105.0, 6.0)
    assert agg.next_pending() is None


def test_signed_size_steers_flow_bars():
    agg = tw.BarAggregator(2, "tick_imbalance")
    assert agg.push_trade(1, 10.0, 1.0) is None             # tick rule: first record is a buy
    assert agg.push_trade(2, 11.0, 1.0, -4.0) is None        # given sell
    assert agg.push_trade(3, 11.0, 1.0, signed_size=NaN) is None  # NaN counts as a sell
    assert agg.push_trade(4, 11.0, 1.0, 0.0) is None         # equal close repeats the tick rule's +1
    assert agg.push_trade(5, 9.0, 1.0) is None               # down tick: a sell
    assert agg.push_trade(6, 8.0, 1.0) == (6, 10.0, 11.0, 8.0, 8.0, 6.0)


# ---------------------------------------------------------------------------------------------
# Borrows: a float conversion that calls back into the aggregator while a method holds it.

def test_reentrant_calls_are_refused():
    agg = tw.BarAggregator(1, "tick")
    seen = []

    class Reenter:
        def __init__(self, call):
            self.call = call

        def __float__(self):
            try:
                self.call()
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    agg.push_bar(1, Reenter(lambda: agg.step), 1.0, 1.0, 1.0, 1.0)
    agg.push_trade(2, Reenter(lambda: agg.unit), 1.0)
    agg.push_trade(3, 1.0, Reenter(agg.flush))
    agg.push_trade(4, 1.0, 1.0, Reenter(agg.next_pending))
    agg.push_bar(5, 1.0, 1.0, 1.0, 1.0, Reenter(lambda: agg.push_trade(9, 1.0, 1.0)))
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed",
                    "Already borrowed", "Already borrowed"]
    # Nothing stays borrowed.
    assert agg.push_trade(6, 2.0, 1.0) == (6, 2.0, 2.0, 2.0, 2.0, 1.0)


def test_attributes_are_read_only_and_class_is_final():
    agg = tw.BarAggregator(5, "m")
    with pytest.raises(AttributeError):
        agg.step = 6
    with pytest.raises(AttributeError):
        agg.unit = "h"
    with pytest.raises(TypeError):
        type("Sub", (tw.BarAggregator,), {})
    assert type(agg).__module__ == "builtins"


# ---------------------------------------------------------------------------------------------
# Docs and signatures.

AGG_DOC = ("Streaming bar aggregator.\n\nPush source records (finer bars or trades) in ascending time order; a\n"
           "completed bar is returned as `(timestamp, open, high, low, close,\nvolume)` when its boundary is crossed. "
           "Time bars are stamped with their\nwindow-end timestamp, so a bar labeled `t` contains only data before "
           "`t`.")

METHOD_DOCS = {
    "push_bar": ("($self, timestamp, open, high, low, close, volume)",
                 "Push one bar; returns the completed coarser bar, if any."),
    "push_trade": ("($self, timestamp, price, size, signed_size=0.0)",
                   "Push one trade; returns the completed bar, if any.\n\n`signed_size` is buy-initiated minus "
                   "sell-initiated volume, which the\nsigned-flow units consume. `0.0` means unknown, and those "
                   "units then\nclassify direction by the tick rule."),
    "next_pending": ("($self)", "A bar completed alongside the last push but held back.\n\nOne large move completes "
                     "several Renko bricks at once, and `push`\nreturns only the first. Drain this after every push, "
                     "or those bars\nare lost."),
    "flush": ("($self)", "Emit any in-progress bar at end of data."),
}


def test_docs_and_text_signatures():
    assert tw.BarAggregator.__doc__ == AGG_DOC
    assert tw.BarAggregator.__text_signature__ == "(step, unit, tz_offset_ns=0, brick_size=0.0)"
    for name, (sig, doc) in METHOD_DOCS.items():
        method = getattr(tw.BarAggregator, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ == doc, name
    assert tw.aggregate_bars.__text_signature__ == (
        "(timestamps, open, high, low, close, volume, step, unit, tz_offset_ns=0, brick_size=0.0)")
    assert tw.aggregate_bars.__doc__ == (
        'Aggregate bars into coarser bars.\n\nIncludes the final in-progress bar (flushed at end of data). Supported\n'
        'units: time (`"ms"`/`"s"`/`"m"`/`"h"`/`"d"`/`"w"`), `"tick"`,\n`"volume"`, `"value"`.')
    assert tw.bars_from_ticks.__text_signature__ == (
        "(timestamps, ltp, buy_qty_delta, sell_qty_delta, step, unit, tz_offset_ns=0, brick_size=0.0)")
    assert tw.bars_from_ticks.__doc__ == (
        "Build bars from raw tick arrays (`ltp` + buy/sell quantity deltas).\n\nTicks with a zero last-traded price "
        "are skipped, matching the tick\nbacktester's treatment of missing data.")


def test_public_names_in_module_order():
    names = tw.__all__
    assert names.index("InstrumentSpec") < names.index("BarAggregator") < names.index("aggregate_bars")
    assert names.index("aggregate_bars") + 1 == names.index("bars_from_ticks")


# ---------------------------------------------------------------------------------------------
# Array functions.

def test_results_are_six_new_arrays():
    rows = sample_rows(50)
    out = tw.aggregate_bars(*rows, 5, "tick")
    assert type(out) is tuple and len(out) == 6
    assert [a.dtype for a in out] == [np.int64] + [np.float64] * 5
    assert {a.shape for a in out} == {(10,)}
    assert all(a.ndim == 1 and a.flags.writeable for a in out)
    assert not any(np.shares_memory(a, r) for a in out for r in rows)
    empty = tw.aggregate_bars(*(r[:0] for r in rows), 1, "m")
    assert [(a.dtype, a.shape) for a in empty] == [(np.int64, (0,))] + [(np.float64, (0,))] * 5
    empty = tw.bars_from_ticks(rows[0][:0], *(r[:0] for r in rows[1:4]), 1, "renko")
    assert [(a.dtype, a.shape) for a in empty] == [(np.int64, (0,))] + [(np.float64, (0,))] * 5


@pytest.mark.parametrize("word, step", UNIT_STEPS)
@pytest.mark.parametrize("offset", [0, IST])
def test_streaming_and_array_forms_agree(word, step, offset):
    gap = {"d": (3000, 9000), "day": (3000, 9000), "w": (9000, 40000), "week": (9000, 40000),
           "month": (60000, 200000), "y": (10**6, 4 * 10**6), "year": (10**6, 4 * 10**6)}.get(word, (7, 180))
    rows = sample_rows(gap_s=gap)
    want = stream(tw.BarAggregator(step, word, offset, 0.75), rows)
    assert len(want) > 3
    assert_same(tw.aggregate_bars(*rows, step, word, offset, 0.75), columns(want))
    # Trades: the same through push_trade and bars_from_ticks (sizes |buy| + |sell|, flow buy - sell).
    ts, _, _, _, close, volume = rows
    close = close + 500.0  # every tick priced, none skipped
    buy = np.where(np.arange(len(ts)) % 3 == 0, volume, volume / 2)
    sell = volume - buy
    agg = tw.BarAggregator(step, word, tz_offset_ns=offset, brick_size=0.75)
    bars = []
    for t, p, b, s in zip(ts, close, buy, sell):
        bar = agg.push_trade(int(t), float(p), float(b + s), float(b - s))
        while bar is not None:
            bars.append(bar)
            bar = agg.next_pending()
    if (bar := agg.flush()) is not None:
        bars.append(bar)
    assert_same(tw.bars_from_ticks(ts, close, buy, -sell, step, word, offset, 0.75), columns(bars))


def test_one_day_of_minutes_to_five_minute_bars():
    t0 = ns("2024-07-01")
    ts = t0 + np.arange(1440, dtype=np.int64) * MIN
    i = np.arange(1440.0)
    out = tw.aggregate_bars(ts, i, i + 0.5, i - 0.5, i + 0.25, np.ones(1440), 5, "m")
    k = np.arange(288)
    assert_same(out, (t0 + (k + 1) * 5 * MIN, 5.0 * k, 5.0 * k + 4.5, 5.0 * k - 0.5, 5.0 * k + 4.25,
                      np.full(288, 5.0)))


def test_ticks_without_a_positive_price_are_skipped():
    ts = np.array([1, 2, 3, 4, 5], dtype=np.int64)
    ltp = np.array([100.0, 0.0, 101.0, -1.0, NaN])
    buy = np.array([2.0, 9.0, -3.0, 9.0, 9.0])
    sell = np.array([1.0, 9.0, 4.0, 9.0, 9.0])
    assert_same(tw.bars_from_ticks(ts, ltp, buy, sell, 1, "tick"),
                ([1, 3], [100.0, 101.0], [100.0, 101.0], [100.0, 101.0], [100.0, 101.0], [3.0, 7.0]))


def all_bars(form, prices, step, unit):
    """Every bar of three records 10 s apart, each of volume 1, from one form, as plain tuples."""
    ts = np.array([0, 10, 20], dtype=np.int64) * 1_000_000_000
    p = np.array(prices)
    if form == "aggregate_bars":
        return list(zip(*(a.tolist() for a in tw.aggregate_bars(ts, p, p, p, p, np.ones(3), step, unit))))
    if form == "bars_from_ticks":  # a tick's volume is its buy plus its sell quantity
        return list(zip(*(a.tolist() for a in tw.bars_from_ticks(ts, p, np.ones(3), np.zeros(3), step, unit))))
    agg, bars = tw.BarAggregator(step, unit), []
    for t, x in zip(ts.tolist(), prices):
        bar = agg.push_trade(t, x, 1.0) if form == "push_trade" else agg.push_bar(t, x, x, x, x, 1.0)
        while bar is not None:
            bars.append(bar)
            bar = agg.next_pending()
    while (bar := agg.flush()) is not None:
        bars.append(bar)
    return bars


S10, S20 = 10_000_000_000, 20_000_000_000


@pytest.mark.parametrize("form", ["push_trade", "push_bar", "aggregate_bars", "bars_from_ticks"])
@pytest.mark.parametrize("prices, step, unit, taken, skipped", [
    # A price of 0 goes into the bar as a price (a low of 0.0); bars_from_ticks skips that tick,
    # its volume with it.
    ([100.0, 0.0, 101.0], 1, "m", [(MIN, 100.0, 101.0, 0.0, 101.0, 3.0)], [(MIN, 100.0, 101.0, 100.0, 101.0, 2.0)]),
    # A NaN last price is the bar's close (the high and low pass over it), or no trade.
    ([100.0, 101.0, NaN], 1, "m", [(MIN, 100.0, 101.0, 100.0, NaN, 3.0)], [(MIN, 100.0, 101.0, 100.0, 101.0, 2.0)]),
    # Renko bricks of 50 from 100: a price of 0 makes two bricks down and 101 two back up, where
    # bars_from_ticks sees 100 then 101, less than a brick.
    ([100.0, 0.0, 101.0], 50, "renko",
     [(S10, 100.0, 100.0, 50.0, 50.0, 0.0), (S10, 50.0, 50.0, 0.0, 0.0, 1.0),
      (S20, 0.0, 50.0, 0.0, 50.0, 0.0), (S20, 50.0, 100.0, 50.0, 100.0, 1.0)], []),
])
def test_zero_and_nan_prices_are_prices_except_in_bars_from_ticks(form, prices, step, unit, taken, skipped):
    want = skipped if form == "bars_from_ticks" else taken
    got = all_bars(form, prices, step, unit)
    assert len(got) == len(want)
    np.testing.assert_array_equal(np.array(got, dtype=np.float64).reshape(-1), np.array(want).reshape(-1))


def test_tick_deltas_classify_flow_then_tick_rule():
    # (5, 3) a buy, (3, 5) a sell, equal deltas by the tick rule (101 = 101 repeats +1; 99 < 101 a sell).
    ts = np.array([1, 2, 3, 4], dtype=np.int64)
    ltp = np.array([100.0, 101.0, 101.0, 99.0])
    buy = np.array([5.0, 3.0, 4.0, 2.0])
    sell = np.array([3.0, 5.0, 4.0, 2.0])
    runs = tw.bars_from_ticks(ts, ltp, buy, sell, 2, "tick_runs")
    assert_same(runs, ([3, 4], [100.0, 99.0], [101.0, 99.0], [100.0, 99.0], [101.0, 99.0], [24.0, 4.0]))
    imbalance = tw.bars_from_ticks(ts, ltp, buy, sell, 1, "tick_imbalance")
    assert imbalance[0].tolist() == [1, 2, 3, 4]


def arrays(n=4):
    ts = np.arange(n, dtype=np.int64)
    return [ts] + [np.ones(n) for _ in range(5)]


@pytest.mark.parametrize("mutate, step, unit, exc, text", [
    # Conversions first, in parameter order.
    (lambda a: a.__setitem__(5, a[5].astype(np.float32)), 0, "bogus", TypeError,
     "argument 'volume': type mismatch:\n from=float32, to=float64"),
    (lambda a: a.__setitem__(0, a[0].astype(np.int32)), 1, "m", TypeError,
     "argument 'timestamps': type mismatch:\n from=int32, to=int64"),
    (lambda a: a.__setitem__(1, list(a[1])), 1, "m", TypeError,
     "argument 'open': 'list' object cannot be converted to 'PyArray'"),
    (lambda a: a.__setitem__(2, np.ones((2, 2))), 1, "m", TypeError,
     "argument 'high': dimensionality mismatch:\n from=2, to=1"),
    # Then the length check, before the unit and the step.
    (lambda a: a.__setitem__(3, np.ones(3)), 0, "bogus", ValueError, "all input arrays must share one length"),
    (lambda a: None, 0, "bogus", ValueError, 'unknown aggregation unit "bogus"'),
    (lambda a: None, 0, "m", ValueError, "aggregation step must be >= 1"),
    (lambda a: None, 10, "renko", ValueError, None),  # fine: brick 10
])
def test_aggregate_bars_check_order(mutate, step, unit, exc, text):
    a = arrays()
    mutate(a)
    if text is None:
        assert len(tw.aggregate_bars(*a, step, unit)[0]) == 0
        return
    raises(exc, text, tw.aggregate_bars, *a, step, unit)


def test_bars_from_ticks_check_order():
    ts = np.arange(4, dtype=np.int64)
    raises(TypeError, "argument 'sell_qty_delta': type mismatch:\n from=int64, to=float64",
           tw.bars_from_ticks, ts, np.ones(4), np.ones(4), ts, 0, "x")
    raises(ValueError, "all input arrays must share one length",
           tw.bars_from_ticks, ts, np.ones(4), np.ones(3), np.ones(4), 0, "x")
    raises(ValueError, 'unknown aggregation unit "x"', tw.bars_from_ticks, ts, np.ones(4), np.ones(4), np.ones(4), 0, "x")
    with pytest.raises(OverflowError):
        tw.bars_from_ticks(ts, np.ones(4), np.ones(4), np.ones(4), 2**32, "m")


def test_strided_arrays_are_refused_before_other_checks():
    a = arrays(8)
    a[4] = np.ones(16)[::2]
    calls = [
        lambda: tw.aggregate_bars(a[0][:3], *a[1:], 0, "bogus"),
        lambda: tw.bars_from_ticks(a[0], a[1], a[4], a[2][:3], 0, "bogus"),
    ]
    for call in calls:
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value).__name__ == "EngineFailure"
        assert str(info.value) == "unexpected error value: NotContiguous"
    # The same values made contiguous, and Fortran-ordered 1-D arrays, are fine.
    a[4] = np.ascontiguousarray(a[4])
    assert len(tw.aggregate_bars(*a, 2, "tick")[0]) == 4


# ---------------------------------------------------------------------------------------------
# Time bars against pandas resample (closed left, labelled with the window end).

pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("rule, step, unit, offset, pd_offset", [
    ("1min", 1, "m", 0, None),
    ("5min", 5, "m", 0, None),
    ("90s", 90, "s", 0, None),
    ("1h", 1, "h", IST, "-5h30min"),
    ("1D", 1, "d", IST, "-5h30min"),
    ("1D", 1, "d", 0, None),
])
def test_time_bars_equal_pandas_resample(rule, step, unit, offset, pd_offset):
    rng = np.random.default_rng(17)
    n = 20_000
    span = {"m": 3, "s": 3, "h": 400, "d": 5000}[unit]
    ts = (ns("2023-11-02T07:13:11") + np.cumsum(rng.integers(1, 1000 * span, n)) * 1_000_000).astype(np.int64)
    price = np.round(100 + np.cumsum(rng.normal(0, 0.1, n)), 2)
    size = rng.integers(1, 100, n).astype(np.float64)
    ours = tw.bars_from_ticks(ts, price, size, np.zeros(n), step, unit, offset)

    index = pd.DatetimeIndex(ts.view("datetime64[ns]"))
    kw = {"closed": "left", "label": "right", "origin": "epoch"}
    if pd_offset:
        kw["offset"] = pd_offset
    ohlc = pd.Series(price, index=index).resample(rule, **kw).ohlc()
    vol = pd.Series(size, index=index).resample(rule, **kw).sum()
    keep = ohlc["open"].notna().to_numpy()  # pandas also emits empty bins
    assert len(ours[0]) == keep.sum() > 5
    np.testing.assert_array_equal(ours[0], ohlc.index.asi8[keep])
    for k, col in enumerate(["open", "high", "low", "close"], start=1):
        np.testing.assert_array_equal(ours[k], ohlc[col].to_numpy()[keep])
    np.testing.assert_array_equal(ours[5], vol.to_numpy()[keep])

"""Tick features and tick signal gates: the worked examples, windows and their half-open edges,
missing data, cooldowns, the length refusals, conversion errors and the docs."""
import math

import numpy as np
import pytest

import _tarnwick as tw

NAN = math.nan
SEC = 1_000_000_000


def f(*values):
    return np.array(values, dtype=np.float64)


def ts(*seconds):
    return np.array([int(s * SEC) for s in seconds], dtype=np.int64)


def assert_series(got, want):
    got, want = np.asarray(got), np.asarray(want, dtype=np.float64)
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    m = ~np.isnan(want)
    np.testing.assert_allclose(got[m], want[m], rtol=1e-14, atol=0.0)


def flags(*values):
    return np.array(values, dtype=bool)


# ---------------------------------------------------------------------------------------------
# Features


@pytest.mark.parametrize(
    "stamps, ltp, window, want",
    [
        # Bases: none at or before -30 s; row 0 (exactly 60 s back); row 1.
        (ts(0, 30, 60, 90), f(100, 101, 102, 103), None, [NAN, NAN, 2.0, 2 / 101 * 100]),
        (ts(0, 60), f(0, 5), 60.0, [NAN, NAN]),  # a zero base
        (ts(0, 60), f(-1, 5), 60.0, [NAN, NAN]),
        # A zero window takes the latest earlier tick, never the tick itself.
        (ts(0, 0, 1), f(100, 110, 121), 0.0, [NAN, 10, 10]),
        (ts(0, 0), f(100, 110), NAN, [NAN, 10]),  # a NaN window is zero
        (ts(0, 60), f(100, 110), 1e300, [NAN, NAN]),  # saturates: no tick before the start
        # 1.5 ns truncates to 1 ns (not 2): row 1's window starts at 0, where row 0 lies.
        (np.array([0, 1], dtype=np.int64), f(100, 110), 1.5e-9, [NAN, 10]),
        (ts(0, 60), f(100, 150, 7), 60.0, [NAN, 50]),  # extra ltp entries are ignored
        (ts(), f(), 60.0, []),
    ],
)
def test_return_window(stamps, ltp, window, want):
    got = tw.return_window(stamps, ltp) if window is None else tw.return_window(stamps, ltp, window)
    assert_series(got, want)


def test_window_start_saturates():
    low = np.iinfo(np.int64).min
    # ts - w would wrap round to a huge start after the ticks; it saturates instead.
    assert_series(tw.return_window(np.array([low + 5, low + 10]), f(100, 110), 1.0), [NAN, NAN])
    assert_series(tw.tick_velocity(np.array([low + 5, low + 10]), 60.0), [0.0, 2.0])


def sample_sd(returns):
    mean = sum(returns) / len(returns)
    return math.sqrt(sum((r - mean) ** 2 for r in returns) / (len(returns) - 1)) * 100


@pytest.mark.parametrize(
    "stamps, ltp, want",
    [
        (ts(0, 1, 2), f(100, 101, 103), [NAN, NAN, sample_sd([math.log(1.01), math.log(103 / 101)])]),
        (ts(0, 1), f(100, 101), [NAN, NAN]),
        # Row 3's window starts at 100 s: rows 1 .. 3.
        (ts(0, 100, 200, 400), f(100, 101, 103, 100),
         [NAN, NAN, sample_sd([math.log(1.01), math.log(103 / 101)]), sample_sd([math.log(103 / 101), math.log(100 / 103)])]),
        (ts(0, 1, 1000), f(100, 101, 103), [NAN, NAN, NAN]),  # no earlier tick in row 2's window
        (ts(0, 1, 2), f(100, 0, 50), [NAN, NAN, NAN]),  # the pair after a zero price is skipped
    ],
)
def test_realized_vol_rolling(stamps, ltp, want):
    assert_series(tw.realized_vol_rolling(stamps, ltp), want)


def test_oi_position_pct():
    assert_series(tw.oi_position_pct(f(150, 250, 50), 200, 100), [50.0, 150.0, -50.0])
    assert_series(tw.oi_position_pct(f(150, 250), 100.0, 100.0), [NAN, NAN])
    assert_series(tw.oi_position_pct(f(150), NAN, 100.0), [NAN])


@pytest.mark.parametrize(
    "window, want",
    [
        # Row 6 counts rows 1 .. 6: row 0 lies exactly 60 s back, outside the half-open window.
        (None, [0, 2, 3, 4, 5, 6, 6, 6]),
        (30.0, [0, 4, 6, 6, 6, 6, 6, 6]),
        (0.0, [0] * 8),
        (-60.0, [0] * 8),
        (NAN, [0] * 8),
    ],
)
def test_tick_velocity(window, want):
    stamps = ts(0, 10, 20, 30, 40, 50, 60, 70)
    got = tw.tick_velocity(stamps) if window is None else tw.tick_velocity(stamps, window)
    assert_series(got, want)
    assert_series(tw.tick_velocity(ts(5)), [0.0])


@pytest.mark.parametrize(
    "bid, ask, want",
    [
        (f(99, 0, 100), f(101, 0, 100), [2.0, 0.0, 0.0]),
        (f(99, 99, 99), f(101, 101, 101, 101, 101), [2.0, 2.0, 2.0]),  # the shorter length
        # Missing or nonsensical quotes are no market, not a 0 % spread.
        (f(NAN, 99), f(101, NAN), [NAN, NAN]),
        (f(-3), f(1), [NAN]),
        (f(-1), f(1), [NAN]),
        (f(-0.0), f(0.0), [0.0]),
    ],
)
def test_tick_spread_pct(bid, ask, want):
    assert_series(tw.tick_spread_pct(bid, ask), want)


@pytest.mark.parametrize(
    "buy, sell, want",
    [
        (f(100, 150, 150), f(100, 100, 200), [0.5, 1.0, 0.0]),
        (f(100, 90, 90), f(100, 130, 130), [0.5, 0.0, 0.5]),  # a fall counts as no flow
        (f(100, NAN, 130), f(100, 110, 120), [0.5, 0.0, 0.0]),  # so does a NaN step
        (f(0, 30), f(0, 10), [0.5, 0.75]),
        (f(1, 2), f(1, 1, 9), [0.5, 1.0]),
        (f(5), f(), [0.5]),  # one row reads no sell total
        (f(), f(), []),
    ],
)
def test_buy_sell_imbalance_delta(buy, sell, want):
    assert_series(tw.buy_sell_imbalance_delta(buy, sell), want)


# ---------------------------------------------------------------------------------------------
# Signals

ONES = f(1, 1, 1, 1, 1, 1)


@pytest.mark.parametrize(
    "spread, bsi, ret, kwargs, want",
    [
        (ONES, ONES, ONES, {"cooldown_ticks": 2}, [1, 0, 0, 1, 0, 0]),
        (ONES, ONES, ONES, {"cooldown_ticks": 0}, [1, 1, 1, 1, 1, 1]),
        (ONES, ONES, ONES, {}, [1, 0, 0, 0, 0, 0]),  # the default cooldown of 10
        (f(5, 5.1, 0), f(), f(), {"cooldown_ticks": 0}, [1, 0, 1]),
        (f(0, 0.1, -1), f(), f(), {"spread_pct_max": 0.0, "cooldown_ticks": 0}, [1, 0, 1]),
        (f(1, 1, 1), f(), f(0.6, -0.6, NAN), {"return_1m_min_abs": 0.5, "return_direction": -1, "cooldown_ticks": 0},
         [0, 1, 0]),
        (f(1, 1, 1, 1), f(), f(0.6, -0.6, 0.4, -0.4), {"return_1m_min_abs": 0.5, "return_direction": 0, "cooldown_ticks": 0},
         [1, 1, 0, 0]),
        (f(1, 1, 1), f(), f(0.6, -0.6, 0.5), {"return_1m_min_abs": 0.5, "cooldown_ticks": 0}, [1, 0, 1]),
        (f(1, 1), f(), f(-3, NAN), {"return_direction": -1, "cooldown_ticks": 0}, [1, 1]),  # return gate off
        # Any direction above 0 acts as +1, any below 0 as -1.
        (f(1, 1, 1), f(), f(0.6, -0.6, 0.5), {"return_1m_min_abs": 0.5, "return_direction": 2, "cooldown_ticks": 0},
         [1, 0, 1]),
        (f(1, 1, 1), f(), f(0.6, -0.6, -0.5), {"return_1m_min_abs": 0.5, "return_direction": -5, "cooldown_ticks": 0},
         [0, 1, 1]),
        # With the return gate off the direction plays no part: a falling return passes +1.
        (f(1, 1, 1), f(), f(0.6, -0.6, -3), {"return_direction": 1, "cooldown_ticks": 0}, [1, 1, 1]),
        (f(1, 1), f(), f(-0.6, 0.6), {"return_1m_min_abs": -1.0, "return_direction": 1, "cooldown_ticks": 0}, [1, 1]),
        (f(1, 1, 1), f(0.7), f(), {"bsi_min": 0.6, "cooldown_ticks": 0}, [1, 0, 0]),  # short bsi_delta
        (f(1, 1, 1), f(0.7), f(), {"cooldown_ticks": 0}, [1, 1, 1]),
        (f(1, 1), f(0.5, 0.6), f(), {"bsi_min": 0.6, "cooldown_ticks": 0}, [0, 1]),
        (f(1, 1), f(), f(1.0), {"return_1m_min_abs": 0.5, "cooldown_ticks": 0}, [1, 0]),  # short return_1m
        # Missing data fails the gate that reads it (a NaN spread always, a NaN imbalance when on).
        (f(NAN, 1), f(), f(), {"cooldown_ticks": 0}, [0, 1]),
        (f(1, 1), f(NAN, 0.9), f(), {"bsi_min": 0.6, "cooldown_ticks": 0}, [0, 1]),
        (f(1, 1), f(NAN, NAN), f(), {"cooldown_ticks": 0}, [1, 1]),
        # A cooldown near 2**64 means no later entry, instead of wrapping round to no cooldown.
        (ONES, f(), f(), {"cooldown_ticks": 2**64 - 1}, [1, 0, 0, 0, 0, 0]),
        (ONES, f(), f(), {"cooldown_ticks": 2**64 - 2}, [1, 0, 0, 0, 0, 0]),
        (ONES, f(), f(), {"cooldown_ticks": 4}, [1, 0, 0, 0, 0, 1]),
        (f(), f(), f(), {}, []),
    ],
)
def test_entry_signals(spread, bsi, ret, kwargs, want):
    got = tw.compute_tick_entry_signals(spread, bsi, ret, **kwargs)
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, flags(*want))


def test_exit_signals():
    stamps = np.array([-5, 0, 10, 20, np.iinfo(np.int64).max], dtype=np.int64)
    np.testing.assert_array_equal(tw.compute_tick_exit_signals(stamps), flags(0, 0, 0, 0, 0))
    np.testing.assert_array_equal(tw.compute_tick_exit_signals(stamps, 10), flags(0, 0, 1, 1, 1))
    np.testing.assert_array_equal(tw.compute_tick_exit_signals(stamps, eod_exit_time_ns=-1), flags(0, 1, 1, 1, 1))
    assert tw.compute_tick_exit_signals(stamps).dtype == np.bool_


# ---------------------------------------------------------------------------------------------
# Refusals and conversions


def test_length_refusals():
    with pytest.raises(ValueError, match="^ltp must have at least as many entries as timestamps_ns$"):
        tw.return_window(ts(0, 1, 2), f(1, 2))
    with pytest.raises(ValueError, match="^ltp must have at least as many entries as timestamps_ns$"):
        tw.realized_vol_rolling(ts(0, 1), f())
    with pytest.raises(ValueError,
                       match="^sell_qty_cumulative must have at least as many entries as buy_qty_cumulative$"):
        tw.buy_sell_imbalance_delta(f(1, 2), f(1))


def test_conversion_errors():
    with pytest.raises(OverflowError):
        tw.compute_tick_entry_signals(ONES, ONES, ONES, return_direction=200)
    with pytest.raises(OverflowError):
        tw.compute_tick_entry_signals(ONES, ONES, ONES, return_direction=-129)
    with pytest.raises(OverflowError):
        tw.compute_tick_entry_signals(ONES, ONES, ONES, cooldown_ticks=-1)
    with pytest.raises(OverflowError):
        tw.compute_tick_exit_signals(ts(0), 2**63)
    with pytest.raises(TypeError, match=r"^argument 'timestamps_ns': "):
        tw.return_window(f(0, 1), f(1, 2))  # float64 timestamps
    with pytest.raises(TypeError, match=r"^argument 'ltp': "):
        tw.return_window(ts(0, 1), [1.0, 2.0])
    with pytest.raises(TypeError, match=r"^argument 'window_seconds': "):
        tw.tick_velocity(ts(0, 1), None)
    with pytest.raises(TypeError, match=r"^argument 'ask': "):
        tw.tick_spread_pct(f(1), np.array([1], dtype=np.int64))
    with pytest.raises(BaseException) as e:
        tw.tick_spread_pct(np.arange(6.0)[::2], f(1, 2, 3))
    assert type(e.value).__name__ == "EngineFailure" and str(e.value) == "unexpected error value: NotContiguous"


# ---------------------------------------------------------------------------------------------
# Docs

DOCS = {
    "return_window": (
        "(timestamps_ns, ltp, window_seconds=60.0)",
        "Per-tick lookback return over a time window.\n\ntimestamps_ns: nanoseconds-since-epoch for each tick.\n"
        "Returns NaN for ticks without sufficient history."),
    "realized_vol_rolling": (
        "(timestamps_ns, ltp, window_seconds=300.0)",
        "Rolling realized volatility proxy: stddev of log-returns over a time window (as %).\n"
        "Returns NaN for ticks without at least 2 data points in the window."),
    "oi_position_pct": (
        "(oi, oi_day_high, oi_day_low)",
        "Per-tick OI position within the day's high/low range: [0, 100].\nReturns NaN where oi_day_high <= oi_day_low."),
    "tick_velocity": (
        "(timestamps_ns, window_seconds=60.0)",
        "Rolling tick velocity: ticks per minute over the preceding window_seconds."),
    "compute_tick_entry_signals": (
        "(spread_pct, bsi_delta, return_1m, spread_pct_max=5.0, bsi_min=0.0, return_1m_min_abs=0.0, "
        "return_direction=1, cooldown_ticks=10)",
        "Compute tick momentum entry signals from per-tick feature arrays.\n\nAll input arrays must have the same "
        "length N. Returns a bool array of length N\nwhere True indicates a valid entry tick (all gates passed, not in "
        "cooldown).\n\nGates (each can be disabled by setting threshold to 0.0):\n  - spread_pct[i] <= spread_pct_max\n"
        "  - bsi_delta[i] >= bsi_min  (0.0 = disabled)\n  - |return_1m[i]| >= return_1m_min_abs  (0.0 = disabled; NaN "
        "always fails)\n  - cooldown_ticks between consecutive entries\n\nreturn_direction: +1 for long (needs positive "
        "return_1m), -1 for short."),
    "compute_tick_exit_signals": (
        "(timestamps_ns, eod_exit_time_ns=0)",
        "Compute time-based exit signals (EOD / session-end).\n\nSets exit[i] = True for every tick with timestamp >= "
        "eod_exit_time_ns.\nSet eod_exit_time_ns = 0 to disable (returns all False).\n\ntimestamps_ns: "
        "nanoseconds-since-epoch for each tick (int64 array)."),
    "tick_spread_pct": (
        "(bid, ask)",
        "Per-tick bid/ask spread as percentage of mid price.\nReturns 0.0 where both bid and ask are zero."),
    "buy_sell_imbalance_delta": (
        "(buy_qty_cumulative, sell_qty_cumulative)",
        "Per-tick delta BSI from the feed's cumulative session totals.\n\nbuy_qty_cumulative / sell_qty_cumulative must "
        "be the raw cumulative running sums\nfrom the feed (NOT already-converted deltas). Returns [0, 1] per tick; "
        "0.5 = neutral."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docs(name):
    signature, doc = DOCS[name]
    fn = getattr(tw, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc

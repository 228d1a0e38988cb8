"""The README's indicator table, cell by cell: one test per column, one case per indicator. The
first index with a value, an input exactly that long, one NaN bar in the middle, the streaming
Indicator beside the array function, TA-Lib; then the notes under the table. Fixtures are a few
bars with round prices, so each expected value can be checked by hand."""
import math
import statistics

import numpy as np
import pytest

import _tarnwick as tw

NAN = math.nan
INF = math.inf
IND = tw.Indicator
SECOND = 1_000_000_000


def a(*values):
    return np.array(values, dtype=np.float64)


def stamps(*seconds):
    return np.array(seconds, dtype=np.int64) * SECOND


def walk(n=60, seed=3):
    """A seeded random walk of bars with real ranges and positive volumes."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    high = close + rng.uniform(0.1, 1.0, n)
    low = close - rng.uniform(0.1, 1.0, n)
    return high, low, close, rng.uniform(1.0, 10.0, n)


def feed(ind, close, high=None, low=None):
    """The streaming values bar by bar (bar kinds read high and low, the others the close)."""
    high = close if high is None else high
    low = close if low is None else low
    return [ind.update_bar(c, h, l, c) for h, l, c in zip(high, low, close)]


def series(values):
    """Streaming values as an array: None -> NaN, tuples as columns."""
    first = next((v for v in values if v is not None), 0.0)
    width = len(first) if isinstance(first, tuple) else 0
    if width == 0:
        return np.array([NAN if v is None else v for v in values])
    return np.array([[NAN] * width if v is None else list(v) for v in values])


def same(got, want, rtol=1e-12):
    """NaN in the same places; the numbers equal within rtol (relative to max(1, |want|))."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    m = ~np.isnan(want)
    assert np.all(np.abs(got[m] - want[m]) <= rtol * np.maximum(1.0, np.abs(want[m]))), (got, want)


def same_outputs(call, want):
    """call()'s outputs (one array, or a tuple of them) against the rows of `want`."""
    got = call()
    got = got if isinstance(got, tuple) else (got,)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        same(g, w)


def first_value(x):
    """The first index holding a number, and whether every later one does too."""
    ok = ~np.isnan(np.asarray(x, dtype=np.float64))
    i = int(np.argmax(ok)) if ok.any() else len(ok)
    return i, bool(ok[i:].all())


def log_prices(*logs):
    return 100.0 * np.exp(a(*logs))


def vol(*returns):
    """The sample deviation of log returns, in percent."""
    return statistics.stdev(returns) * 100.0


# A steady rise: every bar's +DM 1, -DM 0, true range 2, so DX and the ADX are 100.
RISE_HIGH = np.arange(5.0, 13.0)
RISE_LOW, RISE_CLOSE = RISE_HIGH - 2.0, RISE_HIGH - 1.0
# Four bars: true ranges 2, 2, 5, 5, so atr(2) is 2, 3.5, 4.25 from bar 1; the supertrend (2, 1)
# has bands of mid +- ATR: 5 and 1 on bar 1 (close 3 under the upper band: down), then the close of
# 7 crosses the upper band 5 on bar 2 (up, the lower band max(3.5, 1)), which holds on bar 3.
H4, L4, C4 = a(3, 4, 8, 5), a(1, 2, 6, 2), a(2, 3, 7, 4)


def nan_at(x, *index):
    x = np.array(x, dtype=np.float64)
    x[list(index)] = NAN
    return x


# ---------------------------------------------------------------------------------------------
# First value at: the index, over a long clean input, for several parameters


def array_firsts():
    h, l, c, v = walk()
    cases = {
        "sma": [(lambda p=p: tw.sma(c, p), p - 1) for p in (1, 3, 7)],
        "ema": [(lambda p=p: tw.ema(c, p), p - 1) for p in (1, 3, 7)],
        "rsi": [(lambda p=p: tw.rsi(c, p), p) for p in (1, 3, 7)],
        "macd": [(lambda f=f, s=s, g=g, k=k: tw.macd(c, f, s, g)[k], first)
                 for f, s, g in ((12, 26, 9), (2, 5, 3), (1, 2, 1))
                 for k, first in ((0, s - 1), (1, s + g - 2), (2, s + g - 2))],
        "bollinger_bands": [(lambda p=p, k=k: tw.bollinger_bands(c, p, 2.0)[k], p - 1)
                            for p in (1, 3, 7) for k in range(3)],
        "atr": [(lambda p=p: tw.atr(h, l, c, p), p - 1) for p in (1, 3, 7)],
        "adx": [(lambda p=p: tw.adx(h, l, c, p), 2 * p - 1) for p in (1, 3, 7)],
        "stochastic": [(lambda k=k, d=d, j=j: tw.stochastic(h, l, c, k, d)[j], first)
                       for k, d in ((14, 3), (3, 1), (1, 4))
                       for j, first in ((0, k - 1), (1, k + d - 2))],
        "supertrend": [(lambda p=p: tw.supertrend(h, l, c, p)[0], p - 1) for p in (1, 3, 10)],
        # Zero volume on the first two bars: NaN until some volume has traded.
        "vwap": [(lambda: tw.vwap(h, l, c, v), 0), (lambda: tw.vwap(h, l, c, np.r_[0.0, 0.0, v[2:]]), 2)],
        "rolling_min_max": [(lambda p=p, f=f: f(c, p), p - 1)
                            for p in (1, 3, 7) for f in (tw.rolling_min, tw.rolling_max)],
        "wilder_ma": [(lambda p=p: series(feed(IND.wilder_ma(p), c)), p - 1) for p in (1, 3, 7)],
        "wma": [(lambda p=p: series(feed(IND.wma(p), c)), p - 1) for p in (1, 3, 7)],
        "roc": [(lambda p=p: series(feed(IND.roc(p), c)), p) for p in (1, 3, 7)],
        "stddev": [(lambda p=p: series(feed(IND.stddev(p), c)), p - 1) for p in (1, 3, 7)],
        # An earlier tick at least 3 s before: the tick at 3 s has the one at 0 s.
        "return_window": [(lambda: tw.return_window(stamps(0, 1, 3, 4, 10), a(1, 2, 3, 4, 5), 3.0), 2)],
        # Two earlier ticks at most 2 s before: the tick at 7 s has 5 s and 6 s; the one at 6 s
        # has only 5 s.
        "realized_vol_rolling": [
            (lambda: tw.realized_vol_rolling(stamps(0, 5, 6, 7, 8), log_prices(0, .01, .03, .02, .05), 2.0), 3)],
        "tick_spread_pct": [(lambda: tw.tick_spread_pct(a(99, 98), a(101, 102)), 0)],
        "oi_position_pct": [(lambda: tw.oi_position_pct(a(10, 30), 40.0, 0.0), 0)],
        "buy_sell_imbalance_delta": [(lambda: tw.buy_sell_imbalance_delta(a(0, 10, 20), a(0, 5, 20)), 0)],
    }
    return cases


FIRSTS = array_firsts()


@pytest.mark.parametrize("name", list(FIRSTS))
def test_first_value_at(name):
    for call, first in FIRSTS[name]:
        assert first_value(call()) == (first, True)


def test_first_value_atr_and_supertrend_need_more_bars_than_the_period():
    # "p - 1, only with more than p bars": p bars hold no value, p + 1 hold p - 1 and p.
    h, l, c, _ = walk(8)
    for p in (1, 3, 8):
        assert np.isnan(tw.atr(h[:p], l[:p], c[:p], p)).all()
        assert np.isnan(tw.supertrend(h[:p], l[:p], c[:p], p)[0]).all()
    for p in (1, 3, 7):
        assert first_value(tw.atr(h[:p + 1], l[:p + 1], c[:p + 1], p)) == (p - 1, True)
        assert first_value(tw.supertrend(h[:p + 1], l[:p + 1], c[:p + 1], p)[0]) == (p - 1, True)


# ---------------------------------------------------------------------------------------------
# Input exactly that long: first index + 1 values


EXACT = {
    "sma": (lambda: tw.sma(a(1, 2, 3), 3), [[NAN, NAN, 2]]),
    "ema": (lambda: tw.ema(a(1, 2, 6), 3), [[NAN, NAN, 3]]),
    # Changes +1 -1: mean gain 0.5, mean loss 0.5.
    "rsi": (lambda: tw.rsi(a(1, 2, 1), 2), [[NAN, NAN, 50]]),
    # ema(2) 1.5, 2.5 and ema(3) 2 give the line 0.5 at s - 1; no signal yet.
    "macd": (lambda: tw.macd(a(1, 2, 3), 2, 3, 2), [[NAN, NAN, 0.5], [NAN] * 3, [NAN] * 3]),
    # One bar more (s + g - 1): ema(2) 25/6, ema(3) 3.5, the line 2/3, the signal (0.5 + 2/3) / 2.
    "macd_signal": (lambda: tw.macd(a(1, 2, 3, 5), 2, 3, 2),
                    [[NAN, NAN, 0.5, 2 / 3], [NAN, NAN, NAN, 7 / 12], [NAN, NAN, NAN, 1 / 12]]),
    # Mean 2, population deviation 1.
    "bollinger_bands": (lambda: tw.bollinger_bands(a(1, 3), 2, 2.0), [[NAN, 4], [NAN, 2], [NAN, 0]]),
    "atr": (lambda: tw.atr(H4[:2], L4[:2], C4[:2], 2), [[NAN, NAN]]),
    "atr_one_more": (lambda: tw.atr(H4[:3], L4[:3], C4[:3], 2), [[NAN, 2, 3.5]]),
    "adx": (lambda: tw.adx(RISE_HIGH[:4], RISE_LOW[:4], RISE_CLOSE[:4], 2), [[NAN, NAN, NAN, 100]]),
    # %K of bar 1: close 4 at the top of the range 1..4.
    "stochastic": (lambda: tw.stochastic(a(3, 4), a(1, 2), a(2, 4), 2, 2), [[NAN, 100], [NAN, NAN]]),
    # Bar 2's %K: close 3 in the range 2..5 is 100/3; %D the mean of 100 and 100/3.
    "stochastic_d": (lambda: tw.stochastic(a(3, 4, 5), a(1, 2, 3), a(2, 4, 3), 2, 2),
                     [[NAN, 100, 100 / 3], [NAN, NAN, 200 / 3]]),
    "supertrend": (lambda: tw.supertrend(H4[:2], L4[:2], C4[:2], 2, 1.0), [[NAN, NAN], [0, 0]]),
    "supertrend_one_more": (lambda: tw.supertrend(H4[:3], L4[:3], C4[:3], 2, 1.0), [[NAN, 5, 3.5], [0, -1, 1]]),
    # The typical price (2 + 0 + 1) / 3.
    "vwap": (lambda: tw.vwap(a(2), a(0), a(1), a(3)), [[1]]),
    "rolling_min_max": (lambda: (tw.rolling_min(a(3, 1), 2), tw.rolling_max(a(3, 1), 2)), [[NAN, 1], [NAN, 3]]),
    "wilder_ma": (lambda: series(feed(IND.wilder_ma(2), a(2, 4))), [[NAN, 3]]),
    # (1 * 1 + 2 * 2 + 3 * 3) / 6.
    "wma": (lambda: series(feed(IND.wma(3), a(1, 2, 3))), [[NAN, NAN, 14 / 6]]),
    "roc": (lambda: series(feed(IND.roc(2), a(1, 2, 4))), [[NAN, NAN, 300]]),
    "stddev": (lambda: series(feed(IND.stddev(2), a(1, 3))), [[NAN, 1]]),
    "return_window": (lambda: tw.return_window(stamps(0, 1, 2), a(100, 200, 110), 2.0), [[NAN, NAN, 10]]),
    # Log returns 0.01 and 0.02.
    "realized_vol_rolling": (lambda: tw.realized_vol_rolling(stamps(0, 1, 2), log_prices(0, .01, .03), 2.0),
                             [[NAN, NAN, vol(.01, .02)]]),
    "tick_spread_pct": (lambda: tw.tick_spread_pct(a(99), a(101)), [[2]]),
    "oi_position_pct": (lambda: tw.oi_position_pct(a(10), 40.0, 0.0), [[25]]),
    "buy_sell_imbalance_delta": (lambda: tw.buy_sell_imbalance_delta(a(5), a(7)), [[0.5]]),
}


@pytest.mark.parametrize("name", list(EXACT))
def test_input_exactly_that_long(name):
    same_outputs(*EXACT[name])


# ---------------------------------------------------------------------------------------------
# One NaN bar in the middle


NAN_BAR = {
    "sma": (lambda: tw.sma(a(1, 2, 3, NAN, 5, 6, 7, 8), 3), [[NAN, NAN, 2] + [NAN] * 5]),
    "ema": (lambda: tw.ema(a(1, 2, 3, NAN, 5, 6), 3), [[NAN, NAN, 2, NAN, NAN, NAN]]),
    "rsi": (lambda: tw.rsi(a(1, 2, 1, NAN, 5, 6), 2), [[NAN, NAN, 50, NAN, NAN, NAN]]),
    "macd": (lambda: tw.macd(a(1, 2, 3, 5, NAN, 6), 2, 3, 2),
             [[NAN, NAN, 0.5, 2 / 3, NAN, NAN], [NAN, NAN, NAN, 7 / 12, NAN, NAN],
              [NAN, NAN, NAN, 1 / 12, NAN, NAN]]),
    "bollinger_bands": (lambda: tw.bollinger_bands(a(1, 3, NAN, 4, 5), 2, 2.0),
                        [[NAN, 4, NAN, NAN, NAN], [NAN, 2, NAN, NAN, NAN], [NAN, 0, NAN, NAN, NAN]]),
    "atr": (lambda: tw.atr(nan_at(H4, 2), nan_at(L4, 2), nan_at(C4, 2), 2), [[NAN, 2, NAN, NAN]]),
    # DX is 0 from the NaN bar on: the ADX halves each bar (p = 2), and stays a number.
    "adx": (lambda: tw.adx(nan_at(RISE_HIGH, 4), nan_at(RISE_LOW, 4), nan_at(RISE_CLOSE, 4), 2),
            [[NAN, NAN, NAN, 100, 50, 25, 12.5, 6.25]]),
    "adx_before_the_first_value": (lambda: tw.adx(nan_at(RISE_HIGH, 1), nan_at(RISE_LOW, 1), nan_at(RISE_CLOSE, 1), 2),
                                   [[NAN, NAN, NAN, 0, 0, 0, 0, 0]]),
    # %K NaN on bar 2 only (bar 3's window skips the NaN high and low: 6 in 4..6); %D NaN on the
    # two bars whose mean holds it, then (100 + 200/3) / 2.
    "stochastic": (lambda: tw.stochastic(a(3, 4, NAN, 6, 7), a(1, 2, NAN, 4, 5), a(2, 4, NAN, 6, 6), 2, 2),
                   [[NAN, 100, NAN, 100, 200 / 3], [NAN, NAN, NAN, NAN, 250 / 3]]),
    "supertrend": (lambda: tw.supertrend(nan_at(H4, 2), nan_at(L4, 2), nan_at(C4, 2), 2, 1.0),
                   [[NAN, 5, NAN, NAN], [0, -1, -1, -1]]),
    "vwap": (lambda: (tw.vwap(a(2, NAN, 6), a(0, NAN, 4), a(1, NAN, 5), a(3, 0, 1)),
                      tw.vwap(a(2, 4, 6), a(0, 2, 4), a(1, 3, 5), a(3, NAN, 1))),
             [[1, NAN, NAN], [1, NAN, NAN]]),
    "rolling_min_max": (lambda: (tw.rolling_max(a(3, 1, NAN, 4, 2), 2), tw.rolling_min(a(3, 1, NAN, 4, 2), 2),
                                 tw.rolling_max(a(1, NAN, NAN, 2), 2)),
                        [[NAN, 3, 1, 4, 4], [NAN, 1, 1, 4, 2], [NAN, 1, NAN, 2]]),
    "wilder_ma": (lambda: series(feed(IND.wilder_ma(2), a(2, 4, NAN, 9))), [[NAN, 3, NAN, NAN]]),
    # Weights 1, 2, 3: NaN while the window holds the NaN, then (5 + 12 + 21) / 6.
    "wma": (lambda: series(feed(IND.wma(3), a(1, 2, 3, NAN, 5, 6, 7, 8))),
            [[NAN, NAN, 14 / 6, NAN, NAN, NAN, 38 / 6, 44 / 6]]),
    # NaN as the close (bar 2) and as the base (bar 4), numbers between and after.
    "roc": (lambda: series(feed(IND.roc(2), a(1, 2, NAN, 8, 16, 32, 64))), [[NAN, NAN, NAN, 300, NAN, 300, 300]]),
    "stddev": (lambda: series(feed(IND.stddev(2), a(1, 3, NAN, 3, 3))), [[NAN, 1, NAN, NAN, NAN]]),
    # Each tick's base is the tick 2 s before: the NaN tick 2 and tick 4, based on it, are NaN.
    "return_window": (lambda: tw.return_window(stamps(0, 1, 2, 3, 4, 5), a(100, 200, NAN, 220, 121, 242), 2.0),
                      [[NAN, NAN, NAN, 10, NAN, 10]]),
    # A 3 s window: ticks 3 to 5 reach tick 2, the one before the NaN; tick 6's window starts at
    # the NaN tick and has two returns left (the return after the NaN is dropped).
    "realized_vol_rolling": (
        lambda: tw.realized_vol_rolling(stamps(0, 1, 2, 3, 4, 5, 6, 7),
                                        nan_at(log_prices(0, .01, .03, .02, .05, .04, .06, .03), 3), 3.0),
        [[NAN, NAN, vol(.01, .02), NAN, NAN, NAN, vol(-.01, .02), vol(-.01, .02, -.03)]]),
    "tick_spread_pct": (lambda: tw.tick_spread_pct(a(99, NAN, 99), a(101, 101, 101)), [[2, NAN, 2]]),
    "oi_position_pct": (lambda: tw.oi_position_pct(a(10, NAN, 30), 40.0, 0.0), [[25, NAN, 75]]),
    # Rows 2 and 3 see no buying (their steps touch the NaN) against 10 sold: a share of 0.
    "buy_sell_imbalance_delta": (lambda: tw.buy_sell_imbalance_delta(a(0, 10, NAN, 30, 40), a(0, 10, 20, 30, 40)),
                                 [[0.5, 0.5, 0, 0, 0.5]]),
}


@pytest.mark.parametrize("name", list(NAN_BAR))
def test_one_nan_bar_in_the_middle(name):
    same_outputs(*NAN_BAR[name])


# ---------------------------------------------------------------------------------------------
# Streaming Indicator against the array function


def streaming_sma():
    # "equal to rounding": the same bars, values within an ulp or two.
    x = a(0.8, 0.9, 0.6, 0.7)
    same(series(feed(IND.sma(2), x)), tw.sma(x, 2), rtol=1e-15)
    h, l, c, _ = walk()
    same(series(feed(IND.sma(7), c)), tw.sma(c, 7))


def streaming_ema():
    c = walk()[2]
    np.testing.assert_array_equal(series(feed(IND.ema(7), c)), tw.ema(c, 7))


def streaming_rsi():
    c = walk()[2]
    np.testing.assert_array_equal(series(feed(IND.rsi(7), c)), tw.rsi(c, 7))


def streaming_macd():
    c = walk()[2]
    for f, s, g in ((12, 26, 9), (2, 5, 3)):
        got = feed(IND.macd(f, s, g), c)
        assert all(v is None for v in got[:s + g - 2]) and all(v is not None for v in got[s + g - 2:])
        for k, want in enumerate(tw.macd(c, f, s, g)):
            np.testing.assert_array_equal(series(got)[s + g - 2:, k], want[s + g - 2:])


def streaming_bollinger_bands():
    c = walk()[2]
    got = series(feed(IND.bollinger(7, 2.0), c))
    upper, middle, lower = tw.bollinger_bands(c, 7, 2.0)
    for k, want in enumerate((middle, upper, lower)):  # (middle, upper, lower)
        same(got[:, k], want)


def streaming_atr():
    # p bars: the Indicator has a value at p - 1, the function none.
    assert feed(IND.atr(2), C4[:2], H4[:2], L4[:2]) == [None, 2.0]
    assert np.isnan(tw.atr(H4[:2], L4[:2], C4[:2], 2)).all()
    h, l, c, _ = walk()
    np.testing.assert_array_equal(series(feed(IND.atr(7), c, h, l)), tw.atr(h, l, c, 7))


def streaming_rolling_min_max():
    h, l, c, _ = walk(30)
    h[[5, 10, 11]] = NAN  # skipped; bars 10 and 11 make a window of NaN only for p = 2
    l[[7, 10, 11]] = NAN
    for p in (1, 2, 5):
        got = series(feed(IND.donchian(p), c, h, l))
        np.testing.assert_array_equal(got[:, 0], tw.rolling_max(h, p))
        np.testing.assert_array_equal(got[:, 1], tw.rolling_min(l, p))


def streaming_only(name):
    def check():
        assert hasattr(IND, name) and not hasattr(tw, name)
    return check


def array_only(*names):
    def check():
        for name in names:
            assert hasattr(tw, name) and not hasattr(IND, name)
    return check


STREAMING = {
    "sma": streaming_sma,
    "ema": streaming_ema,
    "rsi": streaming_rsi,
    "macd": streaming_macd,
    "bollinger_bands": streaming_bollinger_bands,
    "atr": streaming_atr,
    "rolling_min_max": streaming_rolling_min_max,
    "wilder_ma": streaming_only("wilder_ma"),
    "wma": streaming_only("wma"),
    "roc": streaming_only("roc"),
    "stddev": streaming_only("stddev"),
    "adx": array_only("adx"),
    "stochastic": array_only("stochastic"),
    "supertrend": array_only("supertrend"),
    "vwap": array_only("vwap"),
    "tick_features": array_only("return_window", "realized_vol_rolling", "tick_spread_pct", "oi_position_pct",
                                "buy_sell_imbalance_delta"),
}


@pytest.mark.parametrize("name", list(STREAMING))
def test_streaming_indicator(name):
    STREAMING[name]()


# ---------------------------------------------------------------------------------------------
# TA-Lib


def seeded_adx(high, low, close, p, seed_bars):
    """Wilder's ADX with its three sums seeded by the movements of bars 1 to `seed_bars`, each later
    bar rolled in as S - S/p + x; DX from bar p, the ADX the mean of DX over bars p to 2p - 1, then
    (ADX (p - 1) + DX) / p."""
    n = len(close)
    out, dx, sums = np.full(n, NAN), np.zeros(n), np.zeros(3)
    for i in range(1, n):
        up, down = high[i] - high[i - 1], low[i - 1] - low[i]
        move = np.array([up if up > down and up > 0 else 0.0, down if down > up and down > 0 else 0.0,
                         max(high[i] - low[i], abs(high[i] - close[i - 1]), abs(low[i] - close[i - 1]))])
        sums = sums + move if i <= seed_bars else sums - sums / p + move
        if i >= p:
            plus, minus = 100.0 * sums[:2] / sums[2]
            dx[i] = 100.0 * abs(plus - minus) / (plus + minus)
    out[2 * p - 1] = dx[p:2 * p].mean()
    for i in range(2 * p, n):
        out[i] = (out[i - 1] * (p - 1) + dx[i]) / p
    return out


def talib_cases(talib):
    h, l, c, v = walk(300, seed=5)

    def streamed(ind):
        return series(feed(ind, c))

    def equal(ours, theirs):
        # "the same": the same first index, the same values to rounding.
        def check():
            same(ours(), theirs())
        return check

    def atr():
        ours, theirs = tw.atr(h, l, c, 14), talib.ATR(h, l, c, 14)
        assert first_value(ours) == (13, True) and first_value(theirs) == (14, True)
        assert abs(ours[14] - theirs[14]) > 1e-3
        same(ours[200:], theirs[200:], rtol=1e-6)

    def adx():
        ours, theirs = tw.adx(h, l, c, 14), talib.ADX(h, l, c, 14)
        assert first_value(ours) == first_value(theirs) == (27, True)
        gap = np.abs(ours[27:60] - theirs[27:60])
        assert 0.1 < gap.max() < 2.0  # tenths of a point, up to about one
        same(ours[250:], theirs[250:], rtol=1e-5)

    def adx_seed():
        # Wilder sums seeded with bars 1 to p (ours) or 1 to p - 1 (TA-Lib's), by a plain reference.
        for p in (2, 3, 14):
            same(tw.adx(h, l, c, p), seeded_adx(h, l, c, p, p), rtol=1e-9)
            same(talib.ADX(h, l, c, p), seeded_adx(h, l, c, p, p - 1), rtol=1e-9)
        # The first value differs the more the shorter the period; the difference then shrinks by
        # about (p - 1)/p a bar, below 1e-8 some 20p bars after the first value.
        first = {p: [] for p in (3, 5, 14)}
        for seed in range(20):
            hs, ls, cs, _ = walk(600, seed)
            for p, gaps in first.items():
                gap = np.abs(tw.adx(hs, ls, cs, p) - talib.ADX(hs, ls, cs, p))[2 * p - 1:]
                gaps.append(gap[0])
                assert gap[25 * p:].max() < 1e-8
        median = {p: statistics.median(gaps) for p, gaps in first.items()}
        assert median[3] > median[5] > median[14]
        assert 0.1 < median[14] < 1.0 < median[5]  # tenths of a point at 14, points at 5 and 3

    def macd():
        ours, theirs = tw.macd(c), talib.MACD(c)
        assert [first_value(x)[0] for x in ours] == [25, 33, 33]
        assert [first_value(x)[0] for x in theirs] == [33, 33, 33]
        for mine, talibs in zip(ours, theirs):
            assert abs(mine[33] - talibs[33]) > 1e-3 * max(1.0, abs(talibs[33]))
            same(mine[200:], talibs[200:])

    def stochastic():
        k, d = tw.stochastic(h, l, c, 14, 3)
        fast_k, fast_d = talib.STOCHF(h, l, c, 14, 3, 0)
        assert first_value(k)[0] == 13 and first_value(fast_k)[0] == first_value(fast_d)[0] == first_value(d)[0] == 15
        same(k[15:], fast_k[15:])
        same(d, fast_d)

    def rolling():
        same(tw.rolling_min(c, 20), talib.MIN(c, 20))
        same(tw.rolling_max(c, 20), talib.MAX(c, 20))

    def bollinger():
        for ours, theirs in zip(tw.bollinger_bands(c, 20, 2.0), talib.BBANDS(c, 20, 2.0, 2.0, 0)):
            same(ours, theirs)

    return {
        "sma": equal(lambda: tw.sma(c, 14), lambda: talib.SMA(c, 14)),
        "ema": equal(lambda: tw.ema(c, 14), lambda: talib.EMA(c, 14)),
        "rsi": equal(lambda: tw.rsi(c, 14), lambda: talib.RSI(c, 14)),
        "macd": macd,
        "bollinger_bands": bollinger,
        "atr": atr,
        "adx": adx,
        "adx_seed": adx_seed,
        "stochastic": stochastic,
        "vwap": equal(lambda: tw.vwap(h, l, c, v), lambda: talib.VWAP(h, l, c, v)),
        "rolling_min_max": rolling,
        "wma": equal(lambda: streamed(IND.wma(14)), lambda: talib.WMA(c, 14)),
        "roc": equal(lambda: streamed(IND.roc(14)), lambda: talib.ROC(c, 14)),
        "stddev": equal(lambda: streamed(IND.stddev(14)), lambda: talib.STDDEV(c, 14, 1.0)),
    }


TALIB_ROWS = ["sma", "ema", "rsi", "macd", "bollinger_bands", "atr", "adx", "adx_seed", "stochastic", "vwap",
              "rolling_min_max", "wma", "roc", "stddev"]


@pytest.mark.parametrize("name", TALIB_ROWS)
def test_talib(name):
    talib = pytest.importorskip("talib")
    talib_cases(talib)[name]()


def talib_pairs(talib, h, l, c, v):
    """(ours, TA-Lib's) per output the TA-Lib column names, from the first index both have."""
    k, d = tw.stochastic(h, l, c, 14, 3)
    fast_k, fast_d = talib.STOCHF(h, l, c, 14, 3, 0)
    upper, middle, lower = tw.bollinger_bands(c, 20, 2.0)
    t_upper, t_middle, t_lower = talib.BBANDS(c, 20, 2.0, 2.0, 0)
    streamed = {name: series(feed(make(14), c)) for name, make in (("wma", IND.wma), ("roc", IND.roc),
                                                                   ("stddev", IND.stddev))}
    same_bits = {
        "SMA": (tw.sma(c, 14), talib.SMA(c, 14)),
        "BBANDS middle": (middle, t_middle),
        "STOCHF %K": (k[15:], fast_k[15:]),
        "VWAP": (tw.vwap(h, l, c, v), talib.VWAP(h, l, c, v)),
        "MIN": (tw.rolling_min(c, 20), talib.MIN(c, 20)),
        "MAX": (tw.rolling_max(c, 20), talib.MAX(c, 20)),
    }
    rounding = {
        "EMA": (tw.ema(c, 14), talib.EMA(c, 14)),
        "RSI": (tw.rsi(c, 14), talib.RSI(c, 14)),
        "BBANDS upper": (upper, t_upper),
        "BBANDS lower": (lower, t_lower),
        "STOCHF %D": (d, fast_d),
        "WMA": (streamed["wma"], talib.WMA(c, 14)),
        "ROC": (streamed["roc"], talib.ROC(c, 14)),
        "STDDEV": (streamed["stddev"], talib.STDDEV(c, 14, 1.0)),
    }
    return same_bits, rounding


# Random walks at price levels far apart: the rounding grows where the prices sit far above their spread.
LEVELS = [(5, 300, 1.0), (1, 3_000, 0.01), (2, 3_000, 1_000.0), (3, 3_000, 37.0)]


@pytest.mark.parametrize("seed, n, scale", LEVELS)
def test_talib_the_same_is_bit_for_bit_and_rounding_within_the_readme_tolerance(seed, n, scale):
    talib = pytest.importorskip("talib")
    h, l, c, v = walk(n, seed)
    same_bits, rounding = talib_pairs(talib, h * scale, l * scale, c * scale, v)
    for name, (ours, theirs) in same_bits.items():
        np.testing.assert_array_equal(ours, theirs, err_msg=name)  # NaN where TA-Lib's are, every number equal
    for name, (ours, theirs) in rounding.items():
        np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs), err_msg=name)
        assert np.allclose(ours, theirs, rtol=1e-9, equal_nan=True), name


# ---------------------------------------------------------------------------------------------
# The notes under the table


def note_sma_rounding():
    x = a(0.8, 0.9, 0.6, 0.7)
    assert tw.sma(x, 2)[2:].tolist() == [0.75, 0.6499999999999999]
    assert feed(IND.sma(2), x)[2:] == [0.7500000000000001, 0.6500000000000001]


def note_constructors_take_what_the_functions_refuse():
    c = walk(40)[2]
    with pytest.raises(ValueError):
        tw.macd(c, 26, 12, 9)
    got = series(feed(IND.macd(26, 12, 9), c))
    np.testing.assert_array_equal(got[33:, 0], (tw.ema(c, 26) - tw.ema(c, 12))[33:])
    for k in (0.0, -1.0):
        with pytest.raises(ValueError):
            tw.bollinger_bands(a(1, 2), 2, k)
    assert feed(IND.bollinger(2, 0.0), a(1, 2))[1] == (1.5, 1.5, 1.5)
    assert feed(IND.bollinger(2, -1.0), a(1, 2))[1] == (1.5, 1.0, 2.0)  # upper under lower
    middle, upper, lower = feed(IND.bollinger(2, NAN), a(1, 2))[1]
    assert middle == 1.5 and math.isnan(upper) and math.isnan(lower)
    upper, middle, lower = tw.bollinger_bands(a(1, 2), 2, NAN)
    assert middle[1] == 1.5 and np.isnan(upper).all() and np.isnan(lower).all()


def note_one_price_of_a_bar():
    # True ranges 2, 2, 5, 5; a NaN close on bar 1 makes bar 2's its high - low, 2.
    same(tw.atr(H4, L4, nan_at(C4, 1), 2), [NAN, 2, 2, 3.5])
    # A NaN high on bar 2: its true range is |low - previous close| = 3.
    same(tw.atr(nan_at(H4, 2), L4, C4, 2), [NAN, 2, 2.5, 3.75])
    # High and low both NaN: no term is a number, NaN for good.
    same(tw.atr(nan_at(H4, 2), nan_at(L4, 2), C4, 2), [NAN, 2, NAN, NAN])
    # The first bar has only high - low.
    assert np.isnan(tw.atr(nan_at(H4, 0), L4, C4, 2)).all()
    # adx stays at 100 through a NaN close or a NaN high; falls only when the true range has no term.
    same(tw.adx(RISE_HIGH, RISE_LOW, nan_at(RISE_CLOSE, 4), 2), [NAN, NAN, NAN, 100, 100, 100, 100, 100])
    assert not np.isnan(tw.adx(nan_at(RISE_HIGH, 4), RISE_LOW, RISE_CLOSE, 2)[3:]).any()
    same(tw.adx(nan_at(RISE_HIGH, 4), nan_at(RISE_LOW, 4), RISE_CLOSE, 2), [NAN, NAN, NAN, 100, 50, 25, 12.5, 6.25])
    # The stochastic skips a NaN high or low in its window; a NaN close is NaN on its bar.
    k, _ = tw.stochastic(a(3, 4, NAN, 6), a(1, 2, 3, 4), a(2, 4, 3, 6), 2, 2)
    same(k, [NAN, 100, 50, 100])  # bar 2: close 3 in the range 2..4
    k, _ = tw.stochastic(a(3, 4, 5, 6), a(1, 2, 3, 4), a(2, 4, NAN, 6), 2, 2)
    same(k, [NAN, 100, NAN, 100])
    # supertrend keeps a number through a NaN close (direction kept on that bar).
    line, direction = tw.supertrend(H4, L4, nan_at(C4, 2), 2, 1.0)
    same(line, [NAN, 5, 5, 6.75])
    assert direction.tolist() == [0, -1, -1, -1]


def note_donchian_at_infinity():
    d = IND.donchian(2)
    feed(d, a(0, 0), a(-INF, -INF), a(INF, INF))
    assert d.value == (-1.7976931348623157e308, 1.7976931348623157e308)
    assert np.isnan(tw.rolling_max(a(-INF, -INF), 2)[1]) and np.isnan(tw.rolling_min(a(INF, INF), 2)[1])


def note_roc_over_a_zero_base():
    assert feed(IND.roc(1), a(0, 5, 10)) == [None, None, 100.0]  # None before the first
    assert feed(IND.roc(1), a(1, 2, 0, 5)) == [None, 100.0, -100.0, -100.0]  # the previous value stands


def note_supertrend_finite_input():
    # Finite prices and multiplier: direction is 0 exactly where the line is NaN.
    for seed in range(20):
        h, l, c, _ = walk(40, seed)
        for p, m in ((1, 3.0), (3, 0.5), (10, 3.0)):
            line, direction = tw.supertrend(h, l, c, p, m)
            np.testing.assert_array_equal(direction == 0, np.isnan(line))


def note_supertrend_nan_high_or_low():
    # NaN on that bar while direction keeps its sign (the close of 7 no longer crosses), then a number.
    for high, low in ((nan_at(H4, 2), L4), (H4, nan_at(L4, 2))):
        line, direction = tw.supertrend(high, low, C4, 2, 1.0)
        assert np.isnan(line[2]) and direction[2] == -1 and not np.isnan(line[3])
    line, direction = tw.supertrend(nan_at(H4, 2), L4, C4, 2, 1.0)
    same(line, [NAN, 5, NAN, 7.25])
    assert direction.tolist() == [0, -1, -1, -1]


def note_supertrend_multiplier():
    line, direction = tw.supertrend(H4, L4, C4, 2, NAN)
    assert np.isnan(line).all() and direction.tolist() == [0, 1, 1, 1]
    # Negative: the bands swap (upper mid - ATR, lower mid + ATR); taken without an error.
    line, direction = tw.supertrend(H4, L4, C4, 2, -1.0)
    same(line, [NAN, 5, 3.5, 7.75])
    assert direction.tolist() == [0, 1, -1, 1]


def note_vwap_negative_volume():
    # Typical prices 10, 11 (and 12): a negative volume counts with its sign.
    h, l, c = a(11, 12, 13), a(9, 10, 11), a(10, 11, 12)
    same(tw.vwap(h[:2], l[:2], c[:2], a(2, -1.5)), [10, 7])  # (20 - 16.5) / 0.5, below every low
    same(tw.vwap(h, l, c, a(1, -1, 2)), [10, NAN, 11.5])  # NaN while the summed volume is 0; (10 - 11 + 24) / 2


def note_stochastic_high_and_low_swapped():
    # Overlapping bars: the window's largest low is under its smallest high, so the range is below 0: 50.
    h, l, c = a(11, 12, 13), a(9, 10, 11), a(10, 11, 12)
    k, d = tw.stochastic(l, h, c, 2, 2)
    same(k, [NAN, 50, 50])
    same(d, [NAN, NAN, 50])
    # Bars 9..11 and 19..21: range 19 - 11 = 8, close 20: (20 - 11) / 8 = 112.5 %.
    k, _ = tw.stochastic(a(9, 19), a(11, 21), a(10, 20), 2, 1)
    same(k, [NAN, 112.5])


NOTES = {
    "sma rounding": note_sma_rounding,
    "constructors take what the functions refuse": note_constructors_take_what_the_functions_refuse,
    "one price of a bar": note_one_price_of_a_bar,
    "donchian at infinity": note_donchian_at_infinity,
    "roc over a zero base": note_roc_over_a_zero_base,
    "supertrend finite input": note_supertrend_finite_input,
    "supertrend NaN high or low": note_supertrend_nan_high_or_low,
    "supertrend multiplier": note_supertrend_multiplier,
    "vwap negative volume": note_vwap_negative_volume,
    "stochastic high and low swapped": note_stochastic_high_and_low_swapped,
}


@pytest.mark.parametrize("name", list(NOTES))
def test_notes(name):
    NOTES[name]()

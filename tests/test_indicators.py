"""The array indicators and the streaming Indicator: hand-computed warm-ups, TA-Lib where its
conventions agree, NumPy transcriptions of the formulas where TA-Lib seeds differently, the
refusals in their order, and the streaming values against the array ones."""
import math

import numpy as np
import pytest

import _tarnwick as tw

talib = pytest.importorskip("talib")

NAN = math.nan
INF = math.inf


def walk(n=300, seed=5):
    """A seeded random walk of bars with real ranges and positive volumes."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    high = close + rng.uniform(0.0, 1.0, n)
    low = close - rng.uniform(0.0, 1.0, n)
    volume = rng.uniform(1.0, 10.0, n)
    return high, low, close, volume


def tick_walk(n=400, seed=5, tick=0.25):
    """walk() with its prices on a tick grid, as markets quote them (a quarter point, as index
    futures do: exact in binary). Some bars then have a high that rises exactly as far as their low
    falls, a directional-movement tie (7 of 399 here)."""
    high, low, close, volume = walk(n, seed)
    return (*(np.round(x / tick) * tick for x in (high, low, close)), volume)


def a(*values):
    return np.array(values, dtype=np.float64)


def assert_series(got, want, rtol=0.0):
    """Same NaN positions; values equal (rtol 0) or within rtol relative to max(1, |want|)."""
    got, want = np.asarray(got), np.asarray(want, dtype=np.float64)
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    m = ~np.isnan(want)
    if rtol == 0.0:
        np.testing.assert_array_equal(got[m], want[m])
    else:
        assert np.all(np.abs(got[m] - want[m]) <= rtol * np.maximum(1.0, np.abs(want[m])))


# ---------------------------------------------------------------------------------------------
# Transcriptions of the formulas, for the indicators TA-Lib seeds differently


def ref_true_range(high, low, close):
    tr = np.empty(len(close))
    tr[0] = high[0] - low[0]
    for i in range(1, len(close)):
        tr[i] = np.fmax(np.fmax(high[i] - low[i], abs(high[i] - close[i - 1])), abs(low[i] - close[i - 1]))
    return tr


def ref_atr(high, low, close, p):
    n = len(close)
    out = np.full(n, NAN)
    if p >= n:
        return out
    tr = ref_true_range(high, low, close)
    s = 0.0
    for i in range(p):
        s += tr[i]
    out[p - 1] = s / p
    for i in range(p, n):
        out[i] = out[i - 1] * (1.0 - 1.0 / p) + tr[i] * (1.0 / p)
    return out


def ref_ema(x, p):
    n = len(x)
    out = np.full(n, NAN)
    if n < p:
        return out
    s = 0.0
    for i in range(p):
        s += x[i]
    out[p - 1] = s / p
    c = 2.0 / (p + 1.0)
    for i in range(p, n):
        out[i] = out[i - 1] * (1.0 - c) + x[i] * c
    return out


def ref_macd(x, f, s, g):
    n = len(x)
    line, signal = np.full(n, NAN), np.full(n, NAN)
    if n < s:
        return line, signal, np.full(n, NAN)
    fast, slow = ref_ema(x, f), ref_ema(x, s)
    line[s - 1:] = fast[s - 1:] - slow[s - 1:]
    if n >= s + g - 1:
        total = 0.0
        for i in range(s - 1, s + g - 1):
            total += line[i]
        signal[s + g - 2] = total / g
        c = 2.0 / (g + 1.0)
        for i in range(s + g - 1, n):
            signal[i] = signal[i - 1] * (1.0 - c) + line[i] * c
    return line, signal, line - signal


def ref_adx(high, low, close, p):
    n = len(close)
    out = np.full(n, NAN)
    if n < 2 * p:
        return out
    tr = ref_true_range(high, low, close)
    pdm, mdm = np.zeros(n), np.zeros(n)
    for i in range(1, n):
        up, down = high[i] - high[i - 1], low[i - 1] - low[i]
        pdm[i] = up if up > 0 and up > down else 0.0
        mdm[i] = down if down > up and down > 0 else 0.0
    sp = sm = st = 0.0
    dx = np.zeros(n)
    for i in range(1, n):
        if i <= p:
            sp, sm, st = sp + pdm[i], sm + mdm[i], st + tr[i]
        else:
            sp, sm, st = (sp - sp / p) + pdm[i], (sm - sm / p) + mdm[i], (st - st / p) + tr[i]
        if i >= p and st > 0:
            pdi, mdi = (sp * 100.0) / st, (sm * 100.0) / st
            if pdi + mdi > 0:
                dx[i] = (abs(pdi - mdi) * 100.0) / (pdi + mdi)
    total = 0.0
    for i in range(p, 2 * p):
        total += dx[i]
    out[2 * p - 1] = total / p
    for i in range(2 * p, n):
        out[i] = (out[i - 1] * float(p - 1) + dx[i]) / p
    return out


def ref_supertrend(high, low, close, p, m):
    n = len(close)
    line, direction = np.full(n, NAN), np.zeros(n, dtype=np.int8)
    if n <= p:
        return line, direction
    atr = ref_atr(high, low, close, p)
    hl2 = (high + low) * 0.5
    bu, bl = hl2 + atr * m, hl2 - atr * m
    fu, fl = bu[p - 1], bl[p - 1]
    d = -1 if fu >= close[p - 1] else 1
    line[p - 1], direction[p - 1] = (fu if d < 0 else fl), d
    for i in range(p, n):
        fu = min(bu[i], fu) if fu >= close[i - 1] else bu[i]
        fl = max(bl[i], fl) if fl <= close[i - 1] else bl[i]
        if d > 0:
            d = -1 if close[i] < fl else 1
        else:
            d = 1 if close[i] > fu else -1
        line[i], direction[i] = (fu if d < 0 else fl), d
    return line, direction


# ---------------------------------------------------------------------------------------------
# Hand-computed warm-ups and values


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda: tw.sma(a(1, 2, 3), 3), [NAN, NAN, 2.0]),
        (lambda: tw.sma(a(1, 2, 3), 4), [NAN, NAN, NAN]),
        (lambda: tw.sma(a(), 3), []),
        (lambda: tw.ema(a(1, 2, 3, 4, 5), 3), [NAN, NAN, 2, 3, 4]),
        (lambda: tw.ema(a(3, -1, 7), 1), [3, -1, 7]),
        # Changes +1 +1 -1 +2 -1 +2: seed gains 2/3 and losses 1/3, then Wilder's smoothing.
        (lambda: tw.rsi(a(1, 2, 3, 2, 4, 3, 5), 3),
         [NAN, NAN, NAN, 200 / 3, 250 / 3, 100 - 1300 / 33, 100 - 1300 / 60]),
        (lambda: tw.rsi(a(5), 3), [NAN]),
        (lambda: tw.rsi(a(1, 2, 3, 4, 5), 2), [NAN, NAN, 100, 100, 100]),
        (lambda: tw.rsi(a(7, 7, 7, 7), 2), [NAN, NAN, 100, 100]),
        # ATR needs more bars than its period: exactly p bars give nothing, p + 1 give two values.
        (lambda: tw.atr(a(10, 11, 12), a(9, 10, 10), a(9.5, 10.5, 11), 3), [NAN, NAN, NAN]),
        (lambda: tw.atr(a(10, 11, 12, 11), a(9, 10, 10, 9), a(9.5, 10.5, 11, 10), 3), [NAN, NAN, 1.5, 5 / 3]),
        (lambda: tw.stochastic(a(5, 5, 5), a(5, 5, 5), a(5, 5, 5), 2, 1)[0], [NAN, 50, 50]),
        (lambda: tw.stochastic(a(3, 4, 5, 6), a(1, 2, 3, 4), a(2, 4, 3, 6), 2, 2)[1], [NAN, NAN, 200 / 3, 200 / 3]),
        (lambda: tw.adx(a(5, 5, 5, 5, 5), a(5, 5, 5, 5, 5), a(5, 5, 5, 5, 5), 3), [NAN] * 5),
        # Zero true range: DX 0, so the ADX is 0.
        (lambda: tw.adx(a(5, 5, 5, 5, 5, 5), a(5, 5, 5, 5, 5, 5), a(5, 5, 5, 5, 5, 5), 3), [NAN] * 5 + [0.0]),
        # Every bar's high up 1 and low down 1: each pair of moves ties, which counts for neither
        # side, so there is no directional movement and the ADX is 0.
        (lambda: tw.adx(np.arange(10.0, 22.0), np.arange(9.0, -3.0, -1.0), np.full(12, 9.5), 2), [NAN] * 3 + [0.0] * 9),
        (lambda: tw.vwap(a(2, 4, 6), a(0, 2, 4), a(1, 3, 5), a(0, 0, 2)), [NAN, NAN, 5]),
        (lambda: tw.vwap(a(2, 4, 6), a(0, 2, 4), a(1, 3, 5), a(3, 0, 1)), [1, 1, 2]),
        (lambda: tw.rolling_max(a(3, NAN, 1, 4, -INF, NAN), 2), [NAN, 3, 1, 4, 4, NAN]),
        (lambda: tw.rolling_min(a(3, NAN, 1, 4, INF, NAN, INF), 2), [NAN, 3, 1, 1, 4, NAN, NAN]),
        (lambda: tw.rolling_max(a(NAN, NAN, -INF), 2), [NAN, NAN, NAN]),
    ],
)
def test_hand_computed(call, want):
    assert_series(call(), want, rtol=1e-15)


def test_macd_warm_up():
    # Defaults over 33 values: the line from index 25, the signal (from index 33) not at all.
    line, signal, hist = tw.macd(np.arange(33.0) ** 1.5)
    assert np.isnan(line[:25]).all() and not np.isnan(line[25:]).any()
    assert np.isnan(signal).all() and np.isnan(hist).all()
    line, signal, hist = tw.macd(np.arange(34.0) ** 1.5)
    assert np.isnan(signal[:33]).all() and not np.isnan(signal[33])
    assert hist[33] == line[33] - signal[33]


def test_supertrend_warm_up_and_direction_type():
    high, low, close, _ = walk(12)
    for p in (12, 13):
        line, direction = tw.supertrend(high, low, close, p)
        assert np.isnan(line).all() and direction.dtype == np.int8 and (direction == 0).all()
    line, direction = tw.supertrend(high, low, close, 4)
    assert np.isnan(line[:3]).all() and (direction[:3] == 0).all()
    assert not np.isnan(line[3:]).any() and set(direction[3:]) <= {-1, 1}


def test_bollinger_bands_order_and_nan_std_dev():
    upper, middle, lower = tw.bollinger_bands(a(1, 2, 3, 4), 2, 2.0)
    assert_series(upper, [NAN, 2.5, 3.5, 4.5])
    assert_series(middle, [NAN, 1.5, 2.5, 3.5])
    assert_series(lower, [NAN, 0.5, 1.5, 2.5])
    upper, middle, lower = tw.bollinger_bands(a(1, 2, 3), 2, NAN)
    assert_series(middle, [NAN, 1.5, 2.5])
    assert np.isnan(upper).all() and np.isnan(lower).all()


# ---------------------------------------------------------------------------------------------
# Against TA-Lib where its conventions agree


def test_agrees_with_talib():
    high, low, close, volume = walk()
    assert_series(tw.sma(close, 14), talib.SMA(close, 14), 1e-12)
    assert_series(tw.ema(close, 14), talib.EMA(close, 14), 1e-12)
    assert_series(tw.rsi(close, 14), talib.RSI(close, 14), 1e-12)
    for ours, theirs in zip(tw.bollinger_bands(close, 20, 2.0), talib.BBANDS(close, 20, 2.0, 2.0, 0)):
        assert_series(ours, theirs, 1e-12)
    k, d = tw.stochastic(high, low, close, 14, 3)
    fast_k, fast_d = talib.STOCHF(high, low, close, 14, 3, 0)
    assert_series(d, fast_d, 1e-12)
    # TA-Lib starts %K at k + d - 2; ours starts at k - 1.
    assert np.isnan(k[:13]).all() and not np.isnan(k[13:]).any()
    assert_series(k[15:], fast_k[15:], 1e-12)
    assert_series(tw.rolling_min(close, 20), talib.MIN(close, 20))
    assert_series(tw.rolling_max(close, 20), talib.MAX(close, 20))
    assert_series(tw.vwap(high, low, close, volume), talib.VWAP(high, low, close, volume), 1e-12)


def test_macd_starts_before_talib_and_comes_together_with_it():
    _, _, close, _ = walk()
    ours, theirs = tw.macd(close), talib.MACD(close)
    # First values at 25 (line), 33 (signal, histogram) with the defaults; TA-Lib's all at 33.
    assert [int(np.argmax(~np.isnan(x))) for x in ours] == [25, 33, 33]
    assert [int(np.argmax(~np.isnan(x))) for x in theirs] == [33, 33, 33]
    for mine, talibs in zip(ours, theirs):
        assert abs(mine[33] - talibs[33]) > 1e-3 * max(1.0, abs(talibs[33]))  # seeded differently
        assert_series(mine[200:], talibs[200:], 1e-12)


@pytest.mark.parametrize("bars", [walk, tick_walk], ids=["walk", "tick grid"])
def test_agrees_with_the_formulas(bars):
    high, low, close, _ = bars()
    up, down = np.diff(high), -np.diff(low)
    if bars is tick_walk:
        assert np.any((up == down) & (up > 0))  # the ties this walk is here for
    for p in (1, 3, 14):
        assert_series(tw.atr(high, low, close, p), ref_atr(high, low, close, p))
        assert_series(tw.adx(high, low, close, p), ref_adx(high, low, close, p))
    for f, s, g in ((12, 26, 9), (1, 2, 1), (5, 6, 30)):
        for ours, want in zip(tw.macd(close, f, s, g), ref_macd(close, f, s, g)):
            assert_series(ours, want)
    for p, m in ((10, 3.0), (3, 0.5), (1, 1.0)):
        line, direction = tw.supertrend(high, low, close, p, m)
        want_line, want_direction = ref_supertrend(high, low, close, p, m)
        assert_series(line, want_line)
        np.testing.assert_array_equal(direction, want_direction)


def test_nan_input_poisons_the_averages():
    close = walk(60)[2]
    close[30] = NAN
    for out in (tw.sma(close, 5), tw.ema(close, 5), tw.rsi(close, 5)):
        assert np.isnan(out[30:]).all() and not np.isnan(out[29])


def test_huge_periods_give_all_nan():
    high, low, close, volume = walk(10)
    huge = 2**64 - 1
    for out in (tw.sma(close, huge), tw.ema(close, huge), tw.rsi(close, huge), tw.atr(high, low, close, huge),
                tw.adx(high, low, close, huge), tw.adx(high, low, close, 2**63), tw.rolling_min(close, huge),
                tw.macd(close, 3, 5, huge)[1], tw.macd(close, 3, huge, 9)[0],
                tw.stochastic(high, low, close, 3, huge)[1], tw.stochastic(high, low, close, huge, 3)[0],
                tw.bollinger_bands(close, huge)[0], tw.supertrend(high, low, close, huge)[0]):
        assert np.isnan(out).all()


# ---------------------------------------------------------------------------------------------
# Refusals, in each function's order


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tw.sma(a(1), 0), "Invalid parameter: SMA period must be > 0"),
        (lambda: tw.ema(a(), 0), "Invalid parameter: EMA period must be > 0"),
        (lambda: tw.rsi(a(1), 0), "Invalid parameter: RSI period must be > 0"),
        (lambda: tw.macd(a(1), 26, 12, 0), "Invalid parameter: MACD periods must be > 0"),
        (lambda: tw.macd(a(1), fast_period=26, slow_period=12), "Invalid parameter: MACD fast period must be < slow period"),
        (lambda: tw.macd(a(1), 12, 12), "Invalid parameter: MACD fast period must be < slow period"),
        (lambda: tw.stochastic(a(1, 2), a(1), a(1, 2), 0, 0), "Data length mismatch: expected 2, got 1"),
        (lambda: tw.stochastic(a(1, 2, 3), a(1), a(1, 2)), "Data length mismatch: expected 2, got 3"),
        (lambda: tw.stochastic(a(1), a(1), a(1), 14, 0), "Invalid parameter: Stochastic periods must be > 0"),
        (lambda: tw.atr(a(1, 2, 3, 4, 5), a(1, 2, 3, 4), a(1, 2, 3, 4, 5), 14), "Data length mismatch: expected 5, got 4"),
        (lambda: tw.atr(a(1, 2, 3, 4, 5, 6), a(1, 2, 3, 4), a(1, 2, 3, 4, 5), 14), "Data length mismatch: expected 5, got 6"),
        (lambda: tw.atr(a(1), a(1), a(1), 0), "Invalid parameter: ATR period must be > 0"),
        (lambda: tw.bollinger_bands(a(1), 0, -1.0), "Invalid parameter: Bollinger Bands period must be > 0"),
        (lambda: tw.bollinger_bands(a(1), std_dev=0.0), "Invalid parameter: Bollinger Bands std_dev must be > 0"),
        (lambda: tw.adx(a(1), a(1), a(1, 2), 0), "Data length mismatch: expected 2, got 1"),
        (lambda: tw.adx(a(1), a(1), a(1), 0), "Invalid parameter: ADX period must be > 0"),
        (lambda: tw.vwap(a(1), a(1), a(1), a(1, 2)), "Data length mismatch: expected 1, got 2"),
        (lambda: tw.vwap(a(1), a(1, 2, 3), a(1), a(1, 2)), "Data length mismatch: expected 1, got 3"),
        (lambda: tw.supertrend(a(1), a(), a(1), 0), "Data length mismatch: expected 1, got 0"),
        (lambda: tw.supertrend(a(1), a(1), a(1), 0), "Invalid parameter: Supertrend period must be > 0"),
        (lambda: tw.rolling_min(a(1), 0), "Invalid parameter: period must be at least 1"),
        (lambda: tw.rolling_max(a(), 0), "Invalid parameter: period must be at least 1"),
    ],
)
def test_refusals(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_conversion_errors():
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        tw.sma(np.arange(3), 2)  # int64, not float64
    with pytest.raises(TypeError, match=r"^argument 'low': "):
        tw.atr(a(1), [1.0], a(1), 1)
    with pytest.raises(OverflowError):
        tw.sma(a(1), -1)
    with pytest.raises(TypeError, match=r"^argument 'fast_period': "):
        tw.macd(a(1), None)
    with pytest.raises(TypeError, match=r"^argument 'std_dev': "):
        tw.bollinger_bands(a(1), 20, "2")


def test_strided_arrays_are_refused_after_every_conversion():
    strided = np.arange(10.0)[::2]
    with pytest.raises(BaseException) as e:
        tw.sma(strided, 3)
    assert type(e.value).__name__ == "EngineFailure" and str(e.value) == "unexpected error value: NotContiguous"
    with pytest.raises(OverflowError):
        tw.sma(strided, -1)
    with pytest.raises(TypeError, match=r"^argument 'close': "):
        tw.atr(strided, strided, np.arange(5), 1)
    # Reversed and misaligned inputs are contiguous: read as they are.
    assert_series(tw.sma(np.arange(4.0)[::-1].copy(), 2), [NAN, 2.5, 1.5, 0.5])


def test_inputs_are_not_written():
    high, low, close, volume = walk(50)
    before = [x.copy() for x in (high, low, close, volume)]
    close.flags.writeable = False
    tw.macd(close, 3, 5, 2)
    tw.supertrend(high, low, close, 5)
    tw.vwap(high, low, close, volume)
    for x, y in zip((high, low, close, volume), before):
        np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------------------------
# Docs and signatures

ARRAY_DOCS = [
    ("sma", "(data, period)", "Simple Moving Average."),
    ("ema", "(data, period)", "Exponential Moving Average."),
    ("rsi", "(data, period)", "Relative Strength Index."),
    ("macd", "(data, fast_period=12, slow_period=26, signal_period=9)", "MACD indicator."),
    ("stochastic", "(high, low, close, k_period=14, d_period=3)", "Stochastic oscillator."),
    ("atr", "(high, low, close, period)", "Average True Range."),
    ("bollinger_bands", "(data, period=20, std_dev=2.0)", "Bollinger Bands."),
    ("adx", "(high, low, close, period)", "Average Directional Index."),
    ("vwap", "(high, low, close, volume)", "Volume Weighted Average Price."),
    ("supertrend", "(high, low, close, period=10, multiplier=3.0)", "Supertrend indicator."),
    ("rolling_min", "(data, period)", "Rolling minimum (Lowest Low Value)."),
    ("rolling_max", "(data, period)", "Rolling maximum (Highest High Value)."),
]


@pytest.mark.parametrize("name, signature, doc", ARRAY_DOCS)
def test_array_docs(name, signature, doc):
    fn = getattr(tw, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "_tarnwick"


def test_result_shapes():
    high, low, close, volume = walk(40)
    for out, count in ((tw.macd(close), 3), (tw.stochastic(high, low, close), 2), (tw.bollinger_bands(close), 3),
                       (tw.supertrend(high, low, close), 2)):
        assert type(out) is tuple and len(out) == count
        assert all(isinstance(x, np.ndarray) and x.shape == (40,) and x.flags.c_contiguous for x in out)
    assert tw.supertrend(high, low, close)[1].dtype == np.int8


# ---------------------------------------------------------------------------------------------
# The streaming Indicator

IND = tw.Indicator


def feed(ind, closes):
    return [ind.update_bar(c, c, c, c) for c in closes]


def feed_bars(ind, high, low, close):
    return [ind.update_bar(0.0, h, l, c) for h, l, c in zip(high, low, close)]


def floats(values):
    return np.array([NAN if v is None else v for v in values])


def column(values, k):
    return np.array([NAN if v is None else v[k] for v in values])


def test_indicator_class():
    assert IND.__doc__ == "Streaming indicator with batch-identical values."
    assert IND.__module__ == "builtins"
    with pytest.raises(TypeError, match="^No constructor defined$"):
        IND()
    assert repr(IND.stddev(5)) == "Indicator(kind=stddev)"
    assert repr(IND.wilder_ma(3)) == "Indicator(kind=wilder_ma)"


CONSTRUCTOR_DOCS = [
    ("sma", "(period)", None, "sma"),
    ("ema", "(period)", None, "ema"),
    ("wilder_ma", "(period)", "Wilder-smoothed moving average (alpha = 1/period).", "wilder_ma"),
    ("wma", "(period)", None, "wma"),
    ("roc", "(period)", "Rate of change over `period` bars, in percent.", "roc"),
    ("stddev", "(period)", "Rolling population standard deviation.", "stddev"),
    ("rsi", "(period)", None, "rsi"),
    ("atr", "(period)", None, "atr"),
    ("donchian", "(period)", "Highest-high / lowest-low channel; value is `(upper, lower)`.", "donchian"),
    ("bollinger", "(period, k=2.0)", "Bollinger bands; value is `(middle, upper, lower)`.", "bollinger"),
    ("macd", "(fast=12, slow=26, signal=9)", "MACD; value is `(macd, signal, histogram)`.", "macd"),
]


@pytest.mark.parametrize("name, signature, doc, kind", CONSTRUCTOR_DOCS)
def test_indicator_constructors(name, signature, doc, kind):
    ctor = getattr(IND, name)
    assert ctor.__text_signature__ == signature
    assert ctor.__doc__ == doc
    ind = ctor() if name == "macd" else ctor(3)
    assert ind.kind == kind and ind.value is None and ind.initialized is False


def test_indicator_members():
    assert IND.update_bar.__text_signature__ == "($self, _open, high, low, close)"
    assert IND.update_bar.__doc__ == (
        "Feed one bar. Price-series cores consume the close; bar cores (atr,\n"
        "donchian) consume high/low/close. Returns the new value, if warm.")
    assert IND.reset.__doc__ == "Forget all state."
    assert IND.value.__doc__ == "Latest value (`None` during warmup)."
    assert IND.initialized.__doc__ == "Whether the warmup period has completed."
    ind = IND.sma(2)
    for attr in ("value", "initialized", "kind"):
        with pytest.raises(AttributeError):
            setattr(ind, attr, 1)


def test_indicator_argument_rules():
    with pytest.raises(OverflowError):
        IND.sma(-1)
    with pytest.raises(TypeError, match=r"^argument 'period': "):
        IND.ema(2.5)
    with pytest.raises(TypeError, match=r"^argument 'k': "):
        IND.bollinger(20, None)
    with pytest.raises(TypeError, match=r"^argument 'signal': "):
        IND.macd(signal=None)
    assert IND.bollinger(3, k=-1.0).kind == "bollinger"
    ind = IND.sma(2)
    ind.update_bar(0, 0, 0, 1.0)
    with pytest.raises(TypeError, match=r"^argument 'close': "):
        ind.update_bar(0, 0, 0, "x")
    with pytest.raises(TypeError, match=r"^argument '_open': "):
        ind.update_bar(None, 0, 0, 5.0)
    assert ind.value is None  # refused bars change nothing
    assert ind.update_bar(0, 0, 0, 3.0) == 2.0


@pytest.mark.parametrize(
    "make",
    [*(lambda p, k=k: getattr(IND, k)(p) for k in
       ("sma", "ema", "wilder_ma", "wma", "roc", "stddev", "rsi", "atr", "donchian", "bollinger")),
     lambda p: IND.macd(p, p, p), lambda p: IND.macd(3, 5, p)],
    ids=["sma", "ema", "wilder_ma", "wma", "roc", "stddev", "rsi", "atr", "donchian", "bollinger", "macd",
         "macd signal"],
)
def test_indicator_period_zero_runs_as_one(make):
    # Where the array functions refuse a period of 0, the constructors take it as 1.
    bars = [(11.0, 9.0, 10.0), (12.5, 10.0, 12.0), (12.0, 10.5, 11.0), (14.0, 11.0, 13.5), (13.0, 12.0, 12.5)]
    zero, one = make(0), make(1)
    assert [zero.update_bar(c, h, l, c) for h, l, c in bars] == [one.update_bar(c, h, l, c) for h, l, c in bars]
    assert zero.kind == one.kind


def test_indicator_borrows():
    ind = IND.sma(2)

    class ReadsWhileFed:
        def __float__(self):
            return float(ind.initialized)

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        ind.update_bar(0, 0, 0, ReadsWhileFed())
    assert ind.update_bar(0, 0, 0, 1.0) is None


@pytest.mark.parametrize(
    "make, closes, want",
    [
        (lambda: IND.sma(0), [3.0, -1.0, 7.0], [3.0, -1.0, 7.0]),
        # Seed: the mean of three; then alpha 0.5.
        (lambda: IND.ema(3), [1.0, 2.0, 6.0, 5.0], [None, None, 3.0, 4.0]),
        (lambda: IND.wilder_ma(2), [2.0, 4.0, 9.0], [None, 3.0, 6.0]),
        (lambda: IND.wma(3), [1.0, 2.0, 3.0, 4.0], [None, None, 14 / 6, 20 / 6]),
        # Over a zero base the previous value stands (here: none yet); then (20 - 5) / 5.
        (lambda: IND.roc(2), [0.0, 5.0, 10.0, 20.0], [None, None, None, 300.0]),
        (lambda: IND.roc(1), [1.0, 2.0, 0.0, 5.0], [None, 100.0, -100.0, -100.0]),
        (lambda: IND.stddev(2), [1.0, 3.0, 3.0], [None, 1.0, 0.0]),
        (lambda: IND.rsi(2), [1.0, 2.0, 3.0, 4.0], [None, None, 100.0, 100.0]),
        (lambda: IND.rsi(2), [5.0, 5.0, 5.0], [None, None, 100.0]),
    ],
)
def test_indicator_values(make, closes, want):
    ind = make()
    got = feed(ind, closes)
    assert [v is None for v in got] == [v is None for v in want]
    assert_series(floats(got), floats(want), 1e-15)
    assert ind.initialized == (ind.value is not None)
    assert ind.reset() is None
    assert ind.value is None and ind.initialized is False
    assert feed(ind, closes) == got


def test_indicator_roc_stays_cold_over_a_zero_base():
    roc = IND.roc(2)
    feed(roc, [0.0, 5.0, 10.0])
    assert roc.initialized is False and roc.value is None
    assert roc.update_bar(0, 0, 0, 20.0) == 300.0


def test_indicator_bar_kinds():
    atr = IND.atr(1)
    assert atr.update_bar(99.0, 10.0, 9.0, 9.5) == 1.0  # the first bar's own range
    a_, b_ = IND.donchian(2), IND.donchian(2)
    for h, l in ((5.0, 1.0), (7.0, 2.0), (6.0, 0.0)):
        assert a_.update_bar(0, h, l, 100.0) == b_.update_bar(0, h, l, -100.0)
    assert a_.value == (7.0, 0.0)
    assert IND.bollinger(2, k=0.0).update_bar(0, 0, 0, 1.0) is None
    b = IND.bollinger(2, k=0.0)
    b.update_bar(0, 0, 0, 1.0)
    assert b.update_bar(0, 0, 0, 2.0) == (1.5, 1.5, 1.5)
    b = IND.bollinger(2)
    b.update_bar(0, 0, 0, 1.0)
    assert b.update_bar(0, 0, 0, 2.0) == (1.5, 2.5, 0.5)  # (middle, upper, lower)


def test_indicator_donchian_without_numbers_is_nan():
    d = IND.donchian(2)
    d.update_bar(0, NAN, 1.0, 0)
    upper, lower = d.update_bar(0, NAN, 2.0, 0)
    assert math.isnan(upper) and lower == 1.0
    upper, lower = d.update_bar(0, 4.0, NAN, 0)
    assert upper == 4.0 and lower == 2.0


def test_indicator_macd_first_values():
    close = walk(40)[2]
    for ind in (IND.macd(), IND.macd(fast=26, slow=12, signal=9)):
        values = feed(ind, close)
        assert all(v is None for v in values[:33]) and values[33] is not None
        for v in values[33:]:
            assert type(v) is tuple and len(v) == 3 and v[2] == v[0] - v[1]
    # fast > slow is accepted: the line is the 26-period EMA minus the 12-period one.
    values = feed(IND.macd(26, 12, 9), close)
    np.testing.assert_array_equal(column(values, 0)[33:], (tw.ema(close, 26) - tw.ema(close, 12))[33:])


def test_indicator_equals_the_array_functions():
    high, low, close, _ = walk(200, seed=17)
    assert_series(floats(feed(IND.ema(14), close)), tw.ema(close, 14))
    assert_series(floats(feed(IND.rsi(14), close)), tw.rsi(close, 14))
    assert_series(floats(feed_bars(IND.atr(14), high, low, close))[13:], tw.atr(high, low, close, 14)[13:])
    macd = feed(IND.macd(12, 26, 9), close)
    line, signal, hist = tw.macd(close, 12, 26, 9)
    assert_series(column(macd, 0)[33:], line[33:])
    assert_series(column(macd, 1), signal)
    assert_series(column(macd, 2), hist)
    # The running sums add in another order: equal to rounding.
    assert_series(floats(feed(IND.sma(14), close)), tw.sma(close, 14), 1e-12)
    bands = feed(IND.bollinger(20, 2.0), close)
    upper, middle, lower = tw.bollinger_bands(close, 20, 2.0)
    for k, want in enumerate((middle, upper, lower)):
        assert_series(column(bands, k), want, 1e-12)


def test_indicator_huge_periods():
    # Windows grow with the bars actually fed: no period is refused or reserved up front.
    for make in (IND.sma, IND.wma, IND.roc, IND.stddev, IND.donchian, IND.bollinger, IND.ema, IND.rsi, IND.atr):
        ind = make(2**64 - 1)
        assert feed(ind, [1.0] * 20) == [None] * 20
    assert feed(IND.macd(2**64 - 1, 2, 2**64 - 1), [1.0] * 5) == [None] * 5

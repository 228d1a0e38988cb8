"""Result objects of a backtest: BacktestResult, BacktestMetrics, Trade and Order."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import flags

DAY = 86_400_000_000_000
T0 = 1_700_000_000_000_000_000

DICT_KEYS = [
    ("Start Value", "start_value"),
    ("End Value", "end_value"),
    ("Total Return [%]", "total_return_pct"),
    ("Total Fees Paid", "total_fees_paid"),
    ("Total Turnover", "total_turnover"),
    ("Max Drawdown [%]", "max_drawdown_pct"),
    ("Max Drawdown Duration", "max_drawdown_duration"),
    ("Max Drawdown Duration [s]", "max_drawdown_duration_secs"),
    ("Ulcer Index", "ulcer_index"),
    ("Time Under Water [%]", "time_under_water_pct"),
    ("Total Trades", "total_trades"),
    ("Total Closed Trades", "total_closed_trades"),
    ("Total Open Trades", "total_open_trades"),
    ("Open Trade PnL", "open_trade_pnl"),
    ("Win Rate [%]", "win_rate_pct"),
    ("Best Trade [%]", "best_trade_pct"),
    ("Worst Trade [%]", "worst_trade_pct"),
    ("Avg Winning Trade [%]", "avg_win_pct"),
    ("Avg Losing Trade [%]", "avg_loss_pct"),
    ("Avg Winning Trade Duration", "avg_winning_duration"),
    ("Avg Losing Trade Duration", "avg_losing_duration"),
    ("Profit Factor", "profit_factor"),
    ("Expectancy", "expectancy"),
    ("SQN", "sqn"),
    ("Sharpe Ratio", "sharpe_ratio"),
    ("Sortino Ratio", "sortino_ratio"),
    ("Calmar Ratio", "calmar_ratio"),
    ("Omega Ratio", "omega_ratio"),
    ("Cost / Gross Profit [%]", "cost_to_gross_profit_pct"),
    ("MFE Capture Ratio", "mfe_capture_ratio"),
    ("Avg Drawdown [%]", "avg_drawdown_pct"),
]

METRIC_ATTRS = [
    "total_return_pct", "sharpe_ratio", "sortino_ratio", "calmar_ratio", "omega_ratio", "max_drawdown_pct",
    "max_drawdown_duration", "max_drawdown_duration_secs", "ulcer_index", "time_under_water_pct", "win_rate_pct",
    "profit_factor", "expectancy", "sqn", "total_trades", "total_closed_trades", "total_open_trades",
    "open_trade_pnl", "winning_trades", "losing_trades", "start_value", "end_value", "total_fees_paid",
    "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct", "avg_win_pct", "avg_loss_pct",
    "avg_winning_duration", "avg_losing_duration", "max_consecutive_wins", "max_consecutive_losses",
    "avg_holding_period", "avg_holding_period_secs", "exposure_pct", "payoff_ratio", "recovery_factor",
    "total_turnover", "return_skew", "return_kurtosis", "tail_ratio", "cost_to_gross_profit_pct",
    "breakeven_cost_multiple", "return_consistency_pct", "avg_drawdown_pct", "mae_mfe_coverage_pct",
    "avg_mae_pnl", "mfe_capture_ratio",
]
INT_METRICS = {"max_drawdown_duration", "total_trades", "total_closed_trades", "total_open_trades",
               "winning_trades", "losing_trades", "max_consecutive_wins", "max_consecutive_losses"}
SIX_RATIOS = ["sortino_ratio", "calmar_ratio", "omega_ratio", "profit_factor", "payoff_ratio", "recovery_factor"]

TRADE_ATTRS = ["id", "symbol", "entry_idx", "exit_idx", "entry_price", "exit_price", "size", "direction", "pnl",
               "return_pct", "entry_time", "exit_time", "fees", "entry_fees", "exit_fees", "fee_breakdown",
               "exit_reason", "mae_price", "mfe_price", "mae_pnl", "mfe_pnl"]
ORDER_ATTRS = ["id", "client_id", "symbol", "side", "kind", "tif", "status", "submitted_idx", "submitted_ts",
               "requested_qty", "filled_qty", "avg_fill_price", "last_fill_idx", "fill_slices", "limit_price",
               "trigger_price", "reject_reason", "parent_id", "oco_group"]


def bars(o, h, l, c):
    n = len(c)
    ts = T0 + np.arange(n, dtype=np.int64) * DAY
    f = lambda a: np.asarray(a, dtype=np.float64)
    return ts, f(o), f(h), f(l), f(c), np.full(n, 1000.0)


def run(o, h, l, c, entries, exits, **kw):
    ts, o, h, l, c, v = bars(o, h, l, c)
    n = len(c)
    return tw.run_single_backtest(ts, o, h, l, c, v, flags(n, entries), flags(n, exits), **kw)


# --------------------------------------------------------------------------------------------------
# A long round trip, computed by hand.
#
# Capital 1000, fees 0.1 %, lot 1, fills at the close. Bar 0 enters at 100: 1000 / 100.1 = 9.99 -> 9 units,
# fee 0.9, cash 99.1. Bar 3 exits at 110: fee 0.99, cash 99.1 + 990 - 0.99 = 1088.11.
# Lows/highs seen while open (bars 1-3): low 95, high 112.

O = [100, 100, 102, 96, 110]
H = [101, 104, 103, 112, 111]
L = [99, 98, 95, 96, 109]
C = [100, 102, 96, 110, 110]
EQUITY = [99.1 + 9 * 100, 99.1 + 9 * 102, 99.1 + 9 * 96, 1088.11, 1088.11]


@pytest.fixture(scope="module")
def round_trip():
    return run(O, H, L, C, [0], [3], symbol="ABC", config=tw.BacktestConfig(initial_capital=1000.0),
               instrument_config=tw.InstrumentConfig(lot_size=1.0))


def expected_drawdown():
    peak, out = 1000.0, []
    for e in EQUITY:
        peak = max(peak, e)
        out.append((peak - e) / peak * 100)
    return out


def expected_returns():
    return [0.0] + [EQUITY[i] / EQUITY[i - 1] - 1 for i in range(1, len(EQUITY))]


def test_round_trip_trade_fields(round_trip):
    trades = round_trip.trades()
    assert len(trades) == 1
    t = trades[0]
    assert t.id == 0
    assert t.symbol == "ABC"
    assert (t.entry_idx, t.exit_idx) == (0, 3)
    assert (t.entry_price, t.exit_price, t.size, t.direction) == (100.0, 110.0, 9.0, 1)
    assert (t.entry_time, t.exit_time) == (T0, T0 + 3 * DAY)
    assert t.entry_fees == pytest.approx(0.9, abs=1e-12)
    assert t.exit_fees == pytest.approx(0.99, abs=1e-12)
    assert t.fees == pytest.approx(1.89, abs=1e-12)
    assert t.pnl == pytest.approx(90 - 1.89, abs=1e-12)
    assert t.return_pct == pytest.approx(88.11 / 900 * 100, abs=1e-12)
    assert t.exit_reason == "Signal"
    assert t.fee_breakdown is None  # flat fraction: no itemised costs
    assert (t.mae_price, t.mfe_price) == (95.0, 112.0)
    assert t.mae_pnl == pytest.approx(-45.0) and t.mfe_pnl == pytest.approx(108.0)
    types = {"id": int, "symbol": str, "entry_idx": int, "exit_idx": int, "direction": int, "entry_time": int,
             "exit_time": int, "exit_reason": str}
    for name in TRADE_ATTRS:
        if name != "fee_breakdown":
            assert type(getattr(t, name)) is types.get(name, float), name


def test_round_trip_curves(round_trip):
    np.testing.assert_allclose(round_trip.equity_curve(), EQUITY, rtol=0, atol=1e-9)
    np.testing.assert_allclose(round_trip.drawdown_curve(), expected_drawdown(), rtol=0, atol=1e-9)
    np.testing.assert_allclose(round_trip.returns(), expected_returns(), rtol=0, atol=1e-12)
    assert round_trip.returns()[0] == 0.0


def test_round_trip_metrics(round_trip):
    m = round_trip.metrics
    dd = expected_drawdown()
    rets = expected_returns()
    mean = sum(rets) / 5
    var = sum((r - mean) ** 2 for r in rets) / 4
    downside = math.sqrt(sum(r * r for r in rets if r < 0) / 5)
    max_dd = 54 / 1017.1 * 100
    want = {
        "start_value": 1000.0, "end_value": 1088.11, "total_return_pct": 8.811, "total_fees_paid": 1.89,
        "total_turnover": 900 + 990, "max_drawdown_pct": max_dd, "max_drawdown_duration": 1,
        # two one-bar stretches under water; the earlier (bar 0, after the entry fee) is reported: 0 s
        "max_drawdown_duration_secs": 0.0,
        "ulcer_index": math.sqrt(sum(d * d for d in dd) / 5), "time_under_water_pct": 40.0,
        "total_trades": 1, "total_closed_trades": 1, "total_open_trades": 0, "open_trade_pnl": 0.0,
        "winning_trades": 1, "losing_trades": 0, "win_rate_pct": 100.0,
        "best_trade_pct": 9.79, "worst_trade_pct": 9.79, "avg_trade_return_pct": 9.79,
        "avg_win_pct": 9.79, "avg_loss_pct": None, "avg_winning_duration": 3.0, "avg_losing_duration": None,
        "max_consecutive_wins": 1, "max_consecutive_losses": 0, "avg_holding_period": 3.0,
        "avg_holding_period_secs": 3 * 86400.0, "exposure_pct": 60.0,
        "expectancy": 88.11, "sqn": 0.0,
        # daily bars: 365 periods per year
        "sharpe_ratio": mean / math.sqrt(var) * math.sqrt(365),
        "sortino_ratio": math.sqrt(365) * mean / downside,
        "omega_ratio": sum(r for r in rets if r > 0) / -sum(r for r in rets if r < 0),
        "calmar_ratio": 8.811 / max_dd,
        "recovery_factor": 88.11 / (max_dd / 100 * 1000),
        "profit_factor": None, "payoff_ratio": None,  # no loser: +inf shows as None
        "tail_ratio": None,  # fewer than 20 returns
        "cost_to_gross_profit_pct": 1.89 / 90 * 100, "breakeven_cost_multiple": 88.11 / 1.89,
        "return_consistency_pct": 2 / 3 * 100, "avg_drawdown_pct": (dd[0] + dd[2]) / 2,
        "mae_mfe_coverage_pct": 100.0, "avg_mae_pnl": -45.0, "mfe_capture_ratio": 90 / 108,
    }
    for name, value in want.items():
        got = getattr(m, name)
        if value is None:
            assert got is None, name
        elif name in INT_METRICS:
            assert type(got) is int and got == value, name
        else:
            assert type(got) is float, name
            assert got == pytest.approx(value, rel=1e-9, abs=1e-12), name
    n = 5
    m2 = sum((r - mean) ** 2 for r in rets) / n
    skew = math.sqrt((n - 1) * n) * (sum((r - mean) ** 3 for r in rets) / n / m2 ** 1.5) / (n - 2)
    kurt = (n - 1) * ((n + 1) * (sum((r - mean) ** 4 for r in rets) / n / m2 ** 2 - 3) + 6) / ((n - 2) * (n - 3))
    assert m.return_skew == pytest.approx(skew, rel=1e-9)
    assert m.return_kurtosis == pytest.approx(kurt, rel=1e-9)


def test_round_trip_reprs(round_trip):
    assert repr(round_trip) == "BacktestResult(return=8.81%, trades=1, max_dd=5.31%)"
    sharpe = round_trip.metrics.sharpe_ratio
    assert repr(round_trip.metrics) == f"BacktestMetrics(return=8.81%, sharpe={sharpe:.2f}, max_dd=5.31%, trades=1)"
    assert repr(round_trip.trades()[0]) == "Trade(symbol=ABC, entry=100.00, exit=110.00, pnl=88.11, return=9.79%)"


def test_to_dict_keys_in_order_and_values(round_trip):
    m = round_trip.metrics
    d = m.to_dict()
    assert list(d) == [k for k, _ in DICT_KEYS]
    assert len(d) == 31
    for key, attr in DICT_KEYS:
        got, want = d[key], getattr(m, attr)
        assert type(got) is type(want), key
        assert got == want, key
    assert d["Profit Factor"] is None
    assert m.to_dict() is not d


# --------------------------------------------------------------------------------------------------
# The six ratios: None exactly when not finite.

def test_all_six_ratios_none_when_infinite():
    # No fees, a rising series: no drawdown, no negative return, no loser -> every ratio is +infinity.
    r = run([100, 101, 102, 103], [100, 101, 102, 103], [100, 101, 102, 103], [100, 101, 102, 103], [0], [3],
            config=tw.BacktestConfig(initial_capital=1000.0, fees=0.0),
            instrument_config=tw.InstrumentConfig(lot_size=1.0))
    m = r.metrics
    assert m.max_drawdown_pct == 0.0 and m.total_return_pct > 0
    for name in SIX_RATIOS:
        assert getattr(m, name) is None, name
    d = m.to_dict()
    for key in ("Sortino Ratio", "Calmar Ratio", "Omega Ratio", "Profit Factor"):
        assert d[key] is None, key


def test_finite_zero_ratios_stay_floats():
    # One losing trade: profit factor and payoff 0.0, not None.
    r = run([100, 100, 90], [100, 100, 90], [100, 100, 90], [100, 100, 90], [0], [2],
            config=tw.BacktestConfig(initial_capital=1000.0, fees=0.0),
            instrument_config=tw.InstrumentConfig(lot_size=1.0))
    m = r.metrics
    assert m.losing_trades == 1
    assert m.profit_factor == 0.0 and m.payoff_ratio == 0.0
    # net -100 against a drawdown worth 100 of the initial capital
    assert m.recovery_factor == pytest.approx(-1.0) and m.calmar_ratio == pytest.approx(-1.0)
    assert m.avg_win_pct is None and m.avg_loss_pct == pytest.approx(-10.0)


def test_run_without_trades():
    r = run([100] * 4, [100] * 4, [100] * 4, [100] * 4, [], [])
    assert r.trades() == [] and r.orders() == []
    m = r.metrics
    assert m.total_trades == 0
    assert m.omega_ratio == 1.0  # an Omega of 1.0 stays 1.0
    assert m.sortino_ratio == 0.0 and m.calmar_ratio == 0.0 and m.profit_factor == 0.0
    assert m.payoff_ratio == 0.0 and m.recovery_factor == 0.0
    assert m.avg_win_pct is None and m.avg_holding_period_secs is None
    assert repr(r) == "BacktestResult(return=0.00%, trades=0, max_dd=0.00%)"


def test_zero_bars_give_empty_arrays():
    e = np.array([], dtype=np.float64)
    r = tw.run_single_backtest(np.array([], dtype=np.int64), e, e, e, e, e, np.array([], bool), np.array([], bool))
    for arr in (r.equity_curve(), r.drawdown_curve(), r.returns()):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.shape == (0,)
    assert r.trades() == [] and r.orders() == []


# --------------------------------------------------------------------------------------------------
# Indian schedule: the itemised breakdown of a round trip.

def indian_intraday(notional, buy):
    brokerage = min(0.0003 * notional, 20.0)
    stt = 0.0 if buy else 0.00025 * notional
    exchange = 0.0000307 * notional
    sebi = 0.000001 * notional
    stamp = 0.00003 * notional if buy else 0.0
    gst = 0.18 * (brokerage + exchange + sebi)
    return {"brokerage": brokerage, "stt": stt, "exchange_txn": exchange, "sebi_fee": sebi, "stamp_duty": stamp,
            "gst": gst}


def test_fee_breakdown_under_the_indian_schedule():
    # 100000 / (1000 x 1.001) = 99.9 -> 99 units; buy notional 99000 at 1000, sell 108900 at 1100.
    cfg = tw.BacktestConfig(fee_segment="NSE")
    r = run([1000, 1000, 1100], [1000, 1050, 1100], [1000, 990, 1100], [1000, 1050, 1100], [0], [2], config=cfg,
            instrument_config=tw.InstrumentConfig(lot_size=1.0))
    (t,) = r.trades()
    assert t.size == 99.0
    entry = indian_intraday(99_000.0, True)
    exit_ = indian_intraday(108_900.0, False)
    bd = t.fee_breakdown
    assert isinstance(bd, dict)
    assert set(bd) == {"brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst", "total"}
    for key in entry:
        assert bd[key] == pytest.approx(entry[key] + exit_[key], rel=1e-12, abs=1e-12), key
    assert bd["brokerage"] == 40.0  # both legs capped at 20
    assert bd["total"] == pytest.approx(sum(v for k, v in bd.items() if k != "total"), rel=1e-12)
    assert t.entry_fees == pytest.approx(sum(entry.values()), rel=1e-12)
    assert t.exit_fees == pytest.approx(sum(exit_.values()), rel=1e-12)
    assert t.fees == pytest.approx(bd["total"], rel=1e-12)
    assert t.pnl == pytest.approx(100 * 99 - bd["total"], rel=1e-12)
    # a new dict on every read, which the caller may change freely
    bd["total"] = -1.0
    assert t.fee_breakdown["total"] > 0
    assert t.fee_breakdown is not t.fee_breakdown


# --------------------------------------------------------------------------------------------------
# A short trade closed by the end of the data.

def test_short_trade_force_closed_at_the_end():
    r = run([100, 95, 90], [100, 96, 92], [100, 94, 89], [100, 95, 90], [0], [], direction=-1,
            config=tw.BacktestConfig(initial_capital=1000.0, fees=0.0),
            instrument_config=tw.InstrumentConfig(lot_size=1.0))
    (t,) = r.trades()
    assert t.direction == -1
    assert t.exit_reason == "EndOfData"
    assert (t.entry_price, t.exit_price, t.size) == (100.0, 90.0, 10.0)
    assert t.exit_fees == 0.0
    assert t.pnl == pytest.approx(100.0)
    # the watermarks start at the entry price; no later high went above it
    assert (t.mae_price, t.mfe_price) == (100.0, 89.0)
    assert t.mae_pnl == 0.0 and t.mfe_pnl == pytest.approx(110.0)
    assert r.metrics.total_open_trades == 1 and r.metrics.open_trade_pnl == pytest.approx(100.0)
    # the account moves with the trade's P&L
    assert r.equity_curve()[-1] == pytest.approx(1100.0)


# --------------------------------------------------------------------------------------------------
# Every read hands out new objects.

def test_curves_are_new_writeable_arrays(round_trip):
    for method in (round_trip.equity_curve, round_trip.drawdown_curve, round_trip.returns):
        a, b = method(), method()
        assert a is not b
        assert a.dtype == np.float64 and a.ndim == 1 and a.shape == (5,)
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
        assert not np.shares_memory(a, b)
        before = b.copy()
        a[:] = -7.0
        np.testing.assert_array_equal(method(), before)


def test_objects_are_new_on_every_read(round_trip):
    assert round_trip.metrics is not round_trip.metrics
    t1, t2 = round_trip.trades(), round_trip.trades()
    assert t1 is not t2 and t1[0] is not t2[0]
    assert round_trip.orders() == [] and round_trip.orders() is not round_trip.orders()
    t1.clear()
    assert len(round_trip.trades()) == 1


# --------------------------------------------------------------------------------------------------
# Class frame: no constructor, read-only, final, docs.

CLASSES = [
    (tw.BacktestResult, "Python-exposed backtest result."),
    (tw.BacktestMetrics, "Python-exposed backtest metrics."),
    (tw.Trade, "Python-exposed trade."),
    (tw.Order, "Python-exposed order record."),
]


@pytest.mark.parametrize("cls,doc", CLASSES)
def test_class_frame(cls, doc):
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_attributes_are_read_only(round_trip):
    t = round_trip.trades()[0]
    m = round_trip.metrics
    for obj, name in ((round_trip, "metrics"), (m, "sharpe_ratio"), (m, "total_trades"), (t, "pnl"),
                      (t, "symbol"), (t, "fee_breakdown")):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    with pytest.raises(AttributeError):
        t.extra = 1


def test_attribute_sets():
    public = lambda cls: {n for n in dir(cls) if not n.startswith("_")}
    assert public(tw.BacktestMetrics) == set(METRIC_ATTRS) | {"to_dict"}
    assert public(tw.Trade) == set(TRADE_ATTRS)
    assert public(tw.Order) == set(ORDER_ATTRS)
    assert public(tw.BacktestResult) == {"metrics", "equity_curve", "drawdown_curve", "returns", "trades", "orders"}


def test_method_and_attribute_docs():
    R = tw.BacktestResult
    assert R.equity_curve.__doc__ == "Get equity curve as numpy array."
    assert R.drawdown_curve.__doc__ == "Get drawdown curve as numpy array."
    assert R.returns.__doc__ == "Get returns as numpy array."
    assert R.trades.__doc__ == "Get list of trades."
    assert R.orders.__doc__ == ("Every order the run placed, in submission order \u2014 including the ones\n"
                                "that never filled. Empty for a run that placed no typed orders.")
    assert tw.BacktestMetrics.to_dict.__doc__ == "Convert to dictionary of all metrics."
    for meth in (R.equity_curve, R.drawdown_curve, R.returns, R.trades, R.orders, tw.BacktestMetrics.to_dict):
        assert meth.__text_signature__ == "($self)"
    assert tw.Trade.fees.__doc__ == "Total costs over the round trip, equal to `entry_fees + exit_fees`."
    assert tw.Trade.exit_fees.__doc__ == (
        "Costs charged when it was closed.\n\nZero when the exit was not a trade-out -- an option left to "
        "expire is\nnever sold, so it owes no exit-side brokerage or transaction tax.")
    assert tw.Trade.mfe_pnl.__doc__.startswith("Maximum Favourable Excursion in money")
    assert tw.Order.side.__doc__ == '"buy" | "sell".'
    assert tw.Order.kind.__doc__ == '"market", "limit", "stop_market", ... \u2014 the shape, not its prices.'
    assert tw.Order.fill_slices.__doc__ == (
        "How many separate fills it took; more than one is a partial-fill\nsequence.")
    assert tw.BacktestMetrics.time_under_water_pct.__doc__ == (
        "Share of equity samples strictly below the running high-water mark.")
    assert tw.BacktestMetrics.avg_loss_pct.__doc__ == "None when no trade lost."
    assert tw.BacktestMetrics.sharpe_ratio.__doc__ is None
    assert tw.Trade.pnl.__doc__ is None


# --------------------------------------------------------------------------------------------------
# Every figure of longer runs against numpy, computed from the run's own curves and trades. The runs
# mix winners, losers, stops, shorts and a position still open at the end; the longer one sends the
# quantiles of the tail ratio through the bucketed path.

def random_walk_run(n, seed, direction, configure):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    close[rng.integers(0, n, 5)] = np.round(close[rng.integers(0, n, 5)], 1)
    open_ = np.r_[close[:1], close[:-1]] * (1.0 + rng.normal(0.0, 0.002, n))
    high = np.maximum(open_, close) * (1.0 + np.abs(rng.normal(0.0, 0.003, n)))
    low = np.minimum(open_, close) * (1.0 - np.abs(rng.normal(0.0, 0.003, n)))
    ts = T0 + np.arange(n, dtype=np.int64) * 60_000_000_000  # one-minute bars
    entries = rng.random(n) < 0.05
    exits = rng.random(n) < 0.02  # in the market most of the time
    # Flat 30 bars before the end, then an entry on the last bar that the end of data closes.
    entries[-30:] = False
    exits[-30:] = False
    exits[-30] = True
    entries[-1] = True
    cfg = tw.BacktestConfig(fees=0.0005)
    configure(cfg)
    return tw.run_single_backtest(ts, open_, high, low, close, np.full(n, 1e6), entries, exits,
                                  direction=direction, config=cfg), ts


def numpy_metrics(eq, ret, trades, ts, start):
    m = {}
    peak = np.maximum.accumulate(np.r_[start, eq])[1:]
    dd = (peak - eq) / peak * 100
    m["drawdown"] = dd
    under = dd > 0
    m["max_drawdown_pct"] = max(dd.max(), 0.0)
    m["time_under_water_pct"] = under.mean() * 100
    m["ulcer_index"] = np.sqrt(np.mean(dd**2))
    m["avg_drawdown_pct"] = dd[under].mean()
    # runs of underwater samples: [first, last] of each
    edges = np.diff(np.r_[0, under.astype(np.int8), 0])
    firsts, lasts = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1
    longest = int(np.argmax(lasts - firsts))  # the earliest of the longest
    m["max_drawdown_duration"] = int(lasts[longest] - firsts[longest] + 1)
    m["max_drawdown_duration_secs"] = (ts[lasts[longest]] - ts[firsts[longest]]) / 1e9
    ppy = 375 * 252.0  # one-minute bars, NSE session
    mean = ret.mean()
    m["sharpe_ratio"] = mean / ret.std(ddof=1) * np.sqrt(ppy)
    m["sortino_ratio"] = np.sqrt(ppy) * mean / np.sqrt(np.mean(np.minimum(ret, 0.0) ** 2))
    m["omega_ratio"] = ret[ret > 0].sum() / -ret[ret < 0].sum()
    z = (ret - mean) / ret.std(ddof=0)
    n = len(ret)
    m["return_skew"] = np.sqrt(n * (n - 1)) / (n - 2) * np.mean(z**3)
    m["return_kurtosis"] = (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * (np.mean(z**4) - 3) + 6)
    q05 = np.quantile(ret, 0.05)
    m["tail_ratio"] = None if q05 == 0 else abs(np.quantile(ret, 0.95) / q05)  # mostly flat: q05 is 0
    nonzero = ret[ret != 0]
    m["return_consistency_pct"] = (nonzero > 0).mean() * 100

    pnl = np.array([t.pnl for t in trades])
    fees = np.array([t.fees for t in trades])
    rp = np.array([t.return_pct for t in trades])
    hold = np.array([t.exit_idx - t.entry_idx for t in trades], dtype=float)
    is_open = np.array([t.exit_reason == "EndOfData" for t in trades])
    closed = ~is_open
    win, loss = closed & (pnl > 0), closed & (pnl < 0)
    m["total_trades"], m["total_open_trades"], m["total_closed_trades"] = len(trades), int(is_open.sum()), int(closed.sum())
    m["winning_trades"], m["losing_trades"] = int(win.sum()), int(loss.sum())
    m["open_trade_pnl"] = pnl[is_open].sum()
    m["total_fees_paid"] = fees.sum()
    m["best_trade_pct"], m["worst_trade_pct"], m["avg_trade_return_pct"] = rp.max(), rp.min(), rp.mean()
    m["win_rate_pct"] = win.sum() / closed.sum() * 100
    m["profit_factor"] = pnl[win].sum() / -pnl[loss].sum()
    m["expectancy"] = pnl[closed].mean()
    m["sqn"] = np.sqrt(closed.sum()) * pnl[closed].mean() / pnl[closed].std(ddof=1)
    m["avg_win_pct"], m["avg_loss_pct"] = rp[win].mean(), rp[loss].mean()
    m["avg_winning_duration"], m["avg_losing_duration"] = hold[win].mean(), hold[loss].mean()
    m["avg_holding_period"] = hold.mean()
    m["avg_holding_period_secs"] = np.mean([(t.exit_time - t.entry_time) / 1e9 for t in trades])
    m["exposure_pct"] = min(hold.sum() / len(eq) * 100, 100.0)
    m["total_turnover"] = sum(abs(t.size * t.entry_price) + (0.0 if t.exit_reason == "EndOfData" else
                                                             abs(t.size * t.exit_price)) for t in trades)
    signs = np.sign(pnl[pnl != 0])
    streak_ends = np.flatnonzero(np.diff(np.r_[0, signs, 0]) != 0)
    streaks = [(signs[a], b - a) for a, b in zip(streak_ends[:-1], streak_ends[1:])]
    m["max_consecutive_wins"] = max((k for s, k in streaks if s > 0), default=0)
    m["max_consecutive_losses"] = max((k for s, k in streaks if s < 0), default=0)
    end = eq[-1]
    m["end_value"], m["total_return_pct"] = end, (end - start) / start * 100
    m["calmar_ratio"] = m["total_return_pct"] / m["max_drawdown_pct"]
    m["payoff_ratio"] = m["avg_win_pct"] / abs(m["avg_loss_pct"])
    m["recovery_factor"] = (end - start) / (m["max_drawdown_pct"] / 100 * start)
    m["cost_to_gross_profit_pct"] = fees.sum() / (pnl[win] + fees[win]).sum() * 100
    m["breakeven_cost_multiple"] = (end - start) / fees.sum() if end > start else None
    with_exc = [t for t in trades if t.exit_reason != "EndOfData" and t.mae_pnl is not None and t.mfe_pnl is not None]
    m["mae_mfe_coverage_pct"] = len(with_exc) / closed.sum() * 100
    m["avg_mae_pnl"] = np.mean([t.mae_pnl for t in with_exc])
    won = [t for t in with_exc if t.pnl > 0]
    m["mfe_capture_ratio"] = sum(t.pnl + t.fees for t in won) / sum(t.mfe_pnl for t in won)
    return m


def short_and_stops(cfg):
    cfg.set_fixed_stop(0.015)
    cfg.set_fixed_target(0.03)


@pytest.mark.parametrize("n, direction, configure", [
    (3000, 1, lambda cfg: None),
    (3000, -1, short_and_stops),
    (12000, 1, lambda cfg: cfg.set_trailing_stop(0.05)),
])
def test_every_figure_agrees_with_numpy(n, direction, configure):
    r, ts = random_walk_run(n, 5, direction, configure)
    eq, ret, trades = r.equity_curve(), r.returns(), r.trades()
    assert len(trades) > 20 and trades[-1].exit_reason == "EndOfData"
    want = numpy_metrics(eq, ret, trades, ts, 100_000.0)
    np.testing.assert_allclose(r.drawdown_curve(), want.pop("drawdown"), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ret[1:], eq[1:] / eq[:-1] - 1, rtol=1e-9, atol=1e-15)
    m = r.metrics
    for name, value in want.items():
        got = getattr(m, name)
        if value is None:
            assert got is None, name
        elif name in INT_METRICS:
            assert got == value, name
        else:
            assert got == pytest.approx(value, rel=1e-8, abs=1e-12), name
    assert {name for name in METRIC_ATTRS if getattr(m, name) is None} <= {"breakeven_cost_multiple", "tail_ratio"}
    if n > 8192:
        assert m.tail_ratio is not None

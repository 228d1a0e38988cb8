"""simulate_rebalance_policy and RebalanceSimResult; indian_cost_schedule."""
import math

import numpy as np
import pytest

import _tarnwick as tw

SEGMENTS = ["equity_intraday", "equity_delivery", "futures_nfo", "options_nfo",
            "futures_mcx", "options_mcx", "futures_cds", "options_cds"]
# The published schedule: brokerage_flat, brokerage_rate, stt_rate, exchange_txn_rate, stamp_duty_rate.
TABLE = {
    "equity_intraday": (20.0, 0.0003, 0.00025, 3.07e-05, 3e-05),
    "equity_delivery": (0.0, 0.0, 0.001, 3.07e-05, 0.00015),
    "futures_nfo": (20.0, 0.0003, 0.0005, 1.83e-05, 2e-05),
    "options_nfo": (20.0, 0.0, 0.0015, 0.0003553, 3e-05),
    "futures_mcx": (20.0, 0.0003, 0.0001, 2.1e-05, 2e-05),
    "options_mcx": (20.0, 0.0, 0.0005, 0.000418, 3e-05),
    "futures_cds": (20.0, 0.0003, 0.0, 3.5e-06, 1e-06),
    "options_cds": (20.0, 0.0, 0.0, 0.000311, 1e-06),
}
SEGMENT_TAIL = ("; expected one of equity_delivery, equity_intraday, futures_nfo, options_nfo, "
                "futures_mcx, options_mcx, futures_cds, options_cds")


def schedule_dict(segment):
    flat, rate, stt, exch, stamp = TABLE[segment]
    return {"brokerage_flat": flat, "brokerage_rate": rate, "stt_rate": stt, "exchange_txn_rate": exch,
            "sebi_turnover_rate": 1e-06, "stamp_duty_rate": stamp, "gst_rate": 0.18,
            "dp_sell_charge_per_isin_per_day": 15.34}


def leg_costs(segment, buy, n):
    """(brokerage, regulatory) of one leg by the published formula."""
    flat, rate, stt_rate, exch_rate, stamp_rate = TABLE[segment]
    brokerage = min(rate * n, 20.0) if rate > 0 else flat
    stt = stt_rate * n if (not buy or segment == "equity_delivery") else 0.0
    exch, sebi = exch_rate * n, 1e-6 * n
    stamp = stamp_rate * n if buy else 0.0
    gst = 0.18 * (brokerage + exch + sebi)
    return brokerage, stt + exch + sebi + stamp + gst


def sim(prices, targets, policy="calendar", param=1.0, **kw):
    kw.setdefault("initial_capital", 100_000.0)
    return tw.simulate_rebalance_policy(np.array(prices, dtype=float), np.array(targets, dtype=float),
                                        policy=policy, policy_param=param, **kw)


# ---------------------------------------------------------------------------------------------
# indian_cost_schedule


@pytest.mark.parametrize("segment", SEGMENTS)
def test_schedule_of_every_segment(segment):
    got = tw.indian_cost_schedule(segment)
    assert got == schedule_dict(segment)
    assert all(type(v) is float for v in got.values())
    assert tw.indian_cost_schedule(segment) is not got


def test_schedule_name_case_and_refusals():
    assert tw.indian_cost_schedule("OPTIONS_NFO") == tw.indian_cost_schedule("options_nfo")
    assert tw.indian_cost_schedule("Futures_CDS")["stt_rate"] == 0.0
    for name, shown in [("NSE", "nse"), ("equity-delivery", "equity-delivery"),
                        (" equity_delivery", " equity_delivery"), ("", ""),
                        ("EQUİTY_DELIVERY", "equİty_delivery")]:  # ASCII letters alone are folded
        with pytest.raises(ValueError) as info:
            tw.indian_cost_schedule(name)
        assert str(info.value) == f"unknown segment '{shown}'" + SEGMENT_TAIL
    with pytest.raises(TypeError, match="^argument 'segment': "):
        tw.indian_cost_schedule(b"equity_delivery")


def test_schedule_doc():
    f = tw.indian_cost_schedule
    assert f.__text_signature__ == "(segment)"
    assert f.__doc__.startswith("Export a segment's cost schedule, including the DP sell charge.\n\n")
    assert "source of truth" in f.__doc__


# ---------------------------------------------------------------------------------------------
# Simulation


def test_one_asset_delivery_buy():
    r = sim([[100.0]], [[1.0]], segment="equity_delivery")
    # STT 100, exchange 3.07, SEBI 0.1, stamp duty 15, GST 0.5706, brokerage 0.
    assert r.cost_regulatory()[0] == pytest.approx(118.7406, abs=1e-9)
    assert r.cost_brokerage().tolist() == [0.0]
    assert r.cost_dp().tolist() == [0.0]
    assert r.equity_curve()[0] == pytest.approx(99881.2594, abs=1e-9)
    assert r.turnover().tolist() == [0.5]
    assert (r.n_rebalances, r.n_trades) == (1, 1)
    assert r.total_cost_drag_annualized == pytest.approx(0.2995820375088302, rel=1e-12)


TWO_PRICES = [[100.0, 50.0], [110.0, 50.0]]
HALF = [[0.5, 0.5], [0.5, 0.5]]


def test_two_assets_two_dates_calendar_intraday():
    r = sim(TWO_PRICES, HALF, segment="equity_intraday")
    # Date 0: two buys of 50,000 at 21.0703 each: brokerage 15, exchange 1.535, SEBI 0.05,
    # stamp 1.5, GST 2.9853.
    assert r.cost_brokerage()[0] == pytest.approx(30.0, abs=1e-9)
    assert r.cost_regulatory()[0] == pytest.approx(2 * 6.0703, abs=1e-9)
    assert r.equity_curve()[0] == pytest.approx(99957.8594, abs=1e-9)
    # Date 1: equity 104957.8594; sell 2521.0703 of the first, buy 2478.9297 of the second.
    sell_total = 0.630267575 + 0.75632109 + 0.07739685821 + 0.0025210703 + 0.150523023332
    buy_total = 0.74367891 + 0.07610314179 + 0.0024789297 + 0.074367891 + 0.148006976668
    assert r.cost_brokerage()[1] == pytest.approx(1.5, abs=1e-9)
    assert r.cost_regulatory()[1] == pytest.approx(sell_total + buy_total - 1.5, abs=1e-9)
    assert r.cost_dp().tolist() == [0.0, 15.34]
    assert r.turnover()[1] == pytest.approx(5000 / 104957.8594 * 0.5, rel=1e-12)
    assert r.equity_curve()[1] == pytest.approx(104957.8594 - sell_total - buy_total - 15.34, abs=1e-9)
    assert (r.n_rebalances, r.n_trades) == (2, 4)


@pytest.mark.parametrize("band, rebalances", [(0.05, 1), (0.0239, 1), (0.0238, 2), (0.02, 2)])
def test_band_trades_when_half_the_drift_exceeds_it(band, rebalances):
    # Half the summed drift on date 1 is 0.02382...
    r = sim(TWO_PRICES, HALF, "band", band, segment="equity_intraday")
    assert r.n_rebalances == rebalances
    if rebalances == 1:
        assert r.turnover()[1] == 0.0 and r.cost_dp()[1] == 0.0
        assert r.equity_curve()[1] == pytest.approx(104957.8594, abs=1e-9)
    else:
        calendar = sim(TWO_PRICES, HALF, segment="equity_intraday")
        assert r.equity_curve().tolist() == calendar.equity_curve().tolist()


def test_calendar_every_five_dates_and_policy_case():
    prices = [[100.0 + t, 100.0 - t] for t in range(12)]
    targets = [[0.5, 0.5]] * 12
    r = sim(prices, targets, "Calendar", 5)
    assert r.n_rebalances == 3
    assert [t for t, x in enumerate(r.turnover()) if x > 0] == [0, 5, 10]
    assert sim(prices, targets, "CALENDAR", 1e30).n_rebalances == 1  # saturates: only date 0


def test_legs_below_the_minimum_are_skipped():
    r = sim(TWO_PRICES, HALF, segment="equity_intraday", min_trade_value=60_000.0)
    assert (r.n_rebalances, r.n_trades) == (0, 0)
    assert r.equity_curve().tolist() == [100_000.0, 100_000.0]
    for series in (r.turnover(), r.cost_regulatory(), r.cost_brokerage(), r.cost_dp()):
        assert series.tolist() == [0.0, 0.0]
    assert r.total_cost_drag_annualized == 0.0


def test_part_of_the_equity_stays_in_cash():
    r = sim([[100.0], [100.0]], [[0.6], [0.6]])
    _, cost = leg_costs("equity_delivery", True, 60_000.0)
    assert r.equity_curve()[0] == pytest.approx(100_000.0 - cost, abs=1e-9)
    assert r.turnover()[0] == 0.3


@pytest.mark.parametrize("segment", SEGMENTS)
def test_each_segment_prices_a_buy_and_a_sell(segment):
    # Buy 1,000 x 100, then sell everything at 120.
    r = sim([[100.0], [120.0]], [[1.0], [0.0]], segment=segment, dp_charge_per_isin=2.5)
    buy_brokerage, buy_regulatory = leg_costs(segment, True, 100_000.0)
    sell_brokerage, sell_regulatory = leg_costs(segment, False, 120_000.0)
    np.testing.assert_allclose(r.cost_brokerage(), [buy_brokerage, sell_brokerage], rtol=1e-12)
    np.testing.assert_allclose(r.cost_regulatory(), [buy_regulatory, sell_regulatory], rtol=1e-12)
    assert r.cost_dp().tolist() == [0.0, 2.5]
    total = buy_brokerage + buy_regulatory + sell_brokerage + sell_regulatory + 2.5
    assert r.equity_curve()[1] == pytest.approx(120_000.0 - total, abs=1e-8)


def test_one_dp_charge_per_asset_sold_per_date():
    r = sim([[100.0] * 3] * 2, [[0.3, 0.3, 0.3], [0.1, 0.1, 0.5]], dp_charge_per_isin=10.0)
    assert r.cost_dp().tolist() == [0.0, 20.0]
    assert r.n_trades == 6


def test_result_class_and_reads():
    r = sim(TWO_PRICES, HALF)
    assert type(r) is tw.RebalanceSimResult
    with pytest.raises(TypeError, match="^No constructor defined$"):
        tw.RebalanceSimResult()
    assert tw.RebalanceSimResult.__doc__ == "Result of a rebalance-policy simulation."
    for name in ("equity_curve", "turnover", "cost_regulatory", "cost_brokerage", "cost_dp"):
        a, b = getattr(r, name)(), getattr(r, name)()
        assert a is not b and a.shape == (2,) and a.dtype == np.float64
        a[0] = -1.0
        assert getattr(r, name)()[0] != -1.0
    assert isinstance(r.n_rebalances, int) and isinstance(r.n_trades, int)
    assert isinstance(r.total_cost_drag_annualized, float)
    for attr in ("n_rebalances", "n_trades", "total_cost_drag_annualized"):
        with pytest.raises(AttributeError):
            setattr(r, attr, 1)


def test_signature_defaults_and_doc():
    f = tw.simulate_rebalance_policy
    assert f.__text_signature__ == ('(prices, target_weights, initial_capital, policy, policy_param, '
                                    'segment="equity_delivery", min_trade_value=0.0, dp_charge_per_isin=..., '
                                    'periods_per_year=252.0)')
    assert f.__doc__.startswith("Simulate following a target-weight series under a rebalance policy.\n\n")
    assert '"calendar"' in f.__doc__ and '"band"' in f.__doc__ and "dp_charge_per_isin" in f.__doc__
    # Defaults: delivery, no minimum, 15.34 per asset sold, 252 periods.
    base = sim([[100.0], [90.0]], [[1.0], [0.5]])
    same = sim([[100.0], [90.0]], [[1.0], [0.5]], segment="equity_delivery", min_trade_value=0.0,
               dp_charge_per_isin=15.34, periods_per_year=252.0)
    assert base.equity_curve().tolist() == same.equity_curve().tolist()
    assert base.cost_dp()[1] == 15.34
    assert base.total_cost_drag_annualized == same.total_cost_drag_annualized


def test_any_strides_and_float_convertible_numbers():
    prices = np.asfortranarray([[100.0, 50.0], [110.0, 50.0]])
    targets = np.array([[0.5, 9.0, 0.5], [0.5, 9.0, 0.5]])[:, ::2]
    r = tw.simulate_rebalance_policy(prices, targets, 100_000, "calendar", 1, segment="equity_intraday",
                                     periods_per_year=np.float64(252))
    assert r.equity_curve().tolist() == sim(TWO_PRICES, HALF, segment="equity_intraday").equity_curve().tolist()


P2 = [[100.0, 50.0], [110.0, 50.0]]


def case(prices=P2, targets=HALF, policy="calendar", param=1.0, **kw):
    return (prices, targets, policy, param, kw)


NAN_PRICE = [[100.0, 50.0], [math.nan, 50.0]]
NAN_TARGET = [[math.nan, 0.5], [0.5, 0.5]]


@pytest.mark.parametrize("args, message", [
    (case(targets=[[0.5, 0.5, 0.0]], policy="weekly"), "target_weights shape 1x3 differs from prices 2x2"),
    (case(param=2.5), "calendar policy_param must be a whole number >= 1, got 2.5"),
    (case(param=0.0), "calendar policy_param must be a whole number >= 1, got 0"),
    (case(param=math.nan), "calendar policy_param must be a whole number >= 1, got NaN"),
    (case(policy="Weekly", segment="NSE"), "unknown policy 'weekly'; expected 'calendar' or 'band'"),
    (case(segment="NSE"), "unknown segment 'nse'" + SEGMENT_TAIL),
    (case(prices=NAN_PRICE, targets=NAN_TARGET), "non-finite value at row 1, col 0"),
    (case(targets=NAN_TARGET), "non-finite value at row 0, col 0"),
    (case(prices=[[100.0, math.inf], [1.0, 1.0]]), "non-finite value at row 0, col 1"),
    (case(prices=np.zeros((0, 2)), targets=np.zeros((0, 2)), initial_capital=-1.0), "degenerate input: empty panel"),
    (case(prices=np.zeros((2, 0)), targets=np.zeros((2, 0))), "degenerate input: empty panel"),
    (case(prices=[[100.0, 50.0], [110.0, -0.5]]), "degenerate input: non-positive price -0.5 at row 1, col 1"),
    (case(prices=[[100.0, 0.0], [110.0, 50.0]]), "degenerate input: non-positive price 0 at row 0, col 1"),
    (case(targets=[[0.5, 0.5], [-0.01, 0.5]]),
     "degenerate input: target weights on date 1 must be long-only and sum <= 1 (sum 0.490000)"),
    (case(targets=[[0.5, 0.51], [0.5, 0.5]]),
     "degenerate input: target weights on date 0 must be long-only and sum <= 1 (sum 1.010000)"),
    (case(initial_capital=0.0), "degenerate input: initial_capital must be > 0, got 0"),
    (case(initial_capital=math.nan), "degenerate input: initial_capital must be > 0, got NaN"),
    (case(dp_charge_per_isin=-1.0), "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    (case(min_trade_value=-0.5), "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    (case(min_trade_value=math.nan), "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    (case(periods_per_year=0.0), "degenerate input: periods_per_year must be > 0, got 0"),
    (case(periods_per_year=math.inf), "degenerate input: periods_per_year must be > 0, got inf"),
    (case(policy="band", param=0.0), "degenerate input: Band band must be a positive finite fraction"),
    (case(policy="BAND", param=math.inf), "degenerate input: Band band must be a positive finite fraction"),
    # Costs above the capital leave a negative mean equity: refused after the run.
    (case(initial_capital=1.0, segment="options_nfo"),
     "degenerate input: average equity or horizon not positive; cost drag undefined"),
])
def test_refusals_in_check_order(args, message):
    prices, targets, policy, param, kw = args
    with pytest.raises(ValueError) as info:
        sim(prices, targets, policy, param, **kw)
    assert str(info.value) == message


@pytest.mark.parametrize("kw, name", [
    (dict(prices=[[1.0]]), "prices"),
    (dict(prices=np.ones(2)), "prices"),
    (dict(target_weights=np.ones((1, 1), dtype=np.int64)), "target_weights"),
    (dict(initial_capital="1"), "initial_capital"),
    (dict(policy=1), "policy"),
    (dict(policy_param=None), "policy_param"),
    (dict(segment=None), "segment"),
    (dict(min_trade_value="0"), "min_trade_value"),
    (dict(dp_charge_per_isin=[]), "dp_charge_per_isin"),
    (dict(periods_per_year="252"), "periods_per_year"),
])
def test_conversion_failures_name_the_parameter(kw, name):
    args = dict(prices=np.ones((1, 1)), target_weights=np.ones((1, 1)), initial_capital=1.0,
                policy="calendar", policy_param=1.0)
    args.update(kw)
    with pytest.raises(TypeError) as info:
        tw.simulate_rebalance_policy(**args)
    assert str(info.value).startswith(f"argument '{name}': ")

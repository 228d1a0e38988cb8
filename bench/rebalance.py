"""Rebalance-policy simulation speed against the same loop written with NumPy.

2,520 dates x 500 assets of seeded random-walk prices, equal target weights, equity_intraday
costs. Runs `simulate_rebalance_policy` with calendar 1 (every leg of every date traded and
priced), calendar 21 and band 0.05, and a NumPy version of the same loop (vector operations per
date, the same leg costs) in the same run; checks that the equity curves agree to 1e-9 relative and
prints the median times (the two called in turn, so that load from other processes hits both
alike), their ratio and asset-dates per second.

Run with `PYTHONPATH=build/dev .venv/bin/python bench/rebalance.py` (NumPy only).
"""
import numpy as np

from measure import interleaved_medians

import _tarnwick as tw

DATES, ASSETS = 2_520, 500
SEGMENT = "equity_intraday"
CAPITAL = 10_000_000.0
REPEAT = 7
POLICIES = [("calendar", 1.0), ("calendar", 21.0), ("band", 0.05)]


def make_panels(seed=5):
    rng = np.random.default_rng(seed)
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.015, (DATES, ASSETS)), axis=0))
    targets = np.full((DATES, ASSETS), 1.0 / ASSETS)
    return prices, targets


def numpy_simulation(prices, targets, policy, param, schedule, dp=15.34, min_trade=0.0):
    """The simulation loop with one vector operation per step and date."""
    rows, cols = prices.shape
    flat, rate = schedule["brokerage_flat"], schedule["brokerage_rate"]
    stt_rate, exch_rate = schedule["stt_rate"], schedule["exchange_txn_rate"]
    sebi_rate, stamp_rate, gst_rate = schedule["sebi_turnover_rate"], schedule["stamp_duty_rate"], schedule["gst_rate"]
    stt_on_buys = SEGMENT == "equity_delivery"
    shares = np.zeros(cols)
    cash = CAPITAL
    equity_curve = np.zeros(rows)
    for t in range(rows):
        p, w = prices[t], targets[t]
        value = shares * p
        equity = cash + value.sum()
        if policy == "calendar":
            trade = t % int(param) == 0
        else:
            trade = t == 0 or 0.5 * np.abs(value / equity - w).sum() > param
        if trade:
            v = w * equity - value
            legs = (v != 0.0) & ~(np.abs(v) < min_trade)
            if legs.any():
                v = v[legs]
                n = np.abs(v)
                buy = v > 0.0
                brokerage = np.minimum(rate * n, 20.0) if rate > 0.0 else np.full(n.shape, flat)
                stt = stt_rate * n if stt_on_buys else np.where(buy, 0.0, stt_rate * n)
                exch = exch_rate * n
                sebi = sebi_rate * n
                stamp = np.where(buy, stamp_rate * n, 0.0)
                gst = gst_rate * (brokerage + exch + sebi)
                total = stt + brokerage + exch + sebi + stamp + gst
                shares[legs] += v / p[legs]
                cash -= v.sum() + total.sum() + np.count_nonzero(~buy) * dp
        equity_curve[t] = cash + (shares * p).sum()
    return equity_curve


def main() -> None:
    prices, targets = make_panels()
    schedule = tw.indian_cost_schedule(SEGMENT)
    asset_dates = DATES * ASSETS
    for policy, param in POLICIES:
        ours = tw.simulate_rebalance_policy(prices, targets, CAPITAL, policy, param, segment=SEGMENT)
        ref = numpy_simulation(prices, targets, policy, param, schedule)
        np.testing.assert_allclose(ours.equity_curve(), ref, rtol=1e-9, atol=0.0)

        t_ours, t_np = interleaved_medians(
            [lambda: tw.simulate_rebalance_policy(prices, targets, CAPITAL, policy, param, segment=SEGMENT),
             lambda: numpy_simulation(prices, targets, policy, param, schedule)], REPEAT)
        print(f"{policy} {param:g}: {ours.n_rebalances} rebalances, {ours.n_trades:,} legs")
        print(f"  simulate_rebalance_policy {t_ours * 1e3:8.1f} ms ({asset_dates / t_ours / 1e6:6.1f} M asset-dates/s)")
        print(f"  numpy loop                {t_np * 1e3:8.1f} ms ({asset_dates / t_np / 1e6:6.1f} M asset-dates/s)")
        print(f"  ratio ours/numpy {t_ours / t_np:.3f}")
    print("equity curves agree with the numpy loop (rtol 1e-9)")


if __name__ == "__main__":
    main()

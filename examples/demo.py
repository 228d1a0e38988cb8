"""Demo: a moving-average crossover backtest on generated daily bars, priced with the itemised
Indian cost schedule of NSE equity delivery.

Run with `make demo`.
"""
import numpy as np

import _tarnwick as tw

BARS = 750  # about three trading years
FAST, SLOW = 10, 40


def generated_bars(n: int = BARS, seed: int = 20240101):
    """Seeded daily OHLCV bars of a trending random walk, stamped at the NSE open (09:15 IST)."""
    rng = np.random.default_rng(seed)
    close = 1500.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.013, n)))
    open_ = np.empty(n)
    open_[0] = close[0]
    open_[1:] = close[:-1] * np.exp(rng.normal(0.0, 0.004, n - 1))
    wick = np.abs(rng.normal(0.0, 0.006, n)) * close
    high = np.maximum(open_, close) + wick
    low = np.minimum(open_, close) - wick
    volume = rng.integers(200_000, 2_000_000, n).astype(np.float64)
    day = 86_400_000_000_000
    first_open = 1_704_086_100_000_000_000 - tw.IST_OFFSET_NS  # 2024-01-01 09:15 IST, in UTC
    timestamps = first_open + np.arange(n, dtype=np.int64) * day
    return timestamps, open_, high, low, close, volume


def sma(x: np.ndarray, k: int) -> np.ndarray:
    c = np.cumsum(np.insert(x, 0, 0.0))
    out = np.full(len(x), np.nan)
    out[k - 1:] = (c[k:] - c[:-k]) / k
    return out


def main() -> None:
    timestamps, open_, high, low, close, volume = generated_bars()
    fast, slow = sma(close, FAST), sma(close, SLOW)
    above = fast > slow
    entries = np.zeros(BARS, dtype=bool)
    exits = np.zeros(BARS, dtype=bool)
    entries[1:] = above[1:] & ~above[:-1]
    exits[1:] = ~above[1:] & above[:-1]

    config = tw.BacktestConfig(
        initial_capital=1_000_000.0,
        fee_segment="NSE-delivery",  # itemised schedule: STT, exchange charge, SEBI fee, stamp duty, GST
        periods_per_year=252.0,
        session_tz_offset_ns=tw.IST_OFFSET_NS,
        fill_timing="next_bar_open",  # act on a crossover at the next session's open
    )
    config.set_fixed_stop(0.08)
    result = tw.run_single_backtest(
        timestamps, open_, high, low, close, volume, entries, exits,
        symbol="DEMO", config=config, instrument_config=tw.InstrumentConfig(lot_size=1.0),
    )

    print(f"SMA({FAST})/SMA({SLOW}) crossover on {BARS} generated daily bars, NSE delivery costs")
    print(result)
    print()
    print("Metrics:")
    for key, value in result.metrics.to_dict().items():
        shown = "None" if value is None else (f"{value:,.4f}" if isinstance(value, float) else f"{value:,}")
        print(f"  {key:<28} {shown:>16}")
    print()
    trades = result.trades()
    print(f"First trades (of {len(trades)}):")
    for t in trades[:5]:
        print(f"  {t}")
        print(f"    bars {t.entry_idx}->{t.exit_idx}, size {t.size:g}, exit {t.exit_reason}, fees {t.fees:,.2f}")
        if t.fee_breakdown:
            parts = ", ".join(f"{k} {v:,.2f}" for k, v in t.fee_breakdown.items() if k != "total")
            print(f"    costs: {parts}")


if __name__ == "__main__":
    main()

"""Options and pairs runner speed.

Options: 1,000,000 one-minute bars of a seeded premium random walk with sparse round trips (entry and
exit flags never on one bar), all the cash in lots of 50. Runs `run_options_backtest` and vectorbt's
`Portfolio.from_signals` on the premium series (size=np.inf, size_granularity=50), checks that both
make the same trades (entry and exit bar, size) without fees, then times both with fees of 0.1 %
(vectorbt after a warm-up call that compiles it) and prints the ratio (goal <= 0.1) and the peak
memory growth of a first call (goal < 40 bytes per bar).

Pairs: the same bars for two legs, the same sparse signals. Runs `run_pairs_backtest` (hedge 1) and
vectorbt's `from_signals` on the two legs as one cash-shared group, leg 1 long and leg 2 short, leg 1
sized at half the cash and leg 2 at the rest; checks that both legs enter and exit on the same bars, then times
both with fees of 0.1 % and prints the ratio (goal <= 0.1) and the peak memory growth (goal < 30
bytes per bar).

vectorbt is not a dependency of the project; run this script with an interpreter that has it:
`PYTHONPATH=build/dev .venv-bench/bin/python bench/options_pairs.py`. Without vectorbt the script
says so and exits.
"""
import sys

import numpy as np

from measure import first_call_memory_mib, median_time

N_BARS = 1_000_000
ROUND_TRIPS = 400
LOT = 50
FEES = 0.001
CAPITAL = 1_000_000.0
REPEAT = 7
MINUTE = 60_000_000_000


def make_signals(n, rng):
    """Sparse round trips of 1 to 2,000 bars: entries and exits on distinct bars, each exit before
    the next entry."""
    entries = np.zeros(n, dtype=bool)
    exits = np.zeros(n, dtype=bool)
    span = n // ROUND_TRIPS
    for k in range(ROUND_TRIPS):
        e = k * span + int(rng.integers(0, span // 2))
        entries[e] = True
        exits[e + int(rng.integers(1, min(2_000, span // 2)))] = True
    return entries, exits


def make_data(n=N_BARS, seed=7):
    rng = np.random.default_rng(seed)
    ts = 1_700_000_000_000_000_000 + np.arange(n, dtype=np.int64) * MINUTE
    underlying = 20_000.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, n)))
    premium = 150.0 * np.exp(np.cumsum(rng.normal(0.0, 0.002, n)))
    leg1 = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    leg2 = 0.5 * leg1 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, n)))
    entries, exits = make_signals(n, rng)
    return ts, underlying, premium, leg1, leg2, entries, exits


def load_tarnwick():
    import _tarnwick

    return _tarnwick


def load_vectorbt():
    import vectorbt

    return vectorbt


def run_options(tw, data, fees=FEES):
    ts, u, premium, _, _, entries, exits = data
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=fees)
    return tw.run_options_backtest(ts, u, u, u, u, u, premium, entries, exits, config=config, lot_size=LOT)


def run_options_vectorbt(vbt, data, fees=FEES):
    _, _, premium, _, _, entries, exits = data
    return vbt.Portfolio.from_signals(premium, entries, exits, size=np.inf, size_granularity=LOT, init_cash=CAPITAL,
                                      fees=fees, direction="longonly")


def run_pairs(tw, data, fees=FEES):
    ts, _, _, c1, c2, entries, exits = data
    config = tw.BacktestConfig(initial_capital=CAPITAL, fees=fees)
    return tw.run_pairs_backtest(ts, c1, c1, c1, c1, c1, ts, c2, c2, c2, c2, c2, entries, exits, config=config)


def run_pairs_vectorbt(vbt, data, fees=FEES):
    from vectorbt.portfolio.enums import Direction

    _, _, _, c1, c2, entries, exits = data
    close = np.column_stack([c1, c2])
    # Leg 1 takes half the cash, leg 2 (called second) all that is left.
    return vbt.Portfolio.from_signals(close, entries[:, None], exits[:, None], size=np.array([[0.5, 1.0]]),
                                      size_type="percent", direction=np.array([[Direction.LongOnly, Direction.ShortOnly]]),
                                      init_cash=CAPITAL, fees=fees, cash_sharing=True, group_by=True)


def options_trades(result):
    return np.array([(t.entry_idx, t.exit_idx, t.size) for t in result.trades()], dtype=np.float64).reshape(-1, 3)


def vectorbt_trades(pf):
    rec = pf.trades.records
    return np.column_stack([rec["entry_idx"], rec["exit_idx"], rec["size"]]).astype(np.float64), rec["status"]


def check_same_options_trades(tw, vbt, data):
    ours = options_trades(run_options(tw, data, fees=0.0))
    theirs, status = vectorbt_trades(run_options_vectorbt(vbt, data, fees=0.0))
    if ours.shape != theirs.shape:
        sys.exit(f"options trade counts differ: {len(ours)} vs {len(theirs)}")
    closed = status.to_numpy() == 1
    # vectorbt keeps a position open at the end that the runner closes on the last bar
    same = np.array_equal(ours[:, 0], theirs[:, 0]) and np.array_equal(ours[closed, 1], theirs[closed, 1])
    if not same or not np.array_equal(ours[:, 2], theirs[:, 2]):
        sys.exit("options trades differ in their entry or exit bars or sizes")
    print(f"  same {len(ours)} trades without fees (entry and exit bars, sizes in whole lots equal)")


def check_same_pair_bars(tw, vbt, data):
    ours = run_pairs(tw, data).trades()
    legs = np.array([(t.entry_idx, t.exit_idx) for t in ours if t.exit_reason == "Signal"]).reshape(-1, 2)
    rec = run_pairs_vectorbt(vbt, data).trades.records
    closed = rec[rec["status"] == 1]
    theirs = np.column_stack([closed["entry_idx"], closed["exit_idx"]])
    theirs = theirs[np.lexsort((closed["col"], closed["entry_idx"]))]
    if not np.array_equal(legs, theirs):
        sys.exit("pair legs enter or exit on other bars")
    print(f"  same {len(legs) // 2} closed pairs (both legs' entry and exit bars equal)")


def report(name, t_ours, t_theirs, grown_mib, budget_per_bar):
    print(f"  {name}: {t_ours * 1e3:9.2f} ms (median of {REPEAT})")
    print(f"  vectorbt Portfolio.from_signals: {t_theirs * 1e3:9.2f} ms (median of 3, after warm-up)")
    print(f"  time ratio ours/vectorbt: {t_ours / t_theirs:.4f} (goal <= 0.1)")
    per_bar = grown_mib * 2**20 / N_BARS
    print(f"  peak memory growth of a first call: {grown_mib:.1f} MiB = {per_bar:.1f} bytes per bar "
          f"(goal < {budget_per_bar})")


def main() -> None:
    tw = load_tarnwick()
    try:
        vbt = load_vectorbt()
    except ImportError:
        print("vectorbt is not installed here (`make bench` installs it in .venv-bench); options and pairs comparison skipped.")
        return
    data = make_data()
    print(f"options: {N_BARS:,} bars, {int(data[5].sum())} round trips, lots of {LOT}, fees {FEES}")
    check_same_options_trades(tw, vbt, data)
    run_options_vectorbt(vbt, data)  # warm-up with fees
    t_ours = median_time(lambda: run_options(tw, data), REPEAT)
    t_theirs = median_time(lambda: run_options_vectorbt(vbt, data), 3)
    report("run_options_backtest", t_ours, t_theirs, first_call_memory_mib("options_pairs", "make_data", "load_tarnwick",
                                                                     "run_options"), 40)

    print(f"pairs: {N_BARS:,} bars per leg, the same signals, hedge 1, fees {FEES}")
    check_same_pair_bars(tw, vbt, data)
    t_ours = median_time(lambda: run_pairs(tw, data), REPEAT)
    t_theirs = median_time(lambda: run_pairs_vectorbt(vbt, data), 3)
    report("run_pairs_backtest", t_ours, t_theirs, first_call_memory_mib("options_pairs", "make_data", "load_tarnwick",
                                                                   "run_pairs"), 30)


if __name__ == "__main__":
    main()

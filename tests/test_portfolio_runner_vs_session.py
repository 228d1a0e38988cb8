"""run_portfolio_backtest against a PortfolioSession stepped over the same bar-only data, where their
rules meet: the session is given flags that the runner's cleaning keeps as they are and, under "equal_weight", the fraction
of the pool the runner would allot. Both keep their books in one shared account, so they make the
same trades, the same per-instrument rows and the same equity at the end of every bar.

The session samples equity after every instrument's bar (the runner once per bar, after all of
them), so its curve holds one sample per instrument and bar; with one instrument the two curves and
every metric are the same. Prices, capital and sizes are binary fractions, so an allotment of half
the pool and a size_mult of 0.5 give the same bits."""
import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, flags

LOT1 = tw.InstrumentConfig(lot_size=1.0)

# Metrics that follow from the trades and the final equity alone (the curve-based ones differ by
# the session's extra samples when there is more than one instrument).
TRADE_METRICS = ["End Value", "Total Return [%]", "Total Fees Paid", "Total Turnover", "Total Trades",
                 "Total Closed Trades", "Total Open Trades", "Open Trade PnL", "Win Rate [%]", "Best Trade [%]",
                 "Worst Trade [%]", "Avg Winning Trade [%]", "Avg Losing Trade [%]", "Avg Winning Trade Duration",
                 "Avg Losing Trade Duration", "Profit Factor", "Expectancy", "SQN", "Cost / Gross Profit [%]",
                 "MFE Capture Ratio"]


def bits(values):
    """The values' bit patterns, so equal means bit for bit."""
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def instrument(symbol, closes, entries=(), exits=()):
    c = np.asarray(closes, dtype=np.float64)
    n = len(c)
    return dict(symbol=symbol, ts=np.arange(n, dtype=np.int64) * DAY, close=c, entries=flags(n, entries),
                exits=flags(n, exits))


def run_runner(insts, config, allocation):
    tuples = [(i["ts"], i["close"], i["close"], i["close"], i["close"], np.full(len(i["close"]), 1000.0),
               i["entries"], i["exits"], 1, 1.0, i["symbol"]) for i in insts]
    configs = {i["symbol"]: LOT1 for i in insts}
    return tw.run_portfolio_backtest(tuples, config, allocation=allocation, instrument_configs=configs)


def run_session(insts, config, allocation, max_positions):
    s = tw.PortfolioSession(config)
    for i in insts:
        k = s.add_instrument(i["symbol"], instrument_config=LOT1)
        c = i["close"]
        s.set_bars(k, i["ts"], c, c, c, c, np.full(len(c), 1000.0))
    s.seal()
    equity = []
    while (cur := s.current()) is not None:
        k, idx = cur[0], cur[1]
        entry, exit_ = bool(insts[k]["entries"][idx]), bool(insts[k]["exits"][idx])
        size_mult = None
        if allocation == "equal_weight" and entry and not s.positions(k):
            slots = max_positions if max_positions is not None else len(insts)
            open_ = sum(len(s.positions(j)) for j in range(len(insts)))
            size_mult = 1.0 / (slots - open_) if slots > open_ else None
        s.apply_current(entry=entry, exit=exit_, size_mult=size_mult)
        equity.append(s.equity())
    return s.finish(), equity


CASES = {
    # Two instruments enter on one bar: the first is allotted half the pool, the second the rest.
    "equal weight": dict(
        insts=[instrument("A", [8.0, 9.0, 10.0, 12.0], [0], [3]), instrument("B", [16.0, 16.0, 14.0, 18.0], [0], [2])],
        allocation="equal_weight", kw={}),
    # One slot: the second instrument's entry is refused and counted; it enters once the slot frees.
    "max positions reached": dict(
        insts=[instrument("A", [8.0, 10.0, 12.0, 12.0, 12.0], [0], [2]),
               instrument("B", [4.0, 4.0, 4.0, 5.0, 6.0], [1, 3], [2, 4])],
        allocation="full", kw=dict(max_positions=1)),
    # The drawdown halt trips at the end of bar 2 (exactly 25 %); later entries are refused in both.
    "drawdown halt": dict(
        insts=[instrument("A", [8.0, 8.0, 6.0, 6.0, 6.0], [0], [3]),
               instrument("B", [2.0, 2.0, 2.0, 2.0, 2.0], [4], [])],
        allocation="full", kw=dict(max_drawdown_pct=25.0)),
    # Positions still open at the end close at their last close; the last sample becomes the cash.
    "end of data with open positions": dict(
        insts=[instrument("A", [8.0, 10.0, 11.0], [0], []), instrument("B", [4.0, 4.0, 3.0], [1], [])],
        allocation="equal_weight", kw={}),
    "one instrument, held to the end": dict(
        insts=[instrument("A", [8.0, 10.0, 9.0, 12.0, 11.0], [0, 3], [2])],
        allocation="full", kw=dict(max_drawdown_pct=50.0)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_runner_and_the_session_agree(name):
    case = CASES[name]
    insts, allocation = case["insts"], case["allocation"]
    config = tw.BacktestConfig(initial_capital=1024.0, fees=0.0, **case["kw"])
    runner = run_runner(insts, config, allocation)
    session, samples = run_session(insts, config, allocation, case["kw"].get("max_positions"))
    a, b = runner.result, session.result

    assert [repr(t) for t in a.trades()] == [repr(t) for t in b.trades()]
    assert [(t.symbol, t.entry_idx, t.exit_idx, t.size, t.pnl, t.exit_reason) for t in a.trades()] == [
        (t.symbol, t.entry_idx, t.exit_idx, t.size, t.pnl, t.exit_reason) for t in b.trades()]
    assert [(r.symbol, r.trades, r.pnl, r.rejected_entries) for r in runner.per_instrument] == [
        (r.symbol, r.trades, r.pnl, r.rejected_entries) for r in session.per_instrument]
    assert (runner.rejected_entries, runner.halted) == (session.rejected_entries, session.halted)

    # The session's sample after the last instrument of each bar is the runner's bar sample; the
    # last one of each is the cash after the end-of-data close-out.
    k = len(insts)
    curve = session.result.equity_curve()
    assert len(curve) == k * len(a.equity_curve())
    assert bits(curve[k - 1::k]) == bits(a.equity_curve())
    assert bits(samples[k - 1::k][:-1]) == bits(a.equity_curve()[:-1])
    if runner.halted_at is not None:
        assert session.halted_at // k == runner.halted_at

    want, have = a.metrics.to_dict(), b.metrics.to_dict()
    for key in TRADE_METRICS:
        assert have[key] == want[key], key
    if k == 1:
        assert bits(a.drawdown_curve()) == bits(b.drawdown_curve())
        assert bits(a.returns()) == bits(b.returns())
        assert have == want


def test_the_cases_exercise_what_they_name():
    def run(name):
        case = CASES[name]
        config = tw.BacktestConfig(initial_capital=1024.0, fees=0.0, **case["kw"])
        return run_runner(case["insts"], config, case["allocation"])

    assert [t.size for t in run("equal weight").result.trades()] == [32.0, 64.0]  # B closes first
    assert [r.rejected_entries for r in run("max positions reached").per_instrument] == [0, 1]
    halted = run("drawdown halt")
    assert (halted.halted, halted.halted_at, halted.rejected_entries) == (True, 2, 1)
    assert [t.exit_reason for t in run("end of data with open positions").result.trades()] == ["EndOfData"] * 2
    assert [t.exit_reason for t in run("one instrument, held to the end").result.trades()][-1] == "EndOfData"

"""Each runner's rules side by side, as the README's tables under "Bars, sizing, stops and direction"
give them: which array counts the bars and what an array of another length does, what an entry is
sized from, lots and InstrumentConfig, whether stops and targets apply, and what direction=-1
means. One case per runner for each column, on a few bars of round prices, so that a cell that
stops being true fails here."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, engine_failure, flags

SECOND = 1_000_000_000
MINUTE = 60 * SECOND
EF = "EngineFailure"  # the expected outcome of an array length the runner holds as an invariant


def cfg(capital=1000.0, fees=0.0, **kw):
    return tw.BacktestConfig(initial_capital=capital, fees=fees, **kw)


def days(n):
    return np.arange(n, dtype=np.int64) * DAY


def trades_of(r):
    return (r.result if hasattr(r, "result") else r).trades()


def curve_of(r):
    return (r.result if hasattr(r, "result") else r).equity_curve()


# ---------------------------------------------------------------------------------------------
# Table 1: which array counts the bars, and what other lengths do.
#
# Each runner below is a call over a dict of named arrays, with one instrument, strategy or leg
# free to be resized; the rest is fixed. Four bars at 10, 12, 11, 13, an entry on bar 0 and no
# exit, so a position is still open at the end and its record shows the last bar.

N = 4
C = np.array([10.0, 12.0, 11.0, 13.0])
TS = days(N)
ENTRY = flags(N, [0])
NO_EXIT = np.zeros(N, dtype=bool)
U = np.full(N, 100.0)  # an underlying nothing is read from


def bars(prefix="", prices=C):
    return {prefix + "timestamps": TS, prefix + "open": prices, prefix + "high": prices, prefix + "low": prices,
            prefix + "close": prices, prefix + "volume": np.ones(N)}


def instrument(a, symbol):
    return (a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"], a["entries"], a["exits"], 1,
            1.0, symbol)


FIXED = instrument({**bars(), "entries": ENTRY, "exits": NO_EXIT}, "A")


def single(a):
    return tw.run_single_backtest(a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"],
                                  a["entries"], a["exits"], config=cfg(), position_sizes=a["position_sizes"])


def batch(a):
    item = tw.BatchSingleItem("a", a["entries"], a["exits"], position_sizes=a["position_sizes"])
    [(_, r)] = tw.batch_single_backtest(a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"],
                                        [item], config=cfg())
    return r


def portfolio(a):
    return tw.run_portfolio_backtest([FIXED, instrument(a, "B")], cfg())


def basket(a):
    return tw.run_basket_backtest([FIXED, instrument(a, "B")], cfg())


def multi(mode):
    def run(a):
        strategies = [(ENTRY, NO_EXIT, 1, 1.0, "s"), (a["entries"], a["exits"], 1, 1.0, "t")]
        return tw.run_multi_backtest(a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"],
                                     strategies, cfg(), mode)
    return run


def options(a):
    return tw.run_options_backtest(a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"],
                                   a["option_prices"], a["entries"], a["exits"], config=cfg(),
                                   option_open_prices=a["option_open_prices"])


def pairs(timing):
    def run(a):
        k = [a[f"leg{leg}_{name}"] for leg in (1, 2)
             for name in ("timestamps", "open", "high", "low", "close", "volume")]
        return tw.run_pairs_backtest(*k, a["entries"], a["exits"], config=cfg(fill_timing=timing))
    return run


def spread(a):
    return tw.run_spread_backtest(a["timestamps"], a["underlying_close"], [a["premiums"]], [("CE", 100.0, 1, 5)],
                                  a["entries"], a["exits"], config=cfg(), legs_open_premiums=[a["open_premiums"]])


def batch_spread(a):
    item = tw.BatchSpreadItem("s", [a["premiums"]], [("CE", 100.0, 1, 5)], a["entries"], a["exits"],
                              legs_open_premiums=[a["open_premiums"]])
    [(_, r)] = tw.batch_spread_backtest(a["timestamps"], a["underlying_close"], [item], config=cfg())
    return r


def tick(a):
    return tw.run_tick_backtest(a["timestamps"], a["ltp"], a["bid"], a["ask"], a["buy_qty_delta"],
                                a["sell_qty_delta"], a["oi"], a["entries"], a["exits"], fees=0.0)


def session(a):
    s = tw.PortfolioSession(cfg())
    i = s.add_instrument("A")
    s.set_bars(i, a["timestamps"], a["open"], a["high"], a["low"], a["close"], a["volume"])
    s.seal()
    while (bar := s.current()) is not None:
        s.apply_current(entry=bar[1] == 0)
    return s.finish()


FLAGS = {"entries": ENTRY, "exits": NO_EXIT}
SINGLE_INPUTS = {**bars(), **FLAGS, "position_sizes": np.ones(N)}
PAIRS_INPUTS = {**bars("leg1_"), **bars("leg2_", np.full(N, 20.0)), **FLAGS}
SPREAD_INPUTS = {"timestamps": TS, "underlying_close": U, "premiums": C, "open_premiums": C, **FLAGS}
TICK_INPUTS = {"timestamps": np.arange(N, dtype=np.int64) * SECOND, "ltp": C / 10 + 10, "bid": C / 10 + 10,
               "ask": C / 10 + 10, "buy_qty_delta": np.zeros(N), "sell_qty_delta": np.zeros(N), "oi": np.zeros(N),
               **FLAGS}
OPTIONS_INPUTS = {**bars(), "open": U, "high": U, "low": U, "close": U, "option_prices": C,
                  "option_open_prices": C, **FLAGS}

# runner: (call, inputs, the array that counts the bars,
#          {array of exactly that length: what another length raises},
#          {array refused when shorter (ValueError): "same" when a longer one is read up to the bars,
#           "read past" when values past them change a figure},
#          {array never read: "any length", or "values" when only its length is checked})
ARRAYS = {
    "single": (single, SINGLE_INPUTS, "close", {"entries": EF, "exits": EF},
               dict.fromkeys(["timestamps", "open", "high", "low", "volume", "position_sizes"], "same"), {}),
    "batch": (batch, SINGLE_INPUTS, "close", {"entries": ValueError, "exits": ValueError, "position_sizes": ValueError},
              dict.fromkeys(["timestamps", "open", "high", "low", "volume"], "same"), {}),
    "portfolio": (portfolio, {**bars(), **FLAGS}, "close", {"close": ValueError, "entries": EF, "exits": EF},
                  dict.fromkeys(["timestamps", "open", "high", "low", "volume"], "same"), {}),
    "basket": (basket, {**bars(), **FLAGS}, "close", {"close": EF, "entries": EF, "exits": EF},
               dict.fromkeys(["timestamps", "open"], "same"), dict.fromkeys(["high", "low", "volume"], "any length")),
    "multi": (multi("any"), {**bars(), **FLAGS}, "close", {"entries": EF},
              dict.fromkeys(["timestamps", "open", "high", "low", "volume", "exits"], "same"), {}),
    "multi-independent": (multi("independent"), {**bars(), **FLAGS}, "close", {"entries": EF, "exits": EF},
                          dict.fromkeys(["timestamps", "open", "high", "low", "volume"], "same"), {}),
    "options": (options, OPTIONS_INPUTS, "option_prices",
                {"close": EF, "entries": EF, "exits": EF, "option_open_prices": ValueError},
                {"timestamps": "read past"},
                {"open": "any length", "high": "any length", "low": "any length", "volume": "any length",
                 "close": "values"}),
    "pairs": (pairs("same_bar_close"), PAIRS_INPUTS, "leg1_close", {"leg2_close": EF, "entries": EF, "exits": EF},
              {"leg1_timestamps": "read past", "leg2_timestamps": "same"},
              dict.fromkeys([f"leg{k}_{name}" for k in (1, 2) for name in ("open", "high", "low", "volume")],
                            "any length")),
    "pairs-next-bar-open": (pairs("next_bar_open"), PAIRS_INPUTS, "leg1_close",
                            {"leg2_close": EF, "entries": EF, "exits": EF},
                            {"leg1_timestamps": "read past", "leg2_timestamps": "same", "leg1_open": "same",
                             "leg2_open": "same"},
                            dict.fromkeys([f"leg{k}_{name}" for k in (1, 2) for name in ("high", "low", "volume")],
                                          "any length")),
    "spread": (spread, SPREAD_INPUTS, "timestamps", {"premiums": ValueError, "open_premiums": ValueError},
               dict.fromkeys(["entries", "exits"], "same"), {"underlying_close": "any length"}),
    "batch-spread": (batch_spread, SPREAD_INPUTS, "timestamps", {"premiums": ValueError, "open_premiums": ValueError},
                     dict.fromkeys(["entries", "exits"], "same"), {"underlying_close": "any length"}),
    "tick": (tick, TICK_INPUTS, "ltp", {"entries": EF, "exits": EF},
             dict.fromkeys(["timestamps", "bid", "ask"], "same"),
             dict.fromkeys(["buy_qty_delta", "sell_qty_delta", "oi"], "any length")),
    "sessions": (session, bars(), "close", dict.fromkeys(bars(), ValueError), {}, {}),
}


def summary(r):
    """What a run gives, in a form that compares exactly."""
    m = (r.result if hasattr(r, "result") else r).metrics
    return (curve_of(r).tolist(),
            [(t.symbol, t.size, t.entry_idx, t.exit_idx, t.entry_time, t.exit_time, t.pnl) for t in trades_of(r)],
            m.sharpe_ratio, m.sortino_ratio)


def longer(a):
    """Seven values past the bars that would change the run if read: a minute apart (stamps), far off
    (prices), set (flags)."""
    if a.dtype == np.int64:
        return np.append(a, a[-1] + MINUTE * np.arange(1, 8))
    if a.dtype == np.bool_:
        return np.append(a, np.ones(7, dtype=bool))
    return np.append(a, np.full(7, 1e9))


def outcome(call):
    """The run's summary, or the type name of what it raised."""
    try:
        return summary(call())
    except BaseException as e:  # noqa: BLE001 - EngineFailure derives from BaseException
        return type(e).__name__


@pytest.mark.parametrize("runner", ARRAYS)
def test_one_array_counts_the_bars(runner):
    # Every array that may be longer is longer: the curve still has one value per bar of the
    # counting array, and the position still open is closed (or listed) on its last bar.
    call, inputs, count, _, at_least, _ = ARRAYS[runner]
    r = call({**inputs, **{name: longer(inputs[name]) for name in at_least}})
    n = len(inputs[count])
    last = trades_of(r)[-1]
    assert (last.exit_idx, last.exit_reason) == (n - 1, "EndOfData")
    if runner != "tick":  # the tick runner's curve has one point per trade
        assert len(curve_of(r)) == n


@pytest.mark.parametrize("runner", ARRAYS)
def test_arrays_of_exactly_the_bars(runner):
    call, inputs, _, exact, _, _ = ARRAYS[runner]
    for name, raised in exact.items():
        for other in (inputs[name][:-1], longer(inputs[name])):
            a = {**inputs, name: other}
            if raised == EF:
                engine_failure(lambda: call(a))
            else:
                with pytest.raises(raised):
                    call(a)


@pytest.mark.parametrize("runner", [r for r in ARRAYS if ARRAYS[r][4]])
def test_shorter_refused_longer_read_up_to_the_bars(runner):
    call, inputs, _, _, at_least, _ = ARRAYS[runner]
    base = summary(call(inputs))
    for name, past in at_least.items():
        with pytest.raises(ValueError, match=name.replace("leg1_", "").replace("leg2_", "")):
            call({**inputs, name: inputs[name][:-1]})
        more = summary(call({**inputs, name: longer(inputs[name])}))
        if past == "same":
            assert more == base, name
        else:
            # Seven stamps a minute apart make the median step a minute: the ratios change.
            assert more[:2] == base[:2] and more[2] != base[2], name


@pytest.mark.parametrize("runner", [r for r in ARRAYS if ARRAYS[r][5]])
def test_arrays_taken_and_never_read(runner):
    call, inputs, _, _, _, never = ARRAYS[runner]
    base = summary(call(inputs))
    for name, kind in never.items():
        nan = np.full(len(inputs[name]), np.nan)
        others = [nan] if kind == "values" else [nan, np.zeros(0), np.full(len(inputs[name]) + 3, np.nan)]
        for other in others:
            assert summary(call({**inputs, name: other})) == base, name


@pytest.mark.parametrize("size", [dict(quantity=0), dict(lot_size=0)])
def test_the_tick_runner_reads_its_quotes_only_when_it_can_trade(size):
    # timestamps, bid and ask shorter than ltp pass when nothing can be bought.
    a = TICK_INPUTS
    r = tw.run_tick_backtest(a["timestamps"][:1], a["ltp"], a["bid"][:0], a["ask"][:2], a["buy_qty_delta"],
                             a["sell_qty_delta"], a["oi"], a["entries"], a["exits"], **size)
    assert r.trades() == [] and r.equity_curve().tolist() == [100_000.0]


def read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


@pytest.mark.parametrize("runner", ARRAYS)
def test_read_only_arrays_are_taken(runner):
    # What pandas 3 hands out (copy-on-write views) must run as a writable copy does.
    call, inputs, _, _, _, _ = ARRAYS[runner]
    assert summary(call({name: read_only(a) for name, a in inputs.items()})) == summary(call(inputs))


def test_the_pandas_recipe_may_give_read_only_arrays_and_a_copy_is_writable():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"open": [10.0, 12.0, 11.0], "close": [11.0, 11.0, 12.0], "volume": [5, 6, 7]})
    flag = df["close"] > df["open"]
    viewed = [np.ascontiguousarray(flag, dtype=bool), np.ascontiguousarray(df["close"], dtype=np.float64)]
    if int(pd.__version__.split(".")[0]) >= 3:  # copy-on-write: views of pandas' own data
        assert not any(a.flags.writeable for a in viewed)
        with pytest.raises(ValueError, match="^assignment destination is read-only$"):
            viewed[0][1] = True
    assert np.ascontiguousarray(df["volume"], dtype=np.float64).flags.writeable  # converted: a new array
    for copy in (flag.to_numpy(dtype=bool, copy=True), np.array(flag, dtype=bool),
                 df["close"].to_numpy(dtype=np.float64, copy=True)):
        assert copy.flags.writeable and copy.flags.c_contiguous
    e = flag.to_numpy(dtype=bool, copy=True)
    e[1] = True
    assert e.tolist() == [True, True, True] and flag.tolist() == [True, False, True]


@pytest.mark.parametrize("runner, empty", [
    ("basket", lambda: tw.run_basket_backtest([], cfg())),
    ("multi", lambda: tw.run_multi_backtest(TS, C, C, C, C, np.ones(N), [], cfg())),
    ("multi-independent", lambda: tw.run_multi_backtest(TS, C, C, C, C, np.ones(N), [], cfg(), "independent")),
    ("portfolio", lambda: tw.run_portfolio_backtest([], cfg())),
])
def test_an_empty_list_runs_except_in_the_portfolio_runner(runner, empty):
    if runner == "portfolio":
        with pytest.raises(ValueError, match="^run_portfolio_backtest requires at least one instrument$"):
            empty()
        return
    r = empty()
    assert r.trades() == [] and r.equity_curve().tolist() == [] and r.metrics.total_return_pct == 0.0


def test_a_kernel_session_counts_one_bar_per_step():
    s = tw.KernelSession(config=cfg())
    for i, c in enumerate(C):
        s.step(i, i * DAY, c, c, c, c, 1.0, entry=i == 0)
    r = s.finish()
    assert r.equity_curve().tolist() == [1000.0, 1200.0, 1100.0, 1300.0]
    assert [(t.exit_idx, t.exit_reason) for t in r.trades()] == [(N - 1, "EndOfData")]


# ---------------------------------------------------------------------------------------------
# Table 2, "An entry buys": 1,000 of capital and fees of 25 %, so that a size over (1 + fees) x
# price (1,000 / 12.5 = 80 at a price of 10) and one over the price alone with the fees on top
# (100) tell apart.

FEES = 0.25
S = np.array([10.0, 10.0, 10.0])
TS3 = days(3)


def sizes(r):
    return [t.size for t in trades_of(r)]


def single_sizes(**kw):
    return sizes(tw.run_single_backtest(TS3, S, S, S, S, np.ones(3), flags(3, [0]), flags(3, []),
                                        config=cfg(fees=FEES), **kw))


def portfolio_sizes(allocation, max_positions=None):
    two = [(TS3, p, p, p, p, np.ones(3), flags(3, [0]), flags(3, []), 1, 1.0, s) for p, s in ((S, "A"), (2 * S, "B"))]
    return sizes(tw.run_portfolio_backtest(two, cfg(fees=FEES, max_positions=max_positions), allocation))


def basket_entry():
    two = [(TS3, p, p, p, p, np.ones(3), flags(3, [0]), flags(3, []), 1, w, s)
           for p, w, s in ((S, 3.0, "A"), (2 * S, 1.0, "B"))]
    r = tw.run_basket_backtest(two, cfg(fees=FEES))
    return sizes(r), r.equity_curve()[0]


def multi_sizes(mode):
    strategies = [(flags(3, [0]), flags(3, []), 1, 1.0, s) for s in "st"]
    return sizes(tw.run_multi_backtest(TS3, S, S, S, S, np.ones(3), strategies, cfg(fees=FEES), mode))


def options_entry(**kw):
    r = tw.run_options_backtest(TS3, U[:3], U[:3], U[:3], U[:3], np.ones(3), S, flags(3, [0]), flags(3, []),
                                config=cfg(fees=FEES), **kw)
    return sizes(r), r.equity_curve()[0]


def pairs_entry(hedge_ratio):
    r = tw.run_pairs_backtest(TS3, S, S, S, S, np.ones(3), TS3, 2 * S, 2 * S, 2 * S, 2 * S, np.ones(3),
                              flags(3, [0]), flags(3, [1]), config=cfg(fees=FEES), hedge_ratio=hedge_ratio)
    return sizes(r), r.equity_curve()[0]


def quantities_given():
    # 5,000 units bought at 2 (10,000 of premium) with 1,000 of capital, sold at 6.
    premium = np.array([2.0, 6.0, 6.0])
    r = tw.run_spread_backtest(TS3, U[:3], [premium], [("CE", 100.0, 1, 5000)], flags(3, [0]), flags(3, [1]),
                               config=cfg())
    t = r.trades()[0]
    return t.entry_price, t.pnl, r.metrics.total_return_pct


def leg_of_nothing(multiplier, quantity):
    premium = np.array([2.0, 6.0, 6.0])
    r = tw.run_spread_backtest(TS3, U[:3], [premium], [("CE", 100.0, multiplier, quantity)], flags(3, [0]),
                               flags(3, [1]), config=cfg(fee_segment="NFO-OPT"))
    return (r.metrics.total_trades, [(t.entry_price, t.exit_price, t.pnl, t.fees, t.fee_breakdown) for t in r.trades()],
            r.equity_curve().tolist())


def spread_of_no_legs():
    # no legs at all (the portfolio runner refuses its empty list): the entry flag still records one
    # trade of nothing, settled on the next bar
    r = tw.run_spread_backtest(TS3, U[:3], [], [], flags(3, [0]), flags(3, []), config=cfg(fee_segment="NFO-OPT"))
    return (r.metrics.total_trades, [(t.entry_idx, t.exit_idx, t.exit_reason, t.entry_price, t.exit_price, t.pnl,
                                      t.fees, t.fee_breakdown) for t in r.trades()], r.equity_curve().tolist())


def tick_entry(quantity, lot_size):
    # 1,000 of capital; the entry at 10 and a sale at 12 on the exit flag (the target is at 15).
    ltp = np.array([10.0, 12.0, 12.0])
    r = tw.run_tick_backtest(np.arange(3, dtype=np.int64) * SECOND, ltp, ltp, ltp, S, S, S, flags(3, [0]),
                             flags(3, [1]), initial_capital=1000.0, fees=0.0, quantity=quantity, lot_size=lot_size,
                             take_profit_pct=50.0)
    t = r.trades()[0]
    return t.size, t.pnl, round(r.metrics.total_return_pct, 9)


def kernel_session_sizes(**kw):
    s = tw.KernelSession(config=cfg(fees=FEES))
    events = s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True, **kw)
    return [e.size for e in events], s.cash()


def kernel_session_order_above_the_whole():
    with pytest.raises(ValueError, match=r"size_frac must be in \(0, 1\]"):
        tw.KernelSession(config=cfg()).submit_order("buy", "market", 0, 0, "o", size_frac=1.5)
    return "refused"


def portfolio_session_sizes(size_mult):
    s = tw.PortfolioSession(cfg(fees=FEES))
    for symbol, p in (("A", S), ("B", 2 * S)):
        s.set_bars(s.add_instrument(symbol), TS3, p, p, p, p, np.ones(3))
    s.seal()
    got = []
    while (bar := s.current()) is not None:
        got += [e.size for e in s.apply_current(entry=bar[1] == 0, size_mult=size_mult)]
    return got


SIZING = [
    # the cash over (1 + fees) x price: 1,000 / 12.5 = 80; position_sizes 3.0 buys 3 x 80
    pytest.param(lambda: single_sizes(), [80.0], id="single"),
    pytest.param(lambda: single_sizes(position_sizes=np.full(3, 3.0)), [240.0], id="single-size-above-1"),
    pytest.param(lambda: sizes(tw.batch_single_backtest(
        TS3, S, S, S, S, np.ones(3), [tw.BatchSingleItem("a", flags(3, [0]), flags(3, []),
                                                         position_sizes=np.full(3, 3.0))],
        config=cfg(fees=FEES))[0][1]), [240.0], id="batch"),
    # equal weight: A gets 1,000 / 2 slots = 500, 40 units at 12.5; B the 500 left over 1 free
    # slot, 20 units at 25. "full": A takes the pool, B finds it empty
    pytest.param(lambda: portfolio_sizes("equal_weight"), [40.0, 20.0], id="portfolio"),
    pytest.param(lambda: portfolio_sizes("full"), [80.0], id="portfolio-full"),
    # max_positions 4 sets the slots: A 1,000 / 4 (20 units), B 750 / 3 (10 units)
    pytest.param(lambda: portfolio_sizes("equal_weight", 4), [20.0, 10.0], id="portfolio-max-positions"),
    # weights 3 and 1: 750 at 10 and 250 at 20 over the price alone; the fees (250) come on top,
    # so the equity on the entry bar is 1,000 - 250
    pytest.param(basket_entry, ([75.0, 12.5], 750.0), id="basket"),
    # the voted run: all of the cash; independent: 500 each
    pytest.param(lambda: multi_sizes("any"), [80.0], id="multi"),
    pytest.param(lambda: multi_sizes("independent"), [40.0, 40.0], id="multi-independent"),
    # percent: all the cash over premium x lot, fees on top; lots of 30: 3 lots (1,000 / 300)
    pytest.param(lambda: options_entry(), ([100.0], 750.0), id="options"),
    pytest.param(lambda: options_entry(lot_size=30), ([90.0], 1000.0 - 900.0 * FEES), id="options-lots"),
    pytest.param(lambda: options_entry(size_value=3.0), ([300.0], 1000.0 - 3000.0 * FEES), id="options-percent-3"),
    pytest.param(lambda: options_entry(size_type="risk", size_value=0.5), ([50.0], 1000.0 - 500.0 * FEES),
                 id="options-risk"),
    pytest.param(lambda: options_entry(size_type="notional", size_value=450.0), ([45.0], 1000.0 - 450.0 * FEES),
                 id="options-notional"),
    # 7 lots of 10 whatever the cash; 500 lots at 10 cost 5,000 of 1,000
    pytest.param(lambda: options_entry(size_type="contracts", size_value=7, lot_size=10),
                 ([70.0], 1000.0 - 700.0 * FEES), id="options-contracts"),
    pytest.param(lambda: options_entry(size_type="contracts", size_value=500)[0], [500.0],
                 id="options-contracts-above-the-cash"),
    # leg 1 half the cash (50 at 10), leg 2 hedge x half (25 or 50 at 20), fees on top; the
    # record of each leg
    pytest.param(lambda: pairs_entry(1.0), ([50.0, 25.0], 1000.0 - 1000.0 * FEES), id="pairs"),
    pytest.param(lambda: pairs_entry(2.0), ([50.0, 50.0], 1000.0 - 1500.0 * FEES), id="pairs-hedge-2"),
    # contracts floors to whole lots: 2.5 lots of 10 buy 20 units; 0.5 buys nothing
    pytest.param(lambda: options_entry(size_type="contracts", size_value=2.5, lot_size=10),
                 ([20.0], 1000.0 - 200.0 * FEES), id="options-contracts-fractional"),
    pytest.param(lambda: options_entry(size_type="contracts", size_value=0.5, lot_size=10),
                 ([], 1000.0), id="options-contracts-below-one"),
    # the quantities as given: 5,000 x (6 - 2) on 1,000 of capital
    pytest.param(quantities_given, (10_000.0, 20_000.0, 2_000.0), id="spread"),
    # a leg of multiplier 0 trades nothing: one record of nothing, no fees even under a segment's
    # flat brokerage; a quantity of 0 pays it, 20 an order plus 18 % GST, in and out
    pytest.param(lambda: leg_of_nothing(0, 5), (1, [(0.0, 0.0, 0.0, 0.0, None)], [1000.0] * 3),
                 id="spread-multiplier-0"),
    pytest.param(lambda: leg_of_nothing(1, 0)[1][0][:4], (0.0, 0.0, -47.2, 47.2), id="spread-quantity-0"),
    pytest.param(spread_of_no_legs, (1, [(0, 1, "Settlement", 0.0, 0.0, 0.0, 0.0, None)], [1000.0] * 3),
                 id="spread-no-legs"),
    pytest.param(lambda: tick_entry(7, 10), (70.0, 140.0, 14.0), id="tick"),
    pytest.param(lambda: tick_entry(5000, 1), (5000.0, 10_000.0, 1_000.0), id="tick-above-the-cash"),
    # size_mult for position_sizes: 3 x 80 units, the cash 1,000 - 240 x 12.5
    pytest.param(lambda: kernel_session_sizes(), ([80.0], 0.0), id="KernelSession"),
    pytest.param(lambda: kernel_session_sizes(size_mult=3.0), ([240.0], -2000.0), id="KernelSession-size-above-1"),
    pytest.param(kernel_session_order_above_the_whole, "refused", id="KernelSession-order-size_frac"),
    # from the pool: A half of 1,000 (40 at 12.5), B half of the 500 left (10 at 25)
    pytest.param(lambda: portfolio_session_sizes(0.5), [40.0, 10.0], id="PortfolioSession"),
]


@pytest.mark.parametrize("got, want", SIZING)
def test_what_an_entry_buys(got, want):
    assert got() == want


def sized_entries(runner, size, entries=(0,), exits=()):
    """(entry bar, size) of each record with position_sizes[0] = size (1 on the other bars); four
    bars at 10, 10, 12, 12."""
    p, ps = np.array([10.0, 10.0, 12.0, 12.0]), np.array([size, 1.0, 1.0, 1.0])
    e, x = flags(4, entries), flags(4, exits)
    if runner == "single":
        r = tw.run_single_backtest(days(4), p, p, p, p, np.ones(4), e, x, config=cfg(), position_sizes=ps)
    else:
        [(_, r)] = tw.batch_single_backtest(days(4), p, p, p, p, np.ones(4),
                                            [tw.BatchSingleItem("a", e, x, position_sizes=ps)], config=cfg())
    return [(t.entry_idx, t.size) for t in r.trades()]


@pytest.mark.parametrize("runner", ["single", "batch"])
@pytest.mark.parametrize("size", [0.0, -1.0, math.nan, math.inf, -math.inf])
def test_a_size_that_buys_nothing_drops_the_entry(runner, size):
    assert sized_entries(runner, 1.0) == [(0, 100.0)]
    assert sized_entries(runner, size) == []
    # As after any entry flag, a later entry flag waits for an exit flag: bar 1's is dropped; after
    # the exit flag on bar 1, bar 2's opens with the whole cash, 1,000 / 12.
    assert sized_entries(runner, size, entries=(0, 1)) == []
    assert sized_entries(runner, size, entries=(0, 2), exits=(1,)) == [(2, 1000.0 / 12.0)]


@pytest.mark.parametrize("size_mult", [0.0, -1.0, math.nan, math.inf])
def test_a_session_size_mult_that_buys_nothing_is_rejected(size_mult):
    s = tw.KernelSession(config=cfg())
    assert [e.kind for e in s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True, size_mult=size_mult)] == [
        "entry_rejected"]
    assert s.position() is None and s.cash() == 1000.0


# ---------------------------------------------------------------------------------------------
# Table 2, "Lots and InstrumentConfig": 1,000 at 10 buys 100 units; whole lots of 30 make it 90,
# an allotment of 300 makes it 30, and a key that matches no symbol changes nothing. Fees 0.

LOT = tw.InstrumentConfig(lot_size=30.0)
ALLOT = tw.InstrumentConfig(alloted_capital=300.0)


def single_with(instrument_config):
    return sizes(tw.run_single_backtest(TS3, S, S, S, S, np.ones(3), flags(3, [0]), flags(3, []), config=cfg(),
                                        instrument_config=instrument_config))


def one_of(runner, configs, **kw):
    a = [(TS3, S, S, S, S, np.ones(3), flags(3, [0]), flags(3, []), 1, 1.0, "ABC")]
    return sizes(runner(a, cfg(), instrument_configs=configs, **kw))


def session_with(instrument_config):
    s = tw.PortfolioSession(cfg())
    s.set_bars(s.add_instrument("ABC", instrument_config=instrument_config), TS3, S, S, S, S, np.ones(3))
    s.seal()
    got = []
    while (bar := s.current()) is not None:
        got += [e.size for e in s.apply_current(entry=bar[1] == 0)]
    return got


def kernel_session_with(instrument_config):
    s = tw.KernelSession(config=cfg(), instrument_config=instrument_config)
    return [e.size for e in s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)]


def fractional(price, runner):
    # no InstrumentConfig to give: 1,000 at 30 buys 33.33... units
    p = np.full(3, price)
    if runner == "multi":
        return sizes(tw.run_multi_backtest(TS3, p, p, p, p, np.ones(3), [(flags(3, [0]), flags(3, []), 1, 1.0, "s")],
                                           cfg()))
    # pairs: half of 1,000 at 30 in each leg
    return sizes(tw.run_pairs_backtest(TS3, p, p, p, p, np.ones(3), TS3, p, p, p, p, np.ones(3), flags(3, [0]),
                                       flags(3, [1]), config=cfg()))


def leg_units():
    # The spread's leg trades quantity x |multiplier| units: 3 x 2 = 6 at a premium of 10, so its
    # entry price (the net premium) is 60.
    r = tw.run_spread_backtest(TS3, U[:3], [S], [("CE", 100.0, 2, 3)], flags(3, [0]), flags(3, []), config=cfg())
    return r.trades()[0].entry_price


LOTS = [
    pytest.param(lambda: [single_with(None), single_with(LOT), single_with(ALLOT)], [[100.0], [90.0], [30.0]],
                 id="single"),
    pytest.param(lambda: sizes(tw.batch_single_backtest(
        TS3, S, S, S, S, np.ones(3), [tw.BatchSingleItem("a", flags(3, [0]), flags(3, []), instrument_config=LOT)],
        config=cfg())[0][1]), [90.0], id="batch"),
    pytest.param(lambda: [one_of(tw.run_portfolio_backtest, c) for c in ({"ABC": LOT}, {"ABC": ALLOT}, {"abc": LOT})],
                 [[90.0], [30.0], [100.0]], id="portfolio"),
    pytest.param(lambda: [one_of(tw.run_basket_backtest, c) for c in ({"ABC": LOT}, {"ABC": ALLOT}, {"abc": LOT})],
                 [[90.0], [30.0], [100.0]], id="basket"),
    pytest.param(lambda: fractional(30.0, "multi"), [1000.0 / 30.0], id="multi"),
    pytest.param(lambda: options_entry(lot_size=30)[0], [90.0], id="options"),
    pytest.param(lambda: fractional(30.0, "pairs"), [500.0 / 30.0, 500.0 / 30.0], id="pairs"),
    pytest.param(leg_units, 60.0, id="spread"),
    pytest.param(lambda: tick_entry(7, 10)[0], 70.0, id="tick"),
    pytest.param(lambda: [kernel_session_with(None), kernel_session_with(LOT), kernel_session_with(ALLOT)],
                 [[100.0], [90.0], [30.0]], id="KernelSession"),
    pytest.param(lambda: [session_with(None), session_with(LOT), session_with(ALLOT)], [[100.0], [90.0], [30.0]],
                 id="PortfolioSession"),
]


@pytest.mark.parametrize("got, want", LOTS)
def test_lots_and_instrument_config(got, want):
    assert got() == want


@pytest.mark.parametrize("runner", ["multi", "options", "pairs", "spread", "tick"])
def test_runners_without_instrument_config(runner):
    # These take no InstrumentConfig at all: a keyword for one is refused.
    call = {"multi": lambda **kw: tw.run_multi_backtest(TS3, S, S, S, S, np.ones(3), [], **kw),
            "options": lambda **kw: tw.run_options_backtest(TS3, S, S, S, S, S, S, flags(3, []), flags(3, []), **kw),
            "pairs": lambda **kw: tw.run_pairs_backtest(TS3, S, S, S, S, S, TS3, S, S, S, S, S, flags(3, []),
                                                        flags(3, []), **kw),
            "spread": lambda **kw: tw.run_spread_backtest(TS3, S, [S], [("CE", 1.0, 1, 1)], flags(3, []),
                                                          flags(3, []), **kw),
            "tick": lambda **kw: tw.run_tick_backtest(TS3, S, S, S, S, S, S, flags(3, []), flags(3, []), **kw)}[runner]
    for keyword in ("instrument_config", "instrument_configs"):
        with pytest.raises(TypeError):
            call(**{keyword: {}})


# ---------------------------------------------------------------------------------------------
# Table 2, "Stops and targets": a 10 % stop on bars falling 10, 8, 7 exits on bar 1, a 10 % target
# on bars rising 10, 12, 13 likewise; ignored, the position is still open at the end (bar 2).

DOWN = np.array([10.0, 8.0, 7.0])
UP = np.array([10.0, 12.0, 13.0])
STOPPED = (1, "StopLoss")
TARGET = (1, "TakeProfit")
IGNORED = (2, "EndOfData")


def stop_config():
    c = cfg()
    c.set_fixed_stop(0.1)
    return c


def target_config():
    c = cfg()
    c.set_fixed_target(0.1)
    return c


def stop_instrument():
    i = tw.InstrumentConfig()
    i.set_fixed_stop(0.1)
    return i


def target_instrument():
    i = tw.InstrumentConfig()
    i.set_fixed_target(0.1)
    return i


def exit_of(r):
    t = trades_of(r)[0]
    return t.exit_idx, t.exit_reason


def four_ways(run):
    """The exits of run(prices, config, instrument_config) under a stop and a target, each set on the
    configuration and on the instrument's settings."""
    return [exit_of(run(DOWN, stop_config(), None)), exit_of(run(DOWN, cfg(), stop_instrument())),
            exit_of(run(UP, target_config(), None)), exit_of(run(UP, cfg(), target_instrument()))]


def two_ways(run):
    """The same for a runner without instrument settings."""
    return [exit_of(run(DOWN, stop_config())), exit_of(run(UP, target_config()))]


def with_symbol(p, config, ic, runner):
    a = [(TS3, p, p, p, p, np.ones(3), flags(3, [0]), flags(3, []), 1, 1.0, "A")]
    return runner(a, config, instrument_configs=None if ic is None else {"A": ic})


def in_kernel_session(p, config, ic):
    s = tw.KernelSession(config=config, instrument_config=ic)
    for i in range(3):
        s.step(i, i * DAY, p[i], p[i], p[i], p[i], 1.0, entry=i == 0)
    return s.finish()


def in_portfolio_session(p, config, ic):
    s = tw.PortfolioSession(config)
    s.set_bars(s.add_instrument("A", instrument_config=ic), TS3, p, p, p, p, np.ones(3))
    s.seal()
    while (bar := s.current()) is not None:
        s.apply_current(entry=bar[1] == 0)
    return s.finish()


def spread_exits():
    # the configuration's stop and target are not read; max_loss and target_profit (money, on the
    # open P&L of 100 units: -200 on bar 1 going down, +200 going up) are
    def run(p, config, **kw):
        return tw.run_spread_backtest(TS3, U[:3], [p], [("CE", 100.0, 1, 100)], flags(3, [0]), flags(3, []),
                                      config=config, **kw)
    return two_ways(run) + [exit_of(run(DOWN, cfg(), max_loss=100.0)), exit_of(run(UP, cfg(), target_profit=100.0))]


def tick_exits():
    # its own percents of the entry fill: a stop at 9 and a target at 11
    def run(p):
        return tw.run_tick_backtest(np.arange(3, dtype=np.int64) * SECOND, p, p, p, S, S, S, flags(3, [0]),
                                    flags(3, []), fees=0.0, stop_loss_pct=10.0, take_profit_pct=10.0)
    return [exit_of(run(DOWN)), exit_of(run(UP))]


def tick_default_exits():
    # nothing passed but the arrays: a 5 % stop (9.5 under an entry at 10, not reached at 9.51), a
    # 10 % target (11, not reached at 10.99), a time exit on the first tick stamped 1,800 s after the
    # entry, and fees of 0.001 a side (0.01 in at 10, 0.0095 out at 9.5); max_hold_seconds=0 turns the
    # time exit off, so the flat position closes at the end of the data
    def run(p, seconds=(0, 1, 2, 3), **kw):
        z = np.zeros(4)
        r = tw.run_tick_backtest(np.array(seconds, dtype=np.int64) * SECOND, p, p, p, z, z, z, flags(4, [0]),
                                 flags(4, []), **kw)
        t = r.trades()[0]
        return t.exit_idx, t.exit_reason, t.exit_price, round(t.fees, 9)
    flat, half_hour = np.full(4, 10.0), (0, 1799, 1800, 1801)
    return [run(np.array([10.0, 9.51, 9.5, 9.0])), run(np.array([10.0, 10.99, 11.0, 12.0])), run(flat, half_hour),
            run(flat, half_hour, max_hold_seconds=0)]


STOPS = [
    pytest.param(lambda: four_ways(lambda p, c, ic: tw.run_single_backtest(
        TS3, p, p, p, p, np.ones(3), flags(3, [0]), flags(3, []), config=c, instrument_config=ic)),
        [STOPPED, STOPPED, TARGET, TARGET], id="single"),
    # the item's configuration, else the batch's
    pytest.param(lambda: four_ways(lambda p, c, ic: tw.batch_single_backtest(
        TS3, p, p, p, p, np.ones(3), [tw.BatchSingleItem("a", flags(3, [0]), flags(3, []), instrument_config=ic)],
        config=c)[0][1]) + [exit_of(tw.batch_single_backtest(
            TS3, DOWN, DOWN, DOWN, DOWN, np.ones(3), [tw.BatchSingleItem("a", flags(3, [0]), flags(3, []),
                                                                         config=stop_config())],
            config=cfg())[0][1])],
        [STOPPED, STOPPED, TARGET, TARGET, STOPPED], id="batch"),
    pytest.param(lambda: four_ways(lambda p, c, ic: with_symbol(p, c, ic, tw.run_portfolio_backtest)),
                 [STOPPED, STOPPED, TARGET, TARGET], id="portfolio"),
    pytest.param(lambda: four_ways(lambda p, c, ic: with_symbol(p, c, ic, tw.run_basket_backtest)),
                 [IGNORED] * 4, id="basket"),
    pytest.param(lambda: two_ways(lambda p, c: tw.run_multi_backtest(
        TS3, p, p, p, p, np.ones(3), [(flags(3, [0]), flags(3, []), 1, 1.0, "s")], c)), [STOPPED, TARGET], id="multi"),
    pytest.param(lambda: two_ways(lambda p, c: tw.run_multi_backtest(
        TS3, p, p, p, p, np.ones(3), [(flags(3, [0]), flags(3, []), 1, 1.0, "s")], c, "independent")),
        [STOPPED, TARGET], id="multi-independent"),
    pytest.param(lambda: two_ways(lambda p, c: tw.run_options_backtest(
        TS3, U[:3], U[:3], U[:3], U[:3], np.ones(3), p, flags(3, [0]), flags(3, []), config=c)),
        [IGNORED] * 2, id="options"),
    pytest.param(lambda: two_ways(lambda p, c: tw.run_pairs_backtest(
        TS3, p, p, p, p, np.ones(3), TS3, U[:3], U[:3], U[:3], U[:3], np.ones(3), flags(3, [0]), flags(3, []),
        config=c)), [IGNORED] * 2, id="pairs"),
    pytest.param(spread_exits, [IGNORED, IGNORED, STOPPED, TARGET], id="spread"),
    pytest.param(tick_exits, [STOPPED, TARGET], id="tick"),
    pytest.param(tick_default_exits, [(2, "StopLoss", 9.5, 0.0195), (2, "TakeProfit", 11.0, 0.021),
                                      (2, "TimeExit", 10.0, 0.02), (3, "EndOfData", 10.0, 0.02)], id="tick-defaults"),
    pytest.param(lambda: four_ways(in_kernel_session), [STOPPED, STOPPED, TARGET, TARGET], id="KernelSession"),
    pytest.param(lambda: four_ways(in_portfolio_session), [STOPPED, STOPPED, TARGET, TARGET], id="PortfolioSession"),
]


@pytest.mark.parametrize("got, want", STOPS)
def test_stops_and_targets(got, want):
    assert got() == want


@pytest.mark.parametrize("level, price, want", [
    # a 50 % stop from the configuration would sit at 5; the step's stop_price puts it at 9.5
    ("stop_price", 9.0, [("exited", 9.0, "StopLoss")]),
    # a 50 % target would sit at 15; the step's target_price puts it at 10.5, where it fills
    ("target_price", 11.0, [("exited", 10.5, "TakeProfit")]),
])
def test_a_steps_own_stop_and_target_win(level, price, want):
    c = cfg()
    c.set_fixed_stop(0.5)
    c.set_fixed_target(0.5)
    s = tw.KernelSession(config=c)
    s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True, **{level: 9.5 if level == "stop_price" else 10.5})
    events = s.step(1, DAY, price, price, price, price, 1.0)
    assert [(e.kind, e.price) for e in events] == [w[:2] for w in want]
    assert [t.exit_reason for t in s.finish().trades()] == [w[2] for w in want]


# ---------------------------------------------------------------------------------------------
# Table 2, "direction=-1": bars 10, 8, 8, in on bar 0 and out on bar 1, 1,000 of capital, fees 0.
# A short of 100 units gains 200; a long loses 200.

FALL = np.array([10.0, 8.0, 8.0])
IN, OUT = flags(3, [0]), flags(3, [1])


def records(r):
    return [(t.symbol, t.direction, t.size, t.pnl) for t in trades_of(r)]


def falling(direction, symbol):
    return (TS3, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, direction, 1.0, symbol)


def multi_records(mode, directions):
    strategies = [(IN, OUT, d, 1.0, s) for d, s in zip(directions, "st")]
    return records(tw.run_multi_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), strategies, cfg(), mode))


def option_both_ways():
    # The premium is bought and sold either way: the same P&L and the same itemised fees; only the
    # record's direction differs.
    def run(direction):
        r = tw.run_options_backtest(TS3, U[:3], U[:3], U[:3], U[:3], np.ones(3), FALL, IN, OUT, direction=direction,
                                    config=cfg(fee_segment="NFO-OPT"))
        t = r.trades()[0]
        return t.direction, t.size, t.pnl, t.entry_fees, t.exit_fees, t.fee_breakdown, r.equity_curve().tolist()
    up, down = run(1), run(-1)
    assert down[1:] == up[1:]
    return up[0], down[0], down[2] < -200.0


def spread_legs():
    # No direction: a multiplier of -1 sells the leg, and the record reads direction 1.
    return records(tw.run_spread_backtest(TS3, U[:3], [FALL], [("CE", 100.0, -1, 100)], IN, OUT, config=cfg()))


def tick_is_long_only():
    a = (np.arange(3, dtype=np.int64) * SECOND, FALL, FALL, FALL, S, S, S, IN, OUT)
    with pytest.raises(TypeError):
        tw.run_tick_backtest(*a, direction=-1)
    with pytest.raises(ValueError, match="long-only"):
        tw.run_tick_backtest(*a, quantity=-1)
    return records(tw.run_tick_backtest(*a, fees=0.0, quantity=100, stop_loss_pct=50.0))


def short_in_kernel_session():
    s = tw.KernelSession(direction=-1, config=cfg())
    for i in range(3):
        s.step(i, i * DAY, FALL[i], FALL[i], FALL[i], FALL[i], 1.0, entry=bool(IN[i]), exit=bool(OUT[i]))
    return records(s.finish())


def short_in_portfolio_session():
    s = tw.PortfolioSession(cfg())
    s.set_bars(s.add_instrument("A", direction=-1), TS3, FALL, FALL, FALL, FALL, np.ones(3))
    s.seal()
    while (bar := s.current()) is not None:
        s.apply_current(entry=bool(IN[bar[1]]), exit=bool(OUT[bar[1]]))
    return records(s.finish().result)


DIRECTION = [
    pytest.param(lambda: records(tw.run_single_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, direction=-1,
                                                        config=cfg())),
                 [("UNKNOWN", -1, 100.0, 200.0)], id="single"),
    pytest.param(lambda: records(tw.batch_single_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3),
                                                          [tw.BatchSingleItem("a", IN, OUT, direction=-1)],
                                                          config=cfg())[0][1]),
                 [("UNKNOWN", -1, 100.0, 200.0)], id="batch"),
    # per instrument: A short, B long, 50 units each
    pytest.param(lambda: records(tw.run_portfolio_backtest([falling(-1, "A"), falling(1, "B")], cfg())),
                 [("A", -1, 50.0, 100.0), ("B", 1, 50.0, -100.0)], id="portfolio"),
    pytest.param(lambda: records(tw.run_basket_backtest([falling(-1, "A"), falling(1, "B")], cfg())),
                 [("A", -1, 50.0, 100.0), ("B", 1, 50.0, -100.0)], id="basket"),
    # weights -1 and -1: each share, weight / sum, is one half, so both legs open long
    pytest.param(lambda: records(tw.run_basket_backtest([falling(1, s)[:9] + (-1.0, s) for s in "AB"], cfg())),
                 [("A", 1, 50.0, -100.0), ("B", 1, 50.0, -100.0)], id="basket-negative-weights"),
    # the voted run takes the first strategy's direction (and name); the second's is not used
    pytest.param(lambda: [multi_records("any", (-1, 1)), multi_records("any", (1, -1))],
                 [[("s", -1, 100.0, 200.0)], [("s", 1, 100.0, -200.0)]], id="multi"),
    pytest.param(lambda: multi_records("independent", (1, -1)), [("s_0", 1, 50.0, -100.0), ("t_1", -1, 50.0, 100.0)],
                 id="multi-independent"),
    pytest.param(option_both_ways, (1, -1, True), id="options"),
    # leg 1 short, leg 2 long: 50 units of leg 1 at 10 gain 100, 10 units of leg 2 at 50 lose 0;
    # each record carries half of the pair's 100
    pytest.param(lambda: records(tw.run_pairs_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), TS3, U[:3] / 2,
                                                       U[:3] / 2, U[:3] / 2, U[:3] / 2, np.ones(3), IN, OUT,
                                                       direction=-1, config=cfg())),
                 [("PAIR_LEG1", -1, 50.0, 50.0), ("PAIR_LEG2", 1, 10.0, 50.0)], id="pairs"),
    pytest.param(spread_legs, [("SPREAD", 1, 1.0, 200.0)], id="spread"),
    pytest.param(tick_is_long_only, [("TICK", 1, 100.0, -200.0)], id="tick"),
    pytest.param(short_in_kernel_session, [("ASSET", -1, 100.0, 200.0)], id="KernelSession"),
    pytest.param(short_in_portfolio_session, [("A", -1, 100.0, 200.0)], id="PortfolioSession"),
]


@pytest.mark.parametrize("got, want", DIRECTION)
def test_direction_minus_one(got, want):
    assert got() == want


def test_multi_still_checks_the_directions_it_does_not_use():
    strategies = [(IN, OUT, 1, 1.0, "s"), (IN, OUT, 5, 1.0, "t")]
    with pytest.raises(ValueError, match="direction must be 1 .long. or -1 .short., got 5"):
        tw.run_multi_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), strategies, cfg())


# ---------------------------------------------------------------------------------------------
# The prose around the tables: weights, instruments lined up by position, fractions.

def weighted(runner, weight):
    if runner == "single":
        return summary(tw.run_single_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, weight=weight,
                                              config=cfg()))
    if runner == "batch":
        return summary(tw.batch_single_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3),
                                                [tw.BatchSingleItem("a", IN, OUT, weight=weight)], config=cfg())[0][1])
    if runner == "multi":
        # "weighted" counts each signalling strategy once: 1 of 2 is not above one half
        strategies = [(IN, OUT, 1, weight, "s"), (flags(3, []), OUT, 1, 1.0, "t")]
        return summary(tw.run_multi_backtest(TS3, FALL, FALL, FALL, FALL, np.ones(3), strategies, cfg(), "weighted"))
    two = [(TS3, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, 1, w, s) for w, s in ((weight, "A"), (1.0, "B"))]
    run = tw.run_portfolio_backtest if runner == "portfolio" else tw.run_basket_backtest
    return summary(run(two, cfg()))


@pytest.mark.parametrize("runner, moves", [("single", False), ("batch", False), ("portfolio", False),
                                           ("multi", False), ("basket", True)])
def test_weight_is_read_by_the_basket_alone(runner, moves):
    assert (weighted(runner, 3.0) != weighted(runner, 1.0)) == moves


@pytest.mark.parametrize("runner", ["portfolio", "basket"])
def test_instruments_line_up_by_position(runner):
    # B's bars stamped a day later (and one of them out of order) run against A's bars of the same
    # position: the curve is the same; each record keeps its instrument's own stamps, and the first
    # instrument's stamps set the annualisation.
    run = tw.run_portfolio_backtest if runner == "portfolio" else tw.run_basket_backtest

    def result(ts_b):
        two = [(ts, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, 1, 1.0, s) for ts, s in ((TS3, "A"), (ts_b, "B"))]
        r = run(two, cfg())
        return r.result if hasattr(r, "result") else r

    aligned, shifted = result(TS3), result(np.array([2, 1, 3], dtype=np.int64) * DAY)
    assert shifted.equity_curve().tolist() == aligned.equity_curve().tolist()
    assert shifted.metrics.sharpe_ratio == aligned.metrics.sharpe_ratio
    assert [(t.symbol, t.entry_time, t.exit_time) for t in shifted.trades()] == [("A", 0, DAY), ("B", 2 * DAY, DAY)]
    # Stamps a minute apart for the first instrument change the annualisation.
    two = [(ts, FALL, FALL, FALL, FALL, np.ones(3), IN, OUT, 1, 1.0, s)
           for ts, s in ((np.arange(3, dtype=np.int64) * MINUTE, "A"), (TS3, "B"))]
    r = run(two, cfg())
    assert (r.result if hasattr(r, "result") else r).metrics.sharpe_ratio != aligned.metrics.sharpe_ratio


@pytest.mark.parametrize("setter, prices, reason", [
    ("set_fixed_stop", DOWN, "StopLoss"),
    ("set_trailing_stop", DOWN, "StopLoss"),
    ("set_fixed_target", UP, "TakeProfit"),
])
def test_stop_and_target_setters_take_fractions(setter, prices, reason):
    # 0.1 is 10 %, reached on bar 1; 10.0 is 1,000 %, never reached. Likewise on InstrumentConfig.
    def exit_with(value, on_instrument):
        holder = tw.InstrumentConfig() if on_instrument else cfg()
        getattr(holder, setter)(value)
        kw = {"instrument_config": holder, "config": cfg()} if on_instrument else {"config": holder}
        return exit_of(tw.run_single_backtest(TS3, prices, prices, prices, prices, np.ones(3), flags(3, [0]),
                                              flags(3, []), **kw))

    for on_instrument in (False, True):
        assert exit_with(0.1, on_instrument) == (1, reason)
        assert exit_with(10.0, on_instrument) == IGNORED


def test_the_tick_runners_stop_and_target_are_percents():
    # 5.0 is 5 %: a stop at 9.5 under an entry at 10 (0.05 would put it at 9.995).
    ltp = np.array([10.0, 9.6, 9.4])
    r = tw.run_tick_backtest(np.arange(3, dtype=np.int64) * SECOND, ltp, ltp, ltp, S, S, S, flags(3, [0]),
                             flags(3, []), fees=0.0, stop_loss_pct=5.0)
    t = r.trades()[0]
    assert (t.exit_idx, t.exit_reason, t.exit_price) == (2, "StopLoss", 9.5)
    assert math.isclose(t.pnl, -0.5)

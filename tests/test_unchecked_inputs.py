"""What the module takes without a check, as the README's Data conventions and Checks and errors
sections and its analytics quick start say: the OverflowError text of each integer width, the
configuration values stored as given and what a run then does, what the Monte Carlo and rank IC give
for inputs taken as given, time order, duplicate names and ids, ids that name nothing, and leverage in
a cash account. One row per claim, on small hand-checked fixtures (fees 0 unless fees are the point)."""
import math

import numpy as np
import pytest

import _tarnwick as tw
from runner_cases import DAY, flags

NAN, INF = float("nan"), float("inf")
SEC = 1_000_000_000

# =================================================================================================
# OverflowError: one text per width

NEG = "can't convert negative int to unsigned"
BIG = "int too big to convert"
OOR = "out of range integral type conversion attempted"

# Per width: (value, the OverflowError text, or None where the value converts).
WIDTHS = {
    "u64": [(-1, NEG), (-(2**70), NEG), (2**64, BIG), (2**63, None), (2**32, None)],
    "i64": [(2**63, BIG), (-(2**63) - 1, BIG), (-1, None), (2**62, None)],
    "u32": [(-1, OOR), (2**32, OOR), (2**64, OOR), (2**31, None), (0, None)],
    "i32": [(2**31, OOR), (-(2**31) - 1, OOR), (2**64, OOR), (-1, None), (2**31 - 1, None)],
    "i8": [(128, OOR), (-129, OOR), (127, None), (-128, None)],
}

C3 = np.array([10.0, 11.0, 12.0])
T3 = np.arange(3, dtype=np.int64) * DAY
F3 = np.zeros(3, dtype=bool)
ON3 = np.array([True, False, False])


def _session():
    s = tw.PortfolioSession(tw.BacktestConfig())
    s.add_instrument("A")
    return s


def _set_attr(obj, name, value):
    setattr(obj, name, value)


def _instrument(direction):
    return (T3, C3, C3, C3, C3, np.ones(3), F3, F3, direction, 1.0, "A")


def _optimizer_config(**kw):
    return tw.OptimizerConfig(1.0, 0.0, 1.0, [0], [1.0], **kw)


INTEGER_PARAMETERS = [
    # unsigned 64 bits: periods, counts, indices, ids, seeds, max_positions
    ("sma.period", "u64", lambda v: tw.sma(C3, v)),
    ("Indicator.sma.period", "u64", lambda v: tw.Indicator.sma(v)),
    ("BacktestConfig.max_positions", "u64", lambda v: tw.BacktestConfig(max_positions=v)),
    ("BacktestConfig.fill_seed", "u64", lambda v: tw.BacktestConfig(fill_seed=v)),
    ("set_atr_stop.period", "u64", lambda v: tw.BacktestConfig().set_atr_stop(2.0, v)),
    ("KernelSession.step.idx", "u64", lambda v: tw.KernelSession().step(v, 0, 1.0, 1.0, 1.0, 1.0, 1.0)),
    ("KernelSession.cancel_order.order_id", "u64", lambda v: tw.KernelSession().cancel_order(0, v)),
    ("PortfolioSession.position.instrument", "u64", lambda v: _session().position(v)),
    ("run_tick_backtest.max_trades", "u64",
     lambda v: tw.run_tick_backtest(T3, C3, C3, C3, C3, C3, C3, ON3, F3, max_trades=v)),
    ("spread leg quantity", "u64",
     lambda v: tw.run_spread_backtest(T3, C3, [C3], [("CE", 100.0, 1, v)], F3, F3)),
    # signed 64 bits: timestamps, *_ns offsets, the tick runner's quantity
    ("KernelSession.step.timestamp", "i64", lambda v: tw.KernelSession().step(0, v, 1.0, 1.0, 1.0, 1.0, 1.0)),
    ("BacktestConfig.order_latency_ns", "i64", lambda v: tw.BacktestConfig(order_latency_ns=v)),
    ("BacktestConfig.session_tz_offset_ns", "i64",
     lambda v: _set_attr(tw.BacktestConfig(), "session_tz_offset_ns", v)),
    ("aggregate_bars.tz_offset_ns", "i64", lambda v: tw.aggregate_bars(T3, C3, C3, C3, C3, C3, 1, "d", v)),
    ("run_tick_backtest.quantity", "i64",
     lambda v: tw.run_tick_backtest(T3, C3, C3, C3, C3, C3, C3, ON3, F3, quantity=v)),
    # unsigned 32 bits
    ("aggregate_bars.step", "u32", lambda v: tw.aggregate_bars(T3, C3, C3, C3, C3, C3, v, "tick")),
    ("bars_from_ticks.step", "u32", lambda v: tw.bars_from_ticks(T3, C3, C3, C3, v, "tick")),
    ("BarAggregator.step", "u32", lambda v: tw.BarAggregator(v, "tick")),
    ("run_tick_backtest.lot_size", "u32",
     lambda v: tw.run_tick_backtest(T3, C3, C3, C3, C3, C3, C3, ON3, F3, lot_size=v)),
    ("KernelSession.submit_twap.slices", "u32",
     lambda v: tw.KernelSession().submit_twap(30.0, "buy", v, 60, 0, 0, "t")),
    ("OptimizerConfig.max_iter", "u32", lambda v: _optimizer_config(max_iter=v)),
    ("OptimizerConfig.max_iter=", "u32", lambda v: _set_attr(_optimizer_config(), "max_iter", v)),
    # signed 32 bits: every direction
    ("run_single_backtest.direction", "i32",
     lambda v: tw.run_single_backtest(T3, C3, C3, C3, C3, C3, F3, F3, direction=v)),
    ("run_options_backtest.direction", "i32",
     lambda v: tw.run_options_backtest(T3, C3, C3, C3, C3, C3, C3, F3, F3, direction=v)),
    ("run_pairs_backtest.direction", "i32",
     lambda v: tw.run_pairs_backtest(T3, C3, C3, C3, C3, C3, T3, C3, C3, C3, C3, C3, F3, F3, direction=v)),
    ("BatchSingleItem.direction", "i32", lambda v: tw.BatchSingleItem("a", F3, F3, direction=v)),
    ("BatchSingleItem.direction=", "i32",
     lambda v: _set_attr(tw.BatchSingleItem("a", F3, F3), "direction", v)),
    ("KernelSession.direction", "i32", lambda v: tw.KernelSession(direction=v)),
    ("PortfolioSession.add_instrument.direction", "i32",
     lambda v: tw.PortfolioSession().add_instrument("A", direction=v)),
    ("portfolio instrument direction", "i32", lambda v: tw.run_portfolio_backtest([_instrument(v)])),
    ("basket instrument direction", "i32", lambda v: tw.run_basket_backtest([_instrument(v)])),
    ("multi strategy direction", "i32",
     lambda v: tw.run_multi_backtest(T3, C3, C3, C3, C3, C3, [(F3, F3, v, 1.0, "s")])),
    ("spread leg direction", "i32",
     lambda v: tw.run_spread_backtest(T3, C3, [C3], [("CE", 100.0, v, 1)], F3, F3)),
    ("BatchSpreadItem leg direction", "i32",
     lambda v: tw.BatchSpreadItem("s", [C3], [("CE", 100.0, v, 1)], F3, F3)),
    # signed 8 bits
    ("compute_tick_entry_signals.return_direction", "i8",
     lambda v: tw.compute_tick_entry_signals(C3, C3, C3, return_direction=v)),
]


@pytest.mark.parametrize("name, width, call", INTEGER_PARAMETERS, ids=[p[0] for p in INTEGER_PARAMETERS])
def test_overflow_text_follows_the_width(name, width, call):
    for value, text in WIDTHS[width]:
        try:
            call(value)
        except OverflowError as e:
            assert type(e) is OverflowError
            assert str(e) == text, (value, str(e))  # Python's text, no argument name
            continue
        except ValueError:  # converted, then refused on its merits
            pass
        assert text is None, f"{value} converted, expected OverflowError {text!r}"


# =================================================================================================
# Configuration values stored unchecked, and what a run does with them

N = 5
TS = np.arange(N, dtype=np.int64) * DAY
CLOSE = np.array([10.0, 11.0, 12.0, 9.0, 13.0])
HIGH, LOW = CLOSE + 0.5, CLOSE - 0.5
ENTRY, EXIT = flags(N, [0]), flags(N, [4])


def single(setup=None, instrument_config=None, high=CLOSE, low=CLOSE, **settings):
    """A long entry at 10 on bar 0, out on bar 4 at 13; 1,000 of capital, no fees."""
    kw = {"initial_capital": 1_000.0, "fees": 0.0, **settings}
    config = tw.BacktestConfig(**kw)
    if setup:
        setup(config)
    return tw.run_single_backtest(TS, CLOSE, high, low, CLOSE, np.ones(N), ENTRY, EXIT, config=config,
                                  instrument_config=instrument_config)


def trades(r):
    return [(t.entry_idx, t.exit_idx, t.size, t.entry_price, t.exit_price, t.exit_reason) for t in r.trades()]


BASE = [(0, 4, 100.0, 10.0, 13.0, "Signal")]  # 1,000 / 10, out at 13 on the exit flag


@pytest.mark.parametrize("name, value", [
    ("initial_capital", -1.0), ("fees", NAN), ("slippage", -0.1), ("periods_per_year", 0.0),
    ("risk_free_rate", INF), ("session_minutes", -375.0), ("max_positions", 0),
    ("max_drawdown_pct", -5.0), ("fill_prob_limit", -1.0), ("fill_prob_slippage", 2.0),
    ("limit_slippage", NAN), ("order_latency_ns", -5), ("session_tz_offset_ns", -5),
])
def test_backtest_config_stores_values_as_given(name, value):
    for stored in (getattr(tw.BacktestConfig(**{name: value}), name), _stored_by_setter(name, value)):
        assert stored == value or (math.isnan(value) and math.isnan(stored))


def _stored_by_setter(name, value):
    c = tw.BacktestConfig()
    setattr(c, name, value)
    return getattr(c, name)


@pytest.mark.parametrize("name, value", [("lot_size", -1.0), ("alloted_capital", NAN), ("existing_qty", -5.0),
                                         ("avg_price", INF)])
def test_instrument_config_stores_values_as_given(name, value):
    stored = getattr(tw.InstrumentConfig(**{name: value}), name)
    assert stored == value or (math.isnan(value) and math.isnan(stored))


# --- initial_capital and fees, runner by runner

def _runners(config):
    one = np.ones(N)
    entries, exits = flags(N, [0]), flags(N, [2])
    inst = (TS, CLOSE, CLOSE, CLOSE, CLOSE, one, entries, exits, 1, 1.0, "A")

    def session():
        s = tw.KernelSession(config=config)
        return s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)

    def portfolio_session():
        s = tw.PortfolioSession(config)
        a = s.add_instrument("A")
        s.set_bars(a, TS, CLOSE, CLOSE, CLOSE, CLOSE, one)
        s.seal()
        return s.apply_current(entry=True)

    return {
        "single": lambda: tw.run_single_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, one, entries, exits, config=config),
        "batch": lambda: tw.batch_single_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, one,
                                                  [tw.BatchSingleItem("a", entries, exits)], config=config)[0][1],
        "portfolio": lambda: tw.run_portfolio_backtest([inst], config).result,
        "basket": lambda: tw.run_basket_backtest([inst], config),
        "multi": lambda: tw.run_multi_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, one, [(entries, exits, 1, 1.0, "s")],
                                               config),
        "options": lambda: tw.run_options_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, one, CLOSE, entries, exits,
                                                   config=config),
        "pairs": lambda: tw.run_pairs_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, one, TS, CLOSE, CLOSE, CLOSE, CLOSE,
                                               one, entries, exits, config=config),
        "spread": lambda: tw.run_spread_backtest(TS, CLOSE, [CLOSE], [("CE", 100.0, 1, 10)], entries, exits,
                                                 config=config),
        "KernelSession": session,
        "PortfolioSession": portfolio_session,
    }


SESSIONS = ("KernelSession", "PortfolioSession")
OPEN_NOTHING = ("single", "batch", "portfolio", "multi")


def _opens_nothing(runner, r, capital):
    if runner in SESSIONS:
        assert [e.kind for e in r] == ["entry_rejected"]
    else:
        assert r.trades() == []
        eq = r.equity_curve()
        assert (eq == capital).all() or (math.isnan(capital) and np.isnan(eq).all())


@pytest.mark.parametrize("runner", list(_runners(None)))
@pytest.mark.parametrize("capital", [0.0, -1_000.0, NAN])
def test_initial_capital_not_above_zero_opens_nothing_but_the_spread(runner, capital):
    r = _runners(tw.BacktestConfig(initial_capital=capital, fees=0.0))[runner]()
    if runner == "spread":  # it trades its quantities whatever the cash: 10 x (120 - 100)
        assert [t.pnl for t in r.trades()] == [20.0]
        eq = r.equity_curve()[-1]
        assert eq == capital + 20.0 or (math.isnan(capital) and math.isnan(eq))
    else:
        _opens_nothing(runner, r, capital)


@pytest.mark.parametrize("runner", list(_runners(None)))
def test_infinite_initial_capital(runner):
    r = _runners(tw.BacktestConfig(initial_capital=INF, fees=0.0))[runner]()
    if runner in ("basket", "options", "spread"):  # they trade, into infinite or NaN figures
        assert len(r.trades()) == 1
        assert not math.isfinite(r.equity_curve()[-1])
    else:
        _opens_nothing(runner, r, INF)


@pytest.mark.parametrize("runner", list(_runners(None)))
@pytest.mark.parametrize("fees, pnl", [(NAN, NAN), (INF, -INF)], ids=["nan", "inf"])
def test_fees_nan_or_inf(runner, fees, pnl):
    r = _runners(tw.BacktestConfig(initial_capital=1_000.0, fees=fees))[runner]()
    if runner in SESSIONS or runner in OPEN_NOTHING:
        _opens_nothing(runner, r, 1_000.0)
    else:  # basket, options, pairs, spread: they trade, and P&L and equity follow the fee
        assert r.trades() != []
        for t in r.trades():
            assert t.pnl == pnl or (math.isnan(pnl) and math.isnan(t.pnl))
        last = r.equity_curve()[-1]
        assert last == pnl or (math.isnan(pnl) and math.isnan(last))


def test_negative_fees_are_a_rebate():
    r = single(fees=-0.01)
    t = r.trades()[0]
    assert t.size == pytest.approx(1_000.0 / (10.0 * 0.99))  # 101.01 units
    notional = t.size * (10.0 + 13.0)
    assert t.fees == pytest.approx(-0.01 * notional)  # each fill adds 1 % of its notional
    assert r.equity_curve()[-1] == pytest.approx(1_000.0 + t.size * 3.0 + 0.01 * notional)


# --- one row per remaining setting: value -> what the single runner (or a session) does

def _sharpe_sortino(**settings):
    m = single(**settings).metrics
    return m.sharpe_ratio, m.sortino_ratio


def _minute_sharpe(session_minutes=None, periods_per_year=None):
    n = 50
    ts = np.arange(n, dtype=np.int64) * 60 * SEC
    c = 100.0 + np.sin(np.arange(n))
    config = tw.BacktestConfig(fees=0.0, session_minutes=session_minutes, periods_per_year=periods_per_year)
    return tw.run_single_backtest(ts, c, c, c, c, np.ones(n), flags(n, [0]), flags(n, [n - 1]),
                                  config=config).metrics.sharpe_ratio


def _drawdown_entries(max_drawdown_pct):
    c = np.array([10.0, 5.0, 5.0, 6.0, 7.0, 8.0])  # a 50 % fall, then a second entry on bar 3
    ts = np.arange(6, dtype=np.int64) * DAY
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0, max_drawdown_pct=max_drawdown_pct)
    r = tw.run_single_backtest(ts, c, c, c, c, np.ones(6), flags(6, [0, 3]), flags(6, [2]), config=config)
    return [t.entry_idx for t in r.trades()]


def _portfolio_max_positions(max_positions, allocation="equal_weight"):
    insts = [(TS, CLOSE, CLOSE, CLOSE, CLOSE, np.ones(N), ENTRY, EXIT, 1, 1.0, s) for s in "AB"]
    r = tw.run_portfolio_backtest(insts, tw.BacktestConfig(initial_capital=1_000.0, fees=0.0,
                                                           max_positions=max_positions), allocation=allocation)
    return [(row.trades, row.rejected_entries) for row in r.per_instrument]


def _portfolio_session_max_positions(max_positions):
    s = tw.PortfolioSession(tw.BacktestConfig(initial_capital=1_000.0, fees=0.0, max_positions=max_positions))
    for sym in "AB":
        i = s.add_instrument(sym)
        s.set_bars(i, TS, CLOSE, CLOSE, CLOSE, CLOSE, np.ones(N))
    s.seal()
    return [e.kind for _ in range(2) for e in s.apply_current(entry=True, size_mult=0.4)]


def _limit_fill(**settings):
    """A buy limit at 99 on a bar from 98.5 to 100.5 closing at 99.5: the events' (kind, price)."""
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1_000.0, fees=0.0, **settings), oms_type="hedging")
    s.submit_order("buy", "limit", 0, 0, "l", units=10.0, limit_price=99.0)
    return [(e.kind, e.price) for e in s.step(1, DAY, 100.0, 100.5, 98.5, 99.5, 1000.0)]


def _stop_market_fill(fill_prob_slippage):
    """A buy stop at 10 (increment 0.05) on a bar through it: the fill price."""
    s = tw.KernelSession(config=tw.BacktestConfig(fees=0.0, fill_prob_slippage=fill_prob_slippage),
                         instrument=tw.InstrumentSpec.equity("X", price_increment=0.05), oms_type="hedging")
    s.submit_order("buy", "stop_market", 0, 0, "s", units=10.0, trigger_price=10.0)
    return [e.price for e in s.step(1, DAY, 10.0, 10.5, 9.5, 10.0, 1000.0) if e.kind == "order_filled"]


def _tick_fill_time(order_latency_ns):
    """A market order submitted at 2 s on ticks at 0, 1, 2, 3 s: when it fills."""
    s = tw.PortfolioSession(tw.BacktestConfig(initial_capital=1_000.0, fees=0.0, order_latency_ns=order_latency_ns))
    a = s.add_instrument("A")
    s.set_ticks(a, np.arange(4, dtype=np.int64) * SEC, np.array([10.0, 10.0, 11.0, 12.0]))
    s.seal()
    s.submit_order(a, "buy", "market", 0, 2 * SEC, "m", units=10.0)
    filled = []
    while (event := s.current_event()) is not None:
        filled += [(event[3] // SEC, e.price) for e in s.apply_current() if e.kind == "order_filled"]
    return filled


def _target_exit(limit_slippage):
    r = single(lambda c: c.set_fixed_target(0.1), high=HIGH, low=LOW, limit_slippage=limit_slippage)
    return trades(r)


def _rule(method, *args):
    return trades(single(lambda c: getattr(c, method)(*args), high=HIGH, low=LOW))


# An entry at 11 on bar 3 of rising bars, so that an ATR (period 2) is known there.
ATR_CLOSE = np.array([10.0, 11.0, 12.0, 11.0, 12.0, 13.0, 14.0, 15.0])


def _atr_rule(method, multiplier, period):
    n = ATR_CLOSE.size
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0)
    getattr(config, method)(multiplier, period)
    r = tw.run_single_backtest(np.arange(n, dtype=np.int64) * DAY, ATR_CLOSE, ATR_CLOSE + 0.5, ATR_CLOSE - 0.5,
                               ATR_CLOSE, np.ones(n), flags(n, [3]), flags(n, [n - 1]), config=config)
    return [(t.exit_idx, t.exit_price, t.exit_reason) for t in r.trades()]


def _risk_reward(ratio):
    return _rule_pair(lambda c: (c.set_fixed_stop(0.5), c.set_risk_reward_target(ratio)))


def _rule_pair(setup):
    return trades(single(setup, high=HIGH, low=LOW))


def _sized(**kw):
    return trades(single(instrument_config=tw.InstrumentConfig(**kw)))


SIGNAL = BASE
NEXT_BAR = (0, 1, 100.0, 10.0)  # out on bar 1, the first bar after the entry

CONFIG_EFFECTS = [
    # slippage: applied only above 0
    ("slippage negative", lambda: trades(single(slippage=-0.1)), BASE),
    ("slippage NaN", lambda: trades(single(slippage=NAN)), BASE),
    ("slippage inf", lambda: trades(single(slippage=INF)), []),
    ("slippage 1", lambda: trades(single(slippage=1.0)), [(0, 4, 50.0, 20.0, 0.0, "Signal")]),
    ("slippage 2", lambda: trades(single(slippage=2.0)), [(0, 4, 1_000.0 / 30.0, 30.0, -13.0, "Signal")]),
    # periods_per_year: 0, negative and NaN are ignored; inf
    ("periods_per_year 0", lambda: _sharpe_sortino(periods_per_year=0.0), _sharpe_sortino()),
    ("periods_per_year negative", lambda: _sharpe_sortino(periods_per_year=-252.0), _sharpe_sortino()),
    ("periods_per_year NaN", lambda: _sharpe_sortino(periods_per_year=NAN), _sharpe_sortino()),
    ("periods_per_year inf", lambda: _sharpe_sortino(periods_per_year=INF), (INF, None)),
    # risk_free_rate
    ("risk_free_rate NaN", lambda: str(_sharpe_sortino(risk_free_rate=NAN)), str((NAN, None))),
    ("risk_free_rate inf", lambda: _sharpe_sortino(risk_free_rate=INF), (-INF, None)),
    # session_minutes on minute bars: 0, negative, NaN run around the clock; inf
    ("session_minutes 0", lambda: _minute_sharpe(0.0), _minute_sharpe(periods_per_year=365 * 1440.0)),
    ("session_minutes negative", lambda: _minute_sharpe(-375.0), _minute_sharpe(periods_per_year=365 * 1440.0)),
    ("session_minutes NaN", lambda: _minute_sharpe(NAN), _minute_sharpe(periods_per_year=365 * 1440.0)),
    ("session_minutes inf", lambda: abs(_minute_sharpe(INF)), INF),
    # max_positions 0: no limit, but no slot at all in the portfolio runner
    ("max_positions 0 single", lambda: trades(single(max_positions=0)), BASE),
    ("max_positions 0 PortfolioSession", lambda: _portfolio_session_max_positions(0), ["entered", "entered"]),
    ("max_positions 0 portfolio", lambda: _portfolio_max_positions(0), [(0, 0), (0, 0)]),
    # under "full" 0 is no limit: A takes the whole cash, B finds none and is dropped, not refused
    ("max_positions 0 portfolio full", lambda: _portfolio_max_positions(0, "full"), [(1, 0), (0, 0)]),
    ("max_positions 1 portfolio", lambda: _portfolio_max_positions(1), [(1, 0), (0, 1)]),
    # max_drawdown_pct: only a positive finite value halts
    ("max_drawdown_pct 10 halts", lambda: _drawdown_entries(10.0), [0]),
    ("max_drawdown_pct 0", lambda: _drawdown_entries(0.0), [0, 3]),
    ("max_drawdown_pct negative", lambda: _drawdown_entries(-5.0), [0, 3]),
    ("max_drawdown_pct NaN", lambda: _drawdown_entries(NAN), [0, 3]),
    ("max_drawdown_pct inf", lambda: _drawdown_entries(INF), [0, 3]),
    # fill_prob_limit
    ("fill_prob_limit 0", lambda: _limit_fill(fill_prob_limit=0.0), [("order_accepted", None)]),
    ("fill_prob_limit negative", lambda: _limit_fill(fill_prob_limit=-1.0), [("order_accepted", None)]),
    ("fill_prob_limit NaN", lambda: _limit_fill(fill_prob_limit=NAN),
     [("order_accepted", None), ("order_filled", 99.0), ("entered", 99.0)]),
    ("fill_prob_limit 2", lambda: _limit_fill(fill_prob_limit=2.0),
     [("order_accepted", None), ("order_filled", 99.0), ("entered", 99.0)]),
    # fill_prob_slippage: one increment (0.05) against a stop-market buy, or none
    ("fill_prob_slippage 0", lambda: _stop_market_fill(0.0), [10.0]),
    ("fill_prob_slippage negative", lambda: _stop_market_fill(-1.0), [10.0]),
    ("fill_prob_slippage NaN", lambda: _stop_market_fill(NAN), [10.0]),
    ("fill_prob_slippage 1", lambda: _stop_market_fill(1.0), [10.05]),
    ("fill_prob_slippage 2", lambda: _stop_market_fill(2.0), [10.05]),
    # limit_slippage: a buy limit at 99; a 10 % target over an entry at 10 (11, reached on bar 1)
    ("limit_slippage negative limit", lambda: [p for k, p in _limit_fill(limit_slippage=-0.1) if k == "order_filled"],
     [pytest.approx(89.1)]),
    ("limit_slippage NaN limit", lambda: [p for k, p in _limit_fill(limit_slippage=NAN) if k == "order_filled"],
     [99.5]),
    ("limit_slippage negative target", lambda: _target_exit(-0.1),
     [(0, 1, 100.0, 10.0, pytest.approx(12.1), "TakeProfit")]),
    ("limit_slippage NaN target", lambda: str(_target_exit(NAN)), str([(0, 1, 100.0, 10.0, NAN, "TakeProfit")])),
    # order_latency_ns: negative acts as 0
    ("order_latency_ns 0", lambda: _tick_fill_time(0), [(2, 11.0)]),
    ("order_latency_ns negative", lambda: _tick_fill_time(-2 * SEC), [(2, 11.0)]),
    ("order_latency_ns 1 s", lambda: _tick_fill_time(SEC), [(3, 12.0)]),
    # stops and targets (bars 0.5 either side of the close); the bar after the entry is 10.5 to 11.5
    ("fixed stop negative", lambda: _rule("set_fixed_stop", -0.05), [NEXT_BAR + (10.5, "StopLoss")]),
    ("fixed stop 0", lambda: _rule("set_fixed_stop", 0.0), [(0, 3, 100.0, 10.0, 9.0, "StopLoss")]),
    ("fixed stop NaN", lambda: _rule("set_fixed_stop", NAN), SIGNAL),
    ("fixed stop inf", lambda: _rule("set_fixed_stop", INF), SIGNAL),
    ("fixed stop 1", lambda: _rule("set_fixed_stop", 1.0), SIGNAL),
    ("trailing stop negative", lambda: _rule("set_trailing_stop", -0.05), [NEXT_BAR + (10.5, "StopLoss")]),
    ("trailing stop 0", lambda: _rule("set_trailing_stop", 0.0), [(0, 2, 100.0, 10.0, 11.5, "StopLoss")]),
    ("trailing stop NaN", lambda: _rule("set_trailing_stop", NAN), SIGNAL),
    ("trailing stop inf", lambda: _rule("set_trailing_stop", INF), SIGNAL),
    ("fixed target negative", lambda: _rule("set_fixed_target", -0.05), [NEXT_BAR + (9.5, "TakeProfit")]),
    ("fixed target 0", lambda: _rule("set_fixed_target", 0.0), [NEXT_BAR + (10.0, "TakeProfit")]),
    ("fixed target NaN", lambda: _rule("set_fixed_target", NAN), SIGNAL),
    ("fixed target inf", lambda: _rule("set_fixed_target", INF), SIGNAL),
    ("atr stop 2 (no hit)", lambda: _atr_rule("set_atr_stop", 2.0, 2), [(7, 15.0, "Signal")]),
    ("atr stop negative", lambda: _atr_rule("set_atr_stop", -2.0, 2), [(4, 12.0, "StopLoss")]),
    ("atr stop NaN", lambda: _atr_rule("set_atr_stop", NAN, 2), [(7, 15.0, "Signal")]),
    ("atr stop inf", lambda: _atr_rule("set_atr_stop", INF, 2), [(7, 15.0, "Signal")]),
    ("atr target 2", lambda: _atr_rule("set_atr_target", 2.0, 2), [(6, 13.875, "TakeProfit")]),
    ("atr target negative", lambda: _atr_rule("set_atr_target", -2.0, 2), [(4, 8.125, "TakeProfit")]),
    ("atr target 0", lambda: _atr_rule("set_atr_target", 0.0, 2), [(4, 11.0, "TakeProfit")]),
    ("atr target NaN", lambda: _atr_rule("set_atr_target", NAN, 2), [(7, 15.0, "Signal")]),
    ("atr target inf", lambda: _atr_rule("set_atr_target", INF, 2), [(7, 15.0, "Signal")]),
    ("atr target period 0", lambda: _atr_rule("set_atr_target", 2.0, 0), [(7, 15.0, "Signal")]),
    ("atr stop period 0", lambda: _atr_rule("set_atr_stop", -2.0, 0), [(7, 15.0, "Signal")]),
    ("risk_reward negative", lambda: _risk_reward(-1.0), [NEXT_BAR + (5.0, "TakeProfit")]),
    ("risk_reward 0", lambda: _risk_reward(0.0), [NEXT_BAR + (10.0, "TakeProfit")]),
    ("risk_reward NaN", lambda: _risk_reward(NAN), SIGNAL),
    ("risk_reward inf", lambda: _risk_reward(INF), SIGNAL),
    # InstrumentConfig
    ("lot_size 30", lambda: _sized(lot_size=30.0), [(0, 4, 90.0, 10.0, 13.0, "Signal")]),
    ("lot_size 0", lambda: _sized(lot_size=0.0), BASE),
    ("lot_size negative", lambda: _sized(lot_size=-1.0), BASE),
    ("lot_size NaN", lambda: _sized(lot_size=NAN), BASE),
    ("lot_size inf", lambda: _sized(lot_size=INF), []),
    ("alloted_capital 500", lambda: _sized(alloted_capital=500.0), [(0, 4, 50.0, 10.0, 13.0, "Signal")]),
    ("alloted_capital 0", lambda: _sized(alloted_capital=0.0), []),
    ("alloted_capital negative", lambda: _sized(alloted_capital=-100.0), []),
    ("alloted_capital NaN", lambda: _sized(alloted_capital=NAN), BASE),
    ("alloted_capital inf", lambda: _sized(alloted_capital=INF), BASE),
    ("existing_qty", lambda: _sized(existing_qty=7.0), BASE),
    ("existing_qty NaN", lambda: _sized(existing_qty=NAN), BASE),
    ("avg_price", lambda: _sized(avg_price=-5.0, existing_qty=3.0), BASE),
]


@pytest.mark.parametrize("name, got, expected", CONFIG_EFFECTS, ids=[row[0] for row in CONFIG_EFFECTS])
def test_what_a_run_does_with_an_unchecked_setting(name, got, expected):
    assert got() == expected


def test_a_target_fills_at_a_price_the_bar_never_traded():
    t = single(lambda c: c.set_fixed_target(-0.05), high=HIGH, low=LOW).trades()[0]
    assert t.exit_idx == 1 and t.exit_price == 9.5 and t.exit_reason == "TakeProfit"
    assert LOW[1] == 10.5 > t.exit_price  # the bar traded from 10.5 to 11.5


# --- the other configuration objects

@pytest.mark.parametrize("descriptor", [tw.StopConfig.fixed(-1.0), tw.TargetConfig.risk_reward(NAN)])
def test_stop_and_target_descriptors_are_taken_by_no_runner(descriptor):
    for call in (lambda: single(instrument_config=descriptor),
                 lambda: tw.run_single_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, np.ones(N), ENTRY, EXIT,
                                                config=descriptor),
                 lambda: tw.KernelSession(config=descriptor)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("kwargs, text", [
    ({"price_increment": -1.0}, "increments and lot_size must be >= 0"),
    ({"size_increment": NAN}, "increments and lot_size must be >= 0"),
    ({"lot_size": -1.0}, "increments and lot_size must be >= 0"),
])
def test_instrument_spec_refuses(kwargs, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        tw.InstrumentSpec.equity("X", **kwargs)


@pytest.mark.parametrize("kwargs, text", [
    ({"multiplier": NAN}, "multiplier must be > 0"),
    ({"strike": -5.0}, "strike must be > 0"),
    ({"span_pct": -1.0}, "span_pct and exposure_pct must be >= 0"),
    ({"exposure_pct": NAN}, "span_pct and exposure_pct must be >= 0"),
])
def test_option_spec_refuses(kwargs, text):
    args = {"symbol": "O", "strike": 100.0, "right": "call", "expiration_ns": 10, "lot_size": 50.0, **kwargs}
    with pytest.raises(ValueError, match=f"^{text}$"):
        tw.InstrumentSpec.option(**args)


@pytest.mark.parametrize("lot", [0.0, NAN])
def test_instrument_spec_lot_size_zero_or_nan_becomes_one(lot):
    assert tw.InstrumentSpec.equity("X", lot_size=lot).lot_size == 1.0


def test_instrument_spec_takes_margins_fees_and_setters_as_given():
    s = tw.InstrumentSpec.equity("X", margin_init=-1.0, margin_maint=NAN, maker_fee=NAN, taker_fee=-0.5)
    assert s.margin_init == -1.0 and math.isnan(s.margin_maint) and math.isnan(s.maker_fee) and s.taker_fee == -0.5
    s.settlement_fee, s.expiration_ns = NAN, -5
    assert math.isnan(s.settlement_fee) and s.expiration_ns == -5


@pytest.mark.parametrize("margin_init", [0.0, -1.0, NAN])
def test_margin_init_not_above_zero_falls_back_to_the_account_rate(margin_init):
    def size(spec):
        s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1_000.0, fees=0.0), instrument=spec,
                             account_type="margin", leverage=5.0)
        s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)
        return s.position().size

    assert size(tw.InstrumentSpec.equity("X", margin_init=margin_init)) == size(tw.InstrumentSpec.equity("X")) == 500.0


@pytest.mark.parametrize("margin_maint, calls", [
    (None, ([], ["margin_call"])), (0.5, (["margin_call"], [])),
    (0.0, ([], ["margin_call"])), (-1.0, ([], ["margin_call"])), (NAN, ([], ["margin_call"])),
])
def test_margin_maint_not_above_zero_falls_back_to_the_account_rate(margin_maint, calls):
    # 500 units bought at 10 on 1,000 at leverage 5; the account's own maintenance rate is half of
    # 1/5: no call at 9 (equity 500 >= 0.1 x 4,500), a call at 8.2 (100 < 410). At 0.5 the call
    # comes at 9.
    spec = tw.InstrumentSpec.equity("X") if margin_maint is None else tw.InstrumentSpec.equity(
        "X", margin_maint=margin_maint)
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1_000.0, fees=0.0), instrument=spec,
                         account_type="margin", leverage=5.0)
    s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)
    got = tuple([e.kind for e in s.step(i, i, p, p, p, p, 1.0)] for i, p in ((1, 9.0), (2, 8.2)))
    assert got == calls


OPT_MODEL_RETURNS = np.random.default_rng(0).normal(0.0, 0.01, (50, 2))


def _optimize(**kw):
    model = tw.estimate_covariance(OPT_MODEL_RETURNS, ["a", "b"], 252.0)
    config = tw.OptimizerConfig(**{"risk_aversion": 1.0, "turnover_penalty": 0.0, "position_cap": 1.0,
                                   "sector_ids": [0, 0], "sector_caps": [1.0], **kw})
    return tw.optimize_portfolio(model, np.array([0.01, 0.0]), np.array([0.5, 0.5]), ["a", "b"], config)


@pytest.mark.parametrize("kwargs, text", [
    ({"risk_aversion": NAN}, "degenerate input: risk_aversion must be > 0, got NaN"),
    ({"turnover_penalty": -1.0}, "degenerate input: turnover_penalty must be >= 0, got -1"),
    ({"position_cap": -0.1}, r"degenerate input: position_cap must be in \(0, 1\], got -0.1"),
    ({"cash_max": NAN}, r"degenerate input: cash_max must be in \[0, 1\), got NaN"),
    ({"no_trade_band": -1.0}, "degenerate input: no_trade_band and min_trade_value must be >= 0"),
    ({"sector_caps": [NAN]}, r"degenerate input: sector_caps\[0\] must be > 0, got NaN"),
])
def test_optimizer_config_stores_and_the_solve_refuses(kwargs, text):
    name, value = next(iter(kwargs.items()))
    config = tw.OptimizerConfig(**{"risk_aversion": 1.0, "turnover_penalty": 0.0, "position_cap": 1.0,
                                   "sector_ids": [0, 0], "sector_caps": [1.0], **kwargs})
    stored = getattr(config, name)
    assert stored == value or str(stored) == str(value)
    with pytest.raises(ValueError, match=f"^{text}$"):
        _optimize(**kwargs)


@pytest.mark.parametrize("name", ["no_trade_band", "min_trade_value"])
def test_optimizer_nan_band_or_trade_value_acts_as_zero(name):
    got, zero = _optimize(**{name: NAN}), _optimize(**{name: 0.0})
    assert (got.weights() == zero.weights()).all() and got.snapped == zero.snapped
    assert got.weights().tolist() == [1.0, 0.0]


def _entry_size(session, account_type, leverage):
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0)
    if session == "KernelSession":
        s = tw.KernelSession(config=config, account_type=account_type, leverage=leverage)
        s.step(0, 0, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)
        p = s.position()
    else:
        s = tw.PortfolioSession(config, account_type=account_type, leverage=leverage)
        a = s.add_instrument("A")
        s.set_bars(a, T3, C3, C3, C3, C3, np.ones(3))
        s.seal()
        s.apply_current(entry=True)
        p = s.position(a)
    return p.size if p else None


@pytest.mark.parametrize("session", ["KernelSession", "PortfolioSession"])
@pytest.mark.parametrize("account_type, leverage, size", [
    ("cash", 1.0, 100.0), ("cash", 5.0, 100.0), ("cash", -5.0, 100.0), ("cash", NAN, 100.0), ("cash", 0.0, 100.0),
    ("margin", 5.0, 500.0), ("margin", 0.5, 100.0), ("margin", INF, None),
])
def test_leverage_counts_only_in_a_margin_account(session, account_type, leverage, size):
    assert _entry_size(session, account_type, leverage) == size  # 1,000 at 10


@pytest.mark.parametrize("session", ["KernelSession", "PortfolioSession"])
@pytest.mark.parametrize("leverage", [0.0, -5.0, NAN])
def test_margin_account_refuses_leverage_not_above_zero(session, leverage):
    with pytest.raises(ValueError, match="^leverage must be > 0$"):
        _entry_size(session, "margin", leverage)


# --- function arguments taken as given

L1 = np.array([100.0, 104.0, 103.0, 101.0, 102.0])
L2 = np.array([50.0, 51.0, 50.5, 50.0, 49.0])


@pytest.mark.parametrize("hedge_ratio, pnls", [(1.0, [50.0, 50.0]), (0.0, []), (-1.0, []), (NAN, []), (INF, [])])
def test_pairs_hedge_ratio_is_taken(hedge_ratio, pnls):
    r = tw.run_pairs_backtest(TS, L1, L1, L1, L1, np.ones(N), TS, L2, L2, L2, L2, np.ones(N), ENTRY, flags(N, [2]),
                              config=tw.BacktestConfig(initial_capital=10_000.0, fees=0.0), hedge_ratio=hedge_ratio)
    assert [t.pnl for t in r.trades()] == pnls


ONE = np.ones(N)
TAKEN_AS_GIVEN = [
    ("options size_value", lambda v: tw.run_options_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, ONE, CLOSE, ENTRY, EXIT,
                                                             size_value=v)),
    ("options strike_interval", lambda v: tw.run_options_backtest(TS, CLOSE, CLOSE, CLOSE, CLOSE, ONE, CLOSE, ENTRY,
                                                                  EXIT, strike_interval=v)),
    *[(f"tick {k}", lambda v, k=k: tw.run_tick_backtest(TS, CLOSE, CLOSE, CLOSE, ONE, ONE, ONE, ENTRY, EXIT, **{k: v}))
      for k in ("initial_capital", "fees", "slippage", "stop_loss_pct", "take_profit_pct")],
    *[(f"spread {k}", lambda v, k=k: tw.run_spread_backtest(TS, CLOSE, [CLOSE], [("CE", 100.0, 1, 1)], ENTRY, EXIT,
                                                            **{k: v})) for k in ("max_loss", "target_profit")],
    ("supertrend multiplier", lambda v: tw.supertrend(CLOSE, CLOSE, CLOSE, 2, v)),
    ("simulate_portfolio_mc initial_value", lambda v: tw.simulate_portfolio_mc(
        [np.full(10, 0.01)], np.array([1.0]), [np.array([1.0])], v, n_simulations=10, horizon_days=5)),
    ("return_window window_seconds", lambda v: tw.return_window(TS, CLOSE, v)),
    ("realized_vol_rolling window_seconds", lambda v: tw.realized_vol_rolling(TS, CLOSE, v)),
    ("tick_velocity window_seconds", lambda v: tw.tick_velocity(TS, v)),
    ("oi_position_pct oi_day_high", lambda v: tw.oi_position_pct(CLOSE, v, 5.0)),
    ("oi_position_pct oi_day_low", lambda v: tw.oi_position_pct(CLOSE, 20.0, v)),
    *[(f"compute_tick_entry_signals {k}", lambda v, k=k: tw.compute_tick_entry_signals(CLOSE, CLOSE, CLOSE, **{k: v}))
      for k in ("spread_pct_max", "bsi_min", "return_1m_min_abs")],
]


@pytest.mark.parametrize("name, call", TAKEN_AS_GIVEN, ids=[row[0] for row in TAKEN_AS_GIVEN])
def test_function_arguments_taken_as_given(name, call):
    for value in (NAN, -1.0, 0.0, INF):
        call(value)  # no ValueError


@pytest.mark.parametrize("std_dev", [NAN, INF])
def test_bollinger_takes_a_nan_or_infinite_std_dev(std_dev):
    tw.bollinger_bands(CLOSE, 2, std_dev)
    with pytest.raises(ValueError):
        tw.bollinger_bands(CLOSE, 2, -1.0)  # what it checks, it refuses


# --- what the Monte Carlo and rank IC give back for inputs taken as given

def _mc(returns, weights, horizon_days=1):
    """Figures of 200 paths, seed 3, uncorrelated assets, from 100."""
    k = len(returns)
    return tw.simulate_portfolio_mc([np.array(r, dtype=np.float64) for r in returns], np.array(weights),
                                    [np.eye(k)[i] for i in range(k)], 100.0, n_simulations=200,
                                    horizon_days=horizon_days, seed=3)


def _figures(mc):
    return (mc["final_values"].tolist(), mc["expected_return"], mc["var_95"], mc["cvar_95"], mc["percentile_paths"])


WALK = np.random.default_rng(4).normal(0.001, 0.02, 250)
HALVES = [0.0] * 3 + [0.5] * 5  # moments exact in any order: mean 0.3125


def _gain_ratio(total):
    # One day from 100: a path's gain is 100 x the weighted sum of the assets' returns, so the
    # weight scales it; the draws are the same for one seed.
    gains = [np.array(_mc([WALK], [w])["final_values"]) - 100.0 for w in (total, 1.0)]
    return gains[0] / gains[1]


def _rank_ic(horizon):
    rng = np.random.default_rng(0)
    prices = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, (10, 6)), axis=0))  # 10 dates
    ic = tw.rank_ic(rng.normal(size=(10, 6)), prices, horizon=horizon, min_names=3)
    return ic.n_dates_scored, int(np.isnan(ic.daily_ic()).sum()), math.isnan(ic.mean_ic), math.isnan(ic.t_stat)


ANALYTICS_TAKEN = [
    ("mc weights summing to 4: four times the exposure", lambda: _gain_ratio(4.0), pytest.approx(np.full(200, 4.0))),
    ("mc weights summing to 0.5", lambda: _gain_ratio(0.5), pytest.approx(np.full(200, 0.5))),
    # Each series' mean and deviation over its own length: the 8-value series in any order gives
    # the same figures beside a 3-value one, and neither is cut to the other's length.
    ("mc unequal lengths, in any order", lambda: _figures(_mc([[0.01, 0.02, 0.0], HALVES[::-1]], [0.5, 0.5], 5)),
     _figures(_mc([[0.01, 0.02, 0.0], HALVES], [0.5, 0.5], 5))),
    ("mc unequal lengths, not cut", lambda: [_figures(_mc([[0.01, 0.02, 0.0], cut], [0.5, 0.5], 5))
                                             == _figures(_mc([[0.01, 0.02, 0.0], HALVES], [0.5, 0.5], 5))
                                             for cut in (HALVES[:3], HALVES[-3:])], [False, False]),
    # A constant series has no deviation: 0.25 a day grows by e^0.25 whatever its length.
    ("mc a constant series", lambda: _mc([[0.25] * 3], [1.0], 2)["final_values"][:3].tolist(),
     pytest.approx([100.0 * math.exp(0.5)] * 3, rel=1e-9)),
    # Nor has a series of one value: no volatility, every path grows by e^0.01 a day.
    ("mc a one-value series", lambda: _mc([[0.01]], [1.0], 2)["final_values"].tolist(),
     pytest.approx([100.0 * math.exp(0.02)] * 200, rel=1e-9)),
    ("mc horizon 0", lambda: _figures(_mc([WALK], [1.0], 0)),
     ([100.0] * 200, 0.0, 0.0, 0.0, [(q, [100.0]) for q in (5.0, 25.0, 50.0, 75.0, 95.0)])),
    ("rank_ic horizon one short of the dates", lambda: _rank_ic(9), (1, 9, False, True)),
    ("rank_ic horizon at the dates", lambda: _rank_ic(10), (0, 10, True, True)),
    ("rank_ic horizon past the dates", lambda: _rank_ic(1_000), (0, 10, True, True)),
]


@pytest.mark.parametrize("name, got, expected", ANALYTICS_TAKEN, ids=[row[0] for row in ANALYTICS_TAKEN])
def test_what_the_analytics_give_for_inputs_taken_as_given(name, got, expected):
    assert got() == expected


# =================================================================================================
# Prices are not refused: NaN, infinities, zero and below

PRICED = ["single", "batch", "portfolio", "multi", "KernelSession", "PortfolioSession"]


def priced(runner, bars, entries=(0,), exits=(), direction=1, stop=None, target=None, curve=False):
    """Bars of (open, high, low, close) through one of the runners that size from the cash, or
    stepped through a session: 1,000 of capital, no fees, entry and exit flags at the given bars.
    Returns (exit bar, exit price, pnl, reason) per trade, or with `curve` the equity curve."""
    o, h, l, c = (np.array(col, dtype=np.float64) for col in zip(*bars))
    n = len(c)
    ts, ones = np.arange(n, dtype=np.int64) * DAY, np.ones(n)
    e, x = flags(n, list(entries)), flags(n, list(exits))
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0)
    if stop is not None:
        config.set_fixed_stop(stop)
    if target is not None:
        config.set_fixed_target(target)
    if runner == "single":
        r = tw.run_single_backtest(ts, o, h, l, c, ones, e, x, config=config, direction=direction)
    elif runner == "batch":
        item = tw.BatchSingleItem("a", e, x, direction=direction)
        r = tw.batch_single_backtest(ts, o, h, l, c, ones, [item], config=config)[0][1]
    elif runner == "portfolio":
        r = tw.run_portfolio_backtest([(ts, o, h, l, c, ones, e, x, direction, 1.0, "A")], config).result
    elif runner == "multi":
        r = tw.run_multi_backtest(ts, o, h, l, c, ones, [(e, x, direction, 1.0, "s")], config, "any")
    elif runner == "KernelSession":
        s = tw.KernelSession(config=config, direction=direction)
        for i in range(n):
            s.step(i, int(ts[i]), o[i], h[i], l[i], c[i], 1.0, entry=bool(e[i]), exit=bool(x[i]))
        r = s.finish()
    else:
        s = tw.PortfolioSession(config)
        s.set_bars(s.add_instrument("A", direction=direction), ts, o, h, l, c, ones)
        s.seal()
        while (bar := s.current()) is not None:
            s.apply_current(entry=bool(e[bar[1]]), exit=bool(x[bar[1]]))
        r = s.finish().result
    if curve:
        return r.equity_curve()
    return [(t.exit_idx, t.exit_price, t.pnl, t.exit_reason) for t in r.trades()]


def flat(*closes):
    return [(p, p, p, p) for p in closes]


# 100 units bought at 10 on bar 0; a 10 % stop at 9 (a short's at 11), a 10 % target at 11 (9).
LEVEL_TESTS = [
    # A NaN low: no stop test on bar 1, though it opens and closes at 8; bar 2 gaps under 9 and fills at its open.
    ("nan low", 1, [(10, 10, 10, 10), (8, 8.5, NAN, 8), (8, 8, 8, 8)], {"stop": 0.1}, (2, 8.0, -200.0, "StopLoss")),
    ("low", 1, [(10, 10, 10, 10), (8, 8.5, 7.5, 8), (8, 8, 8, 8)], {"stop": 0.1}, (1, 8.0, -200.0, "StopLoss")),
    # A NaN open on a bar through the stop: filled at the stop, not at a worse open.
    ("nan open", 1, [(10, 10, 10, 10), (NAN, 8.5, 7.5, 8), (8, 8, 8, 8)], {"stop": 0.1}, (1, 9.0, -100.0, "StopLoss")),
    # A NaN high: no target test on bar 1, though it opens and closes at 12; bar 2 reaches it.
    ("nan high", 1, [(10, 10, 10, 10), (12, NAN, 11.5, 12), (12, 12, 12, 12)], {"target": 0.1},
     (2, 11.0, 100.0, "TakeProfit")),
    # A short the other way round: a NaN high skips its stop, a NaN low its target.
    ("short nan high", -1, [(10, 10, 10, 10), (12, NAN, 11.5, 12), (12, 12, 12, 12)], {"stop": 0.1},
     (2, 12.0, -200.0, "StopLoss")),
    ("short nan open", -1, [(10, 10, 10, 10), (NAN, 12.5, 11.5, 12), (12, 12, 12, 12)], {"stop": 0.1},
     (1, 11.0, -100.0, "StopLoss")),
    ("short nan low", -1, [(10, 10, 10, 10), (8, 8.5, NAN, 8), (8, 8, 8, 8)], {"target": 0.1},
     (2, 9.0, 100.0, "TakeProfit")),
    # A high below the low is taken as given: high 8 and low 12 reach neither a level at 9 nor one at 11,
    # though both lie between them; the position ends at the last close.
    ("high below low", 1, [(10, 10, 10, 10), (10, 8, 12, 10), (10, 10, 10, 10)], {"stop": 0.1, "target": 0.1},
     (2, 10.0, 0.0, "EndOfData")),
    ("short high below low", -1, [(10, 10, 10, 10), (10, 8, 12, 10), (10, 10, 10, 10)],
     {"stop": 0.1, "target": 0.1}, (2, 10.0, 0.0, "EndOfData")),
]


@pytest.mark.parametrize("runner", PRICED)
@pytest.mark.parametrize("name, direction, bars, levels, want", LEVEL_TESTS, ids=[row[0] for row in LEVEL_TESTS])
def test_a_nan_bound_skips_the_level_test_and_a_nan_open_fills_at_the_level(runner, name, direction, bars, levels,
                                                                          want):
    assert priced(runner, bars, direction=direction, **levels) == [want]


PRICE_CASES = [
    # An entry needs a price above 0: zero, negative, NaN or infinite on its bar drops it.
    *[(f"entry at {p}", flat(p, 11.0, 12.0), (0,), (), 1, []) for p in (0.0, -1.0, NAN, INF)],
    # An exit fills at any price: 100 units bought at 10 sold at 0 or -1 on bar 1.
    ("exit at 0", flat(10.0, 0.0, 12.0), (0,), (1,), 1, [(1, 0.0, -1_000.0, "Signal")]),
    ("exit at -1", flat(10.0, -1.0, 12.0), (0,), (1,), 1, [(1, -1.0, -1_100.0, "Signal")]),
    ("short exit at 0", flat(10.0, 0.0, 12.0), (0,), (1,), -1, [(1, 0.0, 1_000.0, "Signal")]),
    # An infinite exit price: the record keeps it, its pnl is NaN.
    *[(f"exit at {p}", flat(10.0, p, 12.0), (0,), (1,), d, [(1, p, NAN, "Signal")])
      for p in (INF, -INF) for d in (1, -1)],
]


def same_records(got, want):
    return len(got) == len(want) and all(
        all(a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)) for a, b in zip(g, w))
        for g, w in zip(got, want))


@pytest.mark.parametrize("runner", PRICED)
@pytest.mark.parametrize("name, bars, entries, exits, direction, want", PRICE_CASES,
                         ids=[row[0] for row in PRICE_CASES])
def test_entry_and_exit_prices_not_refused(runner, name, bars, entries, exits, direction, want):
    assert same_records(priced(runner, bars, entries, exits, direction), want)


@pytest.mark.parametrize("runner", PRICED)
def test_an_infinite_exit_price_turns_the_equity_nan_from_there(runner):
    eq = priced(runner, flat(10.0, INF, 12.0), (0,), (1,), curve=True)
    assert eq[0] == 1_000.0 and np.isnan(eq[1:]).all()


@pytest.mark.parametrize("bad", [0.0, -1.0, NAN, INF])
def test_a_basket_leg_without_a_price_on_the_entry_bar_is_left_out(bad):
    # 1,000 split half and half: A buys 50 at 10; B, priced `bad` on bar 0, is left out and its
    # half stays in the cash, also when B's price is fine on bar 1.
    n = 3
    ts = np.arange(n, dtype=np.int64) * DAY

    def leg(closes, symbol):
        c = np.array(closes)
        return (ts, c, c, c, c, np.ones(n), flags(n, [0]), flags(n, [2]), 1, 1.0, symbol)

    r = tw.run_basket_backtest([leg([10.0, 11.0, 12.0], "A"), leg([bad, 20.0, 20.0], "B")],
                               tw.BacktestConfig(initial_capital=1_000.0, fees=0.0))
    assert [(t.symbol, t.size, t.exit_idx, t.pnl) for t in r.trades()] == [("A", 50.0, 2, 100.0)]
    assert r.equity_curve().tolist() == [1_000.0, 1_050.0, 1_100.0]


def test_the_readme_price_check():
    def ok(*cols):
        return all(np.isfinite(a).all() and (a > 0).all() for a in cols)

    assert ok(np.array([10.0, 11.0]))
    for bad in (0.0, -1.0, NAN, INF):
        assert not ok(np.array([10.0, 11.0]), np.array([10.0, bad]))


# =================================================================================================
# Time order is checked nowhere


def test_kernel_session_takes_a_decreasing_idx_and_timestamp():
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1_000.0, fees=0.0))
    assert [e.kind for e in s.step(5, 5 * DAY, 10.0, 10.0, 10.0, 10.0, 1.0, entry=True)] == ["entered"]
    assert [e.kind for e in s.step(3, 3 * DAY, 12.0, 12.0, 12.0, 12.0, 1.0, exit=True)] == ["exited"]
    t = s.finish().trades()[0]
    assert (t.entry_idx, t.exit_idx, t.pnl) == (5, 3, 200.0)
    assert t.exit_time < t.entry_time


def test_kernel_session_takes_a_repeated_idx_and_timestamp():
    s = tw.KernelSession(config=tw.BacktestConfig(initial_capital=1_000.0, fees=0.0))
    for close, entry, exit_ in ((10.0, True, False), (11.0, False, False), (12.0, False, True)):
        s.step(2, 2 * DAY, close, close, close, close, 1.0, entry=entry, exit=exit_)
    r = s.finish()
    t = r.trades()[0]
    assert (t.entry_idx, t.exit_idx, t.entry_time, t.exit_time, t.pnl) == (2, 2, 2 * DAY, 2 * DAY, 200.0)
    assert r.equity_curve().tolist() == [1_000.0, 1_100.0, 1_200.0]


def _attach(kind, session, a, stamps):
    """Three records of one kind, priced 30, 20, 10, at the given stamps."""
    ts = np.array(stamps, dtype=np.int64) * SEC
    price = np.array([30.0, 20.0, 10.0])
    if kind == "book":
        levels, sizes = price[:, None], np.ones((3, 1))
        session.set_depth(a, ts, levels, sizes, levels + 1.0, sizes)
    elif kind == "trade":
        session.set_ticks(a, ts, price)
    else:
        session.set_bars(a, ts, price, price, price, price, np.ones(3))


def _push(kind, session, a):
    """One record priced 5, stamped 0, before every scheduled one."""
    if kind == "book":
        session.push_depth(a, 0, [(5.0, 1.0)], [(6.0, 1.0)])
    elif kind == "trade":
        session.push_tick(a, 0, 5.0)
    else:
        session.push_bar(a, 0, 5.0, 5.0, 5.0, 5.0, 1.0)


def _schedule(kind, stamps, push=False):
    """The (local index, second, first price) of each event the session runs, in its order."""
    s = tw.PortfolioSession(tw.BacktestConfig(fees=0.0))
    a = s.add_instrument("A")
    _attach(kind, s, a, stamps)
    s.seal()
    if push:
        _push(kind, s, a)
    order = []
    while (event := s.current_event()) is not None:
        assert event[0] == kind
        order.append((event[2], event[3] // SEC, event[4]))
        s.apply_current()
    return order


@pytest.mark.parametrize("kind", ["bar", "trade", "book"], ids=["set_bars", "set_ticks", "set_depth"])
def test_descending_stamps_run_in_the_order_given(kind):
    assert _schedule(kind, [3, 2, 1]) == [(0, 3, 30.0), (1, 2, 20.0), (2, 1, 10.0)]


@pytest.mark.parametrize("kind", ["bar", "trade", "book"], ids=["push_bar", "push_tick", "push_depth"])
def test_a_push_older_than_the_schedule_runs_last(kind):
    assert _schedule(kind, [1, 2, 3], push=True) == [(0, 1, 30.0), (1, 2, 20.0), (2, 3, 10.0), (3, 0, 5.0)]


BACKWARDS = np.array([300, 250, 130, 70, 10], dtype=np.int64) * SEC
PRICES = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
BACKWARD_BARS = ([360, 300, 180, 120, 60], [1.0, 2.0, 3.0, 4.0, 5.0])  # one-minute windows, stamped at their end


def _streamed_backwards():
    agg = tw.BarAggregator(1, "m")
    bars = []
    for t, p in zip(BACKWARDS.tolist(), PRICES.tolist()):
        bar = agg.push_trade(t, p, 1.0)
        bars += [bar] if bar else []
        while (pending := agg.next_pending()) is not None:
            bars.append(pending)
    bars.append(agg.flush())
    return [b[0] // SEC for b in bars], [b[1] for b in bars]


def _array_bars(out):
    return (out[0] // SEC).tolist(), out[1].tolist()


@pytest.mark.parametrize("name, bars", [
    ("aggregate_bars", lambda: _array_bars(tw.aggregate_bars(BACKWARDS, PRICES, PRICES, PRICES, PRICES, np.ones(5), 1,
                                                             "m"))),
    ("bars_from_ticks", lambda: _array_bars(tw.bars_from_ticks(BACKWARDS, PRICES, np.ones(5), np.ones(5), 1, "m"))),
    ("BarAggregator", _streamed_backwards),
])
def test_aggregation_fed_backwards_stamps_backwards(name, bars):
    assert bars() == BACKWARD_BARS


def test_runners_annualise_descending_stamps_with_the_fixed_factor():
    def sharpe(ts, **settings):
        config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0, **settings)
        return tw.run_single_backtest(ts, CLOSE, CLOSE, CLOSE, CLOSE, np.ones(N), ENTRY, EXIT,
                                      config=config).metrics.sharpe_ratio

    assert sharpe(TS[::-1].copy()) == sharpe(TS, periods_per_year=365.0)  # no step forward: 365
    # Minute steps forward with half-minute steps back between them: the steps back are skipped, so
    # the stamps annualise as minute bars of a 375-minute session.
    zigzag = np.array([0, 60, 30, 90, 60], dtype=np.int64) * SEC
    assert sharpe(zigzag) == sharpe(TS, periods_per_year=375.0 * 252)


def test_the_readme_check_catches_backwards_stamps():
    assert not (np.diff(BACKWARDS) > 0).all() and (np.diff(TS) > 0).all()


# =================================================================================================
# Duplicate symbols and ids are taken

DUP_CLOSES = (np.array([10.0, 11.0, 12.0]), np.array([20.0, 20.0, 10.0]))


def _duplicates(runner, **kw):
    insts = [(T3, c, c, c, c, np.ones(3), ON3, flags(3, [2]), 1, 1.0, "A") for c in DUP_CLOSES]
    config = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0)
    if runner == "portfolio":
        return tw.run_portfolio_backtest(insts, config, **kw)
    return tw.run_basket_backtest(insts, config, **kw)


@pytest.mark.parametrize("runner", ["portfolio", "basket"])
def test_duplicate_symbols_both_trade(runner):
    r = _duplicates(runner)
    trades_ = r.result.trades() if runner == "portfolio" else r.trades()
    # 500 each: 50 units at 10 (+100), 25 at 20 (-250)
    assert [(t.symbol, t.size, t.pnl) for t in trades_] == [("A", 50.0, 100.0), ("A", 25.0, -250.0)]
    if runner == "portfolio":
        assert [(row.symbol, row.trades) for row in r.per_instrument] == [("A", 1), ("A", 1)]


@pytest.mark.parametrize("runner", ["portfolio", "basket"])
def test_an_instrument_configs_key_applies_to_every_duplicate(runner):
    r = _duplicates(runner, instrument_configs={"A": tw.InstrumentConfig(lot_size=7.0)})
    trades_ = r.result.trades() if runner == "portfolio" else r.trades()
    assert [t.size for t in trades_] == [49.0, 21.0]  # 50 and 25 floored to lots of 7


def test_add_instrument_twice_gives_two_instruments():
    s = tw.PortfolioSession(tw.BacktestConfig())
    assert (s.add_instrument("A"), s.add_instrument("A")) == (0, 1)


def _batch_single():
    items = [tw.BatchSingleItem("x", ON3, flags(3, [2])), tw.BatchSingleItem("x", F3, F3)]
    return [(i, r.metrics.total_trades) for i, r in tw.batch_single_backtest(T3, C3, C3, C3, C3, np.ones(3), items)]


def _batch_spread():
    items = [tw.BatchSpreadItem("s", [c], [("CE", 100.0, 1, 1)], ON3, flags(3, [2])) for c in (C3, 2 * C3)]
    return [(i, round(r.trades()[0].pnl, 6)) for i, r in tw.batch_spread_backtest(T3, C3, items,
                                                                                    config=tw.BacktestConfig(fees=0.0))]


def _batch_optimize():
    model = tw.estimate_covariance(OPT_MODEL_RETURNS, ["a", "b"], 252.0)
    config = tw.OptimizerConfig(1.0, 0.0, 1.0, [0, 0], [1.0])
    items = [tw.OptimizeItem("u", np.array(alpha), np.array([0.5, 0.5])) for alpha in ([0.01, 0.0], [0.0, 0.01])]
    return [(i, r.weights().tolist()) for i, r in tw.batch_optimize_portfolios(model, items, config)]


@pytest.mark.parametrize("name, results, expected", [
    ("batch_single_backtest", _batch_single, [("x", 1), ("x", 0)]),
    ("batch_spread_backtest", _batch_spread, [("s", 2.0), ("s", 4.0)]),
    ("batch_optimize_portfolios", _batch_optimize, [("u", [1.0, 0.0]), ("u", [0.0, 1.0])]),
])
def test_batch_ids_repeat_and_a_dict_keeps_the_last(name, results, expected):
    got = results()
    assert got == expected
    assert dict(got) == {expected[-1][0]: expected[-1][1]}


# =================================================================================================
# Ids that name nothing are answered, not refused


class _HedgingSession:
    """A hedging KernelSession, or a PortfolioSession of one hedging instrument, that bought one unit at
    10 with order 0 on bar 0 (position 0). `call` runs a KernelSession method, routed to the instrument
    in a PortfolioSession; `step(i)` applies bar i of BARS."""

    BARS = [(10.0, 10.0, 10.0, 10.0), (10.0, 10.0, 9.0, 10.0), (10.0, 10.0, 10.0, 10.0)]

    def __init__(self, kind):
        config, lot = tw.BacktestConfig(initial_capital=1_000.0, fees=0.0), tw.InstrumentConfig(lot_size=1.0)
        if kind == "KernelSession":
            self.s, self.route = tw.KernelSession(config=config, instrument_config=lot, oms_type="hedging"), ()
        else:
            self.s = tw.PortfolioSession(config)
            self.route = (self.s.add_instrument("A", instrument_config=lot, oms_type="hedging"),)
            for i, bar in enumerate(self.BARS):
                self.s.push_bar(0, i * DAY, *bar, 1.0)
        self.call("submit_order", "buy", "market", 0, 0, "in", units=1.0)
        assert [e.kind for e in self.step(0)] == ["order_accepted", "order_filled", "entered"]

    def call(self, name, *args, **kwargs):
        return getattr(self.s, name)(*self.route, *args, **kwargs)

    def step(self, i):
        if self.route:
            return self.s.apply_current()
        return self.s.step(i, i * DAY, *self.BARS[i], 1.0)


UNKNOWN_IDS = [
    # (call, its arguments, what it returns): each names order 1 or 2, or position 1, none of which exists yet
    ("modify_order", (1,), dict(limit_price=5.0), False),
    ("cancel_order", (0, 2), {}, False),
    ("link_oco", ([1, 2],), {}, None),
    ("link_oco with a known id", ([0, 1, 2],), {}, None),  # group 0 holds order 0 alone
    ("request_close", (1,), {}, None),
]


@pytest.mark.parametrize("session", ["KernelSession", "PortfolioSession"])
@pytest.mark.parametrize("name, args, kwargs, returned", UNKNOWN_IDS, ids=[row[0] for row in UNKNOWN_IDS])
def test_an_id_that_names_nothing_is_answered_not_refused(session, name, args, kwargs, returned):
    s = _HedgingSession(session)
    assert s.call(name.split()[0], *args, **kwargs) is returned
    # Orders 1 and 2, buy limits at 9, then take the ids named, and both fill on bar 1 into positions 1
    # and 2: no group cancels one, no change moved one, and the close request of a position that opened
    # after it closes nothing, then or later.
    limits = [s.call("submit_order", "buy", "limit", 0, 0, f"b{k}", units=1.0, limit_price=9.0) for k in (1, 2)]
    assert limits == [1, 2]
    assert [(e.kind, e.order_id) for e in s.step(1)] == [
        ("order_accepted", 1), ("order_accepted", 2), ("order_filled", 1), ("entered", None), ("order_filled", 2),
        ("entered", None)]
    assert s.step(2) == []
    assert [p.position_id for p in s.call("positions")] == [0, 1, 2]

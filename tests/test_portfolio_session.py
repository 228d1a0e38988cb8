"""PortfolioSession: construction, instruments, market data (attach, seal, push) and the readers of
the merged schedule. Expected schedules and figures are worked out by hand."""
import math

import numpy as np
import pytest

import _tarnwick as tw

DAY = 86_400_000_000_000
NAN = float("nan")
SEALED = "session is sealed; use push_bar, push_tick or push_depth"
FINISHED = "session is finished; create a new one"


def bars(closes, t0=0, step=1):
    """(timestamps, open, high, low, close, volume) of flat bars at the given closes."""
    c = np.asarray(closes, dtype=np.float64)
    ts = (t0 + np.arange(len(c), dtype=np.int64) * step).astype(np.int64)
    return ts, c.copy(), c + 1.0, c - 1.0, c.copy(), np.full(len(c), 1000.0)


def session(n=2, **kwargs):
    s = tw.PortfolioSession(**kwargs)
    for k in range(n):
        assert s.add_instrument(f"S{k}") == k
    return s


def finished(n=2):
    s = session(n)
    s.finish()
    return s


def walk(s):
    """Every pending event in order, applied one by one."""
    out = []
    while (e := s.current_event()) is not None:
        out.append(e)
        s.apply_current()
    return out


def schedule_of(s):
    return [(kind, inst, local, ts) for kind, inst, local, ts, *_ in walk(s)]


# --------------------------------------------------------------------------------------------------
# Construction and instruments


def test_constructor_defaults_and_docs():
    s = tw.PortfolioSession()
    assert (s.cash(), s.equity(), s.free_capital(), s.is_halted()) == (100000.0, 100000.0, 100000.0, False)
    assert (len(s), s.remaining()) == (0, 0)
    assert tw.PortfolioSession.__text_signature__ == '(config=None, account_type="cash", leverage=1.0)'
    doc = tw.PortfolioSession.__doc__
    assert doc.startswith("Multi-instrument session over deterministically merged bar streams.\n\n")
    assert "margin call halts all instruments at once" in doc
    assert tw.PortfolioSession.add_instrument.__text_signature__ == (
        '($self, symbol, direction=1, instrument_config=None, instrument=None, oms_type="netting")')
    assert tw.PortfolioSession.add_instrument.__doc__ == "Register an instrument; returns its index for routing."
    assert tw.PortfolioSession(tw.BacktestConfig(initial_capital=5000.0)).cash() == 5000.0


# (text signature, first doc line, whether that line is the whole doc)
MARKET_DATA_METHODS = {
    "set_bars": ("($self, instrument, timestamps, open, high, low, close, volume)",
                 "Attach an instrument's bar arrays (ascending timestamps).", True),
    "set_ticks": ("($self, instrument, timestamps, ltp, bid=None, ask=None, buy_qty_delta=None, sell_qty_delta=None, "
                  "ltq=None, bid_qty=None, ask_qty=None, oi=None)",
                  "Attach an instrument's tick arrays (ascending timestamps).", False),
    "set_depth": ("($self, instrument, timestamps, bid_prices, bid_sizes, ask_prices, ask_sizes)",
                  "Attach an instrument's depth snapshots.", False),
    "seal": ("($self)", "Merge all streams into the deterministic schedule.", True),
    "push_bar": ("($self, instrument, timestamp, open, high, low, close, volume)",
                 "Append one live bar to the schedule tail (seals first, idempotent).", True),
    "push_tick": ("($self, instrument, timestamp, ltp, bid=0.0, ask=0.0, buy_qty_delta=0.0, sell_qty_delta=0.0, "
                  "ltq=0.0, bid_qty=0.0, ask_qty=0.0, oi=0.0)", "Append one live feed row to the schedule tail.", False),
    "push_depth": ("($self, instrument, timestamp, bids, asks)",
                   "Append one live depth snapshot to the schedule tail.", True),
    "remaining": ("($self)", "Events pushed or merged but not yet applied.", True),
    "current": ("($self)", None, False),
    "current_event": ("($self)", "The pending event, tagged by kind:", False),
    "current_depth": ("($self)", None, False),
    "adopt_position": ("($self, instrument, timestamp_ns, price, size)",
                       "Adopt a pre-existing position (broker-truth seeding): the account", False),
}


@pytest.mark.parametrize("name", MARKET_DATA_METHODS)
def test_method_signatures_and_docs(name):
    signature, first_line, whole = MARKET_DATA_METHODS[name]
    method = getattr(tw.PortfolioSession, name)
    assert method.__text_signature__ == signature
    doc = method.__doc__
    if first_line is not None:
        assert doc.split("\n")[0] == first_line
    assert ("\n" not in doc) is whole


@pytest.mark.parametrize("kwargs, message", [
    (dict(account_type="Cash", leverage=0.0), "account_type must be 'cash' or 'margin', got \"Cash\""),
    (dict(account_type="margin", leverage=0.0), "leverage must be > 0"),
    (dict(account_type="margin", leverage=NAN), "leverage must be > 0"),
])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        tw.PortfolioSession(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs", [dict(account_type="cash", leverage=-1.0), dict(account_type="margin",
                                                                                   leverage=0.5)])
def test_constructor_accepts(kwargs):
    assert tw.PortfolioSession(**kwargs).free_capital() == 100000.0


def test_constructor_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'config': "):
        tw.PortfolioSession(config=tw.InstrumentConfig())
    with pytest.raises(TypeError, match="^argument 'leverage': "):
        tw.PortfolioSession(leverage="2")


INDEX = tw.InstrumentSpec.index("NIFTY 50")


@pytest.mark.parametrize("make, kwargs, message", [
    (session, dict(direction=0, oms_type="Netting", instrument=INDEX), "direction must be 1 or -1"),
    (session, dict(direction=2), "direction must be 1 or -1"),
    (session, dict(oms_type="Netting", instrument=INDEX), "oms_type must be 'netting' or 'hedging', got \"Netting\""),
    (finished, dict(instrument=INDEX), 'instrument "NIFTY 50" is not tradable'),
    (finished, dict(oms_type="hedging"), FINISHED),
], ids=["direction first", "direction 2", "oms before instrument", "index before finished", "finished last"])
def test_add_instrument_refusals_in_order(make, kwargs, message):
    s = make()
    with pytest.raises(ValueError) as e:
        s.add_instrument("X", **kwargs)
    assert str(e.value) == message


def test_add_instrument_conversions_and_shared_symbols():
    s = tw.PortfolioSession()
    with pytest.raises(OverflowError):
        s.add_instrument("X", direction=2**31)
    with pytest.raises(TypeError, match="^argument 'symbol': "):
        s.add_instrument(1)
    assert [s.add_instrument("X"), s.add_instrument("X", -1, oms_type="hedging")] == [0, 1]


# --------------------------------------------------------------------------------------------------
# Check order of the market-data methods: lengths, then finished, then the instrument, then (for the
# attaches) the seal.

def depth_args(n=2, bid_cols=2, ask_cols=2):
    ts = np.arange(n, dtype=np.int64)
    return (ts, np.full((n, bid_cols), 99.0), np.full((n, bid_cols), 1.0), np.full((n, ask_cols), 101.0),
            np.full((n, ask_cols), 1.0))


def short_bars():
    ts, o, h, low, c, v = bars([1.0, 2.0])
    return ts, o, h, low, c[:1], v


def ragged_ticks():
    return dict(timestamps=np.arange(2, dtype=np.int64), ltp=np.ones(2), bid=np.ones(2), ask=np.ones(1))


ATTACHES = {
    "set_bars": (lambda s, i: s.set_bars(i, *bars([1.0, 2.0])),
                 lambda s, i: s.set_bars(i, *short_bars()), "all bar arrays must share one length"),
    "set_ticks": (lambda s, i: s.set_ticks(i, np.arange(2, dtype=np.int64), np.ones(2)),
                  lambda s, i: s.set_ticks(i, **ragged_ticks()), "all tick arrays must share one length"),
    "set_depth": (lambda s, i: s.set_depth(i, *depth_args()),
                  lambda s, i: s.set_depth(i, *depth_args()[:1], *depth_args(3)[1:]),
                  "depth arrays must have one row per timestamp"),
}


@pytest.mark.parametrize("name", ATTACHES)
def test_attach_check_order(name):
    good, bad, length_message = ATTACHES[name]
    cases = [
        (finished(), bad, 5, length_message),
        (finished(), good, 5, FINISHED),
        (session(), good, 2, "unknown instrument index 2"),
    ]
    sealed = session()
    sealed.seal()
    cases += [(sealed, good, 2, "unknown instrument index 2"), (sealed, good, 1, SEALED)]
    for s, call, index, message in cases:
        with pytest.raises(ValueError) as e:
            call(s, index)
        assert str(e.value) == message
    s = session()
    assert good(s, 1) is None


def test_set_ticks_checks_columns_in_assembly_order():
    s = session()
    ts = np.arange(3, dtype=np.int64)
    with pytest.raises(ValueError, match="^all tick arrays must share one length$"):
        s.set_ticks(0, ts, np.ones(2))
    # oi is checked fifth, before ltq: a short oi wins over a strided ltq (whose copy would fail).
    with pytest.raises(ValueError, match="^all tick arrays must share one length$"):
        s.set_ticks(0, ts, np.ones(3), oi=np.ones(2), ltq=np.ones(6)[::2])


def test_depth_level_count_check():
    s = session()
    ts, bp, bs, ap, _ = depth_args()
    with pytest.raises(ValueError, match="^price and size arrays must have the same level count$"):
        s.set_depth(0, ts, bp, bs, ap, np.ones((2, 3)))
    with pytest.raises(ValueError, match="^price and size arrays must have the same level count$"):
        s.set_depth(0, ts, bp, np.ones((2, 1)), ap, np.ones((2, 2)))


def test_strided_one_dimensional_arrays_are_refused():
    s = session()
    ts, o, h, low, c, v = bars([1.0, 2.0])
    with pytest.raises(BaseException) as e:
        s.set_bars(0, ts, o, h, low, np.repeat(c, 2)[::2], v)
    assert type(e.value).__name__ == "EngineFailure"


# --------------------------------------------------------------------------------------------------
# The schedule


def test_readers_see_nothing_before_the_seal():
    s = session()
    s.set_bars(0, *bars([1.0, 2.0]))
    s.set_ticks(1, np.arange(2, dtype=np.int64), np.ones(2), bid=np.ones(2), ask=np.ones(2))
    s.set_depth(1, *depth_args())
    assert (len(s), s.remaining(), s.current(), s.current_event(), s.current_depth()) == (0, 0, None, None, None)
    assert s.apply_current() == []
    s.seal()
    assert (len(s), s.remaining()) == (8, 8)
    s.seal()
    assert len(s) == 8


@pytest.mark.parametrize("seal", [None, "seal", "push"])
def test_only_a_sealed_session_runs_its_bars(seal):
    # Attached bars wait for seal() or the first push; an entry asked for before runs nothing.
    s = session(1, config=tw.BacktestConfig(initial_capital=1000.0, fees=0.0))
    s.set_bars(0, *bars([10.0, 12.0]))
    if seal == "seal":
        s.seal()
    elif seal == "push":
        s.push_bar(0, 5, 11.0, 11.0, 11.0, 11.0, 1000.0)
    pending = {None: 0, "seal": 2, "push": 3}[seal]
    assert s.remaining() == pending
    ran = 1 if pending else 0  # the first bar, when there is one
    assert [e.kind for e in s.apply_current(entry=True)] == ["entered"] * ran
    r = s.finish().result
    assert (len(r.trades()), r.equity_curve().size) == (ran, ran)


def test_merge_order_and_local_indices():
    # Same timestamps: trades, quotes, books, then bars; instrument order within a kind.
    s = session(2)
    s.set_bars(1, *bars([10.0], t0=5))
    s.set_bars(0, *bars([20.0], t0=5))
    s.set_ticks(1, np.array([5], dtype=np.int64), np.array([10.0]), bid=np.array([9.0]), ask=np.array([11.0]))
    s.set_depth(0, np.array([5], dtype=np.int64), np.array([[19.0]]), np.array([[1.0]]), np.array([[21.0]]),
                np.array([[2.0]]))
    s.seal()
    assert schedule_of(s) == [("trade", 1, 0, 5), ("quote", 1, 1, 5), ("book", 0, 0, 5), ("bar", 0, 1, 5),
                              ("bar", 1, 2, 5)]


def test_bars_out_of_time_order_keep_their_order():
    s = session(1)
    s.set_bars(0, *bars([1.0, 2.0, 3.0], t0=30, step=-10))
    s.seal()
    assert [e[3] for e in walk(s)] == [30, 20, 10]


def test_current_forms():
    s = session(1)
    s.set_ticks(0, np.array([7, 8], dtype=np.int64), np.array([100.0, 0.0]), bid=np.array([0.0, 99.0]),
                ask=np.array([0.0, 101.0]), buy_qty_delta=np.array([3.0, 0.0]), sell_qty_delta=np.array([-2.0, 0.0]),
                oi=np.array([55.0, 0.0]), ask_qty=np.array([0.0, 7.0]))
    s.set_depth(0, np.array([9], dtype=np.int64), np.array([[0.0, -1.0]]), np.array([[4.0, 4.0]]),
                np.array([[102.0, 103.0]]), np.array([[3.0, 6.0]]))
    s.push_bar(0, 1, 1.0, 2.0, 0.5, 1.5, 10.0)
    # A trade: flow not shown, current() None.
    assert s.current() is None
    assert s.current_event() == ("trade", 0, 0, 7, 100.0, 5.0, 55.0, 0.0, 0.0)
    assert s.current_depth() is None
    s.apply_current()
    kind, inst, local, ts, bid, ask, bid_size, ask_size, e = s.current_event()
    assert (kind, inst, local, ts, bid, ask, ask_size, e) == ("quote", 0, 1, 8, 99.0, 101.0, 7.0, 0.0)
    assert math.isnan(bid_size)
    s.apply_current()
    # A book without bid levels: zeros for that side.
    assert s.current_event() == ("book", 0, 2, 9, 0.0, 102.0, 0.0, 3.0, 0.0)
    assert s.current_depth() == ([], [(102.0, 3.0), (103.0, 6.0)])
    s.apply_current()
    assert s.current() == (0, 3, 1, 1.0, 2.0, 0.5, 1.5, 10.0)
    assert s.current_event() == ("bar", 0, 3, 1, 1.0, 2.0, 0.5, 1.5, 10.0)
    assert (len(s), s.remaining()) == (4, 1)
    s.apply_current()
    assert (s.current(), s.current_event(), s.current_depth(), len(s), s.remaining()) == (None, None, None, 4, 0)
    assert s.apply_current() == []


def test_set_depth_keeps_five_levels_and_reads_any_strides():
    s = session(1)
    bids = np.array([[100.0, 99.0, 98.0], [100.5, 0.0, 99.5]])
    asks = np.arange(101.0, 115.0).reshape(2, 7)
    wide = np.zeros((2, 14))
    wide[:, ::2] = asks
    s.set_depth(0, np.array([1, 2], dtype=np.int64), np.asfortranarray(bids), np.ones((2, 3)), wide[:, ::2],
                np.tile(np.arange(7.0), (2, 1)))
    s.seal()
    assert s.current_depth() == ([(100.0, 1.0), (99.0, 1.0), (98.0, 1.0)],
                                 [(101.0, 0.0), (102.0, 1.0), (103.0, 2.0), (104.0, 3.0), (105.0, 4.0)])
    s.apply_current()
    assert s.current_depth() == ([(100.5, 1.0), (99.5, 1.0)],
                                 [(108.0, 0.0), (109.0, 1.0), (110.0, 2.0), (111.0, 3.0), (112.0, 4.0)])


@pytest.mark.parametrize("row, appended, kinds", [
    (dict(ltp=0.0), 0, []),
    (dict(ltp=0.0, bid=99.0), 0, []),
    (dict(ltp=NAN, bid=99.0, ask=NAN), 0, []),
    (dict(ltp=100.0), 1, ["trade"]),
    (dict(ltp=0.0, bid=99.0, ask=101.0), 1, ["quote"]),
    (dict(ltp=100.0, bid=99.0, ask=101.0), 2, ["trade", "quote"]),
])
def test_push_tick_counts(row, appended, kinds):
    s = session(1)
    assert s.push_tick(0, 3, **row) == appended
    assert [e[0] for e in walk(s)] == kinds
    if appended == 0:
        # Still unsealed: attached data is accepted and merged by the seal.
        s.set_bars(0, *bars([1.0]))
        s.seal()
        assert len(s) == 1


def test_push_tick_trade_size_and_flow():
    s = session(1)
    assert s.push_tick(0, 4, 100.0, buy_qty_delta=3.0, sell_qty_delta=-2.0, oi=9.0) == 1
    assert s.current_event() == ("trade", 0, 0, 4, 100.0, 5.0, 9.0, 0.0, 0.0)


def test_attached_data_merges_ahead_of_pushes():
    s = session(2)
    s.set_bars(0, *bars([1.0, 2.0], t0=10))
    s.push_bar(1, 0, 5.0, 5.0, 5.0, 5.0, 1.0)  # seals first; older than everything attached
    s.push_depth(0, 1, [(99.0, 1.0)], [])
    s.push_tick(1, 2, 100.0, 99.0, 101.0)
    assert schedule_of(s) == [("bar", 0, 0, 10), ("bar", 0, 1, 11), ("bar", 1, 0, 0), ("book", 0, 2, 1),
                              ("trade", 1, 1, 2), ("quote", 1, 2, 2)]


def test_push_depth_levels_and_conversions():
    s = session(1)
    s.push_depth(0, 5, [(0.0, 5.0), (101.0, 2.0), (-1.0, 3.0), (100.0, 1.0)], [(102.0, 1.0)] * 7)
    assert s.current_depth() == ([(101.0, 2.0), (100.0, 1.0)], [(102.0, 1.0)] * 5)
    with pytest.raises(TypeError, match="^argument 'bids': "):
        s.push_depth(0, 5, "ab", [])
    with pytest.raises(TypeError, match="^argument 'asks': "):
        s.push_depth(0, 5, [], [(1.0, 2.0, 3.0)])
    assert len(s) == 1


def test_push_depth_first_seal_moves_attached_snapshots_behind_it():
    s = session(2)
    s.set_depth(0, *depth_args())
    s.push_depth(1, 0, [(50.0, 1.0)], [])
    seen = []
    while (e := s.current_event()) is not None:
        seen.append((e[:4], s.current_depth()))
        s.apply_current()
    attached = ([(99.0, 1.0), (99.0, 1.0)], [(101.0, 1.0), (101.0, 1.0)])
    assert seen == [(("book", 0, 0, 0), attached), (("book", 0, 1, 1), attached),
                    (("book", 1, 0, 0), ([(50.0, 1.0)], []))]


# --------------------------------------------------------------------------------------------------
# Sealed attaches are refused (data attached after the seal would never be scheduled).


@pytest.mark.parametrize("name", ATTACHES)
def test_attach_after_seal_is_refused_and_changes_nothing(name):
    good, _, _ = ATTACHES[name]
    s = session()
    s.set_bars(0, *bars([1.0]))
    s.seal()
    with pytest.raises(ValueError, match=f"^{SEALED}$"):
        good(s, 0)
    assert (len(s), s.remaining()) == (1, 1)


def test_pushes_after_seal_are_scheduled():
    s = session(1)
    s.seal()
    s.push_bar(0, 0, 1.0, 1.0, 1.0, 1.0, 1.0)
    assert len(s) == 1


# --------------------------------------------------------------------------------------------------
# Every method that takes an instrument refuses the index equal to the count, changing nothing.

PER_INSTRUMENT = {
    "set_bars": lambda s, i: s.set_bars(i, *bars([1.0])),
    "set_ticks": lambda s, i: s.set_ticks(i, np.zeros(1, dtype=np.int64), np.ones(1)),
    "set_depth": lambda s, i: s.set_depth(i, *depth_args()),
    "push_bar": lambda s, i: s.push_bar(i, 0, 1.0, 1.0, 1.0, 1.0, 1.0),
    "push_tick": lambda s, i: s.push_tick(i, 0, 1.0),
    "push_depth": lambda s, i: s.push_depth(i, 0, [(1.0, 1.0)], []),
    "position": lambda s, i: s.position(i),
    "positions": lambda s, i: s.positions(i),
    "adopt_position": lambda s, i: s.adopt_position(i, 0, 100.0, 1.0),
    "submit_order": lambda s, i: s.submit_order(i, "buy", "market", 0, 0, "c", units=1.0),
    "modify_order": lambda s, i: s.modify_order(i, 0, units=1.0),
    "cancel_order": lambda s, i: s.cancel_order(i, 0, 0),
    "cancel_all_orders": lambda s, i: s.cancel_all_orders(i, 0),
    "link_oco": lambda s, i: s.link_oco(i, [0]),
    "request_close": lambda s, i: s.request_close(i, 0),
    "working_orders": lambda s, i: s.working_orders(i),
    "set_underlying_price": lambda s, i: s.set_underlying_price(i, 100.0),
}


@pytest.mark.parametrize("name", PER_INSTRUMENT)
def test_index_equal_to_the_count_is_refused(name):
    s = session(2)
    with pytest.raises(ValueError, match="^unknown instrument index 2$"):
        PER_INSTRUMENT[name](s, 2)
    assert (len(s), s.cash(), s.positions(0), s.positions(1), s.working_orders(0)) == (0, 100000.0, [], [], [])
    s.finish()
    with pytest.raises(ValueError, match=f"^{FINISHED}$"):
        PER_INSTRUMENT[name](s, 2)


@pytest.mark.parametrize("name", PER_INSTRUMENT)
def test_negative_index_is_an_overflow(name):
    with pytest.raises(OverflowError):
        PER_INSTRUMENT[name](session(1), -1)


READERS = ["__len__", "remaining", "current", "current_event", "current_depth", "seal", "cash", "equity",
           "free_capital", "is_halted", "apply_current"]


@pytest.mark.parametrize("name", READERS)
def test_finished_session_refuses_every_method(name):
    s = finished()
    with pytest.raises(ValueError, match=f"^{FINISHED}$"):
        getattr(s, name)()
    with pytest.raises(ValueError, match="^session is already finished$"):
        s.finish()


# --------------------------------------------------------------------------------------------------
# Borrows: the changing methods hold the session exclusively, the readers share it.

class Reentrant:
    """An index whose conversion calls back into the session."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 0


def test_changing_methods_refuse_a_reader_during_conversion():
    s = session(1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.push_bar(Reentrant(s.remaining), 0, 1.0, 1.0, 1.0, 1.0, 1.0)
    assert len(s) == 0
    assert s.positions(Reentrant(s.remaining)) == []  # readers share


# --------------------------------------------------------------------------------------------------
# Equity values positions through the ledger's rule: a cash-account short is collateral.

def test_cash_account_short_equity_moves_with_its_pnl():
    s = tw.PortfolioSession(tw.BacktestConfig(fees=0.0))
    s.add_instrument("S", direction=-1, instrument_config=tw.InstrumentConfig(lot_size=1.0))
    s.set_bars(0, *bars([100.0, 90.0]))
    s.seal()
    s.apply_current(entry=True)
    assert (s.cash(), s.positions(0)[0].size) == (0.0, 1000.0)
    s.apply_current()
    # 100 x 1000 collateral + (100 - 90) x 1000 unrealised, not 1000 x 90.
    assert s.equity() == 110000.0

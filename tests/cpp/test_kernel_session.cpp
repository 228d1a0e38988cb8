// The kernel session's own pieces: the views of kernel events and open positions, the holder of
// a live session state, the construction rules and the account queries.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/instrument.hpp"
#include "portfolio/engine.hpp"
#include "run/kernel_session.hpp"
#include "portfolio/result.hpp"

using namespace tw;

namespace {

using K = KernelEventKind;

// A short trade: (104.5 - 100) x 7 x -1 = -31.5. The Exited event takes its price, size and
// direction from this record.
TradeRecord sample_trade() {
    TradeRecord t;
    t.symbol = "X";
    t.entry_price = 100.0;
    t.exit_price = 104.5;
    t.size = 7.0;
    t.direction = -1;
    t.pnl = -31.5;
    return t;
}

// Builds the spec directly, without a factory, so tests can use values the factories would refuse
// or replace, such as lot 0 or a NaN multiplier.
InstrumentSpec spec_of(InstrumentKind kind, std::string symbol, double lot, double multiplier) {
    InstrumentSpec s;
    s.symbol = std::move(symbol);
    s.kind = std::move(kind);
    s.lot_size = lot;
    s.multiplier = multiplier;
    return s;
}

// Opens without an InstrumentConfig and turns success into "<ok>", so refusals and successes
// compare as strings in one table.
std::string refusal(const RunConfig& cfg, const InstrumentSpec* spec, KernelSessionOptions o) {
    auto r = open_kernel_session(cfg, nullptr, spec, o);
    return r.ok() ? std::string("<ok>") : r.error().message();
}

}  // namespace

// Each expected EngineEvent starts from ev(), with only kind and idx set. So a kind that filled a
// field it does not carry would differ from the default value and fail the check.
TEST(EngineEventView, EachKindFillsItsOwnFields) {
    struct Case {
        KernelEvent in;
        EngineEvent want;
    };
    const auto ev = [](K kind, uint64_t idx) {
        EngineEvent e;
        e.kind = kind;
        e.idx = idx;
        return e;
    };
    std::vector<Case> cases;
    {
        EngineEvent w = ev(K::Entered, 4);
        // The comma operator sets all three fields in one statement.
        w.price = 101.5, w.size = 10.0, w.direction = -1;
        cases.push_back({KernelEvent::entered(4, -1, 101.5, 10.0), w});
    }
    {
        EngineEvent w = ev(K::Exited, 9);
        // Exited carries the whole trade and copies its exit price, size and direction into the
        // flat fields.
        w.price = 104.5, w.size = 7.0, w.direction = -1, w.trade = sample_trade();
        cases.push_back({KernelEvent::exited(9, sample_trade()), w});
    }
    {
        EngineEvent w = ev(K::EntryRejected, 2);
        // The RejectReason becomes its snake_case word.
        w.reject_reason = "insufficient_capital";
        cases.push_back({KernelEvent::entry_rejected(2, RejectReason::InsufficientCapital), w});
    }
    // The four order lifecycle kinds share one signature, so they are run through member function
    // pointers. Each is run once with a client id and once without.
    for (auto [kind, make] : {std::pair{K::OrderAccepted, &KernelEvent::order_accepted},
                              std::pair{K::OrderTriggered, &KernelEvent::order_triggered},
                              std::pair{K::OrderCanceled, &KernelEvent::order_canceled},
                              std::pair{K::OrderExpired, &KernelEvent::order_expired}}) {
        EngineEvent w = ev(kind, 3);
        w.order_id = 17, w.client_order_id = "c-17";
        cases.push_back({make(3, 17, std::string("c-17")), w});
        EngineEvent none = ev(kind, 3);
        none.order_id = 17;  // no client id stays None
        cases.push_back({make(3, 17, std::nullopt), none});
    }
    {
        EngineEvent w = ev(K::OrderFilled, 12);
        w.price = 99.25, w.size = 3.0, w.order_id = 5, w.client_order_id = "f";
        cases.push_back({KernelEvent::order_filled(12, 5, 99.25, 3.0, std::string("f")), w});
    }
    {
        EngineEvent w = ev(K::OrderRejected, 1);
        w.order_id = 6, w.client_order_id = "r", w.reject_reason = "position_open";
        // order_rejected takes its reason as text, not as a RejectReason code.
        cases.push_back({KernelEvent::order_rejected(1, 6, "position_open", std::string("r")), w});
    }
    {
        EngineEvent w = ev(K::MarginCall, 8);
        // A margin call carries its two amounts in the price and size fields.
        w.price = 900.0, w.size = 1250.0;
        cases.push_back({KernelEvent::margin_call(8, 900.0, 1250.0), w});
    }
    {
        EngineEvent w = ev(K::AlgoStarted, 0);
        w.order_id = 2, w.client_order_id = "tw";
        cases.push_back({KernelEvent::algo_started(0, 2, "tw"), w});
    }
    {
        EngineEvent w = ev(K::AlgoCompleted, 5);
        // Unlike the order events, algo_completed gives Some("") when no client id is passed.
        w.order_id = 2, w.client_order_id = "";  // present and empty
        cases.push_back({KernelEvent::algo_completed(5, 2), w});
    }

    std::vector<KernelEvent> all;
    std::vector<EngineEvent> want;
    for (const Case& c : cases) {
        // to_engine_event takes its argument by rvalue, so a copy is moved in and c.in stays
        // intact for the batch vector.
        KernelEvent copy = c.in;
        EXPECT_EQ(to_engine_event(std::move(copy)), c.want) << word_of(kKernelEventKindWords, c.in.kind);
        all.push_back(c.in);
        want.push_back(c.want);
    }
    EXPECT_EQ(to_engine_event(std::move(all)), want);  // one per event, in order
}

// Code 42 is set by hand, outside the RejectReason values. The view leaves the reason empty
// instead of failing.
TEST(EngineEventView, UnknownRejectCodeHasNoReason) {
    KernelEvent e = KernelEvent::entry_rejected(0, RejectReason::MarginCall);
    e.code = 42;
    EXPECT_EQ(to_engine_event(std::move(e)).reject_reason, std::nullopt);
}

// The event repr shows only kind and idx. The snapshot repr prints prices and sizes with two
// decimals.
TEST(EngineEventView, Reprs) {
    EXPECT_EQ(fmt_engine_event(to_engine_event(KernelEvent::order_filled(12, 1, 1.0, 1.0, std::nullopt))),
              "EngineEvent(kind=order_filled, idx=12)");
    OpenPosition p;
    p.entry_idx = 3;
    p.entry_price = 101.5;
    p.size = 10.0;
    p.direction = -1;
    EXPECT_EQ(fmt_position_snapshot(position_snapshot(p)),
              "PositionSnapshot(entry_idx=3, entry_price=101.50, size=10.00, direction=-1)");
}

// Snapshots follow the ledger's position order and copy id, entry_idx, entry price, size,
// direction, stop and target. For id 4 that gives 5, 54, 8, 1, 45 and 70.
TEST(PositionSnapshotView, CopiesTheSevenFieldsInOpeningOrder) {
    Ledger ledger;
    // An empty ledger gives nullopt and an empty vector rather than an error.
    EXPECT_EQ(first_position_snapshot(ledger), std::nullopt);
    EXPECT_TRUE(position_snapshots(ledger).empty());
    for (uint64_t id : {4u, 9u}) {
        OpenPosition p;
        p.position_id = id;
        p.entry_idx = id + 1;
        p.entry_price = 50.0 + id;
        p.size = 2.0 * id;
        p.direction = id == 4 ? 1 : -1;
        p.stop_price = id == 4 ? std::optional<double>(45.0) : std::nullopt;
        p.target_price = 70.0;
        p.high_watermark = 99.0;  // not part of a snapshot
        ledger.positions.push_back(p);
    }
    const std::vector<PositionSnapshot> want = {{4, 5, 54.0, 8.0, 1, 45.0, 70.0},
                                                {9, 10, 59.0, 18.0, -1, std::nullopt, 70.0}};
    EXPECT_EQ(position_snapshots(ledger), want);
    EXPECT_EQ(first_position_snapshot(ledger), want[0]);
}

// live() gives access until take() moves the value out. After that, both the const and the
// non-const live() refuse, and a second take() has a message of its own.
TEST(SessionHolder, LiveUntilTakenThenRefused) {
    SessionHolder<int> h(7);
    ASSERT_TRUE(h.live().ok());
    EXPECT_EQ(**h.live(), 7);
    auto taken = h.take();
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, 7);
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.live().error().message(), "session is finished; create a new one");
    EXPECT_EQ(std::as_const(h).live().error().message(), "session is finished; create a new one");
    EXPECT_EQ(h.take().error().message(), "session is already finished");
}

// Each case repairs the earlier faults to reach the next check: direction, oms_type, account_type,
// leverage, then instrument tradability. The words are matched exactly, so "Netting" and "Cash"
// are refused and quoted in the message.
TEST(KernelSessionOpen, RefusalsInTheirOrder) {
    const RunConfig cfg;
    // The quote in the symbol shows that the tradability message escapes it. The message uses the
    // instrument's symbol, not the options' "OTHER".
    const InstrumentSpec index = spec_of(InstrumentKind::Index{}, "NI\"FTY", 1.0, 1.0);
    const InstrumentSpec equity = spec_of(InstrumentKind::Cash{}, "X", 1.0, 1.0);
    struct Case {
        const char* name;
        KernelSessionOptions o;
        const InstrumentSpec* spec;
        std::string message;
    };
    auto opts = [](int32_t d, const char* oms, const char* account, double leverage) {
        KernelSessionOptions o;
        o.symbol = "OTHER";
        o.direction = d;
        o.oms_type = oms;
        o.account_type = account;
        o.leverage = leverage;
        return o;
    };
    // Leverage is checked only for margin accounts, so a cash account accepts -5. With no
    // instrument, the tradability check is skipped.
    const std::vector<Case> cases = {
        {"direction first", opts(0, "Netting", "Cash", -1.0), &index, "direction must be 1 (long) or -1 (short), got 0"},
        {"oms second", opts(-1, "Netting", "Cash", -1.0), &index, "oms_type must be 'netting' or 'hedging', got \"Netting\""},
        {"unknown account over bad leverage", opts(1, "hedging", "Cash", -1.0), &index,
         "account_type must be 'cash' or 'margin', got \"Cash\""},
        {"leverage", opts(1, "netting", "margin", 0.0), &index, "leverage must be > 0"},
        {"index last, its own symbol", opts(1, "netting", "margin", 2.0), &index,
         "instrument \"NI\\\"FTY\" is not tradable (kind=Index)"},
        {"cash ignores leverage", opts(1, "netting", "cash", -5.0), &equity, "<ok>"},
        {"no instrument", opts(-1, "hedging", "margin", 2.0), nullptr, "<ok>"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(cfg, c.spec, c.o), c.message) << c.name;
}

// Cash comes from initial_capital. Hedging comes from the oms word, and the account from the
// account word and leverage. The lot size comes from the instrument's lot, 50, and the point value
// from its multiplier, 25.
TEST(KernelSessionOpen, StateFromTheOptionsAndTheInstrument) {
    RunConfig cfg;
    cfg.initial_capital = 5000.0;
    KernelSessionOptions o;
    o.symbol = "ABC";
    o.direction = -1;
    o.oms_type = "hedging";
    o.account_type = "margin";
    o.leverage = 4.0;
    const InstrumentSpec fut = spec_of(InstrumentKind::Contract{}, "FUT", 50.0, 25.0);
    auto s = open_kernel_session(cfg, nullptr, &fut, o);
    ASSERT_TRUE(s.ok());
    const KernelSessionState& st = **s->live();
    const EngineState& e = st.engine;
    EXPECT_EQ(e.cash, 5000.0);
    EXPECT_EQ(e.direction, -1);
    EXPECT_TRUE(e.ledger.hedging);
    EXPECT_EQ(e.ledger.symbol, "ABC");  // not the instrument's symbol
    EXPECT_EQ(e.account, AccountKind::margin(4.0));
    EXPECT_EQ(e.lot_size, 50.0);
    EXPECT_EQ(e.ledger.point_value, 25.0);
    ASSERT_TRUE(e.instrument.has_value());
    EXPECT_EQ(e.instrument->symbol, "FUT");
    // Before any step, the last marked equity is the starting cash.
    EXPECT_EQ(last_marked_equity(st), 5000.0);  // before any step
}

// A lot size in the InstrumentConfig wins. Otherwise, in these cases, the spec's lot is used only
// when it is above 0 and not 1. The multiplier becomes the point value only when it is > 0;
// otherwise the point value is 1.
TEST(KernelSessionOpen, InstrumentLotSizeAndMultiplierRules) {
    struct Case {
        std::optional<double> config_lot;
        double spec_lot;
        double multiplier;
        std::optional<double> lot;
        double point_value;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {std::nullopt, 50.0, 1.0, 50.0, 1.0},          // taken from the instrument
        {std::nullopt, 1.0, 2.0, std::nullopt, 2.0},   // 1.0 leaves it unset
        {7.0, 50.0, 1.0, 7.0, 1.0},                    // the instrument configuration wins
        {std::nullopt, 0.0, 0.0, std::nullopt, 1.0},   // multiplier 0 gives 1.0
        {std::nullopt, nan, nan, std::nullopt, 1.0},   // neither is > 0
    };
    for (const Case& c : cases) {
        InstrumentConfig ic;
        ic.lot_size = c.config_lot;
        const InstrumentSpec spec = spec_of(InstrumentKind::Cash{}, "X", c.spec_lot, c.multiplier);
        auto s = open_kernel_session(RunConfig{}, &ic, &spec, KernelSessionOptions{});
        ASSERT_TRUE(s.ok());
        const EngineState& e = (*s->live())->engine;
        EXPECT_EQ(e.lot_size, c.lot) << c.spec_lot;
        EXPECT_EQ(e.ledger.point_value, c.point_value) << c.multiplier;
    }
}

// A cash account's free capital is all its cash, whatever is locked. A margin account subtracts
// the sum of locked margin: 1000 - 100 - 50.5 = 849.5.
TEST(KernelSessionQueries, FreeCapitalLessLockedMarginInAMarginAccount) {
    EngineState s;
    s.cash = 1000.0;
    s.locked_margin = {{0, 100.0}, {3, 50.5}};
    EXPECT_EQ(free_capital(s), 1000.0);  // cash account: all the cash
    s.account = AccountKind::margin(2.0);
    EXPECT_EQ(free_capital(s), 849.5);
    s.alloted_capital = 10.0;  // not a cap of the free capital
    EXPECT_EQ(free_capital(s), 849.5);
}

// The words are matched exactly and map to the hedging flag: netting is false, hedging is true. A
// trailing newline is refused and shown escaped as \n.
TEST(PositionMode, ExactWords) {
    EXPECT_EQ(*parse_word(kOmsTypeWords, "netting"), false);
    EXPECT_EQ(*parse_word(kOmsTypeWords, "hedging"), true);
    EXPECT_EQ(parse_word(kOmsTypeWords, "hedging\n").error().message(), "oms_type must be 'netting' or 'hedging', got \"hedging\\n\"");
}

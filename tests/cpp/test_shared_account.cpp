// The shared-capital account of the portfolio runner and the portfolio session on small hand-built
// states: the states it refuses to add, the pool lent around a kernel call (one loan at a time,
// the pool unread while it is out), the mark-only step without a loan, replaced locked margin, the
// count of what is open, the mark and its halt, the margin-call test, the close-out and the
// summary rows, and the options where the runner and the session differ.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "run/setup.hpp"
#include "run/shared_account.hpp"

using namespace tw;

namespace {

RunConfig capital(double initial, std::optional<double> max_drawdown_pct = std::nullopt) {
    RunConfig c;
    c.initial_capital = initial;
    c.fees = 0.0;
    c.max_drawdown_pct = max_drawdown_pct;
    return c;
}

// A pooled kernel state without fees.
EngineState pooled(const RunConfig& config, const char* symbol, AccountKind account = AccountKind::cash()) {
    EngineSettings settings;
    settings.config = config;
    settings.fee_model = FeeZero{};
    InstrumentSetup setup;
    setup.symbol = symbol;
    setup.account = account;
    setup.pooled = true;
    return init_engine_state(settings, setup);
}

BarInput flat(double price, int64_t ts = 0) { return BarInput{ts, price, price, price, price, 1000.0}; }

// A step's signal flags, with a fraction of the capital to enter with.
StepIntents signal(bool entry, bool exit = false, std::optional<double> size_mult = std::nullopt) {
    StepIntents in;
    in.entry = entry;
    in.exit = exit;
    in.size_mult = size_mult;
    return in;
}

// Steps instrument i on a flat bar with the pool lent around it.
std::vector<KernelEvent> step(SharedAccount& account, size_t i, uint64_t idx, double price, const StepIntents& in,
                              std::optional<uint64_t> open_count = std::nullopt) {
    return account.with_lent(i, Loan::pool(open_count),
                             [&](EngineState& st) { return process_bar(st, idx, flat(price), in, false); });
}

}  // namespace

TEST(SharedAccount, CashIsLentForTheStepAndTakenBack) {
    const RunConfig config = capital(5000.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
    EngineState s = pooled(config, "X");
    s.max_positions = 2;
    account.add(std::move(s));
    auto ev = step(account, 0, 0, 100.0, signal(true), 2);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].reject_reason(), RejectReason::MaxPositions);
    EXPECT_EQ(account.pool().cash, 5000.0);
    ev = step(account, 0, 1, 100.0, signal(true), 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, KernelEventKind::Entered);
    EXPECT_DOUBLE_EQ(ev[0].size, 50.0);
    EXPECT_DOUBLE_EQ(account.pool().cash, 0.0);
    EXPECT_EQ(account.slot(0).state.cash, 0.0);
    EXPECT_FALSE(account.slot(0).state.portfolio_open_count);  // taken back with the cash
}

// The one scoped loan: what was lent comes back, and so does what the body spent, received, locked
// or released, on a normal return and when the body throws.
TEST(SharedAccount, TheLoanIsTakenBackOnEveryPath) {
    struct Case {
        const char* name;
        Loan loan;
        double lent;                // the cash the body finds
        double spend, lock;         // what the body spends and locks (negative: receives, releases)
        bool throws;                // the body ends with an exception
        double pool_cash, locked;   // the pool afterwards
        bool closes = false;        // the body closes B's position before it ends
        bool held = true;           // B is noted in position afterwards
    };
    // The pool: 1000 cash; A locks 40 and B 10, so B is lent 1000 - 40.
    const Case cases[] = {
        {"pool, returns", Loan::pool(3), 960.0, 0.0, 0.0, false, 1000.0, 50.0},
        {"pool, throws at once", Loan::pool(3), 960.0, 0.0, 0.0, true, 1000.0, 50.0},
        {"pool, spends and locks, returns", Loan::pool(), 960.0, 100.0, 25.0, false, 900.0, 75.0},
        {"pool, spends and locks, throws", Loan::pool(), 960.0, 100.0, 25.0, true, 900.0, 75.0},
        {"allotment, spends, throws", Loan::allotment(200.0), 200.0, 150.0, 0.0, true, 850.0, 50.0},
        {"nothing, receives and releases", Loan::nothing(), 0.0, -75.0, -10.0, false, 1075.0, 40.0},
        {"nothing, throws at once", Loan::nothing(), 0.0, 0.0, 0.0, true, 1000.0, 50.0},
        // Closed, then thrown: the note follows the state on the throw path too.
        {"pool, closes, throws", Loan::pool(), 960.0, -30.0, -10.0, true, 1030.0, 40.0, true, false},
    };
    for (const Case& c : cases) {
        const RunConfig config = capital(1000.0);
        SharedAccount account(runner_engine_settings(config), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
        const size_t a = account.add(pooled(config, "A", AccountKind::margin(2.0)));
        const size_t b = account.add(pooled(config, "B", AccountKind::margin(2.0)));
        account.with_lent(a, Loan::pool(), [](EngineState& st) { st.locked_margin[1] = 40.0; });
        account.with_lent(b, Loan::pool(), [](EngineState& st) {
            st.locked_margin[2] = 10.0;
            st.ledger.positions.emplace_back().position_id = 2;
        });
        bool thrown = false;
        try {
            account.with_lent(b, c.loan, [&](EngineState& st) {
                EXPECT_EQ(st.cash, c.lent) << c.name;
                st.cash -= c.spend;
                st.locked_margin[2] += c.lock;
                if (c.closes) st.ledger.positions.clear();
                if (c.throws) throw std::runtime_error("the body fails");
            });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.throws) << c.name;
        EXPECT_EQ(account.pool().cash, c.pool_cash) << c.name;
        EXPECT_EQ(account.pool().locked, c.locked) << c.name;
        EXPECT_EQ(account.free_capital(), c.pool_cash - c.locked) << c.name;
        EXPECT_EQ(account.slot(b).state.cash, 0.0) << c.name;
        EXPECT_FALSE(account.slot(b).state.portfolio_open_count) << c.name;
        EXPECT_EQ(account.in_position().contains(b), c.held) << c.name;
    }
}

// One loan at a time, and nothing reads the pool or what is open while it is out. Each row runs
// inside a loan of A that has spent 800 of the pool's 1000; every one is refused, and the refusal
// leaves the pool as the loan alone leaves it (200) with no loan out. Without the refusal B would
// be lent all 1000 though A has spent 800 of it, and a second loan of A would overwrite A's cash
// and lose its spend (the pool at 900 - 1000 = -100).
TEST(SharedAccount, NothingButTheLoanTouchesThePoolWhileItIsOut) {
    struct Case {
        const char* name;
        std::function<void(SharedAccount&)> call;
    };
    const auto spend_100 = [](EngineState& st) { st.cash -= 100.0; };
    const Case cases[] = {
        {"a loan of another instrument", [&](SharedAccount& acc) { acc.with_lent(1, Loan::pool(), spend_100); }},
        {"the same instrument lent again", [&](SharedAccount& acc) { acc.with_lent(0, Loan::pool(), spend_100); }},
        {"a loan of nothing", [&](SharedAccount& acc) { acc.with_lent(1, Loan::nothing(), spend_100); }},
        {"equity at the marks", [](SharedAccount& acc) { acc.equity(); }},
        {"equity at given prices",
         [](SharedAccount& acc) { acc.equity([](size_t, const OpenPosition&) { return 1.0; }); }},
        {"free capital", [](SharedAccount& acc) { acc.free_capital(); }},
        {"open positions", [](SharedAccount& acc) { acc.open_positions(); }},
        {"the pool", [](SharedAccount& acc) { acc.pool(); }},
        {"what is in position", [](SharedAccount& acc) { acc.in_position(); }},
        {"relock", [](SharedAccount& acc) { acc.relock([](auto relock) { relock(0, 1, 5.0); }); }},
        {"an instrument added", [](SharedAccount& acc) { acc.add(pooled(capital(1000.0), "C", AccountKind::margin(2.0))); }},
        {"the close-out at the end",
         [](SharedAccount& acc) { acc.close_out_at_end(Lending::Pool, [](size_t) { return std::optional<LastBar>(); }); }},
    };
    for (const Case& c : cases) {
        const RunConfig config = capital(1000.0);
        SharedAccount account(runner_engine_settings(config), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
        account.add(pooled(config, "A", AccountKind::margin(2.0)));
        account.add(pooled(config, "B", AccountKind::margin(2.0)));
        EXPECT_THROW(account.with_lent(0, Loan::pool(),
                                       [&](EngineState& st) {
                                           st.cash -= 800.0;
                                           c.call(account);
                                       }),
                     InvariantFailure)
            << c.name;
        EXPECT_EQ(account.pool().cash, 200.0) << c.name;
        EXPECT_EQ(account.pool().locked, 0.0) << c.name;
        EXPECT_EQ(account.size(), 2u) << c.name;
        // The refusal took the loan back: the next one is lent what the first left.
        account.with_lent(1, Loan::pool(), [&](const EngineState& st) { EXPECT_EQ(st.cash, 200.0) << c.name; });
        EXPECT_EQ(account.free_capital(), 200.0) << c.name;
    }
}

// The account adds only a state that holds no cash of its own (the first loan would overwrite it,
// and the pool would never have counted it) and that no halt of its own has stopped (the
// account's latches are the whole story of its halts). A refused state leaves the account as it
// was.
TEST(SharedAccount, AddRefusesAStateWithCashOrAHaltOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(EngineState&)> spoil;
    };
    const Case cases[] = {
        {"built with its own capital", [](EngineState& st) { st.cash = 1000.0; }},
        {"a cash of NaN", [](EngineState& st) { st.cash = std::numeric_limits<double>::quiet_NaN(); }},
        {"halted by its own drawdown", [](EngineState& st) { st.drawdown_halt = true; }},
    };
    for (const Case& c : cases) {
        const RunConfig config = capital(1000.0);
        SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
        EngineState st = pooled(config, "A");
        c.spoil(st);
        EXPECT_THROW(account.add(std::move(st)), InvariantFailure) << c.name;
        EXPECT_EQ(account.size(), 0u) << c.name;
        EXPECT_EQ(account.add(pooled(config, "B")), 0u) << c.name;
        account.with_lent(0, Loan::pool(), [&](const EngineState& lent) { EXPECT_EQ(lent.cash, 1000.0) << c.name; });
    }
}

// The mark-only step moves no money: the pool keeps its exact bits while the held position's
// watermarks widen to the bar and the state takes the step's ATR and tick flag.
TEST(SharedAccount, TheMarkOnlyStepMovesTheWatermarksAndNotThePool) {
    const RunConfig config = capital(1000.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
    const size_t a = account.add(pooled(config, "A", AccountKind::margin(2.0)));
    account.with_lent(a, Loan::pool(), [](EngineState& st) {
        OpenPosition& p = st.ledger.positions.emplace_back();
        p.position_id = 1;
        p.entry_price = 100.0;
        p.size = 2.0;
        p.high_watermark = 105.0;
        p.low_watermark = 95.0;
        st.locked_margin[1] = 100.0;
    });
    const CashPool before = account.pool();
    StepIntents intents;
    intents.atr = 2.5;
    account.mark_only_step(a, BarInput{1, 100.0, 120.0, 90.0, 110.0, 1000.0}, intents, true);
    const CashPool after = account.pool();
    EXPECT_EQ(std::bit_cast<uint64_t>(after.cash), std::bit_cast<uint64_t>(before.cash));
    EXPECT_EQ(std::bit_cast<uint64_t>(after.locked), std::bit_cast<uint64_t>(before.locked));
    const EngineState& st = account.slot(a).state;
    ASSERT_EQ(st.ledger.positions.size(), 1u);
    EXPECT_EQ(st.ledger.positions[0].high_watermark, 120.0);
    EXPECT_EQ(st.ledger.positions[0].low_watermark, 90.0);
    EXPECT_EQ(st.current_atr, 2.5);
    EXPECT_TRUE(st.tick_step);
    EXPECT_TRUE(account.in_position().contains(a));
}

// A loan of nothing that brings nothing back leaves the pool's bits as they were: a pool of -0.0
// stays -0.0 (adding 0.0 would make it +0.0) and an infinite lock stays infinite (inf - inf is NaN).
TEST(SharedAccount, ALoanOfNothingThatMovesNothingLeavesThePoolAlone) {
    const RunConfig config = capital(-0.0);
    SharedAccount cash(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
    cash.add(pooled(config, "A"));
    cash.with_lent(0, Loan::nothing(), [](EngineState& st) { st.rejected_entries += 1; });
    EXPECT_TRUE(std::signbit(cash.pool().cash));

    const double inf = std::numeric_limits<double>::infinity();
    SharedAccount margin(runner_engine_settings(capital(100.0)), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
    margin.add(pooled(config, "A", AccountKind::margin(2.0)));
    margin.with_lent(0, Loan::pool(), [&](EngineState& st) { st.locked_margin[1] = inf; });
    margin.with_lent(0, Loan::nothing(), [](EngineState& st) { st.close_requests.push_back(1); });
    EXPECT_EQ(margin.pool().locked, inf);
    EXPECT_EQ(margin.pool().cash, 100.0);
}

TEST(SharedAccount, CountsWhatIsOpenAndMarksIt) {
    const RunConfig config = capital(10000.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
    account.add(pooled(config, "A"));
    account.add(pooled(config, "B"));
    const StepIntents half = signal(true, false, 0.5);
    step(account, 1, 0, 100.0, half);  // B buys 50 units for 5000
    EXPECT_EQ(account.open_positions(), 1u);
    EXPECT_TRUE(account.in_position().contains(1));
    EXPECT_FALSE(account.in_position().contains(0));
    // Unmarked, a position is worth what was paid for it; marked, its units at the mark.
    EXPECT_DOUBLE_EQ(account.equity(), 10000.0);
    account.set_last_bar(1, 3, flat(110.0));
    EXPECT_DOUBLE_EQ(account.equity(), 5000.0 + 50.0 * 110.0);
    EXPECT_EQ(account.slot(1).last_bar->idx, 3u);
    step(account, 0, 0, 100.0, signal(true));  // A buys with what is left
    EXPECT_EQ(account.open_positions(), 2u);
    auto ev = step(account, 1, 4, 120.0, signal(false, true));
    account.book_exits(1, ev, 0, EventsAfter::Kept);
    EXPECT_EQ(account.open_positions(), 1u);
    EXPECT_EQ(account.slot(1).closed_trades, 1u);
    EXPECT_DOUBLE_EQ(account.slot(1).closed_pnl, 50.0 * 20.0);
    ASSERT_EQ(account.recorder().trades().size(), 1u);
    ASSERT_TRUE(ev[0].trade);  // kept: the event still holds its trade
}

TEST(SharedAccount, TheFirstHaltLatchesAndReachesEveryInstrument) {
    const RunConfig config = capital(100.0, 10.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
    account.add(pooled(config, "A"));
    account.hand_over_halt(account.record(95.0), 1);
    EXPECT_FALSE(account.halted());
    const EquityMark m = account.record(90.0);  // exactly 10 %
    EXPECT_TRUE(m.halted);
    account.hand_over_halt(m, 2);
    account.hand_over_halt(account.record(80.0), 3);  // once latched, stays at its first sample
    EXPECT_TRUE(account.halted());
    EXPECT_EQ(account.halted_at(), 2u);
    EXPECT_TRUE(account.slot(0).state.drawdown_halt);
    const size_t later = account.add(pooled(config, "B"));
    EXPECT_TRUE(account.slot(later).state.drawdown_halt);
    EXPECT_FALSE(account.slot(later).state.margin_call);
}

// Replaced locked margin keeps the pool's locked total the instruments' sum.
TEST(SharedAccount, RelockKeepsThePoolsLockedTotalTheInstrumentsSum) {
    const RunConfig config = capital(1000.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
    account.add(pooled(config, "A", AccountKind::margin(2.0)));
    account.add(pooled(config, "B", AccountKind::margin(2.0)));
    // Margin locked inside lent calls, as the kernel locks it: A's positions 7 and 8, B's 9.
    const auto lock = [&](size_t i, uint64_t id, double amount) {
        account.with_lent(i, Loan::pool(), [&](EngineState& st) { return st.locked_margin[id] = amount; });
    };
    lock(0, 7, 30.0);
    lock(0, 8, 20.0);
    lock(1, 9, 50.0);
    EXPECT_EQ(account.pool().locked, 100.0);
    account.relock([](auto relock) {
        relock(0, 7, 12.5);
        relock(1, 9, 60.0);
        relock(1, 4, 99.0);  // nothing locked for it: no entry is made
    });
    EXPECT_EQ(account.slot(0).state.locked_margin, (std::map<uint64_t, double>{{7, 12.5}, {8, 20.0}}));
    EXPECT_EQ(account.slot(1).state.locked_margin, (std::map<uint64_t, double>{{9, 60.0}}));
    EXPECT_EQ(account.pool().locked, 92.5);
    EXPECT_EQ(account.pool().cash, 1000.0);
    // B is lent the cash less what A holds.
    account.with_lent(1, Loan::pool(), [](const EngineState& st) { EXPECT_EQ(st.cash, 1000.0 - 32.5); });
}

TEST(SharedAccount, AMarginCallReachesEveryInstrumentAndLatchesOnce) {
    const RunConfig config = capital(100.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::margin(2.0), DrawdownCurve::AsMarked);
    account.add(pooled(config, "A", AccountKind::margin(2.0)));
    account.call_margin(7);
    account.call_margin(9);
    EXPECT_EQ(account.halted_at(), 7u);
    EXPECT_TRUE(account.slot(0).state.margin_call);
    EXPECT_TRUE(account.slot(account.add(pooled(config, "B", AccountKind::margin(2.0)))).state.margin_call);
}

TEST(SharedAccount, MarginCallTest) {
    struct Case {
        double required, equity;
        bool due;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.0, -5.0, false},   // nothing in use
        {10.0, 10.0, false},  // covered exactly
        {10.0, 9.0, true},
        {nan, 0.0, false},
        {10.0, nan, false},
    };
    for (const Case& c : cases) EXPECT_EQ(margin_call_due(c.required, c.equity), c.due) << c.required << " " << c.equity;
}

// The options where the runner and the session differ, one row each.
TEST(SharedAccount, OptionsOfTheRunnerAndTheSession) {
    // The drawdown curve without a peak above 0: the runner's reads 0, the session's as marked.
    {
        SharedAccount runner(runner_engine_settings(capital(0.0)), AccountKind::cash(), DrawdownCurve::ZeroWithoutPeak);
        SharedAccount session(runner_engine_settings(capital(0.0)), AccountKind::cash(), DrawdownCurve::AsMarked);
        runner.record(0.0);
        session.record(0.0);
        EXPECT_EQ(runner.recorder().drawdown_curve(), std::vector<double>{0.0});
        EXPECT_TRUE(std::isnan(session.recorder().drawdown_curve()[0]));  // 0 / 0
        runner.record(5.0);
        session.record(5.0);
        EXPECT_EQ(runner.recorder().drawdown_curve()[1], session.recorder().drawdown_curve()[1]);  // a peak: alike
    }
    // What is lent around a closing call: the session lends the pool, the runner nothing.
    {
        const RunConfig config = capital(300.0);
        SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
        account.add(pooled(config, "A"));
        account.with_lent(0, Loan::for_closing(Lending::Pool), [](const EngineState& st) { EXPECT_EQ(st.cash, 300.0); });
        account.with_lent(0, Loan::for_closing(Lending::Nothing), [](const EngineState& st) { EXPECT_EQ(st.cash, 0.0); });
        EXPECT_EQ(account.pool().cash, 300.0);
    }
    // The refusals a summary row counts: the kernel's (session) or the account's gate (runner).
    for (RefusedEntries refused : {RefusedEntries::Kernel, RefusedEntries::Account}) {
        const RunConfig config = capital(100.0);
        SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
        account.add(pooled(config, "A"));
        account.with_lent(0, Loan::nothing(), [](EngineState& st) { st.rejected_entries = 3; });
        account.refuse_entry(0);
        const PortfolioResult r = std::move(account).finish(config, {}, refused);
        const uint64_t want = refused == RefusedEntries::Kernel ? 3u : 1u;
        ASSERT_EQ(r.per_instrument.size(), 1u);
        EXPECT_EQ(r.per_instrument[0].rejected_entries, want);
        EXPECT_EQ(r.rejected_entries, want);
    }
}

TEST(SharedAccount, CloseOutAtTheEndRestatesTheLastSample) {
    const RunConfig config = capital(1000.0);
    SharedAccount account(runner_engine_settings(config), AccountKind::cash(), DrawdownCurve::AsMarked);
    account.add(pooled(config, "A"));
    account.add(pooled(config, "B"));
    const StepIntents half = signal(true, false, 0.5);
    step(account, 0, 0, 10.0, half);  // A: 50 units for 500
    step(account, 1, 0, 20.0, signal(true));  // B: 25 units for the other 500
    account.set_last_bar(0, 1, flat(12.0, 77));
    account.record(account.equity());
    // A closes at its last bar; B has none and closes at its entry price.
    account.close_out_at_end(Lending::Pool, [&](size_t i) { return account.slot(i).last_bar; });
    EXPECT_EQ(account.open_positions(), 0u);
    EXPECT_DOUBLE_EQ(account.pool().cash, 1000.0 + 50.0 * 2.0);
    EXPECT_EQ(account.recorder().equity_curve().back(), account.pool().cash);
    const auto& trades = account.recorder().trades();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(trades[0].exit_idx, 1u);
    EXPECT_EQ(trades[0].exit_time, 77);
    EXPECT_EQ(trades[1].exit_price, 20.0);
    EXPECT_EQ(trades[1].exit_idx, 0u);
}

// The portfolio session's own pieces on hand-built states: the portfolio option margin around the
// margin unit, the quote refresh of the depth view and the queue positions, and the shared account
// around a step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "portfolio/orders.hpp"
#include "run/session.hpp"

using namespace tw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OptionDef {
    double strike = 100.0;
    OptionRight right = OptionRight::Call;
    double multiplier = 1.0;
    double span = 0.1;
    double exposure = 0.0;
    std::optional<std::string> underlying = std::string("NIFTY");
    std::optional<int64_t> expiry = 1000;
};

InstrumentSpec option_spec(const OptionDef& d) {
    InstrumentSpec s;
    s.symbol = "OPT";
    s.kind = InstrumentKind::Option{d.strike, d.right, d.underlying, false};
    s.multiplier = d.multiplier;
    s.span_pct = d.span;
    s.exposure_pct = d.exposure;
    s.expiration_ns = d.expiry;
    return s;
}

class Book {
public:
    explicit Book(const char* account = "margin") {
        auto opened = open_portfolio_session(RunConfig{}, account, 1.0);
        session_ = std::move(*opened);
    }
    PortfolioSessionState& s() { return **session_.live(); }

    size_t add(const OptionDef& d, const char* symbol = "OPT") {
        InstrumentSpec spec = option_spec(d);
        spec.symbol = symbol;
        return add(spec);
    }
    size_t add(const InstrumentSpec& spec) {
        AddInstrumentOptions o;
        o.symbol = spec.symbol;
        o.oms_type = "hedging";
        return *add_instrument(session_, o, nullptr, &spec);
    }
    // An open position with the margin the kernel would have locked for it (none: no entry),
    // opened within a call the pool is lent around, so the pool takes the margin in as it would.
    uint64_t hold(size_t i, int8_t direction, double size, double entry_price, std::optional<double> locked) {
        return s().account.with_lent(i, Loan::pool(), [&](EngineState& st) {
            OpenPosition p;
            p.direction = direction;
            p.size = size;
            p.entry_price = entry_price;
            p.position_id = st.ledger.next_position_id++;
            st.ledger.positions.push_back(p);
            if (locked) st.locked_margin[p.position_id] = *locked;
            return p.position_id;
        });
    }
    double margin(size_t i, uint64_t id) { return s().account.slot(i).state.locked_margin.at(id); }
    bool has_margin(size_t i, uint64_t id) { return s().account.slot(i).state.locked_margin.count(id) > 0; }

private:
    PortfolioSession session_;
};

}  // namespace

// The group arithmetic is the margin unit's (test_option_margin.cpp); these tests hold what the
// session adds: which positions it gathers into which group, the entries it replaces, the pool.

// One group end to end: the unit table's "condor with a multiplier" held over four instruments.
// Each short's entry becomes its share of 160 (105 and 55), the longs keep what the kernel locked,
// the pool's locked total moves by the changes (915 to 175) and its cash does not move.
TEST(PortfolioMargin, OneGroupEndToEnd) {
    Book b;
    const size_t lp = b.add({80.0, OptionRight::Put, 5.0, 0.1, 0.0});
    const size_t sp = b.add({90.0, OptionRight::Put, 5.0, 0.3, 0.05});
    const size_t sc = b.add({110.0, OptionRight::Call, 5.0, 0.1, 0.05});
    const size_t lc = b.add({115.0, OptionRight::Call, 5.0, 0.1, 0.0});
    const uint64_t lp_id = b.hold(lp, 1, 2.0, 1.0, 7.0);
    const uint64_t sp_id = b.hold(sp, -1, 2.0, 3.0, 400.0);
    const uint64_t sc_id = b.hold(sc, -1, 2.0, 3.0, 500.0);
    const uint64_t lc_id = b.hold(lc, 1, 2.0, 1.0, 8.0);
    ASSERT_EQ(b.s().account.pool().locked, 915.0);
    const double cash = b.s().account.pool().cash;
    portfolio_margin(b.s());
    EXPECT_DOUBLE_EQ(b.margin(sp, sp_id), 105.0);
    EXPECT_DOUBLE_EQ(b.margin(sc, sc_id), 55.0);
    EXPECT_EQ(b.margin(lp, lp_id), 7.0);
    EXPECT_EQ(b.margin(lc, lc_id), 8.0);
    EXPECT_DOUBLE_EQ(b.s().account.pool().locked, 175.0);
    EXPECT_EQ(b.s().account.pool().cash, cash);
}

// Only options with a span or an exposure rate are gathered (an exposure rate alone will do); an
// option with neither, or another kind with a span rate, keeps what the kernel locked and covers
// nothing. Options group by underlying (their own symbol without one) and expiry. Each short is
// alone in its group or covered by a long at a lower strike: naked 0.1 x 100 = 10, or 0.
TEST(PortfolioMargin, GathersRatedOptionsByUnderlyingAndExpiry) {
    Book b;
    const size_t near = b.add({100.0, OptionRight::Call, 1.0, 0.1, 0.0, std::string("NIFTY"), 1000});
    const size_t far = b.add({90.0, OptionRight::Call, 1.0, 0.1, 0.0, std::string("NIFTY"), 2000});
    const size_t plain = b.add({90.0, OptionRight::Call, 1.0, 0.0, 0.0, std::string("NIFTY"), 1000});
    const size_t exposed = b.add({100.0, OptionRight::Put, 1.0, 0.0, 0.1, std::string("BANK"), 1000});
    const size_t own = b.add({100.0, OptionRight::Call, 1.0, 0.1, 0.0, std::nullopt, 1000}, "OWN");
    const size_t own_long = b.add({90.0, OptionRight::Call, 1.0, 0.1, 0.0, std::string("OWN"), 1000}, "X");
    InstrumentSpec future;
    future.symbol = "FUT";
    future.kind = InstrumentKind::Contract{std::string("NIFTY")};
    future.span_pct = 0.1;
    future.expiration_ns = 1000;
    const size_t contract = b.add(future);
    const uint64_t near_id = b.hold(near, -1, 1.0, 0.0, 1.0);
    const uint64_t far_id = b.hold(far, 1, 1.0, 0.0, 0.0);
    b.hold(plain, 1, 1.0, 0.0, 90.0);
    const uint64_t plain_id = b.hold(plain, -1, 1.0, 0.0, 55.0);
    const uint64_t exposed_id = b.hold(exposed, -1, 1.0, 0.0, 1.0);
    const uint64_t own_id = b.hold(own, -1, 1.0, 0.0, 1.0);
    b.hold(own_long, 1, 1.0, 0.0, 0.0);
    const uint64_t contract_id = b.hold(contract, -1, 1.0, 0.0, 33.0);
    portfolio_margin(b.s());
    // Covered neither by the long 90 call of another expiry nor by the one without rates.
    EXPECT_DOUBLE_EQ(b.margin(near, near_id), 10.0);
    EXPECT_EQ(b.margin(far, far_id), 0.0);
    EXPECT_EQ(b.margin(plain, plain_id), 55.0);
    // Exposure 0.1 x 100, no span.
    EXPECT_DOUBLE_EQ(b.margin(exposed, exposed_id), 10.0);
    // Grouped under its own symbol with the long 90 call whose underlying it is: covered.
    EXPECT_EQ(b.margin(own, own_id), 0.0);
    EXPECT_EQ(b.margin(contract, contract_id), 33.0);
}

TEST(PortfolioMargin, EntriesAreReplacedNeverCreatedAndCashAccountsUntouched) {
    Book b;
    const size_t c = b.add({100.0, OptionRight::Call});
    const uint64_t id = b.hold(c, -1, 1.0, 0.0, std::nullopt);
    portfolio_margin(b.s());
    EXPECT_FALSE(b.has_margin(c, id));
    EXPECT_EQ(b.s().account.pool().locked, 0.0);

    Book cash("cash");
    const size_t k = cash.add({100.0, OptionRight::Call});
    const uint64_t k_id = cash.hold(k, -1, 1.0, 0.0, 42.0);
    portfolio_margin(cash.s());
    EXPECT_EQ(cash.margin(k, k_id), 42.0);
}

// ---------------------------------------------------------------------------------------------
// Quotes

TEST(QuoteRefresh, DepthViewAndQueuePositions) {
    struct Case {
        double bid, bid_size;
        double want_ahead;
    };
    // A resting buy at 100 with 50 ahead and 10 traded since.
    const Case cases[] = {
        {100.0, 20.0, 30.0},   // at the bid: no more than the 20 shown ahead
        {100.0, 60.0, 50.0},   // shown more than is ahead: unchanged
        {100.0, kNaN, 50.0},   // no size shown: unchanged
        {99.5, 5.0, 10.0},     // better than the bid: at the front
        {100.5, 5.0, 50.0},    // behind the bid: unchanged
        {0.0, 5.0, 50.0},      // no bid
    };
    for (const Case& c : cases) {
        EngineState st;
        st.settings.queue_fill_model = true;
        st.queue_positions[3] = QueueEntry{50.0, 10.0, 100.0, OrderSide::Buy};
        st.queue_positions[4] = QueueEntry{50.0, 10.0, 100.0, OrderSide::Sell};  // its side is the ask
        refresh_queue_from_quote(st, 77, EventPayload{c.bid, 101.0, c.bid_size, kNaN, 0.0});
        EXPECT_EQ(st.queue_positions[3].queue_ahead, c.want_ahead) << c.bid << " " << c.bid_size;
        EXPECT_EQ(st.queue_positions[4].queue_ahead, 10.0);  // a sell at 100 is better than the ask 101
        EXPECT_EQ(st.depth.ts, 77);
        EXPECT_EQ(st.depth.ask_count, 1);
        EXPECT_TRUE(std::isnan(st.depth.asks[0].size));
    }
    EngineState st;
    st.depth.bids[3] = BookLevel{1.0, 1.0};
    st.depth.bid_count = 4;
    st.queue_positions[3] = QueueEntry{50.0, 10.0, 100.0, OrderSide::Buy};
    refresh_queue_from_quote(st, 5, EventPayload{99.0, 0.0, 7.0, 0.0, 0.0});
    EXPECT_EQ(st.depth.bid_count, 1);
    EXPECT_EQ(st.depth.bids[0], (BookLevel{99.0, 7.0}));
    EXPECT_EQ(st.depth.bids[3], (BookLevel{0.0, 0.0}));
    EXPECT_EQ(st.depth.ask_count, 0);
    EXPECT_EQ(st.queue_positions[3].queue_ahead, 50.0);  // the queue model is off
}

// ---------------------------------------------------------------------------------------------
// The shared account

TEST(SharedAccount, MarginAccountLendsCashLessOtherInstrumentsMargin) {
    Book b;
    const size_t x = b.add({100.0, OptionRight::Call});
    const size_t y = b.add({100.0, OptionRight::Call});
    b.hold(x, 1, 1.0, 0.0, 300.0);
    b.hold(y, 1, 1.0, 0.0, 200.0);
    PortfolioSessionState& s = b.s();
    s.account.with_lent(x, Loan::pool(4), [&](EngineState& st) {
        EXPECT_EQ(st.cash, 100000.0 - 200.0);
        EXPECT_EQ(locked_margin_total(st), 300.0);
        EXPECT_EQ(st.portfolio_open_count, std::optional<uint64_t>(4));
        // The step spends 50 and releases its margin.
        st.cash -= 50.0;
        st.locked_margin.clear();
    });
    EXPECT_EQ(s.account.pool().cash, 99950.0);
    EXPECT_EQ(s.account.pool().locked, 200.0);
    EXPECT_EQ(s.account.slot(x).state.cash, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Modification of a partly filled order (the shared core of both sessions)

TEST(ModifyOrder, UnitsAtOrBelowWhatHasFilledAreRefused) {
    struct Case {
        std::optional<QuantitySpec> quantity;
        bool changed;
    };
    const Case cases[] = {
        {QuantitySpec::units(2.0), false}, {QuantitySpec::units(1.0), false}, {QuantitySpec::units(2.5), true},
        {QuantitySpec::fraction(0.5), true}, {std::nullopt, true},
    };
    for (const Case& c : cases) {
        EngineState st;
        OrderRecord o;
        o.kind = LimitOrder{100.0};
        o.quantity = QuantitySpec::units(5.0);
        const uint64_t id = submit_order_record(st, o);
        OrderRecord& rec = *st.find_order(id);
        rec.filled_qty = 2.0;
        rec.status = OrderStatus::PartiallyFilled;
        EXPECT_EQ(modify_order(st, id, c.quantity, 99.0, std::nullopt), c.changed);
        EXPECT_EQ(rec.quantity, c.changed && c.quantity ? *c.quantity : QuantitySpec::units(5.0));
        EXPECT_EQ(std::get<LimitOrder>(rec.kind).price, c.changed ? 99.0 : 100.0);
    }
}

/*
 * Tests that enumeration codes map to fixed text words and that order-kind variants report their
 * names, debug text and limit or trigger prices. They also cover how slippage models move a price,
 * that kernel-event factories fill the fields for their kind, and that ledger and engine-state
 * lookups find records by id. The remaining checks are that trading dates floor at local midnight
 * without overflow and that a depth book keeps at most five levels per side, best first. Each test
 * builds its own values and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "data/book.hpp"
#include "portfolio/state.hpp"

namespace {

using namespace tw;

// Codes 0 to 9 map to the words in this array by position, so reordering the enum or the table
// breaks the loop.
TEST(RecordTexts, ExitReasons) {
    const char* expected[] = {"Signal",     "StopLoss",   "TakeProfit",  "TrailingStop", "EndOfData",
                              "Order",      "Settlement", "Liquidation", "TimeExit",     "Squareoff"};
    for (uint8_t code = 0; code < 10; ++code) {
        EXPECT_STREQ(fmt_exit_reason(static_cast<ExitReason>(code)), expected[code]);
    }
    // Code 10 is one past the last reason, and formatting it must throw InvariantFailure rather
    // than read past the table.
    EXPECT_THROW(fmt_exit_reason(static_cast<ExitReason>(10)), InvariantFailure);
}

TEST(RecordTexts, OrderEnumerations) {
    EXPECT_STREQ(word_of(kOrderSideWords, OrderSide::Buy), "buy");
    EXPECT_STREQ(word_of(kOrderSideWords, OrderSide::Sell), "sell");
    EXPECT_EQ(side_direction(OrderSide::Buy), 1);
    EXPECT_EQ(side_direction(OrderSide::Sell), -1);
    // Only the sell direction of the inverse mapping is asserted, so a direction of 1 giving Buy
    // is not covered here.
    EXPECT_EQ(side_for_direction(-1), OrderSide::Sell);

    const char* tifs[] = {"gtc", "day", "gtd", "ioc", "fok", "at_open", "at_close"};
    for (uint8_t code = 0; code < 7; ++code) {
        EXPECT_STREQ(word_of(kTimeInForceWords, static_cast<TimeInForce>(code)), tifs[code]);
    }

    const char* statuses[] = {"submitted", "accepted", "triggered", "partially_filled",
                              "filled",    "canceled", "expired",   "rejected"};
    for (uint8_t code = 0; code < 8; ++code) {
        const auto s = static_cast<OrderStatus>(code);
        EXPECT_STREQ(word_of(kOrderStatusWords, s), statuses[code]);
        // The first four statuses (submitted, accepted, triggered, partially_filled) count as
        // live, and filled and later do not. The streamed word names the failing status in the
        // message.
        EXPECT_EQ(order_status_live(s), code <= 3) << statuses[code];
    }

    const char* reasons[] = {"max_positions", "drawdown_halt",        "zero_size",
                             "expired",       "inactive",             "insufficient_capital",
                             "insufficient_margin", "margin_call"};
    // The loop uses a signed type because reject_reason_from_code takes a signed code. Both 8
    // (past the end) and -1 must yield an empty optional.
    for (int8_t code = 0; code < 8; ++code) {
        auto r = reject_reason_from_code(code);
        ASSERT_TRUE(r.has_value());
        EXPECT_STREQ(word_of(kRejectReasonWords, *r), reasons[code]);
    }
    EXPECT_FALSE(reject_reason_from_code(8).has_value());
    EXPECT_FALSE(reject_reason_from_code(-1).has_value());

    const char* kinds[] = {"entered",        "exited",         "entry_rejected", "order_accepted",
                           "order_triggered", "order_filled",  "order_canceled", "order_expired",
                           "order_rejected", "margin_call",    "algo_started",   "algo_completed"};
    for (uint8_t code = 0; code < 12; ++code) {
        EXPECT_STREQ(word_of(kKernelEventKindWords, static_cast<KernelEventKind>(code)), kinds[code]);
    }
}

// The cases are listed in variant order, so the index i doubles as the expected OrderKindTag
// value. Debug text keeps a trailing ".0" on whole numbers (100.0) and switches to exponent form
// for very large or small ones (1e16, 5e-5).
TEST(OrderKindText, NamesAndDebugForms) {
    const struct {
        OrderKind kind;
        const char* name;
        const char* debug;
    } cases[] = {
        {MarketOrder{}, "market", "Market"},
        {LimitOrder{100.0}, "limit", "Limit { price: 100.0 }"},
        {StopMarketOrder{95.5}, "stop_market", "StopMarket { trigger: 95.5 }"},
        {StopLimitOrder{99.0, 98.5}, "stop_limit", "StopLimit { trigger: 99.0, price: 98.5 }"},
        {MarketIfTouchedOrder{1e16}, "market_if_touched", "MarketIfTouched { trigger: 1e16 }"},
        {LimitIfTouchedOrder{101.0, 0.00005}, "limit_if_touched",
         "LimitIfTouched { trigger: 101.0, price: 5e-5 }"},
        {MarketToLimitOrder{}, "market_to_limit", "MarketToLimit"},
        {TrailingStopMarketOrder{PriceOffset::price(1.5)}, "trailing_stop_market",
         "TrailingStopMarket { offset: Price(1.5) }"},
        {TrailingStopLimitOrder{PriceOffset::bps(10.0), 0.5}, "trailing_stop_limit",
         "TrailingStopLimit { offset: Bps(10.0), limit_offset: 0.5 }"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // This works only while the array order matches the tag order of the variant.
        EXPECT_EQ(static_cast<size_t>(order_kind_tag(c.kind)), i);
        EXPECT_STREQ(word_of(kOrderKindWords, order_kind_tag(c.kind)), c.name);
        EXPECT_EQ(fmt_order_kind(c.kind), c.debug);
    }
    EXPECT_STREQ(word_of(kOrderKindVariantNames, OrderKindTag::LimitIfTouched), "LimitIfTouched");
    // A negative offset keeps its sign and its ".0".
    EXPECT_EQ(fmt_price_offset(PriceOffset::price(-2.0)), "Price(-2.0)");
}

// Only limit, stop-limit and limit-if-touched kinds report a limit price. A trailing stop-limit
// reports none even though it carries a limit offset. Only the stop and if-touched kinds report a
// trigger.
TEST(OrderKindText, LimitAndTriggerPrices) {
    EXPECT_EQ(order_kind_limit_price(LimitOrder{100.0}), 100.0);
    EXPECT_EQ(order_kind_limit_price(StopLimitOrder{99.0, 98.5}), 98.5);
    EXPECT_EQ(order_kind_limit_price(LimitIfTouchedOrder{101.0, 100.5}), 100.5);
    EXPECT_FALSE(order_kind_limit_price(StopMarketOrder{95.0}).has_value());
    EXPECT_FALSE(order_kind_limit_price(TrailingStopLimitOrder{PriceOffset::price(1.0), 0.5}).has_value());

    EXPECT_EQ(order_kind_trigger_price(StopMarketOrder{95.0}), 95.0);
    EXPECT_EQ(order_kind_trigger_price(StopLimitOrder{99.0, 98.5}), 99.0);
    EXPECT_EQ(order_kind_trigger_price(MarketIfTouchedOrder{97.0}), 97.0);
    EXPECT_EQ(order_kind_trigger_price(LimitIfTouchedOrder{101.0, 100.5}), 101.0);
    EXPECT_FALSE(order_kind_trigger_price(LimitOrder{100.0}).has_value());
    EXPECT_FALSE(order_kind_trigger_price(MarketOrder{}).has_value());
}

// Every case uses a price of 100. Proportional 0.01 gives 1.0 and absolute gives 0.25 whatever the
// price. Volume-scaled works out as 0.5 / (1 + 0.001 × 1000) = 0.25, and a volume of zero or below
// keeps the full 0.5.
TEST(Slippage, AdverseAmountPerModel) {
    const struct {
        SlippageModel model;
        double volume;
        double amount;
    } cases[] = {
        {SlippageModel::none(), 1000.0, 0.0},
        {SlippageModel::proportional(0.01), 1000.0, 1.0},
        {SlippageModel::absolute(0.25), 1000.0, 0.25},
        {SlippageModel::volume_scaled(0.5, 0.001), 1000.0, 0.25},  // 0.5 / (1 + 1)
        {SlippageModel::volume_scaled(0.5, 0.001), 0.0, 0.5},      // no volume: full amount
        {SlippageModel::volume_scaled(0.5, 0.001), -10.0, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(slippage_amount(c.model, 100.0, c.volume), c.amount);
        // A true flag moves the price up by the amount and false moves it down, so the two calls
        // are mirror images around 100.
        EXPECT_DOUBLE_EQ(slip_price(c.model, 100.0, c.volume, true), 100.0 + c.amount);
        EXPECT_DOUBLE_EQ(slip_price(c.model, 100.0, c.volume, false), 100.0 - c.amount);
    }
}

TEST(KernelEvents, PayloadByKind) {
    // The entered factory takes (idx, code, price, size) and leaves client_id empty.
    const KernelEvent entered = KernelEvent::entered(3, -1, 101.5, 10.0);
    EXPECT_EQ(entered.kind, KernelEventKind::Entered);
    EXPECT_EQ(entered.code, -1);
    EXPECT_EQ(entered.idx, 3u);
    EXPECT_EQ(entered.price, 101.5);
    EXPECT_EQ(entered.size, 10.0);
    EXPECT_FALSE(entered.client_id.has_value());

    const KernelEvent rejected = KernelEvent::entry_rejected(4, RejectReason::InsufficientCapital);
    // The reason is stored as its numeric code. 5 is the position of insufficient_capital in the
    // reason table above, and reject_reason() decodes it back.
    EXPECT_EQ(rejected.code, 5);
    EXPECT_EQ(rejected.reject_reason(), RejectReason::InsufficientCapital);

    TradeRecord t;
    t.pnl = 12.5;
    // An exited event carries the whole TradeRecord in an optional, so the pnl is read through
    // trade.
    const KernelEvent exited = KernelEvent::exited(7, t);
    ASSERT_TRUE(exited.trade.has_value());
    EXPECT_EQ(exited.trade->pnl, 12.5);

    const KernelEvent filled = KernelEvent::order_filled(12, 4, 99.5, 3.0, std::string("c1"));
    EXPECT_EQ(filled.kind, KernelEventKind::OrderFilled);
    EXPECT_EQ(filled.order_id, 4u);
    EXPECT_EQ(filled.price, 99.5);
    EXPECT_EQ(filled.size, 3.0);
    EXPECT_EQ(filled.client_id, std::optional<std::string>("c1"));

    const KernelEvent order_rej = KernelEvent::order_rejected(2, 9, "post_only", std::nullopt);
    EXPECT_EQ(order_rej.reason, "post_only");
    EXPECT_FALSE(order_rej.client_id.has_value());

    // A margin call reuses the price and size fields for its two numbers, 900 and 1200.
    const KernelEvent call = KernelEvent::margin_call(5, 900.0, 1200.0);
    EXPECT_EQ(call.price, 900.0);
    EXPECT_EQ(call.size, 1200.0);

    // A TWAP start names its schedule; its completion carries an empty (present) client id.
    const KernelEvent started = KernelEvent::algo_started(0, 2, "parent");
    EXPECT_EQ(started.kind, KernelEventKind::AlgoStarted);
    EXPECT_EQ(started.order_id, 2u);
    EXPECT_EQ(started.client_id, std::optional<std::string>("parent"));
    const KernelEvent completed = KernelEvent::algo_completed(6, 2);
    EXPECT_EQ(completed.kind, KernelEventKind::AlgoCompleted);
    EXPECT_EQ(completed.order_id, 2u);
    EXPECT_EQ(completed.client_id, std::optional<std::string>(""));

    // These four factories share the signature (idx, order id, client id), so their addresses fit
    // in one list. Their kinds are checked one by one below.
    for (auto make : {&KernelEvent::order_accepted, &KernelEvent::order_triggered,
                      &KernelEvent::order_canceled, &KernelEvent::order_expired}) {
        const KernelEvent e = make(1, 8, std::string("x"));
        EXPECT_EQ(e.order_id, 8u);
        EXPECT_EQ(e.client_id, std::optional<std::string>("x"));
    }
    EXPECT_EQ(KernelEvent::order_accepted(1, 1, "a").kind, KernelEventKind::OrderAccepted);
    EXPECT_EQ(KernelEvent::order_triggered(1, 1, "a").kind, KernelEventKind::OrderTriggered);
    EXPECT_EQ(KernelEvent::order_canceled(1, 1, "a").kind, KernelEventKind::OrderCanceled);
    EXPECT_EQ(KernelEvent::order_expired(1, 1, "a").kind, KernelEventKind::OrderExpired);
}

TEST(LedgerLookup, FindsByPositionId) {
    Ledger ledger;
    // Each position's size equals its id, so the record that find returns can be identified by its
    // size.
    for (uint64_t id : {4u, 7u, 9u}) {
        OpenPosition p;
        p.position_id = id;
        p.size = static_cast<double>(id);
        ledger.positions.push_back(p);
    }
    ASSERT_NE(ledger.find(7), nullptr);
    EXPECT_EQ(ledger.find(7)->size, 7.0);
    // find returns nullptr for an absent id (8 lies between 7 and 9), and index_of gives the
    // vector position, not the id.
    EXPECT_EQ(ledger.find(8), nullptr);
    EXPECT_EQ(ledger.index_of(9), std::optional<size_t>(2));
    EXPECT_FALSE(ledger.index_of(1).has_value());
    // Fresh ledger defaults.
    const Ledger fresh;
    EXPECT_EQ(fresh.point_value, 1.0);
    EXPECT_FALSE(fresh.hedging);
    EXPECT_EQ(fresh.next_trade_id, 0u);
    EXPECT_EQ(fresh.next_position_id, 0u);
}

TEST(EngineStateRecords, PriceBasisAndAccount) {
    // From this bar, the Open basis resolves to 100.0 and the Close basis to 102.0.
    const BarInput bar{1, 100.0, 105.0, 95.0, 102.0, 1000.0};
    EXPECT_EQ(fill_price_basis(PriceBasis::Close, bar), 102.0);
    EXPECT_EQ(fill_price_basis(PriceBasis::Open, bar), 100.0);
    // These lines pin the underlying numeric codes of PriceBasis and AccountKind::Code.
    EXPECT_EQ(static_cast<uint8_t>(PriceBasis::Close), 0);
    EXPECT_EQ(static_cast<uint8_t>(PriceBasis::Open), 1);

    EXPECT_STREQ(word_of(kAccountTypeWords, AccountKind::cash().code), "cash");
    EXPECT_STREQ(word_of(kAccountTypeWords, AccountKind::margin(4.0).code), "margin");
    EXPECT_EQ(AccountKind::margin(4.0).leverage, 4.0);
    EXPECT_EQ(static_cast<uint8_t>(AccountKind::Code::Margin), 1);
}

TEST(EngineStateRecords, TradingDateFloorsAndUsesTheOffset) {
    // One day in nanoseconds.
    constexpr int64_t kDay = 86'400'000'000'000;
    // 19,800 seconds expressed in nanoseconds, used as the local offset.
    constexpr int64_t kIst = 19'800'000'000'000;
    // The date is floor((ts + offset) / day). For example, kDay - kIst - 1 plus kIst is kDay - 1,
    // which gives day 0. At the int64 maximum the remainder past day 106751 plus the offset
    // exceeds a day, giving 106752, and a plain sum would have overflowed.
    const struct {
        int64_t ts;
        int64_t offset;
        int64_t date;
    } cases[] = {
        {0, 0, 0},
        {kDay - 1, 0, 0},
        {kDay, 0, 1},
        {-1, 0, -1},  // floor before 1970, not truncation
        {-kDay, 0, -1},
        {-kDay - 1, 0, -2},
        {kDay - kIst - 1, kIst, 0},  // local midnight is the boundary
        {kDay - kIst, kIst, 1},
        {std::numeric_limits<int64_t>::max(), kIst, 106752},  // no overflow
        {std::numeric_limits<int64_t>::min(), -1, -106752},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trading_date(c.ts, c.offset), c.date) << c.ts << " + " << c.offset;
    }
}

TEST(EngineStateRecords, FreshStateDefaults) {
    // A fresh state is a cash account holding 100000 with a 0.001 percentage fee. Its collections
    // are empty, its id counters are zero, no pending item is set and both halt flags are off.
    const EngineState s;
    EXPECT_TRUE(s.account.is_cash());
    EXPECT_EQ(s.cash, 100000.0);
    EXPECT_EQ(s.ledger.point_value, 1.0);
    EXPECT_FALSE(s.ledger.hedging);
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.locked_margin.empty());
    EXPECT_TRUE(s.queue_positions.empty());
    EXPECT_EQ(s.next_order_id, 0u);
    EXPECT_EQ(s.next_algo_id, 0u);
    EXPECT_EQ(s.depth.bid_count, 0);
    EXPECT_FALSE(s.pending.has_value());
    EXPECT_FALSE(s.margin_call);
    EXPECT_FALSE(s.drawdown_halt);
    ASSERT_TRUE(std::holds_alternative<FeePercentage>(s.fee_model));
    EXPECT_EQ(std::get<FeePercentage>(s.fee_model).rate, 0.001);

    // By default a TWAP schedule sends Gtc market children and starts active.
    const TwapSchedule twap;
    EXPECT_EQ(twap.child_tif, TimeInForce::Gtc);
    EXPECT_EQ(order_kind_tag(twap.child_kind), OrderKindTag::Market);
    EXPECT_TRUE(twap.active);
}

TEST(EngineStateRecords, FindOrderById) {
    EngineState s;
    // Ids 0 to 2 pair with client ids c0 to c2, so find_order(1) must return the second record and
    // id 3 must return nullptr.
    for (uint64_t id : {0u, 1u, 2u}) {
        OrderRecord o;
        o.order_id = id;
        o.client_id = "c" + std::to_string(id);
        s.orders.push_back(o);
    }
    ASSERT_NE(s.find_order(1), nullptr);
    EXPECT_EQ(s.find_order(1)->client_id, "c1");
    EXPECT_EQ(s.find_order(3), nullptr);
}

TEST(DepthBookRecord, LevelsBestFirst) {
    const std::vector<BookLevel> bids = {{100.0, 500.0}, {99.95, 200.0}, {99.9, 10.0}, {99.85, 1.0},
                                         {99.8, 2.0},    {99.75, 3.0}};
    const std::vector<BookLevel> asks = {{100.05, 300.0}};
    // from_levels copies each side from its iterator range in the order given, so the first entry
    // is the best. It keeps at most five levels, dropping 99.75, and stamps the timestamp 42.
    const DepthBook book = DepthBook::from_levels(bids.begin(), bids.end(), asks.begin(), asks.end(), 42);
    EXPECT_EQ(book.ts, 42);
    EXPECT_EQ(book.bid_count, 5);  // the sixth level is dropped
    EXPECT_EQ(book.ask_count, 1);
    EXPECT_EQ(book.asks[1], (BookLevel{0.0, 0.0}));  // unused slots stay zero
    EXPECT_EQ(book.best_bid()->price, 100.0);
    EXPECT_EQ(book.best_ask()->size, 300.0);
    // size_at matches an exact price among the counted levels of the chosen side, where true means
    // bids. 99.75 was dropped, and 100.0 is a bid, not an ask.
    EXPECT_EQ(book.size_at(true, 99.95), 200.0);
    EXPECT_FALSE(book.size_at(true, 99.75).has_value());
    EXPECT_FALSE(book.size_at(false, 100.0).has_value());
    EXPECT_EQ(book.size_at(false, 100.05), 300.0);

    const DepthBook empty;
    EXPECT_FALSE(empty.best_bid().has_value());
    EXPECT_FALSE(empty.best_ask().has_value());
    // A zero slot past the count is not a level.
    EXPECT_FALSE(empty.size_at(true, 0.0).has_value());
}

}  // namespace

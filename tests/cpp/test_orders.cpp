// Order book-keeping: request validation and its messages, recording and acceptance,
// cancellation, rejection and the public order view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/instrument.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/state.hpp"

using namespace tw;

namespace {

// NaN fails every "> 0" and range check, because each comparison with NaN is false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only side, kind and client_id "c1" are set. Every price, size and flag keeps its default, so
// each case adds just what it tests.
OrderRequest req(std::string side, std::string kind) {
    OrderRequest r;
    r.side = std::move(side);
    r.kind = std::move(kind);
    r.client_id = "c1";
    return r;
}

// Returns the refusal text, or "<accepted>" when the request passes. An accepted request is also
// recorded in s.
std::string error_of(EngineState& s, const OrderRequest& r) {
    auto res = parse_order_request(s, r);
    return res.ok() ? std::string("<accepted>") : res.error().message();
}

// A Cash instrument whose price_increment sizes tick offsets. A tick of 0 is refused when ticks
// are asked for.
InstrumentSpec equity_spec(double tick) {
    InstrumentSpec spec;
    spec.symbol = "X";
    spec.kind = InstrumentKind::Cash{};
    spec.price_increment = tick;
    return spec;
}

}  // namespace

// Each case is built so that exactly the named check fails. Together they show the order of
// checks: side, then quantity, then kind, then each kind's required prices, offset and
// offset_kind, tif, and post_only. Words are case-sensitive here, unlike the options parser, so
// "Buy" and "LIMIT" are refused.
TEST(OrderRequestValidation, EachRefusalHasItsMessageAndCheckOrder) {
    struct Case {
        const char* name;
        OrderRequest r;
        std::string message;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, OrderRequest r, std::string msg) { cases.push_back({name, std::move(r), std::move(msg)}); };

    add("capitalised side", req("Buy", "market"), "unknown side \"Buy\"");
    {
        auto r = req("buy", "LIMIT");  // quantity is checked before the kind
        r.units = 10;
        r.size_frac = 0.5;
        add("units and size_frac", r, "pass units or size_frac, not both");
    }
    // Zero, negative and NaN units all fail the single "> 0" rule.
    for (double u : {0.0, -1.0, kNaN}) {
        auto r = req("buy", "market");
        r.units = u;
        add("units out of range", r, "units must be > 0");
    }
    // The range is open at 0 and closed at 1: 0 and -0.1 fail below it, 1.5 fails above it, and
    // NaN fails both bounds.
    for (double f : {0.0, 1.5, -0.1, kNaN}) {
        auto r = req("buy", "market");
        r.size_frac = f;
        add("size_frac out of range", r, "size_frac must be in (0, 1]");
    }
    add("capitalised kind", req("buy", "LIMIT"), "unknown order kind \"LIMIT\"");
    add("limit without price", req("buy", "limit"), "limit needs limit_price");
    add("stop_market without trigger", req("sell", "stop_market"), "stop_market needs trigger_price");
    add("mit without trigger", req("sell", "market_if_touched"), "market_if_touched needs trigger_price");
    // With neither price present, the trigger is reported first.
    add("stop_limit without prices", req("sell", "stop_limit"), "stop_limit needs trigger_price");
    {
        auto r = req("sell", "stop_limit");
        r.trigger_price = 99.0;
        add("stop_limit without limit", r, "stop_limit needs limit_price");
        // The trigger is already set, so only the missing limit is reported, first for stop_limit
        // and then for limit_if_touched.
        r.kind = "limit_if_touched";
        add("lit without limit", r, "limit_if_touched needs limit_price");
    }
    add("trailing without offset", req("sell", "trailing_stop_market"), "trailing_stop_market needs offset");
    {
        auto r = req("sell", "trailing_stop_limit");
        // Zero and NaN offsets fail the same "> 0" check before offset_kind is looked at.
        r.offset = 0.0;
        add("zero offset", r, "offset must be > 0");
        r.offset = kNaN;
        add("NaN offset", r, "offset must be > 0");
        r.offset = 1.0;
        r.offset_kind = "pct";
        add("bad offset kind", r, "offset_kind must be 'price', 'bps', or 'ticks', got \"pct\"");
        // A default EngineState has no instrument, so "ticks" cannot be turned into a price.
        r.offset_kind = "ticks";
        add("ticks without spec", r, "offset_kind='ticks' needs an instrument with price_increment");
    }
    {
        auto r = req("buy", "limit");
        r.limit_price = 100.0;
        // tif words are lower case. "gtd" also needs expire_ns, and at_open and at_close are
        // refused on a limit order.
        r.tif = "GTC";
        add("unknown tif", r, "unknown tif \"GTC\"");
        r.tif = "gtd";
        add("gtd without expiry", r, "gtd orders need expire_ns");
        r.tif = "at_open";
        add("limit at_open", r, "at_open/at_close apply to market orders");
    }
    {
        auto r = req("buy", "stop_limit");
        r.trigger_price = 101.0;
        r.limit_price = 101.5;
        // stop_limit is refused even though it carries a limit price. Only a plain limit order may
        // be post_only.
        r.post_only = true;
        add("post_only on stop_limit", r, "post_only applies to limit orders");
    }

    // Each case gets a fresh state, so any stray order, id or event would come from that case
    // alone.
    for (const auto& c : cases) {
        EngineState s;
        EXPECT_EQ(error_of(s, c.r), c.message) << c.name;
        // A refusal creates nothing and consumes no order id.
        EXPECT_TRUE(s.orders.empty()) << c.name;
        EXPECT_EQ(s.next_order_id, 0u) << c.name;
        EXPECT_TRUE(s.queued_events.empty()) << c.name;
    }
}

TEST(OrderRequestValidation, AcceptedFormsRecordTheirFields) {
    EngineState s;
    auto r = req("sell", "stop_limit");
    r.trigger_price = 99.0;
    r.limit_price = 98.5;
    r.size_frac = 1.0;  // upper bound is inside the range
    r.tif = "gtd";
    r.expire_ns = 5000;
    r.stop_price = 120.0;
    r.target_price = 80.0;
    r.reduce_only = true;
    r.parent_id = 42;  // not looked up
    r.submitted_idx = 3;
    r.submitted_ts = 777;
    // Ids come from next_order_id, which starts at 0 in a new state.
    auto id = parse_order_request(s, r);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, 0u);
    const OrderRecord& o = s.orders.at(0);
    EXPECT_EQ(o.side, OrderSide::Sell);
    EXPECT_EQ(o.quantity, QuantitySpec::fraction(1.0));
    EXPECT_EQ(o.kind, OrderKind(StopLimitOrder{99.0, 98.5}));
    EXPECT_EQ(o.tif, TimeInForce::Gtd);
    EXPECT_EQ(o.expire_ns, 5000);
    EXPECT_EQ(o.stop_price, 120.0);
    EXPECT_EQ(o.target_price, 80.0);
    EXPECT_TRUE(o.reduce_only);
    EXPECT_EQ(o.parent_id, 42u);
    EXPECT_EQ(o.submitted_idx, 3u);
    EXPECT_EQ(o.submitted_ts, 777);
    EXPECT_EQ(o.client_id, "c1");
    EXPECT_EQ(o.filled_qty, 0.0);
    // A child waits for its parent: no acceptance yet.
    EXPECT_EQ(o.status, OrderStatus::Submitted);
    EXPECT_TRUE(s.queued_events.empty());

    // Prices a kind does not use are ignored; no size is stored as AllAvailable.
    auto m = req("buy", "market_to_limit");
    m.limit_price = 5.0;
    // The limit_price is ignored for market_to_limit. The kind is stored with no price, and the
    // missing size gives AllAvailable.
    ASSERT_TRUE(parse_order_request(s, m).ok());
    EXPECT_EQ(s.orders.at(1).kind, OrderKind(MarketToLimitOrder{}));
    EXPECT_TRUE(s.orders.at(1).quantity.is_all_available());
}

// Tick offsets become price offsets when parsed: 5 ticks × 0.05 = 0.25, stored as Kind::Price. bps
// offsets stay in bps, and limit_offset is stored as given.
TEST(OrderRequestValidation, TrailingOffsets) {
    EngineState s;
    s.instrument = equity_spec(0.05);
    auto r = req("sell", "trailing_stop_market");
    r.offset = 5.0;
    r.offset_kind = "ticks";
    ASSERT_TRUE(parse_order_request(s, r).ok());
    const auto& k = std::get<TrailingStopMarketOrder>(s.orders.at(0).kind);
    EXPECT_EQ(k.offset.kind, PriceOffset::Kind::Price);
    EXPECT_DOUBLE_EQ(k.offset.amount, 0.25);

    auto b = req("buy", "trailing_stop_limit");
    b.offset = 10.0;
    b.offset_kind = "bps";
    b.limit_offset = 0.5;
    ASSERT_TRUE(parse_order_request(s, b).ok());
    EXPECT_EQ(s.orders.at(1).kind, OrderKind(TrailingStopLimitOrder{PriceOffset::bps(10.0), 0.5}));

    // A spec without a tick cannot size tick offsets.
    s.instrument = equity_spec(0.0);
    // The tick-offset request r is parsed again after the instrument's tick is set to 0, so the
    // same request is now refused.
    EXPECT_EQ(error_of(s, r), "offset_kind='ticks' needs an instrument with price_increment");
}

// Whether an order is Accepted at submission depends on kind and tif. A limit gtc and a market
// at_open or at_close are accepted at once. A market gtc or ioc is not accepted yet, and any order
// with a parent stays Submitted. Each acceptance queues exactly one OrderAccepted event that
// carries submitted_idx, the order id and the client id.
TEST(OrderRecording, AcceptanceAtSubmission) {
    struct Case {
        const char* kind;
        const char* tif;
        bool with_parent;
        OrderStatus status;
    };
    const Case cases[] = {
        {"limit", "gtc", false, OrderStatus::Accepted},
        {"market", "gtc", false, OrderStatus::Submitted},   // accepted by the step that runs it
        {"market", "ioc", false, OrderStatus::Submitted},
        {"market", "at_close", false, OrderStatus::Accepted},
        {"market", "at_open", false, OrderStatus::Accepted},
        {"limit", "gtc", true, OrderStatus::Submitted},     // waits for its parent
        {"market", "at_open", true, OrderStatus::Submitted},
    };
    for (const auto& c : cases) {
        EngineState s;
        // Starting the counter at 7 shows that the id is taken from it and the counter then moves
        // to 8.
        s.next_order_id = 7;
        auto r = req("buy", c.kind);
        // A limit price is set for every case; market kinds ignore it.
        r.limit_price = 100.0;
        r.tif = c.tif;
        r.submitted_idx = 4;
        if (c.with_parent) r.parent_id = 1;
        auto id = parse_order_request(s, r);
        ASSERT_TRUE(id.ok()) << c.kind << " " << c.tif;
        EXPECT_EQ(*id, 7u);
        EXPECT_EQ(s.next_order_id, 8u);
        EXPECT_EQ(s.orders.at(0).status, c.status) << c.kind << " " << c.tif;
        if (c.status == OrderStatus::Accepted) {
            ASSERT_EQ(s.queued_events.size(), 1u);
            const KernelEvent& e = s.queued_events[0];
            EXPECT_EQ(e.kind, KernelEventKind::OrderAccepted);
            EXPECT_EQ(e.idx, 4u);
            EXPECT_EQ(e.order_id, 7u);
            EXPECT_EQ(e.client_id, std::optional<std::string>("c1"));
        } else {
            EXPECT_TRUE(s.queued_events.empty());
        }
    }
}

// The words are exact and lower case. Leverage must be > 0 only for margin, so a cash account
// accepts leverage 0.
TEST(AccountType, ParsesExactWords) {
    auto cash = parse_account_type("cash", 0.0);  // leverage ignored for cash
    ASSERT_TRUE(cash.ok());
    EXPECT_TRUE(cash->is_cash());
    auto margin = parse_account_type("margin", 4.0);
    ASSERT_TRUE(margin.ok());
    EXPECT_EQ(*margin, AccountKind::margin(4.0));
    for (double lev : {0.0, -2.0, kNaN}) {
        auto bad = parse_account_type("margin", lev);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(), "leverage must be > 0");
    }
    auto word = parse_account_type("Cash", 1.0);
    ASSERT_FALSE(word.ok());
    EXPECT_EQ(word.error().message(), "account_type must be 'cash' or 'margin', got \"Cash\"");
}

// add_limit submits a buy limit at 100 and dereferences the result unchecked. Tests then clear
// queued_events so that only events from the step under test remain.
class OrderBookKeeping : public ::testing::Test {
protected:
    EngineState s;
    uint64_t add_limit(const char* client) {
        auto r = req("buy", "limit");
        r.limit_price = 100.0;
        r.client_id = client;
        return *parse_order_request(s, r);
    }
};

// A cancel marks the order Canceled, drops its queue position, and queues OrderCanceled with the
// caller's idx and the order's client id.
TEST_F(OrderBookKeeping, CancelById) {
    const uint64_t a = add_limit("a");
    const uint64_t b = add_limit("b");
    s.queued_events.clear();
    // The queue entry is planted so the test can show that the cancel removes it.
    s.queue_positions[a] = QueueEntry{10.0, 0.0, 100.0, OrderSide::Buy};

    EXPECT_TRUE(cancel_order_by_id(s, 9, a));
    EXPECT_EQ(s.orders[0].status, OrderStatus::Canceled);
    EXPECT_EQ(s.queue_positions.count(a), 0u);
    ASSERT_EQ(s.queued_events.size(), 1u);
    EXPECT_EQ(s.queued_events[0].kind, KernelEventKind::OrderCanceled);
    EXPECT_EQ(s.queued_events[0].idx, 9u);
    EXPECT_EQ(s.queued_events[0].client_id, std::optional<std::string>("a"));

    // Finished or unknown: false and nothing queued.
    EXPECT_FALSE(cancel_order_by_id(s, 9, a));
    // Repeat cancels, unknown ids and Filled orders all return false, change no status and queue
    // nothing.
    EXPECT_FALSE(cancel_order_by_id(s, 9, 99));
    s.orders[1].status = OrderStatus::Filled;
    EXPECT_FALSE(cancel_order_by_id(s, 9, b));
    EXPECT_EQ(s.queued_events.size(), 1u);
    EXPECT_EQ(s.orders[1].status, OrderStatus::Filled);
}

// On an empty store nothing is canceled. collect_open_orders keeps store order and treats
// PartiallyFilled as open, but skips Filled. cancel_all_open_orders returns the canceled ids in
// that order, with one event each.
TEST_F(OrderBookKeeping, CancelAllAndCollectOpen) {
    EXPECT_TRUE(cancel_all_open_orders(s, 0).empty());
    const uint64_t a = add_limit("a");
    const uint64_t b = add_limit("b");
    const uint64_t c = add_limit("c");
    s.orders[1].status = OrderStatus::Filled;
    s.orders[2].status = OrderStatus::PartiallyFilled;
    s.queued_events.clear();

    auto open = collect_open_orders(s.orders);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->order_id, a);
    EXPECT_EQ(open[1]->order_id, c);

    EXPECT_EQ(cancel_all_open_orders(s, 5), (std::vector<uint64_t>{a, c}));
    EXPECT_EQ(s.orders[0].status, OrderStatus::Canceled);
    EXPECT_EQ(s.orders[1].status, OrderStatus::Filled);
    EXPECT_EQ(s.orders[2].status, OrderStatus::Canceled);
    ASSERT_EQ(s.queued_events.size(), 2u);
    EXPECT_EQ(s.queued_events[0].order_id, a);
    EXPECT_EQ(s.queued_events[1].order_id, c);
    EXPECT_TRUE(collect_open_orders(s.orders).empty());
    (void)b;
}

// cancel_order_internal appends to the caller's vector and leaves queued_events untouched.
TEST_F(OrderBookKeeping, CancelInternalAndReject) {
    const uint64_t a = add_limit("a");
    const uint64_t b = add_limit("b");
    s.queued_events.clear();
    std::vector<KernelEvent> events;
    cancel_order_internal(s, 3, a, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, KernelEventKind::OrderCanceled);
    EXPECT_TRUE(s.queued_events.empty());

    // reject_order marks an open order Rejected. It always appends OrderRejected with the given
    // reason and client id, even for an order that is already finished.
    reject_order(s, events, 3, b, "b", "unfillable");
    EXPECT_EQ(s.orders[1].status, OrderStatus::Rejected);
    // A finished order stays as it is, but the rejection is still reported.
    reject_order(s, events, 3, a, "a", "post_only");
    EXPECT_EQ(s.orders[0].status, OrderStatus::Canceled);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, KernelEventKind::OrderRejected);
    EXPECT_EQ(events[1].reason, "unfillable");
    EXPECT_EQ(events[2].reason, "post_only");
    EXPECT_EQ(events[2].client_id, std::optional<std::string>("a"));
}

// The view spells side, kind, tif and status as lower-case words and passes ids, times and prices
// through. Fill fields stay empty, with avg_fill_price and last_fill_idx absent and fill_slices 0,
// even when filled_qty is 4.
TEST(OrderViews, CarryTheRecordWithoutFillData) {
    EngineState s;
    auto r = req("sell", "limit_if_touched");
    r.trigger_price = 105.0;
    r.limit_price = 104.5;
    r.units = 12.0;
    r.tif = "day";
    r.submitted_idx = 2;
    r.submitted_ts = 99;
    // A parent id of 0 keeps the order Submitted, which the view reports as "submitted".
    r.parent_id = 0;
    ASSERT_TRUE(parse_order_request(s, r).ok());
    s.orders[0].oco_group = 3;
    s.orders[0].filled_qty = 4.0;
    OrderView v = order_view(s.orders[0], "NIFTY");
    EXPECT_EQ(v.id, 0u);
    EXPECT_EQ(v.client_id, "c1");
    EXPECT_EQ(v.symbol, "NIFTY");
    EXPECT_EQ(v.side, "sell");
    EXPECT_EQ(v.kind, "limit_if_touched");
    EXPECT_EQ(v.tif, "day");
    EXPECT_EQ(v.status, "submitted");
    EXPECT_EQ(v.submitted_idx, 2u);
    EXPECT_EQ(v.submitted_ts, 99);
    EXPECT_EQ(v.requested_qty, 12.0);
    EXPECT_EQ(v.filled_qty, 4.0);
    EXPECT_FALSE(v.avg_fill_price);
    EXPECT_FALSE(v.last_fill_idx);
    EXPECT_EQ(v.fill_slices, 0u);
    EXPECT_EQ(v.limit_price, 104.5);
    EXPECT_EQ(v.trigger_price, 105.0);
    EXPECT_FALSE(v.reject_reason);
    EXPECT_EQ(v.parent_id, 0u);
    EXPECT_EQ(v.oco_group, 3u);

    auto m = req("buy", "market");
    m.size_frac = 0.5;
    ASSERT_TRUE(parse_order_request(s, m).ok());
    OrderView mv = order_view(s.orders[1], "NIFTY");
    EXPECT_FALSE(mv.requested_qty);  // only Units orders carry a requested quantity
    EXPECT_FALSE(mv.limit_price);
    EXPECT_FALSE(mv.trigger_price);
}

// ---------------------------------------------------------------------------------------------
// The order store: look-ups by id and the index of working orders.

TEST(OrderStoreLookups, ByPositionBySearchAndByWalk) {
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
    };
    // Ids that match their positions are found directly, ascending ids with gaps by search, and
    // unordered ids by a walk. With the duplicate 3, the first record wins.
    const std::vector<Case> cases = {
        {"counter ids", {0, 1, 2, 3}},
        {"ids from elsewhere", {5, 9, 10, 40}},  // ascending with gaps: a search
        {"hand-built order", {7, 3, 3, 12}},     // not ascending: a walk, first match wins
    };
    for (const Case& c : cases) {
        OrderStore store;
        for (size_t k = 0; k < c.ids.size(); ++k) {
            OrderRecord o;
            o.order_id = c.ids[k];
            o.client_id = "k" + std::to_string(k);
            store.push_back(o);
        }
        for (size_t k = 0; k < c.ids.size(); ++k) {
            const OrderRecord* found = store.find(c.ids[k]);
            ASSERT_NE(found, nullptr) << c.name;
            // The first position of this id in the list, so both lookups of 3 in the hand-built
            // case expect "k1".
            const size_t first = static_cast<size_t>(std::find(c.ids.begin(), c.ids.end(), c.ids[k]) - c.ids.begin());
            EXPECT_EQ(found->client_id, "k" + std::to_string(first)) << c.name;
        }
        // Only ids absent from the list are checked; 2 is skipped for the counter case, which
        // contains it.
        for (uint64_t missing : {2u, 8u, 41u, 100u}) {
            if (std::find(c.ids.begin(), c.ids.end(), missing) == c.ids.end()) {
                EXPECT_EQ(store.find(missing), nullptr) << c.name << " " << missing;
            }
        }
    }
}

// maybe_working lists the positions of orders still working. Both a cancel and a direct status
// write to Filled remove a position, while the records themselves stay in the store.
TEST(OrderStoreLookups, WorkingIndexDropsFinishedOrders) {
    EngineState s;
    for (int k = 0; k < 5; ++k) {
        auto r = req("buy", "limit");
        r.limit_price = 90.0 + k;
        ASSERT_TRUE(parse_order_request(s, r).ok());
    }
    EXPECT_TRUE(s.orders.any_working());
    EXPECT_TRUE(cancel_order_by_id(s, 0, 1));
    s.orders[3].status = OrderStatus::Filled;
    EXPECT_EQ(s.orders.maybe_working(), (std::vector<size_t>{0, 2, 4}));
    cancel_all_open_orders(s, 0);
    EXPECT_FALSE(s.orders.any_working());
    EXPECT_TRUE(s.orders.maybe_working().empty());
    EXPECT_EQ(s.orders.size(), 5u);  // finished orders stay in the store
    OrderStore copy = s.orders;
    EXPECT_EQ(copy, s.orders);
}

// ---------------------------------------------------------------------------------------------
// Session order operations.

TEST(OrderModification, FitsByKindAndStatus) {
    struct Case {
        const char* kind;
        OrderStatus status;
        std::optional<double> limit;
        std::optional<double> trigger;
        bool accepted;
    };
    // A modify succeeds only if the kind has each price being changed and the status still allows
    // it. A Triggered stop_limit may change its limit but not its trigger. market,
    // market_to_limit, trailing kinds and Filled orders are refused even with no prices, and every
    // refusal leaves the record unchanged.
    const std::vector<Case> cases = {
        {"limit", OrderStatus::Accepted, 1.0, std::nullopt, true},
        {"limit", OrderStatus::PartiallyFilled, 1.0, std::nullopt, true},
        {"limit", OrderStatus::Accepted, 1.0, 2.0, false},
        {"stop_market", OrderStatus::Accepted, std::nullopt, 2.0, true},
        {"stop_market", OrderStatus::Accepted, 1.0, std::nullopt, false},
        {"market_if_touched", OrderStatus::Accepted, 1.0, 2.0, false},
        {"stop_limit", OrderStatus::Accepted, 1.0, 2.0, true},
        {"stop_limit", OrderStatus::Triggered, 1.0, std::nullopt, true},
        {"stop_limit", OrderStatus::Triggered, std::nullopt, 2.0, false},
        {"limit_if_touched", OrderStatus::PartiallyFilled, std::nullopt, 2.0, false},
        {"market", OrderStatus::Submitted, std::nullopt, std::nullopt, false},
        {"market_to_limit", OrderStatus::Accepted, std::nullopt, std::nullopt, false},
        {"trailing_stop_limit", OrderStatus::Accepted, std::nullopt, std::nullopt, false},
        {"limit", OrderStatus::Filled, 1.0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EngineState s;
        auto r = req("buy", c.kind);
        // All prices and an offset are filled in so that every kind in the table parses.
        r.units = 3.0;
        r.limit_price = 100.0;
        r.trigger_price = 101.0;
        r.offset = 1.0;
        ASSERT_TRUE(parse_order_request(s, r).ok()) << c.kind;
        s.orders[0].status = c.status;
        const OrderRecord before = s.orders[0];
        EXPECT_EQ(modify_order(s, 0, QuantitySpec::fraction(0.5), c.limit, c.trigger), c.accepted) << c.kind;
        if (!c.accepted) {
            EXPECT_EQ(s.orders[0], before) << c.kind;
            continue;
        }
        EXPECT_EQ(s.orders[0].quantity, QuantitySpec::fraction(0.5)) << c.kind;
        // A price that is not passed keeps the old one.
        EXPECT_EQ(order_kind_limit_price(s.orders[0].kind), c.limit ? c.limit : order_kind_limit_price(before.kind));
        EXPECT_EQ(order_kind_trigger_price(s.orders[0].kind), c.trigger ? c.trigger : order_kind_trigger_price(before.kind));
        EXPECT_EQ(s.orders[0].status, c.status);
    }
    // An unknown id on an empty state returns false.
    EngineState empty;
    EXPECT_FALSE(modify_order(empty, 0, std::nullopt, 1.0, std::nullopt));
}

TEST(OrderQuantity, RefusalsInOrder) {
    auto msg = [](std::optional<double> u, std::optional<double> f) {
        auto q = parse_quantity(u, f);
        return q.ok() ? std::string("<ok>") : q.error().message();
    };
    // Passing both is refused before -1.0 is range-checked. The bound 1.0 is inclusive, but 1.0 +
    // 1e-12 is out. Neither value gives AllAvailable.
    EXPECT_EQ(msg(-1.0, 2.0), "pass units or size_frac, not both");
    EXPECT_EQ(msg(kNaN, std::nullopt), "units must be > 0");
    EXPECT_EQ(msg(std::nullopt, 1.0), "<ok>");
    EXPECT_EQ(msg(std::nullopt, 1.0 + 1e-12), "size_frac must be in (0, 1]");
    EXPECT_TRUE(parse_quantity(std::nullopt, std::nullopt)->is_all_available());
}

TEST(OneCancelsOther, SmallestListedIdNamesTheGroup) {
    EngineState s;
    // Eight market orders get ids 0 to 7, equal to their positions.
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(parse_order_request(s, req("buy", "market")).ok());
    s.orders[7].status = OrderStatus::Filled;
    s.orders[5].oco_group = 5;
    // The group is named by the smallest id in the list: {7, 5, 99, 6} gives 5. Unknown 99 is
    // skipped, Filled order 7 is still linked, and an empty list changes nothing.
    link_oco(s, {7, 5, 99, 6});
    link_oco(s, {});
    for (uint64_t id = 0; id < 8; ++id) {
        const std::optional<uint64_t> want = id >= 5 ? std::optional<uint64_t>(5) : std::nullopt;
        EXPECT_EQ(s.orders[id].oco_group, want) << id;
    }
    link_oco(s, {6, 2});
    EXPECT_EQ(s.orders[6].oco_group, 2u);  // an earlier group is replaced
}

// cancel_twap returns false for an unknown or inactive schedule. Otherwise it deactivates the
// schedule and cancels only working orders whose algo_id matches, queuing one OrderCanceled each.
TEST(TwapCancel, DeactivatesAndCancelsItsWorkingChildren) {
    EngineState s;
    ASSERT_TRUE(submit_twap(s, 4.0, "buy", 4, 10, 0, 0, "tw", false).ok());
    s.queued_events.clear();
    OrderRecord child;
    child.kind = MarketOrder{};
    child.quantity = QuantitySpec::units(1.0);
    child.client_id = "tw#0";
    submit_order_record(s, child);
    // Only the first child is tied to schedule 0; the second has no algo_id and stays Submitted.
    s.orders[0].algo_id = 0;
    submit_order_record(s, child);  // an order of no schedule
    EXPECT_FALSE(cancel_twap(s, 3, 9));
    EXPECT_TRUE(cancel_twap(s, 0, 9));
    EXPECT_FALSE(s.twaps[0].active);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Canceled);
    EXPECT_EQ(s.orders[1].status, OrderStatus::Submitted);
    ASSERT_EQ(s.queued_events.size(), 1u);
    EXPECT_EQ(s.queued_events[0], KernelEvent::order_canceled(9, 0, std::string("tw#0")));
    EXPECT_FALSE(cancel_twap(s, 0, 9));  // inactive already
}

// With no positions and no id, the call succeeds and does nothing, while a named unknown id is
// refused. With an id, only that position changes. Without one, clearing the stop changes position
// 0 and leaves position 1 at 90.
TEST(ExitLevels, WithAndWithoutPositionId) {
    EngineState s;
    s.ledger.hedging = true;
    EXPECT_TRUE(set_exit_level(s, ExitLevel::Stop, 95.0, std::nullopt).ok());  // flat: nothing
    EXPECT_EQ(set_exit_level(s, ExitLevel::Target, 1.0, 3).error().message(), "unknown position id 3");
    for (uint64_t id : {0u, 1u}) {
        OpenPosition p;
        p.position_id = id;
        p.stop_price = 90.0;
        s.ledger.positions.push_back(p);
    }
    EXPECT_TRUE(set_exit_level(s, ExitLevel::Target, 120.0, 1).ok());
    EXPECT_TRUE(set_exit_level(s, ExitLevel::Stop, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(s.ledger.positions[0].stop_price, std::nullopt);
    EXPECT_EQ(s.ledger.positions[1].stop_price, 90.0);
    EXPECT_EQ(s.ledger.positions[1].target_price, 120.0);
    EXPECT_EQ(s.ledger.positions[0].target_price, std::nullopt);
}

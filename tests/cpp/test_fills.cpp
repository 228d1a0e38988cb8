// Order execution: the fill random generator, the limit and market fill models, the queue
// position model on prints, partial fills with ioc/fok, routing into the ledger with its
// gates, and the follow-ups of a completed fill (children, OCO siblings).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "execution/fill_random.hpp"
#include "execution/queue.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/fills.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/state.hpp"

using namespace tw;

namespace {

// A quiet NaN serves two roles below: the price of a market order filled at the basis, and a book
// level whose displayed size is unknown.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cash account without fees or slippage, so every price and cash figure is hand-checkable.
EngineState fresh() {
    EngineState s;
    s.settings.fees = 0.0;
    s.fee_model = FeeZero{};
    s.cash = 100000.0;
    // The ledger symbol matches the one spec_with_tick gives, so an instrument spec added later
    // describes the same symbol.
    s.ledger.symbol = "X";
    return s;
}

// Builds a cash instrument whose only varied field is the price increment; a tick of 0 is the case
// where slippage cannot move a price.
InstrumentSpec spec_with_tick(double tick) {
    InstrumentSpec spec;
    spec.symbol = "X";
    spec.kind = InstrumentKind::Cash{};
    spec.price_increment = tick;
    return spec;
}

// Arguments run open, high, low, close, volume, timestamp, while BarInput takes the timestamp
// first; volume defaults to 1000, so a print is never short of size unless a test asks for it.
BarInput bar(double o, double h, double l, double c, double v = 1000.0, int64_t ts = 0) {
    return BarInput{ts, o, h, l, c, v};
}

// Limit and trigger prices are fixed at 100 and the offset at 1, so every order kind parses from
// the same request; the parse must succeed, and the returned id is dereferenced unchecked.
uint64_t submit(EngineState& s, const char* side, const char* kind, std::optional<double> units,
                const char* client = "c", const char* tif = "gtc") {
    OrderRequest r;
    r.side = side;
    r.kind = kind;
    r.units = units;
    r.client_id = client;
    r.tif = tif;
    r.limit_price = 100.0;
    r.trigger_price = 100.0;
    r.offset = 1.0;
    auto id = parse_order_request(s, r);
    EXPECT_TRUE(id.ok());
    // Drops the events that parsing queued, so the state carries nothing left over from submission
    // into the execution under test.
    s.queued_events.clear();
    OrderRecord* o = s.find_order(*id);
    // Only a top-level order that is still Submitted is promoted to Accepted; an order with a
    // parent_id stays as parsed until its parent fills and releases it.
    if (o->status == OrderStatus::Submitted && !o->parent_id) o->status = OrderStatus::Accepted;
    return *id;
}

// Runs a single execute action at bar index idx (1 by default) and returns only the events it
// produced; passing a NaN price asks for a fill at the bar's basis.
std::vector<KernelEvent> exec(EngineState& s, uint64_t id, double price, const BarInput& b, uint64_t idx = 1) {
    std::vector<KernelEvent> ev;
    execute_order_action(s, idx, b, OrderAction::execute(id, price), ev);
    return ev;
}

// Projects events to their kinds so a whole sequence, order included, can be compared in one
// assertion.
std::vector<KernelEventKind> kinds(const std::vector<KernelEvent>& ev) {
    std::vector<KernelEventKind> k;
    for (const auto& e : ev) k.push_back(e.kind);
    return k;
}

using K = KernelEventKind;

// First outputs of SplitMix64 from state 0, as published with the generator.
constexpr uint64_t kSplitMix0[3] = {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL};
// Keeps the top 53 bits of a 64-bit output and divides by 2^53, giving a value in [0, 1);
// unit_draw is checked against this mapping.
double unit_of(uint64_t z) { return static_cast<double>(z >> 11) / 9007199254740992.0; }

}  // namespace

// Ties the engine's fill generator to the reference sequence from state 0, then shows unit_draw
// consumes that same sequence one output per call.
TEST(FillRandom, SplitMix64MatchesPublishedSequence) {
    uint64_t st = 0;
    for (uint64_t want : kSplitMix0) EXPECT_EQ(splitmix64_next(st), want);
    EngineState s = fresh();
    s.fill_rng_state = 0;
    EXPECT_DOUBLE_EQ(unit_draw(s.fill_rng_state), unit_of(kSplitMix0[0]));
    EXPECT_DOUBLE_EQ(unit_draw(s.fill_rng_state), unit_of(kSplitMix0[1]));
    EXPECT_GT(unit_of(kSplitMix0[0]), 0.5);  // the fixtures below rely on these two facts
    EXPECT_LT(unit_of(kSplitMix0[1]), 0.5);
}

// With no fill model configured, a limit fill happens at the matched price and the generator state
// is left exactly as seeded, so the seed has no effect on such runs.
TEST(FillModels, DefaultsNeverDraw) {
    EngineState s = fresh();
    s.fill_rng_state = 12345;
    const uint64_t lim = submit(s, "buy", "limit", 10.0);
    auto ev = exec(s, lim, 100.0, bar(101, 102, 99, 100));
    EXPECT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].price, 100.0);
    EXPECT_EQ(s.fill_rng_state, 12345u);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
}

// At probability 0.5 the first draw from seed 0 is above it and the second below, so the same
// order refuses on one step and fills on the next.
TEST(FillModels, LimitFillProbabilityIsSeededAndSilentOnRefusal) {
    EngineState s = fresh();
    s.settings.fill_prob_limit = 0.5;
    s.fill_rng_state = 0;
    const uint64_t lim = submit(s, "buy", "limit", 10.0);
    // First draw ~0.88 refuses silently: the order keeps working.
    EXPECT_TRUE(exec(s, lim, 100.0, bar(101, 102, 99, 100)).empty());
    EXPECT_EQ(s.orders[0].status, OrderStatus::Accepted);
    // One draw from state 0 leaves the state at the generator's increment, so each draw shows up
    // as one more increment added.
    EXPECT_EQ(s.fill_rng_state, 0x9E3779B97F4A7C15ULL);
    // Second draw ~0.43 fills at the matched price.
    auto ev = exec(s, lim, 100.0, bar(101, 102, 99, 100), 2);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].price, 100.0);

    // Probability 0: never fills, one draw per attempt.
    EngineState z = fresh();
    // Probability 0 refuses every time yet still draws on each attempt; three attempts add three
    // increments, with unsigned arithmetic wrapping modulo 2^64.
    z.settings.fill_prob_limit = 0.0;
    const uint64_t l2 = submit(z, "sell", "limit", 5.0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(exec(z, l2, 100.0, bar(99, 101, 98, 100)).empty());
    EXPECT_EQ(z.orders[0].status, OrderStatus::Accepted);
    EXPECT_EQ(z.fill_rng_state, 3 * 0x9E3779B97F4A7C15ULL);
}

// A stop-market fill slips one tick against the trader when the draw falls below the slippage
// probability: a buy at 100 with tick 0.05 fills at 100.05, a sell at 99.95.
TEST(FillModels, OneTickSlippageDraw) {
    struct Case {
        double prob;
        double tick;
        const char* side;
        double price;
        double want;
    };
    // With seed 0 the first draw is ~0.88.
    const Case cases[] = {
        {1.0, 0.05, "buy", 100.0, 100.05},
        {1.0, 0.05, "sell", 100.0, 99.95},
        {0.5, 0.05, "buy", 100.0, 100.0},  // draw above the probability
        {1.0, 0.0, "buy", 100.0, 100.0},   // no tick size on the instrument
    };
    // Each case starts from a fresh state at seed 0, so its single draw is the same value, about
    // 0.88, in every case.
    for (const auto& c : cases) {
        EngineState s = fresh();
        s.settings.fill_prob_slippage = c.prob;
        s.instrument = spec_with_tick(c.tick);
        s.fill_rng_state = 0;
        const uint64_t id = submit(s, c.side, "stop_market", 10.0);
        auto ev = exec(s, id, c.price, bar(100, 101, 99, 100));
        ASSERT_FALSE(ev.empty());
        EXPECT_DOUBLE_EQ(ev[0].price, c.want) << c.side << " " << c.prob << " " << c.tick;
        // One draw is consumed whether or not the price moves, including when the tick size is 0.
        EXPECT_EQ(s.fill_rng_state, 0x9E3779B97F4A7C15ULL);  // exactly one draw
    }
    // Without a spec the draw is still made, but the price stays.
    EngineState s = fresh();
    s.settings.fill_prob_slippage = 1.0;
    const uint64_t id = submit(s, "buy", "market_to_limit", 10.0);
    auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
    EXPECT_EQ(ev[0].price, 100.0);
    EXPECT_NE(s.fill_rng_state, 0u);
    // A market order at the basis (NaN price) never draws.
    EngineState m = fresh();
    m.settings.fill_prob_slippage = 1.0;
    m.instrument = spec_with_tick(0.05);
    const uint64_t mk = submit(m, "buy", "market", 10.0);
    auto mev = exec(m, mk, kNaN, bar(100, 101, 99, 100.5));
    EXPECT_EQ(mev[0].price, 100.5);
    EXPECT_EQ(m.fill_rng_state, 0u);
}

// Slippage probability 1 with a 0.05 tick would move a stop-market fill; here the fill stays at
// the triggered limit of 100 and no draw is made.
TEST(FillModels, TriggeredTouchAndTrailingLimitsUseTheLimitModels) {
    // Limit-if-touched and trailing stop-limit orders, once triggered, fill like a limit
    // order: no one-tick slippage beyond the limit, and the limit probability applies.
    for (const char* kind : {"limit_if_touched", "trailing_stop_limit", "stop_limit"}) {
        EngineState s = fresh();
        s.settings.fill_prob_slippage = 1.0;
        s.instrument = spec_with_tick(0.05);
        const uint64_t id = submit(s, "buy", kind, 10.0);
        // The trigger step is skipped by setting the status and triggered limit directly, so only
        // the fill model is exercised.
        s.orders[0].status = OrderStatus::Triggered;
        s.orders[0].triggered_limit = 100.0;
        auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
        ASSERT_FALSE(ev.empty()) << kind;
        EXPECT_EQ(ev[0].price, 100.0) << kind;
        EXPECT_EQ(s.fill_rng_state, 0u) << kind;

        EngineState z = fresh();
        z.settings.fill_prob_limit = 0.0;
        const uint64_t zid = submit(z, "buy", kind, 10.0);
        z.orders[0].status = OrderStatus::Triggered;
        // The second state sets no triggered limit; the empty result comes from the limit
        // probability of 0 refusing.
        EXPECT_TRUE(exec(z, zid, 100.0, bar(100, 101, 99, 100)).empty()) << kind;
    }
}

// A refused limit fill leaves a gtc order working, but an ioc or fok order has had its one
// chance: it is canceled, as when it does not match at all.
TEST(FillModels, RefusedLimitFillCancelsIocAndFokOrders) {
    // Each tif is run through both refusal paths below, and must give the same events and status
    // in each.
    const struct {
        const char* tif;
        std::vector<K> events;
        OrderStatus status;
    } cases[] = {
        {"gtc", {}, OrderStatus::Accepted},
        {"day", {}, OrderStatus::Accepted},
        {"ioc", {K::OrderCanceled}, OrderStatus::Canceled},
        {"fok", {K::OrderCanceled}, OrderStatus::Canceled},
    };
    for (const auto& c : cases) {
        // Probability model: the first draw from seed 0 (~0.88) refuses at 0.5.
        EngineState s = fresh();
        s.settings.fill_prob_limit = 0.5;
        const uint64_t id = submit(s, "buy", "limit", 10.0, "lim", c.tif);
        auto ev = exec(s, id, 100.0, bar(101, 102, 99, 100));
        EXPECT_EQ(kinds(ev), c.events) << c.tif;
        EXPECT_EQ(s.orders[0].status, c.status) << c.tif;
        EXPECT_TRUE(s.ledger.positions.empty());
        if (!ev.empty()) {
            EXPECT_EQ(ev[0].order_id, id);
            EXPECT_EQ(ev[0].client_id, "lim");
        }

        // Queue model: a print at the limit with 500 displayed ahead does not reach the order.
        EngineState q = fresh();
        q.settings.queue_fill_model = true;
        q.tick_step = true;
        const BookLevel bids[] = {{100.0, 500.0}};
        // Only bids are given; the ask range is begin to begin, so it is empty and the order's own
        // side holds 500 ahead at 100.
        q.depth = DepthBook::from_levels(std::begin(bids), std::end(bids), std::begin(bids), std::begin(bids), 0);
        const uint64_t qid = submit(q, "buy", "limit", 10.0, "lim", c.tif);
        // The bar is timestamp 0, all four prices at 100, and volume 200: a print of 200 at the
        // limit, which is less than the 500 ahead.
        auto qev = exec(q, qid, 100.0, BarInput{0, 100, 100, 100, 100, 200.0});
        EXPECT_EQ(kinds(qev), c.events) << c.tif;
        EXPECT_EQ(q.orders[0].status, c.status) << c.tif;
        // A canceled order leaves no queue position behind.
        EXPECT_EQ(q.queue_positions.count(qid), c.status == OrderStatus::Canceled ? 0u : 1u) << c.tif;
    }
}

// The fixture book has bids of 500 at 100 and 800 at 99.95 and an ask of 300 at 100.10; tick_step
// is set so each bar is treated as a single print.
class QueueModel : public ::testing::Test {
protected:
    EngineState s = fresh();
    void SetUp() override {
        s.settings.queue_fill_model = true;
        s.tick_step = true;
        const BookLevel bids[] = {{100.0, 500.0}, {99.95, 800.0}};
        const BookLevel asks[] = {{100.10, 300.0}};
        s.depth = DepthBook::from_levels(std::begin(bids), std::end(bids), std::begin(asks), std::end(asks), 0);
    }
    // Builds a one-price bar whose volume is the print size, and always executes at 100, the price
    // the tests' buy limits match.
    std::vector<KernelEvent> print(uint64_t id, double price, double size) {
        return exec(s, id, 100.0, BarInput{0, price, price, price, price, size});
    }
};

// Prints at the order's price accumulate in consumed: 300 then 200 make 500, and a fill needs
// consumed strictly above the 500 displayed ahead.
TEST_F(QueueModel, FillsOnceTheDisplayedSizeAheadHasTraded) {
    const uint64_t id = submit(s, "buy", "limit", 10.0);
    EXPECT_TRUE(print(id, 100.0, 300.0).empty());
    EXPECT_TRUE(print(id, 100.0, 200.0).empty());  // consumed 500 is not above 500
    ASSERT_EQ(s.queue_positions.count(id), 1u);
    EXPECT_EQ(s.queue_positions[id].consumed, 500.0);
    // A print at 100.2 is above a buy limit of 100, so it adds nothing to consumed.
    EXPECT_TRUE(print(id, 100.2, 50.0).empty());   // far side: nothing
    // One more unit at 100 brings consumed to 501, above 500, so the order fills and its queue
    // entry is removed.
    auto ev = print(id, 100.0, 1.0);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].price, 100.0);
    EXPECT_EQ(s.queue_positions.count(id), 0u);
}

TEST_F(QueueModel, ThroughPrintsAndImprovingLimits) {
    const uint64_t id = submit(s, "buy", "limit", 10.0);
    EXPECT_TRUE(print(id, 100.0, 10.0).empty());
    // A print below a buy limit proves the whole level traded, so the queue ahead no longer
    // matters and the fill is at the limit, 100, not at 99.95.
    auto ev = print(id, 99.95, 1.0);  // trades through: fills at once at the limit
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].price, 100.0);

    EngineState& st = s;
    st.ledger.positions.clear();
    st.ledger.hedging = true;
    // A buy above the best bid is first in line.
    auto r = OrderRequest{};
    r.side = "buy";
    r.kind = "limit";
    r.limit_price = 100.05;
    r.units = 5.0;
    // Parsed without the submit helper, so its status is left as parsed; a limit of 100.05 sits
    // above the best bid of 100, with nothing ahead, so a 1-unit print fills it.
    const uint64_t better = *parse_order_request(st, r);
    auto ev2 = exec(st, better, 100.05, BarInput{0, 100.05, 100.05, 100.05, 100.05, 1.0});
    ASSERT_FALSE(ev2.empty());
    EXPECT_EQ(ev2[0].price, 100.05);
}

// With limit probability 0, any fall-back to the probability model shows up as an empty result
// plus exactly one more increment on the generator state.
TEST_F(QueueModel, GivesWayToTheProbabilityModelWhenTheBookCannotPlaceTheOrder) {
    s.settings.fill_prob_limit = 0.0;  // a fall-back is visible as a silent refusal + a draw
    // A sell at 100.2 sits behind the best ask (100.10) at a price the book does not show.
    OrderRequest r;
    r.side = "sell";
    r.kind = "limit";
    r.limit_price = 100.2;
    r.units = 5.0;
    s.ledger.hedging = true;
    const uint64_t behind = *parse_order_request(s, r);
    // Executed through exec at 100.2 rather than print, whose price is fixed at 100.
    EXPECT_TRUE(exec(s, behind, 100.2, BarInput{0, 100.2, 100.2, 100.2, 100.2, 1.0}).empty());
    EXPECT_EQ(s.fill_rng_state, 0x9E3779B97F4A7C15ULL);
    // The fall-back records no queue position for the order.
    EXPECT_EQ(s.queue_positions.count(behind), 0u);

    // A NaN displayed size falls back too.
    const BookLevel bids[] = {{100.0, kNaN}};
    s.depth = DepthBook::from_levels(std::begin(bids), std::end(bids), std::begin(bids), std::begin(bids), 0);
    const uint64_t nan_level = submit(s, "buy", "limit", 10.0);
    EXPECT_TRUE(print(nan_level, 100.0, 1.0).empty());
    // The second fall-back brings the state to two increments.
    EXPECT_EQ(s.fill_rng_state, 2 * 0x9E3779B97F4A7C15ULL);

    // An empty side falls back.
    s.depth = DepthBook{};
    const uint64_t empty_side = submit(s, "buy", "limit", 10.0);
    EXPECT_TRUE(print(empty_side, 100.0, 1.0).empty());
    // An empty book is the third fall-back, so the state stands at three increments.
    EXPECT_EQ(s.fill_rng_state, 3 * 0x9E3779B97F4A7C15ULL);
}

// A print of 40 against an order of 100 with partial fills on: fok fills nothing and cancels, ioc
// fills 40 then cancels the rest, gtc fills 40 and keeps working.
TEST(PartialFills, IocFokAndGtcOnAPrint) {
    struct Case {
        const char* tif;
        std::vector<K> events;
        OrderStatus status;
        double filled;
    };
    const Case cases[] = {
        {"fok", {K::OrderCanceled}, OrderStatus::Canceled, 0.0},
        {"ioc", {K::OrderFilled, K::Entered, K::OrderCanceled}, OrderStatus::Canceled, 40.0},
        {"gtc", {K::OrderFilled, K::Entered}, OrderStatus::PartiallyFilled, 40.0},
    };
    for (const auto& c : cases) {
        EngineState s = fresh();
        s.settings.partial_fills = true;
        s.tick_step = true;
        const uint64_t id = submit(s, "buy", "stop_market", 100.0, "p", c.tif);
        auto ev = exec(s, id, 100.0, BarInput{0, 100, 100, 100, 100, 40.0});
        EXPECT_EQ(kinds(ev), c.events) << c.tif;
        EXPECT_EQ(s.orders[0].status, c.status) << c.tif;
        EXPECT_EQ(s.orders[0].filled_qty, c.filled) << c.tif;
    }
    // The gtc rest fills on a later print, adding to the position it opened.
    EngineState s = fresh();
    s.settings.partial_fills = true;
    s.tick_step = true;
    const uint64_t id = submit(s, "buy", "stop_market", 100.0);
    exec(s, id, 100.0, BarInput{0, 100, 100, 100, 100, 40.0});
    // Bar index 2 marks a later step; the 500 print covers the remaining 60 in full.
    auto ev = exec(s, id, 102.0, BarInput{0, 102, 102, 102, 102, 500.0}, 2);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].size, 60.0);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
    ASSERT_EQ(s.ledger.positions.size(), 1u);
    EXPECT_EQ(s.ledger.positions[0].size, 100.0);
    // The position averages both fills: (40 × 100 + 60 × 102) / 100 = (4000 + 6120) / 100 = 101.2.
    EXPECT_DOUBLE_EQ(s.ledger.positions[0].entry_price, (40.0 * 100 + 60.0 * 102) / 100.0);
}

// Positions are opened straight through open_position rather than through an order, so a test
// starts from a known long without any order of its own.
class Routing : public ::testing::Test {
protected:
    EngineState s = fresh();
    void open_long(double size, double price) {
        auto out = open_position(s, 0, 0, 1, QuantitySpec::units(size), 0.0, price, 0.0, std::nullopt, std::nullopt);
        ASSERT_TRUE(out.opened());
    }
};

// On a netting ledger, a sell of 25 against a long of 10 only closes the 10; pnl is (110 - 100) ×
// 10 = 100 with fees at zero, and it lands in cash.
TEST_F(Routing, SellBeyondANettingLongClosesIt) {
    open_long(10.0, 100.0);
    const uint64_t id = submit(s, "sell", "stop_market", 25.0);
    auto ev = exec(s, id, 110.0, bar(110, 111, 109, 110));
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Exited}));
    EXPECT_EQ(ev[0].size, 10.0);
    EXPECT_EQ(ev[1].trade->exit_reason, ExitReason::Order);
    EXPECT_EQ(ev[1].trade->pnl, 100.0);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);  // requested min(25, 0 + 10)
    EXPECT_TRUE(s.ledger.positions.empty());
    EXPECT_EQ(s.cash, 100000.0 + 100.0);
}

// A sell of 4 against a long of 10 reduces the position rather than closing it: the trade covers 4
// and 6 remain open.
TEST_F(Routing, PartialReduceWithUnits) {
    open_long(10.0, 100.0);
    const uint64_t id = submit(s, "sell", "stop_market", 4.0);
    auto ev = exec(s, id, 105.0, bar(105, 106, 104, 105));
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Exited}));
    EXPECT_EQ(ev[1].trade->size, 4.0);
    EXPECT_EQ(s.ledger.positions.at(0).size, 6.0);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
}

TEST_F(Routing, RejectionsAndTheirCounting) {
    struct Case {
        const char* name;
        const char* side;
        std::optional<double> units;
        bool reduce_only;
        bool hedging;
        bool long_open;
        const char* reason;
        // counted is the expected rejected_entries: 1 for the position and size gates, 0 for
        // insufficient_capital, which is rejected without being counted.
        uint64_t counted;
    };
    const Case cases[] = {
        {"second buy while long", "buy", 5.0, false, false, true, "position_open", 1},
        {"no size while flat", "buy", std::nullopt, false, false, false, "invalid_qty", 1},
        {"reduce-only while flat", "sell", 5.0, true, false, false, "reduce_only", 1},
        {"reduce-only on hedging", "sell", 5.0, true, true, true, "reduce_only", 1},
        {"reduce-only on the position's side", "buy", 5.0, true, false, true, "reduce_only", 1},
        {"units beyond cash", "buy", 5000.0, false, false, false, "insufficient_capital", 0},
    };
    for (const auto& c : cases) {
        // The fixture state is reset per case, so counters and positions do not carry across
        // cases.
        s = fresh();
        s.ledger.hedging = c.hedging;
        if (c.long_open) open_long(10.0, 100.0);
        OrderRequest r;
        r.side = c.side;
        r.kind = "market_to_limit";
        r.units = c.units;
        r.reduce_only = c.reduce_only;
        // Parsed directly, so the status is left as parsed; the rejection still marks the last
        // order Rejected.
        const uint64_t id = *parse_order_request(s, r);
        auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderRejected})) << c.name;
        EXPECT_EQ(ev[0].reason, c.reason) << c.name;
        EXPECT_EQ(s.rejected_entries, c.counted) << c.name;
        EXPECT_EQ(s.orders.back().status, OrderStatus::Rejected) << c.name;
    }
}

// Cases stack conditions to fix the order of checks: margin call before drawdown halt before max
// positions.
TEST_F(Routing, OpeningGatesInOrder) {
    struct Case {
        bool margin_call, halt;
        std::optional<uint64_t> max_pos, portfolio_count;
        const char* reason;
    };
    const Case cases[] = {
        {true, true, 1, std::nullopt, "margin_call"},
        {false, true, 1, std::nullopt, "drawdown_halt"},
        {false, false, 1, 1, "max_positions"},
        {false, false, 1, 0, nullptr},  // the portfolio's count replaces the ledger's
    };
    for (const auto& c : cases) {
        s = fresh();
        s.margin_call = c.margin_call;
        s.drawdown_halt = c.halt;
        s.max_positions = c.max_pos;
        s.portfolio_open_count = c.portfolio_count;
        const uint64_t id = submit(s, "buy", "market_to_limit", 5.0);
        auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
        if (c.reason) {
            ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderRejected}));
            EXPECT_EQ(ev[0].reason, c.reason);
            EXPECT_EQ(s.rejected_entries, 1u);
        } else {
            EXPECT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
        }
    }
    // Hedging: the ledger's own count feeds the gate.
    s = fresh();
    s.ledger.hedging = true;
    s.max_positions = 1;
    open_long(1.0, 100.0);
    const uint64_t id = submit(s, "buy", "market_to_limit", 5.0);
    auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].reason, "max_positions");
}

// A fraction order sizes from cash: 0.5 × 10000 / 100 = 50 units, opened whole and recorded with
// the opening order's id.
TEST_F(Routing, FractionOrdersOpenTheirWholeComputedSize) {
    s.cash = 10000.0;
    OrderRequest r;
    r.side = "sell";
    r.kind = "market_to_limit";
    r.size_frac = 0.5;
    const uint64_t id = *parse_order_request(s, r);
    auto ev = exec(s, id, 100.0, bar(100, 101, 99, 100));
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].size, 50.0);
    EXPECT_EQ(ev[1].code, -1);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
    EXPECT_EQ(s.ledger.positions.at(0).opening_order_id, id);
}

// A parent with two children (a take-profit limit at 110 and a stop at 95) plus an unrelated buy
// limit placed in the parent's OCO group.
TEST(FillFollowUps, ParentFillReleasesChildrenThenCancelsOcoSiblings) {
    EngineState s = fresh();
    const uint64_t parent = submit(s, "buy", "market_to_limit", 10.0, "parent");
    OrderRequest child;
    child.side = "sell";
    child.kind = "limit";
    child.limit_price = 110.0;
    child.units = 10.0;
    child.parent_id = parent;
    child.client_id = "tp";
    const uint64_t tp = *parse_order_request(s, child);
    child.kind = "stop_market";
    child.trigger_price = 95.0;
    child.client_id = "sl";
    const uint64_t sl = *parse_order_request(s, child);
    const uint64_t sibling = submit(s, "buy", "limit", 5.0, "sib");
    // Orders are indexed by creation: 0 is the parent, 1 and 2 the children, 3 the sibling.
    s.orders[0].oco_group = 1;
    s.orders[3].oco_group = 1;
    // Clears the events queued while parsing the children, which submit does not clear for them.
    s.queued_events.clear();

    auto ev = exec(s, parent, 100.0, bar(100, 101, 99, 100));
    // The parent fill is reported first, then each child is accepted in creation order, and only
    // then is the OCO sibling canceled.
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered, K::OrderAccepted, K::OrderAccepted,
                                         K::OrderCanceled}));
    EXPECT_EQ(ev[2].order_id, tp);
    EXPECT_EQ(ev[3].order_id, sl);
    EXPECT_EQ(ev[4].order_id, sibling);
    EXPECT_EQ(s.orders[1].status, OrderStatus::Accepted);
    EXPECT_EQ(s.orders[3].status, OrderStatus::Canceled);

    // A canceled OCO sibling that was matched on the same step does not fill afterwards.
    EXPECT_TRUE(exec(s, sibling, 100.0, bar(100, 101, 99, 100)).empty());
    EXPECT_EQ(s.orders[3].filled_qty, 0.0);
}

// Triggered, expired, canceled and rejected actions only emit events; an execute for an unknown id
// emits nothing, while a cancel for an unknown id is still reported.
TEST(FillReports, ReportingActionsAndUnknownIds) {
    EngineState s = fresh();
    const uint64_t id = submit(s, "buy", "limit", 10.0, "me");
    std::vector<KernelEvent> ev;
    execute_order_action(s, 4, bar(1, 1, 1, 1), OrderAction::triggered(id), ev);
    execute_order_action(s, 4, bar(1, 1, 1, 1), OrderAction::expired(id), ev);
    execute_order_action(s, 4, bar(1, 1, 1, 1), OrderAction::canceled(99), ev);
    execute_order_action(s, 4, bar(1, 1, 1, 1), OrderAction::rejected(id, "post_only"), ev);
    execute_order_action(s, 4, bar(1, 1, 1, 1), OrderAction::execute(99, 1.0), ev);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderTriggered, K::OrderExpired, K::OrderCanceled, K::OrderRejected}));
    EXPECT_EQ(ev[0].client_id, std::optional<std::string>("me"));
    // The unknown id 99 has no order to read from, so its client id is reported as an empty
    // string.
    EXPECT_EQ(ev[2].client_id, std::optional<std::string>(""));
    EXPECT_EQ(ev[3].reason, "post_only");
    // The step has set the statuses; reporting changes nothing.
    EXPECT_EQ(s.orders[0].status, OrderStatus::Accepted);
}

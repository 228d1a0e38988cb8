// The fill models on their own narrow inputs: the fill generator, the limit fill probability,
// the one-tick slip and the queue position on prints.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "data/book.hpp"
#include "execution/fill_probability.hpp"
#include "execution/fill_random.hpp"
#include "execution/queue.hpp"
#include "execution/tick_slip.hpp"

using namespace tw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kStep = 0x9E3779B97F4A7C15ULL;  // the generator's increment: one draw from 0

// From state 0 the first draws are ~0.88 and ~0.43 (the generator test pins the sequence).
TEST(FillModelsOnTheirOwn, LimitFillProbability) {
    struct Case {
        double probability;
        uint64_t seed;
        bool fills;
        uint64_t state_after;
    };
    const Case cases[] = {
        {1.0, 0, true, 0},          // certain: no draw
        {1.5, 0, true, 0},          // above certainty: no draw
        {0.5, 0, false, kStep},     // draw ~0.88 refuses
        {0.5, kStep, true, 2 * kStep},  // draw ~0.43 fills
        {0.0, 0, false, kStep},     // never, and still one draw
    };
    for (const Case& c : cases) {
        uint64_t st = c.seed;
        EXPECT_EQ(limit_fill_drawn(c.probability, st), c.fills) << c.probability << " " << c.seed;
        EXPECT_EQ(st, c.state_after) << c.probability << " " << c.seed;
    }
}

TEST(FillModelsOnTheirOwn, OneTickSlip) {
    struct Case {
        double price;
        OrderSide side;
        double probability;
        double tick;
        double want;
        uint64_t state_after;
    };
    const Case cases[] = {
        {100.0, OrderSide::Buy, 1.0, 0.05, 100.05, kStep},
        {100.0, OrderSide::Sell, 1.0, 0.05, 99.95, kStep},
        {100.0, OrderSide::Buy, 0.5, 0.05, 100.0, kStep},  // draw ~0.88 above the probability
        {100.0, OrderSide::Buy, 1.0, 0.0, 100.0, kStep},   // no tick: the draw is made, the price stays
        {100.0, OrderSide::Buy, 0.0, 0.05, 100.0, 0},      // probability 0: no draw
        {kNaN, OrderSide::Buy, 1.0, 0.05, kNaN, 0},        // the basis, priced later: no draw
    };
    for (const Case& c : cases) {
        uint64_t st = 0;
        const double got = one_tick_slip(c.price, c.side, c.probability, c.tick, st);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_DOUBLE_EQ(got, c.want) << c.probability << " " << c.tick;
        }
        EXPECT_EQ(st, c.state_after) << c.probability << " " << c.tick;
    }
}

DepthBook book(std::vector<BookLevel> bids, std::vector<BookLevel> asks) {
    return DepthBook::from_levels(bids.begin(), bids.end(), asks.begin(), asks.end(), 0);
}

using Q = QueueOutcome::Kind;

struct Print {
    double price;
    double size;
    Q outcome;
    std::optional<double> consumed;  // the entry afterwards; none: no entry
};

TEST(FillModelsOnTheirOwn, QueuePositionOnPrints) {
    struct Case {
        const char* name;
        OrderSide side;
        double limit;
        DepthBook depth;
        std::vector<Print> prints;
    };
    const DepthBook bids_100 = book({{100.0, 500.0}, {99.95, 800.0}}, {{100.10, 300.0}});
    const Case cases[] = {
        {"behind 500 displayed",
         OrderSide::Buy,
         100.0,
         bids_100,
         {{100.0, 300.0, Q::Wait, 300.0},
          {100.0, 200.0, Q::Wait, 500.0},  // 500 is not above 500
          {100.2, 50.0, Q::Wait, 500.0},   // far side: nothing
          {100.0, 1.0, Q::Fill, std::nullopt}}},
        {"a print through the limit", OrderSide::Buy, 100.0, bids_100, {{100.0, 10.0, Q::Wait, 10.0}, {99.95, 1.0, Q::Fill, std::nullopt}}},
        {"a buy above the best bid is first", OrderSide::Buy, 100.05, bids_100, {{100.05, 1.0, Q::Fill, std::nullopt}}},
        {"a sell behind the best ask at an undisplayed price", OrderSide::Sell, 100.2, bids_100, {{100.2, 1.0, Q::FallBack, std::nullopt}}},
        {"a sell below the best ask is first", OrderSide::Sell, 100.05, bids_100, {{100.05, 0.5, Q::Fill, std::nullopt}}},
        {"a NaN displayed size", OrderSide::Buy, 100.0, book({{100.0, kNaN}}, {}), {{100.0, 1.0, Q::FallBack, std::nullopt}}},
        {"an empty side", OrderSide::Buy, 100.0, DepthBook{}, {{100.0, 1.0, Q::FallBack, std::nullopt}}},
    };
    for (const Case& c : cases) {
        std::optional<QueueEntry> entry;
        for (size_t i = 0; i < c.prints.size(); ++i) {
            const Print& p = c.prints[i];
            EXPECT_EQ(queue_on_print(entry, c.depth, c.side, c.limit, p.price, p.size).kind, p.outcome) << c.name << " " << i;
            ASSERT_EQ(entry.has_value(), p.consumed.has_value()) << c.name << " " << i;
            if (entry) {
                EXPECT_EQ(entry->consumed, *p.consumed) << c.name << " " << i;
                EXPECT_EQ(entry->limit_price, c.limit) << c.name;
                EXPECT_EQ(entry->side, c.side) << c.name;
            }
        }
    }
}

TEST(FillModelsOnTheirOwn, QueueEntryOfAnotherLimitIsRemade) {
    const DepthBook depth = book({{100.0, 500.0}, {99.95, 800.0}}, {});
    std::optional<QueueEntry> entry = QueueEntry{500.0, 450.0, 100.0, OrderSide::Buy};
    EXPECT_EQ(queue_on_print(entry, depth, OrderSide::Buy, 99.95, 99.95, 100.0).kind, Q::Wait);
    EXPECT_EQ(entry, (QueueEntry{800.0, 100.0, 99.95, OrderSide::Buy}));
    // A fall-back leaves an old entry as it was.
    std::optional<QueueEntry> old = QueueEntry{500.0, 450.0, 100.0, OrderSide::Buy};
    EXPECT_EQ(queue_on_print(old, depth, OrderSide::Buy, 99.90, 99.90, 1.0).kind, Q::FallBack);
    EXPECT_EQ(old, (QueueEntry{500.0, 450.0, 100.0, OrderSide::Buy}));
}

}  // namespace

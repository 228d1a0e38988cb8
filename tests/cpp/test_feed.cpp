// The event feed: tick rows to trade and quote events, the depth snapshot rule, and the merge of
// attached data into one schedule with its tie-breaks and per-instrument entry numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "data/events.hpp"
#include "data/feed.hpp"

using namespace tw;

namespace {

// A quiet NaN fails every ordered comparison, so the cases below use it to show that a non-finite
// price, size or quantity is treated as absent rather than as positive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One tick row; unnamed columns are zero.
struct Row {
    // Aggregate initialisers fill these fields in declaration order, so {7, 100.0, 0.0, 0.0, -3.0,
    // 2.0, 55.0} means ts 7, ltp 100, buy -3, sell 2 and oi 55. Reordering the fields would
    // silently change every case in this file.
    int64_t ts = 0;
    double ltp = 0.0, bid = 0.0, ask = 0.0, buy = 0.0, sell = 0.0, oi = 0.0, ltq = 0.0, bid_qty = 0.0, ask_qty = 0.0;
};

// Turns rows into the column layout. Each row pushes exactly once onto every column, so all ten
// vectors share one length, which is the length rule tick_column_or_zeros enforces.
TickColumns columns(const std::vector<Row>& rows) {
    TickColumns c;
    for (const Row& r : rows) {
        c.timestamps.push_back(r.ts);
        c.ltp.push_back(r.ltp);
        c.bid.push_back(r.bid);
        c.ask.push_back(r.ask);
        c.buy_qty_delta.push_back(r.buy);
        c.sell_qty_delta.push_back(r.sell);
        c.oi.push_back(r.oi);
        c.ltq.push_back(r.ltq);
        c.bid_qty.push_back(r.bid_qty);
        c.ask_qty.push_back(r.ask_qty);
    }
    return c;
}

// Open, high, low and close all equal the close and the volume is 1, so whichever payload slot a
// test reads gives back the close.
OhlcvBar bar_at(int64_t ts, double close) { return OhlcvBar{ts, close, close, close, close, 1.0}; }

// Builds one bid level of size 1 at the given price and no asks. The bid price acts as a tag that
// tells snapshots apart after merging, for example 20.0 for the pushed book.
DepthBook book_at(int64_t ts, double bid) {
    const std::pair<double, double> bids[] = {{bid, 1.0}};
    return depth_snapshot(bids, {}, ts);
}

// (kind, instrument, ts, local_idx) of every entry, as text, e.g. "bar 0 @5 #2".
std::vector<std::string> order_of(const EventFeed& feed) {
    std::vector<std::string> out;
    for (const ScheduleEntry& e : feed.schedule) {
        // word_of maps the entry kind to its word through kScheduleKindWords, which gives texts
        // such as "trade 1 @3 #0" for the expected vectors to spell out.
        out.push_back(std::string(word_of(kScheduleKindWords, e.kind)) + " " + std::to_string(e.instrument) + " @" +
                      std::to_string(e.ts) + " #" + std::to_string(e.local_idx));
    }
    return out;
}

// Instruments are numbered 0..n-1 in the order add_instrument is called, and the tests index
// f.instruments by those numbers.
EventFeed feed_of(size_t instruments) {
    EventFeed f;
    for (size_t i = 0; i < instruments; ++i) f.add_instrument();
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tick rows

TEST(TickRows, TradeBeforeQuoteAndEachTestStrict) {
    struct Case {
        const char* name;
        Row row;
        std::vector<FeedKind> kinds;
    };
    // A trade needs ltp above zero, and a quote needs both bid and ask above zero. NaN fails
    // either test, and a one-sided quote yields nothing. When both events appear, the trade comes
    // first.
    const std::vector<Case> cases = {
        {"ltp 0 gives only a quote", {1, 0.0, 99.0, 101.0}, {FeedKind::Quote}},
        {"both", {1, 100.0, 99.0, 101.0}, {FeedKind::Trade, FeedKind::Quote}},
        {"negative ltp", {1, -1.0, 0.0, 0.0}, {}},
        {"NaN ltp", {1, kNaN, 99.0, 101.0}, {FeedKind::Quote}},
        {"NaN bid", {1, 100.0, kNaN, 101.0}, {FeedKind::Trade}},
        {"NaN ask", {1, 100.0, 99.0, kNaN}, {FeedKind::Trade}},
        {"one-sided quote", {1, 0.0, 99.0, 0.0}, {}},
    };
    for (const Case& c : cases) {
        // The call uses instrument 3 with trade stream 10 and quote stream 11. The loop checks
        // that each event carries its instrument and the stream id of its own kind.
        const auto events = ticks_to_feed_events(columns({c.row}), 3, 10, 11);
        std::vector<FeedKind> kinds;
        for (const FeedEvent& e : events) {
            kinds.push_back(e.kind);
            EXPECT_EQ(e.instrument, 3u) << c.name;
            EXPECT_EQ(e.stream, e.kind == FeedKind::Trade ? 10u : 11u) << c.name;
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
}

TEST(TickRows, TradeSizeFlowAndQuoteSizes) {
    // ltq 0: the size is |buy| + |sell| = 3 + 2, the flow |buy| - |sell| = 1.
    auto e = ticks_to_feed_events(columns({{7, 100.0, 0.0, 0.0, -3.0, 2.0, 55.0}}), 0, 0, 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ts, 7);
    // The trade payload is checked as price 100, size 5, flow 1, oi 55, then a zero slot.
    EXPECT_EQ(e[0].payload, (EventPayload{100.0, 5.0, 1.0, 55.0, 0.0}));
    // A given ltq wins; a NaN ltq does not.
    e = ticks_to_feed_events(columns({{7, 100.0, 0.0, 0.0, -3.0, 2.0, 0.0, 4.0}, {8, 100.0, 0.0, 0.0, 1.0, 1.0, 0.0, kNaN}}),
                             0, 0, 1);
    // The first row's ltq of 4 replaces the derived size. The second row's NaN ltq falls back to
    // |1| + |1| = 2.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].payload[1], 4.0);
    EXPECT_EQ(e[1].payload[1], 2.0);
    // bid_qty 0 shows NaN, ask_qty 7 shows 7; a NaN quantity shows NaN.
    e = ticks_to_feed_events(columns({{9, 0.0, 99.0, 101.0, 0, 0, 0, 0, 0.0, 7.0}, {9, 0.0, 99.0, 101.0, 0, 0, 0, 0, kNaN, 2.0}}),
                             0, 0, 1);
    ASSERT_EQ(e.size(), 2u);
    // The quote payload holds bid, ask, bid size and ask size. A zero or NaN size is reported as
    // NaN, while a positive size passes through unchanged.
    EXPECT_EQ(e[0].payload[0], 99.0);
    EXPECT_EQ(e[0].payload[1], 101.0);
    EXPECT_TRUE(std::isnan(e[0].payload[2]));
    EXPECT_EQ(e[0].payload[3], 7.0);
    EXPECT_TRUE(std::isnan(e[1].payload[2]));
}

// A missing column becomes n zeros. A supplied column must already have length n, so a one-element
// column for two rows is refused with the shared-length message.
TEST(TickRows, ColumnOrZeros) {
    EXPECT_EQ(*tick_column_or_zeros(3, std::nullopt), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(*tick_column_or_zeros(2, std::vector<double>{1.0, 2.0}), (std::vector<double>{1.0, 2.0}));
    auto bad = tick_column_or_zeros(2, std::vector<double>{1.0});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "all tick arrays must share one length");
}

// ---------------------------------------------------------------------------------------------
// Depth snapshots

TEST(DepthRule, KeepsPositivePricesInOrderAndAtMostFive) {
    // Only levels priced above zero are kept, so 0, -1 and NaN are dropped. The survivors keep
    // input order with no sorting (101 stays before 100), and unused slots stay zeroed.
    const std::pair<double, double> mixed[] = {{0.0, 5.0}, {101.0, 2.0}, {-1.0, 3.0}, {100.0, 1.0}, {kNaN, 4.0}};
    DepthBook b = depth_snapshot(mixed, {}, 42);
    EXPECT_EQ(b.ts, 42);
    EXPECT_EQ(b.bid_count, 2);
    EXPECT_EQ(b.bids[0], (BookLevel{101.0, 2.0}));
    EXPECT_EQ(b.bids[1], (BookLevel{100.0, 1.0}));
    EXPECT_EQ(b.bids[2], (BookLevel{0.0, 0.0}));
    EXPECT_EQ(b.ask_count, 0);

    std::vector<std::pair<double, double>> seven;
    for (int k = 1; k <= 7; ++k) seven.emplace_back(100.0 + k, -k);  // sizes are not checked
    // Seven asks at 101..107 with sizes -1..-7 are passed in. The snapshot keeps the first five,
    // so the fifth is 105 at -5, while depth_levels_from_pairs applies no cap.
    b = depth_snapshot({}, seven, 0);
    EXPECT_EQ(b.ask_count, 5);
    EXPECT_EQ(b.asks[4], (BookLevel{105.0, -5.0}));
    EXPECT_EQ(depth_levels_from_pairs(seven).size(), 7u);
}

TEST(DepthRule, MatricesWithDifferentLevelCountsPerSide) {
    // Matrices are given as {values, rows, columns}: two timestamps with three bid levels each.
    // Row 0 (100, 99, 0) keeps two levels. Row 1 (101, 0, 0) keeps one, and its size comes from
    // row 1 column 0 of the size matrix, which is 4.
    RowMajorMatrix bp{{100.0, 99.0, 0.0, 101.0, 0.0, 0.0}, 2, 3};
    RowMajorMatrix bs{{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 2, 3};
    // The ask side has seven levels per row against three on the bid side, so each side is read
    // with its own width. Prices run 102..108 and sizes 0..60; capping at five makes asks[4] equal
    // 106 at 40.
    RowMajorMatrix ap{{}, 2, 7}, as{{}, 2, 7};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 7; ++c) {
            ap.values.push_back(102.0 + c);
            as.values.push_back(10.0 * c);
        }
    }
    const int64_t ts[] = {5, 6};
    auto books = depth_snapshots(ts, bp, bs, ap, as);
    ASSERT_TRUE(books.ok());
    ASSERT_EQ(books->size(), 2u);
    EXPECT_EQ((*books)[0].bid_count, 2);
    EXPECT_EQ((*books)[1].bid_count, 1);
    EXPECT_EQ((*books)[1].bids[0], (BookLevel{101.0, 4.0}));
    EXPECT_EQ((*books)[1].ts, 6);
    EXPECT_EQ((*books)[0].ask_count, 5);
    EXPECT_EQ((*books)[0].asks[4], (BookLevel{106.0, 40.0}));

    // One timestamp for two matrix rows is refused. So is a size matrix whose width (2) differs
    // from its price matrix (3).
    const int64_t one[] = {5};
    EXPECT_EQ(depth_snapshots(one, bp, bs, ap, as).error().message(), "depth arrays must have one row per timestamp");
    RowMajorMatrix bs2{{1.0, 2.0, 3.0, 4.0}, 2, 2};
    EXPECT_EQ(depth_snapshots(ts, bp, bs2, ap, as).error().message(),
              "price and size arrays must have the same level count");
}

// ---------------------------------------------------------------------------------------------
// The merge

TEST(Merge, EmptyFeedSealsOnceToNothing) {
    // Sealing an empty feed still sets sealed. That flag turns any later build_event_feed call
    // into a no-op.
    EventFeed f = feed_of(2);
    build_event_feed(f);
    EXPECT_TRUE(f.sealed);
    EXPECT_TRUE(f.schedule.empty());
    f.instruments[0].bars = {bar_at(1, 1.0)};  // attached after the seal: a second seal ignores it
    build_event_feed(f);
    EXPECT_TRUE(f.schedule.empty());
}

TEST(Merge, TieBreaks) {
    // At one time: trade, quote, book, bar; within a kind the instrument (stream) order; within
    // a stream its own order, even where its time falls.
    EventFeed f = feed_of(2);
    // Instrument 0's rows are a quote-only row at 5 (ltp 0), a trade-only row at 5 (bid and ask 0)
    // and a trade at 4, so its trade stream reads 5 then 4.
    f.instruments[1].bars = {bar_at(5, 1.0), bar_at(5, 2.0)};
    f.instruments[0].bars = {bar_at(5, 3.0)};
    f.instruments[1].ticks = std::make_unique<TickColumns>(columns({{5, 100.0, 99.0, 101.0}}));
    f.instruments[0].ticks = std::make_unique<TickColumns>(columns({{5, 0.0, 99.0, 101.0}, {5, 100.0}, {4, 100.0}}));
    f.instruments[0].pending_depth = {book_at(5, 98.0)};
    build_event_feed(f);
    // Trade 0 @5 goes first. Its stream head then becomes @4, the smallest time, so that trade
    // follows before trade 1 @5. The #n counts each instrument's entries in schedule order across
    // all kinds, so instrument 0 runs #0 to #4.
    const std::vector<std::string> want = {
        "trade 0 @5 #0", "trade 0 @4 #1", "trade 1 @5 #0", "quote 0 @5 #2", "quote 1 @5 #1",
        "book 0 @5 #3",  "bar 0 @5 #4",   "bar 1 @5 #2",   "bar 1 @5 #3",
    };
    EXPECT_EQ(order_of(f), want);
    EXPECT_EQ(f.schedule[7].payload[3], 1.0);  // the first of instrument 1's two bars
    EXPECT_FALSE(f.instruments[0].ticks);     // released by the seal
    EXPECT_TRUE(f.instruments[1].bars.empty());
}

TEST(Merge, StreamsKeepTheirOwnOrderWhenTimestampsFall) {
    EventFeed f = feed_of(2);
    // Instrument 0's bars fall from 3 to 1, but only stream heads are compared. So bar 1 @2 goes
    // first, then instrument 0's bars 3, 1 and 2 in their own order, and bar 1 @4 last.
    f.instruments[0].bars = {bar_at(3, 1.0), bar_at(1, 2.0), bar_at(2, 3.0)};
    f.instruments[1].bars = {bar_at(2, 4.0), bar_at(4, 5.0)};
    build_event_feed(f);
    const std::vector<std::string> want = {"bar 1 @2 #0", "bar 0 @3 #0", "bar 0 @1 #1", "bar 0 @2 #2", "bar 1 @4 #1"};
    EXPECT_EQ(order_of(f), want);
}

TEST(Merge, TickInstrumentWithoutEventsStillTakesTwoStreams) {
    // Instrument 0's rows yield nothing; everything else keeps the order it has without them.
    const auto build = [](bool with_empty_ticks) {
        EventFeed f = feed_of(3);
        // Rows at ltp 0 and ltp -1 with no quote produce no events. The expected order and
        // numbering are the same with or without them, and instrument 0's book still takes #0.
        if (with_empty_ticks) f.instruments[0].ticks = std::make_unique<TickColumns>(columns({{1, 0.0}, {2, -1.0}}));
        f.instruments[1].ticks = std::make_unique<TickColumns>(columns({{2, 10.0, 9.0, 11.0}}));
        f.instruments[2].ticks = std::make_unique<TickColumns>(columns({{2, 20.0, 19.0, 21.0}}));
        f.instruments[2].pending_depth = {book_at(2, 18.0)};
        f.instruments[0].pending_depth = {book_at(2, 8.0)};
        f.instruments[1].bars = {bar_at(2, 10.0)};
        build_event_feed(f);
        return order_of(f);
    };
    // At one time, books follow trades and quotes and are ordered by instrument. That puts
    // instrument 0's book ahead of instrument 2's even though it was attached later.
    const std::vector<std::string> want = {"trade 1 @2 #0", "trade 2 @2 #0", "quote 1 @2 #1", "quote 2 @2 #1",
                                           "book 0 @2 #0",  "book 2 @2 #2",  "bar 1 @2 #2"};
    EXPECT_EQ(build(true), want);
    EXPECT_EQ(build(false), want);
}

TEST(Merge, BookPayloadsAfterAFirstSealMadeByAPush) {
    EventFeed f = feed_of(2);
    f.instruments[0].pending_depth = {book_at(1, 10.0), book_at(2, 11.0)};
    // Pushing onto an unsealed feed first seals it, merging instrument 0's two pending books. The
    // pushed book is then placed after them in the schedule despite its earlier time 0.
    push_depth(f, 1, book_at(0, 20.0));
    EXPECT_TRUE(f.sealed);
    EXPECT_TRUE(f.instruments[0].pending_depth.empty());
    ASSERT_EQ(f.depth.size(), 3u);
    EXPECT_EQ(f.depth[0].bids[0].price, 20.0);  // the pushed snapshot first
    const std::vector<std::string> want = {"book 0 @1 #0", "book 0 @2 #1", "book 1 @0 #0"};
    EXPECT_EQ(order_of(f), want);
    // Storage order in f.depth differs from schedule order, so each book entry reaches its
    // snapshot through the position carried in its payload. Matching timestamps show that every
    // position lands on its own book.
    for (const ScheduleEntry& e : f.schedule) {
        const DepthBook* b = f.depth_at(book_position(e.payload));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->ts, e.ts);
    }
    // A position past the three stored snapshots yields a null pointer.
    EXPECT_EQ(f.depth_at(3), nullptr);
}

TEST(Merge, PushesFollowTheMergeWhateverTheirTime) {
    EventFeed f = feed_of(2);
    f.instruments[0].bars = {bar_at(10, 1.0), bar_at(11, 2.0)};
    // An empty row appends nothing and does not seal.
    EXPECT_EQ(push_tick_row(f, 1, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0);
    EXPECT_FALSE(f.sealed);
    // A row that makes a trade and a quote returns 2 and seals the feed, merging the pending bars
    // first. Its events therefore land after bar @11 despite time 3, and the later bar push
    // follows them at time 1.
    EXPECT_EQ(push_tick_row(f, 1, 3, 100.0, 99.0, 101.0, 3.0, -2.0, 0.0, 0.0, 0.0, 7.0), 2);
    push_bar(f, 0, bar_at(1, 3.0));
    const std::vector<std::string> want = {"bar 0 @10 #0", "bar 0 @11 #1", "trade 1 @3 #0", "quote 1 @3 #1",
                                           "bar 0 @1 #2"};
    EXPECT_EQ(order_of(f), want);
    // The size is |3| + |-2| = 5 and the flow is |3| - |-2| = 1, the same rule as for rows
    // converted in bulk.
    EXPECT_EQ(f.schedule[2].payload, (EventPayload{100.0, 5.0, 1.0, 7.0, 0.0}));
}

// The merge against a plain reference: the stream whose head has the smallest (time, kind
// priority, stream id) goes next, found by a scan. Streams of random lengths and kinds, times on
// a coarse grid (many ties), some streams with falling times, some far apart (wide keys).
TEST(Merge, AgreesWithAPlainReference) {
    // A fixed-seed 64-bit linear congruential generator whose top bits, after a shift by 33, are
    // reduced modulo n. Every round, and any failure, therefore replays identically.
    uint64_t seed = 12345;
    const auto next = [&seed](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 40; ++round) {
        const size_t n = 1 + next(6);
        EventFeed f = feed_of(n);
        // Every fourth round starts times at INT64_MIN/2, and every fifth round allows jumps of
        // INT64_MAX/2. Using halves keeps t + far within int64 even when both apply.
        const int64_t origin = round % 4 == 3 ? INT64_MIN / 2 : 0;
        const int64_t far = round % 5 == 4 ? INT64_MAX / 2 : 0;
        for (size_t i = 0; i < n; ++i) {
            // About a quarter of instruments get falling streams, where a third of steps go back
            // by 0 to 2. Other steps move forward by 0 to 2, which makes ties common.
            const bool falling = next(4) == 0;
            int64_t t = origin;
            const auto time = [&] {
                t = falling && next(3) == 0 ? t - static_cast<int64_t>(next(3)) : t + static_cast<int64_t>(next(3));
                return next(50) == 0 ? t + far : t;
            };
            for (size_t k = next(8); k > 0; --k) f.instruments[i].bars.push_back(bar_at(time(), 1.0));
            if (next(2)) {
                std::vector<Row> rows;
                // ltp is 100 or 0 and bid is 99 or 0, so a row yields a trade, a quote, both or
                // nothing.
                for (size_t k = next(8); k > 0; --k)
                    rows.push_back(Row{time(), next(2) ? 100.0 : 0.0, next(3) ? 99.0 : 0.0, 101.0});
                f.instruments[i].ticks = std::make_unique<TickColumns>(columns(rows));
            }
            for (size_t k = next(3); k > 0; --k) f.instruments[i].pending_depth.push_back(book_at(time(), 1.0));
        }

        // The reference's streams, numbered as the merge numbers them.
        struct Ref {
            // Priorities 0 to 3 rank trade, quote, book and bar at equal time. Refs are pushed as
            // bars per instrument, then trade and quote per tick instrument, then books, so a
            // ref's index plays the role of its stream id.
            std::vector<std::pair<int64_t, std::string>> events;  // (time, text)
            int prio;
        };
        std::vector<Ref> refs;
        for (size_t i = 0; i < n; ++i) {
            Ref r{{}, 3};
            for (const OhlcvBar& b : f.instruments[i].bars) r.events.emplace_back(b.timestamp, "bar " + std::to_string(i));
            refs.push_back(r);
        }
        for (size_t i = 0; i < n; ++i) {
            if (!f.instruments[i].ticks) continue;
            Ref trades{{}, 0}, quotes{{}, 1};
            for (const FeedEvent& e : ticks_to_feed_events(*f.instruments[i].ticks, 0, 0, 1))
                (e.kind == FeedKind::Trade ? trades : quotes)
                    .events.emplace_back(e.ts, (e.kind == FeedKind::Trade ? "trade " : "quote ") + std::to_string(i));
            refs.push_back(trades);
            refs.push_back(quotes);
        }
        for (size_t i = 0; i < n; ++i) {
            if (f.instruments[i].pending_depth.empty()) continue;
            Ref r{{}, 2};
            for (const DepthBook& b : f.instruments[i].pending_depth) r.events.emplace_back(b.ts, "book " + std::to_string(i));
            refs.push_back(r);
        }
        std::vector<std::string> want;
        std::vector<size_t> pos(refs.size(), 0);
        for (;;) {
            std::optional<size_t> best;
            for (size_t s = 0; s < refs.size(); ++s) {
                if (pos[s] >= refs[s].events.size()) continue;
                const auto key = std::make_pair(refs[s].events[pos[s]].first, refs[s].prio);
                // Strict less-than keeps the lowest index when (time, priority) ties fully, which
                // reproduces the stream-id tie-break.
                if (!best || key < std::make_pair(refs[*best].events[pos[*best]].first, refs[*best].prio)) best = s;
            }
            if (!best) break;
            // The reference text leaves out the #n entry number, and so does the text built from
            // the merge below.
            want.push_back(refs[*best].events[pos[*best]].second + " @" + std::to_string(refs[*best].events[pos[*best]].first));
            ++pos[*best];
        }

        // The merge runs only after the reference has read the bars, ticks and pending books,
        // because sealing releases or empties them.
        build_event_feed(f);
        std::vector<std::string> got;
        for (const ScheduleEntry& e : f.schedule)
            got.push_back(std::string(word_of(kScheduleKindWords, e.kind)) + " " + std::to_string(e.instrument) + " @" +
                          std::to_string(e.ts));
        ASSERT_EQ(got, want) << "round " << round;
    }
}

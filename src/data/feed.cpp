#include "data/feed.hpp"

#include <algorithm>
#include <utility>

#include "core/memory.hpp"

namespace tw {

const char* schedule_kind_text(ScheduleKind k) {
    switch (k) {
        case ScheduleKind::Bar:
            return "bar";
        case ScheduleKind::Trade:
            return "trade";
        case ScheduleKind::Quote:
            return "quote";
        case ScheduleKind::Book:
            return "book";
    }
    return "bar";
}

ScheduleKind schedule_kind_of(FeedKind k) {
    switch (k) {
        case FeedKind::Bar:
            return ScheduleKind::Bar;
        case FeedKind::Trade:
            return ScheduleKind::Trade;
        case FeedKind::Quote:
            return ScheduleKind::Quote;
        case FeedKind::Book:
            return ScheduleKind::Book;
    }
    return ScheduleKind::Bar;
}

// ---------------------------------------------------------------------------------------------
// Depth snapshots.

namespace {

// Adds a level to one side of a snapshot when its price is > 0 and the side has room.
void keep_level(std::array<BookLevel, DepthBook::kMaxLevels>& side, uint8_t& count, double price, double size) {
    if (price > 0.0 && count < DepthBook::kMaxLevels) side[count++] = BookLevel{price, size};
}

}  // namespace

std::vector<BookLevel> depth_levels_from_pairs(std::span<const std::pair<double, double>> pairs) {
    std::vector<BookLevel> out;
    for (const auto& [price, size] : pairs) {
        if (price > 0.0) out.push_back(BookLevel{price, size});
    }
    return out;
}

DepthBook depth_snapshot(std::span<const std::pair<double, double>> bids,
                         std::span<const std::pair<double, double>> asks, int64_t ts) {
    const std::vector<BookLevel> b = depth_levels_from_pairs(bids);
    const std::vector<BookLevel> a = depth_levels_from_pairs(asks);
    return DepthBook::from_levels(b.begin(), b.end(), a.begin(), a.end(), ts);
}

Result<std::vector<DepthBook>> depth_snapshots(std::span<const int64_t> timestamps, const RowMajorMatrix& bid_prices,
                                               const RowMajorMatrix& bid_sizes, const RowMajorMatrix& ask_prices,
                                               const RowMajorMatrix& ask_sizes) {
    const size_t n = timestamps.size();
    for (const RowMajorMatrix* m : {&bid_prices, &bid_sizes, &ask_prices, &ask_sizes}) {
        if (m->rows != n) return user_error("depth arrays must have one row per timestamp");
    }
    if (bid_prices.cols != bid_sizes.cols || ask_prices.cols != ask_sizes.cols)
        return user_error("price and size arrays must have the same level count");
    std::vector<DepthBook> out(n);
    for (size_t i = 0; i < n; ++i) {
        DepthBook& b = out[i];
        b.ts = timestamps[i];
        for (size_t j = 0; j < bid_prices.cols; ++j)
            keep_level(b.bids, b.bid_count, bid_prices.at(i, j), bid_sizes.at(i, j));
        for (size_t j = 0; j < ask_prices.cols; ++j)
            keep_level(b.asks, b.ask_count, ask_prices.at(i, j), ask_sizes.at(i, j));
    }
    return out;
}

Result<std::vector<OhlcvBar>> bars_from_columns(const BarColumns& c) {
    const size_t n = c.timestamps.size;
    if (c.open.size != n || c.high.size != n || c.low.size != n || c.close.size != n || c.volume.size != n)
        return user_error("all bar arrays must share one length");
    std::vector<OhlcvBar> bars(n);
    for (size_t i = 0; i < n; ++i)
        bars[i] = OhlcvBar{c.timestamps[i], c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]};
    return bars;
}

// ---------------------------------------------------------------------------------------------
// The feed.

uint32_t EventFeed::add_instrument() {
    instruments.emplace_back();
    return static_cast<uint32_t>(instruments.size() - 1);
}

void EventFeed::append(ScheduleKind kind, uint32_t instrument, int64_t ts, const EventPayload& payload) {
    uint64_t& counter = instruments[instrument].next_local_idx;
    schedule.push_back(ScheduleEntry{kind, instrument, ts, payload, counter});
    ++counter;
}

namespace {

// One stream of the merge, producing its events in order without materialising them: the bars
// of a bar store, the trades or the quotes of a tick conversion, or a run of stored snapshots.
class FeedStream {
public:
    static FeedStream bars(const std::vector<OhlcvBar>& bars, uint32_t instrument, uint32_t id) {
        FeedStream s(FeedKind::Bar, instrument, id);
        s.bars_ = bars.data();
        s.end_ = bars.size();
        return s;
    }
    // The events of `kind` among a tick conversion's events.
    static FeedStream ticks(const std::vector<FeedEvent>& events, FeedKind kind, uint32_t instrument, uint32_t id) {
        FeedStream s(kind, instrument, id);
        s.events_ = events.data();
        s.end_ = events.size();
        s.skip_other_kinds();
        return s;
    }
    // Snapshots [first, first + count) of the depth store.
    static FeedStream books(const std::vector<DepthBook>& store, size_t first, size_t count, uint32_t instrument,
                            uint32_t id) {
        FeedStream s(FeedKind::Book, instrument, id);
        s.books_ = store.data();
        s.pos_ = first;
        s.end_ = first + count;
        return s;
    }

    bool done() const { return pos_ >= end_; }
    FeedKind kind() const { return kind_; }
    uint32_t id() const { return id_; }

    int64_t ts() const {
        switch (kind_) {
            case FeedKind::Bar:
                return bars_[pos_].timestamp;
            case FeedKind::Book:
                return books_[pos_].ts;
            default:
                return events_[pos_].ts;
        }
    }

    // The event at the head, as the feed event it stands for.
    FeedEvent head() const {
        switch (kind_) {
            case FeedKind::Bar: {
                const OhlcvBar& b = bars_[pos_];
                return FeedEvent{kind_, b.timestamp, {b.open, b.high, b.low, b.close, b.volume}, instrument_, id_};
            }
            case FeedKind::Book:
                return FeedEvent{kind_, books_[pos_].ts, book_payload(pos_), instrument_, id_};
            default:
                return events_[pos_];
        }
    }

    void advance() {
        ++pos_;
        if (events_) skip_other_kinds();
    }

private:
    FeedStream(FeedKind kind, uint32_t instrument, uint32_t id) : kind_(kind), instrument_(instrument), id_(id) {}
    void skip_other_kinds() {
        while (pos_ < end_ && events_[pos_].kind != kind_) ++pos_;
    }

    const OhlcvBar* bars_ = nullptr;
    const FeedEvent* events_ = nullptr;
    const DepthBook* books_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    FeedKind kind_;
    uint32_t instrument_;
    uint32_t id_;
};

// Heap key of a stream's head: time, then kind priority and stream id in one word. Events of one
// stream are never in the heap together, so the position in the stream never decides.
struct HeadKey {
    int64_t ts;
    uint64_t rank;  // priority << 32 | stream id
    bool operator<(const HeadKey& o) const { return ts < o.ts || (ts == o.ts && rank < o.rank); }
    uint32_t stream() const { return static_cast<uint32_t>(rank); }
};

HeadKey key_of(const FeedStream& s) {
    return HeadKey{s.ts(), uint64_t{feed_kind_priority(s.kind())} << 32 | s.id()};
}

// A binary min-heap with a replace-the-top step: a stream that still has events takes its own
// place back with one sift instead of a pop and a push.
class HeadHeap {
public:
    explicit HeadHeap(std::vector<HeadKey> keys) : h_(std::move(keys)) {
        for (size_t i = h_.size() / 2; i-- > 0;) sift_down(i);
    }
    bool empty() const { return h_.empty(); }
    const HeadKey& top() const { return h_.front(); }
    void replace_top(const HeadKey& k) {
        h_.front() = k;
        sift_down(0);
    }
    void pop() {
        h_.front() = h_.back();
        h_.pop_back();
        if (!h_.empty()) sift_down(0);
    }

private:
    void sift_down(size_t i) {
        const size_t n = h_.size();
        const HeadKey k = h_[i];
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && h_[c + 1] < h_[c]) ++c;
            if (!(h_[c] < k)) break;
            h_[i] = h_[c];
            i = c;
        }
        h_[i] = k;
    }
    std::vector<HeadKey> h_;
};

}  // namespace

void build_event_feed(EventFeed& feed) {
    if (feed.sealed) return;
    const size_t n = feed.instruments.size();
    std::vector<FeedStream> streams;
    size_t total = 0;

    // Bar streams: ids 0 .. n - 1.
    for (size_t i = 0; i < n; ++i) {
        const auto& bars = feed.instruments[i].bars;
        streams.push_back(FeedStream::bars(bars, static_cast<uint32_t>(i), static_cast<uint32_t>(streams.size())));
        total += bars.size();
    }
    // Tick streams: a trade and a quote stream per instrument with ticks, even when empty.
    std::vector<std::vector<FeedEvent>> tick_events;
    tick_events.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const TickColumns* ticks = feed.instruments[i].ticks.get();
        if (!ticks) continue;
        const auto d = static_cast<uint32_t>(streams.size());
        tick_events.push_back(ticks_to_feed_events(*ticks, static_cast<uint32_t>(i), d, d + 1));
        const auto& events = tick_events.back();
        streams.push_back(FeedStream::ticks(events, FeedKind::Trade, static_cast<uint32_t>(i), d));
        streams.push_back(FeedStream::ticks(events, FeedKind::Quote, static_cast<uint32_t>(i), d + 1));
        total += events.size();
    }
    // Book streams: the pending snapshots move into the depth store, behind what it holds; the
    // streams read the store once every move is done.
    struct BookRun {
        uint32_t instrument;
        size_t first, count;
    };
    std::vector<BookRun> runs;
    for (size_t i = 0; i < n; ++i) {
        std::vector<DepthBook>& pending = feed.instruments[i].pending_depth;
        if (pending.empty()) continue;
        runs.push_back(BookRun{static_cast<uint32_t>(i), feed.depth.size(), pending.size()});
        feed.depth.insert(feed.depth.end(), pending.begin(), pending.end());
        std::vector<DepthBook>().swap(pending);
    }
    for (const BookRun& r : runs) {
        streams.push_back(FeedStream::books(feed.depth, r.first, r.count, r.instrument,
                                            static_cast<uint32_t>(streams.size())));
        total += r.count;
    }

    reserve_long(feed.schedule, feed.schedule.size() + total);
    std::vector<HeadKey> heads;
    for (const FeedStream& s : streams) {
        if (!s.done()) heads.push_back(key_of(s));
    }
    HeadHeap heap(std::move(heads));
    while (!heap.empty()) {
        FeedStream& s = streams[heap.top().stream()];
        const FeedEvent e = s.head();
        feed.append(schedule_kind_of(e.kind), e.instrument, e.ts, e.payload);
        s.advance();
        if (s.done()) {
            heap.pop();
        } else {
            heap.replace_top(key_of(s));
        }
    }

    for (FeedInstrument& fi : feed.instruments) {
        std::vector<OhlcvBar>().swap(fi.bars);
        fi.ticks.reset();
    }
    feed.sealed = true;
}

void push_bar(EventFeed& feed, uint32_t instrument, const OhlcvBar& bar) {
    build_event_feed(feed);
    feed.append(ScheduleKind::Bar, instrument, bar.timestamp, {bar.open, bar.high, bar.low, bar.close, bar.volume});
}

int push_tick_row(EventFeed& feed, uint32_t instrument, int64_t ts, double ltp, double bid, double ask,
                  double buy_qty_delta, double sell_qty_delta, double ltq, double bid_qty, double ask_qty, double oi) {
    int appended = 0;
    if (const auto t = tick_row_trade(ltp, ltq, buy_qty_delta, sell_qty_delta)) {
        build_event_feed(feed);
        feed.append(ScheduleKind::Trade, instrument, ts, trade_payload(*t, oi));
        ++appended;
    }
    if (const auto q = tick_row_quote(bid, ask, bid_qty, ask_qty)) {
        build_event_feed(feed);
        feed.append(ScheduleKind::Quote, instrument, ts, quote_payload(*q));
        ++appended;
    }
    return appended;
}

void push_depth(EventFeed& feed, uint32_t instrument, const DepthBook& snapshot) {
    const uint64_t position = feed.depth.size();
    feed.depth.push_back(snapshot);
    build_event_feed(feed);
    feed.append(ScheduleKind::Book, instrument, snapshot.ts, book_payload(position));
}

}  // namespace tw

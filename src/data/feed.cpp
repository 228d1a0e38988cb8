#include "data/feed.hpp"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "core/memory.hpp"

namespace tw {

namespace {
constexpr WordRows<ScheduleKind> kScheduleKinds = {
    {ScheduleKind::Bar, "bar"},
    {ScheduleKind::Trade, "trade"},
    {ScheduleKind::Quote, "quote"},
    {ScheduleKind::Book, "book"},
};
}  // namespace

constinit const EnumText<ScheduleKind> kScheduleKindWords{"schedule kind", kScheduleKinds};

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
    DepthBook b;
    b.ts = ts;
    for (const auto& [price, size] : bids) keep_level(b.bids, b.bid_count, price, size);
    for (const auto& [price, size] : asks) keep_level(b.asks, b.ask_count, price, size);
    return b;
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

namespace {

// One stream of the merge, read in place: the bars of a bar store, the trades or the quotes of a
// tick store (row by row, through the tick conversion), or a run of stored snapshots.
struct FeedStream {
    FeedKind kind = FeedKind::Bar;
    uint32_t instrument = 0;
    uint32_t id = 0;
    const OhlcvBar* bars = nullptr;
    const TickColumns* ticks = nullptr;
    const DepthBook* books = nullptr;
    size_t pos = 0;  // bars and rows: index; snapshots: position in the depth store
    size_t end = 0;
    uint64_t rank = 0;  // kind priority, then id: the key's tie-break below the time

    bool done() const { return pos >= end; }
    int64_t ts() const {
        switch (kind) {
            case FeedKind::Bar:
                return bars[pos].timestamp;
            case FeedKind::Book:
                return books[pos].ts;
            default:
                return ticks->timestamps[pos];
        }
    }
    // The time of the stream's last element (its last row for a tick stream).
    int64_t last_ts() const {
        switch (kind) {
            case FeedKind::Bar:
                return bars[end - 1].timestamp;
            case FeedKind::Book:
                return books[end - 1].ts;
            default:
                return ticks->timestamps[end - 1];
        }
    }
    // A tick stream stops only at rows that carry an event of its kind.
    void skip_rows_without_event() {
        if (!ticks) return;
        if (kind == FeedKind::Trade) {
            while (pos < end && !tick_trade_event(*ticks, pos, instrument, id)) ++pos;
        } else {
            while (pos < end && !tick_quote_event(*ticks, pos, instrument, id)) ++pos;
        }
    }
    void advance() {
        ++pos;
        skip_rows_without_event();
    }
    // The head as the schedule entry it stands for (its local_idx is the caller's).
    ScheduleEntry entry() const {
        switch (kind) {
            case FeedKind::Bar: {
                const OhlcvBar& b = bars[pos];
                return ScheduleEntry{ScheduleKind::Bar, instrument, b.timestamp,
                                     {b.open, b.high, b.low, b.close, b.volume}, 0};
            }
            case FeedKind::Book:
                return ScheduleEntry{ScheduleKind::Book, instrument, books[pos].ts, book_payload(pos), 0};
            case FeedKind::Trade:
                return ScheduleEntry{ScheduleKind::Trade, instrument, ticks->timestamps[pos],
                                     tick_trade_event(*ticks, pos, instrument, id)->payload, 0};
            case FeedKind::Quote:
                return ScheduleEntry{ScheduleKind::Quote, instrument, ticks->timestamps[pos],
                                     tick_quote_event(*ticks, pos, instrument, id)->payload, 0};
        }
        return ScheduleEntry{};
    }
};

// Writes one entry (one whole cache line) past the cache: the schedule is written once and read
// much later, so its lines need not be fetched first.
[[gnu::always_inline]] inline void write_entry(ScheduleEntry* dst, const ScheduleEntry& e) {
#if defined(__SSE2__)
    const auto* src = reinterpret_cast<const __m128i*>(&e);
    auto* out = reinterpret_cast<__m128i*>(dst);
    for (int k = 0; k < 4; ++k) _mm_stream_si128(out + k, _mm_loadu_si128(src + k));
#else
    *dst = e;
#endif
}

// Writes the stream's head into `dst` with its instrument's next local_idx, moves past it and
// gives the new head's time (none once the stream is done): one dispatch per entry.
[[gnu::always_inline]] inline std::optional<int64_t> emit_and_advance(FeedStream& s, ScheduleEntry* dst,
                                                                       uint64_t* counters) {
    switch (s.kind) {
        case FeedKind::Bar: {
            // Many bar streams advance side by side, more than the hardware follows on its own.
            __builtin_prefetch(s.bars + s.pos + 16);
            const OhlcvBar& b = s.bars[s.pos];
            write_entry(dst, ScheduleEntry{ScheduleKind::Bar, s.instrument, b.timestamp,
                                           {b.open, b.high, b.low, b.close, b.volume}, counters[s.instrument]++});
            if (++s.pos == s.end) return std::nullopt;
            return s.bars[s.pos].timestamp;
        }
        default: {
            ScheduleEntry e = s.entry();
            e.local_idx = counters[s.instrument]++;
            write_entry(dst, e);
            s.advance();
            if (s.done()) return std::nullopt;
            return s.ts();
        }
    }
}

// Merge keys: the time, then the stream's rank (kind priority, then stream id) below it. Events of
// one stream are never compared with each other, so their position never has to decide.
//
// Wide keys take any time: 128 bits, the time's sign bit flipped so that unsigned order is signed
// order.
struct WideKeys {
    using Key = unsigned __int128;
    static constexpr Key kExhausted = ~Key{0};
    bool fits(int64_t) const { return true; }
    Key operator()(int64_t ts, uint64_t rank) const {
        return Key{static_cast<uint64_t>(ts) ^ (uint64_t{1} << 63)} << 64 | rank;
    }
};
// Narrow keys fit one 64-bit word: the time's offset from the earliest time, shifted above the
// rank. They serve while every time lies in the span they were made for (a stream whose times
// fall below its first one may leave it).
struct NarrowKeys {
    using Key = uint64_t;
    static constexpr Key kExhausted = ~Key{0};
    int64_t lo = 0;
    int64_t hi = 0;
    unsigned shift = 0;
    bool fits(int64_t ts) const { return ts >= lo && ts <= hi; }
    Key operator()(int64_t ts, uint64_t rank) const {
        return (static_cast<uint64_t>(ts) - static_cast<uint64_t>(lo)) << shift | rank;
    }
};

// A tournament (winner) tree over the streams' head keys: each node holds the stream with the
// smaller key of its two children, the root the stream that goes next. A changed key is replayed
// up its leaf's path; many changed keys at once are cheaper to replay by rebuilding every match.
template <class Key>
class Tournament {
public:
    Tournament(std::vector<Key> keys, Key exhausted)
        : n_(std::bit_ceil(std::max<size_t>(keys.size(), 1))), keys_(std::move(keys)), win_(2 * n_) {
        keys_.resize(n_, exhausted);
        for (size_t leaf = 0; leaf < n_; ++leaf) win_[n_ + leaf] = static_cast<uint32_t>(leaf);
        rebuild();
    }
    size_t leaves() const { return n_; }
    uint32_t winner() const { return win_[1]; }
    Key winner_key() const { return keys_[win_[1]]; }
    // Keys are read and set directly; `replay` or `rebuild` brings the tree up to date.
    Key& key(size_t stream) { return keys_[stream]; }
    void replay(size_t stream) {
        for (size_t node = (n_ + stream) >> 1; node >= 1; node >>= 1) match(node);
    }
    void rebuild() {
        for (size_t node = n_ - 1; node >= 1; --node) match(node);
    }

private:
    void match(size_t node) {
        const uint32_t a = win_[2 * node], b = win_[2 * node + 1];
        win_[node] = keys_[b] < keys_[a] ? b : a;
    }

    size_t n_;
    std::vector<Key> keys_;
    std::vector<uint32_t> win_;  // [1, n_): match winners; [n_, 2 n_): the leaves themselves
};

// The k-way merge of the streams into the feed's schedule. False, with the schedule, the
// counters and the streams as they were, when a time falls outside what the keys can encode.
//
// Streams whose heads hold consecutive keys (bars of many instruments at one time, which differ
// only in the stream id) go out in one sweep: the next stream's head is next overall when its key
// is the immediate successor of the one just placed and no stream of the sweep has come back
// below it. The sweep's streams are replayed afterwards, or every match is rebuilt when that is
// cheaper.
template <class Keys>
bool merge_streams(std::vector<FeedStream>& streams, EventFeed& feed, size_t total, const Keys& keys) {
    using Key = typename Keys::Key;
    std::vector<Key> heads;
    heads.reserve(streams.size());
    for (const FeedStream& s : streams) {
        if (s.done()) {
            heads.push_back(Keys::kExhausted);
            continue;
        }
        if (!keys.fits(s.ts())) return false;
        heads.push_back(keys(s.ts(), s.rank));
    }
    const std::vector<FeedStream> start = streams;
    std::vector<uint64_t> counters;
    for (const FeedInstrument& fi : feed.instruments) counters.push_back(fi.next_local_idx);
    // Room for every entry, not written until each is placed.
    const size_t scheduled = feed.schedule.size();
    feed.schedule.resize(scheduled + total);
    ScheduleEntry* out = feed.schedule.data() + scheduled;

    Tournament<Key> t(std::move(heads), Keys::kExhausted);
    const size_t depth = static_cast<size_t>(std::bit_width(t.leaves()));
    const size_t count = streams.size();
    bool fits = true;
    while (fits && t.winner_key() != Keys::kExhausted) {
        const size_t first = t.winner();
        size_t cur = first;
        Key placed = t.winner_key();
        Key lowest_back = Keys::kExhausted;  // the smallest new key of the sweep's streams
        for (;;) {
            FeedStream& s = streams[cur];
            const std::optional<int64_t> next = emit_and_advance(s, out++, counters.data());
            Key k = Keys::kExhausted;
            if (next) {
                fits = keys.fits(*next);
                if (!fits) [[unlikely]]
                    break;
                k = keys(*next, s.rank);
            }
            t.key(cur) = k;
            lowest_back = std::min(lowest_back, k);
            const size_t c = cur + 1;
            if (c >= count || t.key(c) != placed + 1 || !(t.key(c) < lowest_back)) break;
            cur = c;
            placed = t.key(c);
        }
        const size_t swept = cur - first + 1;
        if (swept * depth < t.leaves()) {
            for (size_t st = first; st <= cur; ++st) t.replay(st);
        } else {
            t.rebuild();
        }
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed entries are visible before anything reads them
#endif
    if (!fits) {
        streams = start;
        feed.schedule.resize(scheduled);
        return false;
    }
    for (size_t i = 0; i < counters.size(); ++i) feed.instruments[i].next_local_idx = counters[i];
    return true;
}

}  // namespace

void build_event_feed(EventFeed& feed) {
    if (feed.sealed) return;
    const size_t n = feed.instruments.size();
    std::vector<FeedStream> streams;
    size_t total = 0;
    const auto add = [&](FeedStream s) {
        s.id = static_cast<uint32_t>(streams.size());
        s.skip_rows_without_event();
        streams.push_back(s);
    };

    // Bar streams: ids 0 .. n - 1.
    for (size_t i = 0; i < n; ++i) {
        const auto& bars = feed.instruments[i].bars;
        add(FeedStream{FeedKind::Bar, static_cast<uint32_t>(i), 0, bars.data(), nullptr, nullptr, 0, bars.size()});
        total += bars.size();
    }
    // Tick streams: a trade and a quote stream per instrument with ticks, even when empty. Each
    // reads the rows through the tick conversion (`ticks_to_feed_events` row by row), so nothing
    // is materialised.
    for (size_t i = 0; i < n; ++i) {
        const TickColumns* ticks = feed.instruments[i].ticks.get();
        if (!ticks) continue;
        for (FeedKind kind : {FeedKind::Trade, FeedKind::Quote}) {
            add(FeedStream{kind, static_cast<uint32_t>(i), 0, nullptr, ticks, nullptr, 0, ticks->size()});
        }
        for (size_t j = 0; j < ticks->size(); ++j) {
            total += tick_row_trade(ticks->ltp[j], ticks->ltq[j], 0.0, 0.0).has_value();
            total += tick_row_quote(ticks->bid[j], ticks->ask[j], 0.0, 0.0).has_value();
        }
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
        add(FeedStream{FeedKind::Book, r.instrument, 0, nullptr, nullptr, feed.depth.data(), r.first,
                       r.first + r.count});
        total += r.count;
    }

    // Narrow keys when the times and the stream ranks fit one word (the times are taken to ascend
    // in each stream; one that leaves the span sends the merge to wide keys), wide ones otherwise.
    const unsigned stream_bits = static_cast<unsigned>(std::bit_width(streams.size()));
    std::optional<int64_t> lo, hi;
    for (FeedStream& st : streams) {
        st.rank = uint64_t{feed_kind_priority(st.kind)} << stream_bits | st.id;
        if (st.done()) continue;
        const int64_t first = st.ts();
        const int64_t last = st.last_ts();
        lo = std::min(lo.value_or(first), std::min(first, last));
        hi = std::max(hi.value_or(first), std::max(first, last));
    }
    reserve_long(feed.schedule, feed.schedule.size() + total);
    populate_pages(feed.schedule.data() + feed.schedule.size(), total * sizeof(ScheduleEntry));
    NarrowKeys narrow{lo.value_or(0), hi.value_or(0), stream_bits + 2};
    const uint64_t span = static_cast<uint64_t>(narrow.hi) - static_cast<uint64_t>(narrow.lo);
    const bool narrow_fits = narrow.shift < 64 && span < (uint64_t{1} << (64 - narrow.shift)) - 1;
    if (!narrow_fits || !merge_streams(streams, feed, total, narrow)) merge_streams(streams, feed, total, WideKeys{});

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

// The event feed of a portfolio session: each instrument's attached market data (bars, ticks,
// depth snapshots), the session-wide depth store, and the one schedule that the seal merges the
// attached data into and live records are appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/arrays.hpp"
#include "core/memory.hpp"
#include "core/words.hpp"
#include "data/aggregate.hpp"
#include "data/book.hpp"
#include "data/events.hpp"

namespace tw {

// Kind of a schedule entry (numbered apart from `FeedKind`; the two map by name).
enum class ScheduleKind : uint8_t { Bar = 0, Trade = 1, Quote = 2, Book = 3 };

// "bar", "trade", "quote", "book".
extern const EnumText<ScheduleKind> kScheduleKindWords;
ScheduleKind schedule_kind_of(FeedKind k);

// One entry of the schedule: 64 bytes, one cache line. The instrument index (an add_instrument
// index, which the feed keeps below 2^32) shares the first word with the kind. No default member
// values: the seal sizes the schedule without writing it and then writes each entry once.
struct alignas(64) ScheduleEntry {
    ScheduleKind kind;
    uint32_t instrument;
    int64_t ts;
    EventPayload payload;
    uint64_t local_idx;  // this instrument's running entry number, over all kinds
};

using Schedule = std::vector<ScheduleEntry, NoInitAllocator<ScheduleEntry>>;

// ---------------------------------------------------------------------------------------------
// Depth snapshots.

// The levels with a price > 0 (zero, negative and NaN prices dropped), in the given order.
// Reached only from the tests: the snapshots apply the same test level by level, capped at five.
std::vector<BookLevel> depth_levels_from_pairs(std::span<const std::pair<double, double>> pairs);

// One snapshot: each side's levels with a price > 0, in the given order, the first five kept;
// sizes are neither checked nor sorted.
DepthBook depth_snapshot(std::span<const std::pair<double, double>> bids,
                         std::span<const std::pair<double, double>> asks, int64_t ts);

// The snapshots of depth matrices (one row per snapshot, one column per level; the bid and ask
// sides may have different level counts). Refusals, in this order: a matrix whose row count is
// not the number of timestamps ("depth arrays must have one row per timestamp"), a side whose
// price and size matrices differ in level count ("price and size arrays must have the same level
// count").
Result<std::vector<DepthBook>> depth_snapshots(std::span<const int64_t> timestamps, const RowMajorMatrix& bid_prices,
                                               const RowMajorMatrix& bid_sizes, const RowMajorMatrix& ask_prices,
                                               const RowMajorMatrix& ask_sizes);

// ---------------------------------------------------------------------------------------------
// Stores.

// The market data attached to one instrument and its entry counter.
struct FeedInstrument {
    std::vector<OhlcvBar> bars;                  // replaced whole by an attach
    std::unique_ptr<TickColumns> ticks;          // absent until attached
    std::vector<DepthBook> pending_depth;        // moved into the depth store by the seal
    uint64_t next_local_idx = 0;                 // never reset
};

// Bar columns as an attach reads them (views of the caller's arrays).
using BarColumns = OhlcvColumns;

// The bars of equally long columns; "all bar arrays must share one length" otherwise.
Result<std::vector<OhlcvBar>> bars_from_columns(const BarColumns& columns);

// Every instrument's stores, the session-wide depth store (every book payload is a position in
// it), the schedule and the sealed flag.
struct EventFeed {
    std::vector<FeedInstrument> instruments;
    std::vector<DepthBook> depth;
    Schedule schedule;
    bool sealed = false;

    // Registers one more instrument; returns its index. An instrument index fits 32 bits
    // (`full()` says when no further one does).
    uint32_t add_instrument();
    bool full() const { return instruments.size() >= UINT32_MAX; }
    // The stored snapshot at a position, nullptr past the end.
    const DepthBook* depth_at(uint64_t position) const {
        return position < depth.size() ? &depth[position] : nullptr;
    }
    // Appends one entry with the instrument's next local_idx. Inline: the seal runs it per entry.
    void append(ScheduleKind kind, uint32_t instrument, int64_t ts, const EventPayload& payload) {
        uint64_t& counter = instruments[instrument].next_local_idx;
        schedule.emplace_back(kind, instrument, ts, payload, counter++);
    }
};

// Seals the feed: merges everything attached into the schedule, once; later calls do nothing.
// Streams are numbered as they are written: one bar stream per instrument (index order, empty
// ones included), a trade and a quote stream per instrument with ticks (even when they are
// empty), a book stream per instrument with pending snapshots. The merge key is (time,
// trade < quote < book < bar, stream, position in the stream): a stream keeps its own order
// even where its timestamps fall. The attached bars and ticks are released afterwards (nothing
// reads them again).
void build_event_feed(EventFeed& feed);

// Live records, appended at the tail behind everything merged (each seals first). A tick row
// appends its trade, then its quote; it returns how many entries it appended (0, 1 or 2) and
// leaves an unsealed feed unsealed when that is 0. A pushed snapshot takes its place in the depth
// store ahead of any pending snapshot its seal moves there.
void push_bar(EventFeed& feed, uint32_t instrument, const OhlcvBar& bar);
int push_tick_row(EventFeed& feed, uint32_t instrument, int64_t ts, double ltp, double bid, double ask,
                  double buy_qty_delta, double sell_qty_delta, double ltq, double bid_qty, double ask_qty, double oi);
void push_depth(EventFeed& feed, uint32_t instrument, const DepthBook& snapshot);

}  // namespace tw

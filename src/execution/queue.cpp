/*
 * Decides, one trade print at a time, whether a resting limit order fills, waits or falls back to
 * the probability model. The order's queue position lives in the caller's optional entry: a print
 * through the limit fills at once and drops the entry, and a print at the limit joins or advances
 * the queue.
 */
#include "execution/queue.hpp"

#include <cmath>

namespace tw {

QueueOutcome queue_on_print(std::optional<QueueEntry>& entry, const DepthBook& book, OrderSide side,
                            double limit, double print_price, double print_size) {
    const bool buy = side == OrderSide::Buy;
    const bool through = buy ? print_price < limit : print_price > limit;
    if (through) {
        entry.reset();
        return {QueueOutcome::Kind::Fill};
    }
    if (print_price != limit) return {QueueOutcome::Kind::Wait};  // far side of the limit

    // The displayed size on our side is the queue ahead; a limit that improves on the best price
    // sits alone, with nothing ahead.
    if (!entry || entry->limit_price != limit) {
        // Join the queue behind what the book displays at this price on our side.
        double ahead = 0.0;
        if (auto at = book.size_at(buy, limit)) {
            if (std::isnan(*at)) return {QueueOutcome::Kind::FallBack};
            ahead = *at;
        } else {
            auto best = buy ? book.best_bid() : book.best_ask();
            const bool improves = best && (buy ? limit > best->price : limit < best->price);
            if (!improves) return {QueueOutcome::Kind::FallBack};
        }
        entry = QueueEntry{ahead, 0.0, limit, side};
    }
    entry->consumed += print_size;
    // The test is strict: with 100 ahead, prints of 60 and 40 still wait, and the next one fills.
    if (entry->consumed > entry->queue_ahead) {
        entry.reset();
        return {QueueOutcome::Kind::Fill};
    }
    return {QueueOutcome::Kind::Wait};
}

}  // namespace tw

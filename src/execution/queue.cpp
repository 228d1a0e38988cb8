#include "execution/queue.hpp"

#include <cmath>

namespace tw {

QueueOutcome queue_on_print(EngineState& state, uint64_t order_id, OrderSide side, double limit,
                            double print_price, double print_size) {
    const bool buy = side == OrderSide::Buy;
    const bool through = buy ? print_price < limit : print_price > limit;
    if (through) {
        state.queue_positions.erase(order_id);
        return {QueueOutcome::Kind::Fill};
    }
    if (print_price != limit) return {QueueOutcome::Kind::Wait};  // far side of the limit

    auto it = state.queue_positions.find(order_id);
    if (it == state.queue_positions.end() || it->second.limit_price != limit) {
        // Join the queue behind what the book displays at this price on our side.
        const DepthBook& book = state.depth;
        double ahead = 0.0;
        if (auto at = book.size_at(buy, limit)) {
            if (std::isnan(*at)) return {QueueOutcome::Kind::FallBack};
            ahead = *at;
        } else {
            auto best = buy ? book.best_bid() : book.best_ask();
            const bool improves = best && (buy ? limit > best->price : limit < best->price);
            if (!improves) return {QueueOutcome::Kind::FallBack};
            ahead = 0.0;
        }
        QueueEntry entry{ahead, 0.0, limit, side};
        if (it == state.queue_positions.end()) {
            it = state.queue_positions.emplace(order_id, entry).first;
        } else {
            it->second = entry;
        }
    }
    it->second.consumed += print_size;
    if (it->second.consumed > it->second.queue_ahead) {
        state.queue_positions.erase(it);
        return {QueueOutcome::Kind::Fill};
    }
    return {QueueOutcome::Kind::Wait};
}

}  // namespace tw

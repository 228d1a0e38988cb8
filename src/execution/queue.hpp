// Queue-position fill model: a resting limit order fills on trade prints only once the size
// displayed ahead of it at its price has traded, or at once when a print trades through it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/types.hpp"
#include "data/book.hpp"

namespace tw {

// Queue position of a resting limit order, made when a print first trades at its price.
struct QueueEntry {
    double queue_ahead = 0.0;  // displayed size ahead of the order when the entry was made
    double consumed = 0.0;     // size traded at the limit since then
    double limit_price = 0.0;
    OrderSide side = OrderSide::Buy;
    bool operator==(const QueueEntry&) const = default;
};

struct QueueOutcome {
    enum class Kind : uint8_t {
        Fill = 0,      // fill at the order's limit price
        Wait = 1,      // keep working; nothing this print
        FallBack = 2,  // the book cannot place the order: use the probability model
    };
    Kind kind = Kind::Wait;
};

// Applies one print (price, size) to the queue position `entry` of a limit order with the given
// side and limit, against the displayed `book`. The entry is made when the order first meets a
// print at its limit (or its limit changed), advanced by every such print, and cleared when the
// order fills; a fall-back leaves it as it was.
QueueOutcome queue_on_print(std::optional<QueueEntry>& entry, const DepthBook& book, OrderSide side,
                            double limit, double print_price, double print_size);

}  // namespace tw

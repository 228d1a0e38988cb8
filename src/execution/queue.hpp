// Queue-position fill model: a resting limit order fills on trade prints only once the size
// displayed ahead of it at its price has traded, or at once when a print trades through it.
#pragma once

#include <cstdint>

#include "core/state.hpp"
#include "core/types.hpp"

namespace tw {

struct QueueOutcome {
    enum class Kind : uint8_t {
        Fill = 0,      // fill at the order's limit price
        Wait = 1,      // keep working; nothing this print
        FallBack = 2,  // the book cannot place the order: use the probability model
    };
    Kind kind = Kind::Wait;
};

// Applies one print (price, size) to the queue position of a limit order with the given side
// and limit. Makes, advances or removes the order's entry in the state's queue positions.
QueueOutcome queue_on_print(EngineState& state, uint64_t order_id, OrderSide side, double limit,
                            double print_price, double print_size);

}  // namespace tw

// Order execution: applies the per-bar matching's actions to the orders of one instrument,
// decides whether and at what price an order really fills (fill probability, one-tick
// slippage, queue position on trade prints, partial fills on prints), routes the fill into the
// ledger and records it on the order (children released, OCO siblings and ioc rests canceled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "core/types.hpp"

namespace tw {

// SplitMix64: advances `state` and returns the next 64-bit output.
uint64_t splitmix64_next(uint64_t& state);
// One draw in [0, 1) from the state's fill generator: (z >> 11) x 2^-53.
double fill_draw(EngineState& state);

// Applies one action to the order it names; events are appended to `events`. An Execute for
// an unknown or no longer working order does nothing; a reporting action for an unknown id
// still reports, with an empty client id. A limit fill that the probability or queue model
// refuses leaves the order working, except an ioc or fok order, which is canceled.
void execute_order_action(EngineState& state, uint64_t idx, const BarInput& bar,
                          const OrderAction& action, std::vector<KernelEvent>& events);

// Records one fill on an order: order_filled, then `follow_up`; on completion the children
// waiting for it are accepted and its OCO siblings canceled; an incomplete ioc is canceled.
void apply_fill(EngineState& state, uint64_t idx, uint64_t order_id, const std::string& client_id,
                KernelEvent follow_up, double fill_price, double fill_qty, double requested_qty,
                std::vector<KernelEvent>& events);

}  // namespace tw

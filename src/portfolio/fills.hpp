// Order execution: applies the per-bar matching's actions to the orders of one instrument, behind
// the kernel's entry gates (shared with the signal entries of the step).
// An execute action goes through three parts: the fill decision (queue position on prints,
// fill probability, one-tick slippage: the models of execution/), the route into the ledger
// (continue the position the order opened, open one, or reduce the open one) and a short fill
// path per route, which records the fill on the order (children released, OCO siblings and
// ioc rests canceled).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "portfolio/state.hpp"

namespace tw {

// What the max-positions gate holds against the limit. The two kinds of entry count differently
// without a portfolio count; both read it when a portfolio caller has set one.
enum class OpenCount : uint8_t {
    Portfolio,           // signal entries: 0 without it (a signal opens only on a flat ledger)
    PortfolioElseLedger  // order fills: this ledger's positions without it (a hedging ledger may hold some)
};

// The max-positions rule of every gate: a limit (held as none for 0, which means unlimited)
// reached by the open count.
inline bool max_positions_reached(const std::optional<uint64_t>& limit, uint64_t open) {
    return limit && open >= *limit;
}

// The kernel's entry gates, in their order; none when the entry may go ahead. The instrument's
// activation (inactive before it) is tested against `activation_at` when given: signal entries
// give their bar's time, order fills are not held back by it. Then the margin-call latch, the
// drawdown halt, and max_positions against the open count.
inline std::optional<RejectReason> entry_gate(const EngineState& state, OpenCount count,
                                              std::optional<int64_t> activation_at = std::nullopt) {
    if (activation_at && state.instrument && state.instrument->activation_ns &&
        *activation_at < *state.instrument->activation_ns)
        return RejectReason::Inactive;
    if (state.margin_call) return RejectReason::MarginCall;
    if (state.drawdown_halt) return RejectReason::DrawdownHalt;
    if (state.max_positions) {
        uint64_t open = state.portfolio_open_count.value_or(0);
        if (!state.portfolio_open_count && count == OpenCount::PortfolioElseLedger) open = state.ledger.positions.size();
        if (max_positions_reached(state.max_positions, open)) return RejectReason::MaxPositions;
    }
    return std::nullopt;
}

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

// Order book-keeping of one instrument: request validation, recording, acceptance,
// cancellation, rejection with their events, and the public view of an order.
//
// Only request validation returns user errors (raised in Python as ValueError); every other
// outcome is an event, appended to a given list or queued in the state for the next step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/instrument.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/state.hpp"

namespace tw {

// An order request as the sessions' submit_order receives it (their defaults included).
struct OrderRequest {
    std::string side;
    std::string kind;
    uint64_t submitted_idx = 0;
    int64_t submitted_ts = 0;
    std::string client_id;
    std::optional<double> units;
    std::optional<double> size_frac;
    std::optional<double> limit_price;
    std::optional<double> trigger_price;
    std::string tif = "gtc";
    std::optional<int64_t> expire_ns;
    std::optional<double> stop_price;
    std::optional<double> target_price;
    std::optional<double> offset;
    std::string offset_kind = "price";
    double limit_offset = 0.0;
    bool post_only = false;
    bool reduce_only = false;
    std::optional<uint64_t> parent_id;
};

// Validates a request (first failure wins) and records the order; returns its id. A refused
// request creates nothing and consumes no order id. Nothing relates the order to the state:
// an unknown parent, a reduce-only order while flat or a stop above the price are accepted.
Result<uint64_t> parse_order_request(EngineState& state, const OrderRequest& request);

// Trail distance of a trailing order; `kind_name` names the order kind in the messages.
Result<PriceOffset> resolve_trailing_offset(std::optional<double> offset,
                                            std::string_view kind_name,
                                            std::string_view offset_kind,
                                            const std::optional<InstrumentSpec>& instrument);

// "<kind> needs limit_price" / "<kind> needs trigger_price".
UserError needs_limit_price_error(std::string_view kind_name);
UserError needs_trigger_price_error(std::string_view kind_name);

// Records a validated order: the caller fills the request's fields (side, quantity, kind, tif
// and expiry, stop and target, submitted index and time, client id, post_only, reduce_only,
// parent); the order gets the next order id, status submitted, nothing filled and none of the
// working fields (algo id, OCO group, trailing reference, triggered limit). An order without a
// parent is accepted at once (queuing order_accepted) unless it is a market order working on
// the step path (tif other than at_open/at_close); a child waits for its parent. Returns the id.
uint64_t submit_order_record(EngineState& state, OrderRecord order);

// The working orders (submitted, accepted, triggered, partially filled), in submission order.
std::vector<const OrderRecord*> collect_open_orders(const std::vector<OrderRecord>& orders);

// Cancels a working order, queuing order_canceled; false (and no change) for an unknown or
// finished order.
bool cancel_order_by_id(EngineState& state, uint64_t idx, uint64_t order_id);

// Cancels a working order with the event appended to `events`, and forgets its queue position.
void cancel_order_internal(EngineState& state, uint64_t idx, uint64_t order_id,
                           std::vector<KernelEvent>& events);

// Cancels every working order in submission order, queuing order_canceled for each; returns
// their ids.
std::vector<uint64_t> cancel_all_open_orders(EngineState& state, uint64_t idx);

// A working order becomes rejected (a finished one stays as it is); order_rejected is
// appended in any case.
void reject_order(EngineState& state, std::vector<KernelEvent>& events, uint64_t idx,
                  uint64_t order_id, const std::string& client_id, std::string reason);

// The public view of an order, without fill data (the run adds that from its events).
OrderView order_view(const OrderRecord& order, const std::string& symbol);

}  // namespace tw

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
#include "core/words.hpp"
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

// The quantity of a request, refusing in this order: both given ("pass units or size_frac, not
// both"), units not > 0 ("units must be > 0"), size_frac not in (0, 1] ("size_frac must be in
// (0, 1]"); a NaN is refused like an out-of-range value. Neither given: no size (an order that
// closes the whole position).
Result<QuantitySpec> parse_quantity(std::optional<double> units, std::optional<double> size_frac);

// Validates a request (first failure wins) and records the order; returns its id. A refused word
// (side, kind, tif, offset kind) is shown quoted with escapes; the "needs" messages name the kind
// as it is. A refused
// request creates nothing and consumes no order id. Nothing relates the order to the state:
// an unknown parent, a reduce-only order while flat or a stop above the price are accepted.
Result<uint64_t> parse_order_request(EngineState& state, const OrderRequest& request);

// The unit a trailing offset is given in: "price", "bps" or "ticks" (price increments), exact.
enum class OffsetUnit : uint8_t { Price = 0, Bps = 1, Ticks = 2 };
extern const EnumWords<OffsetUnit> kOffsetUnitWords;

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
std::vector<const OrderRecord*> collect_open_orders(const OrderStore& orders);

// Replaces a working order's prices and quantity (none keeps it) when its kind takes them:
//   limit                                 limit_price, not trigger_price
//   stop_market, market_if_touched        trigger_price, not limit_price
//   stop_limit, limit_if_touched          both; trigger_price only until it has triggered
//   market, market_to_limit, trailing     nothing
// False, with nothing changed, for an unknown or finished order, a unit quantity at or below the
// quantity already filled, a kind that takes no change or a price it does not take; true
// otherwise (also when nothing was given). Filled quantity, status and time in force stay; no
// event.
bool modify_order(EngineState& state, uint64_t order_id, std::optional<QuantitySpec> quantity,
                  std::optional<double> limit_price, std::optional<double> trigger_price);

// Puts the listed orders, whatever their status, in one one-cancels-other group named by the
// smallest listed id (unknown ids count for the minimum and are skipped otherwise), replacing
// any earlier group. An empty list changes nothing.
void link_oco(EngineState& state, const std::vector<uint64_t>& order_ids);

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

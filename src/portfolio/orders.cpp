/*
 * Turns a user's order request into an order record and keeps the engine's orders afterwards:
 * submission, cancelling, rejecting, changing prices or size, linking one-cancels-other groups and
 * building views. `parse_order_request` checks the side, quantity, kind, time in force and
 * `post_only` in that order and returns the first error. Nothing in `EngineState` changes until
 * every check has passed; then `submit_order_record` gives the order its id and stores it. All of
 * these functions share the state's `orders`, `next_order_id`, `queue_positions` and event list;
 * cancels and rejects mark an order only while its status is live.
 */
#include "portfolio/orders.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace tw {

namespace {

// An owning copy of the view, so that `+` with a string literal can build an error message.
std::string text_of(std::string_view s) { return std::string(s); }

// Gtd needs `expire_ns`, and at_open/at_close need a market order. The caller's `is_market` is
// true only for the Market kind, so MarketToLimit cannot take an auction time in force.
Result<TimeInForce> parse_tif(const OrderRequest& r, bool is_market) {
    TW_ASSIGN_OR_RETURN(const TimeInForce tif, parse_word(kTimeInForceWords, r.tif));
    if (tif == TimeInForce::Gtd && !r.expire_ns) return user_error("gtd orders need expire_ns");
    if ((tif == TimeInForce::AtOpen || tif == TimeInForce::AtClose) && !is_market)
        return user_error("at_open/at_close apply to market orders");
    return tif;
}

// Maps the kind word to its variant and refuses a kind that lacks a price it needs. The trigger is
// checked before the limit, so a stop-limit with neither price reports the missing trigger_price.
// The prices themselves are not range-checked here.
Result<OrderKind> parse_kind(const EngineState& state, const OrderRequest& r) {
    using K = OrderKindTag;
    TW_ASSIGN_OR_RETURN(const K tag, parse_word(kOrderKindWords, r.kind));
    const std::string& k = r.kind;
    switch (tag) {
        case K::Market:
            return OrderKind{MarketOrder{}};
        case K::MarketToLimit:
            return OrderKind{MarketToLimitOrder{}};
        case K::Limit:
            if (!r.limit_price) return Err<UserError>{needs_limit_price_error(k)};
            return OrderKind{LimitOrder{*r.limit_price}};
        case K::StopMarket:
        case K::MarketIfTouched:
            if (!r.trigger_price) return Err<UserError>{needs_trigger_price_error(k)};
            if (tag == K::StopMarket) return OrderKind{StopMarketOrder{*r.trigger_price}};
            return OrderKind{MarketIfTouchedOrder{*r.trigger_price}};
        case K::StopLimit:
        case K::LimitIfTouched:
            if (!r.trigger_price) return Err<UserError>{needs_trigger_price_error(k)};
            if (!r.limit_price) return Err<UserError>{needs_limit_price_error(k)};
            if (tag == K::StopLimit) return OrderKind{StopLimitOrder{*r.trigger_price, *r.limit_price}};
            return OrderKind{LimitIfTouchedOrder{*r.trigger_price, *r.limit_price}};
        case K::TrailingStopMarket:
        case K::TrailingStopLimit: {
            TW_ASSIGN_OR_RETURN(const PriceOffset offset,
                                resolve_trailing_offset(r.offset, k, r.offset_kind, state.instrument));
            if (tag == K::TrailingStopMarket) return OrderKind{TrailingStopMarketOrder{offset}};
            // `limit_offset` is passed through as given, without the checks that `offset` gets.
            return OrderKind{TrailingStopLimitOrder{offset, r.limit_offset}};
        }
    }
    // Reached only if the parsed tag is outside the cases above, which cover every kind word.
    invariant_failed("order kind code out of range");
}

}  // namespace

// The message names the kind as the caller spelled it in the request.
UserError needs_limit_price_error(std::string_view kind_name) {
    return UserError{text_of(kind_name) + " needs limit_price"};
}

UserError needs_trigger_price_error(std::string_view kind_name) {
    return UserError{text_of(kind_name) + " needs trigger_price"};
}

namespace {
constexpr WordRows<OffsetUnit> kOffsetUnits = {
    {OffsetUnit::Price, "price"}, {OffsetUnit::Bps, "bps"}, {OffsetUnit::Ticks, "ticks"}};
}  // namespace

// Exact matching: an offset_kind that does not spell one of the three words is refused with the
// quoted message.
constinit const EnumWords<OffsetUnit> kOffsetUnitWords{
    {"offset unit", kOffsetUnits}, Match::Exact,
    RefuseWith{"offset_kind must be 'price', 'bps', or 'ticks', got ", Shown::Quoted}};

// Checks run in this order: offset present, offset positive, unit known. Ticks become a price
// offset, for example 3 ticks with a price_increment of 0.25 give a price offset of 0.75. Without
// an instrument, or with a nonpositive or NaN increment, ticks are refused.
Result<PriceOffset> resolve_trailing_offset(std::optional<double> offset,
                                            std::string_view kind_name,
                                            std::string_view offset_kind,
                                            const std::optional<InstrumentSpec>& instrument) {
    if (!offset) return user_error(text_of(kind_name) + " needs offset");
    // Written so that a NaN offset is refused like one at or below zero.
    if (!(*offset > 0.0)) return user_error("offset must be > 0");
    TW_ASSIGN_OR_RETURN(const OffsetUnit unit, parse_word(kOffsetUnitWords, offset_kind));
    switch (unit) {
        case OffsetUnit::Price:
            return PriceOffset::price(*offset);
        case OffsetUnit::Bps:
            return PriceOffset::bps(*offset);
        case OffsetUnit::Ticks:
            if (!instrument || !(instrument->price_increment > 0.0))
                return user_error("offset_kind='ticks' needs an instrument with price_increment");
            return PriceOffset::price(*offset * instrument->price_increment);
    }
    invariant_failed("offset unit code out of range");
}

Result<uint64_t> parse_order_request(EngineState& state, const OrderRequest& r) {
    TW_ASSIGN_OR_RETURN(const OrderSide side, parse_word(kOrderSideWords, r.side));

    // With neither units nor size_frac, the quantity is everything available.
    TW_ASSIGN_OR_RETURN(auto quantity, parse_quantity(r.units, r.size_frac));

    TW_ASSIGN_OR_RETURN(auto kind, parse_kind(state, r));
    // Only the plain Market kind counts here, both for the time in force check and for acceptance
    // at submission.
    const bool is_market = order_kind_tag(kind) == OrderKindTag::Market;

    TW_ASSIGN_OR_RETURN(auto tif, parse_tif(r, is_market));

    if (r.post_only && order_kind_tag(kind) != OrderKindTag::Limit)
        return user_error("post_only applies to limit orders");

    OrderRecord o;
    o.side = side;
    o.quantity = quantity;
    o.kind = std::move(kind);
    o.tif = tif;
    // A missing expiry is stored as 0.
    o.expire_ns = r.expire_ns.value_or(0);
    o.stop_price = r.stop_price;
    o.target_price = r.target_price;
    o.submitted_idx = r.submitted_idx;
    o.submitted_ts = r.submitted_ts;
    o.client_id = r.client_id;
    o.post_only = r.post_only;
    o.reduce_only = r.reduce_only;
    o.parent_id = r.parent_id;
    return submit_order_record(state, std::move(o));
}

// Resets the fields the engine manages, so a record passed in cannot bring stale algo, OCO,
// trailing or fill state with it. Ids come from a post-increment, so each submit takes the current
// `next_order_id` and the next submit gets one more.
uint64_t submit_order_record(EngineState& state, OrderRecord rec) {
    rec.order_id = state.next_order_id++;
    rec.algo_id.reset();
    rec.oco_group.reset();
    rec.trailing_ref.reset();
    rec.triggered_limit.reset();
    rec.worked = false;
    rec.filled_qty = 0.0;
    rec.status = OrderStatus::Submitted;

    // A market order on the step path is accepted by the step that executes it; a child by
    // its parent's fill.
    const bool market = order_kind_tag(rec.kind) == OrderKindTag::Market;
    const bool at_auction = rec.tif == TimeInForce::AtOpen || rec.tif == TimeInForce::AtClose;
    // A top-level limit or stop, or a market order at_open/at_close, is accepted at once and its
    // event queued. A plain market order, or any order with a parent, stays Submitted.
    if (!rec.parent_id && (!market || at_auction)) {
        rec.status = OrderStatus::Accepted;
        state.queued_events.push_back(
            KernelEvent::order_accepted(rec.submitted_idx, rec.order_id, rec.client_id));
    }
    // The id is read before `rec` is moved into the store.
    const uint64_t id = rec.order_id;
    state.orders.push_back(std::move(rec));
    return id;
}

std::vector<const OrderRecord*> collect_open_orders(const OrderStore& orders) {
    std::vector<const OrderRecord*> out;
    // `maybe_working` yields candidate positions; only those whose status is still live are
    // returned.
    for (size_t pos : orders.maybe_working()) {
        if (order_status_live(orders[pos].status)) out.push_back(&orders[pos]);
    }
    return out;
}

// Returns false for an unknown or no-longer-live order, so a repeated cancel queues no second
// event. The event goes to the state's queue, whereas `cancel_order_internal` appends it to the
// caller's list.
bool cancel_order_by_id(EngineState& state, uint64_t idx, uint64_t order_id) {
    OrderRecord* o = state.find_order(order_id);
    if (!o || !order_status_live(o->status)) return false;
    o->status = OrderStatus::Canceled;
    state.queue_positions.erase(order_id);
    state.queued_events.push_back(KernelEvent::order_canceled(idx, order_id, o->client_id));
    return true;
}

void cancel_order_internal(EngineState& state, uint64_t idx, uint64_t order_id,
                           std::vector<KernelEvent>& events) {
    OrderRecord* o = state.find_order(order_id);
    if (!o || !order_status_live(o->status)) return;
    o->status = OrderStatus::Canceled;
    events.push_back(KernelEvent::order_canceled(idx, order_id, o->client_id));
    state.queue_positions.erase(order_id);
}

// The ids are gathered first and then cancelled one by one through the id lookup. The returned
// list holds every order that was live when the call began.
std::vector<uint64_t> cancel_all_open_orders(EngineState& state, uint64_t idx) {
    std::vector<uint64_t> ids;
    for (const OrderRecord* o : collect_open_orders(state.orders)) ids.push_back(o->order_id);
    for (uint64_t id : ids) cancel_order_by_id(state, idx, id);
    return ids;
}

// The rejection event is always appended, even when the order is unknown or already finished; only
// a live order has its status changed and its queue position dropped.
void reject_order(EngineState& state, std::vector<KernelEvent>& events, uint64_t idx,
                  uint64_t order_id, const std::string& client_id, std::string reason) {
    OrderRecord* o = state.find_order(order_id);
    if (o && order_status_live(o->status)) {
        o->status = OrderStatus::Rejected;
        state.queue_positions.erase(order_id);
    }
    events.push_back(KernelEvent::order_rejected(idx, order_id, std::move(reason), client_id));
}

// size_frac must lie in (0, 1]: 1.0 passes, while 0 and 1.5 are refused.
Result<QuantitySpec> parse_quantity(std::optional<double> units, std::optional<double> size_frac) {
    // Refused unless strictly inside their range, so a NaN never passes.
    if (units && size_frac) return user_error("pass units or size_frac, not both");
    if (units) {
        if (!(*units > 0.0)) return user_error("units must be > 0");
        return QuantitySpec::units(*units);
    }
    if (size_frac) {
        if (!(*size_frac > 0.0 && *size_frac <= 1.0)) return user_error("size_frac must be in (0, 1]");
        return QuantitySpec::fraction(*size_frac);
    }
    return QuantitySpec::all_available();
}

// Returns false, changing nothing, for an unknown or finished order, a price the kind does not
// carry, a trigger change after triggering, or any change to market, market-to-limit or trailing
// orders, even a size-only change. A size in units must exceed the filled amount: with 3 filled, 3
// is refused and 4 accepted. Fractional sizes are not compared with the fill.
bool modify_order(EngineState& state, uint64_t order_id, std::optional<QuantitySpec> quantity,
                  std::optional<double> limit_price, std::optional<double> trigger_price) {
    OrderRecord* o = state.find_order(order_id);
    if (!o || !order_status_live(o->status)) return false;
    // A quantity at or below what has filled would leave the order partially filled for ever:
    // no later fill could complete it, nor cancel its one-cancels-other siblings.
    if (quantity && quantity->is_units() && !(quantity->value > o->filled_qty)) return false;
    const bool triggered = order_past_trigger(o->status);
    // Every check comes before the first change: a refused change leaves the order as it was.
    switch (order_kind_tag(o->kind)) {
        case OrderKindTag::Limit:
            if (trigger_price) return false;
            if (limit_price) std::get<LimitOrder>(o->kind).price = *limit_price;
            break;
        case OrderKindTag::StopMarket:
            if (limit_price) return false;
            if (trigger_price) std::get<StopMarketOrder>(o->kind).trigger = *trigger_price;
            break;
        case OrderKindTag::MarketIfTouched:
            if (limit_price) return false;
            if (trigger_price) std::get<MarketIfTouchedOrder>(o->kind).trigger = *trigger_price;
            break;
        case OrderKindTag::StopLimit: {
            if (trigger_price && triggered) return false;  // its trigger has done its work
            auto& k = std::get<StopLimitOrder>(o->kind);
            if (limit_price) k.price = *limit_price;
            if (trigger_price) k.trigger = *trigger_price;
            break;
        }
        case OrderKindTag::LimitIfTouched: {
            if (trigger_price && triggered) return false;
            auto& k = std::get<LimitIfTouchedOrder>(o->kind);
            if (limit_price) k.price = *limit_price;
            if (trigger_price) k.trigger = *trigger_price;
            break;
        }
        case OrderKindTag::Market:
        case OrderKindTag::MarketToLimit:
        case OrderKindTag::TrailingStopMarket:
        case OrderKindTag::TrailingStopLimit:
            return false;
    }
    // Applied only after the kind's checks have passed, so a refused price change never leaves a
    // new size behind.
    if (quantity) o->quantity = *quantity;
    return true;
}

// The group is the smallest id in the list, for example {7, 4, 9} gives group 4. Unknown ids are
// skipped, and any group a listed order already had is replaced.
void link_oco(EngineState& state, const std::vector<uint64_t>& order_ids) {
    if (order_ids.empty()) return;
    const uint64_t group = *std::min_element(order_ids.begin(), order_ids.end());
    for (uint64_t id : order_ids) {
        if (OrderRecord* o = state.find_order(id)) o->oco_group = group;
    }
}

OrderView order_view(const OrderRecord& o, const std::string& symbol) {
    OrderView v;
    v.id = o.order_id;
    v.client_id = o.client_id;
    v.symbol = symbol;
    v.side = word_of(kOrderSideWords, o.side);
    v.kind = word_of(kOrderKindWords, order_kind_tag(o.kind));
    v.tif = word_of(kTimeInForceWords, o.tif);
    v.status = word_of(kOrderStatusWords, o.status);
    v.submitted_idx = o.submitted_idx;
    v.submitted_ts = o.submitted_ts;
    // Requested quantity is filled in only for sizes in units; fractional and all-available sizes
    // leave it at its default.
    if (o.quantity.is_units()) v.requested_qty = o.quantity.value;
    v.filled_qty = o.filled_qty;
    v.fill_slices = 0;
    v.limit_price = order_kind_limit_price(o.kind);
    v.trigger_price = order_kind_trigger_price(o.kind);
    v.parent_id = o.parent_id;
    v.oco_group = o.oco_group;
    return v;
}

}  // namespace tw

#include "portfolio/fills.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "execution/fill_probability.hpp"
#include "execution/queue.hpp"
#include "execution/tick_slip.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"

namespace tw {

namespace {

// The limit of an order that fills by the limit models: a plain limit, or a stop-limit,
// limit-if-touched or trailing stop-limit order once triggered.
std::optional<double> limit_like_price(const OrderRecord& o, const BarInput& bar) {
    if (const auto* k = std::get_if<LimitOrder>(&o.kind)) return k->price;
    if (!order_past_trigger(o.status)) return std::nullopt;
    if (const auto* k = std::get_if<StopLimitOrder>(&o.kind)) return k->price;
    if (const auto* k = std::get_if<LimitIfTouchedOrder>(&o.kind)) return k->price;
    if (std::holds_alternative<TrailingStopLimitOrder>(o.kind))
        return o.triggered_limit.value_or(bar.close);
    return std::nullopt;
}

// The queue model on one print, with the order's entry taken from the state and put back.
QueueOutcome queue_step(EngineState& state, const OrderRecord& o, double limit, const BarInput& print) {
    auto& positions = state.queue_positions;
    const auto it = positions.find(o.order_id);
    std::optional<QueueEntry> entry;
    if (it != positions.end()) entry = it->second;
    const QueueOutcome q = queue_on_print(entry, state.depth, o.side, limit, print.close, print.volume);
    if (it != positions.end()) {
        if (entry) {
            it->second = *entry;
        } else {
            positions.erase(it);
        }
    } else if (entry) {
        positions.emplace(o.order_id, *entry);
    }
    return q;
}

// The fill decision: whether the order fills on this action, and at what price (NaN: the
// bar's basis). Limit-like orders go through the queue model on prints, falling back to the
// fill probability; every other order fills, possibly one tick worse.
std::optional<double> decide_fill(EngineState& state, const OrderRecord& o, double price, const BarInput& bar) {
    const std::optional<double> limit = limit_like_price(o, bar);
    if (!limit) {
        const double tick = state.instrument ? state.instrument->price_increment : 0.0;
        return one_tick_slip(price, o.side, state.settings.fill_prob_slippage, tick, state.fill_rng_state);
    }
    if (state.settings.queue_fill_model && state.tick_step) {
        const QueueOutcome q = queue_step(state, o, *limit, bar);
        if (q.kind == QueueOutcome::Kind::Fill) return *limit;
        if (q.kind == QueueOutcome::Kind::Wait) return std::nullopt;
    }
    if (!limit_fill_drawn(state.settings.fill_prob_limit, state.fill_rng_state)) return std::nullopt;
    return price;
}

const OpenPosition* position_opened_by(const EngineState& state, uint64_t order_id) {
    for (const auto& p : state.ledger.positions) {
        if (p.opening_order_id && *p.opening_order_id == order_id) return &p;
    }
    return nullptr;
}

// Where a fill goes in the ledger.
struct Route {
    enum class Kind : uint8_t { Continue, Open, Reduce, Refuse };
    Kind kind = Kind::Open;
    const OpenPosition* position = nullptr;  // Continue: the order's own; Reduce: the open one
    const char* refusal = nullptr;           // Refuse: the reject reason
};

Route route_fill(const EngineState& state, const OrderRecord& o, int8_t direction) {
    const OpenPosition* mine = position_opened_by(state, o.order_id);
    if (state.ledger.hedging) {
        if (o.reduce_only) return {Route::Kind::Refuse, nullptr, "reduce_only"};
        if (o.quantity.is_units() && mine) return {Route::Kind::Continue, mine, nullptr};
        return {};
    }
    const OpenPosition* open = state.ledger.positions.empty() ? nullptr : &state.ledger.positions.front();
    if (o.reduce_only || (open && open->direction != direction)) {
        // A reduce-only order on the position's own side would add to it, not reduce it.
        if (!open || open->direction == direction) return {Route::Kind::Refuse, nullptr, "reduce_only"};
        return {Route::Kind::Reduce, open, nullptr};
    }
    if (open && mine == open) {
        if (o.quantity.is_units()) return {Route::Kind::Continue, mine, nullptr};
        return {};
    }
    // A TWAP child adds to the position an earlier child of its schedule opened: the schedule
    // is one order sliced in time.
    if (open && o.algo_id && o.quantity.is_units() && open->opening_order_id) {
        const OrderRecord* opener = state.find_order(*open->opening_order_id);
        if (opener && opener->algo_id == o.algo_id) return {Route::Kind::Continue, open, nullptr};
    }
    if (open) return {Route::Kind::Refuse, nullptr, "position_open"};
    return {};
}

// One decided fill on its way through a fill path.
struct Fill {
    EngineState& state;
    uint64_t idx;
    const BarInput& bar;
    const OrderRecord& order;  // a copy: the paths change the order list's record
    double price;              // the decided price, the basis for a NaN
    int8_t direction;
    bool partial;  // limited by the print size
    std::vector<KernelEvent>& events;

    void reject(const char* reason) { reject_order(state, events, idx, order.order_id, order.client_id, reason); }
    // Rejections of the routing and opening gates count as refused entries.
    void reject_counted(const char* reason) {
        state.rejected_entries += 1;
        reject(reason);
    }
    // Cancels a fok order that cannot fill whole; true when it did.
    bool fok_cannot_fill(double qty, double wanted) {
        if (!(qty < wanted && order.tif == TimeInForce::Fok)) return false;
        cancel_order_internal(state, idx, order.order_id, events);
        return true;
    }
    // Quantity of a Units fill: what is left, limited by the print size under partial fills;
    // none when nothing is left or a fok order was canceled instead.
    std::optional<double> units_qty() {
        const double remaining = order.quantity.value - order.filled_qty;
        const double qty = partial ? std::fmin(remaining, bar.volume) : remaining;
        if (!(qty > 0.0) || fok_cannot_fill(qty, remaining)) return std::nullopt;
        return qty;
    }
    void record(KernelEvent follow_up, double fill_price, double fill_qty, double requested) {
        apply_fill(state, idx, order.order_id, order.client_id, std::move(follow_up), fill_price, fill_qty,
                   requested, events);
    }
};

// A Units order keeps filling the position it opened.
void continue_fill(Fill& f, uint64_t position_id) {
    const auto qty = f.units_qty();
    if (!qty) return;
    const OrderRecord& o = f.order;
    const AddOutcome add = add_to_position(f.state, position_id, f.bar.volume, f.price, *qty,
                                           o.stop_price.has_value(), o.target_price.has_value());
    if (!add.added) return f.reject_counted("unfillable");
    f.record(KernelEvent::entered(f.idx, f.direction, add.price, add.size), add.price, add.size, o.quantity.value);
}

// Opening, behind the entry gates.
void open_fill(Fill& f) {
    EngineState& state = f.state;
    const OrderRecord& o = f.order;
    if (auto reason = entry_gate(state, OpenCount::PortfolioElseLedger)) return f.reject_counted(word_of(kRejectReasonWords, *reason));
    if (o.quantity.is_all_available()) return f.reject_counted("invalid_qty");
    QuantitySpec qs = o.quantity;
    if (o.quantity.is_units()) {
        const auto qty = f.units_qty();
        if (!qty) return;
        qs = QuantitySpec::units(*qty);
    }
    const OpenOutcome out = open_position(state, f.idx, f.bar.ts, f.direction, qs, f.bar.volume, f.price,
                                          state.current_atr, o.stop_price, o.target_price);
    if (out.refused()) return f.reject(word_of(kRejectReasonWords, out.reason));
    if (!out.opened()) return f.reject_counted("unfillable");
    if (OpenPosition* p = state.ledger.find(out.position_id)) p->opening_order_id = o.order_id;
    const double requested = o.quantity.is_units() ? o.quantity.value : out.size;
    f.record(KernelEvent::entered(f.idx, out.direction, out.price, out.size), out.price, out.size, requested);
}

// Reducing or closing the open position.
void reduce_fill(Fill& f, uint64_t position_id, double position_size) {
    const OrderRecord& o = f.order;
    const double wanted = o.quantity.is_units() ? std::fmin(o.quantity.value - o.filled_qty, position_size)
                                                : position_size;
    const double qty = f.partial ? std::fmin(wanted, f.bar.volume) : wanted;
    if (!(qty > 0.0) || f.fok_cannot_fill(qty, wanted)) return;
    CloseOutcome out = reduce_position(f.state, f.idx, f.bar.ts, position_id, f.bar.volume, qty, f.price);
    if (!out.closed) return f.reject("unfillable");
    const double requested =
        o.quantity.is_units() ? std::fmin(o.quantity.value, o.filled_qty + position_size) : position_size;
    const double exit_price = out.trade.exit_price;
    const double exit_size = out.trade.size;
    f.record(KernelEvent::exited(f.idx, std::move(out.trade)), exit_price, exit_size, requested);
}

void report_action(uint64_t idx, const OrderAction& action, const OrderRecord* order,
                   std::vector<KernelEvent>& events) {
    std::string client = order ? order->client_id : std::string();
    switch (action.kind) {
        case OrderAction::Kind::Triggered:
            events.push_back(KernelEvent::order_triggered(idx, action.order_id, std::move(client)));
            return;
        case OrderAction::Kind::Expired:
            events.push_back(KernelEvent::order_expired(idx, action.order_id, std::move(client)));
            return;
        case OrderAction::Kind::Canceled:
            events.push_back(KernelEvent::order_canceled(idx, action.order_id, std::move(client)));
            return;
        case OrderAction::Kind::Rejected:
            events.push_back(KernelEvent::order_rejected(idx, action.order_id, action.reason, std::move(client)));
            return;
        case OrderAction::Kind::Execute:
            return;
    }
}

}  // namespace

void execute_order_action(EngineState& state, uint64_t idx, const BarInput& bar,
                          const OrderAction& action, std::vector<KernelEvent>& events) {
    const OrderRecord* found = state.find_order(action.order_id);
    if (action.kind != OrderAction::Kind::Execute) return report_action(idx, action, found, events);
    // An order finished earlier in the same step (an OCO sibling's fill, say) must not fill.
    if (!found || !order_status_live(found->status)) return;
    const OrderRecord o = *found;

    const std::optional<double> price = decide_fill(state, o, action.price, bar);
    if (!price) {
        // A fill the model refuses leaves the order working, silently; an ioc or fok order has
        // had its one chance and is canceled instead, as when it does not match at all.
        if (o.tif == TimeInForce::Ioc || o.tif == TimeInForce::Fok)
            cancel_order_internal(state, idx, o.order_id, events);
        return;
    }
    Fill f{state,
           idx,
           bar,
           o,
           std::isnan(*price) ? fill_price_basis(state.price_basis, bar) : *price,
           side_direction(o.side),
           state.settings.partial_fills && state.tick_step && bar.volume > 0.0,
           events};
    const Route route = route_fill(state, o, f.direction);
    switch (route.kind) {
        case Route::Kind::Refuse:
            return f.reject_counted(route.refusal);
        case Route::Kind::Continue:
            return continue_fill(f, route.position->position_id);
        case Route::Kind::Open:
            return open_fill(f);
        case Route::Kind::Reduce:
            return reduce_fill(f, route.position->position_id, route.position->size);
    }
}

void apply_fill(EngineState& state, uint64_t idx, uint64_t order_id, const std::string& client_id,
                KernelEvent follow_up, double fill_price, double fill_qty, double requested_qty,
                std::vector<KernelEvent>& events) {
    bool complete = false;
    std::optional<uint64_t> oco;
    TimeInForce tif = TimeInForce::Gtc;
    if (OrderRecord* o = state.find_order(order_id)) {
        o->filled_qty += fill_qty;
        complete = requested_qty <= o->filled_qty + 1e-9;
        if (order_status_live(o->status) && o->status != OrderStatus::Submitted)
            o->status = complete ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
        oco = o->oco_group;
        tif = o->tif;
        if (complete) state.queue_positions.erase(order_id);
    }
    events.push_back(KernelEvent::order_filled(idx, order_id, fill_price, fill_qty, client_id));
    events.push_back(std::move(follow_up));

    if (complete) {
        // Waiting children and live siblings are working orders: only those are walked.
        const WorkingOrderPositions working(state.orders);
        for (size_t pos : working) {
            OrderRecord& child = state.orders[pos];
            if (child.parent_id && *child.parent_id == order_id &&
                child.status == OrderStatus::Submitted) {
                child.status = OrderStatus::Accepted;
                events.push_back(KernelEvent::order_accepted(idx, child.order_id, child.client_id));
            }
        }
        if (oco) {
            for (size_t pos : working) {
                OrderRecord& sib = state.orders[pos];
                if (sib.order_id != order_id && sib.oco_group && *sib.oco_group == *oco &&
                    order_status_live(sib.status)) {
                    sib.status = OrderStatus::Canceled;
                    state.queue_positions.erase(sib.order_id);
                    events.push_back(KernelEvent::order_canceled(idx, sib.order_id, sib.client_id));
                }
            }
        }
    } else if (tif == TimeInForce::Ioc) {
        cancel_order_internal(state, idx, order_id, events);
    }
}

}  // namespace tw

/*
 * Carries out one order action inside an engine step. Non-execute actions (trigger, expiry,
 * cancel, reject) become lifecycle events at once. An Execute action decides whether the order
 * fills and at what price (queue model, probability draw or slippage), routes it to continue, open
 * or reduce a position under hedging or netting rules, and passes the result to apply_fill.
 * apply_fill records the filled quantity and status, emits the fill and its follow-up event, and
 * on completion accepts child orders and cancels OCO siblings. Every draw advances the engine's
 * fill_rng_state, so the number and order of draws shape every later outcome.
 */
#include "execution/fills.hpp"

#include <cmath>
#include <optional>

#include "execution/queue.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"

namespace tw {

// Adds the fixed increment to the state, then mixes a copy with two xor-shift-multiply rounds and
// a final xor-shift; the state itself only ever moves by the increment.
uint64_t splitmix64_next(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits of the next output and scales them by 2^-53, giving a value in [0, 1); an
// output whose top 53 bits equal 2^52 yields 0.5.
double fill_draw(EngineState& state) {
    const uint64_t z = splitmix64_next(state.fill_rng_state);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

namespace {

// Only these two statuses count, so an untriggered stop-limit or limit-if-touched order gets no
// limit price and is filled as a market-style order.
bool past_trigger(OrderStatus s) {
    return s == OrderStatus::Triggered || s == OrderStatus::PartiallyFilled;
}

// The limit of an order that fills by the limit models: a plain limit, or a stop-limit,
// limit-if-touched or trailing stop-limit order once triggered.
std::optional<double> limit_like_price(const OrderRecord& o, const BarInput& bar) {
    if (const auto* k = std::get_if<LimitOrder>(&o.kind)) return k->price;
    // A plain limit is limit-like in any status; the conditional kinds below only once triggered.
    if (!past_trigger(o.status)) return std::nullopt;
    if (const auto* k = std::get_if<StopLimitOrder>(&o.kind)) return k->price;
    if (const auto* k = std::get_if<LimitIfTouchedOrder>(&o.kind)) return k->price;
    // Uses the limit fixed at trigger time, falling back to the bar close when none was recorded.
    if (std::holds_alternative<TrailingStopLimitOrder>(o.kind))
        return o.triggered_limit.value_or(bar.close);
    // Any other kind returns nullopt and takes the slippage path in the caller.
    return std::nullopt;
}

// Returns the first ledger position whose opening order is this one, or nullptr if there is none.
const OpenPosition* position_opened_by(const EngineState& state, uint64_t order_id) {
    for (const auto& p : state.ledger.positions) {
        if (p.opening_order_id && *p.opening_order_id == order_id) return &p;
    }
    return nullptr;
}

// Rejections of the routing and opening gates count as refused entries.
void reject_counted(EngineState& state, std::vector<KernelEvent>& events, uint64_t idx,
                    uint64_t order_id, const std::string& client_id, const char* reason) {
    // The counter is raised before the rejection event is emitted, so every gate refusal routed
    // here is counted.
    state.rejected_entries += 1;
    reject_order(state, events, idx, order_id, client_id, reason);
}

struct FillQty {
    bool proceed = false;  // false: nothing fills (nothing left, or a fok order was canceled)
    double qty = 0.0;
};

// Quantity of a Units fill: what is left, limited by the print size under partial fills.
// A fok order that cannot fill whole is canceled instead.
FillQty units_fill_qty(EngineState& state, uint64_t idx, const OrderRecord& o, bool partial,
                       double print_size, std::vector<KernelEvent>& events) {
    // With quantity 10 and 4 already filled, remaining is 6; under partial fills a print of 3
    // gives 3, otherwise 6.
    const double remaining = o.quantity.value - o.filled_qty;
    const double qty = partial ? std::fmin(remaining, print_size) : remaining;
    // Nothing left, a zero print or a NaN quantity all end without a fill or a cancel.
    if (!(qty > 0.0)) return {};
    // In the example above, a fok order offered 3 of its 6 is canceled rather than partly filled.
    if (qty < remaining && o.tif == TimeInForce::Fok) {
        cancel_order_internal(state, idx, o.order_id, events);
        return {};
    }
    return {true, qty};
}

}  // namespace

void execute_order_action(EngineState& state, uint64_t idx, const BarInput& bar,
                          const OrderAction& action, std::vector<KernelEvent>& events) {
    // A missing order still gets its lifecycle event for non-execute actions, with an empty client
    // id.
    OrderRecord* found = state.find_order(action.order_id);
    const std::string client = found ? found->client_id : std::string();
    switch (action.kind) {
        case OrderAction::Kind::Triggered:
            events.push_back(KernelEvent::order_triggered(idx, action.order_id, client));
            return;
        case OrderAction::Kind::Expired:
            events.push_back(KernelEvent::order_expired(idx, action.order_id, client));
            return;
        case OrderAction::Kind::Canceled:
            events.push_back(KernelEvent::order_canceled(idx, action.order_id, client));
            return;
        case OrderAction::Kind::Rejected:
            events.push_back(KernelEvent::order_rejected(idx, action.order_id, action.reason, client));
            return;
        case OrderAction::Kind::Execute:
            break;
    }
    // An order finished earlier in the same step (an OCO sibling's fill, say) must not fill.
    if (!found || !order_status_live(found->status)) return;
    // The copy also keeps the pre-fill filled_qty, because apply_fill updates the stored record
    // before the requested quantity is compared against it.
    const OrderRecord o = *found;  // the step never adds orders here, but keep a stable copy
    const uint64_t id = o.order_id;

    // A NaN price means no price has been chosen yet; step 3 replaces it with the bar's price
    // basis.
    double price = action.price;

    // 1-2. Whether the order fills, and at what price.
    if (auto limit = limit_like_price(o, bar)) {
        // A fill the model refuses leaves the order working, silently; an ioc or fok order has
        // had its one chance and is canceled instead, as when it does not match at all.
        auto not_filled = [&] {
            // Only ioc and fok orders are canceled here; any other tif keeps working with no
            // event.
            if (o.tif == TimeInForce::Ioc || o.tif == TimeInForce::Fok)
                cancel_order_internal(state, idx, id, events);
        };
        bool decided = false;
        // The queue model runs only on tick steps. Wait ends the action, Fill fixes the price at
        // the limit and skips the draw, and any other outcome falls through to the probability
        // draw.
        if (state.settings.queue_fill_model && state.tick_step) {
            const QueueOutcome q = queue_on_print(state, id, o.side, *limit, bar.close, bar.volume);
            if (q.kind == QueueOutcome::Kind::Wait) return not_filled();
            if (q.kind == QueueOutcome::Kind::Fill) {
                price = *limit;
                decided = true;
            }
        }
        // At probability 0.3, a draw of 0.25 fills and 0.4 does not; at 1 or more no draw is
        // taken, so the generator does not advance.
        if (!decided && state.settings.fill_prob_limit < 1.0) {
            if (!(fill_draw(state) < state.settings.fill_prob_limit)) return not_filled();
        }
    } else if (!std::isnan(price) && state.settings.fill_prob_slippage > 0.0) {
        // The draw is taken whenever slippage probability is positive, even if no instrument tick
        // is known, so the generator advances either way.
        const double u = fill_draw(state);
        if (u < state.settings.fill_prob_slippage && state.instrument &&
            state.instrument->price_increment > 0.0) {
            const double tick = state.instrument->price_increment;
            // With a tick of 0.05, a buy at 100 fills at 100.05 and a sell at 99.95.
            price = o.side == OrderSide::Buy ? price + tick : price - tick;
        }
    }

    // 3. Direction and partial fills.
    const int8_t d = side_direction(o.side);
    // bar.volume acts as the print size that caps partial fills; partial fills apply only on tick
    // steps with positive volume.
    const bool partial = state.settings.partial_fills && state.tick_step && bar.volume > 0.0;
    const double basis = fill_price_basis(state.price_basis, bar);
    if (std::isnan(price)) price = basis;

    // 4. Routing.
    enum class Route { Continue, Open, Reduce };
    Route route = Route::Open;
    const OpenPosition* opened_by_me = position_opened_by(state, id);
    // Under hedging, reduce-only orders are always refused; a Units order that already opened a
    // position keeps adding to it, and every other order opens a new position.
    if (state.ledger.hedging) {
        if (o.reduce_only) return reject_counted(state, events, idx, id, o.client_id, "reduce_only");
        route = (o.quantity.is_units() && opened_by_me) ? Route::Continue : Route::Open;
    } else {
        // Netting looks only at the front position.
        const OpenPosition* open = state.ledger.positions.empty() ? nullptr : &state.ledger.positions.front();
        // An opposite-side order reduces the open position even when it is not reduce-only.
        if (o.reduce_only || (open && open->direction != d)) {
            // A reduce-only order on the position's own side would add to it, not reduce it.
            if (!open || open->direction == d)
                return reject_counted(state, events, idx, id, o.client_id, "reduce_only");
            route = Route::Reduce;
        } else if (open && opened_by_me && open->position_id == opened_by_me->position_id) {
            route = o.quantity.is_units() ? Route::Continue : Route::Open;
        } else if (open) {
            // A same-side position opened by another order blocks this one.
            return reject_counted(state, events, idx, id, o.client_id, "position_open");
        } else {
            route = Route::Open;
        }
    }

    // 5. A Units order keeps filling the position it opened.
    if (route == Route::Continue) {
        // A refused add becomes a counted "unfillable" rejection.
        const FillQty fq = units_fill_qty(state, idx, o, partial, bar.volume, events);
        if (!fq.proceed) return;
        const AddOutcome add = add_to_position(state, opened_by_me->position_id, bar.volume, price,
                                               fq.qty, o.stop_price.has_value(),
                                               o.target_price.has_value());
        if (!add.added) return reject_counted(state, events, idx, id, o.client_id, "unfillable");
        apply_fill(state, idx, id, o.client_id, KernelEvent::entered(idx, d, add.price, add.size),
                   add.price, add.size, o.quantity.value, events);
        return;
    }

    // 6. Opening, behind the entry gates.
    if (route == Route::Open) {
        // Gates run in this order: margin call, drawdown halt, position cap, then all-available
        // quantity.
        if (state.margin_call) return reject_counted(state, events, idx, id, o.client_id, "margin_call");
        if (state.drawdown_halt)
            return reject_counted(state, events, idx, id, o.client_id, "drawdown_halt");
        if (state.max_positions) {
            // The portfolio-wide count, when present, takes precedence over this ledger's own
            // position count.
            const uint64_t count = state.portfolio_open_count
                                       ? *state.portfolio_open_count
                                       : static_cast<uint64_t>(state.ledger.positions.size());
            if (count >= *state.max_positions)
                return reject_counted(state, events, idx, id, o.client_id, "max_positions");
        }
        if (o.quantity.is_all_available())
            return reject_counted(state, events, idx, id, o.client_id, "invalid_qty");
        QuantitySpec qs = o.quantity;
        if (o.quantity.is_units()) {
            const FillQty fq = units_fill_qty(state, idx, o, partial, bar.volume, events);
            if (!fq.proceed) return;
            qs = QuantitySpec::units(fq.qty);
        }
        const OpenOutcome out = open_position(state, idx, bar.ts, d, qs, bar.volume, price,
                                              state.current_atr, o.stop_price, o.target_price);
        if (out.opened()) {
            // Recording the opening order lets its later Units fills take the Continue route.
            if (OpenPosition* p = state.ledger.find(out.position_id)) p->opening_order_id = id;
            // For non-Units specs the opened size is the requested size, so this one fill
            // completes the order.
            const double requested = o.quantity.is_units() ? o.quantity.value : out.size;
            apply_fill(state, idx, id, o.client_id,
                       KernelEvent::entered(idx, out.direction, out.price, out.size), out.price,
                       out.size, requested, events);
        } else if (out.refused()) {
            // A refusal from open_position uses its own reason text and is not counted as a
            // refused entry.
            reject_order(state, events, idx, id, o.client_id, reject_reason_text(out.reason));
        } else {
            reject_counted(state, events, idx, id, o.client_id, "unfillable");
        }
        return;
    }

    // 7. Reducing or closing the open position.
    const OpenPosition& pos = state.ledger.positions.front();
    // Read before reduce_position, so they describe the position before this fill.
    const uint64_t pos_id = pos.position_id;
    const double pos_size = pos.size;
    // With Units 10, 2 filled and a position of 5, wanted is min(8, 5) = 5; other specs close the
    // whole position.
    const double wanted = o.quantity.is_units() ? std::fmin(o.quantity.value - o.filled_qty, pos_size)
                                                : pos_size;
    const double qty = partial ? std::fmin(wanted, bar.volume) : wanted;
    if (!(qty > 0.0)) return;
    if (qty < wanted && o.tif == TimeInForce::Fok) {
        cancel_order_internal(state, idx, id, events);
        return;
    }
    CloseOutcome out = reduce_position(state, idx, bar.ts, pos_id, bar.volume, qty, price);
    // A failed close is rejected as "unfillable" without counting a refused entry.
    if (!out.closed) {
        reject_order(state, events, idx, id, o.client_id, "unfillable");
        return;
    }
    // In the example above, requested is min(10, 2 + 5) = 7, so the fill of 5 completes the order,
    // since it cannot reduce more than the position holds.
    const double requested = o.quantity.is_units()
                                 ? std::fmin(o.quantity.value, o.filled_qty + pos_size)
                                 : pos_size;
    // Read before the trade is moved into the exit event.
    const double exit_price = out.trade.exit_price;
    const double exit_size = out.trade.size;
    apply_fill(state, idx, id, o.client_id, KernelEvent::exited(idx, std::move(out.trade)),
               exit_price, exit_size, requested, events);
}

void apply_fill(EngineState& state, uint64_t idx, uint64_t order_id, const std::string& client_id,
                KernelEvent follow_up, double fill_price, double fill_qty, double requested_qty,
                std::vector<KernelEvent>& events) {
    bool complete = false;
    std::optional<uint64_t> oco;
    TimeInForce tif = TimeInForce::Gtc;
    if (OrderRecord* o = state.find_order(order_id)) {
        o->filled_qty += fill_qty;
        // The 1e-9 tolerance absorbs floating-point error, so filled 0.9999999999 against
        // requested 1 counts as complete.
        complete = requested_qty <= o->filled_qty + 1e-9;
        // A Submitted order's status stays as it is; if the order is not found, both events are
        // still emitted but nothing completes.
        if (order_status_live(o->status) && o->status != OrderStatus::Submitted)
            o->status = complete ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
        oco = o->oco_group;
        tif = o->tif;
        if (complete) state.queue_positions.erase(order_id);
    }
    // The fill event always comes before its follow-up entry or exit event.
    events.push_back(KernelEvent::order_filled(idx, order_id, fill_price, fill_qty, client_id));
    events.push_back(std::move(follow_up));

    if (complete) {
        // Children still Submitted under this parent become Accepted only once the parent is
        // completely filled.
        for (auto& child : state.orders) {
            if (child.parent_id && *child.parent_id == order_id &&
                child.status == OrderStatus::Submitted) {
                child.status = OrderStatus::Accepted;
                events.push_back(KernelEvent::order_accepted(idx, child.order_id, child.client_id));
            }
        }
        if (oco) {
            // Live siblings in the same OCO group are canceled directly and lose their queue
            // places.
            for (auto& sib : state.orders) {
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

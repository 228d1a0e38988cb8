#include "portfolio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/text.hpp"
#include "portfolio/fills.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"

namespace tw {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

bool is_deferring(const EngineState& state, bool tick) {
    return state.fill_timing == FillTiming::next_bar_open && !tick;
}

[[gnu::always_inline]] inline bool has_live_order(const EngineState& state) { return state.orders.any_working(); }

void move_queued_events(EngineState& state, std::vector<KernelEvent>& out) {
    for (auto& e : state.queued_events) out.push_back(std::move(e));
    state.queued_events.clear();
}

// Appends the exited event of each trade a close-out produces.
auto emit_exited(StepContext& ctx) {
    return [&ctx](TradeRecord&& trade) { ctx.out.push_back(KernelEvent::exited(ctx.idx, std::move(trade))); };
}

void emit_close(EngineState& state, StepContext& ctx, uint64_t position_id, ExitReason reason, double price) {
    CloseOutcome c = close_position(state, ctx.idx, ctx.bar.ts, position_id, reason, ctx.bar.volume, price);
    if (c.closed) ctx.out.push_back(KernelEvent::exited(ctx.idx, std::move(c.trade)));
}

// Signal entry behind the gates: a gate refusal is counted, a refusal of the opening is not.
void gated_entry(EngineState& state, StepContext& ctx, const StepIntents& intents) {
    if (auto reason = entry_gate(state, OpenCount::Portfolio, ctx.bar.ts)) {
        state.rejected_entries += 1;
        ctx.out.push_back(KernelEvent::entry_rejected(ctx.idx, *reason));
        return;
    }
    if (auto e = enter_at_basis(state, ctx.idx, ctx.bar, intents)) ctx.out.push_back(std::move(*e));
}

double settlement_price(const EngineState& state, const BarInput& bar) {
    const InstrumentSpec& spec = *state.instrument;
    const auto* opt = spec.kind.get_if<InstrumentKind::Option>();
    if (!opt || !state.underlying_price) return bar.close;
    const double s = *state.underlying_price;
    const double k = opt->strike;
    const double intrinsic = opt->right == OptionRight::Call ? std::fmax(s - k, 0.0) : std::fmax(k - s, 0.0);
    if (opt->binary) return intrinsic > 0.0 ? 1.0 : 0.0;
    return intrinsic;
}

// ---------------------------------------------------------------------------------------------
// The stages, in step order.

void start_output(EngineState& state, StepContext& ctx) {
    state.tick_step = ctx.tick;
    state.current_atr = ctx.intents.atr;
    move_queued_events(state, ctx.out);
}

// An expired instrument settles everything, cancels its orders and refuses the entry; the
// step ends there.
void settle_expiry(EngineState& state, StepContext& ctx) {
    if (!state.instrument || !state.instrument->expiration_ns || ctx.bar.ts < *state.instrument->expiration_ns)
        return;
    state.pending.reset();
    const double price = settlement_price(state, ctx.bar);
    close_out(state, ctx.idx, ctx.bar.ts, price, ctx.bar.volume,
              CloseOutTerms{ExitReason::Settlement, false, state.instrument->settlement_fee}, emit_exited(ctx));
    cancel_all_open_orders(state, ctx.idx);
    move_queued_events(state, ctx.out);
    if (ctx.intents.entry) {
        state.rejected_entries += 1;
        ctx.out.push_back(KernelEvent::entry_rejected(ctx.idx, RejectReason::Expired));
    }
    ctx.ended = true;
}

// The action deferred by the previous bar (bars only; prints leave it waiting).
void take_pending_action(EngineState& state, StepContext& ctx) {
    if (ctx.tick || !state.pending) return;
    PendingAction pending = std::move(*state.pending);
    state.pending.reset();
    if (pending.exit) {
        close_out(state, ctx.idx, ctx.bar.ts, ctx.basis, ctx.bar.volume, CloseOutTerms{ExitReason::Signal, true, 0.0},
                  emit_exited(ctx));
    }
    if (pending.entry && state.ledger.positions.empty()) {
        StepIntents deferred;
        deferred.size_mult = pending.entry->size_mult;
        deferred.stop_price = pending.entry->stop_price;
        deferred.target_price = pending.entry->target_price;
        deferred.atr = pending.entry->atr;
        gated_entry(state, ctx, deferred);
    }
}

void widen_watermarks(EngineState& state, StepContext& ctx) {
    for (auto& p : state.ledger.positions) widen_excursion(p.high_watermark, p.low_watermark, ctx.bar.high, ctx.bar.low);
}

// An exit signal under next-bar-open waits for the next bar.
void defer_exit(EngineState& state, StepContext& ctx) {
    if (!ctx.deferring || !ctx.intents.exit) return;
    if (!state.pending) state.pending = PendingAction{};
    state.pending->exit = true;
}

// Stops, targets and signal exits of the open positions, then the trailing ratchet.
void stops_targets_exits(EngineState& state, StepContext& ctx) {
    const BarInput& bar = ctx.bar;
    const double o = bar.open, h = bar.high, l = bar.low, c = bar.close;
    const double ls = state.limit_slippage;
    const bool exit_applies = ctx.intents.exit && !ctx.deferring;
    const auto* trailing = state.stop_rule.get_if<StopRule::Trailing>();
    for (uint64_t id : OpenPositionIds(state.ledger)) {
        const OpenPosition* p = state.ledger.find(id);
        if (!p) continue;
        const bool long_pos = p->direction > 0;
        const bool stop_hit = p->stop_price && stop_reached(long_pos, *p->stop_price, h, l);
        const bool target_hit = p->target_price && target_reached(long_pos, *p->target_price, h, l);
        bool target_first = false;
        if (stop_hit && target_hit && state.settings.bar_path_adaptive)
            target_first = long_pos ? o > c : c >= o;
        if (stop_hit && !target_first) {
            const double s = *p->stop_price;
            // A gap through the stop fills at the open.
            const double px = long_pos ? std::fmin(o, s) : std::fmax(o, s);
            emit_close(state, ctx, id, ExitReason::StopLoss, px);
        } else if (target_hit) {
            const double t = *p->target_price;
            const double px = long_pos ? t * (1.0 - ls) : t * (1.0 + ls);
            emit_close(state, ctx, id, ExitReason::TakeProfit, px);
        } else if (exit_applies) {
            emit_close(state, ctx, id, ExitReason::Signal, ctx.basis);
        }
        OpenPosition* still = state.ledger.find(id);
        if (!still || !trailing) continue;
        trail_stop(still->stop_price, still->direction > 0, trailing->percent, still->high_watermark,
                   still->low_watermark);
    }
}

void close_requests(EngineState& state, StepContext& ctx) {
    if (state.close_requests.empty()) return;
    std::vector<uint64_t> requests;
    requests.swap(state.close_requests);
    for (uint64_t id : requests) emit_close(state, ctx, id, ExitReason::Signal, ctx.basis);  // unknown ids: nothing
}

// One margin call per run, with the liquidation it may bring.
void margin_check(EngineState& state, StepContext& ctx) {
    if (state.ledger.positions.empty() || state.margin_call) return;
    const double c = ctx.bar.close;
    const double required = margin_in_use(state, c);
    if (!(required > 0.0)) return;  // nothing in use: no equity to value
    const double equity = state.cash + open_positions_value(state, c);
    if (!margin_call_due(required, equity)) return;
    state.margin_call = true;
    ctx.out.push_back(KernelEvent::margin_call(ctx.idx, equity, required));
    if (state.settings.liquidate_on_margin_call) {
        for (auto& outcome : liquidate_all(state, ctx.idx, ctx.bar))
            ctx.out.push_back(KernelEvent::exited(ctx.idx, std::move(outcome.trade)));
    }
}

bool before_trigger(OrderStatus s) { return s == OrderStatus::Submitted || s == OrderStatus::Accepted; }

// Limit matching of a limit-like order: an execute at the limit adjusted by the limit
// slippage when the bar reaches it.
std::optional<OrderAction> match_limit(const OrderRecord& o, double limit, const BarInput& bar, double ls) {
    if (o.side == OrderSide::Buy) {
        if (bar.low <= limit) return OrderAction::execute(o.order_id, limit * (1.0 + ls));
    } else {
        if (bar.high >= limit) return OrderAction::execute(o.order_id, limit * (1.0 - ls));
    }
    return std::nullopt;
}

// Moves a trailing order's reference with the bar and gives its current stop.
double trail(OrderRecord& o, const PriceOffset& offset, const BarInput& bar) {
    const bool sell = o.side == OrderSide::Sell;
    if (!o.trailing_ref) {
        o.trailing_ref = sell ? bar.high : bar.low;
    } else {
        // A NaN bar value leaves the reference where it is.
        o.trailing_ref = sell ? std::fmax(*o.trailing_ref, bar.high) : std::fmin(*o.trailing_ref, bar.low);
    }
    const double ref = *o.trailing_ref;
    const double amount = offset.kind == PriceOffset::Kind::Price ? offset.amount : offset.amount * ref / 10000.0;
    return sell ? ref - amount : ref + amount;
}

struct MatchResult {
    std::optional<OrderAction> action;
    bool waits_by_rule = false;  // market orders handled elsewhere: never an ioc/fok miss
};

// A market order: one at an auction time executes at its bar's open or close (bars only), a child
// of a filled parent at the open; the others are due by rule (`market_orders_due`).
MatchResult match_market(const OrderRecord& o, const BarInput& bar, bool tick) {
    MatchResult r;
    r.waits_by_rule = true;
    if (o.tif == TimeInForce::AtOpen || o.tif == TimeInForce::AtClose) {
        if (!tick) r.action = OrderAction::execute(o.order_id, o.tif == TimeInForce::AtOpen ? bar.open : bar.close);
    } else if (o.parent_id) {
        r.action = OrderAction::execute(o.order_id, bar.open);
    }
    return r;
}

// A limit order. A post-only one whose limit would take liquidity at the open of the first step
// that works it is rejected (whatever index gap lies between its submission and that step).
std::optional<OrderAction> match_plain_limit(EngineState& state, OrderRecord& o, bool first_work, const BarInput& bar) {
    const double limit = std::get<LimitOrder>(o.kind).price;
    const bool buy = o.side == OrderSide::Buy;
    if (o.post_only && first_work && (buy ? limit >= bar.open : bar.open >= limit)) {
        o.status = OrderStatus::Rejected;
        state.queue_positions.erase(o.order_id);
        return OrderAction::rejected(o.order_id, "post_only");
    }
    return match_limit(o, limit, bar, state.limit_slippage);
}

// A stop-limit or limit-if-touched order: triggered on the bar that reaches its trigger (`hit`),
// matched at its limit from then on.
std::optional<OrderAction> trigger_then_limit(OrderRecord& o, double limit, bool hit, const BarInput& bar, double ls) {
    if (order_past_trigger(o.status)) return match_limit(o, limit, bar, ls);
    if (before_trigger(o.status) && hit) {
        o.status = OrderStatus::Triggered;
        return OrderAction::triggered(o.order_id);
    }
    return std::nullopt;
}

// A trailing stop-limit order: its stop follows the bars until one reaches it, which fixes the
// limit at the stop plus the limit offset; matched at that limit from then on.
std::optional<OrderAction> match_trailing_stop_limit(OrderRecord& o, const BarInput& bar, double ls) {
    const auto k = std::get<TrailingStopLimitOrder>(o.kind);
    if (order_past_trigger(o.status)) return match_limit(o, o.triggered_limit.value_or(bar.close), bar, ls);
    if (!before_trigger(o.status)) return std::nullopt;
    const bool buy = o.side == OrderSide::Buy;
    const double stop = trail(o, k.offset, bar);
    if (!(buy ? bar.high >= stop : bar.low <= stop)) return std::nullopt;
    o.triggered_limit = buy ? stop + k.limit_offset : stop - k.limit_offset;
    o.status = OrderStatus::Triggered;
    return OrderAction::triggered(o.order_id);
}

// The action a working order takes on this bar, by kind. `first_work`: no earlier step has worked
// the order.
MatchResult match_order(EngineState& state, OrderRecord& o, bool first_work, const BarInput& bar, bool tick) {
    const double ls = state.limit_slippage;
    const bool buy = o.side == OrderSide::Buy;
    const double op = bar.open, h = bar.high, l = bar.low;
    MatchResult r;
    switch (order_kind_tag(o.kind)) {
        case OrderKindTag::Market:
            return match_market(o, bar, tick);
        case OrderKindTag::Limit:
            r.action = match_plain_limit(state, o, first_work, bar);
            return r;
        case OrderKindTag::StopMarket: {
            const double t = std::get<StopMarketOrder>(o.kind).trigger;
            if (buy && h >= t) r.action = OrderAction::execute(o.order_id, std::fmax(op, t));
            if (!buy && l <= t) r.action = OrderAction::execute(o.order_id, std::fmin(op, t));
            return r;
        }
        case OrderKindTag::StopLimit: {
            const auto& k = std::get<StopLimitOrder>(o.kind);
            r.action = trigger_then_limit(o, k.price, buy ? h >= k.trigger : l <= k.trigger, bar, ls);
            return r;
        }
        case OrderKindTag::MarketIfTouched: {
            const double t = std::get<MarketIfTouchedOrder>(o.kind).trigger;
            if (buy && l <= t) r.action = OrderAction::execute(o.order_id, t * (1.0 + ls));
            if (!buy && h >= t) r.action = OrderAction::execute(o.order_id, t * (1.0 - ls));
            return r;
        }
        case OrderKindTag::LimitIfTouched: {
            const auto& k = std::get<LimitIfTouchedOrder>(o.kind);
            r.action = trigger_then_limit(o, k.price, buy ? l <= k.trigger : h >= k.trigger, bar, ls);
            return r;
        }
        case OrderKindTag::MarketToLimit:
            r.action = OrderAction::execute(o.order_id, op);
            return r;
        case OrderKindTag::TrailingStopMarket: {
            const PriceOffset offset = std::get<TrailingStopMarketOrder>(o.kind).offset;
            const double stop = trail(o, offset, bar);
            if (!buy && l <= stop) r.action = OrderAction::execute(o.order_id, std::fmin(op, stop));
            if (buy && h >= stop) r.action = OrderAction::execute(o.order_id, std::fmax(op, stop));
            return r;
        }
        case OrderKindTag::TrailingStopLimit:
            r.action = match_trailing_stop_limit(o, bar, ls);
            return r;
    }
    return r;
}

// Each parent's status when the order stage starts: a parent that fills during the stage releases
// its children from the next step on. An order not working at the start was finished then, and a
// final status never changes, so its current status is the one at the start. Taken only when a
// working order has a parent.
class ParentStatuses {
public:
    ParentStatuses(const EngineState& state, const WorkingOrderPositions& working) : state_(state) {
        for (size_t pos : working) {
            if (!state.orders[pos].parent_id) continue;
            snapshot_.reserve(static_cast<size_t>(working.end() - working.begin()));
            for (size_t p : working) {
                const OrderRecord& o = state.orders[p];
                // Ids grow with submission (the order-id counter hands them out), so the snapshot
                // is sorted and searched.
                TW_REQUIRE(snapshot_.empty() || snapshot_.back().first < o.order_id,
                           "order ids must ascend in submission order");
                snapshot_.emplace_back(o.order_id, o.status);
            }
            break;
        }
    }

    std::optional<OrderStatus> of(uint64_t id) const {
        const auto it = std::lower_bound(snapshot_.begin(), snapshot_.end(), id,
                                         [](const auto& entry, uint64_t key) { return entry.first < key; });
        if (it != snapshot_.end() && it->first == id) return it->second;
        if (const OrderRecord* p = state_.find_order(id)) return p->status;
        return std::nullopt;
    }

private:
    const EngineState& state_;
    std::vector<std::pair<uint64_t, OrderStatus>> snapshot_;
};

// What one working order does on this step, in this order: nothing before its step (or, on a
// print, within the order latency) or while its parent works; canceled with a parent that ended
// unfilled; expired at the end of its day or time; otherwise matched (a child released by its
// filled parent accepted first), an ioc or fok order that does not match canceled. Expiries go to
// `expired`, every other action to `others`.
void work_order(EngineState& state, OrderRecord& o, const StepContext& ctx, const ParentStatuses& parents,
                int64_t bar_date, std::vector<OrderAction>& expired, std::vector<OrderAction>& others) {
    const BarInput& bar = ctx.bar;
    if (!order_status_live(o.status) || !(o.submitted_idx < ctx.idx)) return;
    if (ctx.tick && state.order_latency_ns > 0 && bar.ts < saturating_add(o.submitted_ts, state.order_latency_ns))
        return;
    if (o.parent_id) {
        const auto ps = parents.of(*o.parent_id);
        if (!ps || order_status_live(*ps)) return;
        if (*ps != OrderStatus::Filled) {
            o.status = OrderStatus::Canceled;
            state.queue_positions.erase(o.order_id);
            others.push_back(OrderAction::canceled(o.order_id));
            return;
        }
    }
    const bool day_over = o.tif == TimeInForce::Day && bar_date > trading_date(o.submitted_ts, state.session_offset_ns);
    const bool gtd_over = o.tif == TimeInForce::Gtd && bar.ts >= o.expire_ns;
    if (day_over || gtd_over) {
        o.status = OrderStatus::Expired;
        state.queue_positions.erase(o.order_id);
        expired.push_back(OrderAction::expired(o.order_id));
        return;
    }
    // A child that arrived after its parent had filled is accepted before it can match.
    if (o.parent_id && o.status == OrderStatus::Submitted) {
        o.status = OrderStatus::Accepted;
        ctx.out.push_back(KernelEvent::order_accepted(ctx.idx, o.order_id, o.client_id));
    }
    const bool first_work = !o.worked;
    o.worked = true;
    MatchResult m = match_order(state, o, first_work, bar, ctx.tick);
    if (m.action) {
        others.push_back(std::move(*m.action));
    } else if (!m.waits_by_rule && (o.tif == TimeInForce::Ioc || o.tif == TimeInForce::Fok)) {
        o.status = OrderStatus::Canceled;
        state.queue_positions.erase(o.order_id);
        others.push_back(OrderAction::canceled(o.order_id));
    }
}

// Expiry, parent release and matching of the working orders, then their actions, expiries
// first.
void working_orders(EngineState& state, StepContext& ctx) {
    const WorkingOrderPositions working(state.orders);
    if (working.empty()) return;
    const ParentStatuses parents(state, working);
    std::vector<OrderAction> expired;
    std::vector<OrderAction> others;
    const int64_t bar_date = trading_date(ctx.bar.ts, state.session_offset_ns);
    for (size_t pos : working) work_order(state, state.orders[pos], ctx, parents, bar_date, expired, others);
    for (const auto& a : expired) execute_order_action(state, ctx.idx, ctx.bar, a, ctx.out);
    for (const auto& a : others) execute_order_action(state, ctx.idx, ctx.bar, a, ctx.out);
}

// The signal entry, or its deferral to the next bar. A gate refusal refuses only the entry:
// the schedules and the market orders due on this step still run, so no order is left
// unexecuted for ever.
void entry_intent(EngineState& state, StepContext& ctx) {
    const StepIntents& intents = ctx.intents;
    if (!intents.entry) return;
    if (ctx.deferring) {
        if (!state.pending) state.pending = PendingAction{};
        state.pending->entry = DeferredEntry{intents.size_mult, intents.stop_price, intents.target_price, intents.atr};
    } else if (state.ledger.positions.empty()) {
        gated_entry(state, ctx, intents);
    }
}

// One child per due TWAP schedule; finished or canceled schedules are removed.
void twap_slicing(EngineState& state, StepContext& ctx) {
    if (state.twaps.empty()) return;
    const uint64_t idx = ctx.idx;
    const BarInput& bar = ctx.bar;
    for (size_t i = 0; i < state.twaps.size(); ++i) {
        TwapSchedule& s = state.twaps[i];
        if (!s.active || s.slices_done >= s.slices || !(s.next_due_ns <= bar.ts)) continue;
        const uint32_t k = s.slices_done;
        const double total = s.total_units;
        const double before = total * static_cast<double>(k) / static_cast<double>(s.slices);
        const double target = k + 1 == s.slices ? total
                                                : total * static_cast<double>(k + 1) / static_cast<double>(s.slices);
        s.slices_done = k + 1;
        // The schedule stays on its grid: the next due time follows the previous one.
        s.next_due_ns = saturating_add(s.next_due_ns, s.interval_ns);
        OrderRecord child;
        child.side = s.side;
        child.quantity = QuantitySpec::units(target - before);
        child.kind = s.child_kind;
        child.tif = s.child_tif;
        child.expire_ns = s.child_expire_ns;
        child.submitted_idx = idx;
        child.submitted_ts = bar.ts;
        child.client_id = s.client_id + "#" + std::to_string(k);
        child.reduce_only = s.reduce_only;
        const uint64_t algo = s.algo_id;
        const uint64_t id = submit_order_record(state, std::move(child));
        if (OrderRecord* rec = state.find_order(id)) rec->algo_id = algo;
    }
    move_queued_events(state, ctx.out);
    size_t keep = 0;
    std::vector<uint64_t> completed;
    for (size_t i = 0; i < state.twaps.size(); ++i) {
        TwapSchedule& s = state.twaps[i];
        if (!s.active || s.slices_done >= s.slices) {
            completed.push_back(s.algo_id);
            continue;
        }
        if (keep != i) state.twaps[keep] = std::move(s);
        ++keep;
    }
    state.twaps.resize(keep);
    for (uint64_t algo : completed) ctx.out.push_back(KernelEvent::algo_completed(idx, algo));
}

// Market orders on the step path: accepted, and executed at the basis when due. On bars one is
// due at the first step at or after its submitted index (after it, under next-bar-open), so an
// order submitted for a step already taken, or for one the caller skips, still executes.
void market_orders_due(EngineState& state, StepContext& ctx) {
    const WorkingOrderPositions working(state.orders);
    if (working.empty()) return;
    const uint64_t idx = ctx.idx;
    const BarInput& bar = ctx.bar;
    const bool tick = ctx.tick;
    const bool deferring = ctx.deferring;
    std::vector<KernelEvent>& out = ctx.out;
    std::vector<uint64_t> due;
    for (size_t pos : working) {
        OrderRecord& o = state.orders[pos];
        if (!order_status_live(o.status) || o.parent_id || order_kind_tag(o.kind) != OrderKindTag::Market ||
            o.tif == TimeInForce::AtOpen || o.tif == TimeInForce::AtClose)
            continue;
        if (deferring) {
            if (o.submitted_idx == idx && o.status == OrderStatus::Submitted) {
                o.status = OrderStatus::Accepted;
                out.push_back(KernelEvent::order_accepted(idx, o.order_id, o.client_id));
            }
            if (o.submitted_idx < idx) due.push_back(o.order_id);
        } else if (tick) {
            if (o.submitted_idx <= idx && saturating_add(o.submitted_ts, state.order_latency_ns) <= bar.ts)
                due.push_back(o.order_id);
        } else if (o.submitted_idx <= idx) {
            due.push_back(o.order_id);
        }
    }
    for (uint64_t id : due) {
        OrderRecord* o = state.find_order(id);
        if (!o || !order_status_live(o->status)) continue;
        // Never execute an order that no step has accepted.
        if (o->status == OrderStatus::Submitted) {
            o->status = OrderStatus::Accepted;
            out.push_back(KernelEvent::order_accepted(idx, id, o->client_id));
        }
        execute_order_action(state, idx, bar, OrderAction::execute(id, std::numeric_limits<double>::quiet_NaN()), out);
    }
}

// ---------------------------------------------------------------------------------------------
// The stage list. Each stage says when it is idle: on any bar, with the given entry and exit
// flags, it emits nothing and changes nothing a mark does not (the excursion watermarks, the
// tick flag, the current ATR). The stops stage also says when it is idle on every bar that
// reaches no stop or target (changing then only the trailing stops, which follow the marks).
// `step_is_mark_only` asks all of them.

using Stage = void (*)(EngineState&, StepContext&);
using StageIdle = bool (*)(const EngineState&, const StepIntents&, bool tick);

struct StageDef {
    constexpr StageDef(Stage run_, StageIdle idle_, StageIdle idle_unless_level_ = nullptr)
        : run(run_), idle(idle_), idle_unless_level(idle_unless_level_ ? idle_unless_level_ : idle_) {}
    Stage run;
    StageIdle idle;
    StageIdle idle_unless_level;
};

bool always_idle(const EngineState&, const StepIntents&, bool) { return true; }
// Two stages wait on a live order. One function for both, inlined where the table is expanded.
[[gnu::always_inline]] inline bool no_live_order(const EngineState& s, const StepIntents&, bool) {
    return !has_live_order(s);
}

constexpr StageDef kStages[] = {
    {start_output, [](const EngineState& s, const StepIntents&, bool) { return s.queued_events.empty(); }},
    {settle_expiry,
     [](const EngineState& s, const StepIntents&, bool) { return !s.instrument || !s.instrument->expiration_ns; }},
    {take_pending_action, [](const EngineState& s, const StepIntents&, bool tick) { return tick || !s.pending; }},
    {widen_watermarks, always_idle},
    {defer_exit,
     [](const EngineState& s, const StepIntents& in, bool tick) { return !in.exit || !is_deferring(s, tick); }},
    {stops_targets_exits,
     [](const EngineState& s, const StepIntents& in, bool) {
         if (s.ledger.positions.empty()) return true;
         if (in.exit || s.stop_rule.is<StopRule::Trailing>()) return false;
         for (const OpenPosition& p : s.ledger.positions) {
             if (p.stop_price || p.target_price) return false;
         }
         return true;
     },
     [](const EngineState& s, const StepIntents& in, bool) { return s.ledger.positions.empty() || !in.exit; }},
    {close_requests, [](const EngineState& s, const StepIntents&, bool) { return s.close_requests.empty(); }},
    {margin_check,
     [](const EngineState& s, const StepIntents&, bool) {
         return s.ledger.positions.empty() || s.margin_call || s.account.is_cash();  // a cash account needs none
     }},
    {working_orders, no_live_order},
    {entry_intent, [](const EngineState&, const StepIntents& in, bool) { return !in.entry; }},
    {twap_slicing, [](const EngineState& s, const StepIntents&, bool) { return s.twaps.empty(); }},
    {market_orders_due, no_live_order},
};

// Whether every stage's predicate (`idle` or `idle_unless_level`) holds. Expanded over the
// table at compile time, so that the predicates are inlined rather than called through pointers:
// loops that skip steps ask this after every step they take.
template <StageIdle StageDef::*kPredicate>
bool all_stages(const EngineState& state, const StepIntents& intents, bool tick) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return ((kStages[I].*kPredicate)(state, intents, tick) && ...);
    }(std::make_index_sequence<std::size(kStages)>{});
}

// Every stage idle on the bars that reach no stop or target.
bool idle_unless_level(const EngineState& state, const StepIntents& intents, bool tick) {
    return all_stages<&StageDef::idle_unless_level>(state, intents, tick);
}

}  // namespace

Result<AccountKind> parse_account_type(std::string_view text, double leverage) {
    TW_ASSIGN_OR_RETURN(const AccountKind::Code code, parse_word(kAccountTypeWords, text));
    if (code == AccountKind::Code::Cash) return AccountKind::cash();
    if (!(leverage > 0.0)) return user_error("leverage must be > 0");
    return AccountKind::margin(leverage);
}

namespace {
constexpr WordRows<bool> kOmsTypes = {{false, "netting"}, {true, "hedging"}};
}  // namespace

constinit const EnumWords<bool> kOmsTypeWords{
    {"oms type", kOmsTypes}, Match::Exact, RefuseWith{"oms_type must be 'netting' or 'hedging', got ", Shown::Quoted}};

void attach_instrument(EngineState& state, InstrumentSpec instrument) {
    if (!state.lot_size && instrument.lot_size > 0.0 && instrument.lot_size != 1.0) state.lot_size = instrument.lot_size;
    state.instrument = std::move(instrument);
    // Marks and settlements scale by the same number, so equity moves with the trades' P&L.
    state.ledger.point_value = contract_multiplier(state);
}

std::optional<KernelEvent> enter_at_basis(EngineState& state, uint64_t idx, const BarInput& bar,
                                          const StepIntents& intents) {
    const double price = fill_price_basis(state.price_basis, bar);
    const QuantitySpec qs = intents.size_mult ? QuantitySpec::fraction(*intents.size_mult) : QuantitySpec::all_available();
    const OpenOutcome out = open_position(state, idx, bar.ts, state.direction, qs, bar.volume, price, intents.atr,
                                          intents.stop_price, intents.target_price);
    if (out.opened()) return KernelEvent::entered(idx, out.direction, out.price, out.size);
    if (out.refused()) return KernelEvent::entry_rejected(idx, out.reason);
    return std::nullopt;
}

BarInput trade_print_bar(int64_t ts, double price, double size) {
    return BarInput{ts, price, price, price, price, size};
}

namespace {

// The stage list walked at compile time: direct calls the compiler can inline (a quiet step is
// mostly idle checks, and a session pays for each one on every bar).
constexpr auto kStageIndices = std::make_index_sequence<std::size(kStages)>{};

template <size_t... I>
void run_stages(EngineState& state, StepContext& ctx, std::index_sequence<I...>) {
    (void)((kStages[I].run(state, ctx), !ctx.ended) && ...);  // stops after a stage that ends the step
}

}  // namespace

std::vector<KernelEvent> process_bar(EngineState& state, uint64_t idx, const BarInput& bar,
                                     const StepIntents& intents, bool tick) {
    std::vector<KernelEvent> out;
    process_bar_into(state, idx, bar, intents, tick, out);
    return out;
}

void process_bar_into(EngineState& state, uint64_t idx, const BarInput& bar, const StepIntents& intents,
                      bool tick, std::vector<KernelEvent>& out) {
    StepContext ctx{idx, bar, intents, tick, is_deferring(state, tick), fill_price_basis(state.price_basis, bar), out};
    run_stages(state, ctx, kStageIndices);
}

bool step_is_mark_only(const EngineState& state, const StepIntents& intents, bool tick) {
    return all_stages<&StageDef::idle>(state, intents, tick);
}

bool step_is_mark_only(const EngineState& state, const StepIntents& intents, const BarInput& bar, bool tick) {
    if (!idle_unless_level(state, intents, tick)) return false;
    for (const OpenPosition& p : state.ledger.positions) {
        const bool long_pos = p.direction > 0;
        if (p.stop_price && stop_reached(long_pos, *p.stop_price, bar.high, bar.low)) return false;
        if (p.target_price && target_reached(long_pos, *p.target_price, bar.high, bar.low)) return false;
    }
    return true;
}

void mark_only_step(EngineState& state, const BarInput& bar, const StepIntents& intents, bool tick) {
    end_mark_only_steps(state, intents.atr, tick);
    mark_positions(state, bar.high, bar.low);
}


std::vector<KernelEvent> step_or_mark(EngineState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents, bool tick) {
    if (step_is_mark_only(state, intents, tick)) {
        mark_only_step(state, bar, intents, tick);
        return {};
    }
    return process_bar(state, idx, bar, intents, tick);
}

std::optional<LevelWatch> LevelWatch::of(const EngineState& state, const StepIntents& intents, bool tick) {
    if (state.ledger.positions.size() != 1 || !idle_unless_level(state, intents, tick)) return std::nullopt;
    const OpenPosition& p = state.ledger.positions.front();
    LevelWatch w;
    w.stop_ = p.stop_price;
    w.target_ = p.target_price;
    w.high_watermark_ = p.high_watermark;
    w.low_watermark_ = p.low_watermark;
    w.long_ = p.direction > 0;
    if (const auto* trailing = state.stop_rule.get_if<StopRule::Trailing>()) {
        w.trailing_ = true;
        w.percent_ = trailing->percent;
    }
    w.set_bounds();
    return w;
}

void LevelWatch::store(EngineState& state) const {
    OpenPosition& p = state.ledger.positions.front();
    p.stop_price = stop_;
    p.high_watermark = high_watermark_;
    p.low_watermark = low_watermark_;
}

Result<uint64_t> submit_twap(EngineState& state, double total_units, std::string_view side_text,
                             uint32_t slices, int64_t interval_ns, uint64_t submitted_idx,
                             int64_t submitted_ts, std::string client_id, bool reduce_only) {
    TW_ASSIGN_OR_RETURN(const OrderSide side, parse_word(kTwapSideWords, side_text));
    if (slices == 0) return user_error("slices must be >= 1");
    if (!(interval_ns > 0)) return user_error("interval must be > 0");
    if (!(std::isfinite(total_units) && total_units > 0.0)) return user_error("total units must be finite and > 0");
    TwapSchedule s;
    s.child_tif = TimeInForce::Gtc;
    s.child_expire_ns = 0;
    s.child_kind = MarketOrder{};
    s.client_id = client_id;
    s.algo_id = state.next_algo_id++;
    s.total_units = total_units;
    s.interval_ns = interval_ns;
    s.slices = slices;
    s.next_due_ns = submitted_ts;
    s.slices_done = 0;
    s.side = side;
    s.reduce_only = reduce_only;
    s.active = true;
    const uint64_t algo = s.algo_id;
    state.twaps.push_back(std::move(s));
    state.queued_events.push_back(KernelEvent::algo_started(submitted_idx, algo, std::move(client_id)));
    return algo;
}

bool cancel_twap(EngineState& state, uint64_t algo_id, uint64_t idx) {
    auto schedule = std::find_if(state.twaps.begin(), state.twaps.end(),
                                 [&](const TwapSchedule& s) { return s.algo_id == algo_id; });
    if (schedule == state.twaps.end() || !schedule->active) return false;
    schedule->active = false;
    for (const OrderRecord* child : collect_open_orders(state.orders)) {
        if (child->algo_id == algo_id) cancel_order_by_id(state, idx, child->order_id);
    }
    return true;
}

Status<> set_exit_level(EngineState& state, ExitLevel level, std::optional<double> price,
                        std::optional<uint64_t> position_id) {
    OpenPosition* p = nullptr;
    if (position_id) {
        p = state.ledger.find(*position_id);
        if (!p) return user_error("unknown position id " + std::to_string(*position_id));
    } else if (!state.ledger.positions.empty()) {
        p = &state.ledger.positions.front();
    }
    if (p) (level == ExitLevel::Stop ? p->stop_price : p->target_price) = price;
    return {};
}

void set_underlying_price(EngineState& state, std::optional<double> price) { state.underlying_price = price; }

void request_close(EngineState& state, uint64_t position_id) { state.close_requests.push_back(position_id); }

}  // namespace tw

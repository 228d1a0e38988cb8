// Python face of the trading sessions' shared views (EngineEvent, PositionSnapshot) and of
// KernelSession: one instrument's kernel state stepped bar by bar, with its account queries.
#include "python/session_bindings.hpp"

#include <optional>
#include <utility>

#include "portfolio/driver.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/kernel_session.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/strategy_bindings.hpp"

namespace twpy {

PyObject* engine_events_to_list(std::vector<tw::KernelEvent>&& events) {
    if (events.empty()) return check(PyList_New(0));  // most steps
    std::vector<tw::EngineEvent> views = tw::to_engine_event(std::move(events));
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(views.size())));
    for (size_t i = 0; i < views.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_object(std::move(views[i])));
    return list.release();
}

namespace {

using tw::EngineEvent;
using tw::KernelSession;
using tw::KernelSessionState;
using tw::PositionSnapshot;

// ---------------------------------------------------------------------------------------------
// EngineEvent and PositionSnapshot

PyObject* kind_text(const tw::KernelEventKind& kind) { return py_str(tw::kernel_event_kind_text(kind)); }

constexpr const char* kEngineEventDoc =
    "One observable outcome of a session step.\n"
    "\n"
    "`kind` is one of `\"entered\"`, `\"exited\"`, `\"entry_rejected\"`, or one of the\n"
    "order-lifecycle kinds `\"order_accepted\"`, `\"order_triggered\"`,\n"
    "`\"order_filled\"`, `\"order_canceled\"`, `\"order_expired\"`,\n"
    "`\"order_rejected\"`. The optional fields are populated according to the\n"
    "kind.";

// ---------------------------------------------------------------------------------------------
// KernelSession: construction, step, finish

struct KernelSessionArgs : tw::KernelSessionOptions {
    Instance<tw::BacktestConfig> config;
    Instance<tw::InstrumentConfig> instrument_config;
    Instance<tw::InstrumentSpec> instrument;
};
const ArgTable<KernelSessionArgs> kKernelSessionNew{
    "__new__",
    opt(&KernelSessionArgs::symbol, "symbol"),
    opt(&KernelSessionArgs::direction, "direction"),
    opt(&KernelSessionArgs::config, "config"),
    opt(&KernelSessionArgs::instrument_config, "instrument_config"),
    opt(&KernelSessionArgs::instrument, "instrument"),
    opt(&KernelSessionArgs::oms_type, "oms_type"),
    opt(&KernelSessionArgs::account_type, "account_type"),
    opt(&KernelSessionArgs::leverage, "leverage"),
};

// The configuration, instrument configuration and instrument are read through the borrows held
// for the call and copied; later changes to those objects do not reach the session.
tw::Result<KernelSession> new_kernel_session(KernelSessionArgs& a) {
    return tw::open_kernel_session(run_config_of(a.config), a.instrument_config.get(), a.instrument.get(), a);
}

constexpr const char* kKernelSessionDoc =
    "Per-bar simulation session for one instrument.\n"
    "\n"
    "Drive it by calling [`PyKernelSession::step`] once per bar in ascending\n"
    "order, then [`PyKernelSession::finish`] to obtain the standard backtest\n"
    "result. Scalars cross the boundary per bar, so a Python driver loop pays\n"
    "one FFI call per bar with no array allocation.";

struct StepArgs {
    uint64_t idx = 0;
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    bool entry = false;
    bool exit = false;
    double atr = 0.0;
    std::optional<double> size_mult;
    std::optional<double> stop_price;
    std::optional<double> target_price;
};
const ArgTable<StepArgs> kStep{
    "step",
    req(&StepArgs::idx, "idx"),
    req(&StepArgs::timestamp, "timestamp"),
    req(&StepArgs::open, "open"),
    req(&StepArgs::high, "high"),
    req(&StepArgs::low, "low"),
    req(&StepArgs::close, "close"),
    req(&StepArgs::volume, "volume"),
    opt(&StepArgs::entry, "entry"),
    opt(&StepArgs::exit, "exit"),
    opt(&StepArgs::atr, "atr"),
    opt(&StepArgs::size_mult, "size_mult"),
    opt(&StepArgs::stop_price, "stop_price"),
    opt(&StepArgs::target_price, "target_price"),
};

// Bar order, index gaps, repeated indices and inconsistent prices reach the kernel as given.
PyObject* step(KernelSession& session, const StepArgs& a) {
    KernelSessionState& state = live_state(session);
    const tw::BarInput bar{a.timestamp, a.open, a.high, a.low, a.close, a.volume};
    const tw::StepIntents intents{a.size_mult, a.stop_price, a.target_price, a.atr, a.entry, a.exit};
    return engine_events_to_list(tw::kernel_session_step(state, a.idx, bar, intents));
}

// The state is taken out first: the session is finished even if building the result fails.
const ArgTable<NoArgs> kFinish{"finish"};
tw::EngineResult finish(KernelSession& session) { return tw::session_finish(value_or_raise(session.take())); }

// ---------------------------------------------------------------------------------------------
// Account and position queries

const ArgTable<NoArgs> kCash{"cash"};
double cash(const KernelSession& session) { return live_state(session).engine.cash; }

const ArgTable<NoArgs> kEquity{"equity"};
double equity(const KernelSession& session) { return tw::session_equity(live_state(session)); }

const ArgTable<NoArgs> kFreeCapital{"free_capital"};
double free_capital(const KernelSession& session) { return tw::free_capital(live_state(session).engine); }

const ArgTable<NoArgs> kPosition{"position"};
std::optional<PositionSnapshot> position(const KernelSession& session) {
    return tw::first_position_snapshot(live_state(session).engine.ledger);
}

const ArgTable<NoArgs> kPositions{"positions"};
std::vector<PositionSnapshot> positions(const KernelSession& session) {
    return tw::position_snapshots(live_state(session).engine.ledger);
}

const ArgTable<NoArgs> kIsInPosition{"is_in_position"};
bool is_in_position(const KernelSession& session) { return !live_state(session).engine.ledger.positions.empty(); }

struct UnderlyingPriceArgs {
    std::optional<double> price;
};
const ArgTable<UnderlyingPriceArgs> kSetUnderlyingPrice{"set_underlying_price",
                                                        opt(&UnderlyingPriceArgs::price, "price")};
void set_underlying_price(KernelSession& session, const UnderlyingPriceArgs& a) {
    tw::set_underlying_price(live_state(session).engine, a.price);
}

// ---------------------------------------------------------------------------------------------
// Orders, one-cancels-other groups, stop and target edits, TWAP schedules

// The request's fields, defaults and conversion order are the submit_order parameters.
const ArgTable<tw::OrderRequest> kSubmitOrder{
    "submit_order",
    req(&tw::OrderRequest::side, "side"),
    req(&tw::OrderRequest::kind, "kind"),
    req(&tw::OrderRequest::submitted_idx, "submitted_idx"),
    req(&tw::OrderRequest::submitted_ts, "submitted_ts"),
    req(&tw::OrderRequest::client_id, "client_id"),
    opt(&tw::OrderRequest::units, "units"),
    opt(&tw::OrderRequest::size_frac, "size_frac"),
    opt(&tw::OrderRequest::limit_price, "limit_price"),
    opt(&tw::OrderRequest::trigger_price, "trigger_price"),
    opt(&tw::OrderRequest::tif, "tif"),
    opt(&tw::OrderRequest::expire_ns, "expire_ns"),
    opt(&tw::OrderRequest::stop_price, "stop_price"),
    opt(&tw::OrderRequest::target_price, "target_price"),
    opt(&tw::OrderRequest::offset, "offset"),
    opt(&tw::OrderRequest::offset_kind, "offset_kind"),
    opt(&tw::OrderRequest::limit_offset, "limit_offset"),
    opt(&tw::OrderRequest::post_only, "post_only"),
    opt(&tw::OrderRequest::reduce_only, "reduce_only"),
    opt(&tw::OrderRequest::parent_id, "parent_id"),
};
tw::Result<uint64_t> submit_order(KernelSession& session, const tw::OrderRequest& request) {
    return tw::parse_order_request(live_state(session).engine, request);
}

constexpr const char* kSubmitOrderDoc =
    "Submit an order.\n"
    "\n"
    "`side` is \"buy\" or \"sell\"; `kind` is \"market\", \"limit\", \"stop_market\" or\n"
    "\"stop_limit\"; `tif` is \"gtc\", \"day\", \"gtd\" (requires `expire_ns`), \"ioc\" or\n"
    "\"fok\". Pass exactly one of `units` / `size_frac` to size an opening order;\n"
    "omit both to close the full position with a closing-side order. Returns\n"
    "the engine order id.";

struct ModifyOrderArgs {
    uint64_t order_id = 0;
    std::optional<double> units;
    std::optional<double> size_frac;
    std::optional<double> limit_price;
    std::optional<double> trigger_price;
};
const ArgTable<ModifyOrderArgs> kModifyOrder{
    "modify_order",
    req(&ModifyOrderArgs::order_id, "order_id"),
    opt(&ModifyOrderArgs::units, "units"),
    opt(&ModifyOrderArgs::size_frac, "size_frac"),
    opt(&ModifyOrderArgs::limit_price, "limit_price"),
    opt(&ModifyOrderArgs::trigger_price, "trigger_price"),
};
// The quantity is checked before the session: a bad request is refused even once finished.
bool modify_order(KernelSession& session, const ModifyOrderArgs& a) {
    const tw::QuantitySpec quantity = value_or_raise(tw::parse_quantity(a.units, a.size_frac));
    tw::EngineState& engine = live_state(session).engine;
    return tw::modify_order(engine, a.order_id,
                            quantity.is_all_available() ? std::nullopt : std::optional<tw::QuantitySpec>(quantity),
                            a.limit_price, a.trigger_price);
}

struct CancelOrderArgs {
    uint64_t idx = 0;
    uint64_t order_id = 0;
};
const ArgTable<CancelOrderArgs> kCancelOrder{"cancel_order", req(&CancelOrderArgs::idx, "idx"),
                                             req(&CancelOrderArgs::order_id, "order_id")};
bool cancel_order(KernelSession& session, const CancelOrderArgs& a) {
    return tw::cancel_order_by_id(live_state(session).engine, a.idx, a.order_id);
}

struct IdxArgs {
    uint64_t idx = 0;
};
const ArgTable<IdxArgs> kCancelAllOrders{"cancel_all_orders", req(&IdxArgs::idx, "idx")};
std::vector<uint64_t> cancel_all_orders(KernelSession& session, const IdxArgs& a) {
    return tw::cancel_all_open_orders(live_state(session).engine, a.idx);
}

const ArgTable<NoArgs> kOpenOrderIds{"open_order_ids"};
std::vector<uint64_t> open_order_ids(const KernelSession& session) {
    std::vector<uint64_t> ids;
    for (const tw::OrderRecord* o : tw::collect_open_orders(live_state(session).engine.orders)) ids.push_back(o->order_id);
    return ids;
}

struct LinkOcoArgs {
    std::vector<uint64_t> order_ids;
};
const ArgTable<LinkOcoArgs> kLinkOco{"link_oco", req(&LinkOcoArgs::order_ids, "order_ids")};
void link_oco(KernelSession& session, const LinkOcoArgs& a) { tw::link_oco(live_state(session).engine, a.order_ids); }

struct ExitLevelArgs {
    std::optional<double> price;
    std::optional<uint64_t> position_id;
};
const ArgTable<ExitLevelArgs> kSetStopPrice{"set_stop_price", req(&ExitLevelArgs::price, "price"),
                                            opt(&ExitLevelArgs::position_id, "position_id")};
const ArgTable<ExitLevelArgs> kSetTargetPrice{"set_target_price", req(&ExitLevelArgs::price, "price"),
                                              opt(&ExitLevelArgs::position_id, "position_id")};
template <tw::ExitLevel Level>
tw::Status<> set_exit_level(KernelSession& session, const ExitLevelArgs& a) {
    return tw::set_exit_level(live_state(session).engine, Level, a.price, a.position_id);
}

struct RequestCloseArgs {
    uint64_t position_id = 0;
};
const ArgTable<RequestCloseArgs> kRequestClose{"request_close", req(&RequestCloseArgs::position_id, "position_id")};
void request_close(KernelSession& session, const RequestCloseArgs& a) {
    tw::request_close(live_state(session).engine, a.position_id);
}

struct SubmitTwapArgs {
    double units = 0.0;
    std::string side;
    uint32_t slices = 0;
    int64_t interval_ns = 0;
    uint64_t submitted_idx = 0;
    int64_t submitted_ts = 0;
    std::string client_id;
    bool reduce_only = false;
};
const ArgTable<SubmitTwapArgs> kSubmitTwap{
    "submit_twap",
    req(&SubmitTwapArgs::units, "units"),
    req(&SubmitTwapArgs::side, "side"),
    req(&SubmitTwapArgs::slices, "slices"),
    req(&SubmitTwapArgs::interval_ns, "interval_ns"),
    req(&SubmitTwapArgs::submitted_idx, "submitted_idx"),
    req(&SubmitTwapArgs::submitted_ts, "submitted_ts"),
    req(&SubmitTwapArgs::client_id, "client_id"),
    opt(&SubmitTwapArgs::reduce_only, "reduce_only"),
};
// The side is checked before the session, the rest after.
tw::Result<uint64_t> submit_twap(KernelSession& session, const SubmitTwapArgs& a) {
    value_or_raise(tw::parse_twap_side(a.side));
    return tw::submit_twap(live_state(session).engine, a.units, a.side, a.slices, a.interval_ns, a.submitted_idx,
                           a.submitted_ts, a.client_id, a.reduce_only);
}

struct CancelTwapArgs {
    uint64_t algo_id = 0;
    uint64_t idx = 0;
};
const ArgTable<CancelTwapArgs> kCancelTwap{"cancel_twap", req(&CancelTwapArgs::algo_id, "algo_id"),
                                           req(&CancelTwapArgs::idx, "idx")};
bool cancel_twap(KernelSession& session, const CancelTwapArgs& a) {
    return tw::cancel_twap(live_state(session).engine, a.algo_id, a.idx);
}

}  // namespace

const ClassDef<EngineEvent>& PyClass<EngineEvent>::def() {
    using E = EngineEvent;
    static const ClassDef<E> d{
        kEngineEventDoc,
        no_constructor,
        {},
        {
            read_only(&E::kind, "kind", nullptr, kind_text),
            read_only(&E::idx, "idx"),
            read_only(&E::price, "price", "Fill price, for `entered`/`order_filled` events."),
            read_only(&E::size, "size", "Position size, for `entered`/`order_filled` events."),
            read_only(&E::direction, "direction", "Trade direction (1 long, -1 short), for `entered` events."),
            read_only(&E::trade, "trade", "Completed trade, for `exited` events."),
            read_only(&E::reject_reason, "reject_reason",
                      "Refusal reason, for `entry_rejected`/`order_rejected` events."),
            read_only(&E::order_id, "order_id", "Engine order id, for `order_*` events."),
            read_only(&E::client_order_id, "client_order_id",
                      "Caller-supplied order identifier, for `order_*` events."),
        },
        &tw::fmt_engine_event};
    return d;
}

const ClassDef<PositionSnapshot>& PyClass<PositionSnapshot>::def() {
    using P = PositionSnapshot;
    static const ClassDef<P> d{
        "Read-only view of the session's open position.",
        no_constructor,
        {},
        {
            read_only(&P::position_id, "position_id", "Ledger position id, unique within a session."),
            read_only(&P::entry_idx, "entry_idx"),
            read_only(&P::entry_price, "entry_price"),
            read_only(&P::size, "size"),
            read_only(&P::direction, "direction", "1 for long, -1 for short."),
            read_only(&P::stop_price, "stop_price"),
            read_only(&P::target_price, "target_price"),
        },
        &tw::fmt_position_snapshot};
    return d;
}

const ClassDef<KernelSession>& PyClass<KernelSession>::def() {
    static const ClassDef<KernelSession> d{
        kKernelSessionDoc,
        constructor<&new_kernel_session, kKernelSessionNew>(),
        {
            method<&step, kStep>("Advance the session by one bar.\n"
                                 "\n"
                                 "`entry`/`exit` carry the strategy's order intents for this bar;\n"
                                 "`stop_price`/`target_price` optionally pin explicit exit levels for an\n"
                                 "entry opened on this bar, overriding the configured stop/target models."),
            method<&finish, kFinish>("Force-close any open position and compute final metrics.\n"
                                     "\n"
                                     "Consumes the session; further calls raise."),
            method<&cash, kCash>("Current uninvested cash."),
            method<&equity, kEquity>("Mark-to-market equity after the most recent step."),
            method<&free_capital, kFreeCapital>("Cash not locked as margin (margin mode); all cash otherwise."),
            method<&position, kPosition>("Read-only view of the earliest open position, or `None` when flat."),
            method<&positions, kPositions>("Read-only views of every open position, in opening order."),
            method<&is_in_position, kIsInPosition>("Whether a position is currently open."),
            method<&set_underlying_price, kSetUnderlyingPrice>(
                "Set the underlying price used to settle options at expiry.\n"
                "\n"
                "An option's own bars carry the option's price, so intrinsic value\n"
                "needs the underlying from somewhere else. Without it, contracts\n"
                "settle at their own close."),
            method<&submit_order, kSubmitOrder>(kSubmitOrderDoc),
            method<&modify_order, kModifyOrder>("Replace a working order's prices and/or quantity."),
            method<&cancel_order, kCancelOrder>("Cancel a working order; `false` for unknown/finished ids."),
            method<&cancel_all_orders, kCancelAllOrders>("Cancel every working order, returning canceled ids."),
            method<&open_order_ids, kOpenOrderIds>("Ids of all non-terminal orders, in submission order."),
            method<&link_oco, kLinkOco>("Put working orders in one one-cancels-other group."),
            method<&set_exit_level<tw::ExitLevel::Stop>, kSetStopPrice>(
                "Overwrite a position's stop price; no-op when flat.\n"
                "\n"
                "Without `position_id` targets the earliest open position."),
            method<&set_exit_level<tw::ExitLevel::Target>, kSetTargetPrice>(
                "Overwrite a position's target price; no-op when flat."),
            method<&request_close, kRequestClose>("Request a close of a specific position on the next step."),
            method<&submit_twap, kSubmitTwap>("Register a TWAP schedule; returns its id."),
            method<&cancel_twap, kCancelTwap>("Stop a schedule and cancel the slices it has working."),
        },
        {}};
    return d;
}

namespace {
const bool registered = register_class<KernelSession>() && register_class<EngineEvent>() &&
                        register_class<PositionSnapshot>();
}  // namespace

}  // namespace twpy

// Python face of the trading sessions' shared views (EngineEvent, PositionSnapshot), of
// KernelSession (one instrument's kernel state stepped bar by bar) and of PortfolioSession (many
// instruments over one account and one merged schedule), with their orders and account queries.
#include "python/session_bindings.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "portfolio/driver.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/kernel_session.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/result.hpp"
#include "portfolio/session.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"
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

PyObject* kind_text(const tw::KernelEventKind& kind) { return py_str(tw::word_of(tw::kKernelEventKindWords, kind)); }

constexpr const char* kEngineEventDoc =
    "One observable outcome of a session step.\n"
    "\n"
    "`kind` is `\"entered\"`, `\"exited\"`, `\"entry_rejected\"`, or one of the\n"
    "order-lifecycle kinds (`\"order_accepted\"`, `\"order_triggered\"`,\n"
    "`\"order_filled\"`, `\"order_canceled\"`, `\"order_expired\"`,\n"
    "`\"order_rejected\"`); the optional fields are populated according to the\n"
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

// The bar and the intents are bases of the argument struct: the step reads them where the
// arguments were converted to.
struct StepArgs : tw::BarInput, tw::StepIntents {
    uint64_t idx = 0;
};
const ArgTable<StepArgs> kStep{
    "step",
    req(&StepArgs::idx, "idx"),
    req(&tw::BarInput::ts, "timestamp"),
    req(&tw::BarInput::open, "open"),
    req(&tw::BarInput::high, "high"),
    req(&tw::BarInput::low, "low"),
    req(&tw::BarInput::close, "close"),
    req(&tw::BarInput::volume, "volume"),
    opt(&tw::StepIntents::entry, "entry"),
    opt(&tw::StepIntents::exit, "exit"),
    opt(&tw::StepIntents::atr, "atr"),
    opt(&tw::StepIntents::size_mult, "size_mult"),
    opt(&tw::StepIntents::stop_price, "stop_price"),
    opt(&tw::StepIntents::target_price, "target_price"),
};

// Bar order, index gaps, repeated indices and inconsistent prices reach the kernel as given.
PyObject* step(KernelSession& session, const StepArgs& a) {
    KernelSessionState& state = live_state(session);
    return engine_events_to_list(tw::kernel_session_step(state, a.idx, a, a));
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

// The request's fields, defaults and conversion order are the submit_order parameters (of both
// sessions; the portfolio's puts the instrument first).
template <class S>
auto order_request_params() {
    return params(req(&S::side, "side"), req(&S::kind, "kind"), req(&S::submitted_idx, "submitted_idx"),
                  req(&S::submitted_ts, "submitted_ts"), req(&S::client_id, "client_id"), opt(&S::units, "units"),
                  opt(&S::size_frac, "size_frac"), opt(&S::limit_price, "limit_price"),
                  opt(&S::trigger_price, "trigger_price"), opt(&S::tif, "tif"), opt(&S::expire_ns, "expire_ns"),
                  opt(&S::stop_price, "stop_price"), opt(&S::target_price, "target_price"), opt(&S::offset, "offset"),
                  opt(&S::offset_kind, "offset_kind"), opt(&S::limit_offset, "limit_offset"),
                  opt(&S::post_only, "post_only"), opt(&S::reduce_only, "reduce_only"),
                  opt(&S::parent_id, "parent_id"));
}
const ArgTable<tw::OrderRequest> kSubmitOrder{"submit_order", order_request_params<tw::OrderRequest>()};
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
template <class S>
auto modify_params() {
    return params(req(&S::order_id, "order_id"), opt(&S::units, "units"), opt(&S::size_frac, "size_frac"),
                  opt(&S::limit_price, "limit_price"), opt(&S::trigger_price, "trigger_price"));
}
const ArgTable<ModifyOrderArgs> kModifyOrder{"modify_order", modify_params<ModifyOrderArgs>()};
// The new quantity of a modification (none keeps the order's), or its refusal.
std::optional<tw::QuantitySpec> modify_quantity(const ModifyOrderArgs& a) {
    const tw::QuantitySpec quantity = value_or_raise(tw::parse_quantity(a.units, a.size_frac));
    if (quantity.is_all_available()) return std::nullopt;
    return quantity;
}
// The quantity is checked before the session: a bad request is refused even once finished.
bool modify_order(KernelSession& session, const ModifyOrderArgs& a) {
    const std::optional<tw::QuantitySpec> quantity = modify_quantity(a);
    return tw::modify_order(live_state(session).engine, a.order_id, quantity, a.limit_price, a.trigger_price);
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
    value_or_raise(tw::parse_word(tw::kTwapSideWords, a.side));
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

// ---------------------------------------------------------------------------------------------
// PortfolioSession: construction and instruments

using tw::PortfolioSession;
using tw::PortfolioSessionState;

struct PortfolioSessionArgs {
    Instance<tw::BacktestConfig> config;
    std::string account_type = "cash";
    double leverage = 1.0;
};
const ArgTable<PortfolioSessionArgs> kPortfolioSessionNew{
    "__new__",
    opt(&PortfolioSessionArgs::config, "config"),
    opt(&PortfolioSessionArgs::account_type, "account_type"),
    opt(&PortfolioSessionArgs::leverage, "leverage"),
};
tw::Result<PortfolioSession> new_portfolio_session(const PortfolioSessionArgs& a) {
    return tw::open_portfolio_session(run_config_of(a.config), a.account_type, a.leverage);
}

constexpr const char* kPortfolioSessionDoc =
    "Multi-instrument session over deterministically merged bar streams.\n"
    "\n"
    "One shared account funds every instrument. With `account_type=\"margin\"`\n"
    "they also share one pool of locked initial margin, so leverage applies\n"
    "portfolio-wide and a margin call halts all instruments at once.\n"
    "\n"
    "Protocol: `add_instrument` + `set_bars` per symbol, `seal()`, then loop\n"
    "`current()` / `apply_current(...)` to completion and `finish()`.";

struct AddInstrumentArgs : tw::AddInstrumentOptions {
    Instance<tw::InstrumentConfig> instrument_config;
    Instance<tw::InstrumentSpec> instrument;
};
const ArgTable<AddInstrumentArgs> kAddInstrument{
    "add_instrument",
    req(&AddInstrumentArgs::symbol, "symbol"),
    opt(&AddInstrumentArgs::direction, "direction"),
    opt(&AddInstrumentArgs::instrument_config, "instrument_config"),
    opt(&AddInstrumentArgs::instrument, "instrument"),
    opt(&AddInstrumentArgs::oms_type, "oms_type"),
};
tw::Result<uint64_t> add_instrument(PortfolioSession& session, const AddInstrumentArgs& a) {
    return tw::add_instrument(session, a, a.instrument_config.get(), a.instrument.get());
}

// The live state with the instrument checked: the finished check, then the index.
PortfolioSessionState& live_with(PortfolioSession& session, uint64_t instrument) {
    PortfolioSessionState& s = live_state(session);
    ok_or_raise(tw::check_instrument(s, instrument));
    return s;
}
const PortfolioSessionState& live_with(const PortfolioSession& session, uint64_t instrument) {
    const PortfolioSessionState& s = live_state(session);
    ok_or_raise(tw::check_instrument(s, instrument));
    return s;
}
// The kernel state of one instrument, checked as above.
tw::EngineState& slot_state(PortfolioSession& session, uint64_t instrument) {
    return live_with(session, instrument).account.slot(instrument).state;
}
const tw::EngineState& slot_state(const PortfolioSession& session, uint64_t instrument) {
    return live_with(session, instrument).account.slot(instrument).state;
}

// ---------------------------------------------------------------------------------------------
// PortfolioSession: market data

struct SetBarsArgs : BarInputs {
    uint64_t instrument = 0;
};
const ArgTable<SetBarsArgs> kSetBars{"set_bars", req(&SetBarsArgs::instrument, "instrument"),
                                     bar_params<SetBarsArgs>()};
// Read in place where a copy is documented: the bars are built from the views at once.
tw::Status<> set_bars(PortfolioSession& session, const SetBarsArgs& a) {
    return tw::set_bars(session, a.instrument, read_bars_as_copy(a));
}

struct SetTicksArgs {
    uint64_t instrument = 0;
    I64Array timestamps;
    F64Array ltp;
    std::optional<F64Array> bid;
    std::optional<F64Array> ask;
    std::optional<F64Array> buy_qty_delta;
    std::optional<F64Array> sell_qty_delta;
    std::optional<F64Array> ltq;
    std::optional<F64Array> bid_qty;
    std::optional<F64Array> ask_qty;
    std::optional<F64Array> oi;
};
const ArgTable<SetTicksArgs> kSetTicks{
    "set_ticks",
    req(&SetTicksArgs::instrument, "instrument"),
    req(&SetTicksArgs::timestamps, "timestamps"),
    req(&SetTicksArgs::ltp, "ltp"),
    opt(&SetTicksArgs::bid, "bid"),
    opt(&SetTicksArgs::ask, "ask"),
    opt(&SetTicksArgs::buy_qty_delta, "buy_qty_delta"),
    opt(&SetTicksArgs::sell_qty_delta, "sell_qty_delta"),
    opt(&SetTicksArgs::ltq, "ltq"),
    opt(&SetTicksArgs::bid_qty, "bid_qty"),
    opt(&SetTicksArgs::ask_qty, "ask_qty"),
    opt(&SetTicksArgs::oi, "oi"),
};
// One optional column: copied and length-checked in its turn, or zeros.
std::vector<double> tick_column(size_t n, std::optional<F64Array>& column) {
    std::optional<std::vector<double>> values;
    if (column) values = array_to_vec_f64(std::move(*column));
    return value_or_raise(tw::tick_column_or_zeros(n, std::move(values)));
}
// The columns in their assembly order (which is not the signature's: oi comes fifth).
tw::Status<> set_ticks(PortfolioSession& session, SetTicksArgs& a) {
    tw::TickColumns c;
    c.timestamps = array_to_vec_i64(std::move(a.timestamps));
    const size_t n = c.timestamps.size();
    c.ltp = value_or_raise(tw::tick_column_or_zeros(n, array_to_vec_f64(std::move(a.ltp))));
    c.bid = tick_column(n, a.bid);
    c.ask = tick_column(n, a.ask);
    c.buy_qty_delta = tick_column(n, a.buy_qty_delta);
    c.sell_qty_delta = tick_column(n, a.sell_qty_delta);
    c.oi = tick_column(n, a.oi);
    c.ltq = tick_column(n, a.ltq);
    c.bid_qty = tick_column(n, a.bid_qty);
    c.ask_qty = tick_column(n, a.ask_qty);
    return tw::set_ticks(session, a.instrument, std::move(c));
}

struct SetDepthArgs {
    uint64_t instrument = 0;
    I64Array timestamps;
    tw::RowMajorMatrix bid_prices;
    tw::RowMajorMatrix bid_sizes;
    tw::RowMajorMatrix ask_prices;
    tw::RowMajorMatrix ask_sizes;
};
const ArgTable<SetDepthArgs> kSetDepth{
    "set_depth",
    req(&SetDepthArgs::instrument, "instrument"),
    req(&SetDepthArgs::timestamps, "timestamps"),
    req(&SetDepthArgs::bid_prices, "bid_prices"),
    req(&SetDepthArgs::bid_sizes, "bid_sizes"),
    req(&SetDepthArgs::ask_prices, "ask_prices"),
    req(&SetDepthArgs::ask_sizes, "ask_sizes"),
};
tw::Status<> set_depth(PortfolioSession& session, SetDepthArgs& a) {
    const std::vector<int64_t> timestamps = array_to_vec_i64(std::move(a.timestamps));
    std::vector<tw::DepthBook> snapshots =
        value_or_raise(tw::depth_snapshots(timestamps, a.bid_prices, a.bid_sizes, a.ask_prices, a.ask_sizes));
    return tw::set_depth(session, a.instrument, std::move(snapshots));
}

const ArgTable<NoArgs> kSeal{"seal"};
tw::Status<> seal(PortfolioSession& session) { return tw::seal(session); }

// The bar's fields are the parameters after the instrument.
struct PushBarArgs : tw::OhlcvBar {
    uint64_t instrument = 0;
};
const ArgTable<PushBarArgs> kPushBar{
    "push_bar",
    req(&PushBarArgs::instrument, "instrument"),
    req(&PushBarArgs::timestamp, "timestamp"),
    req(&PushBarArgs::open, "open"),
    req(&PushBarArgs::high, "high"),
    req(&PushBarArgs::low, "low"),
    req(&PushBarArgs::close, "close"),
    req(&PushBarArgs::volume, "volume"),
};
tw::Status<> push_bar(PortfolioSession& session, const PushBarArgs& a) { return tw::push_bar(session, a.instrument, a); }

struct PushTickArgs {
    uint64_t instrument = 0;
    int64_t timestamp = 0;
    double ltp = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    double buy_qty_delta = 0.0;
    double sell_qty_delta = 0.0;
    double ltq = 0.0;
    double bid_qty = 0.0;
    double ask_qty = 0.0;
    double oi = 0.0;
};
const ArgTable<PushTickArgs> kPushTick{
    "push_tick",
    req(&PushTickArgs::instrument, "instrument"),
    req(&PushTickArgs::timestamp, "timestamp"),
    req(&PushTickArgs::ltp, "ltp"),
    opt(&PushTickArgs::bid, "bid"),
    opt(&PushTickArgs::ask, "ask"),
    opt(&PushTickArgs::buy_qty_delta, "buy_qty_delta"),
    opt(&PushTickArgs::sell_qty_delta, "sell_qty_delta"),
    opt(&PushTickArgs::ltq, "ltq"),
    opt(&PushTickArgs::bid_qty, "bid_qty"),
    opt(&PushTickArgs::ask_qty, "ask_qty"),
    opt(&PushTickArgs::oi, "oi"),
};
tw::Result<int> push_tick(PortfolioSession& session, const PushTickArgs& a) {
    return tw::push_tick(session, a.instrument, a.timestamp, a.ltp, a.bid, a.ask, a.buy_qty_delta, a.sell_qty_delta,
                         a.ltq, a.bid_qty, a.ask_qty, a.oi);
}

using PriceSizePairs = std::vector<std::pair<double, double>>;
struct PushDepthArgs {
    uint64_t instrument = 0;
    int64_t timestamp = 0;
    std::vector<std::tuple<double, double>> bids;
    std::vector<std::tuple<double, double>> asks;
};
const ArgTable<PushDepthArgs> kPushDepth{
    "push_depth",
    req(&PushDepthArgs::instrument, "instrument"),
    req(&PushDepthArgs::timestamp, "timestamp"),
    req(&PushDepthArgs::bids, "bids"),
    req(&PushDepthArgs::asks, "asks"),
};
PriceSizePairs as_pairs(const std::vector<std::tuple<double, double>>& levels) {
    PriceSizePairs out;
    out.reserve(levels.size());
    for (const auto& [price, size] : levels) out.emplace_back(price, size);
    return out;
}
tw::Status<> push_depth(PortfolioSession& session, const PushDepthArgs& a) {
    const tw::DepthBook snapshot = tw::depth_snapshot(as_pairs(a.bids), as_pairs(a.asks), a.timestamp);
    return tw::push_depth(session, a.instrument, snapshot);
}

// The readers never seal the session and never move the cursor.
const ArgTable<NoArgs> kRemaining{"remaining"};
uint64_t remaining(const PortfolioSession& session) {
    const PortfolioSessionState& s = live_state(session);
    return s.feed.schedule.size() - std::min<uint64_t>(s.cursor, s.feed.schedule.size());
}

size_t session_len(const PortfolioSession& session) { return live_state(session).feed.schedule.size(); }

using PendingBar = std::tuple<uint64_t, uint64_t, int64_t, double, double, double, double, double>;
const ArgTable<NoArgs> kCurrent{"current"};
std::optional<PendingBar> current(const PortfolioSession& session) {
    const tw::ScheduleEntry* e = tw::pending_entry(live_state(session));
    if (!e || e->kind != tw::ScheduleKind::Bar) return std::nullopt;
    const tw::EventPayload& p = e->payload;
    return PendingBar{e->instrument, e->local_idx, e->ts, p[0], p[1], p[2], p[3], p[4]};
}

using PendingEvent = std::tuple<const char*, uint64_t, uint64_t, int64_t, double, double, double, double, double>;
const ArgTable<NoArgs> kCurrentEvent{"current_event"};
std::optional<PendingEvent> current_event(const PortfolioSession& session) {
    const PortfolioSessionState& s = live_state(session);
    const tw::ScheduleEntry* e = tw::pending_entry(s);
    if (!e) return std::nullopt;
    const tw::EventPayload& p = e->payload;
    tw::EventPayload shown{};
    switch (e->kind) {
        case tw::ScheduleKind::Bar:
        case tw::ScheduleKind::Quote:
            shown = p;
            break;
        case tw::ScheduleKind::Trade:
            shown = {p[0], p[1], p[3], 0.0, 0.0};  // the flow is not shown
            break;
        case tw::ScheduleKind::Book:
            // A side without levels shows zeros: its slots are.
            if (const tw::DepthBook* b = s.feed.depth_at(tw::book_position(p)))
                shown = {b->bids[0].price, b->asks[0].price, b->bids[0].size, b->asks[0].size, 0.0};
            break;
    }
    return PendingEvent{tw::word_of(tw::kScheduleKindWords, e->kind), e->instrument, e->local_idx, e->ts,
                        shown[0], shown[1], shown[2], shown[3], shown[4]};
}

using Levels = std::vector<std::pair<double, double>>;
const ArgTable<NoArgs> kCurrentDepth{"current_depth"};
std::optional<std::pair<Levels, Levels>> current_depth(const PortfolioSession& session) {
    const PortfolioSessionState& s = live_state(session);
    const tw::ScheduleEntry* e = tw::pending_entry(s);
    if (!e || e->kind != tw::ScheduleKind::Book) return std::nullopt;
    const tw::DepthBook* b = s.feed.depth_at(tw::book_position(e->payload));
    if (!b) return std::nullopt;
    const auto side = [](const auto& levels, uint8_t count) {
        Levels out;
        for (uint8_t k = 0; k < count; ++k) out.emplace_back(levels[k].price, levels[k].size);
        return out;
    };
    return std::pair<Levels, Levels>{side(b->bids, b->bid_count), side(b->asks, b->ask_count)};
}

// ---------------------------------------------------------------------------------------------
// PortfolioSession: stepping, accounts and positions

struct ApplyCurrentArgs {
    bool entry = false;
    bool exit = false;
    double atr = 0.0;
    std::optional<double> size_mult;
    std::optional<double> stop_price;
    std::optional<double> target_price;
};
const ArgTable<ApplyCurrentArgs> kApplyCurrent{
    "apply_current",
    opt(&ApplyCurrentArgs::entry, "entry"),
    opt(&ApplyCurrentArgs::exit, "exit"),
    opt(&ApplyCurrentArgs::atr, "atr"),
    opt(&ApplyCurrentArgs::size_mult, "size_mult"),
    opt(&ApplyCurrentArgs::stop_price, "stop_price"),
    opt(&ApplyCurrentArgs::target_price, "target_price"),
};
PyObject* apply_current(PortfolioSession& session, const ApplyCurrentArgs& a) {
    PortfolioSessionState& s = live_state(session);
    const tw::StepIntents intents{a.size_mult, a.stop_price, a.target_price, a.atr, a.entry, a.exit};
    return engine_events_to_list(tw::apply_current(s, intents));
}

// The state is taken out first: the session is finished even if building the result fails.
const ArgTable<NoArgs> kPortfolioFinish{"finish"};
tw::Result<tw::PortfolioResult> portfolio_finish(PortfolioSession& session) {
    return tw::finish_portfolio_session(session);
}

const ArgTable<NoArgs> kPortfolioCash{"cash"};
double portfolio_cash(const PortfolioSession& session) { return live_state(session).account.pool().cash; }

const ArgTable<NoArgs> kPortfolioEquity{"equity"};
double portfolio_equity(const PortfolioSession& session) { return tw::session_equity(live_state(session)); }

const ArgTable<NoArgs> kPortfolioFreeCapital{"free_capital"};
double portfolio_free_capital(const PortfolioSession& session) {
    const tw::CashPool& pool = live_state(session).account.pool();
    return pool.cash - pool.locked;
}

const ArgTable<NoArgs> kIsHalted{"is_halted"};
bool is_halted(const PortfolioSession& session) { return tw::session_halted(live_state(session)); }

struct InstrumentArgs {
    uint64_t instrument = 0;
};
const ArgTable<InstrumentArgs> kInstrumentPosition{"position", req(&InstrumentArgs::instrument, "instrument")};
std::optional<PositionSnapshot> instrument_position(const PortfolioSession& session, const InstrumentArgs& a) {
    return tw::first_position_snapshot(slot_state(session, a.instrument).ledger);
}

const ArgTable<InstrumentArgs> kInstrumentPositions{"positions", req(&InstrumentArgs::instrument, "instrument")};
std::vector<PositionSnapshot> instrument_positions(const PortfolioSession& session, const InstrumentArgs& a) {
    return tw::position_snapshots(slot_state(session, a.instrument).ledger);
}

struct AdoptPositionArgs {
    uint64_t instrument = 0;
    int64_t timestamp_ns = 0;
    double price = 0.0;
    double size = 0.0;
};
const ArgTable<AdoptPositionArgs> kAdoptPosition{
    "adopt_position",
    req(&AdoptPositionArgs::instrument, "instrument"),
    req(&AdoptPositionArgs::timestamp_ns, "timestamp_ns"),
    req(&AdoptPositionArgs::price, "price"),
    req(&AdoptPositionArgs::size, "size"),
};
tw::Result<uint64_t> adopt_position(PortfolioSession& session, const AdoptPositionArgs& a) {
    return tw::adopt_position(session, a.instrument, a.timestamp_ns, a.price, a.size);
}

constexpr const char* kAdoptPositionDoc =
    "Adopt a pre-existing position (broker-truth seeding): the account\n"
    "already holds `size` units at `price` average cost. There is no order,\n"
    "fill, fee or trade record.\n"
    "\n"
    "Call it before the first equity sample, so that a signal translation\n"
    "that diffs positions never reads the position as a fresh entry. Only\n"
    "cash or fully funded margin accounts (leverage 1.0) and long positions\n"
    "are accepted: a broker's posted margin is not derivable from quantity\n"
    "and price. Raises ValueError once any event has been applied, since\n"
    "adopting mid-run understates the maximum drawdown; quote- and\n"
    "depth-only events sample no equity and leave adoption allowed.";

// ---------------------------------------------------------------------------------------------
// PortfolioSession: orders, each routed to one instrument's kernel state

struct PortfolioOrderArgs : tw::OrderRequest {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioOrderArgs> kPortfolioSubmitOrder{"submit_order",
                                                         req(&PortfolioOrderArgs::instrument, "instrument"),
                                                         order_request_params<PortfolioOrderArgs>()};
tw::Result<uint64_t> portfolio_submit_order(PortfolioSession& session, PortfolioOrderArgs& a) {
    PortfolioSessionState& s = live_with(session, a.instrument);
    a.submitted_idx = tw::effective_submission_index(s, a.instrument, a.submitted_idx);
    return tw::parse_order_request(s.account.slot(a.instrument).state, a);
}

struct PortfolioModifyArgs : ModifyOrderArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioModifyArgs> kPortfolioModifyOrder{"modify_order",
                                                          req(&PortfolioModifyArgs::instrument, "instrument"),
                                                          modify_params<PortfolioModifyArgs>()};
// The quantity is checked before the session: a bad request is refused even once finished.
bool portfolio_modify_order(PortfolioSession& session, const PortfolioModifyArgs& a) {
    const std::optional<tw::QuantitySpec> quantity = modify_quantity(a);
    return tw::modify_order(slot_state(session, a.instrument), a.order_id, quantity, a.limit_price, a.trigger_price);
}

struct PortfolioCancelArgs : CancelOrderArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioCancelArgs> kPortfolioCancelOrder{"cancel_order",
                                                          req(&PortfolioCancelArgs::instrument, "instrument"),
                                                          req(&PortfolioCancelArgs::idx, "idx"),
                                                          req(&PortfolioCancelArgs::order_id, "order_id")};
bool portfolio_cancel_order(PortfolioSession& session, const PortfolioCancelArgs& a) {
    return tw::cancel_order_by_id(slot_state(session, a.instrument), a.idx, a.order_id);
}

struct PortfolioIdxArgs : IdxArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioIdxArgs> kPortfolioCancelAll{"cancel_all_orders",
                                                     req(&PortfolioIdxArgs::instrument, "instrument"),
                                                     req(&PortfolioIdxArgs::idx, "idx")};
std::vector<uint64_t> portfolio_cancel_all_orders(PortfolioSession& session, const PortfolioIdxArgs& a) {
    return tw::cancel_all_open_orders(slot_state(session, a.instrument), a.idx);
}

struct PortfolioLinkOcoArgs : LinkOcoArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioLinkOcoArgs> kPortfolioLinkOco{"link_oco",
                                                       req(&PortfolioLinkOcoArgs::instrument, "instrument"),
                                                       req(&PortfolioLinkOcoArgs::order_ids, "order_ids")};
void portfolio_link_oco(PortfolioSession& session, const PortfolioLinkOcoArgs& a) {
    tw::link_oco(slot_state(session, a.instrument), a.order_ids);
}

struct PortfolioRequestCloseArgs : RequestCloseArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioRequestCloseArgs> kPortfolioRequestClose{
    "request_close", req(&PortfolioRequestCloseArgs::instrument, "instrument"),
    req(&PortfolioRequestCloseArgs::position_id, "position_id")};
void portfolio_request_close(PortfolioSession& session, const PortfolioRequestCloseArgs& a) {
    tw::request_close(slot_state(session, a.instrument), a.position_id);
}

struct PortfolioUnderlyingArgs : UnderlyingPriceArgs {
    uint64_t instrument = 0;
};
const ArgTable<PortfolioUnderlyingArgs> kPortfolioSetUnderlying{
    "set_underlying_price", req(&PortfolioUnderlyingArgs::instrument, "instrument"),
    opt(&PortfolioUnderlyingArgs::price, "price")};
void portfolio_set_underlying_price(PortfolioSession& session, const PortfolioUnderlyingArgs& a) {
    tw::set_underlying_price(slot_state(session, a.instrument), a.price);
}

// (order_id, client_id, side, kind, status, filled_qty, units).
using WorkingOrder = std::tuple<uint64_t, std::string, const char*, std::string, const char*, double, double>;
const ArgTable<InstrumentArgs> kWorkingOrders{"working_orders", req(&InstrumentArgs::instrument, "instrument")};
std::vector<WorkingOrder> working_orders(const PortfolioSession& session, const InstrumentArgs& a) {
    const tw::EngineState& st = slot_state(session, a.instrument);
    std::vector<WorkingOrder> out;
    for (const tw::OrderRecord* o : tw::collect_open_orders(st.orders)) {
        // The kind's variant name in lower case: "stoplimit", not the request word "stop_limit".
        std::string kind = tw::word_of(tw::kOrderKindVariantNames, tw::order_kind_tag(o->kind));
        for (char& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const char* status =
            o->status == tw::OrderStatus::Submitted ? "accepted" : tw::word_of(tw::kOrderStatusWords, o->status);
        const double units = o->quantity.is_units() ? o->quantity.value : std::numeric_limits<double>::quiet_NaN();
        out.emplace_back(o->order_id, o->client_id, tw::word_of(tw::kOrderSideWords, o->side), std::move(kind), status,
                         o->filled_qty, units);
    }
    return out;
}

constexpr const char* kWorkingOrdersDoc =
    "Working orders of one instrument as\n"
    "`(order_id, client_id, side, kind, status, filled_qty, units)` —\n"
    "`units` is `nan` for a capital-fraction or close-all order. Status is\n"
    "`accepted`, `triggered` or `partially_filled`.";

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


const ClassDef<PortfolioSession>& PyClass<PortfolioSession>::def() {
    static const ClassDef<PortfolioSession> d{
        kPortfolioSessionDoc,
        constructor<&new_portfolio_session, kPortfolioSessionNew>(),
        {
            method<&add_instrument, kAddInstrument>("Register an instrument; returns its index for routing."),
            method<&set_bars, kSetBars>("Attach an instrument's bar arrays (ascending timestamps)."),
            method<&set_ticks, kSetTicks>(
                "Attach an instrument's tick arrays (ascending timestamps).\n"
                "\n"
                "A row with `ltp > 0` yields a trade print and a row with `bid > 0` and\n"
                "`ask > 0` a quote; the trade precedes the quote of the same row. Columns\n"
                "after `ltp` may be omitted or None (zeros)."),
            method<&set_depth, kSetDepth>(
                "Attach an instrument's depth snapshots.\n"
                "\n"
                "One row per timestamp, one column per level: bids descending and asks\n"
                "ascending, best level first. Levels beyond the book's capacity (five a\n"
                "side) are truncated; levels without a positive price are skipped."),
            method<&seal, kSeal>("Merge all streams into the deterministic schedule."),
            method<&push_bar, kPushBar>("Append one live bar to the schedule tail (seals first, idempotent)."),
            method<&push_tick, kPushTick>(
                "Append one live feed row to the schedule tail.\n"
                "\n"
                "Seals first, so batch data attached beforehand merges ahead of\n"
                "everything pushed. A row with `ltp > 0` yields a trade print and a row\n"
                "with `bid > 0` and `ask > 0` a quote; the trade precedes the quote.\n"
                "Returns how many events were appended (0, 1 or 2)."),
            method<&push_depth, kPushDepth>("Append one live depth snapshot to the schedule tail."),
            method<&remaining, kRemaining>("Events pushed or merged but not yet applied."),
            method<&current, kCurrent>(
                "The pending bar as\n"
                "`(instrument, local_idx, ts, open, high, low, close, volume)`.\n"
                "\n"
                "Serves bar sessions: None on a non-bar event (see `current_event`,\n"
                "which names the payload kind) and once the schedule is exhausted."),
            method<&current_event, kCurrentEvent>(
                "The pending event, tagged by kind:\n"
                "`(kind, instrument, local_idx, ts, a, b, c, d, e)` with\n"
                "\n"
                "- `\"bar\"`: open, high, low, close, volume\n"
                "- `\"trade\"`: price, size, oi, 0.0, 0.0\n"
                "- `\"quote\"`: bid, ask, bid_size, ask_size, 0.0 (a size is `nan` when\n"
                "  the feed carried none)\n"
                "- `\"book\"`: best bid, best ask, best bid size, best ask size, 0.0\n"
                "\n"
                "None once the schedule is exhausted."),
            method<&current_depth, kCurrentDepth>(
                "The pending book snapshot as `(bids, asks)`, each a list of\n"
                "`(price, size)` levels, best first; None when the pending event is\n"
                "not a book snapshot."),
            method<&apply_current, kApplyCurrent>("Step the pending event through its instrument's kernel and advance."),
            method<&portfolio_submit_order, kPortfolioSubmitOrder>(
                "Submit a typed order routed to one instrument's kernel."),
            method<&portfolio_cancel_order, kPortfolioCancelOrder>(""),
            method<&portfolio_cancel_all_orders, kPortfolioCancelAll>(""),
            method<&portfolio_modify_order, kPortfolioModifyOrder>(
                "Replace a working order's prices and/or quantity on one instrument."),
            method<&portfolio_link_oco, kPortfolioLinkOco>(""),
            method<&working_orders, kWorkingOrders>(kWorkingOrdersDoc),
            method<&portfolio_set_underlying_price, kPortfolioSetUnderlying>(
                "Set the underlying price one instrument settles its options against."),
            method<&adopt_position, kAdoptPosition>(kAdoptPositionDoc),
            method<&portfolio_request_close, kPortfolioRequestClose>(""),
            method<&instrument_position, kInstrumentPosition>("Earliest open position of one instrument, or None."),
            method<&instrument_positions, kInstrumentPositions>("Open positions of one instrument, in opening order."),
            method<&portfolio_equity, kPortfolioEquity>("Portfolio equity: pool plus every instrument's last-known mark."),
            method<&portfolio_cash, kPortfolioCash>(
                "Shared cash balance. In margin mode this includes locked initial\n"
                "margin; see `free_capital()` for what can fund a new position."),
            method<&portfolio_free_capital, kPortfolioFreeCapital>(
                "Capital available to open new positions across all instruments.\n"
                "\n"
                "Equals `cash()` in cash mode; net of locked initial margin otherwise."),
            method<&is_halted, kIsHalted>("Whether a margin call or drawdown kill-switch has latched."),
            method<&portfolio_finish, kPortfolioFinish>("Force-close all instruments and compute portfolio metrics."),
        },
        {},
        nullptr,
        &session_len};
    return d;
}

namespace {
const bool registered = register_class<KernelSession>() && register_class<PortfolioSession>() &&
                        register_class<EngineEvent>() && register_class<PositionSnapshot>();
}  // namespace

}  // namespace twpy

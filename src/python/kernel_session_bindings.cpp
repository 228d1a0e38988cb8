// Python face of KernelSession: one instrument's kernel state stepped bar by bar, with its orders,
// one-cancels-other groups, stop and target edits, TWAP schedules and account queries.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portfolio/engine.hpp"
#include "portfolio/orders.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/session_bindings.hpp"
#include "python/strategy_bindings.hpp"
#include "run/kernel_session.hpp"

namespace twpy {

namespace {

using tw::KernelSession;
using tw::KernelSessionState;
using tw::PositionSnapshot;

// ---------------------------------------------------------------------------------------------
// Construction, step, finish

struct KernelSessionArgs : tw::KernelSessionOptions {
    // The three Instance members hold the Python objects passed for config, instrument_config and
    // instrument. The remaining keywords fill fields inherited from KernelSessionOptions.
    Instance<tw::BacktestConfig> config;
    Instance<tw::InstrumentConfig> instrument_config;
    Instance<tw::InstrumentSpec> instrument;
};
// Every keyword is optional, so the table itself accepts a call with no arguments.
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
tw::Result<KernelSession> open_from_args(KernelSessionArgs& a) {
    // a is passed whole as the options argument. This works because KernelSessionArgs derives from
    // KernelSessionOptions, and only that base part is seen there.
    return tw::open_kernel_session(run_config_of(a.config), a.instrument_config.get(), a.instrument.get(), a);
}

// Docstring of the class itself, passed first to the ClassDef below.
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
    // Bar index given by the caller; it is handed to the kernel separately from the BarInput
    // fields.
    uint64_t idx = 0;
};
// The Python keyword timestamp fills BarInput::ts. The intent keywords come from intent_params and
// follow the six bar fields.
const ArgTable<StepArgs> kStep{
    "step",
    req(&StepArgs::idx, "idx"),
    req(&tw::BarInput::ts, "timestamp"),
    req(&tw::BarInput::open, "open"),
    req(&tw::BarInput::high, "high"),
    req(&tw::BarInput::low, "low"),
    req(&tw::BarInput::close, "close"),
    req(&tw::BarInput::volume, "volume"),
    intent_params<StepArgs>(),
};

// Bar order, index gaps, repeated indices and inconsistent prices reach the kernel as given.
PyObject* step(KernelSession& session, const StepArgs& a) {
    KernelSessionState& state = live_state(session);
    // a is passed twice, once seen as its BarInput base and once as its StepIntents base. The
    // events the step produces come back as a Python list.
    return engine_events_to_list(tw::kernel_session_step(state, a.idx, a, a));
}

// The state is taken out first: the session is finished even if building the result fails.
const ArgTable<NoArgs> kFinish{"finish"};
// If take does not yield a state, value_or_raise raises and session_finish is never reached.
tw::EngineResult finish(KernelSession& session) { return tw::session_finish(value_or_raise(session.take())); }

// ---------------------------------------------------------------------------------------------
// Account queries

const ArgTable<NoArgs> kCash{"cash"};
// Reads the engine's cash field directly, with no marking.
double cash(const KernelSession& session) { return live_state(session).engine.cash; }

const ArgTable<NoArgs> kEquity{"equity"};
// Uses last_marked_equity rather than recomputing from current cash and positions.
double equity(const KernelSession& session) { return tw::last_marked_equity(live_state(session)); }

const ArgTable<NoArgs> kFreeCapital{"free_capital"};
double free_capital(const KernelSession& session) { return tw::free_capital(live_state(session).engine); }

const ArgTable<NoArgs> kIsInPosition{"is_in_position"};
// True as soon as the ledger holds any position, whatever its side or however many there are.
bool is_in_position(const KernelSession& session) { return !live_state(session).engine.ledger.positions.empty(); }

// ---------------------------------------------------------------------------------------------
// The operations on the kernel state (session_bindings.hpp): on the session's own state.

// The session's own kernel state; an order submitted now carries the index it was given.
template <class Session>
struct OwnState {
    // A reference only: an OwnState is made fresh for each call and lives no longer than that
    // call.
    Session& session;
    template <class F>
    decltype(auto) with_state(F&& f) const {
        // Hands the engine part of the live state to f and returns f's result; decltype(auto)
        // keeps a reference result a reference.
        return f(live_state(session).engine);
    }
    // The caller's index is used unchanged as the submission index.
    uint64_t submission_index(uint64_t idx) const { return idx; }
};

// Variable template giving one argument table per operation, named by Op::name, with the
// parameters Op lists for its own Args type.
template <class Op>
const ArgTable<typename Op::Args> kOwn{Op::name, Op::template parameters<typename Op::Args>()};
template <class Op>
auto change(KernelSession& session, typename Op::Args& a) {
    // read below builds the same wrapper over a const session, so an operation run through it gets
    // live_state of a const KernelSession.
    return Op::run(OwnState<KernelSession>{session}, a);
}
template <class Op>
auto read(const KernelSession& session, const typename Op::Args& a) {
    return Op::run(OwnState<const KernelSession>{session}, a);
}

constexpr const char* kSubmitOrderDoc =
    "Submit an order.\n"
    "\n"
    "`side` is \"buy\" or \"sell\"; `kind` is \"market\", \"limit\", \"stop_market\" or\n"
    "\"stop_limit\"; `tif` is \"gtc\", \"day\", \"gtd\" (requires `expire_ns`), \"ioc\" or\n"
    "\"fok\". Pass exactly one of `units` / `size_frac` to size an opening order;\n"
    "omit both to close the full position with a closing-side order. Returns\n"
    "the engine order id.";

const ArgTable<NoArgs> kOpenOrderIds{"open_order_ids"};
std::vector<uint64_t> open_order_ids(const KernelSession& session) {
    // Starts empty, so a session with no open orders returns an empty list.
    std::vector<uint64_t> ids;
    // Only the ids are copied out, in whatever order collect_open_orders yields the records.
    for (const tw::OrderRecord* o : tw::collect_open_orders(live_state(session).engine.orders)) ids.push_back(o->order_id);
    return ids;
}

// Shared by the stop and target tables. price is required yet held as an optional; position_id
// stays empty when omitted, which leaves the choice of position to set_exit_level.
struct ExitLevelArgs {
    std::optional<double> price;
    std::optional<uint64_t> position_id;
};
const ArgTable<ExitLevelArgs> kSetStopPrice{"set_stop_price", req(&ExitLevelArgs::price, "price"),
                                            opt(&ExitLevelArgs::position_id, "position_id")};
const ArgTable<ExitLevelArgs> kSetTargetPrice{"set_target_price", req(&ExitLevelArgs::price, "price"),
                                              opt(&ExitLevelArgs::position_id, "position_id")};
// Level is fixed at compile time, so one function serves both set_stop_price and set_target_price.
template <tw::ExitLevel Level>
tw::Status<> set_exit_level(KernelSession& session, const ExitLevelArgs& a) {
    return tw::set_exit_level(live_state(session).engine, Level, a.price, a.position_id);
}

// Every field except reduce_only is required by the table below; reduce_only is false unless
// given.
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
    // The parsed value is dropped: this call only makes an unknown side raise before the engine is
    // touched, and the original string is what gets passed on.
    value_or_raise(tw::parse_word(tw::kTwapSideWords, a.side));
    // The slice count, interval, submitted index and submitted timestamp go to the engine as
    // given; any check on them happens there.
    return tw::submit_twap(live_state(session).engine, a.units, a.side, a.slices, a.interval_ns, a.submitted_idx,
                           a.submitted_ts, a.client_id, a.reduce_only);
}

// algo_id names the schedule to stop; idx is passed on to the engine's cancel as its index.
struct CancelTwapArgs {
    uint64_t algo_id = 0;
    uint64_t idx = 0;
};
const ArgTable<CancelTwapArgs> kCancelTwap{"cancel_twap", req(&CancelTwapArgs::algo_id, "algo_id"),
                                           req(&CancelTwapArgs::idx, "idx")};
bool cancel_twap(KernelSession& session, const CancelTwapArgs& a) {
    // The bool result comes straight from the engine's cancel_twap.
    return tw::cancel_twap(live_state(session).engine, a.algo_id, a.idx);
}

}  // namespace

// Built once as a function-local static. The constructor runs open_from_args, and the empty last
// brace leaves the class with no attributes, so everything is reached through methods.
const ClassDef<KernelSession>& PyClass<KernelSession>::def() {
    static const ClassDef<KernelSession> d{
        kKernelSessionDoc,
        constructor<&open_from_args, kKernelSessionNew>(),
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
            method<&read<Position>, kOwn<Position>>("Read-only view of the earliest open position, or `None` when flat."),
            method<&read<Positions>, kOwn<Positions>>("Read-only views of every open position, in opening order."),
            method<&is_in_position, kIsInPosition>("Whether a position is currently open."),
            method<&change<SetUnderlyingPrice>, kOwn<SetUnderlyingPrice>>(
                "Set the underlying price used to settle options at expiry.\n"
                "\n"
                "An option's own bars carry the option's price, so intrinsic value\n"
                "needs the underlying from somewhere else. Without it, contracts\n"
                "settle at their own close."),
            method<&change<SubmitOrder>, kOwn<SubmitOrder>>(kSubmitOrderDoc),
            method<&change<ModifyOrder>, kOwn<ModifyOrder>>("Replace a working order's prices and/or quantity."),
            method<&change<CancelOrder>, kOwn<CancelOrder>>("Cancel a working order; `false` for unknown/finished ids."),
            method<&change<CancelAllOrders>, kOwn<CancelAllOrders>>("Cancel every working order, returning canceled ids."),
            method<&open_order_ids, kOpenOrderIds>("Ids of all non-terminal orders, in submission order."),
            method<&change<LinkOco>, kOwn<LinkOco>>("Put working orders in one one-cancels-other group."),
            method<&set_exit_level<tw::ExitLevel::Stop>, kSetStopPrice>(
                "Overwrite a position's stop price; no-op when flat.\n"
                "\n"
                "Without `position_id` targets the earliest open position."),
            method<&set_exit_level<tw::ExitLevel::Target>, kSetTargetPrice>(
                "Overwrite a position's target price; no-op when flat."),
            method<&change<RequestClose>, kOwn<RequestClose>>("Request a close of a specific position on the next step."),
            method<&submit_twap, kSubmitTwap>("Register a TWAP schedule; returns its id."),
            method<&cancel_twap, kCancelTwap>("Stop a schedule and cancel the slices it has working."),
        },
        {}};
    return d;
}


namespace {
// Initialising this constant during static initialisation registers the class.
const bool registered = register_class<KernelSession>();
}  // namespace

}  // namespace twpy

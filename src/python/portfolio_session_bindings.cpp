// Python face of PortfolioSession: many instruments over one shared account and one merged
// schedule of bars, trades, quotes and book snapshots, with the kernel session's operations routed
// to one instrument's kernel state.
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "portfolio/engine.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"
#include "python/session_bindings.hpp"
#include "python/strategy_bindings.hpp"
#include "run/session.hpp"

namespace twpy {

namespace {

using tw::PortfolioSession;
using tw::PortfolioSessionState;
using tw::PositionSnapshot;

// ---------------------------------------------------------------------------------------------
// Construction and instruments

struct PortfolioSessionArgs {
    // Optional. `run_config_of` turns it into the run configuration the session opens with.
    Instance<tw::BacktestConfig> config;
    // "cash" by default. The class docstring describes "margin" as sharing one pool of locked
    // initial margin.
    std::string account_type = "cash";
    double leverage = 1.0;
};
// Every parameter is optional, so `PortfolioSession()` opens a cash account with leverage 1.0.
const ArgTable<PortfolioSessionArgs> kPortfolioSessionNew{
    "__new__",
    opt(&PortfolioSessionArgs::config, "config"),
    opt(&PortfolioSessionArgs::account_type, "account_type"),
    opt(&PortfolioSessionArgs::leverage, "leverage"),
};
// The session is built from the run configuration, account type and leverage. A rejected
// combination comes back as an error rather than a session.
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

// The `symbol`, `direction` and `oms_type` parameters bind straight into the AddInstrumentOptions
// base. The two optional objects are extra fields.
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
    // `a` is passed as the options. The returned index is the value every routed method and feed
    // method takes as `instrument`.
    return tw::add_instrument(session, a, a.instrument_config.get(), a.instrument.get());
}

// The live state with the instrument checked: the finished check, then the index.
PortfolioSessionState& live_with(PortfolioSession& session, uint64_t instrument) {
    // Raises if the session has finished.
    PortfolioSessionState& s = live_state(session);
    // Raises if the index does not name a registered instrument.
    ok_or_raise(tw::check_instrument(s, instrument));
    return s;
}
// The const twin for the read-only paths. It performs the same two checks.
const PortfolioSessionState& live_with(const PortfolioSession& session, uint64_t instrument) {
    const PortfolioSessionState& s = live_state(session);
    ok_or_raise(tw::check_instrument(s, instrument));
    return s;
}
// The kernel state of one instrument, checked as above (read only: the account changes it only
// inside a loan).
const tw::EngineState& slot_state(const PortfolioSession& session, uint64_t instrument) {
    // `slot` is only reached after both checks, so the index is known to be registered.
    return live_with(session, instrument).account.slot(instrument).state;
}

// The number of schedule entries, pushed or merged (len()).
size_t session_len(const PortfolioSession& session) { return live_state(session).feed.schedule.size(); }

// ---------------------------------------------------------------------------------------------
// PortfolioSession: stepping, accounts and positions

// The intents are converted into the struct the step reads.
const ArgTable<tw::StepIntents> kApplyCurrent{"apply_current", intent_params<tw::StepIntents>()};
// Applies the pending event with the given intents. The events the step reports are returned as a
// Python list.
PyObject* apply_current(PortfolioSession& session, const tw::StepIntents& intents) {
    PortfolioSessionState& s = live_state(session);
    return engine_events_to_list(tw::apply_current(s, intents));
}

// The state is taken out first: the session is finished even if building the result fails.
const ArgTable<NoArgs> kPortfolioFinish{"finish"};
tw::Result<tw::PortfolioResult> portfolio_finish(PortfolioSession& session) {
    return tw::finish_portfolio_session(session);
}

const ArgTable<NoArgs> kPortfolioCash{"cash"};
// Read from the shared pool. In margin mode it includes locked margin, as the method docstring
// states.
double portfolio_cash(const PortfolioSession& session) { return live_state(session).account.pool().cash; }

const ArgTable<NoArgs> kPortfolioEquity{"equity"};
// Computed by `session_equity` over the whole live state.
double portfolio_equity(const PortfolioSession& session) { return tw::session_equity(live_state(session)); }

const ArgTable<NoArgs> kPortfolioFreeCapital{"free_capital"};
// In cash mode this equals `cash()`; otherwise locked initial margin is subtracted.
double portfolio_free_capital(const PortfolioSession& session) { return live_state(session).account.free_capital(); }

const ArgTable<NoArgs> kIsHalted{"is_halted"};
// A latch set by a margin call or kill switch, per the docstring.
bool is_halted(const PortfolioSession& session) { return tw::session_halted(live_state(session)); }

// Shared by the routed readers that need only an instrument.
struct InstrumentArgs {
    uint64_t instrument = 0;
};

// The account is seeded as already holding `size` units at `price`.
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
// The rules listed in `kAdoptPositionDoc` are enforced inside `tw::adopt_position`. A rejection
// comes back as an error.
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
// The operations on one instrument's kernel state (session_bindings.hpp), routed by the
// instrument named first

// Instrument `instrument`'s kernel state, checked as `slot_state` does when first asked; a change
// runs inside the account's loan of nothing (an order moves no money). An order submitted now
// carries the index `effective_submission_index` gives.
template <class Session>
struct RoutedState {
    // Borrowed for a single call, never stored past it.
    Session& session;
    // Not checked on construction. Each use goes through `live_with` or `slot_state`.
    uint64_t instrument;
    template <class F>
    decltype(auto) with_state(F&& f) const {
        if constexpr (std::is_const_v<Session>) {
            // A read on a const session takes the state directly, without a loan.
            return f(slot_state(session, instrument));
        } else {
            // Changes run inside `with_lent` with an empty loan, because an order moves no money.
            return live_with(session, instrument).account.with_lent(instrument, tw::Loan::nothing(), f);
        }
    }
    uint64_t submission_index(uint64_t idx) const {
        // Rechecks the instrument, then asks the session for the index an order submitted now
        // receives.
        return tw::effective_submission_index(live_with(session, instrument), instrument, idx);
    }
};

// The table is the instrument first, followed by the operation's own parameters under its name.
template <class Op>
const ArgTable<Routed<typename Op::Args>> kRouted{Op::name, req(&Routed<typename Op::Args>::instrument, "instrument"),
                                                  Op::template parameters<Routed<typename Op::Args>>()};
template <class Op>
auto change(PortfolioSession& session, Routed<typename Op::Args>& a) {
    // Mutating path: builds a RoutedState over the non-const session.
    return Op::run(RoutedState<PortfolioSession>{session, a.instrument}, a);
}
template <class Op>
auto read(const PortfolioSession& session, const Routed<typename Op::Args>& a) {
    // Read-only path: the const RoutedState makes `with_state` skip the loan.
    return Op::run(RoutedState<const PortfolioSession>{session, a.instrument}, a);
}

// (order_id, client_id, side, kind, status, filled_qty, units).
using WorkingOrder = std::tuple<uint64_t, std::string, const char*, std::string, const char*, double, double>;
const ArgTable<InstrumentArgs> kWorkingOrders{"working_orders", req(&InstrumentArgs::instrument, "instrument")};
// Only open orders appear, in the order `collect_open_orders` returns them.
std::vector<WorkingOrder> working_orders(const PortfolioSession& session, const InstrumentArgs& a) {
    const tw::EngineState& st = slot_state(session, a.instrument);
    std::vector<WorkingOrder> out;
    for (const tw::OrderRecord* o : tw::collect_open_orders(st.orders)) {
        // The kind's variant name in lower case: "stoplimit", not the request word "stop_limit".
        std::string kind = tw::word_of(tw::kOrderKindVariantNames, tw::order_kind_tag(o->kind));
        // The cast to unsigned char keeps `tolower` defined for bytes above 127.
        for (char& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A submitted order is reported as "accepted". Other statuses use their table word.
        const char* status =
            o->status == tw::OrderStatus::Submitted ? "accepted" : tw::word_of(tw::kOrderStatusWords, o->status);
        // NaN marks a quantity that is not given in units.
        const double units = o->quantity.is_units() ? o->quantity.value : std::numeric_limits<double>::quiet_NaN();
        out.emplace_back(o->order_id, o->client_id, tw::word_of(tw::kOrderSideWords, o->side), std::move(kind), status,
                         o->filled_qty, units);
    }
    // An instrument with no open orders yields an empty list.
    return out;
}

constexpr const char* kWorkingOrdersDoc =
    "Working orders of one instrument as\n"
    "`(order_id, client_id, side, kind, status, filled_qty, units)` —\n"
    "`units` is `nan` for a capital-fraction or close-all order. Status is\n"
    "`accepted`, `triggered` or `partially_filled`.";

// The methods in their order: the instruments, the market data (portfolio_feed_bindings.cpp), then
// the stepping, the orders and the accounts.
std::vector<MethodDef> portfolio_session_methods() {
    // `add_instrument` comes first, then the feed methods, then the stepping, order and account
    // methods, as the docstrings read.
    std::vector<MethodDef> methods{
        method<&add_instrument, kAddInstrument>("Register an instrument; returns its index for routing."),
    };
    // Appended in the order `portfolio_feed_methods` lists them.
    for (const MethodDef& m : portfolio_feed_methods()) methods.push_back(m);
    methods.insert(methods.end(), {
        method<&apply_current, kApplyCurrent>("Step the pending event through its instrument's kernel and advance."),
        method<&change<SubmitOrder>, kRouted<SubmitOrder>>(
            "Submit a typed order routed to one instrument's kernel."),
        method<&change<CancelOrder>, kRouted<CancelOrder>>(""),
        method<&change<CancelAllOrders>, kRouted<CancelAllOrders>>(""),
        method<&change<ModifyOrder>, kRouted<ModifyOrder>>(
            "Replace a working order's prices and/or quantity on one instrument."),
        method<&change<LinkOco>, kRouted<LinkOco>>(""),
        method<&working_orders, kWorkingOrders>(kWorkingOrdersDoc),
        method<&change<SetUnderlyingPrice>, kRouted<SetUnderlyingPrice>>(
            "Set the underlying price one instrument settles its options against."),
        method<&adopt_position, kAdoptPosition>(kAdoptPositionDoc),
        method<&change<RequestClose>, kRouted<RequestClose>>(""),
        method<&read<Position>, kRouted<Position>>("Earliest open position of one instrument, or None."),
        method<&read<Positions>, kRouted<Positions>>("Open positions of one instrument, in opening order."),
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
    });
    // Returned by value. It is called only while building the class definition.
    return methods;
}

}  // namespace

// Built once on the first call. `session_len` supplies `len()`, and the `nullptr` leaves the slot
// before it unset.
const ClassDef<PortfolioSession>& PyClass<PortfolioSession>::def() {
    static const ClassDef<PortfolioSession> d{kPortfolioSessionDoc,
                                              constructor<&new_portfolio_session, kPortfolioSessionNew>(),
                                              portfolio_session_methods(),
                                              {},
                                              nullptr,
                                              &session_len};
    return d;
}

namespace {
// Registers the class at static initialisation.
const bool registered = register_class<PortfolioSession>();
}  // namespace

}  // namespace twpy

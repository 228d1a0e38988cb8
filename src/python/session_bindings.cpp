// Python face of the views both trading sessions hand out: EngineEvent (one outcome of a step)
// and PositionSnapshot (an open position), and the event list of a step.
#include "python/session_bindings.hpp"

#include <utility>

#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"

namespace twpy {

// Takes the events by rvalue and consumes them. They are converted to `EngineEvent` views in one
// batch, and each view is then moved into its own Python object, in the same order.
PyObject* engine_events_to_list(std::vector<tw::KernelEvent>&& events) {
    if (events.empty()) return py_empty_list();  // most steps
    // The list is sized from `views`, not `events`, because `events` has been moved from by this
    // point.
    std::vector<tw::EngineEvent> views = tw::to_engine_event(std::move(events));
    // `checked` raises if the list cannot be allocated. Each `PyList_SET_ITEM` below then takes
    // over its object's reference.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(views.size())));
    for (size_t i = 0; i < views.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_object(std::move(views[i])));
    // Releasing hands the list to the caller. The moved-from entries left in `views` are discarded
    // on return.
    return list.release();
}

namespace {

using tw::EngineEvent;
using tw::PositionSnapshot;

// Maps the enum to its word through `kKernelEventKindWords`. These are the strings listed in
// `kEngineEventDoc`, such as "order_filled".
PyObject* kind_text(const tw::KernelEventKind& kind) { return py_str(tw::word_of(tw::kKernelEventKindWords, kind)); }

constexpr const char* kEngineEventDoc =
    "One observable outcome of a session step.\n"
    "\n"
    "`kind` is `\"entered\"`, `\"exited\"`, `\"entry_rejected\"`, or one of the\n"
    "order-lifecycle kinds (`\"order_accepted\"`, `\"order_triggered\"`,\n"
    "`\"order_filled\"`, `\"order_canceled\"`, `\"order_expired\"`,\n"
    "`\"order_rejected\"`); the optional fields are populated according to the\n"
    "kind.";

}  // namespace

// `kind` is the only attribute with a converter. The optional fields are filled according to the
// kind, as their docstrings list.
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

// A snapshot has no methods. `direction` uses 1 for long and -1 for short, the same convention as
// `EngineEvent.direction`.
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

namespace {
// As in the result bindings, `&&` skips registering `PositionSnapshot` if `EngineEvent` fails to
// register.
const bool registered = register_class<EngineEvent>() && register_class<PositionSnapshot>();
}  // namespace

}  // namespace twpy

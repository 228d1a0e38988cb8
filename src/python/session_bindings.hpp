// What both session classes share on the Python side: their step events as a list of new
// EngineEvent objects, the live state of a session (or the finished session's refusal), and the
// operations on one instrument's kernel state, each described once: KernelSession calls it on its
// own state, PortfolioSession on the state of the instrument its first parameter names.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/types.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/result.hpp"
#include "python/frame/args.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/ref.hpp"
#include "run/session_holder.hpp"

namespace twpy {

// A new list of new EngineEvent objects, one per kernel event in order (the events are
// consumed).
PyObject* engine_events_to_list(std::vector<tw::KernelEvent>&& events);

// The live state, or ValueError "session is finished; create a new one".
template <class State>
State& live_state(tw::SessionHolder<State>& session) {
    return *value_or_raise(session.live());
}
template <class State>
const State& live_state(const tw::SessionHolder<State>& session) {
    return *value_or_raise(session.live());
}

// The step intents' parameters, by member, for an argument struct S deriving from StepIntents
// (KernelSession.step and PortfolioSession.apply_current take the same six).
template <class S>
auto intent_params() {
    return params(opt(&S::entry, "entry"), opt(&S::exit, "exit"), opt(&S::atr, "atr"),
                  opt(&S::size_mult, "size_mult"), opt(&S::stop_price, "stop_price"),
                  opt(&S::target_price, "target_price"));
}

// PortfolioSession's market-data methods (attaching, pushing, sealing, reading the pending entry),
// in their order.
std::vector<MethodDef> portfolio_feed_methods();

// ---------------------------------------------------------------------------------------------
// The operations on one instrument's kernel state. Each names its method, holds its parameters
// (an argument struct with the defaults, and the table rows in signature order) and runs on a
// target: `target.with_state(f)` calls f on the kernel state, refusing a finished session (and,
// routed, an unknown instrument) first; `target.submission_index(idx)` is the step index an order
// submitted now carries. An operation asks for the state at the point its checks allow: after
// the checks of its own arguments that come first.

// The portfolio session's arguments of an operation: the instrument first, then the kernel
// session's.
template <class Args>
struct Routed : Args {
    uint64_t instrument = 0;
};

struct SubmitOrder {
    using Args = tw::OrderRequest;
    static constexpr const char* name = "submit_order";
    template <class S>
    static auto parameters() {
        return params(req(&S::side, "side"), req(&S::kind, "kind"), req(&S::submitted_idx, "submitted_idx"),
                      req(&S::submitted_ts, "submitted_ts"), req(&S::client_id, "client_id"), opt(&S::units, "units"),
                      opt(&S::size_frac, "size_frac"), opt(&S::limit_price, "limit_price"),
                      opt(&S::trigger_price, "trigger_price"), opt(&S::tif, "tif"), opt(&S::expire_ns, "expire_ns"),
                      opt(&S::stop_price, "stop_price"), opt(&S::target_price, "target_price"),
                      opt(&S::offset, "offset"), opt(&S::offset_kind, "offset_kind"),
                      opt(&S::limit_offset, "limit_offset"), opt(&S::post_only, "post_only"),
                      opt(&S::reduce_only, "reduce_only"), opt(&S::parent_id, "parent_id"));
    }
    template <class Target>
    static tw::Result<uint64_t> run(const Target& target, Args& a) {
        a.submitted_idx = target.submission_index(a.submitted_idx);
        return target.with_state([&](auto& st) { return tw::parse_order_request(st, a); });
    }
};

struct ModifyOrder {
    struct Args {
        uint64_t order_id = 0;
        std::optional<double> units;
        std::optional<double> size_frac;
        std::optional<double> limit_price;
        std::optional<double> trigger_price;
    };
    static constexpr const char* name = "modify_order";
    template <class S>
    static auto parameters() {
        return params(req(&S::order_id, "order_id"), opt(&S::units, "units"), opt(&S::size_frac, "size_frac"),
                      opt(&S::limit_price, "limit_price"), opt(&S::trigger_price, "trigger_price"));
    }
    // The quantity is checked before the session: a bad request is refused even once finished.
    template <class Target>
    static bool run(const Target& target, const Args& a) {
        const tw::QuantitySpec q = value_or_raise(tw::parse_quantity(a.units, a.size_frac));
        const std::optional<tw::QuantitySpec> quantity = q.is_all_available() ? std::nullopt : std::optional(q);
        return target.with_state(
            [&](auto& st) { return tw::modify_order(st, a.order_id, quantity, a.limit_price, a.trigger_price); });
    }
};

struct CancelOrder {
    struct Args {
        uint64_t idx = 0;
        uint64_t order_id = 0;
    };
    static constexpr const char* name = "cancel_order";
    template <class S>
    static auto parameters() {
        return params(req(&S::idx, "idx"), req(&S::order_id, "order_id"));
    }
    template <class Target>
    static bool run(const Target& target, const Args& a) {
        return target.with_state([&](auto& st) { return tw::cancel_order_by_id(st, a.idx, a.order_id); });
    }
};

struct CancelAllOrders {
    struct Args {
        uint64_t idx = 0;
    };
    static constexpr const char* name = "cancel_all_orders";
    template <class S>
    static auto parameters() {
        return params(req(&S::idx, "idx"));
    }
    template <class Target>
    static std::vector<uint64_t> run(const Target& target, const Args& a) {
        return target.with_state([&](auto& st) { return tw::cancel_all_open_orders(st, a.idx); });
    }
};

struct LinkOco {
    struct Args {
        std::vector<uint64_t> order_ids;
    };
    static constexpr const char* name = "link_oco";
    template <class S>
    static auto parameters() {
        return params(req(&S::order_ids, "order_ids"));
    }
    template <class Target>
    static void run(const Target& target, const Args& a) {
        target.with_state([&](auto& st) { tw::link_oco(st, a.order_ids); });
    }
};

struct RequestClose {
    struct Args {
        uint64_t position_id = 0;
    };
    static constexpr const char* name = "request_close";
    template <class S>
    static auto parameters() {
        return params(req(&S::position_id, "position_id"));
    }
    template <class Target>
    static void run(const Target& target, const Args& a) {
        target.with_state([&](auto& st) { tw::request_close(st, a.position_id); });
    }
};

struct SetUnderlyingPrice {
    struct Args {
        std::optional<double> price;
    };
    static constexpr const char* name = "set_underlying_price";
    template <class S>
    static auto parameters() {
        return params(opt(&S::price, "price"));
    }
    template <class Target>
    static void run(const Target& target, const Args& a) {
        target.with_state([&](auto& st) { tw::set_underlying_price(st, a.price); });
    }
};

// The two position reads take the session under a shared borrow.
struct Position {
    using Args = NoArgs;
    static constexpr const char* name = "position";
    template <class S>
    static auto parameters() {
        return params();
    }
    template <class Target>
    static std::optional<tw::PositionSnapshot> run(const Target& target, const Args&) {
        return target.with_state([](const auto& st) { return tw::first_position_snapshot(st.ledger); });
    }
};

struct Positions {
    using Args = NoArgs;
    static constexpr const char* name = "positions";
    template <class S>
    static auto parameters() {
        return params();
    }
    template <class Target>
    static std::vector<tw::PositionSnapshot> run(const Target& target, const Args&) {
        return target.with_state([](const auto& st) { return tw::position_snapshots(st.ledger); });
    }
};

}  // namespace twpy

// What both session classes share on the Python side: their step events as a list of new
// EngineEvent objects, and the live state of a session (or the finished session's refusal).
#pragma once

#include <vector>

#include "core/types.hpp"
#include "portfolio/session_holder.hpp"
#include "python/frame/ref.hpp"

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

}  // namespace twpy

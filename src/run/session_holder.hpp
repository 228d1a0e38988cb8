// The state of a live trading session, held until `finish` takes it out. Both session classes
// hold their state this way, so both refuse a finished session with the same texts.
#pragma once

#include <optional>
#include <utility>

#include "core/result.hpp"

namespace tw {

template <class State>
class SessionHolder {
public:
    SessionHolder() = default;
    explicit SessionHolder(State state) : state_(std::move(state)) {}

    bool finished() const { return !state_.has_value(); }

    // The live state, or "session is finished; create a new one".
    Result<State*> live() {
        if (!state_) return finished_error();
        return &*state_;
    }
    Result<const State*> live() const {
        if (!state_) return finished_error();
        return &*state_;
    }

    // Takes the state out, or "session is already finished". The session is finished from here
    // on, whatever becomes of the state afterwards.
    Result<State> take() {
        if (!state_) return user_error("session is already finished");
        State out = std::move(*state_);
        state_.reset();
        return out;
    }

private:
    static Err<UserError> finished_error() { return user_error("session is finished; create a new one"); }

    std::optional<State> state_;
};

}  // namespace tw

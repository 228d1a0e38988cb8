// Error values of the engine and the one exception type for broken invariants.
//
// Engine routines report user errors as values (`Result<T, E>`); the binding frame turns the
// error's message() into a Python ValueError. A broken internal invariant throws
// `InvariantFailure`, which the frame raises as EngineFailure with its text.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

// A user error with one sentence of text (raised in Python as ValueError).
struct UserError {
    std::string text;
    const std::string& message() const { return text; }
};

// Thrown only for broken invariants; never for user errors or trading outcomes.
class InvariantFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void invariant_failed(const std::string& text) { throw InvariantFailure(text); }

#define TW_REQUIRE(cond, text)                                 \
    do {                                                       \
        if (!(cond)) ::tw::invariant_failed(std::string(text)); \
    } while (0)

template <class E>
struct Err {
    E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<UserError> user_error(std::string text) { return Err<UserError>{UserError{std::move(text)}}; }

// Value-or-error. `Result<void, E>` is spelled `Status<E>`.
template <class T, class E = UserError>
class Result {
public:
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> v_;
};

template <class E = UserError>
class Status {
public:
    Status() = default;
    template <class E2>
    Status(Err<E2> e) : error_(E(std::move(e.error))), failed_(true) {}
    static Status success() { return Status(); }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace tw

// Error propagation, written once. Both work in a function that returns a Result or a Status whose
// error type can be built from the error of `expr` (the same conversion `return err(e)` makes).
//
// TW_TRY(expr): `expr` gives a Result or a Status; on failure return its error, else continue.
#define TW_TRY(expr)                                                  \
    do {                                                              \
        auto&& tw_try_outcome_ = (expr);                              \
        if (!tw_try_outcome_.ok())                                    \
            return ::tw::err(std::move(tw_try_outcome_).error());     \
    } while (0)

// TW_ASSIGN_OR_RETURN(lhs, expr): `expr` gives a Result; on failure return its error, else move
// its value into `lhs`, which may declare a variable (`auto x`) or name an existing one. The
// temporary gets a unique name, so several may share a scope; `expr` is evaluated once.
// Warning: it expands to several statements in the enclosing scope (so never the unbraced body of
// an if, else or loop), and given a named Result it moves the value out of that variable.
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
    TW_ASSIGN_OR_RETURN_IMPL(TW_RESULT_CONCAT(tw_outcome_, __COUNTER__), lhs, expr)

#define TW_ASSIGN_OR_RETURN_IMPL(outcome, lhs, expr)          \
    auto&& outcome = (expr);                                  \
    if (!outcome.ok()) return ::tw::err(std::move(outcome).error()); \
    lhs = std::move(outcome).value()

#define TW_RESULT_CONCAT(a, b) TW_RESULT_CONCAT_INNER(a, b)
#define TW_RESULT_CONCAT_INNER(a, b) a##b

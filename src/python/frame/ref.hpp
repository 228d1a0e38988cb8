// The binding frame's references and errors: owning references, the error raisers, the mapping
// applied at every entry point (`guard`) and the scoped release of the interpreter lock. The frame
// is the only code that talks to CPython: its headers are this one, instance.hpp (instances and
// borrows), convert.hpp (one converter per value kind), fields.hpp (members as data), args.hpp
// (argument tables), call.hpp (entry points), classes.hpp (class tables and properties) and
// module.hpp (registration).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "core/map_watch.hpp"
#include "core/result.hpp"

namespace twpy {

// Owning reference to a Python object.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrowed(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Thrown after a Python exception has been set; `guard` turns it into a NULL return.
struct PyErrorSet {};

[[noreturn]] void throw_python_error();  // a C-API call failed: keep its error (or SystemError)
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_overflow_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
[[noreturn]] void raise_engine_failure(const std::string& text);

// Sets (does not throw) EngineFailure with the text; the type is created on first use.
void set_engine_failure(const std::string& text);
// The EngineFailure type (BaseException subclass, not exported). NULL with an error set on failure.
PyObject* engine_failure_type();

// Checks a C-API result: NULL means a Python error is pending.
inline PyObject* check(PyObject* p) {
    if (!p) throw_python_error();
    return p;
}
inline Ref checked(PyObject* p) { return Ref(check(p)); }

// Raises an engine error value taken off a Result or a Status (a user error, a data error, a
// portfolio computation's error: anything with message()) as ValueError with exactly its message.
template <class E>
[[noreturn]] void raise_error_value(const E& error) {
    raise_value_error(std::string(error.message()));
}

// The value, or the error raised.
template <class T, class E>
T value_or_raise(tw::Result<T, E>&& r) {
    if (!r.ok()) raise_error_value(r.error());
    return std::move(r).value();
}
template <class E>
void ok_or_raise(const tw::Status<E>& s) {
    if (!s.ok()) raise_error_value(s.error());
}

void set_error_from_current_exception();

// Wraps every C entry point: a Python error already set -> NULL; a user error was raised as
// ValueError; an invariant failure or other std::exception -> EngineFailure with its text;
// std::bad_alloc -> MemoryError; anything else -> EngineFailure with a generic text. Inlined, with
// the entry points' bodies, into one function per entry point: a per-bar call pays for one frame.
template <class F>
[[gnu::always_inline]] inline PyObject* guard(F&& f) noexcept {
    try {
        PyObject* r = f();
        if (!r && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return r;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
template <class R, class F>
R guard_status(F&& f) noexcept {  // slots returning -1 on failure (setters, __len__)
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// Releases the interpreter lock for its lifetime. Only owned values and array views may be used
// meanwhile: no Python object, no instance borrow, no C-API call. A pool map started meanwhile is
// waited for in slices; between them the lock is taken back just long enough to run the pending
// signal handlers, and one that raises (Ctrl-C) stops the map and ends the call with its error. The
// handlers run with this watch paused: a map one of them starts is not this call's to watch (and
// may run with the lock held).
class WithoutGil final : tw::MapWatch {
public:
    WithoutGil() : state_(PyEval_SaveThread()), watch_(*this) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
    void between_slices() override {
        PyEval_RestoreThread(state_);
        int raised;
        {
            tw::WatchPause pause;
            raised = PyErr_CheckSignals();
        }
        state_ = PyEval_SaveThread();
        if (raised) throw PyErrorSet{};
    }

    PyThreadState* state_;
    tw::WatchScope watch_;
};

}  // namespace twpy

// Errors: the raisers, EngineFailure, the mapping of a C++ exception, argument-error renaming.
#include "python/frame/ref.hpp"

#include <new>
#include <stdexcept>

namespace twpy {

void throw_python_error() {
    // Every PyErrorSet thrown here has some error set, so `guard` never returns NULL without one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrorSet{};
}

// The message goes in with its length: a text echoed back from the caller may hold a NUL.
[[noreturn]] static void set_and_throw(PyObject* type, const std::string& message) {
    // The "replace" handler turns invalid UTF-8 into replacement characters instead of failing; a
    // failure to build the string still leaves its own error set before throwing.
    PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!msg) throw PyErrorSet{};
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
    throw PyErrorSet{};
}
void raise_value_error(const std::string& message) { set_and_throw(PyExc_ValueError, message); }
void raise_type_error(const std::string& message) { set_and_throw(PyExc_TypeError, message); }
void raise_overflow_error(const std::string& message) { set_and_throw(PyExc_OverflowError, message); }
void raise_runtime_error(const std::string& message) { set_and_throw(PyExc_RuntimeError, message); }

PyObject* engine_failure_type() {
    // Created once and kept for the process, never released.
    static PyObject* cached = nullptr;
    if (cached) return cached;
    PyObject* tp = PyErr_NewExceptionWithDoc(
        "_tarnwick.EngineFailure",
        "An internal invariant of the engine was broken; the call returned no result.", PyExc_BaseException,
        nullptr);
    if (!tp) return nullptr;
    // If the cache was filled while this type was being created, the new type is dropped and the
    // first one is kept, so callers always see one type.
    if (cached) {
        Py_DECREF(tp);
    } else {
        cached = tp;
    }
    return cached;
}

// Sets without throwing, so it can run inside a catch handler; when the type or the message cannot
// be made, that failure's own error stays set instead, so some error is set either way.
void set_engine_failure(const std::string& text) {
    PyObject* tp = engine_failure_type();
    if (!tp) return;  // the creation error stays set
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) return;
    PyErr_SetObject(tp, msg);
    Py_DECREF(msg);
}

void raise_engine_failure(const std::string& text) {
    set_engine_failure(text);
    throw PyErrorSet{};
}

static constexpr const char* kGenericFailure = "internal failure in the engine";

// Must run inside a catch block: the bare `throw` rethrows the exception in flight so the handlers
// below can sort it by type.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler must come before the
        // std::exception one or memory exhaustion would be reported as EngineFailure.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Invariant failures and any other standard exception carry their text; one without text
        // gets the generic one.
        const char* what = e.what();
        set_engine_failure(what && *what ? what : kGenericFailure);
    } catch (...) {
        set_engine_failure(kGenericFailure);
    }
}

// Prefixes a pending TypeError with the argument's name, e.g. "must be real number" for `period`
// becomes "argument 'period': must be real number".
void rewrap_argument_error(const char* name) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) throw_python_error();
    // The test is on the exact type, so subclasses of TypeError and every other exception are put
    // back unchanged.
    if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(exc);
        throw PyErrorSet{};
    }
    // Owning the fetched exception releases it on every exit below, including each failed step.
    Ref old(exc);
    Ref text(PyObject_Str(exc));
    if (!text) throw_python_error();
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!msg) throw_python_error();
    Ref fresh(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (!fresh) throw_python_error();
    // Only the cause is carried over to the new exception; its context and traceback are not.
    PyObject* cause = PyException_GetCause(exc);  // new reference or NULL
    PyException_SetCause(fresh.get(), cause);     // steals
    PyErr_SetRaisedException(fresh.release());
    throw PyErrorSet{};
}

}  // namespace twpy

// The binding frame: the only code that talks to CPython.
//
// A binding file describes its classes and functions as tables (signatures, properties, methods);
// this header supplies the generic parts: the call parser with its exact messages, one converter per
// value kind, the instance layout with its borrow counter, lazily built heap types, object creators
// and the error mapping applied at every entry point (`guard`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// References and errors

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

[[noreturn]] void throw_python_error();          // a C-API call failed: keep its error (or SystemError)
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

// A user error value (anything with message()) becomes ValueError.
template <class T, class E>
T value_or_raise(tw::Result<T, E>&& r) {
    if (!r.ok()) raise_value_error(std::string(r.error().message()));
    return std::move(r).value();
}
template <class E>
void ok_or_raise(const tw::Status<E>& s) {
    if (!s.ok()) raise_value_error(std::string(s.error().message()));
}

void set_error_from_current_exception();

// Wraps every C entry point: maps C++ failures to Python exceptions.
template <class F>
PyObject* guard(F&& f) noexcept {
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
template <class F>
int guard_int(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Scalar conversions (Python -> engine) and back

std::string type_name(PyObject* o);  // __name__ of the object's type
std::string cannot_convert(PyObject* o, const std::string& to);  // "'x' object cannot be converted to 'y'"

double to_f64(PyObject* o);
int64_t to_i64(PyObject* o);
uint64_t to_u64(PyObject* o);
int32_t to_i32(PyObject* o);
uint32_t to_u32(PyObject* o);
bool to_bool(PyObject* o);
std::string to_str(PyObject* o);

PyObject* py_f64(double v);
PyObject* py_i64(int64_t v);
PyObject* py_u64(uint64_t v);
PyObject* py_bool(bool v);
PyObject* py_str(const std::string& s);
PyObject* py_none();
template <class T, class F>
PyObject* py_optional(const std::optional<T>& v, F&& f) {
    return v ? f(*v) : py_none();
}

// ---------------------------------------------------------------------------------------------
// Instances

// Every instance of a module class: the value in place behind the header, then the borrow counter
// (0 free, -1 held by one changing call, n > 0 held by n reading calls). Only changed with the
// interpreter lock held.
template <class T>
struct InstanceCell {
    PyObject_HEAD
    T value;
    int64_t borrow;
};

template <class T>
struct ClassDef;  // defined below

// Specialised per class (declared in classes.hpp, defined in the class's binding file).
template <class T>
struct PyClass;

PyTypeObject* build_type(const char* name, Py_ssize_t basicsize, const std::string& doc, destructor dealloc,
                         newfunc tp_new, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr,
                         lenfunc len);

template <class T>
void dealloc_instance(PyObject* self) {
    auto* cell = reinterpret_cast<InstanceCell<T>*>(self);
    cell->value.~T();
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    if (free_fn)
        free_fn(self);
    else
        PyObject_Free(self);
    Py_DECREF(tp);
}

template <class T>
PyTypeObject* type_object();

template <class T>
InstanceCell<T>* cell_of(PyObject* o) {
    return reinterpret_cast<InstanceCell<T>*>(o);
}
template <class T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_object<T>()) != 0;
}

// Shared (reading) borrow of an instance, released on every path.
template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* o) : ref_(Ref::borrowed(o)), cell_(cell_of<T>(o)) {
        if (cell_->borrow == -1) raise_runtime_error("Already mutably borrowed");
        ++cell_->borrow;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow(SharedBorrow&& o) noexcept : ref_(std::move(o.ref_)), cell_(o.cell_) { o.cell_ = nullptr; }
    ~SharedBorrow() {
        if (cell_) --cell_->borrow;
    }
    const T& get() const { return cell_->value; }
    const T* operator->() const { return &cell_->value; }

private:
    Ref ref_;
    InstanceCell<T>* cell_;
};

// Exclusive (changing) borrow of an instance.
template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* o) : cell_(cell_of<T>(o)) {
        if (cell_->borrow != 0) raise_runtime_error("Already borrowed");
        cell_->borrow = -1;
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { cell_->borrow = 0; }
    T& get() const { return cell_->value; }
    T* operator->() const { return &cell_->value; }

private:
    InstanceCell<T>* cell_;
};

// Allocates an instance of `tp` holding `value`. Allocation failure leaves the allocator's error
// (MemoryError) set and throws; `value` is destroyed either way.
template <class T>
PyObject* alloc_instance(PyTypeObject* tp, T&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* o = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) throw_python_error();
    auto* cell = cell_of<T>(o);
    new (&cell->value) T(std::move(value));
    cell->borrow = 0;
    return o;
}

// The one object creator: hands a finished engine value to Python. A failed allocation here is an
// internal failure (EngineFailure), as callers never expect it.
template <class T>
PyObject* new_object(T&& value) {
    T owned(std::move(value));
    PyTypeObject* tp = type_object<T>();  // its own failure keeps its own text
    try {
        return alloc_instance<T>(tp, std::move(owned));
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        raise_engine_failure(std::string("failed to allocate an instance of ") + PyClass<T>::name);
    }
}

// ---------------------------------------------------------------------------------------------
// Call parsing

struct Param {
    const char* name;
    const char* default_text = nullptr;  // shown in the text signature; nullptr: required
    bool keyword_only = false;
};

struct Signature {
    const char* name;                 // function or method name ("__new__" for constructors)
    std::vector<Param> params;
    const char* display = nullptr;    // text signature override, e.g. "(a, b=...)"

    std::string text_signature(bool with_self) const;  // "(a, b=1.0)" / "($self, a)"
};

class Args;

// Matches positional and keyword arguments against the signature. `owner` is the class name for
// methods and constructors, nullptr for module functions.
Args parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           const char* owner = nullptr);
// tp_new adapter: the same over an argument tuple and keyword dict.
Args parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, const char* owner);

// Runs `fn` (a conversion) and rewraps an exactly-TypeError failure as "argument '<name>': ...",
// keeping the original's cause. Other errors pass unchanged.
[[noreturn]] void rewrap_argument_error(const char* name);
template <class F>
auto with_name(const char* name, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PyErrorSet&) {
        rewrap_argument_error(name);
    }
}

// Converter per value kind: `Convert<T>::from(obj)` raises a Python error and throws PyErrorSet.
template <class T, class = void>
struct Convert;

template <>
struct Convert<double> {
    static double from(PyObject* o) { return to_f64(o); }
};
template <>
struct Convert<int64_t> {
    static int64_t from(PyObject* o) { return to_i64(o); }
};
template <>
struct Convert<uint64_t> {
    static uint64_t from(PyObject* o) { return to_u64(o); }
};
template <>
struct Convert<int32_t> {
    static int32_t from(PyObject* o) { return to_i32(o); }
};
template <>
struct Convert<uint32_t> {
    static uint32_t from(PyObject* o) { return to_u32(o); }
};
template <>
struct Convert<bool> {
    static bool from(PyObject* o) { return to_bool(o); }
};
template <>
struct Convert<std::string> {
    static std::string from(PyObject* o) { return to_str(o); }
};

// Walks any sequence except a str, in iteration order; iterators and generators are refused.
template <class F>
void for_each_sequence_item(PyObject* o, F&& fn);
void check_sequence(PyObject* o);  // str / not-a-sequence refusals
Py_ssize_t sequence_length_hint(PyObject* o);  // the length, capped; 0 when unreadable

template <class U>
struct Convert<std::vector<U>> {
    static std::vector<U> from(PyObject* o) {
        std::vector<U> out;
        check_sequence(o);
        out.reserve(static_cast<size_t>(sequence_length_hint(o)));
        Ref it = checked(PyObject_GetIter(o));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref hold(item);
            out.push_back(Convert<U>::from(item));
        }
        if (PyErr_Occurred()) throw_python_error();
        return out;
    }
};

void check_tuple(PyObject* o, size_t arity);
template <class... Ts>
struct Convert<std::tuple<Ts...>> {
    static std::tuple<Ts...> from(PyObject* o) {
        check_tuple(o, sizeof...(Ts));
        return build(o, std::index_sequence_for<Ts...>{});
    }
    template <size_t... I>
    static std::tuple<Ts...> build(PyObject* o, std::index_sequence<I...>) {
        // Braced initialisation keeps the items' conversion in order.
        return std::tuple<Ts...>{Convert<Ts>::from(PyTuple_GET_ITEM(o, I))...};
    }
};

// Converts one argument object with the parameter's name for rewrapping.
template <class T>
T convert_arg(PyObject* o, const char* name) {
    return with_name(name, [&] { return Convert<T>::from(o); });
}

class Args {
public:
    Args(const Signature& sig, std::vector<PyObject*> slots) : sig_(&sig), slots_(std::move(slots)) {}
    Args(Args&&) = default;

    size_t size() const { return slots_.size(); }
    const char* name(size_t i) const { return sig_->params[i].name; }
    // The argument object (borrowed) or nullptr when omitted.
    PyObject* raw(size_t i) const { return slots_[i]; }
    // Given and not None.
    bool present(size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

    // A parameter with a default: omitted gives `dflt`; given is converted (None included).
    template <class T>
    T get(size_t i, T dflt) const {
        if (!slots_[i]) return dflt;
        return convert_arg<T>(slots_[i], name(i));
    }
    // A required parameter.
    template <class T>
    T get(size_t i) const {
        return convert_arg<T>(slots_[i], name(i));
    }
    // An optional parameter (default None): omitted and None both mean absent.
    template <class T>
    std::optional<T> opt(size_t i) const {
        if (!present(i)) return std::nullopt;
        return convert_arg<T>(slots_[i], name(i));
    }
    // An instance of a module class, read under a shared borrow kept until the call ends.
    template <class T>
    const T& instance(size_t i) {
        PyObject* o = slots_[i];
        with_name(name(i), [&] {
            if (!is_instance<T>(o)) raise_type_error(cannot_convert(o, PyClass<T>::name));
            return 0;
        });
        borrows_.push_back(std::make_shared<SharedBorrow<T>>(o));
        return cell_of<T>(o)->value;
    }
    template <class T>
    const T* opt_instance(size_t i) {
        if (!present(i)) return nullptr;
        return &instance<T>(i);
    }
    // Keeps an RAII object (a borrow or array registration) alive until the call ends.
    void keep(std::shared_ptr<void> holder) { borrows_.push_back(std::move(holder)); }

private:
    const Signature* sig_;
    std::vector<PyObject*> slots_;
    std::vector<std::shared_ptr<void>> borrows_;
};

// ---------------------------------------------------------------------------------------------
// Class tables

template <class T>
struct Property {
    const char* name;
    PyObject* (*get)(const T&);
    void (*set)(T&, PyObject*) = nullptr;  // converts and stores; throws after setting an error
    const char* doc = nullptr;
};

struct MethodDef {
    const char* name;
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const Signature* sig;
    const char* doc;
    bool is_static = false;
};

template <class T>
struct ClassDef {
    const char* name;
    const char* doc;
    const Signature* ctor = nullptr;                 // nullptr: "No constructor defined"
    T (*construct)(Args&) = nullptr;                  // builds the value from parsed arguments
    std::vector<MethodDef> methods;
    std::vector<Property<T>> properties;
    PyObject* (*repr)(const T&) = nullptr;
    Py_ssize_t (*len)(const T&) = nullptr;
};

std::string class_doc(const char* name, const Signature* ctor, const char* doc);
std::string method_doc(const MethodDef& m);
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

template <class T>
PyObject* property_get(PyObject* self, void* closure) {
    return guard([&] {
        auto* prop = static_cast<const Property<T>*>(closure);
        SharedBorrow<T> b(self);
        return prop->get(b.get());
    });
}
template <class T>
int property_set(PyObject* self, PyObject* value, void* closure) {
    return guard_int([&] {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            throw PyErrorSet{};
        }
        auto* prop = static_cast<const Property<T>*>(closure);
        ExclusiveBorrow<T> b(self);
        prop->set(b.get(), value);
        return 0;
    });
}
template <class T>
PyObject* construct_entry(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const ClassDef<T>& def = PyClass<T>::def();
        Args a = parse_tuple(*def.ctor, args, kwargs, def.name);
        T value = def.construct(a);
        return alloc_instance<T>(tp, std::move(value));
    });
}
template <class T>
PyObject* repr_entry(PyObject* self) {
    return guard([&] {
        SharedBorrow<T> b(self);
        return PyClass<T>::def().repr(b.get());
    });
}
template <class T>
Py_ssize_t len_entry(PyObject* self) {
    try {
        SharedBorrow<T> b(self);
        return PyClass<T>::def().len(b.get());
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// Builds (once) and caches the heap type "builtins.<Name>" for the process.
template <class T>
PyTypeObject* type_object() {
    static PyTypeObject* cached = nullptr;
    if (cached) return cached;
    const ClassDef<T>& def = PyClass<T>::def();
    // The tables must outlive the type: keep them in function-local statics.
    static std::vector<PyMethodDef> methods;
    static std::vector<PyGetSetDef> getset;
    static std::deque<std::string> docs;
    if (methods.empty()) {
        for (const MethodDef& m : def.methods) {
            // Call-parsing messages name the signature, so the two names must agree.
            TW_REQUIRE(std::string(m.name) == m.sig->name, std::string("method name differs from its signature: ") + m.name);
            docs.push_back(method_doc(m));
            methods.push_back(PyMethodDef{m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.entry)),
                                          METH_FASTCALL | METH_KEYWORDS | (m.is_static ? METH_STATIC : 0),
                                          docs.back().c_str()});
        }
        methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        for (const Property<T>& p : def.properties) {
            getset.push_back(PyGetSetDef{p.name, &property_get<T>, p.set ? &property_set<T> : nullptr, p.doc,
                                         const_cast<void*>(static_cast<const void*>(&p))});
        }
        getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    }
    PyTypeObject* tp = build_type(
        def.name, static_cast<Py_ssize_t>(sizeof(InstanceCell<T>)), class_doc(def.name, def.ctor, def.doc),
        &dealloc_instance<T>, def.ctor ? &construct_entry<T> : &no_constructor, methods.data(), getset.data(),
        def.repr ? &repr_entry<T> : nullptr, def.len ? &len_entry<T> : nullptr);
    if (!cached) cached = tp;  // the first stored stays
    return cached;
}

// Method entry points built from a signature and a plain function over the value.
template <class T, const Signature& S, PyObject* (*F)(const T&, Args&)>
PyObject* read_method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guard([&] {
        Args a = parse(S, args, n, kw, PyClass<T>::name);
        SharedBorrow<T> b(self);
        return F(b.get(), a);
    });
}
template <class T, const Signature& S, PyObject* (*F)(T&, Args&)>
PyObject* write_method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guard([&] {
        Args a = parse(S, args, n, kw, PyClass<T>::name);
        ExclusiveBorrow<T> b(self);
        return F(b.get(), a);
    });
}
template <class T, const Signature& S, PyObject* (*F)(Args&)>
PyObject* static_method(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guard([&] {
        Args a = parse(S, args, n, kw, PyClass<T>::name);
        return F(a);
    });
}
template <const Signature& S, PyObject* (*F)(Args&)>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guard([&] {
        Args a = parse(S, args, n, kw, nullptr);
        return F(a);
    });
}

// ---------------------------------------------------------------------------------------------
// Module registration: each binding file registers its classes and functions by name; the module
// body adds them in the module's fixed order.

using AddFn = void (*)(PyObject* module);  // throws PyErrorSet on failure

struct FunctionDef {
    const Signature* sig;
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const char* doc;
};

bool register_entry(const char* name, AddFn add);
bool register_function(const FunctionDef& def);
AddFn registered_entry(const std::string& name);
const FunctionDef* registered_function(const std::string& name);
std::vector<std::string> registered_names();

// Appends `name` to the module's `__all__` (creating it when missing), then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value /* stolen */);
// Builds a module-level function object reporting module "_tarnwick".
PyObject* make_function(PyObject* module, const FunctionDef& def);

template <class T>
void add_class(PyObject* module) {
    PyTypeObject* tp = type_object<T>();
    Py_INCREF(tp);
    add_to_module(module, PyClass<T>::name, reinterpret_cast<PyObject*>(tp));
}
template <class T>
bool register_class() {
    return register_entry(PyClass<T>::name, &add_class<T>);
}

// ---------------------------------------------------------------------------------------------
// Implementation of the sequence walk.

template <class F>
void for_each_sequence_item(PyObject* o, F&& fn) {
    check_sequence(o);
    Ref it = checked(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref hold(item);
        fn(item);
    }
    if (PyErr_Occurred()) throw_python_error();
}

}  // namespace twpy

namespace tw {
struct PortfolioError;
}
namespace twpy {
// Raises a portfolio computation's error as ValueError carrying exactly its message.
[[noreturn]] void portfolio_error_to_pyerr(tw::PortfolioError&& error);
}  // namespace twpy

// The binding frame: the only code that talks to CPython.
//
// A binding file describes its classes and functions as tables; this header supplies the rest:
// the error mapping applied at every entry point (`guard`), one converter per value kind, argument
// tables that drive parsing, conversion order, text signatures and displayed defaults, the
// instance layout with its borrow counter, lazily built heap types, properties, object creators and
// module registration. The binding files show each use (bindings.cpp, instrument_bindings.cpp,
// result_bindings.cpp, strategy_bindings.cpp, tests/probe/probe_module.cpp); in short:
//
//   struct EquityArgs { std::string symbol; double price_increment = 0.0, lot_size = 1.0; };
//   const ArgTable<EquityArgs> kEquity{"equity", req(&EquityArgs::symbol, "symbol"),
//       opt(&EquityArgs::price_increment, "price_increment"), opt(&EquityArgs::lot_size, "lot_size")};
//   ... static_method<&tw::make_equity, kEquity>("A cash equity / spot instrument.") ...
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/map_watch.hpp"
#include "core/result.hpp"

namespace twpy {

// =============================================================================================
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
// signal handlers, and one that raises (Ctrl-C) stops the map and ends the call with its error.
class WithoutGil final : tw::MapWatch {
public:
    WithoutGil() : state_(PyEval_SaveThread()), watch_(*this) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
    void between_slices() override {
        PyEval_RestoreThread(state_);
        const int raised = PyErr_CheckSignals();
        state_ = PyEval_SaveThread();
        if (raised) throw PyErrorSet{};
    }

    PyThreadState* state_;
    tw::WatchScope watch_;
};

// =============================================================================================
// Traits shared by the converters and the tables

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<tw::Result<T, E>> : std::true_type {};
template <class T>
struct IsStatus : std::false_type {};
template <class E>
struct IsStatus<tw::Status<E>> : std::true_type {};

// The value a callable hands back once its error value is taken off.
template <class R>
struct ResultValue {
    using type = R;
};
template <class T, class E>
struct ResultValue<tw::Result<T, E>> {
    using type = T;
};

template <class>
inline constexpr bool kAlwaysFalse = false;

// =============================================================================================
// Classes and instances

// Specialised per class by TW_PYCLASS in classes.hpp (its Python name) and defined in the
// class's binding file (`def()`, its table).
template <class T>
struct PyClass;

template <class T>
concept ModuleClass = requires { PyClass<T>::name; };

// Every instance of a module class: the value in place behind the header, then the borrow
// counter (0 free, -1 held by one changing call, n > 0 held by n reading calls), then whether the
// value was ever built. An instance made without the class's constructor (its `__new__` replaced
// by `object.__new__`) is zero-filled: it is refused at its first borrow and its value is never
// destroyed. Changed only with the interpreter lock held.
template <class T>
struct InstanceCell {
    PyObject_HEAD
    T value;
    int64_t borrow;
    bool constructed;
};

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

[[noreturn]] void refuse_unconstructed();
[[noreturn]] void refuse_shared_borrow();
[[noreturn]] void refuse_exclusive_borrow();

// Shared (reading) borrow of an instance the caller keeps alive (`self`), released on every path.
template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* o) : cell_(cell_of<T>(o)) {
        if (!cell_->constructed) refuse_unconstructed();
        if (cell_->borrow < 0) refuse_shared_borrow();
        ++cell_->borrow;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { --cell_->borrow; }
    const T& get() const { return cell_->value; }

private:
    InstanceCell<T>* cell_;
};

// Exclusive (changing) borrow of an instance the caller keeps alive.
template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* o) : cell_(cell_of<T>(o)) {
        if (!cell_->constructed) refuse_unconstructed();
        if (cell_->borrow != 0) refuse_exclusive_borrow();
        cell_->borrow = -1;
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { cell_->borrow = 0; }
    T& get() const { return cell_->value; }

private:
    InstanceCell<T>* cell_;
};

// An instance argument: the object (referenced) under a shared borrow held while this lives, that
// is for the rest of the call when it is a member of the call's argument struct. Empty when the
// argument was omitted or None.
template <class T>
class Instance {
public:
    Instance() = default;
    // Checks the class, then takes the shared borrow.
    static Instance borrow(PyObject* o);
    Instance(Instance&& o) noexcept : cell_(o.cell_) { o.cell_ = nullptr; }
    Instance& operator=(Instance&& o) noexcept {
        if (this != &o) {
            release();
            cell_ = o.cell_;
            o.cell_ = nullptr;
        }
        return *this;
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() { release(); }

    explicit operator bool() const { return cell_ != nullptr; }
    const T* get() const { return cell_ ? &cell_->value : nullptr; }  // nullptr when absent
    const T& operator*() const { return cell_->value; }
    const T* operator->() const { return &cell_->value; }

private:
    void release() {
        if (!cell_) return;
        --cell_->borrow;
        Py_DECREF(reinterpret_cast<PyObject*>(cell_));
        cell_ = nullptr;
    }
    InstanceCell<T>* cell_ = nullptr;
};

template <class T>
struct IsInstanceArg : std::false_type {};
template <class T>
struct IsInstanceArg<Instance<T>> : std::true_type {};

std::string cannot_convert(PyObject* o, const std::string& to);  // "'x' object cannot be converted to 'y'"

template <class T>
Instance<T> Instance<T>::borrow(PyObject* o) {
    if (!is_instance<T>(o)) raise_type_error(cannot_convert(o, PyClass<T>::name));
    auto* cell = cell_of<T>(o);
    if (!cell->constructed) refuse_unconstructed();
    if (cell->borrow < 0) refuse_shared_borrow();
    ++cell->borrow;
    Py_INCREF(o);
    Instance out;
    out.cell_ = cell;
    return out;
}

// Allocates an instance of `tp` holding `value`. Allocation failure leaves the allocator's error
// (MemoryError) set and throws; `value` is destroyed either way.
template <class T>
PyObject* alloc_instance(PyTypeObject* tp, T&& value) {
    PyObject* o = tp->tp_alloc ? tp->tp_alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) throw_python_error();
    auto* cell = cell_of<T>(o);
    new (&cell->value) T(std::move(value));
    cell->borrow = 0;
    cell->constructed = true;
    return o;
}

template <class T>
void dealloc_instance(PyObject* self) {
    auto* cell = cell_of<T>(self);
    if (cell->constructed) cell->value.~T();
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_free)
        tp->tp_free(self);
    else
        PyObject_Free(self);
    Py_DECREF(tp);
}

// The one object creator: hands a finished engine value to Python (moved in, or copied from a
// value that stays in place). A failed allocation here is an internal failure (EngineFailure), as
// callers never expect it.
[[noreturn]] void creator_allocation_failed(const char* class_name);
template <class V, class T = std::remove_cvref_t<V>>
    requires ModuleClass<T>
PyObject* new_object(V&& value) {
    PyTypeObject* tp = type_object<T>();  // its own failure keeps its own text
    PyObject* o = tp->tp_alloc ? tp->tp_alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) creator_allocation_failed(PyClass<T>::name);
    auto* cell = cell_of<T>(o);
    new (&cell->value) T(std::forward<V>(value));
    cell->borrow = 0;
    cell->constructed = true;
    return o;
}

// =============================================================================================
// Engine values -> Python

std::string type_name(PyObject* o);  // __name__ of the object's type
std::string type_name_of_type(PyTypeObject* tp);

inline PyObject* py_f64(double v) { return check(PyFloat_FromDouble(v)); }
inline PyObject* py_i64(int64_t v) { return check(PyLong_FromLongLong(v)); }
inline PyObject* py_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline PyObject* py_bool(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* py_none() { return Py_NewRef(Py_None); }
// UTF-8 text; an invalid byte becomes U+FFFD rather than failing the read.
inline PyObject* py_str(const std::string& s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The Python form of an engine value, a new reference: bool, float, int, str, None for an absent
// optional, a new instance (a copy) for a value of a module class, a list for a vector, a tuple
// for a pair or tuple, a dict for a map keyed by text. Anything else is converted by hand.
template <class V>
PyObject* to_py(const V& v);

namespace detail {
// Steals a new reference given as PyObject*, converts anything else.
template <class V>
Ref owned_py(V&& v) {
    if constexpr (std::is_same_v<std::remove_cvref_t<V>, PyObject*>)
        return Ref(check(v));
    else
        return Ref(to_py(v));
}
template <class Seq>
PyObject* list_of(const Seq& items) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, to_py(item));
    return list.release();
}
}  // namespace detail

// A new tuple of the values in order (a PyObject* item is a new reference the tuple takes over).
template <class... V>
PyObject* py_tuple(V&&... items) {
    if constexpr (sizeof...(V) == 0) {
        return check(PyTuple_New(0));
    } else {
        Ref held[] = {detail::owned_py(std::forward<V>(items))...};  // converted left to right
        Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(V))));
        for (size_t i = 0; i < sizeof...(V); ++i)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), held[i].release());
        return t.release();
    }
}

// A dict filled in insertion order: `return DictBuilder().set("a", 1.0).set("b", x).release();`
class DictBuilder {
public:
    DictBuilder() : d_(checked(PyDict_New())) {}
    template <class V>
    DictBuilder& set(const char* key, V&& value) {
        Ref v = detail::owned_py(std::forward<V>(value));
        if (PyDict_SetItemString(d_.get(), key, v.get()) != 0) throw_python_error();
        return *this;
    }
    PyObject* release() { return d_.release(); }

private:
    Ref d_;
};

template <class V>
PyObject* to_py(const V& v) {
    if constexpr (std::is_same_v<V, bool>)
        return py_bool(v);
    else if constexpr (std::is_floating_point_v<V>)
        return py_f64(static_cast<double>(v));
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
        return py_i64(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<V>)
        return py_u64(static_cast<uint64_t>(v));
    else if constexpr (std::is_same_v<V, std::string>)
        return py_str(v);
    else if constexpr (std::is_same_v<std::decay_t<V>, const char*> || std::is_same_v<std::decay_t<V>, char*>)
        return py_str(v);
    else if constexpr (IsOptional<V>::value)
        return v ? to_py(*v) : py_none();
    else if constexpr (ModuleClass<V>)
        return new_object(v);
    else if constexpr (requires { typename V::value_type; v.begin(); v.size(); } &&
                       !requires { typename V::key_type; })
        return detail::list_of(v);
    else if constexpr (requires { typename V::key_type; typename V::mapped_type; }) {
        DictBuilder d;
        for (const auto& [key, value] : v) d.set(key.c_str(), value);
        return d.release();
    } else if constexpr (requires { std::tuple_size<V>::value; })
        return std::apply([](const auto&... items) { return py_tuple(items...); }, v);
    else
        static_assert(kAlwaysFalse<V>, "no Python form for this type: convert it by hand");
}

// What an entry point returns: a PyObject* as it is; a Result's error raised as ValueError and
// its value converted; a Status as None or its error; a value of a module class moved into a new
// instance; anything else through to_py.
template <class R>
PyObject* return_to_py(R&& r) {
    using V = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<V, PyObject*>)
        return r;
    else if constexpr (IsResult<V>::value) {
        if (!r.ok()) raise_value_error(std::string(r.error().message()));
        return return_to_py(std::move(r).value());
    }
    else if constexpr (IsStatus<V>::value) {
        ok_or_raise(r);
        return py_none();
    } else if constexpr (ModuleClass<V>)
        return new_object(std::forward<R>(r));
    else
        return to_py(r);
}

// =============================================================================================
// Python -> engine: one converter per value kind. `Convert<T>::from(obj)` returns the owned value
// or raises a Python error and throws PyErrorSet.

double to_f64_slow(PyObject* o);
inline double to_f64(PyObject* o) {  // float, or anything with __float__ / __index__
    return PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : to_f64_slow(o);
}
int64_t to_i64_slow(PyObject* o);
uint64_t to_u64_slow(PyObject* o);
// A one-digit int (|v| < 2**30) is read in place: indices and counts of a per-bar call usually are.
inline int64_t to_i64(PyObject* o) {  // through __index__; Python's own overflow text
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
        return static_cast<int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
    return to_i64_slow(o);
}
inline uint64_t to_u64(PyObject* o) {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return to_u64_slow(o);
}
int32_t to_i32(PyObject* o);    // narrow widths: "out of range integral type conversion attempted"
uint32_t to_u32(PyObject* o);
bool to_bool(PyObject* o);      // exactly True or False
std::string to_str(PyObject* o);  // a str (or subclass), copied as UTF-8

void check_sequence(PyObject* o);              // str / not-a-sequence refusals
Py_ssize_t sequence_length_hint(PyObject* o);  // the length, capped; 0 when unreadable
void check_tuple(PyObject* o, size_t arity);
void check_dict(PyObject* o);
[[noreturn]] void dict_changed(bool size_changed);

template <class T>
struct Convert;

template <>
struct Convert<double> {
    static double from(PyObject* o) { return to_f64(o); }
};
template <>
struct Convert<bool> {
    static bool from(PyObject* o) { return to_bool(o); }
};
template <>
struct Convert<std::string> {
    static std::string from(PyObject* o) { return to_str(o); }
};
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Convert<T> {
    static T from(PyObject* o) {
        if constexpr (sizeof(T) == 8 && std::is_signed_v<T>)
            return static_cast<T>(to_i64(o));
        else if constexpr (sizeof(T) == 8)
            return static_cast<T>(to_u64(o));
        else if constexpr (std::is_signed_v<T>) {
            const int32_t v = to_i32(o);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) out_of_range();
            return static_cast<T>(v);
        } else {
            const uint32_t v = to_u32(o);
            if (v > std::numeric_limits<T>::max()) out_of_range();
            return static_cast<T>(v);
        }
    }
    [[noreturn]] static void out_of_range() { raise_overflow_error("out of range integral type conversion attempted"); }
};

// The argument object itself, borrowed: valid for the call (the caller holds it).
template <>
struct Convert<PyObject*> {
    static PyObject* from(PyObject* o) { return o; }
};

// Optional values: None means absent.
template <class U>
struct Convert<std::optional<U>> {
    static std::optional<U> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Convert<U>::from(o);
    }
};

// Any sequence but a str, in iteration order; iterators and generators are refused.
template <class U>
struct Convert<std::vector<U>> {
    static std::vector<U> from(PyObject* o) {
        check_sequence(o);
        std::vector<U> out;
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

// A tuple (or subclass) of exactly this arity, items converted in order.
template <class... Ts>
struct Convert<std::tuple<Ts...>> {
    static std::tuple<Ts...> from(PyObject* o) {
        check_tuple(o, sizeof...(Ts));
        return build(o, std::index_sequence_for<Ts...>{});
    }
    template <size_t... I>
    static std::tuple<Ts...> build(PyObject* o, std::index_sequence<I...>) {
        return std::tuple<Ts...>{Convert<Ts>::from(PyTuple_GET_ITEM(o, I))...};  // braces: in order
    }
};

// A dict (or subclass) from str to values, walked in the dict's order; the walk fails if the
// dict changes under it (a converter may run Python code).
template <class U>
struct Convert<std::map<std::string, U>> {
    static std::map<std::string, U> from(PyObject* o) {
        check_dict(o);
        std::map<std::string, U> out;
        const Py_ssize_t initial = PyDict_GET_SIZE(o);
        Py_ssize_t pos = 0, seen = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            Ref k = Ref::borrowed(key), v = Ref::borrowed(value);
            if (++seen > initial) dict_changed(false);
            std::string name = to_str(key);
            U item = Convert<U>::from(value);
            out.insert_or_assign(std::move(name), std::move(item));
            if (PyDict_GET_SIZE(o) != initial) dict_changed(true);
        }
        if (PyDict_GET_SIZE(o) != initial) dict_changed(true);
        return out;
    }
};

// An instance kept under a shared borrow for the call.
template <class T>
struct Convert<Instance<T>> {
    static Instance<T> from(PyObject* o) { return Instance<T>::borrow(o); }
};

// The value of an instance, copied under a shared borrow taken for the copy only.
template <ModuleClass T>
struct Convert<T> {
    static T from(PyObject* o) {
        if (!is_instance<T>(o)) raise_type_error(cannot_convert(o, PyClass<T>::name));
        SharedBorrow<T> b(o);
        return b.get();
    }
};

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
template <class T>
T convert_arg(PyObject* o, const char* name) {
    return with_name(name, [&] { return Convert<T>::from(o); });
}

// A dict from str to instances of a module class, each value copied; omitted or None is absent.
template <ModuleClass T>
std::optional<std::map<std::string, T>> extract_dict_of(PyObject* o, const char* param) {
    if (!o || o == Py_None) return std::nullopt;
    return convert_arg<std::map<std::string, T>>(o, param);
}

// =============================================================================================
// Argument tables
//
// One argument struct per entry point holds the parameters as members, defaults as member
// initialisers; one table lists (member, name) per parameter in signature order. The table drives
// matching, the conversion order, the text signature and the displayed defaults (rendered from a
// default-constructed struct), so none of them can drift:
//
//   const ArgTable<EquityArgs> kEquity{"equity", req(&EquityArgs::symbol, "symbol"),
//                                      opt(&EquityArgs::price_increment, "price_increment"), ...};
//
// Member kinds and what a parameter accepts: double, bool, integers of any width, std::string,
// std::optional<U> (None = absent), Instance<T> (an instance under a shared borrow; None = absent
// when the parameter has a default), a value of a module class (copied), std::vector<U> (a
// sequence), std::tuple<...> (a fixed-arity tuple), std::map<std::string, U> (a dict), F64Array
// and the other array kinds (numpy_bridge.hpp). `.converted_by(fn)` gives one parameter a
// converter of its own.

// Matching never needs more slots than this; a longer table is refused when first used.
inline constexpr size_t kMaxParams = 40;

// A data member pointer of S with the member's type erased (all have one size and layout).
template <class S>
class MemberOf {
public:
    MemberOf() = default;
    template <class M>
    explicit MemberOf(M S::*m) {
        static_assert(sizeof m == sizeof bytes_, "data member pointers differ in size");
        std::memcpy(bytes_, &m, sizeof m);
    }
    template <class M>
    M& in(S& s) const {
        return s.*pointer<M>();
    }
    template <class M>
    const M& in(const S& s) const {
        return s.*pointer<M>();
    }

private:
    template <class M>
    M S::*pointer() const {
        M S::*m;
        std::memcpy(&m, bytes_, sizeof m);
        return m;
    }
    alignas(int S::*) unsigned char bytes_[sizeof(int S::*)] = {};
};

// One parameter as written in a table (typed); the table erases the type.
template <class C, class M>
struct ParamSpec {
    M C::*member;
    const char* name;
    bool required;
    bool keyword = false;           // keyword-only
    const char* shown = nullptr;    // displayed default instead of the rendered one, e.g. "..."
    M (*convert)(PyObject*) = nullptr;

    ParamSpec keyword_only() const {
        ParamSpec p = *this;
        p.keyword = true;
        return p;
    }
    ParamSpec shown_as(const char* text) const {
        ParamSpec p = *this;
        p.shown = text;
        return p;
    }
    ParamSpec converted_by(std::type_identity_t<M (*)(PyObject*)> fn) const {
        ParamSpec p = *this;
        p.convert = fn;
        return p;
    }
};

// A required parameter (no default).
template <class C, class M>
ParamSpec<C, M> req(M C::*member, const char* name) {
    return {member, name, true};
}
// A parameter with a default: the member's initial value, shown in the text signature.
template <class C, class M>
ParamSpec<C, M> opt(M C::*member, const char* name) {
    return {member, name, false};
}

// Several parameters written once for entry points that share them (see strategy_bindings.hpp).
template <class... P>
struct ParamGroup {
    std::tuple<P...> items;
};
template <class... P>
ParamGroup<P...> params(const P&... p) {
    return {{p...}};
}

// What the parser needs, without the argument struct's type.
class ArgTableBase {
public:
    struct Param {
        const char* name;
        bool required;
        bool keyword_only;
        std::string shown;  // the displayed default (empty when required)
    };

    explicit ArgTableBase(const char* name) : name_(name) {}
    ArgTableBase(const ArgTableBase&) = delete;
    ArgTableBase& operator=(const ArgTableBase&) = delete;

    const char* name() const { return name_; }
    size_t size() const { return params_.size(); }
    const Param& param(size_t i) const { return params_[i]; }
    // "(a, b=1.0)", or "($self, a, b=1.0)" for an instance method.
    std::string text_signature(bool with_self) const;

    // Interned names for keyword matching, made on first use (raises a broken table's problem).
    void prepare() const {
        if (!ready_) prepare_slow();
    }
    // The parameter a keyword names, or size() when none does. Interned names compare by pointer
    // first, from `hint` on; a name that cannot be encoded simply matches nothing.
    size_t find(PyObject* key, size_t hint = 0) const {
        if (hint < keys_.size() && keys_[hint] == key) return hint;  // keywords in signature order
        return find_from(key, hint);
    }
    const std::vector<size_t>& required_indices() const { return required_; }

    size_t max_positional() const { return max_positional_; }
    size_t min_positional() const { return min_positional_; }
    bool has_required_keyword() const { return required_keyword_; }
    // Whether a call of `nargs` positional arguments and no keyword is matched as it stands (the
    // table prepared, the count in range, no required keyword-only parameter): its arguments are
    // then its own slots.
    bool takes_as_given(size_t nargs) const {
        return ready_ && nargs <= max_positional_ && nargs >= min_positional_ && !required_keyword_;
    }

protected:
    void add_param(const char* name, bool required, bool keyword_only, std::string shown);
    void note_problem(std::string text) {
        if (problem_.empty()) problem_ = std::move(text);
    }

private:
    void prepare_slow() const;
    size_t find_from(PyObject* key, size_t hint) const;

    const char* name_;
    std::vector<Param> params_;
    std::vector<size_t> required_;
    size_t max_positional_ = 0;
    size_t min_positional_ = 0;
    bool required_keyword_ = false;
    std::string problem_;
    mutable std::vector<PyObject*> keys_;
    mutable bool ready_ = false;
};

// The default as a text signature shows it; false when the type has no literal form.
bool shown_literal(double v, std::string& out);
bool shown_literal(const std::string& v, std::string& out);
template <class M>
bool shown_default(const M& v, std::string& out) {
    if constexpr (std::is_same_v<M, bool>) {
        out = v ? "True" : "False";
        return true;
    } else if constexpr (std::is_floating_point_v<M>) {
        return shown_literal(static_cast<double>(v), out);
    } else if constexpr (std::is_integral_v<M>) {
        out = std::to_string(v);
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return shown_literal(v, out);
    } else if constexpr (IsOptional<M>::value) {
        if (!v) {
            out = "None";
            return true;
        }
        return shown_default(*v, out);
    } else if constexpr (IsInstanceArg<M>::value) {
        out = "None";
        return !v;
    } else {
        return false;
    }
}

// The matched arguments of a call: slot i holds the argument object of parameter i (borrowed) or
// nullptr when omitted, for i < count; the parameters from count on were omitted.
struct Matched {
    PyObject* const* slots;
    size_t count;
};

template <class S>
class ArgTable : public ArgTableBase {
public:
    using Args = S;

    template <class... P>
    explicit ArgTable(const char* name, const P&... params) : ArgTableBase(name) {
        [[maybe_unused]] const S defaults{};
        (add(defaults, params), ...);
        if (size() > kMaxParams) note_problem(std::string("too many parameters in ") + name);
    }

    // Converts the matched arguments into `args` in parameter order; omitted ones keep their
    // defaults. The first failure ends the conversion (exact TypeErrors renamed after the
    // parameter); whatever `args` took so far is released with it.
    void convert(const Matched& matched, S& args) const {
        PyObject* const* slots = matched.slots;
        const InPlace* plan = in_place_.data();
        char* const base = reinterpret_cast<char*>(&args);
        const size_t n = matched.count;
        for (size_t i = 0; i < n; ++i) {
            PyObject* o = slots[i];
            if (!o) continue;
            const InPlace& p = plan[i];
            // An exact float for a float member: most arguments of a per-bar call.
            if (p.kind == ScalarKind::f64 && Py_TYPE(o) == &PyFloat_Type) [[likely]] {
                *std::launder(reinterpret_cast<double*>(base + p.offset)) = PyFloat_AS_DOUBLE(o);
                continue;
            }
            if (!convert_in_place(p, o, base)) convert_one(i, o, args);
        }
    }

private:
    // Members whose common argument form (an exact float, a one-digit int, True or False, None
    // for an optional float) is read in place by the conversion loop, without a call; any other
    // form takes the member's converter, with the same result. A member with a converter of its
    // own is never one of them.
    enum class ScalarKind : uint8_t { none, f64, i64, u64, boolean, optional_f64 };
    template <class M>
    static constexpr ScalarKind scalar_kind() {
        if constexpr (std::is_same_v<M, double>)
            return ScalarKind::f64;
        else if constexpr (std::is_same_v<M, bool>)
            return ScalarKind::boolean;
        else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8)
            return ScalarKind::i64;
        else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M> && sizeof(M) == 8)
            return ScalarKind::u64;
        else if constexpr (std::is_same_v<M, std::optional<double>>)
            return ScalarKind::optional_f64;
        else
            return ScalarKind::none;
    }
    struct InPlace {
        const PyTypeObject* type;  // of the in-place form (nullptr: none)
        size_t offset;             // of the member in S
        ScalarKind kind;
    };
    static const PyTypeObject* in_place_type(ScalarKind kind) {
        switch (kind) {
            case ScalarKind::f64:
            case ScalarKind::optional_f64:
                return &PyFloat_Type;
            case ScalarKind::i64:
            case ScalarKind::u64:
                return &PyLong_Type;
            case ScalarKind::boolean:
                return &PyBool_Type;  // final: True and False are its only instances
            case ScalarKind::none:
                break;
        }
        return nullptr;
    }

    struct Conversion {
        void (*run)(const Conversion&, PyObject*, S&);
        MemberOf<S> member;
        void (*custom)();
        bool has_default;
    };

    // True when `o` had the in-place form of its member's kind and the member is set (the loop
    // has read an exact float for a float member already).
    [[gnu::always_inline]] static bool convert_in_place(const InPlace& p, PyObject* o, char* base) {
        void* field = base + p.offset;
        if (Py_TYPE(o) != p.type) {
            if (o != Py_None || p.kind != ScalarKind::optional_f64) return false;
            std::launder(static_cast<std::optional<double>*>(field))->reset();
            return true;
        }
        if (p.kind == ScalarKind::i64 || p.kind == ScalarKind::u64) {
            auto* l = reinterpret_cast<PyLongObject*>(o);
            if (!PyUnstable_Long_IsCompact(l)) return false;
            const Py_ssize_t v = PyUnstable_Long_CompactValue(l);
            if (p.kind == ScalarKind::i64) {
                *std::launder(static_cast<int64_t*>(field)) = static_cast<int64_t>(v);
                return true;
            }
            if (v < 0) return false;  // the converter raises the unsigned refusal
            *std::launder(static_cast<uint64_t*>(field)) = static_cast<uint64_t>(v);
            return true;
        }
        if (p.kind == ScalarKind::boolean) {
            *std::launder(static_cast<bool*>(field)) = o == Py_True;
            return true;
        }
        if (p.kind == ScalarKind::optional_f64) {
            *std::launder(static_cast<std::optional<double>*>(field)) = PyFloat_AS_DOUBLE(o);
            return true;
        }
        return false;
    }
    // Any other form: the member's converter, an exact TypeError renamed after the parameter.
    [[gnu::noinline]] void convert_one(size_t i, PyObject* o, S& args) const {
        const Conversion& c = conversions_[i];
        try {
            c.run(c, o, args);
        } catch (const PyErrorSet&) {
            rewrap_argument_error(param(i).name);
        }
    }

    template <class M>
    static void run_conversion(const Conversion& c, PyObject* o, S& s) {
        M& out = c.member.template in<M>(s);
        if (c.custom) {
            out = reinterpret_cast<M (*)(PyObject*)>(c.custom)(o);
            return;
        }
        if constexpr (IsInstanceArg<M>::value) {
            if (o == Py_None && c.has_default) {
                out = M{};
                return;
            }
        }
        out = Convert<M>::from(o);
    }

    template <class C, class M>
    void add(const S& defaults, const ParamSpec<C, M>& p) {
        static_assert(std::is_base_of_v<C, S>, "the member belongs to another argument struct");
        M S::*member = p.member;
        std::string shown;
        if (!p.required) {
            if (p.shown)
                shown = p.shown;
            else if (!shown_default(defaults.*member, shown))
                note_problem(std::string("no displayable default for ") + p.name + "; give it one with shown_as()");
        }
        add_param(p.name, p.required, p.keyword, std::move(shown));
        conversions_.push_back(Conversion{&run_conversion<M>, MemberOf<S>(member),
                                          reinterpret_cast<void (*)()>(p.convert), !p.required});
        const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&(defaults.*member)) -
                                                reinterpret_cast<const char*>(&defaults));
        const ScalarKind kind = p.convert ? ScalarKind::none : scalar_kind<M>();
        in_place_.push_back(InPlace{in_place_type(kind), offset, kind});
    }
    template <class... P>
    void add(const S& defaults, const ParamGroup<P...>& group) {
        std::apply([&](const auto&... p) { (add(defaults, p), ...); }, group.items);
    }

    std::vector<Conversion> conversions_;
    std::vector<InPlace> in_place_;  // one per parameter, beside the converters
};

// An entry point without parameters.
struct NoArgs {};

// Who is being called, for the call-parsing messages: "name()", "Class.name()".
struct Caller {
    const char* owner = nullptr;  // the class name, nullptr for a module function
};

// Matches the arguments of a call against the table. Check order: too many positional, then each
// keyword (unexpected, multiple values), then missing required. A call of positional arguments
// only that gives every required parameter is its own slots (nothing is copied, a per-bar method
// pays nothing for its omitted defaults); otherwise the slots are written into `scratch`
// (kMaxParams entries). Nothing allocates unless the call is refused.
Matched match_arguments_slow(const ArgTableBase& table, const Caller& caller, PyObject* const* args, size_t nargs,
                             PyObject* kwnames, PyObject** scratch);
inline Matched match_arguments(const ArgTableBase& table, const Caller& caller, PyObject* const* args, size_t nargs,
                               PyObject* kwnames, PyObject** scratch) {
    if (!kwnames && table.takes_as_given(nargs)) return Matched{args, nargs};  // the per-bar shape
    return match_arguments_slow(table, caller, args, nargs, kwnames, scratch);
}
// The same over an argument tuple and a keyword dict (tp_new).
Matched match_arguments(const ArgTableBase& table, const Caller& caller, PyObject* args, PyObject* kwargs,
                        PyObject** scratch);

// =============================================================================================
// Entry points. Each is a C function made from (function, table); the function takes the
// argument struct (or nothing) and returns anything return_to_py accepts.

template <const auto& Table>
using ArgsOf = typename std::remove_cvref_t<decltype(Table)>::Args;

template <class F>
struct Signature;
template <class R>
struct Signature<R (*)()> {
    using Return = R;
};
template <class R, class A0, class... A>
struct Signature<R (*)(A0, A...)> {
    using Return = R;
    using First = A0;
};

// Calls Fn(pre..., args) or Fn(pre...) when Fn takes no argument struct.
template <auto Fn, class S, class... Pre>
PyObject* call_entry(S& args, Pre&... pre) {
    using F = decltype(Fn);
    if constexpr (std::is_invocable_v<F, Pre&..., S&>) {
        if constexpr (std::is_void_v<std::invoke_result_t<F, Pre&..., S&>>) {
            Fn(pre..., args);
            return py_none();
        } else {
            return return_to_py(Fn(pre..., args));
        }
    } else {
        static_assert(std::is_invocable_v<F, Pre&...>, "the function's parameters do not fit its table");
        if constexpr (std::is_void_v<std::invoke_result_t<F, Pre&...>>) {
            Fn(pre...);
            return py_none();
        } else {
            return return_to_py(Fn(pre...));
        }
    }
}

template <auto Fn, const auto& Table>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* scratch[kMaxParams];
        const Matched m =
            match_arguments(Table, Caller{}, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, scratch);
        ArgsOf<Table> a;
        Table.convert(m, a);
        return call_entry<Fn>(a);
    });
}

template <class Owner, auto Fn, const auto& Table>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* scratch[kMaxParams];
        const Matched m = match_arguments(Table, Caller{PyClass<Owner>::name}, args,
                                          static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, scratch);
        ArgsOf<Table> a;
        Table.convert(m, a);
        return call_entry<Fn>(a);
    });
}

// Instance methods: a function whose first parameter is `const T&` reads the instance under a
// shared borrow; one taking `T&` changes it under the exclusive borrow. The borrow is taken after
// matching and before the arguments are converted.
template <auto Fn, const auto& Table>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    using Self = std::remove_reference_t<typename Signature<decltype(Fn)>::First>;
    using T = std::remove_const_t<Self>;
    return guard([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* scratch[kMaxParams];
        const Matched m = match_arguments(Table, Caller{PyClass<T>::name}, args,
                                          static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, scratch);
        if constexpr (std::is_const_v<Self>) {
            SharedBorrow<T> b(self);
            ArgsOf<Table> a;
            Table.convert(m, a);
            const T& value = b.get();
            return call_entry<Fn>(a, value);
        } else {
            ExclusiveBorrow<T> b(self);
            ArgsOf<Table> a;
            Table.convert(m, a);
            T& value = b.get();
            return call_entry<Fn>(a, value);
        }
    });
}

// Builds the value from the converted arguments and moves it into a new instance of `tp`.
template <class T, auto Fn, const auto& Table>
PyObject* construct_into(PyTypeObject* tp, const Matched& matched) {
    ArgsOf<Table> a;
    Table.convert(matched, a);
    if constexpr (std::is_invocable_v<decltype(Fn), ArgsOf<Table>&>) {
        auto made = Fn(a);
        if constexpr (IsResult<decltype(made)>::value)
            return alloc_instance<T>(tp, value_or_raise(std::move(made)));
        else
            return alloc_instance<T>(tp, std::move(made));
    } else {
        return alloc_instance<T>(tp, Fn());
    }
}

// tp_new: the call's argument tuple and keyword dict.
template <class T, auto Fn, const auto& Table>
PyObject* constructor_entry(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guard([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* scratch[kMaxParams];
        const Matched m = match_arguments(Table, Caller{PyClass<T>::name}, args, kwargs, scratch);
        return construct_into<T, Fn, Table>(tp, m);
    });
}

// Calling the class itself, without the tuple and dict. A class whose __new__ was replaced takes
// the ordinary route, so the replacement is honoured.
PyObject* call_type_generic(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames);
template <class T, auto Fn, const auto& Table>
PyObject* constructor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    if (tp->tp_new != &constructor_entry<T, Fn, Table>) return call_type_generic(type, args, nargsf, kwnames);
    return guard([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* scratch[kMaxParams];
        const Matched m = match_arguments(Table, Caller{PyClass<T>::name}, args,
                                          static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, scratch);
        return construct_into<T, Fn, Table>(tp, m);
    });
}

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*);

// =============================================================================================
// Class tables

struct MethodDef {
    const ArgTableBase* table;  // its name is the method's name
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    bool is_static;
    const char* doc;
};

// An instance method (shared or exclusive borrow by the constness of Fn's first parameter).
template <auto Fn, const auto& Table>
MethodDef method(const char* doc) {
    return {&Table, &method_entry<Fn, Table>, false, doc};
}
// A static method. Its class (named in call-parsing messages) is the one whose value Fn returns,
// as a static constructor does (the value or a Result of it); name it for any other function:
// static_method<&fn, kTable, tw::Thing>(doc).
template <auto Fn>
using ReturnedClass = typename ResultValue<typename Signature<decltype(Fn)>::Return>::type;
template <auto Fn, const auto& Table, class Owner = ReturnedClass<Fn>>
MethodDef static_method(const char* doc) {
    static_assert(ModuleClass<Owner>, "name the static method's class: static_method<&fn, kTable, Class>");
    return {&Table, &static_entry<Owner, Fn, Table>, true, doc};
}

template <class T>
struct Constructor {
    newfunc entry = &refuse_construction;  // TypeError "No constructor defined"
    const ArgTableBase* table = nullptr;
    vectorcallfunc call = nullptr;  // the class called directly
};
struct NoConstructor {
    template <class T>
    operator Constructor<T>() const {
        return {};
    }
};
inline constexpr NoConstructor no_constructor{};

// The class's constructor: Fn takes the table's struct and returns the value (or Result of it).
// The table is named "__new__".
template <auto Fn, const auto& Table>
auto constructor() {
    using T = typename ResultValue<typename Signature<decltype(Fn)>::Return>::type;
    return Constructor<T>{&constructor_entry<T, Fn, Table>, &Table, &constructor_vectorcall<T, Fn, Table>};
}

// Properties. A field property reads (and writes) one member, converting it at the getter the way
// to_py does, or with a function of its own; a computed property calls a function of the value.
enum class FieldAccess { read_only, read_write, shown };
template <class C, class M, FieldAccess A>
struct FieldSpec {
    M C::*member;
    const char* name;
    const char* doc;
    PyObject* (*show)(const M&);
};
template <class C, class R>
struct ComputedSpec {
    R (*fn)(const C&);
    const char* name;
    const char* doc;
};

template <class C, class M>
FieldSpec<C, M, FieldAccess::read_only> read_only(M C::*member, const char* name, const char* doc = nullptr) {
    return {member, name, doc, nullptr};
}
// Read-only, shown through `show` (e.g. a non-finite ratio as None, an enum as its text).
template <class C, class M>
FieldSpec<C, M, FieldAccess::shown> read_only(M C::*member, const char* name, const char* doc,
                                              std::type_identity_t<PyObject* (*)(const M&)> show) {
    return {member, name, doc, show};
}
// The setter converts the value as a parameter of that type (None for an optional), without the
// parameter-name prefix; the stored value is unchanged on failure.
template <class C, class M>
FieldSpec<C, M, FieldAccess::read_write> read_write(M C::*member, const char* name, const char* doc = nullptr) {
    return {member, name, doc, nullptr};
}
template <class C, class R>
ComputedSpec<C, R> computed(R (*fn)(const C&), const char* name, const char* doc = nullptr) {
    return {fn, name, doc};
}

template <class T>
class Property {
public:
    template <class C, class M, FieldAccess A>
    Property(const FieldSpec<C, M, A>& f)
        : name(f.name),
          doc(f.doc),
          get(A == FieldAccess::shown ? &get_shown<M> : &get_field<M, A>),
          set(set_of<M, A>()),
          member_(static_cast<M T::*>(f.member)),
          fn_(reinterpret_cast<void (*)()>(f.show)) {
        static_assert(std::is_base_of_v<C, T>, "the member belongs to another class");
    }
    template <class C, class R>
    Property(const ComputedSpec<C, R>& f)
        : name(f.name), doc(f.doc), get(&get_computed<C, R>), set(nullptr), fn_(reinterpret_cast<void (*)()>(f.fn)) {
        static_assert(std::is_base_of_v<C, T>, "the function reads another class");
    }

    const char* name;
    const char* doc;
    PyObject* (*get)(const Property&, const T&);
    void (*set)(const Property&, T&, PyObject*);

private:
    template <class M, FieldAccess A>
    static PyObject* get_field(const Property& p, const T& v) {
        if constexpr (A == FieldAccess::shown)
            return nullptr;  // never chosen
        else
            return to_py(p.member_.template in<M>(v));
    }
    template <class M>
    static PyObject* get_shown(const Property& p, const T& v) {
        return reinterpret_cast<PyObject* (*)(const M&)>(p.fn_)(p.member_.template in<M>(v));
    }
    template <class M, FieldAccess A>
    static constexpr void (*set_of())(const Property&, T&, PyObject*) {
        if constexpr (A == FieldAccess::read_write)
            return &set_field<M>;
        else
            return nullptr;
    }
    template <class M>
    static void set_field(const Property& p, T& v, PyObject* o) {
        M converted = Convert<M>::from(o);
        p.member_.template in<M>(v) = std::move(converted);
    }
    template <class C, class R>
    static PyObject* get_computed(const Property& p, const T& v) {
        return return_to_py(reinterpret_cast<R (*)(const C&)>(p.fn_)(v));
    }

    MemberOf<T> member_;
    void (*fn_)() = nullptr;
};

// One class: its doc, constructor (or no_constructor), methods, properties, repr and len. The
// Python name is the one TW_PYCLASS gave it.
template <class T>
struct ClassDef {
    const char* doc;
    Constructor<T> constructor;
    std::vector<MethodDef> methods;
    std::vector<Property<T>> properties;
    std::string (*repr)(const T&) = nullptr;
    size_t (*len)(const T&) = nullptr;
};

std::string class_doc(const char* name, const ArgTableBase* ctor, const char* doc);
std::string method_doc(const MethodDef& m);

template <class T>
PyObject* property_get(PyObject* self, void* closure) {
    return guard([&]() __attribute__((always_inline)) {
        const auto& prop = *static_cast<const Property<T>*>(closure);
        SharedBorrow<T> b(self);
        return prop.get(prop, b.get());
    });
}
[[noreturn]] void refuse_attribute_deletion();
template <class T>
int property_set(PyObject* self, PyObject* value, void* closure) {
    return guard_status<int>([&] {
        if (!value) refuse_attribute_deletion();
        const auto& prop = *static_cast<const Property<T>*>(closure);
        ExclusiveBorrow<T> b(self);
        prop.set(prop, b.get(), value);
        return 0;
    });
}
template <class T>
PyObject* repr_entry(PyObject* self) {
    return guard([&] {
        SharedBorrow<T> b(self);
        return py_str(PyClass<T>::def().repr(b.get()));
    });
}
template <class T>
Py_ssize_t len_entry(PyObject* self) {
    return guard_status<Py_ssize_t>([&] {
        SharedBorrow<T> b(self);
        return static_cast<Py_ssize_t>(PyClass<T>::def().len(b.get()));
    });
}

PyTypeObject* build_type(const char* name, Py_ssize_t basicsize, const char* doc, destructor dealloc, newfunc tp_new,
                         vectorcallfunc call, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr, lenfunc len);

// Builds (once) and caches the heap type "builtins.<Name>" for the process.
template <class T>
PyTypeObject* type_object() {
    static PyTypeObject* cached = nullptr;
    if (cached) return cached;
    const ClassDef<T>& def = PyClass<T>::def();
    // The tables must outlive the type: function-local statics, filled once.
    static std::vector<PyMethodDef> methods;
    static std::vector<PyGetSetDef> getset;
    static std::vector<std::string> docs;
    static std::string doc;
    if (methods.empty()) {
        docs.reserve(def.methods.size());
        for (const MethodDef& m : def.methods) docs.push_back(method_doc(m));
        for (size_t i = 0; i < def.methods.size(); ++i) {
            const MethodDef& m = def.methods[i];
            methods.push_back(PyMethodDef{m.table->name(),
                                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.entry)),
                                          METH_FASTCALL | METH_KEYWORDS | (m.is_static ? METH_STATIC : 0),
                                          docs[i].c_str()});
        }
        methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        for (const Property<T>& p : def.properties) {
            getset.push_back(PyGetSetDef{p.name, &property_get<T>, p.set ? &property_set<T> : nullptr, p.doc,
                                         const_cast<void*>(static_cast<const void*>(&p))});
        }
        getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        doc = class_doc(PyClass<T>::name, def.constructor.table, def.doc);
    }
    PyTypeObject* tp = build_type(PyClass<T>::name, static_cast<Py_ssize_t>(sizeof(InstanceCell<T>)), doc.c_str(),
                                  &dealloc_instance<T>, def.constructor.entry, def.constructor.call, methods.data(),
                                  getset.data(),
                                  def.repr ? &repr_entry<T> : nullptr, def.len ? &len_entry<T> : nullptr);
    if (!cached) cached = tp;  // the first stored stays
    return cached;
}

// =============================================================================================
// Module registration: each binding file registers its classes and functions by name; the
// module body adds them in the module's fixed order.

using AddFn = void (*)(PyObject* module);  // throws PyErrorSet on failure

struct FunctionDef {
    const ArgTableBase* table;  // its name is the function's name
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const char* doc;
};
template <auto Fn, const auto& Table>
FunctionDef function(const char* doc) {
    return {&Table, &function_entry<Fn, Table>, doc};
}

bool register_entry(const char* name, AddFn add);
bool register_function(const FunctionDef& def);
AddFn registered_entry(const std::string& name);
const FunctionDef* registered_function(const std::string& name);
std::vector<std::string> registered_names();

// Appends `name` to the module's `__all__` (creating it when missing), then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value /* stolen */);
// Builds a module-level function object reporting the module's name.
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

}  // namespace twpy

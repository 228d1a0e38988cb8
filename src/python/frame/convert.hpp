// Conversions between engine values and Python objects: engine values out (`to_py`, what an entry
// point returns), and one converter per value kind in (`Convert<T>`).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/frame/instance.hpp"

namespace twpy {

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
// Engine values -> Python

std::string type_name(PyObject* o);  // __name__ of the object's type
std::string type_name_of_type(PyTypeObject* tp);
std::string cannot_convert(PyObject* o, const std::string& to);  // "'x' object cannot be converted to 'y'"

inline PyObject* py_f64(double v) { return check(PyFloat_FromDouble(v)); }
inline PyObject* py_i64(int64_t v) { return check(PyLong_FromLongLong(v)); }
inline PyObject* py_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline PyObject* py_bool(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* py_none() { return Py_NewRef(Py_None); }
// A new empty list, what a per-bar call returns on most bars. The last one made is kept and handed
// out again while nobody else holds it and it is still empty: a list no one can reach is as good as
// a fresh one, so a loop that drops each bar's list allocates none.
PyObject* py_empty_list();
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
        if (!r.ok()) raise_error_value(r.error());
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

}  // namespace twpy

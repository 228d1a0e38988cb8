// Entry points: the C functions CPython calls, each made from (function, argument table). The
// function takes the argument struct (or nothing) and returns anything return_to_py accepts.
#pragma once

#include <type_traits>

#include "python/frame/args.hpp"

namespace twpy {

// Who is being called, for the call-parsing messages: "name()", "Class.name()".
struct Caller {
    const char* owner = nullptr;  // the class name, nullptr for a module function
};

// Matches the arguments of a call against the table. Check order: too many positional, then each
// keyword (unexpected, multiple values), then missing required. A call that gives every required
// parameter by position, or by position and then by keywords in the signature's order, is its own
// slots (nothing is looked up or copied, a per-bar method pays nothing for its omitted defaults);
// otherwise the slots are written into `scratch` (kMaxParams entries). Nothing allocates unless the
// call is refused.
Matched match_arguments_slow(const ArgTableBase& table, const Caller& caller, PyObject* const* args, size_t nargs,
                             PyObject* kwnames, PyObject** scratch);
[[gnu::always_inline]] inline Matched match_arguments(const ArgTableBase& table, const Caller& caller,
                                                      PyObject* const* args, size_t nargs, PyObject* kwnames,
                                                      PyObject** scratch) {
    if (!kwnames) {
        if (table.takes_as_given(nargs)) return Matched{args, nargs};  // the per-bar shape
    } else {
        const auto nk = static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
        if (table.takes_in_order(nargs, &PyTuple_GET_ITEM(kwnames, 0), nk)) return Matched{args, nargs + nk};
    }
    return match_arguments_slow(table, caller, args, nargs, kwnames, scratch);
}
// The same over an argument tuple and a keyword dict (tp_new).
Matched match_arguments(const ArgTableBase& table, const Caller& caller, PyObject* args, PyObject* kwargs,
                        PyObject** scratch);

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

}  // namespace twpy

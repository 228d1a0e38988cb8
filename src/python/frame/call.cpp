// Entry points: matching a call's arguments against a table, and the calls of a class.
#include "python/frame/call.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace twpy {

namespace {

// Builds the callable's name for error messages, prefixed by the owner when there is one: owner
// "Bot" and table "equity" give "Bot.equity()", no owner gives "equity()".
std::string callable_name(const ArgTableBase& table, const Caller& caller) {
    std::string n;
    if (caller.owner) {
        n = caller.owner;
        n += ".";
    }
    n += table.name();
    return n + "()";
}

// Quotes and joins names in English list form: one name gives "'a'", two give "'a' and 'b'", three
// give "'a', 'b', and 'c'"; an empty list gives "".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else
                out += (i + 1 == names.size()) ? ", and " : ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void too_many_positional(const ArgTableBase& t, const Caller& caller, size_t nargs) {
    std::string msg = callable_name(t, caller) + " takes ";
    // With min 1, max 3 and 4 given, the message reads "f() takes from 1 to 3 positional arguments
    // but 4 were given"; equal bounds print one number.
    if (t.min_positional() < t.max_positional())
        msg += "from " + std::to_string(t.min_positional()) + " to " + std::to_string(t.max_positional());
    else
        msg += std::to_string(t.max_positional());
    msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise_type_error(msg);
}

[[noreturn]] void unexpected_keyword(const ArgTableBase& t, const Caller& caller, PyObject* key) {
    // Formatted from the str object itself: a name holding a NUL or a lone surrogate is echoed whole.
    const std::string who = callable_name(t, caller);
    if (PyUnicode_Check(key))
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", who.c_str(), key);
    else
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", who.c_str());
    throw PyErrorSet{};
}

[[noreturn]] void multiple_values(const ArgTableBase& t, const Caller& caller, size_t index) {
    raise_type_error(callable_name(t, caller) + " got multiple values for argument '" + t.param(index).name + "'");
}

[[noreturn]] void refuse_missing(const ArgTableBase& t, const Caller& caller, PyObject** slots) {
    std::vector<const char*> missing_pos, missing_kw;
    for (size_t j = 0; j < t.size(); ++j) {
        // Only required parameters left empty count, split by whether they may be given
        // positionally.
        if (slots[j] || !t.param(j).required) continue;
        (t.param(j).keyword_only ? missing_kw : missing_pos).push_back(t.param(j).name);
    }
    // Positional omissions are reported before keyword-only ones; raise_type_error does not
    // return, so one message is raised per call.
    for (int pass = 0; pass < 2; ++pass) {
        const auto& missing = pass == 0 ? missing_pos : missing_kw;
        if (missing.empty()) continue;
        raise_type_error(callable_name(t, caller) + " missing " + std::to_string(missing.size()) + " required " +
                         (pass == 0 ? "positional" : "keyword") + (missing.size() == 1 ? " argument" : " arguments") +
                         ": " + quoted_list(missing));
    }
    // Reached only if called when every required slot is filled, which callers rule out by
    // checking first.
    raise_engine_failure("argument matching found nothing missing");
}

void check_missing(const ArgTableBase& t, const Caller& caller, PyObject** slots) {
    // Walks only the required indices; the first hole hands over to the full report, which lists
    // every missing name.
    for (size_t j : t.required_indices())
        if (!slots[j]) refuse_missing(t, caller, slots);
}

// The positional part, shared by both calling conventions.
void match_positional(const ArgTableBase& t, const Caller& caller, PyObject* const* args, size_t nargs,
                      PyObject** slots) {
    // Raises a broken table's problem before any slot is written.
    t.prepare();
    if (nargs > t.max_positional()) too_many_positional(t, caller, nargs);
    // Skipped for no positional arguments, where `args` may be nullptr.
    if (nargs > 0) std::memcpy(slots, args, nargs * sizeof(PyObject*));
    // Omitted slots are cleared so keyword matching can tell a filled slot from an empty one.
    for (size_t i = nargs; i < t.size(); ++i) slots[i] = nullptr;
}

// `hint`: where the search starts (keywords usually come in signature order). Returns the
// parameter's index.
[[gnu::always_inline]] inline size_t match_keyword(const ArgTableBase& t, const Caller& caller, PyObject* key,
                                                   PyObject* value, PyObject** slots, size_t& hint) {
    const size_t i = t.find(key, hint);
    // The next keyword is looked for right after this one, the usual signature order.
    hint = i + 1;
    if (i == t.size()) unexpected_keyword(t, caller, key);
    // A filled slot was given positionally or by an earlier keyword.
    if (slots[i]) multiple_values(t, caller, i);
    slots[i] = value;
    return i;
}

}  // namespace

Matched match_arguments_slow(const ArgTableBase& t, const Caller& caller, PyObject* const* args, size_t nargs,
                             PyObject* kwnames, PyObject** scratch) {
    t.prepare();
    if (nargs > t.max_positional()) too_many_positional(t, caller, nargs);
    // Required positional parameters all precede defaulted ones, so none can be missing when nargs
    // reaches the minimum; only then, or with a required keyword-only parameter, is a check
    // needed.
    const bool need_check = nargs < t.min_positional() || t.has_required_keyword();
    // No keywords and nothing to check: the caller's own array already is the slot array.
    if (!kwnames && !need_check) return Matched{args, nargs};
    match_positional(t, caller, args, nargs, scratch);
    size_t count = nargs;  // the slots past the last one given stay empty
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall layout the keyword values follow the positional arguments in `args`.
        PyObject* const* values = args + nargs;
        size_t hint = nargs;
        for (Py_ssize_t k = 0; k < nk; ++k) {
            const size_t i = match_keyword(t, caller, PyTuple_GET_ITEM(kwnames, k), values[k], scratch, hint);
            // Count is one past the highest slot filled; a keyword for parameter 5 after 2
            // positionals gives 6.
            if (i >= count) count = i + 1;
        }
    }
    // Every required parameter is positional and given positionally unless this holds.
    if (need_check) check_missing(t, caller, scratch);
    return Matched{scratch, count};
}

// Tuple-and-dict convention: no shortcut, so every slot is cleared, filled and checked, and the
// count is the whole table.
Matched match_arguments(const ArgTableBase& t, const Caller& caller, PyObject* args, PyObject* kwargs,
                        PyObject** scratch) {
    // The argument objects stay alive through the caller's tuple and dict.
    const size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    match_positional(t, caller, args ? PySequence_Fast_ITEMS(args) : nullptr, nargs, scratch);
    if (kwargs) {
        Py_ssize_t pos = 0;
        size_t hint = nargs;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) match_keyword(t, caller, key, value, scratch, hint);
    }
    check_missing(t, caller, scratch);
    return Matched{scratch, t.size()};
}

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    // Serves as a type's construction slot when instances are not to be made from Python.
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Adapts a vectorcall to the type's tuple-and-dict call; the Refs release the tuple and dict on
// every return path.
PyObject* call_type_generic(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, so each borrowed argument is given a new one first.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    // A dict is built only for a non-empty keyword tuple; otherwise a null dict is passed.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = Ref(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

}  // namespace twpy

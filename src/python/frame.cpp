#include "python/frame.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Errors

void throw_python_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrorSet{};
}

// The message goes in with its length: a text echoed back from the caller may hold a NUL.
[[noreturn]] static void set_and_throw(PyObject* type, const std::string& message) {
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
    static PyObject* cached = nullptr;
    if (cached) return cached;
    PyObject* tp = PyErr_NewExceptionWithDoc(
        "_tarnwick.EngineFailure",
        "An internal invariant of the engine was broken; the call returned no result.", PyExc_BaseException,
        nullptr);
    if (!tp) return nullptr;
    if (cached) {
        Py_DECREF(tp);
    } else {
        cached = tp;
    }
    return cached;
}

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

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const std::bad_alloc&) {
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

void rewrap_argument_error(const char* name) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) throw_python_error();
    if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(exc);
        throw PyErrorSet{};
    }
    Ref old(exc);
    Ref text(PyObject_Str(exc));
    if (!text) throw_python_error();
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!msg) throw_python_error();
    Ref fresh(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (!fresh) throw_python_error();
    PyObject* cause = PyException_GetCause(exc);  // new reference or NULL
    PyException_SetCause(fresh.get(), cause);     // steals
    PyErr_SetRaisedException(fresh.release());
    throw PyErrorSet{};
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::string type_name(PyObject* o) {
    Ref n(PyType_GetName(Py_TYPE(o)));
    if (!n) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    const char* s = PyUnicode_AsUTF8(n.get());
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return s;
}

std::string cannot_convert(PyObject* o, const std::string& to) {
    return "'" + type_name(o) + "' object cannot be converted to '" + to + "'";
}

double to_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

static Ref index_of(PyObject* o) { return checked(PyNumber_Index(o)); }

int64_t to_i64(PyObject* o) {
    Ref i = index_of(o);
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<int64_t>(v);
}

uint64_t to_u64(PyObject* o) {
    Ref i = index_of(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<uint64_t>(v);
}

static constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Narrow integers: any overflow reads as the one narrow-range text.
static long long narrow_source(PyObject* o) {
    Ref i = index_of(o);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0) raise_overflow_error(kOutOfRange);
    return v;
}

int32_t to_i32(PyObject* o) {
    long long v = narrow_source(o);
    if (v < INT32_MIN || v > INT32_MAX) raise_overflow_error(kOutOfRange);
    return static_cast<int32_t>(v);
}

uint32_t to_u32(PyObject* o) {
    long long v = narrow_source(o);
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) raise_overflow_error(kOutOfRange);
    return static_cast<uint32_t>(v);
}

bool to_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    raise_type_error(cannot_convert(o, "PyBool"));
}

std::string to_str(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error(cannot_convert(o, "PyString"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyErrorSet{};
    return std::string(s, static_cast<size_t>(n));
}

PyObject* py_f64(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* py_i64(int64_t v) { return check(PyLong_FromLongLong(v)); }
PyObject* py_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* py_bool(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
PyObject* py_str(const std::string& s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
PyObject* py_none() { return Py_NewRef(Py_None); }

// ---------------------------------------------------------------------------------------------
// Sequences and tuples

void check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) raise_type_error("a 'str' object cannot be converted into a list of items");
    if (!PySequence_Check(o)) raise_type_error(cannot_convert(o, "Sequence"));
}

Py_ssize_t sequence_length_hint(PyObject* o) {
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    // Only a hint: `__len__` of a custom sequence may promise far more items than it yields, and
    // reserving on its word alone could exhaust memory. Past the cap the list grows as items come.
    constexpr Py_ssize_t kMaxReserve = 1 << 16;
    return n < kMaxReserve ? n : kMaxReserve;
}

void check_tuple(PyObject* o, size_t arity) {
    if (!PyTuple_Check(o)) raise_type_error(cannot_convert(o, "PyTuple"));
    size_t n = static_cast<size_t>(PyTuple_GET_SIZE(o));
    if (n != arity)
        raise_type_error("expected tuple of length " + std::to_string(arity) + ", but got tuple of length " +
                         std::to_string(n));
}

// ---------------------------------------------------------------------------------------------
// Call parsing

std::string Signature::text_signature(bool with_self) const {
    if (display) {
        if (!with_self) return display;
        std::string d = display;  // "(a, b)" -> "($self, a, b)"
        return d == "()" ? "($self)" : "($self, " + d.substr(1);
    }
    std::string out = "(";
    bool first = true;
    if (with_self) {
        out += "$self";
        first = false;
    }
    bool star = false;
    for (const Param& p : params) {
        if (!first) out += ", ";
        first = false;
        if (p.keyword_only && !star) {
            out += "*, ";
            star = true;
        }
        out += p.name;
        if (p.default_text) {
            out += "=";
            out += p.default_text;
        }
    }
    return out + ")";
}

static std::string callable_name(const Signature& sig, const char* owner) {
    std::string n;
    if (owner) {
        n = owner;
        n += ".";
    }
    n += sig.name;
    return n + "()";
}

static std::string quoted_list(const std::vector<const char*>& names) {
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

static Args parse_core(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwvalues,
                       PyObject* kwnames, const char* owner) {
    const size_t np = sig.params.size();
    size_t max_pos = 0, min_pos = 0;
    for (const Param& p : sig.params) {
        if (p.keyword_only) continue;
        ++max_pos;
        if (!p.default_text) min_pos = max_pos;
    }
    std::vector<PyObject*> slots(np, nullptr);
    if (static_cast<size_t>(nargs) > max_pos) {
        std::string msg = callable_name(sig, owner) + " takes ";
        if (min_pos < max_pos)
            msg += "from " + std::to_string(min_pos) + " to " + std::to_string(max_pos);
        else
            msg += std::to_string(max_pos);
        msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
        raise_type_error(msg);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t klen = 0;
            const char* kp = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kp) throw PyErrorSet{};
            const std::string ks(kp, static_cast<size_t>(klen));  // may hold a NUL: never a parameter name
            size_t found = np;
            for (size_t j = 0; j < np; ++j) {
                if (ks == sig.params[j].name) {
                    found = j;
                    break;
                }
            }
            if (found == np)
                raise_type_error(callable_name(sig, owner) + " got an unexpected keyword argument '" + ks + "'");
            if (slots[found])
                raise_type_error(callable_name(sig, owner) + " got multiple values for argument '" + ks + "'");
            slots[found] = kwvalues[k];
        }
    }
    std::vector<const char*> missing_pos, missing_kw;
    for (size_t j = 0; j < np; ++j) {
        if (slots[j] || sig.params[j].default_text) continue;
        (sig.params[j].keyword_only ? missing_kw : missing_pos).push_back(sig.params[j].name);
    }
    for (int pass = 0; pass < 2; ++pass) {
        auto& missing = pass == 0 ? missing_pos : missing_kw;
        if (missing.empty()) continue;
        raise_type_error(callable_name(sig, owner) + " missing " + std::to_string(missing.size()) + " required " +
                         (pass == 0 ? "positional" : "keyword") + (missing.size() == 1 ? " argument" : " arguments") +
                         ": " + quoted_list(missing));
    }
    return Args(sig, std::move(slots));
}

Args parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* owner) {
    Py_ssize_t npos = PyVectorcall_NARGS(nargs);
    return parse_core(sig, args, npos, args + npos, kwnames, owner);
}

Args parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, const char* owner) {
    Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
    std::vector<PyObject*> items;
    for (Py_ssize_t i = 0; i < npos; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
            items.push_back(value);
        }
    }
    // The argument objects stay alive through the caller's tuple and dict.
    return parse_core(sig, items.data(), npos, items.data() + npos, kwnames.get(), owner);
}

// ---------------------------------------------------------------------------------------------
// Classes

std::string class_doc(const char* name, const Signature* ctor, const char* doc) {
    if (!ctor) return doc;
    return std::string(name) + ctor->text_signature(false) + "\n--\n\n" + doc;
}

std::string method_doc(const MethodDef& m) {
    std::string out = m.name;
    out += m.sig->text_signature(!m.is_static);
    out += "\n--\n\n";
    out += m.doc ? m.doc : "";
    return out;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

PyTypeObject* build_type(const char* name, Py_ssize_t basicsize, const std::string& doc, destructor dealloc,
                         newfunc tp_new, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr, lenfunc len) {
    // The type spec's name and doc strings must outlive the type.
    static std::deque<std::string> names;
    static std::deque<std::string> docs;
    names.push_back(std::string("builtins.") + name);
    docs.push_back(doc);
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    slots.push_back({Py_tp_doc, const_cast<char*>(docs.back().c_str())});
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    if (len) {
        slots.push_back({Py_mp_length, reinterpret_cast<void*>(len)});
        slots.push_back({Py_sq_length, reinterpret_cast<void*>(len)});
    }
    slots.push_back({0, nullptr});
    PyType_Spec spec{names.back().c_str(), static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* tp = PyType_FromSpec(&spec);
    if (!tp) {
        PyErr_Clear();
        raise_engine_failure(std::string("failed to create type object for ") + name);
    }
    return reinterpret_cast<PyTypeObject*>(tp);
}

// ---------------------------------------------------------------------------------------------
// Module registration

namespace {
struct Registry {
    std::map<std::string, AddFn> entries;
    std::map<std::string, FunctionDef> functions;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

bool register_entry(const char* name, AddFn add) {
    registry().entries[name] = add;
    return true;
}

bool register_function(const FunctionDef& def) {
    registry().functions[def.sig->name] = def;
    return true;
}

AddFn registered_entry(const std::string& name) {
    auto& r = registry();
    if (auto it = r.entries.find(name); it != r.entries.end()) return it->second;
    return nullptr;
}

std::vector<std::string> registered_names() {
    std::vector<std::string> out;
    for (auto& [k, v] : registry().entries) out.push_back(k);
    for (auto& [k, v] : registry().functions) out.push_back(k);
    return out;
}

const FunctionDef* registered_function(const std::string& name) {
    auto& r = registry();
    if (auto it = r.functions.find(name); it != r.functions.end()) return &it->second;
    return nullptr;
}

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref hold(value);
    Ref all;
    PyObject* found = PyObject_GetAttrString(module, "__all__");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrorSet{};
    } else {
        all = Ref(found);
        if (!PyList_Check(all.get())) raise_type_error(cannot_convert(all.get(), "PyList"));
    }
    Ref n = checked(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), n.get()) < 0) {
        PyErr_Clear();
        raise_engine_failure("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, n.get(), hold.get()) < 0) throw PyErrorSet{};
}

PyObject* make_function(PyObject* module, const FunctionDef& def) {
    // The method table entry and its doc live for the process.
    static std::deque<PyMethodDef> defs;
    static std::deque<std::string> docs;
    docs.push_back(std::string(def.sig->name) + def.sig->text_signature(false) + "\n--\n\n" + (def.doc ? def.doc : ""));
    defs.push_back(PyMethodDef{def.sig->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                               METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    Ref modname = checked(PyUnicode_FromString(PyModule_GetName(module)));
    return check(PyCMethod_New(&defs.back(), module, modname.get(), nullptr));
}

}  // namespace twpy

#include "analytics/errors.hpp"

namespace twpy {
void portfolio_error_to_pyerr(tw::PortfolioError&& error) {
    tw::PortfolioError e(std::move(error));
    raise_value_error(tw::portfolio_error_message(e));
}
}  // namespace twpy

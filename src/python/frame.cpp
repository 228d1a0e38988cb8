/*
 * Runtime half of the binding frame: it turns C++ failures into Python exceptions, converts Python
 * scalars, sequences, tuples and dicts with range checks, matches call arguments against argument
 * tables, builds heap types and module functions, and keeps the registry of what the module adds.
 * Every raise path sets the Python error indicator and then throws PyErrorSet, which
 * set_error_from_current_exception accepts as already set, while any other C++ exception becomes
 * EngineFailure there. A table interns its parameter names before its first match, and
 * match_arguments fills a caller-provided scratch array with one slot per parameter. Registration
 * fills the registry from namespace-scope initialisers in the binding files, and the lookup
 * functions read it afterwards.
 */
#include "python/frame.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>

#include "core/text.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Errors

void throw_python_error() {
    // Keeps the rule that a thrown PyErrorSet always has an error set: callers come here after an
    // API call reported failure, and if nothing was recorded a SystemError stands in.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrorSet{};
}

// The message goes in with its length: a text echoed back from the caller may hold a NUL.
[[noreturn]] static void set_and_throw(PyObject* type, const std::string& message) {
    // "replace" turns invalid UTF-8 bytes into replacement characters instead of failing the
    // decode; if decoding fails anyway, the decoder's own error is the one left set and thrown.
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

// Creates the EngineFailure type on first use and caches it for the process; it derives from
// BaseException, so a Python `except Exception` clause does not catch it.
PyObject* engine_failure_type() {
    static PyObject* cached = nullptr;
    if (cached) return cached;
    PyObject* tp = PyErr_NewExceptionWithDoc(
        "_tarnwick.EngineFailure",
        "An internal invariant of the engine was broken; the call returned no result.", PyExc_BaseException,
        nullptr);
    if (!tp) return nullptr;
    // If the cache is already filled by the time creation returns, the new type is released, so
    // every caller gets one and the same type object.
    if (cached) {
        Py_DECREF(tp);
    } else {
        cached = tp;
    }
    return cached;
}

// Sets the error without throwing; if the type cannot be created or the text cannot be decoded,
// the error from that step is left set instead, so every path ends with some error set.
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

// Must be called inside a catch block: the bare throw rethrows the active exception so it can be
// sorted. PyErrorSet keeps the error already set, bad_alloc becomes MemoryError, and everything
// else becomes EngineFailure.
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

// Call right after converting argument `name` fails. A TypeError is replaced by a new TypeError
// whose text is prefixed, e.g. "'str' object cannot be converted to 'PyTuple'" becomes "argument
// 'instruments': 'str' object ...". Any other exception type is put back unchanged and rethrown.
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
    // Only the cause moves to the new exception; its traceback and context are not copied.
    PyObject* cause = PyException_GetCause(exc);  // new reference or NULL
    PyException_SetCause(fresh.get(), cause);     // steals
    PyErr_SetRaisedException(fresh.release());
    throw PyErrorSet{};
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::string type_name_of_type(PyTypeObject* tp) {
    // PyType_GetName gives the short name; if it or its UTF-8 form fails, the error is cleared and
    // the raw tp_name is used, so building an error message never raises on its own.
    Ref n(PyType_GetName(tp));
    const char* s = n ? PyUnicode_AsUTF8(n.get()) : nullptr;
    if (!s) {
        PyErr_Clear();
        return tp->tp_name;
    }
    return s;
}

std::string type_name(PyObject* o) { return type_name_of_type(Py_TYPE(o)); }

std::string cannot_convert(PyObject* o, const std::string& to) {
    return "'" + type_name(o) + "' object cannot be converted to '" + to + "'";
}

double to_f64_slow(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is itself a valid float, so only -1.0 together with a set error means failure.
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

static Ref index_of(PyObject* o) { return checked(PyNumber_Index(o)); }

int64_t to_i64_slow(PyObject* o) {
    if (PyLong_CheckExact(o)) {  // an exact int needs no __index__ and no new reference
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        return static_cast<int64_t>(v);
    }
    // Anything other than an exact int goes through __index__: a float is refused with a
    // TypeError, while an int subclass is accepted.
    Ref i = index_of(o);
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<int64_t>(v);
}

// There is no fast path here; a negative value makes PyLong_AsUnsignedLongLong raise
// OverflowError, and that error propagates unchanged.
uint64_t to_u64_slow(PyObject* o) {
    Ref i = index_of(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<uint64_t>(v);
}

static constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Narrow integers: any overflow reads as the one narrow-range text.
static long long narrow_source(PyObject* o) {
    // Values beyond 64 bits set `overflow` instead of raising, so they report the same text as
    // values that fit in 64 bits but not in the narrow type: 2**70 and 2**40 given for an int32
    // both give "out of range integral type conversion attempted".
    Ref i = index_of(o);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0) raise_overflow_error(kOutOfRange);
    return v;
}

int32_t to_i32(PyObject* o) {
    long long v = narrow_source(o);
    // Example: 3000000000 fits in a long long but is above INT32_MAX (2147483647), so it gets the
    // same OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) raise_overflow_error(kOutOfRange);
    return static_cast<int32_t>(v);
}

uint32_t to_u32(PyObject* o) {
    long long v = narrow_source(o);
    // A negative value such as -1 is refused here rather than wrapped round to 4294967295.
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) raise_overflow_error(kOutOfRange);
    return static_cast<uint32_t>(v);
}

// Only the two bool singletons pass; 1, 0 and any other truthy or falsy object raise TypeError, so
// an int never silently reads as a flag.
bool to_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    raise_type_error(cannot_convert(o, "PyBool"));
}

std::string to_str(PyObject* o) {
    // Only str is accepted, so bytes raise TypeError. The length comes from the API, so an
    // embedded NUL survives, and a str holding a lone surrogate cannot be encoded, so the
    // encoder's error is thrown.
    if (!PyUnicode_Check(o)) raise_type_error(cannot_convert(o, "PyString"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyErrorSet{};
    return std::string(s, static_cast<size_t>(n));
}


// ---------------------------------------------------------------------------------------------
// Sequences and tuples

void check_sequence(PyObject* o) {
    // A str is itself a sequence, so it is refused first; otherwise a string passed where a list
    // is expected would be split into characters.
    if (PyUnicode_Check(o)) raise_type_error("a 'str' object cannot be converted into a list of items");
    if (!PySequence_Check(o)) raise_type_error(cannot_convert(o, "Sequence"));
}

Py_ssize_t sequence_length_hint(PyObject* o) {
    Py_ssize_t n = PySequence_Size(o);
    // A failing __len__ is not an error here: the error is cleared and no memory is reserved in
    // advance.
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    // Only a hint: `__len__` of a custom sequence may promise far more items than it yields, and
    // reserving on its word alone could exhaust memory. Past the cap the list grows as items come.
    constexpr Py_ssize_t kMaxReserve = 1 << 16;
    // Example: a sequence that claims 10**9 items gets 65536 slots reserved.
    return n < kMaxReserve ? n : kMaxReserve;
}

// Tuple subclasses pass, but lists do not. The length must match exactly: an instruments element
// with 10 items where 11 are expected raises "expected tuple of length 11, but got tuple of length
// 10".
void check_tuple(PyObject* o, size_t arity) {
    if (!PyTuple_Check(o)) raise_type_error(cannot_convert(o, "PyTuple"));
    size_t n = static_cast<size_t>(PyTuple_GET_SIZE(o));
    if (n != arity)
        raise_type_error("expected tuple of length " + std::to_string(arity) + ", but got tuple of length " +
                         std::to_string(n));
}

void check_dict(PyObject* o) {
    if (!PyDict_Check(o)) raise_type_error(cannot_convert(o, "PyDict"));
}

// Reports a dict that was changed while being read, telling whether its size changed or only its
// keys did; it is raised as EngineFailure.
void dict_changed(bool size_changed) {
    raise_engine_failure(size_changed ? "dictionary changed size during iteration"
                                      : "dictionary keys changed during iteration");
}

// ---------------------------------------------------------------------------------------------
// Instances

void refuse_unconstructed() { raise_type_error("No constructor defined"); }
// Refusal texts for instance borrows: a shared borrow fails while a mutable one is held, and an
// exclusive borrow fails while any borrow is held.
void refuse_shared_borrow() { raise_runtime_error("Already mutably borrowed"); }
void refuse_exclusive_borrow() { raise_runtime_error("Already borrowed"); }

void creator_allocation_failed(const char* class_name) {
    // The allocator's own error is cleared and replaced by an EngineFailure that names the class.
    PyErr_Clear();
    raise_engine_failure(std::string("failed to allocate an instance of ") + class_name);
}

void refuse_attribute_deletion() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    throw PyErrorSet{};
}

// ---------------------------------------------------------------------------------------------
// Argument tables

bool shown_literal(double v, std::string& out) {
    // The text is written in every case, but only a finite value reports success, because nan or
    // inf text is not a Python literal.
    out = tw::fmt_debug(v);  // "100000.0", "0.001", "1e-8": Python reads each back as the same float
    return std::isfinite(v);
}

bool shown_literal(const std::string& v, std::string& out) {
    // A string holding a quote, backslash or control character reports no literal instead of being
    // escaped; any other string is wrapped in double quotes, e.g. all becomes "all".
    for (char c : v)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    out = "\"" + v + "\"";
    return true;
}

// Parameters must be added in signature order. Each positional-capable one raises max_positional_,
// and a required one also lifts min_positional_ to it: (instruments required, config, sync_mode)
// gives min 1 and max 3. Problems are only noted here, and prepare_slow raises them on first use.
void ArgTableBase::add_param(const char* name, bool required, bool keyword_only, std::string shown) {
    for (const Param& p : params_)
        if (std::strcmp(p.name, name) == 0) note_problem(std::string("parameter named twice: ") + name);
    if (!keyword_only) {
        // max_positional_ above min_positional_ means an optional positional parameter came
        // earlier, which would leave a gap that a positional call cannot fill.
        if (required && max_positional_ > min_positional_)
            note_problem(std::string("required parameter after one with a default: ") + name);
        ++max_positional_;
        if (required) min_positional_ = max_positional_;
    } else if (required) {
        required_keyword_ = true;
    }
    // required_ keeps the indices of required parameters so check_missing scans only those slots.
    if (required) required_.push_back(params_.size());
    params_.push_back(Param{name, required, keyword_only, std::move(shown)});
}

// Runs on first use: it raises any problem noted while the table was built, then interns each name
// so find can compare by identity first. If interning fails, the keys made so far are released and
// ready_ stays false.
void ArgTableBase::prepare_slow() const {
    if (!problem_.empty()) raise_engine_failure("argument table " + std::string(name_) + ": " + problem_);
    std::vector<PyObject*> keys;
    for (const Param& p : params_) {
        PyObject* key = PyUnicode_InternFromString(p.name);
        if (!key) {
            for (PyObject* k : keys) Py_DECREF(k);
            throw_python_error();
        }
        keys.push_back(key);  // kept for the process, like the table
    }
    keys_ = std::move(keys);
    ready_ = true;
}

// First scans the interned keys by identity, starting at `hint` and wrapping round: with 4 keys
// and hint 3 it checks indices 3, 0, 1 and 2. Keywords given in signature order are each found on
// the first compare. It returns size() when no name matches.
size_t ArgTableBase::find(PyObject* key, size_t hint) const {
    const size_t n = keys_.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = hint + k < n ? hint + k : hint + k - n;
        if (keys_[i] == key) return i;
    }
    // A name built at run time is not the interned object; compare the texts. Comparing code
    // points needs no encoding, so a lone surrogate is just a name that matches nothing.
    if (!PyUnicode_Check(key)) return n;
    // Both sides are str here, so PyUnicode_Compare cannot fail.
    for (size_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(key, keys_[i]) == 0) return i;
    return n;
}

// Builds the signature text that inspect reads. `$self` marks the bound instance, and `*` goes
// before the first keyword-only parameter: a required `a` followed by a keyword-only `b` shown as
// 1.0 gives "(a, *, b=1.0)".
std::string ArgTableBase::text_signature(bool with_self) const {
    std::string out = "(";
    bool first = true;
    if (with_self) {
        out += "$self";
        first = false;
    }
    bool star = false;
    for (const Param& p : params_) {
        if (!first) out += ", ";
        first = false;
        if (p.keyword_only && !star) {
            out += "*, ";
            star = true;
        }
        out += p.name;
        if (!p.required) {
            out += "=";
            out += p.shown;
        }
    }
    return out + ")";
}

namespace {

// Builds the prefix of every argument error, e.g. "run_basket_backtest()", with the owner and a
// dot in front when the caller has one.
std::string callable_name(const ArgTableBase& table, const Caller& caller) {
    std::string n;
    if (caller.owner) {
        n = caller.owner;
        n += ".";
    }
    n += table.name();
    return n + "()";
}

// Example: one name gives 'a', two give 'a' and 'b', and three give 'a', 'b', and 'c'.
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
    // Example: min 1, max 3 and 4 given produces "run_basket_backtest() takes from 1 to 3
    // positional arguments but 4 were given".
    std::string msg = callable_name(t, caller) + " takes ";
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

// Missing positional parameters are reported first and end the call, so keyword-only ones are
// listed only when no positional one is missing. Example: "missing 2 required positional
// arguments: 'a' and 'b'". Reaching the end means check_missing saw a gap that this scan did not.
[[noreturn]] void refuse_missing(const ArgTableBase& t, const Caller& caller, PyObject** slots) {
    std::vector<const char*> missing_pos, missing_kw;
    for (size_t j = 0; j < t.size(); ++j) {
        if (slots[j] || !t.param(j).required) continue;
        (t.param(j).keyword_only ? missing_kw : missing_pos).push_back(t.param(j).name);
    }
    for (int pass = 0; pass < 2; ++pass) {
        const auto& missing = pass == 0 ? missing_pos : missing_kw;
        if (missing.empty()) continue;
        raise_type_error(callable_name(t, caller) + " missing " + std::to_string(missing.size()) + " required " +
                         (pass == 0 ? "positional" : "keyword") + (missing.size() == 1 ? " argument" : " arguments") +
                         ": " + quoted_list(missing));
    }
    raise_engine_failure("argument matching found nothing missing");
}

void check_missing(const ArgTableBase& t, const Caller& caller, PyObject** slots) {
    // The first empty required slot hands over to refuse_missing, which lists every missing
    // parameter at once.
    for (size_t j : t.required_indices())
        if (!slots[j]) refuse_missing(t, caller, slots);
}

// The positional part, shared by both calling conventions.
void match_positional(const ArgTableBase& t, const Caller& caller, PyObject* const* args, size_t nargs,
                      PyObject** slots) {
    t.prepare();
    if (nargs > t.max_positional()) too_many_positional(t, caller, nargs);
    for (size_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // Every slot after the given positionals is cleared, so a non-null slot later means the
    // argument was supplied; match_keyword relies on this to detect a duplicate.
    for (size_t i = nargs; i < t.size(); ++i) slots[i] = nullptr;
}

// `hint`: where the search starts (keywords usually come in signature order).
void match_keyword(const ArgTableBase& t, const Caller& caller, PyObject* key, PyObject* value, PyObject** slots,
                   size_t& hint) {
    const size_t i = t.find(key, hint);
    // The next search starts just past this match; the first keyword's search starts at nargs, the
    // first parameter not filled by position.
    hint = i + 1;
    if (i == t.size()) unexpected_keyword(t, caller, key);
    if (slots[i]) multiple_values(t, caller, i);
    slots[i] = value;
}

}  // namespace

Matched match_arguments(const ArgTableBase& t, const Caller& caller, PyObject* const* args, size_t nargs,
                        PyObject* kwnames, PyObject** scratch) {
    t.prepare();
    if (nargs > t.max_positional()) too_many_positional(t, caller, nargs);
    // Fast path: with no keywords, enough positionals and no required keyword-only parameter, the
    // caller's own array is returned uncopied, and its count tells which trailing optional
    // parameters are absent. Example: run_basket_backtest(insts) has nargs 1 equal to min 1, so it
    // passes through.
    const bool need_check = nargs < t.min_positional() || t.has_required_keyword();
    if (!kwnames && !need_check) return Matched{args, nargs};
    // Otherwise the slots go into scratch, which must hold size() pointers, and the result covers
    // every parameter, with null for an absent one.
    match_positional(t, caller, args, nargs, scratch);
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // In vectorcall the keyword values follow the positionals in args, in kwnames order.
        PyObject* const* values = args + nargs;
        size_t hint = nargs;
        for (Py_ssize_t k = 0; k < nk; ++k)
            match_keyword(t, caller, PyTuple_GET_ITEM(kwnames, k), values[k], scratch, hint);
    }
    check_missing(t, caller, scratch);
    return Matched{scratch, t.size()};
}

// The tuple-and-dict form always fills scratch, and walks the dict in its own order.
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

// ---------------------------------------------------------------------------------------------
// Classes

std::string class_doc(const char* name, const ArgTableBase* ctor, const char* doc) {
    // Without a constructor there is no signature to show. With one, the "Name(sig)\n--\n\n"
    // prefix is where CPython looks for __text_signature__.
    if (!ctor) return doc;
    return std::string(name) + ctor->text_signature(false) + "\n--\n\n" + doc;
}

std::string method_doc(const MethodDef& m) {
    return std::string(m.table->name()) + m.table->text_signature(!m.is_static) + "\n--\n\n" + (m.doc ? m.doc : "");
}

// Installed as tp_new for classes with no constructor, so calling the class raises TypeError.
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

PyTypeObject* build_type(const char* name, Py_ssize_t basicsize, const char* doc, destructor dealloc, newfunc tp_new,
                         vectorcallfunc call, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr, lenfunc len) {
    // The type spec's name must outlive the type.
    static std::deque<std::string> names;
    // The "builtins." prefix makes the type's __module__ read builtins. A deque keeps earlier
    // strings in place as it grows, so pointers already handed to types stay valid.
    names.push_back(std::string("builtins.") + name);
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    if (len) {
        slots.push_back({Py_mp_length, reinterpret_cast<void*>(len)});
        slots.push_back({Py_sq_length, reinterpret_cast<void*>(len)});
    }
    slots.push_back({0, nullptr});
    // Without Py_TPFLAGS_BASETYPE the resulting class cannot be subclassed from Python.
    PyType_Spec spec{names.back().c_str(), static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* tp = PyType_FromSpec(&spec);
    if (!tp) {
        PyErr_Clear();
        raise_engine_failure(std::string("failed to create type object for ") + name);
    }
    auto* type = reinterpret_cast<PyTypeObject*>(tp);
    type->tp_vectorcall = call;  // calling the class skips building an argument tuple and dict
    return type;
}

PyObject* call_type_generic(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    // The tuple takes over the new references, so an early return releases the items along with
    // the tuple.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    // An empty kwnames tuple counts as no keywords and passes a null dict.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = Ref(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    // type's own tp_call runs tp_new and then tp_init, just as a normal class call does.
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

// ---------------------------------------------------------------------------------------------
// Module registration

namespace {
struct Registry {
    std::map<std::string, AddFn> entries;
    std::map<std::string, FunctionDef> functions;
};
// A function-local static, so registration from other files' initialisers finds the maps already
// constructed, whatever order the files are initialised in.
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

bool register_entry(const char* name, AddFn add) {
    // A later registration under the same name replaces the earlier one. It returns true so the
    // call can initialise a namespace-scope bool.
    registry().entries[name] = add;
    return true;
}

bool register_function(const FunctionDef& def) {
    registry().functions[def.table->name()] = def;
    return true;
}

AddFn registered_entry(const std::string& name) {
    auto& r = registry();
    if (auto it = r.entries.find(name); it != r.entries.end()) return it->second;
    return nullptr;
}

std::vector<std::string> registered_names() {
    // Entries come first, then functions, each in the maps' name order; a name present in both
    // maps appears twice.
    std::vector<std::string> out;
    for (auto& entry : registry().entries) out.push_back(entry.first);
    for (auto& entry : registry().functions) out.push_back(entry.first);
    return out;
}

const FunctionDef* registered_function(const std::string& name) {
    auto& r = registry();
    if (auto it = r.functions.find(name); it != r.functions.end()) return &it->second;
    return nullptr;
}

// Takes ownership of `value` at once, so every error path releases it. The name is appended to
// __all__ (a new list if the module has none), then the attribute is set; an __all__ that is not a
// list raises TypeError.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref hold(value);
    Ref all;
    PyObject* found = PyObject_GetAttrString(module, "__all__");
    if (!found) {
        // Only a missing attribute means there is no __all__ yet; any other lookup error
        // propagates.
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
    docs.push_back(std::string(def.table->name()) + def.table->text_signature(false) + "\n--\n\n" +
                   (def.doc ? def.doc : ""));
    // The fast-call entry is cast through a plain function pointer type to fit the PyCFunction
    // field, and the flags tell Python its real calling convention.
    defs.push_back(PyMethodDef{def.table->name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                               METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    Ref modname = checked(PyUnicode_FromString(PyModule_GetName(module)));
    // The function is bound to the module, and the module's name becomes its __module__.
    return check(PyCMethod_New(&defs.back(), module, modname.get(), nullptr));
}

}  // namespace twpy

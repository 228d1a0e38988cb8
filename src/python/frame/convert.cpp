// Converters: scalars, texts, sequences, tuples and dicts.
#include "python/frame/convert.hpp"

namespace twpy {

std::string type_name_of_type(PyTypeObject* tp) {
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
    Ref i = index_of(o);
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<int64_t>(v);
}

uint64_t to_u64_slow(PyObject* o) {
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

PyObject* py_empty_list() {
    static PyObject* kept = nullptr;  // changed only with the interpreter lock held
    if (kept && Py_REFCNT(kept) == 1 && PyList_GET_SIZE(kept) == 0) return Py_NewRef(kept);
    PyObject* fresh = check(PyList_New(0));
    Py_XSETREF(kept, Py_NewRef(fresh));  // the one dropped may run code when freed: `kept` is set first
    return fresh;
}

std::string to_str(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error(cannot_convert(o, "PyString"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyErrorSet{};
    return std::string(s, static_cast<size_t>(n));
}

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

void check_dict(PyObject* o) {
    if (!PyDict_Check(o)) raise_type_error(cannot_convert(o, "PyDict"));
}

void dict_changed(bool size_changed) {
    raise_engine_failure(size_changed ? "dictionary changed size during iteration"
                                      : "dictionary keys changed during iteration");
}

}  // namespace twpy

// Class tables: class and method docs, heap types.
#include "python/frame/classes.hpp"

#include <deque>

namespace twpy {

// Used by property_set when CPython passes a null value, meaning deletion; the Python error is set
// before PyErrorSet is thrown.
void refuse_attribute_deletion() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    throw PyErrorSet{};
}

// With a constructor, the doc is prefixed by the name, its signature and the "--" separator line,
// the form CPython reads as the class's text signature; otherwise the doc stands alone.
std::string class_doc(const char* name, const ArgTableBase* ctor, const char* doc) {
    if (!ctor) return doc;
    return std::string(name) + ctor->text_signature(false) + "\n--\n\n" + doc;
}

std::string method_doc(const MethodDef& m) {
    // A missing doc leaves only the signature part.
    return std::string(m.table->name()) + m.table->text_signature(!m.is_static) + "\n--\n\n" + (m.doc ? m.doc : "");
}

PyTypeObject* build_type(const char* name, Py_ssize_t basicsize, const char* doc, destructor dealloc, newfunc tp_new,
                         vectorcallfunc call, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr, lenfunc len) {
    // The type spec's name must outlive the type.
    static std::deque<std::string> names;
    // A deque keeps earlier strings in place as names are added, so each type's spec name stays
    // valid.
    names.push_back(std::string("builtins.") + name);
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    // Registered as both mapping and sequence length so len() finds it either way.
    if (len) {
        slots.push_back({Py_mp_length, reinterpret_cast<void*>(len)});
        slots.push_back({Py_sq_length, reinterpret_cast<void*>(len)});
    }
    // The zero slot ends the list PyType_FromSpec reads.
    slots.push_back({0, nullptr});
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

}  // namespace twpy

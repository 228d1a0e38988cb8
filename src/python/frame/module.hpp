// Module registration: each binding file registers its classes and functions by name; the module
// body adds them in the module's fixed order.
#pragma once

#include <string>
#include <vector>

#include "python/frame/call.hpp"
#include "python/frame/classes.hpp"

namespace twpy {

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

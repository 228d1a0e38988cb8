// Module registration: the registry of classes and functions, `__all__`, function objects.
#include "python/frame/module.hpp"

#include <deque>
#include <map>

namespace twpy {

namespace {
// Two maps keyed by name: registering a name already present replaces the earlier entry, and
// std::map keeps each map sorted, so lookups and the names listed do not depend on the order in
// which binding files register.
struct Registry {
    std::map<std::string, AddFn> entries;
    std::map<std::string, FunctionDef> functions;
};
// A function-local static is built on its first call, so the namespace-scope `registered_...`
// initializers in other files can register into it during static initialization, whatever order
// those files are initialized in.
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

// Returns true only so that a call can initialize a namespace-scope `const bool` and so run before
// the module body looks entries up.
bool register_entry(const char* name, AddFn add) {
    registry().entries[name] = add;
    return true;
}

bool register_function(const FunctionDef& def) {
    // Keyed by the argument table's name, which is the Python function's name; the whole
    // FunctionDef is copied, but its table pointer must outlive the process's use of it.
    registry().functions[def.table->name()] = def;
    return true;
}

AddFn registered_entry(const std::string& name) {
    auto& r = registry();
    if (auto it = r.entries.find(name); it != r.entries.end()) return it->second;
    return nullptr;
}

// Class entries come first, then functions, each in sorted name order; a name present in both maps
// is listed twice.
std::vector<std::string> registered_names() {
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

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    // Owning `value` at once releases it on every throwing path below; the attribute set at the
    // end takes its own reference.
    Ref hold(value);
    Ref all;
    PyObject* found = PyObject_GetAttrString(module, "__all__");
    if (!found) {
        // Only a missing `__all__` is created afresh; any other lookup error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrorSet{};
    } else {
        all = Ref(found);
        if (!PyList_Check(all.get())) raise_type_error(cannot_convert(all.get(), "PyList"));
    }
    Ref n = checked(PyUnicode_FromString(name));
    // A failed append is reported as EngineFailure, replacing whatever error the append set.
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
    // CPython reads the part before "\n--\n\n" as the function's `__text_signature__` and the rest
    // as its `__doc__`; a null doc leaves just the signature.
    docs.push_back(std::string(def.table->name()) + def.table->text_signature(false) + "\n--\n\n" +
                   (def.doc ? def.doc : ""));
    // The entry has the fastcall-with-keywords signature that METH_FASTCALL | METH_KEYWORDS
    // declares; the cast through `void (*)()` changes only the pointer's static type.
    defs.push_back(PyMethodDef{def.table->name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                               METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    // The module's name becomes the function's `__module__`; the null class argument makes it a
    // plain function rather than a method.
    Ref modname = checked(PyUnicode_FromString(PyModule_GetName(module)));
    return check(PyCMethod_New(&defs.back(), module, modname.get(), nullptr));
}

}  // namespace twpy

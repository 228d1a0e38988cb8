// Class tables: methods, constructors, properties, repr and len of one class, and the heap type
// built from them.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "python/frame/call.hpp"
#include "python/frame/fields.hpp"

namespace twpy {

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

// A class's properties in order, from property specs and field groups (each field a read-write
// property with its doc): `properties<T>(fields_a, read_only(...), fields_b, computed(...))`.
template <class T, class... F>
void add_properties(std::vector<Property<T>>& out, const FieldGroup<F...>& group) {
    std::apply([&](const auto&... f) { (out.emplace_back(read_write(f.member, f.name, f.doc)), ...); }, group.items);
}
template <class T, class Spec>
void add_properties(std::vector<Property<T>>& out, const Spec& spec) {
    out.emplace_back(spec);
}
template <class T, class... Items>
std::vector<Property<T>> properties(const Items&... items) {
    std::vector<Property<T>> out;
    (add_properties(out, items), ...);
    return out;
}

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

}  // namespace twpy

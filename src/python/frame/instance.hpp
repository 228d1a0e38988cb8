// Instances of the module's classes: the layout with its borrow counter, the borrow guards, instance
// arguments and the one object creator.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "python/frame/ref.hpp"

namespace twpy {

template <class T>
struct ClassDef;  // classes.hpp

// Specialised per class by TW_PYCLASS in python/classes.hpp (its Python name) and defined in the
// class's binding file (`def()`, its table).
template <class T>
struct PyClass;

template <class T>
concept ModuleClass = requires { PyClass<T>::name; };

// Every instance of a module class: the value in place behind the header, then the borrow
// counter (0 free, -1 held by one changing call, n > 0 held by n reading calls), then whether the
// value was ever built. An instance made without the class's constructor (its `__new__` replaced
// by `object.__new__`) is zero-filled: it is refused at its first borrow and its value is never
// destroyed. Changed only with the interpreter lock held.
template <class T>
struct InstanceCell {
    PyObject_HEAD
    T value;
    int64_t borrow;
    bool constructed;
};

template <class T>
PyTypeObject* type_object();

template <class T>
InstanceCell<T>* cell_of(PyObject* o) {
    return reinterpret_cast<InstanceCell<T>*>(o);
}
template <class T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_object<T>()) != 0;
}

[[noreturn]] void refuse_unconstructed();
[[noreturn]] void refuse_shared_borrow();
[[noreturn]] void refuse_exclusive_borrow();

// Shared (reading) borrow of an instance the caller keeps alive (`self`), released on every path.
template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* o) : cell_(cell_of<T>(o)) {
        if (!cell_->constructed) refuse_unconstructed();
        if (cell_->borrow < 0) refuse_shared_borrow();
        ++cell_->borrow;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { --cell_->borrow; }
    const T& get() const { return cell_->value; }

private:
    InstanceCell<T>* cell_;
};

// Exclusive (changing) borrow of an instance the caller keeps alive.
template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* o) : cell_(cell_of<T>(o)) {
        if (!cell_->constructed) refuse_unconstructed();
        if (cell_->borrow != 0) refuse_exclusive_borrow();
        cell_->borrow = -1;
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { cell_->borrow = 0; }
    T& get() const { return cell_->value; }

private:
    InstanceCell<T>* cell_;
};

// An instance argument: the object (referenced) under a shared borrow held while this lives, that
// is for the rest of the call when it is a member of the call's argument struct. Empty when the
// argument was omitted or None.
template <class T>
class Instance {
public:
    Instance() = default;
    // Checks the class, then takes the shared borrow. Defined with the converters (convert.hpp),
    // whose words its refusal shares.
    static Instance borrow(PyObject* o);
    Instance(Instance&& o) noexcept : cell_(o.cell_) { o.cell_ = nullptr; }
    Instance& operator=(Instance&& o) noexcept {
        if (this != &o) {
            release();
            cell_ = o.cell_;
            o.cell_ = nullptr;
        }
        return *this;
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() { release(); }

    explicit operator bool() const { return cell_ != nullptr; }
    const T* get() const { return cell_ ? &cell_->value : nullptr; }  // nullptr when absent
    const T& operator*() const { return cell_->value; }
    const T* operator->() const { return &cell_->value; }

private:
    void release() {
        if (!cell_) return;
        --cell_->borrow;
        Py_DECREF(reinterpret_cast<PyObject*>(cell_));
        cell_ = nullptr;
    }
    InstanceCell<T>* cell_ = nullptr;
};

template <class T>
struct IsInstanceArg : std::false_type {};
template <class T>
struct IsInstanceArg<Instance<T>> : std::true_type {};

// Allocates an instance of `tp` holding `value`. Allocation failure leaves the allocator's error
// (MemoryError) set and throws; `value` is destroyed either way.
template <class T>
PyObject* alloc_instance(PyTypeObject* tp, T&& value) {
    PyObject* o = tp->tp_alloc ? tp->tp_alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) throw_python_error();
    auto* cell = cell_of<T>(o);
    new (&cell->value) T(std::move(value));
    cell->borrow = 0;
    cell->constructed = true;
    return o;
}

template <class T>
void dealloc_instance(PyObject* self) {
    auto* cell = cell_of<T>(self);
    if (cell->constructed) cell->value.~T();
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_free)
        tp->tp_free(self);
    else
        PyObject_Free(self);
    Py_DECREF(tp);
}

// The one object creator: hands a finished engine value to Python (moved in, or copied from a
// value that stays in place). A failed allocation here is an internal failure (EngineFailure), as
// callers never expect it.
[[noreturn]] void creator_allocation_failed(const char* class_name);
template <class V, class T = std::remove_cvref_t<V>>
    requires ModuleClass<T>
PyObject* new_object(V&& value) {
    PyTypeObject* tp = type_object<T>();  // its own failure keeps its own text
    PyObject* o = tp->tp_alloc ? tp->tp_alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) creator_allocation_failed(PyClass<T>::name);
    auto* cell = cell_of<T>(o);
    new (&cell->value) T(std::forward<V>(value));
    cell->borrow = 0;
    cell->constructed = true;
    return o;
}

}  // namespace twpy

// NumPy arguments and results: exact dtype checks (no casting), borrow registration for the call,
// copies into owned vectors, views, and result arrays that take over an engine vector.
#pragma once

#include "python/frame/convert.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tw_ARRAY_API
#ifndef TW_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <memory>

#include "core/arrays.hpp"
#include "core/memory.hpp"

namespace twpy {

// Imports NumPy's C API; called once when a module is created.
bool import_numpy();

// A checked NumPy argument, registered as borrowed for reading while this object lives.
// Empty until converted (a member of an argument struct whose parameter was omitted).
class ArrayArg {
public:
    ArrayArg() = default;
    explicit ArrayArg(Ref array);
    ArrayArg(ArrayArg&& o) noexcept;
    ArrayArg& operator=(ArrayArg&& o) noexcept;
    ArrayArg(const ArrayArg&) = delete;
    ~ArrayArg() { release(); }

    PyArrayObject* get() const { return reinterpret_cast<PyArrayObject*>(array_.get()); }
    explicit operator bool() const { return bool(array_); }
    size_t size() const;
    bool contiguous() const;
    void release();  // drops the registration and the reference

    // The elements at an address aligned for `align`: the array's own buffer, or, when that is
    // misaligned (a view at an odd byte offset), a copy made once and kept while this lives.
    const void* aligned_data(size_t align, size_t elem_size) const;

private:
    Ref array_;
    const void* key_ = nullptr;
    mutable std::unique_ptr<unsigned char[]> aligned_copy_;
};

// Number of arrays currently registered as borrowed (for tests of the release paths).
int64_t registered_array_count();

enum class ElemType { Bool, Int64, Float64 };

// Checks an argument: a NumPy array, then its dimension count, then its element type.
ArrayArg extract_array(PyObject* o, ElemType type, int ndim);

template <class T, int D>
struct Array : ArrayArg {
    using ArrayArg::ArrayArg;
    Array(ArrayArg&& a) : ArrayArg(std::move(a)) {}
};
using F64Array = Array<double, 1>;
using I64Array = Array<int64_t, 1>;
using BoolArray = Array<bool, 1>;
using F64Array2 = Array<double, 2>;

template <class T>
constexpr ElemType elem_type_of() {
    if constexpr (std::is_same_v<T, bool>)
        return ElemType::Bool;
    else if constexpr (std::is_same_v<T, int64_t>)
        return ElemType::Int64;
    else
        return ElemType::Float64;
}

template <class T, int D>
struct Convert<Array<T, D>> {
    static Array<T, D> from(PyObject* o) { return Array<T, D>(extract_array(o, elem_type_of<T>(), D)); }
};

// A 2-D float64 argument copied at conversion (any strides).
tw::RowMajorMatrix array2_to_rows(ArrayArg&& a);
template <>
struct Convert<tw::RowMajorMatrix> {
    static tw::RowMajorMatrix from(PyObject* o) { return array2_to_rows(extract_array(o, ElemType::Float64, 2)); }
};

// When a call reads the values of its panels (PanelArg arguments). Ordinary calls, whose
// arguments run no Python code while they convert, read them in place either way. A later
// argument whose conversion runs a user object's code (__float__, __index__, __len__, iteration)
// may change or resize a panel already converted:
// - when_run: read as they are once every argument is converted (composite_scores always has);
// - as_converted: read as they were when each was converted, copied then when any argument of
//   the call is not plain (simulate_rebalance_policy always copied them at conversion).
enum class PanelsRead : uint8_t { when_run, as_converted };

// Lives while a call's arguments convert (ArgTable's conversion scope): tells each PanelArg
// converted meanwhile whether to copy it at once. Calls made meanwhile keep their own setting.
class PanelReading {
public:
    PanelReading(PanelsRead when, PyObject* const* slots, size_t count);
    ~PanelReading();
    PanelReading(const PanelReading&) = delete;
    PanelReading& operator=(const PanelReading&) = delete;
    static bool copy_at_conversion();

private:
    bool previous_;
};
// Base of an argument struct with PanelArg members: names when its call reads them.
template <PanelsRead When>
struct ReadsPanels {
    static PanelReading conversion_scope(PyObject* const* slots, size_t count) { return {When, slots, count}; }
};

// A 2-D float64 argument, read by view() in place when it is C-contiguous (through an aligned copy
// when its buffer is misaligned), else copied then into logical row-major order (any strides),
// like a RowMajorMatrix argument; or copied at conversion (PanelsRead::as_converted). The view is
// valid while this lives.
class PanelArg {
public:
    PanelArg() = default;
    explicit PanelArg(F64Array2&& array);
    tw::PanelView view();

private:
    F64Array2 array_;          // registered until copied
    tw::RowMajorMatrix copy_;  // when copied
    bool copied_ = false;
};
template <>
struct Convert<PanelArg> {
    static PanelArg from(PyObject* o) { return PanelArg(extract_array(o, ElemType::Float64, 2)); }
};

// Copying routines: copy the elements, then release the registration. A strided array raises
// EngineFailure. `array2_to_rows` (above) takes any strides and walks in logical row-major order.
std::vector<double> array_to_vec_f64(ArrayArg&& a);
std::vector<int64_t> array_to_vec_i64(ArrayArg&& a);
tw::BoolVec array_to_vec_bool(ArrayArg&& a);
std::vector<std::vector<double>> arrays_to_vecs_f64(std::vector<F64Array>&& arrays);

// Views: valid while the ArrayArg lives (the registration is kept until the call ends).
tw::ArrayView<double> array_view_f64(const ArrayArg& a);
tw::ArrayView<int64_t> array_view_i64(const ArrayArg& a);
// Views checked as copies: for an entry point whose documented order copies the array, a view
// read in place changes nothing observable, provided a strided array is refused with the copy's
// text, not the view's.
tw::ArrayView<double> view_checked_as_copy_f64(const ArrayArg& a);
tw::ArrayView<int64_t> view_checked_as_copy_i64(const ArrayArg& a);
tw::ArrayView<uint8_t> view_checked_as_copy_bool(const ArrayArg& a);
// The copy's contiguity check alone, for an argument whose documented copy is never read.
void require_contiguous_for_copy(const ArrayArg& a);

// Result arrays: new, C-contiguous, writeable, owning the moved-in vector (no copy).
PyObject* vec_to_array_f64(std::vector<double>&& v);
PyObject* vec_to_array_f64(tw::Series&& v);
PyObject* vec_to_array_i64(std::vector<int64_t>&& v);
PyObject* vec_to_array_i8(std::vector<int8_t>&& v);
PyObject* vec_to_array_bool(tw::BoolVec&& v);
PyObject* vec_to_array2_f64(std::vector<double>&& values, size_t rows, size_t cols);

}  // namespace twpy

/*
 * Converts NumPy arguments into engine values and engine vectors back into NumPy arrays.
 * extract_array checks that the object is an ndarray, then its dimension count, then an equivalent
 * dtype, and wraps it in an ArrayArg that counts one reader for its buffer in a process-wide table
 * until it is released or destroyed. Callers either copy the elements into owned vectors, which
 * ends the registration at once, or take views that stay valid while the ArrayArg lives.
 * PanelReading sets a thread-local flag while a call's arguments convert, and each PanelArg built
 * meanwhile copies its panel immediately when the flag is set. Result arrays take over a moved-in
 * vector through a capsule set as the array's base. Defining TW_NUMPY_IMPORT first keeps
 * NO_IMPORT_ARRAY undefined here, so this file defines the shared NumPy API table named by
 * PY_ARRAY_UNIQUE_SYMBOL.
 */
#define TW_NUMPY_IMPORT
#include "python/numpy_bridge.hpp"

#include "core/memory.hpp"
#include "core/words.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace twpy {

// The static flag makes later calls return true without importing again. A failed import leaves it
// false, so a later module creation retries, and _import_array leaves a Python error set for the
// caller to raise.
bool import_numpy() {
    static bool done = false;
    if (done) return true;
    if (_import_array() < 0) return false;
    done = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Borrow registration: the module only ever reads its array arguments, so the table counts readers
// per buffer; it is changed only with the interpreter lock held.

namespace {
// The table is allocated once and never freed, so no exit-time destructor runs on it while
// ArrayArg objects may still release their keys.
std::unordered_map<const void*, int64_t>& borrow_table() {
    static auto* table = new std::unordered_map<const void*, int64_t>();  // never destroyed
    return *table;
}
// Counts every registration, one per ArrayArg, while the table counts readers per buffer.
// registered_array_count reports this value.
int64_t g_registered = 0;

const void* register_read(PyArrayObject* arr) {
    // The key is the data pointer, so two arrays viewing one buffer share a single count (two
    // views give a count of 2). An array with a null data pointer uses its own object address
    // instead.
    const void* key = PyArray_DATA(arr);
    if (!key) key = arr;
    auto& t = borrow_table();
    // operator[] inserts zero for a new key, so the first reader makes the count 1.
    auto& n = t[key];
    // A writer never exists here; a negative count means the table is broken.
    if (n < 0) raise_engine_failure("array borrow table is corrupt");
    ++n;
    ++g_registered;
    return key;
}
void unregister_read(const void* key) {
    auto& t = borrow_table();
    auto it = t.find(key);
    // A key that is not in the table is ignored, and g_registered is left unchanged.
    if (it == t.end()) return;
    // The entry is erased when its last reader leaves, so the table holds only buffers in use.
    if (--it->second == 0) t.erase(it);
    --g_registered;
}
}  // namespace

int64_t registered_array_count() { return g_registered; }

ArrayArg::ArrayArg(Ref array) : array_(std::move(array)) {
    // extract_array has already checked that the object is an ndarray, so the cast is valid when
    // construction goes through it.
    key_ = register_read(reinterpret_cast<PyArrayObject*>(array_.get()));
}

ArrayArg::ArrayArg(ArrayArg&& o) noexcept
    : array_(std::move(o.array_)), key_(o.key_), aligned_copy_(std::move(o.aligned_copy_)) {
    // The source gives up its key, so its destructor cannot unregister the moved registration a
    // second time.
    o.key_ = nullptr;
}

ArrayArg& ArrayArg::operator=(ArrayArg&& o) noexcept {
    if (this != &o) {
        // This object's own registration and reference are dropped before it takes over the
        // other's.
        release();
        array_ = std::move(o.array_);
        key_ = o.key_;
        aligned_copy_ = std::move(o.aligned_copy_);
        o.key_ = nullptr;
    }
    return *this;
}

// Clearing key_ means a second call, or the destructor after an explicit release, unregisters
// nothing more.
void ArrayArg::release() {
    if (key_) unregister_read(key_);
    key_ = nullptr;
    array_ = Ref();
    aligned_copy_.reset();
}

// When the buffer is misaligned, size()*elem_size bytes are copied flat on the first call and that
// copy is returned on every later call. Example: a float64 view starting 4 bytes into a buffer
// gives address % 8 == 4, so n*8 bytes are copied. Because the copy is flat, callers check
// contiguity first, and the copy keeps the values as they were at the first call.
const void* ArrayArg::aligned_data(size_t align, size_t elem_size) const {
    const void* data = PyArray_DATA(get());
    if (reinterpret_cast<uintptr_t>(data) % align == 0) return data;
    if (!aligned_copy_) {
        const size_t bytes = size() * elem_size;
        // An empty array still gets one byte, so the returned pointer is not null.
        aligned_copy_.reset(new unsigned char[bytes > 0 ? bytes : 1]);  // new[] aligns for any scalar
        std::memcpy(aligned_copy_.get(), data, bytes);
    }
    return aligned_copy_.get();
}

size_t ArrayArg::size() const { return static_cast<size_t>(PyArray_SIZE(get())); }

bool ArrayArg::contiguous() const {
    // Either C or Fortran order counts. A 1-D contiguous array is both.
    return PyArray_IS_C_CONTIGUOUS(get()) || PyArray_IS_F_CONTIGUOUS(get());
}

// The NumPy names of the element types, as a type-mismatch message shows them.
constexpr tw::WordRows<ElemType> kElemTypes = {
    {ElemType::Bool, "bool"}, {ElemType::Int64, "int64"}, {ElemType::Float64, "float64"}};
constinit const tw::EnumText<ElemType> kElemTypeNames{"element type", kElemTypes};

static int elem_typenum(ElemType t) {
    switch (t) {
        case ElemType::Bool: return NPY_BOOL;
        case ElemType::Int64: return NPY_INT64;
        case ElemType::Float64: return NPY_FLOAT64;
    }
    return NPY_NOTYPE;
}

// No casting is done. For example, an int32 array passed where Float64 is expected raises a type
// error that names both dtypes. The checks run in a fixed order (ndarray, then ndim, then dtype),
// so the first failing one decides the message.
ArrayArg extract_array(PyObject* o, ElemType type, int ndim) {
    if (!PyArray_Check(o)) raise_type_error(cannot_convert(o, "PyArray"));
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(arr) != ndim)
        raise_type_error("dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) +
                         ", to=" + std::to_string(ndim));
    // PyArray_DescrFromType returns a new reference, which is released right after the comparison.
    PyArray_Descr* want = PyArray_DescrFromType(elem_typenum(type));
    if (!want) throw_python_error();
    bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    Py_DECREF(want);
    if (!same) {
        // The message shows the array's own dtype text through str(), as NumPy prints it.
        Ref from = checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        const char* fs = PyUnicode_AsUTF8(from.get());
        if (!fs) throw PyErrorSet{};
        raise_type_error(std::string("type mismatch:\n from=") + fs + ", to=" + tw::word_of(kElemTypeNames, type));
    }
    return ArrayArg(Ref::borrowed(o));
}

// ---------------------------------------------------------------------------------------------
// Copies and views

static constexpr const char* kNotContiguous = "NotContiguous";

void require_contiguous_for_copy(const ArrayArg& a) {
    // The same text is raised for real copies and for views checked as copies, so both refuse a
    // strided array with the same message.
    if (!a.contiguous()) raise_engine_failure(std::string("unexpected error value: ") + kNotContiguous);
}

template <class T>
static std::vector<T> copy_1d(ArrayArg&& a) {
    require_contiguous_for_copy(a);
    const void* data = PyArray_DATA(a.get());
    const size_t n = a.size();
    std::vector<T> out;
    // The aligned path uses reserve plus assign, so the vector is not zero-filled before the copy.
    // The misaligned path has to resize first and then copy bytes.
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) {
        const T* src = static_cast<const T*>(data);
        tw::reserve_long(out, n);
        out.assign(src, src + n);  // no zero fill before the copy
    } else {
        // Contiguous but misaligned (a view at an odd byte offset): copied as bytes, never read
        // through a misaligned typed pointer. An empty vector has no buffer to copy into.
        out.resize(n);
        if (n > 0) std::memcpy(out.data(), data, n * sizeof(T));
    }
    // The registration ends as soon as the values are owned, before the engine runs.
    a.release();
    return out;
}

std::vector<double> array_to_vec_f64(ArrayArg&& a) { return copy_1d<double>(std::move(a)); }
std::vector<int64_t> array_to_vec_i64(ArrayArg&& a) { return copy_1d<int64_t>(std::move(a)); }
// Each npy_bool is one byte, so a copy of uint8_t values reproduces the array's bytes exactly.
tw::BoolVec array_to_vec_bool(ArrayArg&& a) {
    static_assert(sizeof(npy_bool) == 1);
    return copy_1d<uint8_t>(std::move(a));
}

// Walks the panel in logical row-major order using byte strides, so any layout gives the same
// values. Example: a Fortran-ordered 2x3 panel has s0=8 and s1=16, which fails the fast-path test,
// so each value is read by memcpy at base + r*8 + c*16.
tw::RowMajorMatrix array2_to_rows(ArrayArg&& a) {
    PyArrayObject* arr = a.get();
    tw::RowMajorMatrix m;
    m.rows = static_cast<uint64_t>(PyArray_DIM(arr, 0));
    m.cols = static_cast<uint64_t>(PyArray_DIM(arr, 1));
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    npy_intp s0 = PyArray_STRIDE(arr, 0), s1 = PyArray_STRIDE(arr, 1);
    const size_t n = m.rows * m.cols;
    // Aligned rows of adjacent values (every C-ordered panel): copied row by row into reserved
    // room, without a zero fill first. Large panels are copied on every call of the analytics.
    if (n > 0 && s1 == static_cast<npy_intp>(sizeof(double)) && reinterpret_cast<uintptr_t>(base) % alignof(double) == 0 &&
        s0 % static_cast<npy_intp>(alignof(double)) == 0) {
        tw::reserve_long(m.values, n);
        for (uint64_t r = 0; r < m.rows; ++r) {
            const double* row = reinterpret_cast<const double*>(base + static_cast<npy_intp>(r) * s0);
            m.values.insert(m.values.end(), row, row + m.cols);
        }
        a.release();
        return m;
    }
    m.values.resize(n);
    size_t k = 0;
    for (uint64_t r = 0; r < m.rows; ++r) {
        const char* row = base + static_cast<npy_intp>(r) * s0;
        for (uint64_t c = 0; c < m.cols; ++c) {
            double v;
            std::memcpy(&v, row + static_cast<npy_intp>(c) * s1, sizeof v);
            m.values[k++] = v;
        }
    }
    a.release();
    return m;
}

namespace {
// Set by PanelReading and read by PanelArg. It is per thread, so conversions on other threads see
// their own setting.
__attribute__((tls_model("initial-exec"))) thread_local bool t_copy_panels = false;

// An argument whose conversion runs no Python code.
bool plain_argument(PyObject* o) {
    // Only exact types count as plain: a subclass of float or int can override the methods that
    // conversion calls, so it is treated as not plain.
    const PyTypeObject* t = Py_TYPE(o);
    return o == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyUnicode_Type ||
           t == &PyArray_Type;
}
// An exact list or tuple is plain only if every item is exactly an ndarray, so a list of floats is
// not plain, while an empty list is.
bool plain_call_argument(PyObject* o) {
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return plain_argument(o);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_TYPE(items[i]) != &PyArray_Type) return false;
    return true;
}
}  // namespace

// The previous flag is saved so that a nested call's scope restores it. With when_run the flag is
// always false. With as_converted, one non-plain slot sets it (omitted parameters, which are null,
// count as plain). Example: a float subclass in any slot makes every panel copy at conversion.
PanelReading::PanelReading(PanelsRead when, PyObject* const* slots, size_t count) : previous_(t_copy_panels) {
    bool plain = true;
    if (when == PanelsRead::as_converted)
        for (size_t i = 0; i < count && plain; ++i) plain = !slots[i] || plain_call_argument(slots[i]);
    t_copy_panels = !plain;
}
PanelReading::~PanelReading() { t_copy_panels = previous_; }
bool PanelReading::copy_at_conversion() { return t_copy_panels; }

PanelArg::PanelArg(F64Array2&& array) : array_(std::move(array)) {
    // The copy releases array_, so later changes to the caller's array cannot reach this call.
    if (PanelReading::copy_at_conversion()) {
        copy_ = array2_to_rows(std::move(array_));
        copied_ = true;
    }
}

// In place only for C-contiguous panels. Any other layout is copied on the first call, and copied_
// makes later calls reuse that copy.
tw::PanelView PanelArg::view() {
    if (!copied_) {
        PyArrayObject* arr = array_.get();
        if (PyArray_IS_C_CONTIGUOUS(arr))
            return {static_cast<const double*>(array_.aligned_data(alignof(double), sizeof(double))),
                    static_cast<uint64_t>(PyArray_DIM(arr, 0)), static_cast<uint64_t>(PyArray_DIM(arr, 1))};
        copy_ = array2_to_rows(std::move(array_));
        copied_ = true;
    }
    return copy_.view();
}

std::vector<std::vector<double>> arrays_to_vecs_f64(std::vector<F64Array>&& arrays) {
    std::vector<std::vector<double>> out;
    out.reserve(arrays.size());
    // The arrays are copied in order. A strided one raises partway through, after the earlier
    // arrays have already been released by their copies.
    for (auto& a : arrays) out.push_back(array_to_vec_f64(std::move(a)));
    arrays.clear();
    return out;
}

template <class T>
static tw::ArrayView<T> view_1d(const ArrayArg& a) {
    // Raises the view's own text, which differs from the copy's text, for a strided array.
    if (!a.contiguous()) raise_engine_failure(std::string("numpy array must be contiguous: ") + kNotContiguous);
    return tw::ArrayView<T>{static_cast<const T*>(a.aligned_data(alignof(T), sizeof(T))), a.size()};
}
tw::ArrayView<double> array_view_f64(const ArrayArg& a) { return view_1d<double>(a); }
tw::ArrayView<int64_t> array_view_i64(const ArrayArg& a) { return view_1d<int64_t>(a); }
tw::ArrayView<double> view_checked_as_copy_f64(const ArrayArg& a) {
    // The copy's check runs first, so a strided array fails with the copy's text and view_1d's own
    // check then always passes.
    require_contiguous_for_copy(a);
    return view_1d<double>(a);
}
tw::ArrayView<int64_t> view_checked_as_copy_i64(const ArrayArg& a) {
    require_contiguous_for_copy(a);
    return view_1d<int64_t>(a);
}

tw::ArrayView<uint8_t> view_checked_as_copy_bool(const ArrayArg& a) {
    static_assert(sizeof(npy_bool) == 1);
    require_contiguous_for_copy(a);
    return view_1d<uint8_t>(a);
}

// ---------------------------------------------------------------------------------------------
// Results

namespace {
// Used both to create the capsule and to read its pointer back, so the two must match.
constexpr const char* kHolderName = "_tarnwick.vector_holder";

template <class V>
void free_holder(PyObject* capsule) {
    delete static_cast<V*>(PyCapsule_GetPointer(capsule, kHolderName));
}

template <class V>
PyObject* wrap_vector(V&& v, int nd, npy_intp* dims, int typenum) {
    // An empty vector has no buffer to hand over, so a new zeroed array of the requested shape is
    // returned instead. For example, rows=0 and cols=3 give shape (0, 3).
    if (v.empty()) return check(PyArray_ZEROS(nd, dims, typenum, 0));
    // The vector moves to the heap. The capsule owns it, and it is freed when the array that holds
    // the capsule as its base is freed.
    auto* owned = new V(std::move(v));
    PyObject* capsule = PyCapsule_New(owned, kHolderName, &free_holder<V>);
    if (!capsule) {
        delete owned;
        throw_python_error();
    }
    PyObject* arr = PyArray_SimpleNewFromData(nd, dims, typenum, owned->data());
    if (!arr) {
        // Dropping the capsule runs free_holder, which deletes the vector.
        Py_DECREF(capsule);
        throw_python_error();
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {  // steals capsule
        // PyArray_SetBaseObject steals the capsule even when it fails, so only the array is
        // released here. Freeing the array then frees the capsule and the vector.
        Py_DECREF(arr);
        throw_python_error();
    }
    return arr;
}
}  // namespace

PyObject* vec_to_array_f64(std::vector<double>&& v) {
    npy_intp d[1] = {static_cast<npy_intp>(v.size())};
    return wrap_vector(std::move(v), 1, d, NPY_FLOAT64);
}
PyObject* vec_to_array_f64(tw::Series&& v) {
    npy_intp d[1] = {static_cast<npy_intp>(v.size())};
    return wrap_vector(std::move(v), 1, d, NPY_FLOAT64);
}
PyObject* vec_to_array_i64(std::vector<int64_t>&& v) {
    npy_intp d[1] = {static_cast<npy_intp>(v.size())};
    return wrap_vector(std::move(v), 1, d, NPY_INT64);
}
PyObject* vec_to_array_i8(std::vector<int8_t>&& v) {
    npy_intp d[1] = {static_cast<npy_intp>(v.size())};
    return wrap_vector(std::move(v), 1, d, NPY_INT8);
}
PyObject* vec_to_array_bool(tw::BoolVec&& v) {
    npy_intp d[1] = {static_cast<npy_intp>(v.size())};
    return wrap_vector(std::move(v), 1, d, NPY_BOOL);
}
PyObject* vec_to_array2_f64(std::vector<double>&& values, size_t rows, size_t cols) {
    // The values must fill the shape exactly: for example, 2 rows and 3 columns need 6 values.
    TW_REQUIRE(values.size() == rows * cols, "matrix values do not match its shape");
    npy_intp d[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return wrap_vector(std::move(values), 2, d, NPY_FLOAT64);
}

}  // namespace twpy

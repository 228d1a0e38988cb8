// Owned and viewed forms of array inputs, shared by the engine and the binding frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

// A read-only view of a caller's contiguous buffer, valid only during the call that made it.
template <class T>
struct ArrayView {
    const T* data = nullptr;
    size_t size = 0;

    const T& operator[](size_t i) const { return data[i]; }
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    bool empty() const { return size == 0; }
};

// Boolean flags, one byte each (0 or 1), so they copy from NumPy at memory speed.
using BoolVec = std::vector<uint8_t>;

// A read-only view of a caller's two-dimensional float64 buffer in row-major order (row r starts
// at values + r * cols), valid only during the call that made it.
struct PanelView {
    const double* values = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;

    size_t size() const { return static_cast<size_t>(rows * cols); }
    const double* row(size_t r) const { return values + r * cols; }
    double at(size_t r, size_t c) const { return values[r * cols + c]; }
};

// The owned form of a two-dimensional float64 input: values in logical row-major order.
struct RowMajorMatrix {
    std::vector<double> values;
    uint64_t rows = 0;
    uint64_t cols = 0;

    double at(size_t r, size_t c) const { return values[r * cols + c]; }
    PanelView view() const { return PanelView{values.data(), rows, cols}; }
};

}  // namespace tw

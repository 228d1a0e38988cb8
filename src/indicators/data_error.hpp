// Error value of the indicator computations. Returned, never thrown; the Python indicator
// functions raise its message() as ValueError, the engine driver drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/result.hpp"

namespace tw {

enum class DataErrorKind : uint8_t {
    LengthMismatch = 0,    // { expected, got }
    InvalidParameter = 1,  // { text }
};

struct DataError {
    DataErrorKind kind = DataErrorKind::InvalidParameter;
    uint64_t expected = 0;  // LengthMismatch only
    uint64_t got = 0;       // LengthMismatch only
    std::string text;       // InvalidParameter only

    static DataError length_mismatch(uint64_t expected, uint64_t got);
    static DataError invalid_parameter(std::string text);

    // "Data length mismatch: expected {}, got {}" or "Invalid parameter: {}".
    std::string message() const;
};

// The length check of the bar indicators: every array must have the close's length; the error
// expects that length and reports the first of `others` (in the order given) that differs.
Status<DataError> check_lengths(size_t close_len, std::initializer_list<size_t> others);

}  // namespace tw

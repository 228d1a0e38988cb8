/*
 * Builds the indicator error values with their messages, and checks that every input array has the
 * close's length.
 */
#include "indicators/data_error.hpp"

#include <utility>

namespace tw {

DataError DataError::length_mismatch(uint64_t expected, uint64_t got) {
    DataError e;
    e.kind = DataErrorKind::LengthMismatch;
    e.expected = expected;
    e.got = got;
    return e;
}

DataError DataError::invalid_parameter(std::string text) {
    DataError e;
    e.kind = DataErrorKind::InvalidParameter;
    e.text = std::move(text);
    return e;
}

std::string DataError::message() const {
    switch (kind) {
        case DataErrorKind::LengthMismatch:
            return "Data length mismatch: expected " + std::to_string(expected) + ", got " +
                   std::to_string(got);
        case DataErrorKind::InvalidParameter:
            return "Invalid parameter: " + text;
    }
    // Reached only for a kind outside the enum; it reads as an invalid parameter.
    return "Invalid parameter: " + text;
}

Status<DataError> check_lengths(size_t close_len, std::initializer_list<size_t> others) {
    for (size_t len : others) {
        // The check stops at the first length that differs: close 10 with others {10, 9, 8}
        // reports expected 10, got 9.
        if (len != close_len) return err(DataError::length_mismatch(close_len, len));
    }
    return Status<DataError>::success();
}

}  // namespace tw

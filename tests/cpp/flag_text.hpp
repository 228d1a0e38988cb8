// Flags written as text in the signal tests: "T.TT." stands for 1 0 1 1 0.
#pragma once

#include <string>

#include "core/arrays.hpp"

namespace flag_text {

inline tw::BoolVec flags(const std::string& s) {
    tw::BoolVec v;
    for (char c : s) v.push_back(c == 'T' ? 1 : 0);
    return v;
}

inline std::string text(const tw::BoolVec& v) {
    std::string s;
    for (uint8_t b : v) s += b ? 'T' : '.';
    return s;
}

}  // namespace flag_text

// Builds a RowMajorMatrix from a list of rows, for the analytics tests.
#pragma once

#include <vector>

#include "core/arrays.hpp"

namespace tw_test {

inline tw::RowMajorMatrix matrix(const std::vector<std::vector<double>>& rows) {
    tw::RowMajorMatrix m;
    m.rows = rows.size();
    m.cols = rows.empty() ? 0 : rows[0].size();
    for (const auto& r : rows) m.values.insert(m.values.end(), r.begin(), r.end());
    return m;
}

}  // namespace tw_test

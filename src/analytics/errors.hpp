// The error value of the portfolio computations.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tw {

struct PortfolioError {
    struct NonFinite { uint64_t row, col; };
    struct ShapeMismatch { std::string detail; };
    struct AssetIdsMismatch { std::string detail; };
    struct ZeroVarianceAsset { uint64_t index; };
    struct NotPositiveDefinite { std::string detail; };
    struct InfeasibleConstraints { std::string detail; };
    struct SolverFailed { std::string detail; };
    struct DegenerateInput { std::string detail; };

    // Kinds in their fixed order.
    using Kind = std::variant<NonFinite, ShapeMismatch, AssetIdsMismatch, ZeroVarianceAsset, NotPositiveDefinite,
                              InfeasibleConstraints, SolverFailed, DegenerateInput>;
    Kind kind;

    std::string message() const;
};

// The user-facing text of an error, one template per kind; never fails.
std::string portfolio_error_message(const PortfolioError& e);

}  // namespace tw

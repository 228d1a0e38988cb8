/*
 * Turns each PortfolioError kind into its user-facing text: portfolio_error_message visits the
 * variant with one lambda per kind, and message() forwards to it.
 */
#include "analytics/errors.hpp"

namespace tw {

namespace {
// Merges several lambdas into one callable whose call operators overload by argument type, so
// std::visit picks the lambda matching the active kind.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

std::string portfolio_error_message(const PortfolioError& e) {
    using P = PortfolioError;
    // Every alternative needs a lambda here; adding a kind to the variant without one fails to
    // compile.
    return std::visit(
        overloaded{
            [](const P::NonFinite& k) {
                return "non-finite value at row " + std::to_string(k.row) + ", col " + std::to_string(k.col);
            },
            [](const P::ShapeMismatch& k) { return "shape mismatch: " + k.detail; },
            [](const P::AssetIdsMismatch& k) { return "asset ids mismatch: " + k.detail; },
            [](const P::ZeroVarianceAsset& k) { return "zero-variance asset at index " + std::to_string(k.index); },
            [](const P::NotPositiveDefinite& k) { return "covariance not positive definite: " + k.detail; },
            [](const P::InfeasibleConstraints& k) { return "infeasible constraints: " + k.detail; },
            [](const P::SolverFailed& k) { return "solver failed: " + k.detail; },
            [](const P::DegenerateInput& k) { return "degenerate input: " + k.detail; },
        },
        e.kind);
}

std::string PortfolioError::message() const { return portfolio_error_message(*this); }

}  // namespace tw

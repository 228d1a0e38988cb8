// Python face of the portfolio analytics: how their errors reach Python (their classes and
// functions join portfolio_bindings.cpp as they land).
#pragma once

#include "analytics/errors.hpp"
#include "python/frame/ref.hpp"

namespace twpy {

// Raises a portfolio computation's error as ValueError carrying exactly its message. A function
// returning tw::Result<T, tw::PortfolioError> needs no call: the frame raises the same ValueError.
[[noreturn]] void portfolio_error_to_pyerr(tw::PortfolioError&& error);

}  // namespace twpy

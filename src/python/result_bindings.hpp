// The object creators of the portfolio result classes, for the producers of a PortfolioResult
// (the portfolio runner, the portfolio session's finish). Both move the value into a new instance.
#pragma once

#include <utility>

#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/frame/instance.hpp"

namespace twpy {

inline PyObject* new_portfolio_result_object(tw::PortfolioResult&& r) { return new_object(std::move(r)); }
inline PyObject* new_instrument_summary_object(tw::InstrumentSummary&& s) { return new_object(std::move(s)); }

}  // namespace twpy

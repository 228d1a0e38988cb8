// Python face of the portfolio analytics.
#include "python/portfolio_bindings.hpp"

namespace twpy {

void portfolio_error_to_pyerr(tw::PortfolioError&& error) {
    const tw::PortfolioError e(std::move(error));
    raise_value_error(e.message());
}

}  // namespace twpy

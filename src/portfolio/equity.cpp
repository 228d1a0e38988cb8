// The kernel's run curves, made once here (with this file's vectoriser setting).
#include "portfolio/equity.hpp"

namespace tw {

template class BasicRunCurves<EquityTracker>;

}  // namespace tw

// A run's curves written from its equity samples (the block hand-over and the finish).
#include "portfolio/equity.hpp"

#include "core/memory.hpp"

namespace tw {

RunCurves::RunCurves(const EquityTracker& tracker, size_t bars) : tracker_(tracker), pass_(bars) {
    reserve_long(equity_, bars);
    reserve_long(drawdown_, bars);
    reserve_long(returns_, bars);
}

void RunCurves::flush(size_t count) {
    const auto n = static_cast<std::ptrdiff_t>(count);
    equity_.insert(equity_.end(), block_equity_.begin(), block_equity_.begin() + n);
    drawdown_.insert(drawdown_.end(), block_drawdown_.begin(), block_drawdown_.begin() + n);
    returns_.insert(returns_.end(), block_returns_.begin(), block_returns_.begin() + n);
}

RunCurves::Finished RunCurves::finish() && {
    flush(samples_ % kBlock);
    return Finished{std::move(equity_), std::move(drawdown_), std::move(returns_), std::move(pass_), tracker_};
}

}  // namespace tw

// A run's curves written from its equity samples (the block hand-over and the finish).
#include "portfolio/equity.hpp"

#include <algorithm>

#include "core/memory.hpp"

namespace tw {

RunCurves::RunCurves(const EquityTracker& tracker, size_t bars) : pass_(bars) {
    hot_.tracker = tracker;
    hot_.tail = pass_.tail.tally();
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

void RunCurves::record_repeated(size_t count, double equity) {
    Hot& hot = hot_;
    const size_t end = samples_ + count;
    size_t i = samples_;
    EquityMark m;
    for (; i < end && i < samples_ + 2; ++i) m = hot.record(*this, i, equity);
    if (i < end) {
        const size_t rest = end - i;
        hot.drawdown.add_repeated(i, rest, m.drawdown_pct);
        hot.returns.add_repeated(i, rest, m.ret);
        hot.tail.add_repeated(i, rest, m.ret);
        // Long enough that reading it once in the second pass pays.
        if (rest >= 4) pass_.note_repeat(i, rest);
        // The curves: through the block up to its end, whole blocks straight into the curves,
        // the remainder through the block again.
        auto fill_block = [&](size_t from, size_t take) {
            const size_t at = from % kBlock;
            std::fill_n(block_equity_.begin() + at, take, equity);
            std::fill_n(block_drawdown_.begin() + at, take, m.drawdown_pct);
            std::fill_n(block_returns_.begin() + at, take, m.ret);
            if (at + take == kBlock) flush(kBlock);
        };
        if (i % kBlock != 0) {
            const size_t take = std::min(rest, kBlock - i % kBlock);
            fill_block(i, take);
            i += take;
        }
        const size_t whole = (end - i) / kBlock * kBlock;
        if (whole > 0) {
            equity_.insert(equity_.end(), whole, equity);
            drawdown_.insert(drawdown_.end(), whole, m.drawdown_pct);
            returns_.insert(returns_.end(), whole, m.ret);
            i += whole;
        }
        if (i < end) fill_block(i, end - i);
    }
    samples_ = end;
}

RunCurves::Finished RunCurves::finish() && {
    flush(samples_ % kBlock);
    pass_.drawdown = hot_.drawdown;
    pass_.returns = hot_.returns;
    pass_.tail.tally() = hot_.tail;
    return Finished{std::move(equity_), std::move(drawdown_), std::move(returns_), std::move(pass_), hot_.tracker};
}

}  // namespace tw

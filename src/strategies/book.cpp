// The result of a run with nothing to trade.
#include "strategies/book.hpp"

namespace tw {

EngineResult no_trade_result(NoTrades kind, double initial_capital, size_t bars) {
    EngineResult r;
    switch (kind) {
        case NoTrades::NoBars:
            break;
        case NoTrades::StartingPoint:
            r.equity_curve = {initial_capital};
            r.drawdown_curve = {0.0};
            break;
        case NoTrades::FlatBars:
            r.equity_curve.assign(bars, initial_capital);
            r.drawdown_curve.assign(bars, 0.0);
            r.returns.assign(bars, 0.0);
            return r;  // every figure 0, start and end value too
    }
    r.metrics.start_value = initial_capital;
    r.metrics.end_value = initial_capital;
    return r;
}

}  // namespace tw

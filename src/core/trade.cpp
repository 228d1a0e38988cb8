// The trade builder.
#include "core/trade.hpp"

#include <string>

namespace tw {

namespace {

// With both sides present the two breakdowns are summed under every rule. Otherwise BothOrNone
// gives none, ExitLed gives the exit's (so an entry-only breakdown is dropped), and EitherSide
// gives whichever side has one.
std::optional<CostBreakdown> merged_breakdown(const std::optional<CostBreakdown>& entry,
                                              const std::optional<CostBreakdown>& exit, BreakdownMerge merge) {
    if (entry && exit) return *entry + *exit;
    if (merge == BreakdownMerge::BothOrNone) return std::nullopt;
    if (merge == BreakdownMerge::ExitLed) return exit;
    return entry ? entry : exit;
}

double trade_return(double pnl, double basis, TradeReturn rule) {
    // Example: pnl 5 on basis 200 gives 2.5. Under OnPositiveBasis a basis of 0 or -200 gives 0.
    // OnNonZeroBasis lets a NaN basis through, and Unguarded divides even by zero, giving inf or
    // NaN.
    const bool taken = rule == TradeReturn::Unguarded || (rule == TradeReturn::OnPositiveBasis ? basis > 0.0 : basis != 0.0);
    return taken ? pnl / basis * 100.0 : 0.0;
}

}  // namespace

// Without entry costs the deduction rule is not consulted: pnl is gross less the exit total alone.
TradeRecord make_trade(const TradeParts& parts, const TradeRules& rules) {
    const double entry_fees = parts.entry ? parts.entry->total : 0.0;
    const double exit_fees = parts.exit.total;
    TradeRecord t;
    if (parts.entry) {
        t.fee_breakdown = merged_breakdown(parts.entry->breakdown, parts.exit.breakdown, rules.merge);
        t.fees = entry_fees + exit_fees;
        // The two forms agree arithmetically but round differently: gross - (a + b) rounds the sum
        // first, while gross - a - b rounds after each subtraction.
        t.pnl = rules.deduction == FeeDeduction::Together ? parts.gross - t.fees : parts.gross - entry_fees - exit_fees;
    } else {
        t.fee_breakdown = merged_breakdown(std::nullopt, parts.exit.breakdown, rules.merge);
        t.fees = exit_fees;
        t.pnl = parts.gross - exit_fees;
    }
    t.return_pct = trade_return(t.pnl, parts.return_basis, rules.ret);
    t.symbol = std::string(parts.symbol);
    t.id = parts.id;
    t.entry_idx = parts.entry_idx;
    t.exit_idx = parts.exit_idx;
    t.entry_price = parts.entry_price;
    t.exit_price = parts.exit_price;
    t.size = parts.size;
    t.entry_time = parts.entry_time;
    t.exit_time = parts.exit_time;
    t.entry_fees = entry_fees;
    t.exit_fees = exit_fees;
    // Split 2 halves every money figure, so pnl 10 and return 4 become 5 and 2 on each leg record.
    // Prices, size and times stay whole. The return was taken from the unsplit pnl, so it is
    // divided here too.
    if (rules.split != 1.0) {
        t.entry_fees /= rules.split;
        t.exit_fees /= rules.split;
        t.fees /= rules.split;
        t.pnl /= rules.split;
        t.return_pct /= rules.split;
    }
    t.direction = parts.direction;
    t.exit_reason = parts.reason;
    return t;
}

}  // namespace tw

// The one trade builder: a closed trade's record from its parts (prices, size, P&L before costs,
// the costs of each side), under the rules that differ between the books that close trades.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fees.hpp"
#include "core/types.hpp"

namespace tw {

// How a trade's fee breakdown is made from its sides' (a side has one only under the Indian
// schedule). Each book keeps the rule its documented records show.
enum class BreakdownMerge : uint8_t {
    ExitLed = 0,     // the exit's, with the entry's added when both exist; none without the exit's
    BothOrNone = 1,  // the sum when both sides have one, else none
    EitherSide = 2,  // the sum when both have one, else whichever exists
};

// How the costs come off the P&L before costs.
enum class FeeDeduction : uint8_t {
    Together = 0,     // gross - (entry + exit)
    EntryThenExit = 1,  // gross - entry - exit (the tick runner's order of the two roundings)
};

// When return_pct is taken on the return basis (else it is 0).
enum class TradeReturn : uint8_t {
    OnPositiveBasis = 0,  // basis > 0
    OnNonZeroBasis = 1,   // basis != 0 (a NaN basis included)
    Unguarded = 2,        // always, whatever the basis
};

// The rules one book closes its trades by.
struct TradeRules {
    BreakdownMerge merge = BreakdownMerge::ExitLed;
    FeeDeduction deduction = FeeDeduction::Together;
    TradeReturn ret = TradeReturn::OnPositiveBasis;
    // The records the trade's money figures (pnl, return, fees) are split over: a pair's two leg
    // records carry half each.
    double split = 1.0;
};

// The parts of one closed trade.
struct TradeParts {
    const std::string& symbol;  // copied into the record
    uint64_t id = 0;
    uint64_t entry_idx = 0;
    uint64_t exit_idx = 0;
    int64_t entry_time = 0;
    int64_t exit_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    double size = 0.0;
    int8_t direction = 1;
    double gross = 0.0;         // P&L before costs
    double return_basis = 0.0;  // what return_pct is a percentage of
    // Absent: the book records no entry costs with the trade (entry_fees 0, fees the exit's).
    std::optional<TradeCosts> entry;
    TradeCosts exit;
    ExitReason reason = ExitReason::Signal;
};

// The breakdown of a trade whose sides have `entry` and `exit` under the merge rule, set in `out`
// (left as it is when the rule gives none).
inline void merge_breakdowns(std::optional<CostBreakdown>& out, const std::optional<CostBreakdown>& entry,
                      const std::optional<CostBreakdown>& exit, BreakdownMerge merge);

// P&L before costs of a position held on `side` (+1 long, -1 short) from `entry` to `exit`:
// (exit - entry) x size x side x scale.
inline double gross_pnl(int8_t side, double entry, double exit, double size, double scale = 1.0) {
    return (exit - entry) * size * side * scale;
}

// The record: fees = entry + exit costs, pnl = gross less the fees, return_pct = pnl / basis x 100
// under the return rule, the breakdown by the merge rule, each money figure divided by `split`;
// no excursions. Inline: the kernel closes trades in its step, and a book's constant rules fold.
inline TradeRecord make_trade(const TradeParts& parts, const TradeRules& rules);

// ---------------------------------------------------------------------------------------------

inline void merge_breakdowns(std::optional<CostBreakdown>& out, const std::optional<CostBreakdown>& entry,
                             const std::optional<CostBreakdown>& exit, BreakdownMerge merge) {
    if (entry && exit) {
        out = *entry + *exit;
    } else if (merge == BreakdownMerge::EitherSide || (merge == BreakdownMerge::ExitLed && exit)) {
        if (entry || exit) out = entry ? *entry : *exit;
    }
}

namespace trade_detail {

inline double trade_return(double pnl, double basis, TradeReturn rule) {
    const bool taken = rule == TradeReturn::Unguarded || (rule == TradeReturn::OnPositiveBasis ? basis > 0.0 : basis != 0.0);
    return taken ? pnl / basis * 100.0 : 0.0;
}

}  // namespace trade_detail

[[gnu::always_inline]] inline TradeRecord make_trade(const TradeParts& parts, const TradeRules& rules) {
    TradeRecord t;
    t.entry_fees = parts.entry ? parts.entry->total : 0.0;
    t.exit_fees = parts.exit.total;
    if (parts.entry) {
        merge_breakdowns(t.fee_breakdown, parts.entry->breakdown, parts.exit.breakdown, rules.merge);
        t.fees = t.entry_fees + t.exit_fees;
        t.pnl = rules.deduction == FeeDeduction::Together ? parts.gross - t.fees
                                                          : parts.gross - t.entry_fees - t.exit_fees;
    } else {
        merge_breakdowns(t.fee_breakdown, std::nullopt, parts.exit.breakdown, rules.merge);
        t.fees = t.exit_fees;
        t.pnl = parts.gross - t.exit_fees;
    }
    t.return_pct = trade_detail::trade_return(t.pnl, parts.return_basis, rules.ret);
    t.id = parts.id;
    t.entry_idx = parts.entry_idx;
    t.exit_idx = parts.exit_idx;
    t.entry_price = parts.entry_price;
    t.exit_price = parts.exit_price;
    t.size = parts.size;
    t.entry_time = parts.entry_time;
    t.exit_time = parts.exit_time;
    if (rules.split != 1.0) {
        t.entry_fees /= rules.split;
        t.exit_fees /= rules.split;
        t.fees /= rules.split;
        t.pnl /= rules.split;
        t.return_pct /= rules.split;
    }
    t.direction = parts.direction;
    t.exit_reason = parts.reason;
    t.symbol = parts.symbol;  // last: the figures above need not outlive a copy that allocates
    return t;
}

}  // namespace tw

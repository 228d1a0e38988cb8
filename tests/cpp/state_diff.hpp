// Test helper: what a kernel step changed in an engine state beyond what a mark may change
// (the excursion watermarks, the tick flag and the current ATR).
#pragma once

#include <cstring>
#include <string>

#include "portfolio/state.hpp"

namespace tw::test_support {

// The first field that differs, or "" when the two states agree beyond the marks. The run's
// settings and instrument are fixed inputs no step changes; they are not compared.
inline std::string changed_beyond_marks(const EngineState& before, const EngineState& after) {
    auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    Ledger a = before.ledger;
    for (OpenPosition& p : a.positions) {
        const OpenPosition* q = after.ledger.find(p.position_id);
        if (!q) return "ledger positions";
        p.high_watermark = q->high_watermark;
        p.low_watermark = q->low_watermark;
    }
#define TW_SAME(field) \
    if (!(before.field == after.field)) return #field
    if (!(a == after.ledger)) return "ledger";
    if (!same_bits(before.cash, after.cash)) return "cash";
    TW_SAME(account);
    TW_SAME(max_positions);
    TW_SAME(max_drawdown_pct);
    TW_SAME(rejected_entries);
    TW_SAME(drawdown_halt);
    TW_SAME(portfolio_open_count);
    TW_SAME(alloted_capital);
    TW_SAME(lot_size);
    TW_SAME(underlying_price);
    TW_SAME(instrument.has_value());
    TW_SAME(pending);
    TW_SAME(stop_rule);
    TW_SAME(target_rule);
    TW_SAME(slippage);
    TW_SAME(close_requests);
    TW_SAME(orders);
    TW_SAME(next_order_id);
    TW_SAME(session_offset_ns);
    TW_SAME(order_latency_ns);
    TW_SAME(queued_events);
    TW_SAME(twaps);
    TW_SAME(next_algo_id);
    TW_SAME(fee_model);
    TW_SAME(locked_margin);
    TW_SAME(margin_call);
    TW_SAME(limit_slippage);
    TW_SAME(queue_positions);
    TW_SAME(fill_rng_state);
    TW_SAME(depth);
    TW_SAME(fill_timing);
    TW_SAME(direction);
    TW_SAME(price_basis);
#undef TW_SAME
    return "";
}

}  // namespace tw::test_support

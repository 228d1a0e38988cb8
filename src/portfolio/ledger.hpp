// Positions, ledger and margin: the routines that change an instrument's ledger on a fill
// (open, add, reduce, close), turn a closed position into a trade, book the cash of an exit,
// close everything at the end of a run or after a margin call, and measure the margin in use.
//
// Money rules, kept in exactly two helpers so every caller agrees:
// - `position_value` values an open position for equity. A cash account carries a long at its
//   market value and a short as collateral: its entry notional plus its unrealised P&L. A
//   margin account carries only the unrealised P&L.
// - `cash_account_close_proceeds` is the cash a cash account receives when (part of) a
//   position closes: the exit notional for a long; for a short the collateral back, entry
//   notional + (entry - exit) x quantity x multiplier; less the exit fee either way.
// With these, a cash account's equity always moves by exactly the trade's P&L.
//
// No routine raises: a refusal is an outcome value the caller turns into an event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/fees.hpp"
#include "core/types.hpp"
#include "portfolio/state.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Outcomes.

struct OpenOutcome {
    enum class Kind : uint8_t { Opened = 0, Refused = 1, Skipped = 2 };
    Kind kind = Kind::Skipped;
    int8_t direction = 0;  // Opened
    uint64_t idx = 0;      // Opened
    double price = 0.0;    // Opened: the slipped fill price
    double size = 0.0;     // Opened: the rounded quantity
    RejectReason reason = RejectReason::ZeroSize;  // Refused
    uint64_t position_id = 0;                      // Opened: the new position's id

    bool opened() const { return kind == Kind::Opened; }
    bool refused() const { return kind == Kind::Refused; }
    bool skipped() const { return kind == Kind::Skipped; }
};

struct AddOutcome {
    bool added = false;
    double price = 0.0;  // the slipped fill price
    double size = 0.0;   // the rounded added quantity
};

struct CloseOutcome {
    bool closed = false;  // false: no such position
    uint64_t idx = 0;
    TradeRecord trade;
};

// What `ledger_close_to_trade` needs to know about an exit.
struct ExitData {
    uint64_t exit_idx = 0;
    int64_t exit_time = 0;
    double exit_price = 0.0;
    double exit_fee = 0.0;
    ExitReason reason = ExitReason::Signal;
    std::optional<CostBreakdown> breakdown;  // the trade's fee breakdown
};

// ---------------------------------------------------------------------------------------------
// The two money helpers (see the file comment). `scale` is the ledger's point value for marks
// and the contract multiplier for settlements; sessions set the two equal.

// Inline: it runs once per bar and position for every equity mark.
inline double position_value(bool cash_account, int8_t direction, double entry_price, double size, double mark,
                             double scale) {
    if (!cash_account) return direction * (mark - entry_price) * size * scale;
    if (direction > 0) return size * mark * scale;
    // Short collateral: the entry notional paid at opening plus the unrealised P&L.
    return scale * entry_price * size + (entry_price - mark) * size * scale;
}
double cash_account_close_proceeds(int8_t direction, double entry_price, double exit_price,
                                   double quantity, double multiplier, double exit_fee);

// Sum of `position_value` over the open positions at one mark, in ledger order, with the
// ledger's point value.
double open_positions_value(const EngineState& state, double mark);

// The excursion watermarks of a position widened by one bar's range (a NaN leaves them).
inline void widen_excursion(double& high_watermark, double& low_watermark, double high, double low) {
    if (high > high_watermark) high_watermark = high;
    if (low < low_watermark) low_watermark = low;
}

// The ids of the open positions when a walk over them starts, in opening order: closing one
// inside the walk must not disturb it. Held inline for the usual handful, so a step allocates
// nothing for them.
class OpenPositionIds {
public:
    explicit OpenPositionIds(const Ledger& ledger) {
        n_ = ledger.positions.size();
        uint64_t* dst = inline_.data();
        if (n_ > inline_.size()) {
            heap_.resize(n_);
            dst = heap_.data();
        }
        for (size_t i = 0; i < n_; ++i) dst[i] = ledger.positions[i].position_id;
    }
    const uint64_t* begin() const { return n_ > inline_.size() ? heap_.data() : inline_.data(); }
    const uint64_t* end() const { return begin() + n_; }

private:
    std::array<uint64_t, 8> inline_{};
    std::vector<uint64_t> heap_;
    size_t n_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Common pieces, exposed for the kernel step and the sessions.

// The instrument's multiplier when one is set and it is > 0, else 1.0: the one place this rule
// is written (the point value, notionals, the option-margin rows).
double contract_multiplier(const EngineState& state);
// The initial margin locked by the open positions, summed in position-id order.
double locked_margin_total(const EngineState& state);
// Cash (less locked margin in a margin account), capped by the allotted capital.
double available_capital(const EngineState& state);
// The instrument's margin_init when > 0, else 1 / max(leverage, 1).
double initial_margin_rate(const EngineState& state);
// A sell opening or adding to a short option in a margin account with span/exposure set.
bool short_option_margin_applies(const EngineState& state, int8_t direction);
// multiplier x (span_pct + exposure_pct) x strike (only meaningful when it applies).
double short_option_margin_per_unit(const EngineState& state);
// Whole lots, then whole size increments; each snapped to the nearest step within 1e-9,
// else floored.
double round_quantity(const EngineState& state, double quantity);
// A computed stop or target rounded to the instrument's price increment: snapped within 1e-9,
// else floored for a long and ceiled for a short. Unchanged without an increment.
double round_price_to_increment(const EngineState& state, double price, int8_t direction);

// Fee of one fill at the slipped price; the six parts under the Indian schedule.
struct FillFee {
    double fee = 0.0;
    std::optional<CostBreakdown> breakdown;
};
FillFee ledger_fill_fee(const EngineState& state, bool buy, double slipped_price, double quantity);

// Stop and target of a new position from the effective rules (rounded to the increment),
// with explicit levels replacing them unchanged.
struct StopTarget {
    std::optional<double> stop;
    std::optional<double> target;
};
StopTarget derive_stop_target(const EngineState& state, int8_t direction, double entry_price,
                              double atr, std::optional<double> explicit_stop,
                              std::optional<double> explicit_target);

// ---------------------------------------------------------------------------------------------
// Ledger routines.

OpenOutcome open_position(EngineState& state, uint64_t idx, int64_t ts, int8_t direction,
                          QuantitySpec quantity, double volume, double fill_price, double atr,
                          std::optional<double> explicit_stop,
                          std::optional<double> explicit_target);

AddOutcome add_to_position(EngineState& state, uint64_t position_id, double volume,
                           double fill_price, double quantity, bool explicit_stop_given,
                           bool explicit_target_given);

CloseOutcome close_position(EngineState& state, uint64_t idx, int64_t ts, uint64_t position_id,
                            ExitReason reason, double volume, double price);

// A quantity at or above the size (within 1e-9) closes the whole position (reason Order).
CloseOutcome reduce_position(EngineState& state, uint64_t idx, int64_t ts, uint64_t position_id,
                             double volume, double quantity, double price);

// The trade of closing `size` units of a position (the whole size or a part) that carry
// `entry_fees` of its entry fees; takes the ledger's next trade id. The one place a trade's
// P&L, return and excursions are computed.
TradeRecord build_trade(Ledger& ledger, const OpenPosition& position, double size, double entry_fees,
                        const ExitData& exit);

// Removes the position and builds its trade; none when the id is not open.
std::optional<TradeRecord> ledger_close_to_trade(Ledger& ledger, uint64_t position_id,
                                                 const ExitData& exit);

// Books the cash of a completed exit (and releases its locked margin).
void settle_close_cash(EngineState& state, uint64_t position_id, const TradeRecord& trade,
                       double exit_fee, double exit_price);

// How a close-out prices the exit of each position.
struct CloseOutTerms {
    ExitReason reason = ExitReason::EndOfData;
    // Through `close_position`: slippage and the fee model apply. Otherwise the exit is at the
    // price exactly, with an exit fee of size x price x multiplier x fee_rate when fee_rate > 0
    // and the position's entry breakdown as the trade's.
    bool at_market = false;
    double fee_rate = 0.0;
};

// Closes one open position on the close-out's terms; none when it is no longer open.
std::optional<TradeRecord> close_out_position(EngineState& state, uint64_t position_id, uint64_t idx,
                                              int64_t ts, double price, double volume,
                                              const CloseOutTerms& terms);

// The close-out loop: every position open when it starts, in opening order, closed on the same
// terms; `on_trade(TradeRecord&&)` receives each trade. The end of a run, a liquidation, an
// expiry settlement and a deferred signal exit all close this way.
template <class OnTrade>
void close_out(EngineState& state, uint64_t idx, int64_t ts, double price, double volume,
               const CloseOutTerms& terms, OnTrade&& on_trade) {
    for (uint64_t id : OpenPositionIds(state.ledger)) {
        if (auto trade = close_out_position(state, id, idx, ts, price, volume, terms)) on_trade(std::move(*trade));
    }
}

// Closes every open position at `price`, no slippage, no exit fee, reason EndOfData.
std::vector<TradeRecord> close_all_at_end(EngineState& state, uint64_t idx, int64_t ts,
                                          double price);

// Closes every open position at the bar's close (slippage and exit fees apply), reason
// Liquidation.
std::vector<CloseOutcome> liquidate_all(EngineState& state, uint64_t idx, const BarInput& bar);

// Maintenance margin of the open positions at a mark price; 0 in a cash account.
double margin_in_use(const EngineState& state, double mark);

// The margin-call test of an account: margin in use above 0 and above the equity. The kernel's
// margin stage asks it for one instrument, the portfolio session for all of them at once.
inline bool margin_call_due(double required, double equity) { return required > 0.0 && required > equity; }

}  // namespace tw

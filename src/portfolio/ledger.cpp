// Positions and their cash: fills, trades, closes and the margin in use.
#include "portfolio/ledger.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "core/trade.hpp"

namespace tw {

namespace {

// Used in two ways: as the relative window in which round_to_step snaps to the nearest step, and
// as the absolute slack under which reduce_position closes the whole position.
constexpr double kQtyTolerance = 1e-9;

// Rounds x / step to a whole number of steps: snapped to the nearest when within the
// tolerance (so 12.30000000001 stays 12.3), else floored (or ceiled when `up`).
double round_to_step(double x, double step, bool up) {
    // Worked example: x = 0.3 and step = 0.1 give q = 2.9999999999999996 and r = 3; the gap is far
    // inside 1e-9 × 3, so three steps come back. With x = 0.25 the gap is 0.5, so two steps are
    // floored, or three when `up`. The step must be positive, and every caller checks that first.
    const double q = x / step;
    const double r = std::round(q);
    // The window grows with the step count and has a floor of 1e-9 for counts under one, so a
    // large quantity made of many small steps still snaps despite its larger absolute error.
    if (std::fabs(q - r) < kQtyTolerance * std::fmax(std::fabs(r), 1.0)) return step * r;
    return step * (up ? std::ceil(q) : std::floor(q));
}

// A usable size: finite and above zero. NaN and infinite sizes never reach the ledger.
bool usable_quantity(double q) { return q > 0.0 && std::isfinite(q); }

// Null when the state carries no instrument; the helpers below then skip the instrument's rules.
const InstrumentSpec* spec_of(const EngineState& s) {
    return s.instrument ? &*s.instrument : nullptr;
}

// Initial margin of `quantity` units at price-per-unit `p` (multiplier x slipped price).
double initial_margin(const EngineState& s, int8_t direction, double p, double quantity) {
    // A short option's margin depends on the strike, not on `p`. Otherwise it is the notional
    // times the rate: p = 200 (multiplier 10 × price 20) and 5 units at rate 0.2 lock 200.
    if (short_option_margin_applies(s, direction)) return short_option_margin_per_unit(s) * quantity;
    return p * quantity * initial_margin_rate(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Money helpers.

double cash_account_close_proceeds(int8_t direction, double entry_price, double exit_price,
                                   double quantity, double multiplier, double exit_fee) {
    // A long receives the sale value. A short receives back the notional it paid at opening, since
    // a cash opening takes the notional from cash in either direction, plus its price gain: entry
    // 100, exit 90, 2 units, multiplier 1 and fee 1 give 200 + 20 − 1 = 219.
    if (direction > 0) return exit_price * quantity * multiplier - exit_fee;
    return multiplier * entry_price * quantity + (entry_price - exit_price) * quantity * multiplier -
           exit_fee;
}

double open_positions_value(const EngineState& state, double mark) {
    // The account kind and the point value are passed through to position_value, which values each
    // open position at the one mark price.
    const bool cash = state.account.is_cash();
    const double pv = state.ledger.point_value;
    double value = 0.0;
    for (const auto& p : state.ledger.positions) {
        value += position_value(cash, p.direction, p.entry_price, p.size, mark, pv);
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Common pieces.

double contract_multiplier(const EngineState& state) {
    const InstrumentSpec* spec = spec_of(state);
    // A missing instrument or a non-positive multiplier counts as 1.
    return (spec && spec->multiplier > 0.0) ? spec->multiplier : 1.0;
}

double locked_margin_total(const EngineState& state) {
    double locked = 0.0;
    for (const auto& [id, amount] : state.locked_margin) locked += amount;
    return locked;
}

double available_capital(const EngineState& state) {
    // Cash less locked margin in a margin account, then capped by the alloted capital when set:
    // cash 1000, locked 300 and alloted 500 give min(700, 500) = 500.
    double available = state.cash;
    if (state.account.is_margin()) available = state.cash - locked_margin_total(state);
    if (state.alloted_capital) available = std::fmin(available, *state.alloted_capital);
    return available;
}

double initial_margin_rate(const EngineState& state) {
    const InstrumentSpec* spec = spec_of(state);
    // The instrument's own rate wins. Otherwise the rate is one over the leverage, with leverage
    // floored at 1: leverage 4 gives 0.25, and a leverage of 0 or 0.5 gives 1.0, a fully funded
    // position.
    if (spec && spec->margin_init > 0.0) return spec->margin_init;
    return 1.0 / std::fmax(state.account.leverage, 1.0);
}

bool short_option_margin_applies(const EngineState& state, int8_t direction) {
    const InstrumentSpec* spec = spec_of(state);
    // Applies only to shorts in a margin account on an option instrument whose span and exposure
    // percentages sum to more than zero.
    return state.account.is_margin() && direction < 0 && spec &&
           spec->kind.is<InstrumentKind::Option>() && spec->span_pct + spec->exposure_pct > 0.0;
}

double short_option_margin_per_unit(const EngineState& state) {
    const InstrumentSpec* spec = spec_of(state);
    if (!spec) return 0.0;
    const auto* opt = spec->kind.get_if<InstrumentKind::Option>();
    if (!opt) return 0.0;
    // Per unit it is multiplier × (span + exposure) × strike: multiplier 50, span 0.1, exposure
    // 0.05 and strike 100 give 750. It is 0 when the instrument is missing or is not an option.
    return contract_multiplier(state) * (spec->span_pct + spec->exposure_pct) * opt->strike;
}

double round_quantity(const EngineState& state, double quantity) {
    // Whole lots, with the same snap as the increment: 0.3 / 0.1 is 2.9999999999999996 in
    // binary, and 0.3 units of a 0.1 lot must stay 0.3, not drop to 0.2.
    if (state.lot_size && *state.lot_size > 0.0) quantity = round_to_step(quantity, *state.lot_size, false);
    // The size increment is applied after the lot size and also floors, so a quantity only shrinks
    // here, apart from the snap. It can shrink to zero, which the callers refuse.
    const InstrumentSpec* spec = spec_of(state);
    if (spec && spec->size_increment > 0.0) quantity = round_to_step(quantity, spec->size_increment, false);
    return quantity;
}

double round_price_to_increment(const EngineState& state, double price, int8_t direction) {
    const InstrumentSpec* spec = spec_of(state);
    // Without a positive increment the price stays as given. Shorts round up (ceil) and longs
    // round down (floor), each after the same snap to the nearest step.
    if (!spec || !(spec->price_increment > 0.0)) return price;
    return round_to_step(price, spec->price_increment, direction < 0);
}

FillFee ledger_fill_fee(const EngineState& state, bool buy, double slipped_price, double quantity) {
    const double m = contract_multiplier(state);
    // An Indian-segment fee model prices the absolute turnover (quantity × multiplier × price) and
    // keeps its itemised breakdown. Any other model gets the side as 1 for a buy, the multiplied
    // price and the quantity, and returns no breakdown.
    if (auto seg = fee_model_indian_segment(state.fee_model)) {
        CostBreakdown parts = indian_fill_costs(*seg, buy, std::fabs(quantity * m * slipped_price));
        return FillFee{indian_fill_total(parts), parts};
    }
    return FillFee{compute_fill_fee(state.fee_model, buy ? 1 : 0, m * slipped_price, quantity),
                   std::nullopt};
}

StopTarget derive_stop_target(const EngineState& state, int8_t direction, double entry_price,
                              double atr, std::optional<double> explicit_stop,
                              std::optional<double> explicit_target) {
    // Worked example for a long entry at 100: a Fixed or Trailing rule of 0.02 puts the stop at 98
    // (a short at 102). A Fixed target of 0.05 gives 105, and a RiskReward ratio of 2 off that
    // stop gives 100 + 2 × 2 = 104. ATR rules give no level when `atr` is not positive.
    const double d = direction;
    const double p = entry_price;
    std::optional<double> stop;
    std::visit(
        [&](const auto& rule) {
            using T = std::decay_t<decltype(rule)>;
            // A Trailing rule gets the same level here as a Fixed one.
            if constexpr (std::is_same_v<T, StopRule::Fixed> || std::is_same_v<T, StopRule::Trailing>) {
                stop = p * (1.0 - rule.percent * d);
            } else if constexpr (std::is_same_v<T, StopRule::Atr>) {
                if (atr > 0.0) stop = p - rule.multiplier * d * atr;
            }
        },
        state.stop_rule.v);
    std::optional<double> target;
    std::visit(
        [&](const auto& rule) {
            using T = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<T, TargetRule::Fixed>) {
                target = p * (1.0 + rule.percent * d);
            } else if constexpr (std::is_same_v<T, TargetRule::Atr>) {
                if (atr > 0.0) target = p + atr * d * rule.multiplier;
            } else if constexpr (std::is_same_v<T, TargetRule::RiskReward>) {
                // Measured from the rule's own stop, before rounding.
                if (stop) target = p + std::fabs(p - *stop) * d * rule.ratio;
            }
        },
        state.target_rule.v);
    StopTarget out;
    // An explicit stop or target passes through unrounded; only derived levels are rounded to the
    // price increment, upward for shorts.
    out.stop = explicit_stop ? explicit_stop
                             : (stop ? std::optional<double>(round_price_to_increment(state, *stop, direction))
                                     : std::nullopt);
    out.target = explicit_target
                     ? explicit_target
                     : (target ? std::optional<double>(round_price_to_increment(state, *target, direction))
                               : std::nullopt);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Ledger routines.

namespace {

// What one unit of an opening costs at the multiplied price `p`: the fee and the notional in a
// cash account; in a margin account the fee and the initial margin, or a short option's own
// margin per unit where it applies.
double opening_cost_per_unit(const EngineState& state, int8_t direction, double p) {
    const double fees = state.settings.fees;
    // Fees is a rate on `p`. In a cash account, fees of 0.001 and p = 100 cost 100.1 per unit; a
    // margin account at rate 0.25 costs 25.1.
    if (!state.account.is_margin()) return (fees + 1.0) * p;
    if (short_option_margin_applies(state, direction)) return fees * p + short_option_margin_per_unit(state);
    return (fees + initial_margin_rate(state)) * p;
}

// The quantity an opening asks for before rounding: its units, or its fraction of the available
// capital (all of it without one) at the cost per unit.
double requested_quantity(const QuantitySpec& quantity, double available, double cost_per_unit) {
    // Units ignore capital here; open_position checks them later. A Fraction of 0.5 of 1000
    // available at 100.1 per unit asks for 4.995…, which round_quantity then floors, for example
    // to 4 with a lot size of 1.
    switch (quantity.kind) {
        case QuantitySpec::Kind::Units:
            return quantity.value;
        case QuantitySpec::Kind::Fraction:
            return quantity.value * available / cost_per_unit;
        case QuantitySpec::Kind::AllAvailable:
        default:
            return available / cost_per_unit;
    }
}

OpenOutcome refused(RejectReason reason) {
    // Only kind and reason are set; the rest of the outcome stays default.
    OpenOutcome out;
    out.kind = OpenOutcome::Kind::Refused;
    out.reason = reason;
    return out;
}

// The refusal of an opening whose rounded quantity is not usable: insufficient margin where a
// margin rate sets the size (the instrument's initial margin, a short option's margin), zero size
// otherwise.
RejectReason unusable_quantity_reason(const EngineState& state, int8_t direction) {
    const InstrumentSpec* spec = spec_of(state);
    const bool margin_bound = state.account.is_margin() &&
                              ((spec && spec->margin_init > 0.0) || short_option_margin_applies(state, direction));
    return margin_bound ? RejectReason::InsufficientMargin : RejectReason::ZeroSize;
}

// Adds the new position to the ledger and pays for it: the fee, and the notional in a cash account
// or the initial margin locked in a margin account. Returns its id.
uint64_t book_opening(EngineState& state, OpenPosition&& pos, const FillFee& fee, double notional, double locked) {
    pos.entry_fees = fee.fee;
    pos.entry_breakdown = fee.breakdown;
    // The id comes from the ledger's counter and is read before `pos` is moved into the vector, so
    // it does not depend on the moved-from object.
    pos.position_id = state.ledger.next_position_id++;
    const uint64_t id = pos.position_id;
    state.ledger.positions.push_back(std::move(pos));
    // A margin account leaves the notional in cash and records the locked margin under the new id;
    // a cash account pays the notional outright.
    if (state.account.is_margin()) {
        state.locked_margin[id] = locked;
        state.cash -= fee.fee;
    } else {
        state.cash -= fee.fee + notional;
    }
    return id;
}

}  // namespace

OpenOutcome open_position(EngineState& state, uint64_t idx, int64_t ts, int8_t direction,
                          QuantitySpec quantity, double volume, double fill_price, double atr,
                          std::optional<double> explicit_stop,
                          std::optional<double> explicit_target) {
    const bool buy = direction > 0;
    // slip_price gets the bar volume. The stored entry price is the slipped per-unit price, while
    // `p`, multiplied by the contract multiplier, drives cost, notional and margin.
    const double price = slip_price(state.slippage, fill_price, volume, buy);
    const double p = contract_multiplier(state) * price;
    const bool margin = state.account.is_margin();
    const double available = available_capital(state);
    // Sizing uses the cost per unit at `p`, so Fraction and AllAvailable sizes already include the
    // fee rate. A quantity that rounds to nothing or is not finite is refused before any fee is
    // computed.
    const double q = round_quantity(state, requested_quantity(quantity, available, opening_cost_per_unit(state, direction, p)));
    if (!usable_quantity(q)) return refused(unusable_quantity_reason(state, direction));

    const FillFee fee = ledger_fill_fee(state, buy, price, q);
    const double locked = margin ? initial_margin(state, direction, p, q) : 0.0;
    // Only unit orders are tested against capital here, since the other kinds were sized from it:
    // 10 units at p = 50 in a cash account with a fee of 1 need 501.
    if (quantity.is_units()) {
        const double required = margin ? locked : p * q;
        if (required + fee.fee > available) return refused(RejectReason::InsufficientCapital);
    }

    const StopTarget levels = derive_stop_target(state, direction, price, atr, explicit_stop, explicit_target);
    OpenOutcome out;
    // A netting ledger with any position open returns Skipped. This is tested only after the
    // sizing and capital refusals, so those are reported first, and nothing is booked or paid.
    if (!state.ledger.hedging && !state.ledger.positions.empty()) {
        out.kind = OpenOutcome::Kind::Skipped;
        return out;
    }

    OpenPosition pos;
    pos.stop_price = levels.stop;
    pos.target_price = levels.target;
    pos.entry_idx = idx;
    pos.entry_time = ts;
    pos.entry_price = price;
    pos.size = q;
    // Both watermarks start at the entry price; build_trade reads them as the worst and best
    // prices reached.
    pos.high_watermark = price;
    pos.low_watermark = price;
    pos.direction = direction;
    out.kind = OpenOutcome::Kind::Opened;
    out.direction = direction;
    out.idx = idx;
    out.price = price;
    out.size = q;
    out.position_id = book_opening(state, std::move(pos), fee, p * q, locked);
    return out;
}

AddOutcome add_to_position(EngineState& state, uint64_t position_id, double volume,
                           double fill_price, double quantity, bool explicit_stop_given,
                           bool explicit_target_given) {
    OpenPosition* pos = state.ledger.find(position_id);
    // A default outcome means nothing was added: the position is unknown, the quantity rounds to
    // nothing, or the available capital cannot cover the fill.
    if (!pos) return {};
    // The side comes from the position, so the slippage and fee direction follow it.
    const int8_t direction = pos->direction;
    const bool buy = direction > 0;
    const double price = slip_price(state.slippage, fill_price, volume, buy);
    const double q = round_quantity(state, quantity);
    if (!usable_quantity(q)) return {};

    const double m = contract_multiplier(state);
    const double p = m * price;
    const bool margin = state.account.is_margin();
    const FillFee fee = ledger_fill_fee(state, buy, price, q);
    const double required = margin ? initial_margin(state, direction, p, q) : p * q;
    if (required + fee.fee > available_capital(state)) return {};

    const double old_entry = pos->entry_price;
    // Size-weighted average entry: 2 held at 100 plus 2 added at 110 give 105.
    const double new_entry = (price * q + old_entry * pos->size) / (q + pos->size);
    pos->entry_price = new_entry;
    pos->size += q;
    pos->entry_fees += fee.fee;
    // The stored itemised breakdown no longer matches the summed entry fees, so it is dropped.
    pos->entry_breakdown.reset();
    if (!explicit_stop_given && !explicit_target_given) {
        // Without any explicit level, the stop and target keep their distance from the entry: in
        // the example above both move up by 5.
        const double shift = new_entry - old_entry;
        if (pos->stop_price) *pos->stop_price += shift;
        if (pos->target_price) *pos->target_price += shift;
    }

    if (margin) {
        // `required` is the margin here and is added to the position's lock; in a cash account it
        // is the notional and leaves cash.
        state.locked_margin[position_id] += required;
        state.cash -= fee.fee;
    } else {
        state.cash -= fee.fee + required;
    }
    return AddOutcome{true, price, q};
}

// The kernel's records take their return on the entry notional at the point value; the breakdown
// is the one the caller made by its rule (ExitData::breakdown), set beside the builder with the
// excursions.
constexpr TradeRules kKernelTrades{BreakdownMerge::ExitLed, FeeDeduction::Together, TradeReturn::OnPositiveBasis};

TradeRecord build_trade(Ledger& ledger, const OpenPosition& pos, double size, double entry_fees,
                        const ExitData& exit) {
    // The return basis is entry price × size × point value. Each call consumes one trade id,
    // partial reductions included.
    const double e = pos.entry_price;
    const double v = ledger.point_value;
    TradeRecord t = make_trade({.symbol = ledger.symbol,
                                .id = ledger.next_trade_id++,
                                .entry_idx = pos.entry_idx,
                                .exit_idx = exit.exit_idx,
                                .entry_time = pos.entry_time,
                                .exit_time = exit.exit_time,
                                .entry_price = e,
                                .exit_price = exit.exit_price,
                                .size = size,
                                .direction = pos.direction,
                                .gross = gross_pnl(pos.direction, e, exit.exit_price, size, v),
                                .return_basis = e * size * v,
                                .entry = TradeCosts{entry_fees, std::nullopt},
                                .exit = TradeCosts{exit.exit_fee, std::nullopt},
                                .reason = exit.reason},
                               kKernelTrades);
    t.fee_breakdown = exit.breakdown;
    const bool is_long = pos.direction > 0;
    // For a long the adverse price is the low watermark and the favourable one is the high; a
    // short swaps them. mae_pnl is clamped to at most 0 and mfe_pnl to at least 0, so a position
    // that never went against its entry records an MAE of 0.
    const double mae_price = is_long ? pos.low_watermark : pos.high_watermark;
    const double mfe_price = is_long ? pos.high_watermark : pos.low_watermark;
    t.mae_price = mae_price;
    t.mfe_price = mfe_price;
    t.mae_pnl = std::fmin(gross_pnl(pos.direction, e, mae_price, size, v), 0.0);
    t.mfe_pnl = std::fmax(gross_pnl(pos.direction, e, mfe_price, size, v), 0.0);
    return t;
}

std::optional<TradeRecord> ledger_close_to_trade(Ledger& ledger, uint64_t position_id,
                                                 const ExitData& exit) {
    const auto at = ledger.index_of(position_id);
    if (!at) return std::nullopt;
    // The position is moved out before the erase, which would invalidate it. The trade takes its
    // whole size and all its entry fees.
    const OpenPosition pos = std::move(ledger.positions[*at]);
    ledger.positions.erase(ledger.positions.begin() + static_cast<std::ptrdiff_t>(*at));
    return build_trade(ledger, pos, pos.size, pos.entry_fees, exit);
}

namespace {

// The cash of a closed quantity, a whole position or a part: a margin account takes the trade's
// P&L with the quantity's `entry_fees` added back (paid at opening, and the P&L deducts them
// again); a cash account takes the close proceeds.
void credit_close(EngineState& state, const TradeRecord& trade, double entry_fees, double exit_fee,
                  double exit_price) {
    if (state.account.is_margin()) {
        state.cash += trade.pnl + entry_fees;
        return;
    }
    state.cash += cash_account_close_proceeds(trade.direction, trade.entry_price, exit_price,
                                              trade.size, contract_multiplier(state), exit_fee);
}

}  // namespace

void settle_close_cash(EngineState& state, uint64_t position_id, const TradeRecord& trade,
                       double exit_fee, double exit_price) {
    // The position's whole lock is released; a partial reduce scales it instead.
    if (state.account.is_margin()) state.locked_margin.erase(position_id);
    // The entry fees as the trade's fees less the exit fee, as a whole close has always taken
    // them: (entry + exit) - exit does not always round back to the entry fees.
    credit_close(state, trade, trade.fees - exit_fee, exit_fee, exit_price);
}

CloseOutcome close_position(EngineState& state, uint64_t idx, int64_t ts, uint64_t position_id,
                            ExitReason reason, double volume, double price) {
    const OpenPosition* pos = state.ledger.find(position_id);
    if (!pos) return {};
    const bool buy = pos->direction < 0;  // a long sells, a short buys back
    const double exit_price = slip_price(state.slippage, price, volume, buy);
    // The exit fee is charged on the full size at the slipped exit price, and the exit breakdown
    // merges the position's entry breakdown with the exit's.
    const FillFee fee = ledger_fill_fee(state, buy, exit_price, pos->size);

    ExitData exit;
    exit.exit_idx = idx;
    exit.exit_time = ts;
    exit.exit_price = exit_price;
    exit.exit_fee = fee.fee;
    exit.reason = reason;
    merge_breakdowns(exit.breakdown, pos->entry_breakdown, fee.breakdown, BreakdownMerge::ExitLed);

    std::optional<TradeRecord> trade = ledger_close_to_trade(state.ledger, position_id, exit);
    // The position was found above, so the trade exists unless the ledger lost it between the two
    // lookups.
    TW_REQUIRE(trade.has_value(), "position vanished while closing");
    settle_close_cash(state, position_id, *trade, fee.fee, exit_price);
    return CloseOutcome{true, idx, std::move(*trade)};
}

CloseOutcome reduce_position(EngineState& state, uint64_t idx, int64_t ts, uint64_t position_id,
                             double volume, double quantity, double price) {
    OpenPosition* pos = state.ledger.find(position_id);
    if (!pos) return {};
    // Nothing to reduce: a NaN or non-positive quantity must not corrupt the position.
    if (!(quantity > 0.0)) return {};
    // Within the quantity tolerance of the size closes it whole: 0.1 + 0.2 bought is
    // 0.30000000000000004, and selling 0.3 must not leave a dust position open.
    if (quantity + kQtyTolerance >= pos->size) {
        // Whole closes go through close_position with reason Order, so they pay the fee on the
        // full size and release the whole lock.
        return close_position(state, idx, ts, position_id, ExitReason::Order, volume, price);
    }

    const bool buy = pos->direction < 0;
    const double exit_price = slip_price(state.slippage, price, volume, buy);
    const FillFee fee = ledger_fill_fee(state, buy, exit_price, quantity);
    const double old_size = pos->size;
    // Partial reduce example: size 10 with entry fees 5, reducing 4, gives fraction 0.4. The trade
    // gets a fee share of 2, the position keeps 3, and the margin lock is scaled by 0.6.
    const double fraction = quantity / old_size;
    const double share = fraction * pos->entry_fees;

    // The trade is built from the position before its size changes, and its breakdown is the exit
    // fee's only.
    TradeRecord t = build_trade(state.ledger, *pos, quantity, share,
                                ExitData{idx, ts, exit_price, fee.fee, ExitReason::Order, fee.breakdown});

    pos->size = old_size - quantity;
    pos->entry_fees -= share;
    pos->entry_breakdown.reset();

    if (state.account.is_margin()) {
        if (auto it = state.locked_margin.find(position_id); it != state.locked_margin.end()) {
            it->second *= (1.0 - fraction);
        }
    }
    // Cash is credited with the reduced part only, with its share of the entry fees added back in
    // a margin account.
    credit_close(state, t, share, fee.fee, exit_price);
    return CloseOutcome{true, idx, std::move(t)};
}

std::optional<TradeRecord> close_out_position(EngineState& state, uint64_t position_id, uint64_t idx,
                                              int64_t ts, double price, double volume,
                                              const CloseOutTerms& terms) {
    // At market, the close goes through close_position with slippage and the fee model. Otherwise
    // the exit is at `price` exactly, with a fee of `fee_rate` on size × price × multiplier, or 0
    // when the rate is not positive.
    if (terms.at_market) {
        CloseOutcome c = close_position(state, idx, ts, position_id, terms.reason, volume, price);
        if (!c.closed) return std::nullopt;
        return std::move(c.trade);
    }
    const OpenPosition* pos = state.ledger.find(position_id);
    if (!pos) return std::nullopt;
    const double fee =
        terms.fee_rate > 0.0 ? pos->size * price * contract_multiplier(state) * terms.fee_rate : 0.0;
    // The entry breakdown is carried over unchanged as the exit breakdown.
    ExitData exit{idx, ts, price, fee, terms.reason, pos->entry_breakdown};
    std::optional<TradeRecord> trade = ledger_close_to_trade(state.ledger, position_id, exit);
    settle_close_cash(state, position_id, *trade, fee, price);
    return trade;
}

std::vector<TradeRecord> close_all_at_end(EngineState& state, uint64_t idx, int64_t ts, double price) {
    std::vector<TradeRecord> trades;
    trades.reserve(state.ledger.positions.size());
    // End of data closes at `price` with zero volume, not at market, and with a zero fee rate,
    // collecting each trade that close_out reports.
    close_out(state, idx, ts, price, 0.0, CloseOutTerms{ExitReason::EndOfData, false, 0.0},
              [&](TradeRecord&& t) { trades.push_back(std::move(t)); });
    return trades;
}

std::vector<CloseOutcome> liquidate_all(EngineState& state, uint64_t idx, const BarInput& bar) {
    std::vector<CloseOutcome> out;
    out.reserve(state.ledger.positions.size());
    // Liquidation goes at market on the bar's close and volume, so slippage and the fee model
    // apply.
    close_out(state, idx, bar.ts, bar.close, bar.volume, CloseOutTerms{ExitReason::Liquidation, true, 0.0},
              [&](TradeRecord&& t) { out.push_back(CloseOutcome{true, idx, std::move(t)}); });
    return out;
}

double margin_in_use(const EngineState& state, double mark) {
    if (state.account.is_cash()) return 0.0;
    const InstrumentSpec* spec = spec_of(state);
    std::optional<double> rate;
    // The maintenance rate is the instrument's own, or else half the initial rate when that is
    // below 1. For example, leverage 5 gives 0.2 initial and 0.1 maintenance, so 10 units marked
    // at 50 with multiplier 1 need 50.
    if (spec && spec->margin_maint > 0.0) {
        rate = spec->margin_maint;
    } else {
        const double r = initial_margin_rate(state);
        if (r < 1.0) rate = r * 0.5;  // at or above 1 the position is fully funded
    }
    const double m = contract_multiplier(state);
    const bool option_margin = spec && spec->kind.is<InstrumentKind::Option>() &&
                               spec->span_pct + spec->exposure_pct > 0.0;
    double total = 0.0;
    for (const auto& p : state.ledger.positions) {
        // Short options under span margin count the amount locked at opening instead of a
        // mark-based figure; without a rate, the other positions add nothing.
        if (option_margin && p.direction < 0) {
            auto it = state.locked_margin.find(p.position_id);
            total += it != state.locked_margin.end() ? it->second : 0.0;
        } else if (rate) {
            total += p.size * mark * m * *rate;
        }
    }
    return total;
}

}  // namespace tw

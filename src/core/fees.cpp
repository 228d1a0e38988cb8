/*
 * Prices fills under the cost model and reads the texts that choose one. The eight segment
 * schedules sit in a table in segment-code order. `fee_model_from_config` picks the run's model
 * through `fee_model_from_segment`, which falls back to a flat percentage when the segment text is
 * absent or not recognised. `compute_fill_fee` then switches on the variant index for each fill,
 * while `fill_costs` also keeps the itemised parts under an Indian segment. Both Indian paths
 * price through `indian_fill_costs` on the segment's schedule row.
 */
#include "core/fees.hpp"

#include <cmath>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace tw {

namespace {

// Rows follow the IndianSegment codes 0..7, because `indian_schedule` indexes this array by the
// enum's numeric value; reordering rows or enum values would silently price one segment with
// another's rates.
constexpr IndianSchedule kSchedules[kIndianSegmentCount] = {
    // brokerage, rate, stt, stt buy, stt sell, exchange, stamp (buys)
    {BrokerageKind::Capped, 0.0003, 0.00025, false, true, 0.0000307, 0.00003},  // equity_intraday
    {BrokerageKind::None, 0.0, 0.001, true, true, 0.0000307, 0.00015},          // equity_delivery
    {BrokerageKind::Capped, 0.0003, 0.0005, false, true, 0.0000183, 0.00002},   // futures_nfo
    {BrokerageKind::Flat, 0.0, 0.0015, false, true, 0.0003553, 0.00003},        // options_nfo
    {BrokerageKind::Capped, 0.0003, 0.0001, false, true, 0.000021, 0.00002},    // futures_mcx
    {BrokerageKind::Flat, 0.0, 0.0005, false, true, 0.000418, 0.00003},         // options_mcx
    {BrokerageKind::Capped, 0.0003, 0.0, false, false, 0.0000035, 0.000001},    // futures_cds
    {BrokerageKind::Flat, 0.0, 0.0, false, false, 0.000311, 0.000001},          // options_cds
};

// Segment words behind `kIndianSegmentWords`; that table matches with ASCII folding, so
// "EQUITY_DELIVERY" also reads as EquityDelivery.
constexpr WordRows<IndianSegment> kSegments = {
    {IndianSegment::EquityIntraday, "equity_intraday"}, {IndianSegment::EquityDelivery, "equity_delivery"},
    {IndianSegment::FuturesNfo, "futures_nfo"},         {IndianSegment::OptionsNfo, "options_nfo"},
    {IndianSegment::FuturesMcx, "futures_mcx"},         {IndianSegment::OptionsMcx, "options_mcx"},
    {IndianSegment::FuturesCds, "futures_cds"},         {IndianSegment::OptionsCds, "options_cds"},
};

// Only the 26 ASCII letters are changed; any other byte, including UTF-8 bytes, passes through
// unchanged, so the result does not depend on a locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded, so `upper_word` must already be upper case: "nse" matches "NSE", but a
// word given as "Nse" could never match. An empty text matches only an empty word.
bool equals_upper(std::string_view text, std::string_view upper_word) {
    if (text.size() != upper_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper_word[i]) return false;
    }
    return true;
}

}  // namespace

// A segment named for its cost schedule must not fall back: a typo would price trades with some
// other rule.
constinit const EnumWords<IndianSegment> kIndianSegmentWords{
    {"Indian segment", kSegments}, Match::AsciiFolded,
    RefuseWith{"unknown segment '", Shown::Matched,
               "'; expected one of equity_delivery, equity_intraday, futures_nfo, options_nfo, futures_mcx, "
               "options_mcx, futures_cds, options_cds"}};

// Valid because the enum's values are exactly the codes 0..7.
std::optional<IndianSegment> indian_segment_from_code(uint8_t code) {
    if (code >= kIndianSegmentCount) return std::nullopt;
    return static_cast<IndianSegment>(code);
}

// Guards a segment produced by casting an out-of-range number before it is used as an array index.
const IndianSchedule& indian_schedule(IndianSegment s) {
    const auto code = static_cast<uint8_t>(s);
    TW_REQUIRE(code < kIndianSegmentCount, "Indian segment code out of range");
    return kSchedules[code];
}

// A Capped row reports both the flat per-leg amount and its rate, a Flat row the amount with rate
// 0, and a None row zero for both.
IndianCostSchedule indian_cost_schedule(IndianSegment s) {
    const IndianSchedule& r = indian_schedule(s);
    return IndianCostSchedule{
        r.brokerage == BrokerageKind::None ? 0.0 : kFlatBrokerage,
        r.brokerage == BrokerageKind::Capped ? r.brokerage_rate : 0.0,
        r.stt_rate,
        r.exchange_txn_rate,
        kSebiRate,
        r.stamp_rate,
        kGstRate,
        kDpSellChargePerIsinPerDay,
    };
}

// Adds the six parts field by field; there is no stored total to keep in step.
CostBreakdown& CostBreakdown::operator+=(const CostBreakdown& o) {
    brokerage += o.brokerage;
    stt += o.stt;
    exchange_txn += o.exchange_txn;
    sebi_fee += o.sebi_fee;
    stamp_duty += o.stamp_duty;
    gst += o.gst;
    return *this;
}

std::optional<IndianSegment> fee_model_indian_segment(const FeeModel& model) {
    if (const auto* s = std::get_if<FeeIndianSegment>(&model)) return s->segment;
    return std::nullopt;
}

// Splits at the first dash and folds case on both halves. "nfo-ce" gives OptionsNfo, "MCX-FUT"
// gives FuturesMcx because any suffix other than CE, PE or OPT means futures, and "NSE" or
// "NSE-FUT" gives EquityIntraday because only DELIVERY changes an equity segment. An unknown
// exchange gives none.
std::optional<IndianSegment> parse_fee_segment(std::string_view text) {
    std::string_view exchange = text;
    std::string_view suffix;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        exchange = text.substr(0, dash);
        suffix = text.substr(dash + 1);
    }
    const bool delivery = equals_upper(suffix, "DELIVERY");
    const bool option = equals_upper(suffix, "CE") || equals_upper(suffix, "PE") ||
                        equals_upper(suffix, "OPT");
    if (equals_upper(exchange, "NSE") || equals_upper(exchange, "BSE")) {
        return delivery ? IndianSegment::EquityDelivery : IndianSegment::EquityIntraday;
    }
    if (equals_upper(exchange, "NFO") || equals_upper(exchange, "BFO")) {
        return option ? IndianSegment::OptionsNfo : IndianSegment::FuturesNfo;
    }
    if (equals_upper(exchange, "MCX")) {
        return option ? IndianSegment::OptionsMcx : IndianSegment::FuturesMcx;
    }
    if (equals_upper(exchange, "CDS") || equals_upper(exchange, "BCD")) {
        return option ? IndianSegment::OptionsCds : IndianSegment::FuturesCds;
    }
    return std::nullopt;
}

// Unlike `parse_fee_segment`, an unknown name is refused with the message of `kIndianSegmentWords`
// instead of falling back.
Result<IndianSegment> parse_cost_segment(std::string_view name) { return parse_word(kIndianSegmentWords, name); }

// An unrecognised segment text is treated exactly like no text: the run is charged `fees` as a
// fraction of notional.
FeeModel fee_model_from_segment(const std::optional<std::string>& fee_segment, double fees) {
    if (fee_segment) {
        if (auto seg = parse_fee_segment(*fee_segment)) return FeeIndianSegment{*seg};
    }
    return FeePercentage{fees};
}

FeeModel fee_model_from_config(const RunConfig& config) {
    return fee_model_from_segment(config.fee_segment, config.fees);
}

// The case numbers must follow the FeeModel alternative order. An index outside 0..6, such as a
// valueless variant, falls through to `invariant_failed`.
double compute_fill_fee(const FeeModel& model, uint8_t buy, double price, double quantity) {
    const double q = std::fabs(quantity);
    switch (model.index()) {
        case 0:  // Zero
            return 0.0;
        case 1:  // Percentage
            return std::get<FeePercentage>(model).rate * (price * q);
        case 2:  // Fixed
            return std::get<FeeFixed>(model).amount;
        case 3:  // PerUnit
            return std::get<FeePerUnit>(model).amount * q;
        case 4: {  // Tiered
            const double notional = price * q;
            double rate = 0.0;
            // The last tier whose threshold is at most the notional wins. The loop stops at the
            // first higher threshold, so it relies on ascending tiers. With tiers {0: 0.001,
            // 10000: 0.0005} and a notional of 15000, the rate is 0.0005 and the fee 7.5. A
            // notional below the first threshold keeps rate 0.
            for (const FeeTier& t : std::get<FeeTiered>(model).tiers) {
                if (!(t.threshold <= notional)) break;  // above the notional, or NaN
                rate = t.rate;
            }
            return notional * rate;
        }
        case 5: {  // FixedPlusPerUnit
            const auto& m = std::get<FeeFixedPlusPerUnit>(model);
            return m.fixed + m.per_unit * q;
        }
        case 6: {  // IndianSegment
            const auto seg = std::get<FeeIndianSegment>(model).segment;
            // Only a `buy` of exactly 1 is priced as a buy; stamp duty and buy-side STT depend on
            // it.
            return indian_fill_total(indian_fill_costs(seg, buy == 1, std::fabs(price * quantity)));
        }
    }
    invariant_failed("unknown fee model");
}

TradeCosts fill_costs(const FeeModel& model, bool buy, double price, double quantity) {
    // The breakdown is computed once and the total is taken from it, so a trade's total and its
    // recorded parts always agree.
    if (auto seg = fee_model_indian_segment(model)) {
        const CostBreakdown parts = indian_fill_costs(*seg, buy, std::fabs(price * quantity));
        return TradeCosts{indian_fill_total(parts), parts};
    }
    return TradeCosts{compute_fill_fee(model, buy ? 1 : 0, price, quantity), std::nullopt};
}

// The total is summed here in the listed order, not through `indian_fill_total`, which starts with
// stt; the two floating-point sums may differ in the last bits.
CostMap cost_breakdown_to_map(const CostBreakdown& c) {
    const double total = c.brokerage + c.stt + c.exchange_txn + c.sebi_fee + c.stamp_duty + c.gst;
    return CostMap{{
        {"brokerage", c.brokerage},
        {"stt", c.stt},
        {"exchange_txn", c.exchange_txn},
        {"sebi_fee", c.sebi_fee},
        {"stamp_duty", c.stamp_duty},
        {"gst", c.gst},
        {"total", total},
    }};
}

}  // namespace tw

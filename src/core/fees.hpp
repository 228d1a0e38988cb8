// Cost model: what one fill costs, either a simple rule or the itemised Indian per-segment
// schedule. A `FeeModel` is chosen once per run (`fee_model_from_config`) and priced on every
// fill (`compute_fill_fee`), which allocates nothing and does no text work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/lanes.hpp"
#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

struct RunConfig;

// Indian market segments; the codes are shared with the rebalance simulation and the cost
// schedule dictionary.
enum class IndianSegment : uint8_t {
    EquityIntraday = 0,
    EquityDelivery = 1,
    FuturesNfo = 2,
    OptionsNfo = 3,
    FuturesMcx = 4,
    OptionsMcx = 5,
    FuturesCds = 6,
    OptionsCds = 7,
};

inline constexpr uint8_t kIndianSegmentCount = 8;

// "equity_intraday", "equity_delivery", "futures_nfo", "options_nfo", "futures_mcx",
// "options_mcx", "futures_cds", "options_cds"; read back by `parse_cost_segment`.
extern const EnumWords<IndianSegment> kIndianSegmentWords;
// The segment of a code 0..7; none for any other code. Reached only from the
// tests, which walk the segments by code: runs name a segment by its word.
std::optional<IndianSegment> indian_segment_from_code(uint8_t code);

// How a segment charges brokerage.
enum class BrokerageKind : uint8_t {
    None = 0,    // no brokerage at all (delivery)
    Capped = 1,  // rate x notional, at most kBrokerageCap
    Flat = 2,    // kFlatBrokerage per fill, whatever the notional
};

inline constexpr double kBrokerageCap = 20.0;
inline constexpr double kFlatBrokerage = 20.0;
inline constexpr double kSebiRate = 0.000001;
inline constexpr double kGstRate = 0.18;
// Depository charge per asset (ISIN) sold per day.
inline constexpr double kDpSellChargePerIsinPerDay = 15.34;

// The published rates of one segment, as fractions of the fill's notional.
struct IndianSchedule {
    BrokerageKind brokerage;
    double brokerage_rate;  // Capped only
    double stt_rate;
    bool stt_on_buy;
    bool stt_on_sell;
    double exchange_txn_rate;  // both sides
    double stamp_rate;         // buys only
};

const IndianSchedule& indian_schedule(IndianSegment s);

// One segment's schedule in the published column form: brokerage_flat is the per-leg amount
// (20, or 0 where no brokerage is charged), brokerage_rate the capped fraction (0 for flat and
// no brokerage), plus the constants shared by every segment.
struct IndianCostSchedule {
    double brokerage_flat;
    double brokerage_rate;
    double stt_rate;
    double exchange_txn_rate;
    double sebi_turnover_rate;
    double stamp_duty_rate;
    double gst_rate;
    double dp_sell_charge_per_isin_per_day;
};

IndianCostSchedule indian_cost_schedule(IndianSegment s);

// The six components of the cost of a fill, a trade or a spread leg set.
struct CostBreakdown {
    double brokerage = 0.0;
    double stt = 0.0;
    double exchange_txn = 0.0;
    double sebi_fee = 0.0;
    double stamp_duty = 0.0;
    double gst = 0.0;

    // Component by component.
    CostBreakdown& operator+=(const CostBreakdown& o);
    friend CostBreakdown operator+(CostBreakdown a, const CostBreakdown& b) { return a += b; }
    bool operator==(const CostBreakdown&) const = default;
};

// The six parts of one fill under the Indian schedule, for one notional (D = double) or two or
// four side by side (D = Lanes2 or Lanes4): one formula for the kernel's fills and the rebalance
// simulation's legs, priced a lane group at a time without branches.
template <class D>
struct IndianLegParts {
    D brokerage, stt, exchange_txn, sebi_fee, stamp_duty, gst;
};

// indian_leg_parts(schedule, buy, notional) and indian_leg_total(parts) for each lane type, with
// the mask of its comparisons as `buy` (bool, Mask2, Mask4): the formula of
// core/indian_leg_parts-inl.hpp, always inlined. The four-lane form is built for AVX2, like the
// four-lane helpers it calls: only a lane kernel's AVX2 build may call it, and a call from code
// built for the baseline fails to build (core/lane_builds.hpp).
namespace indian_legs {
namespace one {
using FeeLanes = double;
using FeeMask = bool;
#include "core/indian_leg_parts-inl.hpp"
}  // namespace one
namespace two {
using FeeLanes = Lanes2;
using FeeMask = Mask2;
#include "core/indian_leg_parts-inl.hpp"
}  // namespace two
#if TW_AVX2_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace four {
using FeeLanes = Lanes4;
using FeeMask = Mask4;
#include "core/indian_leg_parts-inl.hpp"
}  // namespace four
#pragma GCC pop_options
#endif
}  // namespace indian_legs
using indian_legs::one::indian_leg_parts, indian_legs::one::indian_leg_total;
using indian_legs::two::indian_leg_parts, indian_legs::two::indian_leg_total;
#if TW_AVX2_LANES
using indian_legs::four::indian_leg_parts, indian_legs::four::indian_leg_total;
#endif

// The itemised schedule of one segment applied to one fill of notional `notional` (taken as its
// absolute value) on the given side.
inline CostBreakdown indian_fill_costs(const IndianSchedule& r, bool buy, double notional) {
    const IndianLegParts<double> p = indian_leg_parts(r, buy, notional);
    return CostBreakdown{p.brokerage, p.stt, p.exchange_txn, p.sebi_fee, p.stamp_duty, p.gst};
}

inline CostBreakdown indian_fill_costs(IndianSegment s, bool buy, double notional) {
    return indian_fill_costs(indian_schedule(s), buy, notional);
}

// Total of one fill's breakdown, summed stt, brokerage, exchange_txn, sebi_fee, stamp_duty, gst.
inline double indian_fill_total(const CostBreakdown& c) {
    return indian_leg_total(
        IndianLegParts<double>{c.brokerage, c.stt, c.exchange_txn, c.sebi_fee, c.stamp_duty, c.gst});
}

// Result of a per-trade cost routine: the breakdown only under the Indian schedule.
struct TradeCosts {
    double total = 0.0;
    std::optional<CostBreakdown> breakdown;
};

// The ways of charging a fill. Amounts are money; rates are fractions of the notional.
struct FeeZero {
    bool operator==(const FeeZero&) const = default;
};
struct FeePercentage {
    double rate = 0.0;
    bool operator==(const FeePercentage&) const = default;
};
struct FeeFixed {
    double amount = 0.0;
    bool operator==(const FeeFixed&) const = default;
};
struct FeePerUnit {
    double amount = 0.0;
    bool operator==(const FeePerUnit&) const = default;
};
struct FeeTier {
    double threshold = 0.0;
    double rate = 0.0;
    bool operator==(const FeeTier&) const = default;
};
struct FeeTiered {
    std::vector<FeeTier> tiers;  // ascending by threshold
    bool operator==(const FeeTiered&) const = default;
};
struct FeeFixedPlusPerUnit {
    double fixed = 0.0;
    double per_unit = 0.0;
    bool operator==(const FeeFixedPlusPerUnit&) const = default;
};
struct FeeIndianSegment {
    IndianSegment segment = IndianSegment::EquityIntraday;
    bool operator==(const FeeIndianSegment&) const = default;
};

// Variant index: Zero 0, Percentage 1, Fixed 2, PerUnit 3, Tiered 4, FixedPlusPerUnit 5,
// IndianSegment 6.
using FeeModel = std::variant<FeeZero, FeePercentage, FeeFixed, FeePerUnit, FeeTiered,
                              FeeFixedPlusPerUnit, FeeIndianSegment>;

// The Indian segment of a model, none for every other kind.
std::optional<IndianSegment> fee_model_indian_segment(const FeeModel& model);

// Reads a segment text such as "NSE", "nse-delivery", "NFO-OPT" or "MCX-FUT". Anything it does
// not recognise is none (the caller then charges the flat fraction).
std::optional<IndianSegment> parse_fee_segment(std::string_view text);

// Reads an analytics segment name ("equity_delivery", "OPTIONS_NFO", ...): ASCII letters
// lower-cased, then an exact match against the eight names; anything else is refused with a
// message listing them. Unlike `parse_fee_segment`, which reads exchange texts of a run
// configuration and silently falls back to a flat fraction, a caller naming a segment here asks
// for its schedule explicitly, so a typo must not price trades with some other rule.
Result<IndianSegment> parse_cost_segment(std::string_view name);

// The model of a segment text and a flat fraction: the Indian schedule of a recognised segment,
// otherwise `Percentage(fees)`. Never fails.
FeeModel fee_model_from_segment(const std::optional<std::string>& fee_segment, double fees);
FeeModel fee_model_from_config(const RunConfig& config);

// Total fee of one fill. `buy` is 1 for a buy, anything else a sell; the sign of `quantity`
// is ignored.
double compute_fill_fee(const FeeModel& model, uint8_t buy, double price, double quantity);

// Total of one fill with its breakdown under the Indian schedule (N = abs(price x quantity)),
// for the runners that keep their own loops and record each trade's parts.
TradeCosts fill_costs(const FeeModel& model, bool buy, double price, double quantity);

// The `fee_breakdown` entries of a trade: the six parts and "total" (their sum in the listed
// order). Consumers look keys up by name.
using CostMapEntry = std::pair<const char*, double>;
using CostMap = std::array<CostMapEntry, 7>;
CostMap cost_breakdown_to_map(const CostBreakdown& c);

}  // namespace tw

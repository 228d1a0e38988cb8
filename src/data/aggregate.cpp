// Bar builders, the unit words, the builder factory and the array drivers.
#include "data/aggregate.hpp"

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/text.hpp"
#include "core/time.hpp"
#include "data/events.hpp"

// The array drivers call push through the concrete builder types once per row; the hot pushes
// are marked always_inline so that they inline there, while their out-of-line copies stay the
// virtual entries. GCC warns that such a non-inline function "might not be inlinable".
#pragma GCC diagnostic ignored "-Wattributes"

namespace tw {
namespace {

// ---------------------------------------------------------------------------------------------
// Numbers.

// `c ? a : b` without a branch, for choices that data make unpredictable.
inline double pick(bool c, double a, double b) {
    // `0 - 1` wraps to all ones, so the mask is all ones when c is true and zero when false; whole
    // bit patterns are selected, so NaNs and signed zeros pass through unchanged.
    const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) | (std::bit_cast<uint64_t>(b) & ~mask));
}

// The larger / smaller operand, taking the other one when one is NaN (std::fmax is a library
// call here, and the merge runs once per record).
inline double max_ignoring_nan(double a, double b) { return pick((b > a) | (a != a), b, a); }
// A NaN `a` fails `a != a`'s opposite and hands over `b`, while a NaN `b` makes the comparison
// false and keeps `a`: min_ignoring_nan(NaN, 3) and min_ignoring_nan(3, NaN) both give 3, and two
// NaNs give NaN.
inline double min_ignoring_nan(double a, double b) { return pick((b < a) | (a != a), b, a); }

// Window ends are computed in 128 bits and clamped here, so a window ending past either int64 end
// is stamped at that end instead of wrapping.
inline int64_t saturate_i64(__int128 x) {
    if (x > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (x < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// NaN and values below 1 give 0; values beyond the range give its maximum.
inline uint64_t saturate_u64(double x) {
    // `!(x >= 1.0)` is also true for NaN, so NaN joins the values below 1. The bound is 2^64, the
    // first double that no longer fits a uint64_t; values in between truncate toward zero.
    if (!(x >= 1.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// Proleptic Gregorian civil date of a day number counted from 1970-01-01, and back.
struct CivilMonth {
    int64_t year;
    int64_t month;  // 1..12
};

// The epoch is shifted to 0000-03-01 so that each leap day falls at the end of its year, and the
// count is split into 400-year eras of 146097 days. Traced for day 0: 719468 days, era 4, day of
// era 135080, year of era 369, day of year 306, mp 10, so month 1 of year 369 + 1600 + 1 = 1970.
CivilMonth civil_from_days(int64_t days) {
    days += 719468;
    // Subtracting 146096 first makes the division round toward negative infinity for days before
    // the shifted epoch.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    // mp counts months from March, so 0..9 are March to December and 10..11 are January and
    // February, which belong to the next civil year; that is the +1 below.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month};
}

// The inverse of civil_from_days for day 1 of a month: year 1970, month 1 shifts to 1969, era 4,
// year of era 369, day of year 306, day of era 135080, giving 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, int64_t month) {  // the first of the month
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ---------------------------------------------------------------------------------------------
// Partial bars.

inline void merge_record(std::optional<Partial>& p, const SourceRecord& r) {
    // The first record of a bar gives its open and seeds high and low; later records only widen
    // high and low, replace close and add volume. Because of the NaN-ignoring max and min, a NaN
    // high or low in any record, even the first, is replaced by the next real one.
    if (!p) {
        p = Partial{r.open, r.high, r.low, r.close, r.volume};
        return;
    }
    p->high = max_ignoring_nan(p->high, r.high);
    p->low = min_ignoring_nan(p->low, r.low);
    p->close = r.close;
    p->volume += r.volume;
}

// The partial as a bar stamped `ts`; the builder is left without a partial.
inline OhlcvBar emit(std::optional<Partial>& p, int64_t ts) {
    // The value is copied out before the reset destroys it.
    const Partial v = *p;
    p.reset();
    return OhlcvBar{ts, v.open, v.high, v.low, v.close, v.volume};
}

// The partial, if any, as a bar stamped `ts`.
inline std::optional<OhlcvBar> emit_if_any(std::optional<Partial>& p, int64_t ts) {
    if (!p) return std::nullopt;
    return emit(p, ts);
}

// The window logic shared by time and calendar builders: a record of another bucket ends the
// current bar (stamped by `stamp(window)`) and opens its own bucket's bar.
template <class Stamp>
inline std::optional<OhlcvBar> window_push(std::optional<int64_t>& window, std::optional<Partial>& partial,
                                           int64_t bucket, const SourceRecord& r, Stamp stamp) {
    // A record in the current bucket only extends the bar. Any other bucket, earlier or later,
    // closes the bar and starts a new one, so records must arrive in time order to get one bar per
    // bucket.
    if (window && *window == bucket) {
        merge_record(partial, r);
        return std::nullopt;
    }
    std::optional<OhlcvBar> out;
    // The closed bar is stamped with the end of its own window, not with the time of the record
    // that closed it. Buckets that no record reaches make no bar: going from bucket 3 to bucket 7
    // emits only bucket 3's bar.
    if (window && partial) out = emit(partial, stamp(*window));
    window = bucket;
    partial.reset();
    merge_record(partial, r);
    return out;
}

// Emits the open bar, if any, stamped with its window end and clears both fields, so a later push
// starts a fresh window.
template <class Stamp>
inline std::optional<OhlcvBar> window_flush(std::optional<int64_t>& window, std::optional<Partial>& partial,
                                            Stamp stamp) {
    std::optional<OhlcvBar> out;
    if (window && partial) out = emit(partial, stamp(*window));
    window.reset();
    partial.reset();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Debug text: `Name { field: value, ... }`.

class Fields {
public:
    explicit Fields(const char* name) : out_(name) {}
    Fields& add(const char* name, const std::string& value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    Fields& add(const char* name, double v) { return add(name, fmt_debug(v)); }
    Fields& add(const char* name, const std::optional<double>& v) { return add(name, fmt_debug(v)); }
    Fields& add_int(const char* name, int64_t v) { return add(name, std::to_string(v)); }
    // The closing brace is added only after at least one field, so a builder with no fields prints
    // just its name.
    std::string done() { return out_ + (first_ ? "" : " }"); }

private:
    std::string out_;
    bool first_ = true;
};

std::string optional_text(const std::optional<Partial>& p) { return p ? "Some(" + debug_text(*p) + ")" : "None"; }

std::string optional_text(const std::optional<int64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// word_of first looks at the row whose index equals the value's code and falls back to a linear
// search, so this order only affects the speed of lookups.
constexpr WordRows<BarUnit> kBarUnitNameRows = {
    {BarUnit::Millisecond, "Millisecond"},
    {BarUnit::Second, "Second"},
    {BarUnit::Minute, "Minute"},
    {BarUnit::Hour, "Hour"},
    {BarUnit::Day, "Day"},
    {BarUnit::Week, "Week"},
    {BarUnit::Month, "Month"},
    {BarUnit::Year, "Year"},
    {BarUnit::Tick, "Tick"},
    {BarUnit::Volume, "Volume"},
    {BarUnit::Value, "Value"},
    {BarUnit::Renko, "Renko"},
    {BarUnit::TickImbalance, "TickImbalance"},
    {BarUnit::TickRuns, "TickRuns"},
    {BarUnit::VolumeImbalance, "VolumeImbalance"},
    {BarUnit::VolumeRuns, "VolumeRuns"},
    {BarUnit::ValueImbalance, "ValueImbalance"},
    {BarUnit::ValueRuns, "ValueRuns"},
};

// Several words parse to one unit; matching is exact, so "Min" or " min" is refused. "m" is
// minute; month has only the full word.
constexpr WordRows<BarUnit> kBarUnits = {
    {BarUnit::Millisecond, "ms"},
    {BarUnit::Millisecond, "millisecond"},
    {BarUnit::Second, "s"},
    {BarUnit::Second, "sec"},
    {BarUnit::Second, "second"},
    {BarUnit::Minute, "m"},
    {BarUnit::Minute, "min"},
    {BarUnit::Minute, "minute"},
    {BarUnit::Hour, "h"},
    {BarUnit::Hour, "hour"},
    {BarUnit::Day, "d"},
    {BarUnit::Day, "day"},
    {BarUnit::Week, "w"},
    {BarUnit::Week, "week"},
    {BarUnit::Month, "month"},
    {BarUnit::Year, "y"},
    {BarUnit::Year, "year"},
    {BarUnit::Tick, "tick"},
    {BarUnit::Volume, "volume"},
    {BarUnit::Value, "value"},
    {BarUnit::Renko, "renko"},
    {BarUnit::TickImbalance, "tick_imbalance"},
    {BarUnit::TickRuns, "tick_runs"},
    {BarUnit::VolumeImbalance, "volume_imbalance"},
    {BarUnit::VolumeRuns, "volume_runs"},
    {BarUnit::ValueImbalance, "value_imbalance"},
    {BarUnit::ValueRuns, "value_runs"},
};

constexpr WordRows<FlowMagnitude> kFlowMagnitudes = {
    {FlowMagnitude::Tick, "Tick"}, {FlowMagnitude::Volume, "Volume"}, {FlowMagnitude::Value, "Value"}};
constexpr WordRows<FlowRule> kFlowRules = {{FlowRule::Imbalance, "Imbalance"}, {FlowRule::Runs, "Runs"}};

// Nanoseconds in one unit of the time family (Millisecond to Week).
constexpr int64_t kTimeUnitNs[] = {
    1'000'000, kNsPerSecond, kNsPerMinute, 60 * kNsPerMinute, kNsPerDay, 7 * kNsPerDay,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts.

constinit const EnumText<BarUnit> kBarUnitNames{"bar unit", kBarUnitNameRows};
// An unknown unit is refused as `unknown aggregation unit ` followed by the text double-quoted
// with escapes.
constinit const EnumWords<BarUnit> kBarUnitWords{
    {"bar unit", kBarUnits}, Match::Exact, RefuseWith{"unknown aggregation unit ", Shown::Quoted}};
constinit const EnumText<FlowMagnitude> kFlowMagnitudeNames{"flow magnitude", kFlowMagnitudes};
constinit const EnumText<FlowRule> kFlowRuleNames{"flow rule", kFlowRules};

// Gives text such as `OhlcvBar { timestamp: 5, open: 1.5, ... }`, with doubles in fmt_debug form.
std::string debug_text(const OhlcvBar& b) {
    return Fields("OhlcvBar")
        .add_int("timestamp", b.timestamp)
        .add("open", b.open)
        .add("high", b.high)
        .add("low", b.low)
        .add("close", b.close)
        .add("volume", b.volume)
        .done();
}

std::string debug_text(const Partial& p) {
    return Fields("Partial")
        .add("open", p.open)
        .add("high", p.high)
        .add("low", p.low)
        .add("close", p.close)
        .add("volume", p.volume)
        .done();
}

std::string debug_text(const BarSpec& s) {
    return Fields("BarSpec").add_int("step", s.step).add("unit", word_of(kBarUnitNames, s.unit)).done();
}

// The three checks follow the order Ticks, Volume, Value, the same order the count builder reads
// by variant index.
std::string debug_text(const CountThreshold& t) {
    if (const auto* n = std::get_if<CountThreshold::Ticks>(&t.kind)) return "Ticks(" + std::to_string(n->count) + ")";
    if (const auto* v = std::get_if<CountThreshold::Volume>(&t.kind)) return "Volume(" + fmt_debug(v->amount) + ")";
    return "Value(" + fmt_debug(std::get<CountThreshold::Value>(t.kind).amount) + ")";
}

// ---------------------------------------------------------------------------------------------
// Time bars.

std::string TimeBarBuilder::debug_text() const {
    return Fields("TimeBarBuilder")
        .add_int("width_ns", width_ns)
        .add_int("align_offset_ns", align_offset_ns)
        .add("window", optional_text(window))
        .add("partial", optional_text(partial))
        .done();
}

// Window w covers local times [w * width, (w + 1) * width); its end is shifted back by the offset.
// With a one-minute width (60e9 ns), offset 0 and w = 10, the end is 660e9 ns.
int64_t TimeBarBuilder::window_end(int64_t w) const {
    return saturate_i64((static_cast<__int128>(w) + 1) * width_ns - align_offset_ns);
}

[[gnu::always_inline]] std::optional<OhlcvBar> TimeBarBuilder::push(const SourceRecord& r) {
    // 128-bit local time: pre-1970 stamps and offsets near the int64 ends bucket exactly.
    const __int128 local = static_cast<__int128>(r.timestamp) + align_offset_ns;
    // The fast path needs an open bar; without one, the division below decides the bucket.
    if (window && partial) {
        // Most records fall in the current window: test its bounds instead of dividing.
        const __int128 into = local - static_cast<__int128>(*window) * width_ns;
        // An offset in [0, width) means the same window that dividing would give. With width 1000
        // and window 5, local 5999 gives 999 and merges, while 6000 gives 1000 and falls through
        // to close the bar.
        if (into >= 0 && into < width_ns) {
            merge_record(partial, r);
            return std::nullopt;
        }
    }
    return window_push(window, partial, floor_div(local, width_ns), r, [this](int64_t w) { return window_end(w); });
}

// The last bar is stamped with the end of its window even when no record came near that end.
std::optional<OhlcvBar> TimeBarBuilder::flush() {
    return window_flush(window, partial, [this](int64_t w) { return window_end(w); });
}

// ---------------------------------------------------------------------------------------------
// Calendar bars.

int64_t CalendarBarBuilder::window_end(int64_t w) const {
    // w numbers groups of `step` month indices (year * 12 + month - 1) or `step` years; `first` is
    // the first index of the next group. For Month with step 3 and w = 4, first is 15, which is
    // year 1, month 15 - 12 + 1 = 4.
    const int64_t first = (w + 1) * static_cast<int64_t>(spec.step);
    int64_t days;
    if (spec.unit == BarUnit::Month) {
        const int64_t year = floor_div(first, 12);
        days = days_from_civil(year, first - year * 12 + 1);
    } else {
        days = days_from_civil(first, 1);
    }
    // The local midnight that starts the next group is turned back into a UTC nanosecond stamp and
    // clamped like the time windows.
    return saturate_i64(static_cast<__int128>(days) * kNsPerDay - align_offset_ns);
}

std::string CalendarBarBuilder::debug_text() const {
    return Fields("CalendarBarBuilder")
        .add("spec", tw::debug_text(spec))
        .add_int("align_offset_ns", align_offset_ns)
        .add("window", optional_text(window))
        .add("partial", optional_text(partial))
        .done();
}

std::optional<OhlcvBar> CalendarBarBuilder::push(const SourceRecord& r) {
    // The record's local day gives a civil year and month; the index counts months from year 0 for
    // Month units, or is the year itself for Year units, and dividing by the step groups
    // consecutive indices into one bucket.
    const CivilMonth date = civil_from_days(local_day(r.timestamp, align_offset_ns));
    const int64_t index = spec.unit == BarUnit::Month ? date.year * 12 + (date.month - 1) : date.year;
    return window_push(window, partial, floor_div(index, spec.step), r, [this](int64_t w) { return window_end(w); });
}

std::optional<OhlcvBar> CalendarBarBuilder::flush() {
    return window_flush(window, partial, [this](int64_t w) { return window_end(w); });
}

// ---------------------------------------------------------------------------------------------
// Count bars.

std::string CountBarBuilder::debug_text() const {
    return Fields("CountBarBuilder")
        .add("threshold", tw::debug_text(threshold))
        .add("accumulated", accumulated)
        .add_int("ticks", static_cast<int64_t>(ticks))
        .add_int("last_ts", last_ts)
        .add("partial", optional_text(partial))
        .done();
}

// The bar is stamped with the timestamp of the record that completes it. Overshoot is dropped, not
// carried over: with a Volume threshold of 100, records of 60 and 70 reach 130, emit a bar and
// restart at 0, not 30.
[[gnu::always_inline]] std::optional<OhlcvBar> CountBarBuilder::push(const SourceRecord& r) {
    merge_record(partial, r);
    ticks += 1;
    last_ts = r.timestamp;
    bool complete;
    switch (threshold.kind.index()) {
        case 0:
            // A tick count of n gives bars of exactly n records, since ticks restarts at 0 after
            // each bar.
            complete = ticks >= std::get<0>(threshold.kind).count;
            break;
        case 1: {
            // A NaN amount would hold every later bar back until the flush: it adds nothing.
            if (!std::isnan(r.volume)) accumulated += r.volume;
            complete = accumulated >= std::get<1>(threshold.kind).amount;
            break;
        }
        default: {
            const double value = r.volume * r.close;
            if (!std::isnan(value)) accumulated += value;
            complete = accumulated >= std::get<2>(threshold.kind).amount;
            break;
        }
    }
    if (!complete) return std::nullopt;
    accumulated = 0.0;
    ticks = 0;
    return emit(partial, r.timestamp);
}

// A partial remainder is stamped with the last record's time; when the last push completed a bar
// there is no partial and nothing is emitted. last_ts is kept.
std::optional<OhlcvBar> CountBarBuilder::flush() {
    accumulated = 0.0;
    ticks = 0;
    return emit_if_any(partial, last_ts);
}

// ---------------------------------------------------------------------------------------------
// Renko bricks.

std::string RenkoBarBuilder::debug_text() const {
    std::string queue = "[";
    for (size_t i = 0; i < pending.size(); ++i) {
        if (i) queue += ", ";
        queue += tw::debug_text(pending[i]);
    }
    queue += "]";
    return Fields("RenkoBarBuilder").add("brick", brick).add("anchor", anchor).add("pending", queue).done();
}

std::optional<OhlcvBar> RenkoBarBuilder::push(const SourceRecord& r) {
    const double close = r.close;
    // A non-finite close neither anchors nor moves the builder: a NaN anchor would never make
    // another brick, and an infinite one would make only meaningless ones.
    if (!std::isfinite(close)) return std::nullopt;
    const double grid = std::floor(close / brick) * brick;
    if (!anchor) {
        // The first record only anchors the grid; its volume goes nowhere.
        if (std::isfinite(grid)) anchor = grid;
        return std::nullopt;
    }
    const double a = *anchor;
    // saturate_u64 keeps a huge move from overflowing the count. At most kMaxBricksPerPush bricks
    // are made per record, counted from the anchor.
    const uint64_t n = saturate_u64(std::floor(std::fabs(close - a) / brick));
    if (n == 0) return std::nullopt;
    const uint64_t k = n < kMaxBricksPerPush ? n : kMaxBricksPerPush;
    const bool up = close > a;
    double open = a;
    for (uint64_t i = 0; i < k; ++i) {
        const double next = up ? open + brick : open - brick;
        // Each brick's high and low are its open and close in order; only the last brick of the
        // move carries the record's volume.
        pending.push_back(OhlcvBar{r.timestamp, open, up ? next : open, up ? open : next, next,
                                   i + 1 == k ? r.volume : 0.0});
        open = next;
    }
    // A capped move snaps back onto the grid below the close.
    anchor = n <= kMaxBricksPerPush || !std::isfinite(grid) ? open : grid;
    // Only the oldest queued brick is returned; the rest wait in `pending` until pop_pending takes
    // them.
    return pop_pending();
}

std::optional<OhlcvBar> RenkoBarBuilder::flush() { return pop_pending(); }

std::optional<OhlcvBar> RenkoBarBuilder::pop_pending() {
    if (pending.empty()) return std::nullopt;
    OhlcvBar b = pending.front();
    pending.pop_front();
    return b;
}

// ---------------------------------------------------------------------------------------------
// Flow bars.

std::string FlowBarBuilder::debug_text() const {
    return Fields("FlowBarBuilder")
        .add("magnitude", word_of(kFlowMagnitudeNames, magnitude))
        .add("rule", word_of(kFlowRuleNames, rule))
        .add("threshold", threshold)
        .add("partial", optional_text(partial))
        .add("buy", buy)
        .add("sell", sell)
        .add("prev_close", prev_close)
        .add("prev_sign", prev_sign)
        .add_int("last_ts", last_ts)
        .done();
}

// The tick rule counts a record as a buy on an up-tick, a sell on a down-tick, and repeats the
// last sign on an unchanged close; the very first record counts as a buy. With zero signed sizes,
// closes 10, 11, 11, 10.5 give buy, buy, buy, sell. prev_close follows every record, given
// direction or not.
[[gnu::always_inline]] std::optional<OhlcvBar> FlowBarBuilder::push(const SourceRecord& r) {
    // Sides of real trades are unpredictable, so the side is chosen with selects, not branches.
    const double ss = r.signed_size;
    // `ss == 0.0` is false for NaN, so a NaN size counts as given and, failing `ss > 0.0`, as a
    // sell.
    const bool given = !(ss == 0.0);  // non-zero or NaN: the direction is given
    const double pc = prev_close ? *prev_close : r.close;
    // With no previous close, pc equals the close, so only the `!prev_close` term makes the sign
    // 1.0.
    const double rule_sign = pick(!prev_close | (r.close > pc), 1.0, pick(r.close < pc, -1.0, prev_sign));
    // A given direction overrides the tick rule without feeding it; a NaN one is a sell.
    const bool is_buy = (given & (ss > 0.0)) | (!given & (rule_sign > 0.0));
    prev_sign = pick(given, prev_sign, rule_sign);
    prev_close = r.close;
    last_ts = r.timestamp;

    const double m = magnitude == FlowMagnitude::Tick     ? 1.0
                     : magnitude == FlowMagnitude::Volume ? r.volume
                                                          : r.volume * r.close;
    // A NaN amount would hold every later bar back until the flush: it counts on neither side.
    const double amount = pick(m == m, m, 0.0);
    buy += pick(is_buy, amount, 0.0);
    sell += pick(is_buy, 0.0, amount);
    merge_record(partial, r);

    // Runs compares the larger side alone with the threshold, and Imbalance the gap between the
    // sides. With threshold 5 under Imbalance, buys of 3 against sells of 1 give 2 and no bar. The
    // side sums restart after each bar; the tick-rule state carries on.
    const double test = rule == FlowRule::Runs ? max_ignoring_nan(buy, sell) : std::fabs(buy - sell);
    if (!(test >= threshold)) return std::nullopt;
    buy = 0.0;
    sell = 0.0;
    return emit(partial, r.timestamp);
}

// Only the side sums are cleared; prev_close and prev_sign stay, so a later push continues the
// tick rule.
std::optional<OhlcvBar> FlowBarBuilder::flush() {
    buy = 0.0;
    sell = 0.0;
    return emit_if_any(partial, last_ts);
}

// ---------------------------------------------------------------------------------------------
// Factory.

std::string AggregationError::message() const {
    // Uses the unit table's own refusal, so this message words an unknown unit the same as
    // parse_word does.
    if (const auto* u = std::get_if<UnknownUnit>(&kind)) return refusal_text(kBarUnitWords, u->unit);
    if (std::holds_alternative<StepTooSmall>(kind)) return "aggregation step must be >= 1";
    return "invalid builder parameter: " + std::get<InvalidBuilderParameter>(kind).text;
}

// The unit is parsed before the step is checked, so a bad unit is reported even with step 0. Time
// units index kTimeUnitNs by their code, so Millisecond to Week must be the first six codes, in
// that order.
Result<std::unique_ptr<BarBuilder>, AggregationError> make_bar_builder(const BarBuilderArgs& args) {
    using E = AggregationError;
    const Result<BarUnit> parsed = parse_word(kBarUnitWords, args.unit);
    if (!parsed) return err(E{E::UnknownUnit{args.unit}});
    if (args.step == 0) return err(E{E::StepTooSmall{}});
    const BarUnit unit = *parsed;
    const auto code = static_cast<uint8_t>(unit);
    const auto step_f = static_cast<double>(args.step);
    std::unique_ptr<BarBuilder> b;
    if (unit <= BarUnit::Week) {
        // The product is taken in 128 bits so it cannot wrap before the check: a week is 6.048e14
        // ns, so 15250 weeks fit and 15251 are refused.
        const __int128 width = static_cast<__int128>(args.step) * kTimeUnitNs[code];
        if (width > std::numeric_limits<int64_t>::max())
            return err(E{E::InvalidBuilderParameter{"time window exceeds the signed 64-bit nanosecond range"}});
        b = std::make_unique<TimeBarBuilder>(static_cast<int64_t>(width), args.tz_offset_ns);
    } else if (unit == BarUnit::Month || unit == BarUnit::Year) {
        b = std::make_unique<CalendarBarBuilder>(BarSpec{args.step, unit}, args.tz_offset_ns);
    } else if (unit == BarUnit::Tick) {
        b = std::make_unique<CountBarBuilder>(CountThreshold{CountThreshold::Ticks{args.step}});
    } else if (unit == BarUnit::Volume) {
        b = std::make_unique<CountBarBuilder>(CountThreshold{CountThreshold::Volume{step_f}});
    } else if (unit == BarUnit::Value) {
        b = std::make_unique<CountBarBuilder>(CountThreshold{CountThreshold::Value{step_f}});
    } else if (unit == BarUnit::Renko) {
        // 0 (the default), negative sizes and NaN select the step.
        const double brick = args.brick_size > 0.0 ? args.brick_size : step_f;
        if (std::isinf(brick)) return err(E{E::InvalidBuilderParameter{"brick_size must be finite and > 0"}});
        b = std::make_unique<RenkoBarBuilder>(brick);
    } else {
        // The six flow units must be declared in pairs, Imbalance then Runs, per magnitude: flow /
        // 2 gives the magnitude code and the parity gives the rule, so flow 3 is magnitude 1 with
        // Runs.
        const int flow = code - static_cast<uint8_t>(BarUnit::TickImbalance);  // 0..5
        const auto magnitude = static_cast<FlowMagnitude>(flow / 2);
        const FlowRule rule = flow % 2 == 0 ? FlowRule::Imbalance : FlowRule::Runs;
        b = std::make_unique<FlowBarBuilder>(magnitude, rule, step_f);
    }
    return b;
}

Result<BarAggregator, AggregationError> BarAggregator::make(const BarBuilderArgs& args) {
    TW_ASSIGN_OR_RETURN(auto builder, make_bar_builder(args));
    // The step and unit are kept as given, beside the builder built from them.
    return BarAggregator{args.step, args.unit, std::move(builder)};
}

// ---------------------------------------------------------------------------------------------
// Array drivers. One loop per builder type, so that push inlines into it.

void AggregatedBars::append(const OhlcvBar& b) {
    // Every column grows by one per bar, so all six keep one length.
    timestamp.push_back(b.timestamp);
    open.push_back(b.open);
    high.push_back(b.high);
    low.push_back(b.low);
    close.push_back(b.close);
    volume.push_back(b.volume);
}

namespace {

template <class B>
[[gnu::always_inline]] inline void take(B& b, const SourceRecord& r, AggregatedBars& out) {
    // The base type also drains, because its dynamic type may be Renko.
    if (auto bar = b.push(r)) out.append(*bar);
    // Only Renko holds bars back; the others' pop_pending is always empty.
    if constexpr (std::is_same_v<B, RenkoBarBuilder> || std::is_same_v<B, BarBuilder>) {
        while (auto p = b.pop_pending()) out.append(*p);
    }
}

template <class Run>
void with_concrete(BarBuilder& b, Run&& run) {
    // Each cast hands `run` a concrete type, so the driver loop is instantiated per builder and
    // calls push through that type; any other builder runs through the base class.
    if (auto* t = dynamic_cast<TimeBarBuilder*>(&b)) return run(*t);
    if (auto* c = dynamic_cast<CountBarBuilder*>(&b)) return run(*c);
    if (auto* f = dynamic_cast<FlowBarBuilder*>(&b)) return run(*f);
    if (auto* k = dynamic_cast<CalendarBarBuilder*>(&b)) return run(*k);
    if (auto* r = dynamic_cast<RenkoBarBuilder*>(&b)) return run(*r);
    run(b);
}

// A tick-count builder's output size is known up front.
void reserve_for(const BarBuilder& b, size_t rows, AggregatedBars& out) {
    const auto* c = dynamic_cast<const CountBarBuilder*>(&b);
    if (!c) return;
    const auto* t = std::get_if<CountThreshold::Ticks>(&c->threshold.kind);
    if (!t) return;
    // Full bars plus one flushed remainder: 1000 rows at 300 ticks reserve 1000 / 300 + 1 = 4. The
    // count is at least 1, since a step of 0 is refused.
    const size_t n = static_cast<size_t>(rows / t->count + 1);
    for (auto* v : {&out.open, &out.high, &out.low, &out.close, &out.volume}) v->reserve(n);
    out.timestamp.reserve(n);
}

template <class Drive>
Result<AggregatedBars> run_builder(const BarBuilderArgs& args, size_t rows, Drive&& drive) {
    auto made = make_bar_builder(args);
    if (!made) return user_error(made.error().message());
    BarBuilder& b = *made.value();
    AggregatedBars out;
    reserve_for(b, rows, out);
    with_concrete(b, [&](auto& concrete) {
        drive(concrete, out);
        // take drains Renko's queue after every push, so only the time, calendar, count and flow
        // builders can have a bar left here.
        if (auto bar = concrete.flush()) out.append(*bar);
    });
    return out;
}

constexpr const char* kLengthMismatch = "all input arrays must share one length";

}  // namespace

// All six columns must share the timestamps' length. The signed size is 0.0 on every row, so flow
// builders classify each row by the tick rule.
Result<AggregatedBars> aggregate_bars(const OhlcvColumns& c, const BarBuilderArgs& args) {
    const size_t n = c.timestamps.size;
    if (c.open.size != n || c.high.size != n || c.low.size != n || c.close.size != n || c.volume.size != n)
        return user_error(kLengthMismatch);
    return run_builder(args, n, [&c, n](auto& b, AggregatedBars& out) {
        for (size_t i = 0; i < n; ++i)
            take(b, SourceRecord{c.timestamps[i], c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i], 0.0},
                 out);
    });
}

// Rows for which tick_row_trade gives no trade are skipped. The trade price fills all four prices,
// its size is the volume, and its flow is the signed size the flow builders read.
Result<AggregatedBars> bars_from_ticks(const TickTradeColumns& c, const BarBuilderArgs& args) {
    const size_t n = c.timestamps.size;
    if (c.ltp.size != n || c.buy_qty_delta.size != n || c.sell_qty_delta.size != n)
        return user_error(kLengthMismatch);
    return run_builder(args, n, [&c, n](auto& b, AggregatedBars& out) {
        for (size_t i = 0; i < n; ++i) {
            // No last-traded-quantity column here: the size is |buy| + |sell|.
            const std::optional<TickTrade> t = tick_row_trade(c.ltp[i], 0.0, c.buy_qty_delta[i], c.sell_qty_delta[i]);
            if (!t) continue;
            take(b, SourceRecord{c.timestamps[i], t->price, t->price, t->price, t->price, t->size, t->flow}, out);
        }
    });
}

}  // namespace tw

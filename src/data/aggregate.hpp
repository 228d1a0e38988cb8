// Bar builders (finer bars or single trades in, coarser OHLCV bars out), the unit words, the
// builder factory with its error, and the array drivers behind the aggregation functions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/arrays.hpp"
#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Records.

// What a builder consumes: one finer bar, or one trade with its price four times.
struct SourceRecord {
    int64_t timestamp = 0;  // ns since the epoch
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    double signed_size = 0.0;  // buy- minus sell-initiated quantity; 0.0 = direction not given
};

struct OhlcvBar {
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;

    bool operator==(const OhlcvBar&) const = default;
};

// The bar being built inside a builder.
struct Partial {
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;

    bool operator==(const Partial&) const = default;
};

// Aggregation units; the codes are fixed.
enum class BarUnit : uint8_t {
    Millisecond = 0,
    Second = 1,
    Minute = 2,
    Hour = 3,
    Day = 4,
    Week = 5,
    Month = 6,
    Year = 7,
    Tick = 8,
    Volume = 9,
    Value = 10,
    Renko = 11,
    TickImbalance = 12,
    TickRuns = 13,
    VolumeImbalance = 14,
    VolumeRuns = 15,
    ValueImbalance = 16,
    ValueRuns = 17,
};

// The variant name ("Minute", "TickImbalance", ...).
extern const EnumText<BarUnit> kBarUnitNames;
// The unit words, matched exactly ("m" is the minute, "month" the month).
extern const EnumWords<BarUnit> kBarUnitWords;

struct BarSpec {
    uint32_t step = 1;
    BarUnit unit = BarUnit::Month;
};

struct CountThreshold {
    struct Ticks {
        uint64_t count = 0;
    };
    struct Volume {
        double amount = 0.0;
    };
    struct Value {
        double amount = 0.0;
    };
    std::variant<Ticks, Volume, Value> kind;
};

enum class FlowMagnitude : uint8_t { Tick = 0, Volume = 1, Value = 2 };
enum class FlowRule : uint8_t { Imbalance = 0, Runs = 1 };

// Variant names: "Tick", "Volume", "Value"; "Imbalance", "Runs".
extern const EnumText<FlowMagnitude> kFlowMagnitudeNames;
extern const EnumText<FlowRule> kFlowRuleNames;

// Structured debug forms: `Name { field: value, ... }`, floats in the debug shortest form.
std::string debug_text(const OhlcvBar& b);
std::string debug_text(const Partial& p);
std::string debug_text(const BarSpec& s);
std::string debug_text(const CountThreshold& t);

// ---------------------------------------------------------------------------------------------
// Builders. Plain values owned by their user; no builder operation fails.

class BarBuilder {
public:
    virtual ~BarBuilder() = default;
    virtual std::string debug_text() const = 0;
    // The bar completed by this record, if any.
    virtual std::optional<OhlcvBar> push(const SourceRecord& r) = 0;
    // Ends the current bar early (end of data).
    virtual std::optional<OhlcvBar> flush() = 0;
    // The next bar completed by an earlier push but held back; only Renko holds bars back.
    virtual std::optional<OhlcvBar> pop_pending() { return std::nullopt; }
};

// Fixed windows of width_ns counted from the epoch in local time (timestamp + align_offset_ns);
// a bar is stamped with its window's end instant in UTC.
class TimeBarBuilder final : public BarBuilder {
public:
    int64_t width_ns = 0;
    int64_t align_offset_ns = 0;
    std::optional<int64_t> window;
    std::optional<Partial> partial;

    TimeBarBuilder(int64_t width, int64_t offset) : width_ns(width), align_offset_ns(offset) {}
    std::string debug_text() const override;
    std::optional<OhlcvBar> push(const SourceRecord& r) override;
    std::optional<OhlcvBar> flush() override;

private:
    int64_t window_end(int64_t w) const;  // the stamp of window w's bar
};

// Calendar months or years (proleptic Gregorian), buckets of `step` counted from year 0.
class CalendarBarBuilder final : public BarBuilder {
public:
    BarSpec spec;
    int64_t align_offset_ns = 0;
    std::optional<int64_t> window;
    std::optional<Partial> partial;

    CalendarBarBuilder(BarSpec s, int64_t offset) : spec(s), align_offset_ns(offset) {}
    std::string debug_text() const override;
    std::optional<OhlcvBar> push(const SourceRecord& r) override;
    std::optional<OhlcvBar> flush() override;

private:
    // Local midnight at the start of bucket w + 1, as a UTC instant.
    int64_t window_end(int64_t w) const;
};

// Tick, volume and value bars: a bar completes on the record that reaches the threshold (it
// overshoots by whatever that record brought).
class CountBarBuilder final : public BarBuilder {
public:
    CountThreshold threshold;
    double accumulated = 0.0;
    uint64_t ticks = 0;
    int64_t last_ts = 0;
    std::optional<Partial> partial;

    explicit CountBarBuilder(CountThreshold t) : threshold(t) {}
    std::string debug_text() const override;
    std::optional<OhlcvBar> push(const SourceRecord& r) override;
    std::optional<OhlcvBar> flush() override;
};

// Fixed-size price bricks. One push may complete many bricks: it returns the oldest waiting
// one and queues the rest for pop_pending (flush is the same operation).
class RenkoBarBuilder final : public BarBuilder {
public:
    static constexpr uint64_t kMaxBricksPerPush = 10000;

    double brick = 1.0;
    std::optional<double> anchor;
    std::deque<OhlcvBar> pending;

    explicit RenkoBarBuilder(double b) : brick(b) {}
    std::string debug_text() const override;
    std::optional<OhlcvBar> push(const SourceRecord& r) override;
    std::optional<OhlcvBar> flush() override;
    std::optional<OhlcvBar> pop_pending() override;
};

// Order-flow imbalance and runs bars: each record counts on the buy or the sell side (its
// signed_size, or the tick rule when that is 0).
class FlowBarBuilder final : public BarBuilder {
public:
    FlowMagnitude magnitude = FlowMagnitude::Tick;
    FlowRule rule = FlowRule::Imbalance;
    double threshold = 1.0;
    std::optional<Partial> partial;
    double buy = 0.0;
    double sell = 0.0;
    std::optional<double> prev_close;
    double prev_sign = 1.0;
    int64_t last_ts = 0;

    FlowBarBuilder(FlowMagnitude m, FlowRule r, double t) : magnitude(m), rule(r), threshold(t) {}
    std::string debug_text() const override;
    std::optional<OhlcvBar> push(const SourceRecord& r) override;
    std::optional<OhlcvBar> flush() override;
};

// ---------------------------------------------------------------------------------------------
// Factory.

struct AggregationError {
    struct UnknownUnit {
        std::string unit;
    };
    struct StepTooSmall {};
    struct InvalidBuilderParameter {
        std::string text;
    };
    std::variant<UnknownUnit, StepTooSmall, InvalidBuilderParameter> kind;

    // "unknown aggregation unit <quoted unit>", "aggregation step must be >= 1" or
    // "invalid builder parameter: <text>".
    std::string message() const;
};

// What a builder is made from; tz_offset_ns matters only to time and calendar units and
// brick_size only to Renko.
struct BarBuilderArgs {
    uint32_t step = 0;
    std::string unit;
    int64_t tz_offset_ns = 0;
    double brick_size = 0.0;  // > 0 selects the Renko brick; otherwise the step is the brick
};

// Checks in order: the unit word, step >= 1, then the family's own parameters (a time window
// must fit in int64 nanoseconds; a Renko brick must be finite).
Result<std::unique_ptr<BarBuilder>, AggregationError> make_bar_builder(const BarBuilderArgs& args);

// A streaming aggregator: the step and the unit text as the caller passed them, and the builder.
struct BarAggregator {
    uint32_t step = 0;
    std::string unit;
    std::unique_ptr<BarBuilder> builder;

    static Result<BarAggregator, AggregationError> make(const BarBuilderArgs& args);
};

// ---------------------------------------------------------------------------------------------
// Array drivers: every row pushed in order, pending bars drained after each push, one flush at
// the end; bars land in columns in the order they were produced.

struct AggregatedBars {
    std::vector<int64_t> timestamp;
    std::vector<double> open, high, low, close, volume;

    void append(const OhlcvBar& b);
    size_t size() const { return timestamp.size(); }
};

struct OhlcvColumns {
    ArrayView<int64_t> timestamps;
    ArrayView<double> open, high, low, close, volume;
};

// Raw tick rows: a row is a trade when its ltp prints, i.e. is > 0 (see `prints`).
struct TickTradeColumns {
    ArrayView<int64_t> timestamps;
    ArrayView<double> ltp, buy_qty_delta, sell_qty_delta;
};

// Lengths first ("all input arrays must share one length"), then the builder's own checks.
Result<AggregatedBars> aggregate_bars(const OhlcvColumns& rows, const BarBuilderArgs& args);
Result<AggregatedBars> bars_from_ticks(const TickTradeColumns& rows, const BarBuilderArgs& args);

}  // namespace tw

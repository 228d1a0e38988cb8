// Python face of bar aggregation: the streaming BarAggregator and the array functions
// aggregate_bars and bars_from_ticks.
#include <tuple>
#include <utility>

#include "data/aggregate.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"
#include "python/strategy_bindings.hpp"

namespace twpy {
namespace {

using tw::BarAggregator;
using tw::BarBuilderArgs;

// step, unit, tz_offset_ns, brick_size: the builder's parameters, last in every entry point.
template <class S>
auto builder_params() {
    // Expands to required step and unit plus optional tz_offset_ns and brick_size; S must have all
    // four members, which BarBuilderArgs and the argument structs derived from it provide.
    return params(req(&S::step, "step"), req(&S::unit, "unit"), opt(&S::tz_offset_ns, "tz_offset_ns"),
                  opt(&S::brick_size, "brick_size"));
}

using BarTuple = std::tuple<int64_t, double, double, double, double, double>;
// An empty optional stays empty. Otherwise only timestamp, open, high, low, close and volume are
// copied out, in that order, so any further field of the bar is not returned to Python.
std::optional<BarTuple> bar_tuple(const std::optional<tw::OhlcvBar>& b) {
    if (!b) return std::nullopt;
    return BarTuple{b->timestamp, b->open, b->high, b->low, b->close, b->volume};
}

// The six result arrays, each taking over its column without a copy.
PyObject* bars_to_arrays(tw::AggregatedBars&& bars) {
    // Each new array is held by a Ref until all six exist, so an array built before a later
    // conversion fails is released rather than leaked. Ownership passes to the tuple only through
    // the release() calls below.
    Ref ts(vec_to_array_i64(std::move(bars.timestamp)));
    Ref open(vec_to_array_f64(std::move(bars.open)));
    Ref high(vec_to_array_f64(std::move(bars.high)));
    Ref low(vec_to_array_f64(std::move(bars.low)));
    Ref close(vec_to_array_f64(std::move(bars.close)));
    Ref volume(vec_to_array_f64(std::move(bars.volume)));
    // The tuple order (timestamp, open, high, low, close, volume) matches BarTuple, so array
    // results and streaming results line up column for column.
    return py_tuple(ts.release(), open.release(), high.release(), low.release(), close.release(),
                    volume.release());
}

// ---------------------------------------------------------------------------------------------
// BarAggregator

const ArgTable<BarBuilderArgs> kAggregatorNew{"__new__", builder_params<BarBuilderArgs>()};

// Every field is required in kPushBar; the zero defaults only initialise the struct before
// parsing.
struct PushBarArgs {
    int64_t timestamp = 0;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0;
};
const ArgTable<PushBarArgs> kPushBar{"push_bar",
                                     req(&PushBarArgs::timestamp, "timestamp"),
                                     req(&PushBarArgs::open, "open"),
                                     req(&PushBarArgs::high, "high"),
                                     req(&PushBarArgs::low, "low"),
                                     req(&PushBarArgs::close, "close"),
                                     req(&PushBarArgs::volume, "volume")};

// Unlike the bar fields, signed_size is optional, and its 0.0 default is the value the docstring
// treats as unknown direction.
struct PushTradeArgs {
    int64_t timestamp = 0;
    double price = 0.0, size = 0.0;
    double signed_size = 0.0;
};
const ArgTable<PushTradeArgs> kPushTrade{"push_trade", req(&PushTradeArgs::timestamp, "timestamp"),
                                         req(&PushTradeArgs::price, "price"), req(&PushTradeArgs::size, "size"),
                                         opt(&PushTradeArgs::signed_size, "signed_size")};

const ArgTable<NoArgs> kNextPending{"next_pending"};
const ArgTable<NoArgs> kFlush{"flush"};

// The seventh value is fixed at 0.0, so a pushed bar carries no signed flow into the builder.
std::optional<BarTuple> push_bar(BarAggregator& agg, const PushBarArgs& a) {
    return bar_tuple(agg.builder->push({a.timestamp, a.open, a.high, a.low, a.close, a.volume, 0.0}));
}

std::optional<BarTuple> push_trade(BarAggregator& agg, const PushTradeArgs& a) {
    // A trade is fed in as a flat bar: price fills open, high, low and close, and size becomes
    // volume. For example, a trade at 100.5 for 3 with signed_size -3 is pushed as {t, 100.5,
    // 100.5, 100.5, 100.5, 3, -3}.
    return bar_tuple(agg.builder->push({a.timestamp, a.price, a.price, a.price, a.price, a.size, a.signed_size}));
}

// Each call pops at most one held-back bar, so a caller drains the queue by calling until it gets
// nothing back.
std::optional<BarTuple> next_pending(BarAggregator& agg) { return bar_tuple(agg.builder->pop_pending()); }
std::optional<BarTuple> flush(BarAggregator& agg) { return bar_tuple(agg.builder->flush()); }

// ---------------------------------------------------------------------------------------------
// Array functions. The arrays are read in place for the call (a strided one is refused as its
// copy would be), in parameter order; then the lengths, then the builder.

struct AggregateBarsArgs : BarInputs, BarBuilderArgs {};
// The bar arrays come first, then the four builder parameters, giving the same keyword order that
// the constructor uses.
const ArgTable<AggregateBarsArgs> kAggregateBars{"aggregate_bars", bar_params<AggregateBarsArgs>(),
                                                 builder_params<AggregateBarsArgs>()};

PyObject* aggregate_bars(const AggregateBarsArgs& a) {
    // a serves twice: as the bar inputs read by read_bars_as_copy and, through its BarBuilderArgs
    // base, as the builder settings. A failed Result becomes a Python exception.
    return bars_to_arrays(value_or_raise(tw::aggregate_bars(read_bars_as_copy(a), a)));
}

// Inheriting BarBuilderArgs lets the whole argument struct be passed as the builder settings to
// tw::bars_from_ticks.
struct BarsFromTicksArgs : BarBuilderArgs {
    I64Array timestamps;
    F64Array ltp, buy_qty_delta, sell_qty_delta;
};
const ArgTable<BarsFromTicksArgs> kBarsFromTicks{"bars_from_ticks",
                                                 req(&BarsFromTicksArgs::timestamps, "timestamps"),
                                                 req(&BarsFromTicksArgs::ltp, "ltp"),
                                                 req(&BarsFromTicksArgs::buy_qty_delta, "buy_qty_delta"),
                                                 req(&BarsFromTicksArgs::sell_qty_delta, "sell_qty_delta"),
                                                 builder_params<BarsFromTicksArgs>()};

PyObject* bars_from_ticks(const BarsFromTicksArgs& a) {
    tw::TickTradeColumns rows;
    // Each column is taken through the same check a copy would make, so it is a view of the
    // caller's array that must stay unchanged until tw::bars_from_ticks returns.
    rows.timestamps = view_checked_as_copy_i64(a.timestamps);
    rows.ltp = view_checked_as_copy_f64(a.ltp);
    rows.buy_qty_delta = view_checked_as_copy_f64(a.buy_qty_delta);
    rows.sell_qty_delta = view_checked_as_copy_f64(a.sell_qty_delta);
    return bars_to_arrays(value_or_raise(tw::bars_from_ticks(rows, a)));
}

// Registration runs during static initialisation; the bool exists only to force that call.
const bool registered_aggregate_bars = register_function(function<&aggregate_bars, kAggregateBars>(
    "Aggregate bars into coarser bars.\n\nIncludes the final in-progress bar (flushed at end of data). Supported\n"
    "units: time (`\"ms\"`/`\"s\"`/`\"m\"`/`\"h\"`/`\"d\"`/`\"w\"`), `\"tick\"`,\n`\"volume\"`, `\"value\"`."));

const bool registered_bars_from_ticks = register_function(function<&bars_from_ticks, kBarsFromTicks>(
    "Build bars from raw tick arrays (`ltp` + buy/sell quantity deltas).\n\nTicks with a zero last-traded price are "
    "skipped, matching the tick\nbacktester's treatment of missing data."));

}  // namespace

// The definition is built once on the first call and reused; the constructor goes through
// BarAggregator::make with the builder parameters.
const ClassDef<BarAggregator>& PyClass<BarAggregator>::def() {
    static const ClassDef<BarAggregator> d{
        "Streaming bar aggregator.\n\nPush source records (finer bars or trades) in ascending time order; a\n"
        "completed bar is returned as `(timestamp, open, high, low, close,\nvolume)` when its boundary is crossed. "
        "Time bars are stamped with their\nwindow-end timestamp, so a bar labeled `t` contains only data before `t`.",
        constructor<&BarAggregator::make, kAggregatorNew>(),
        {
            method<&push_bar, kPushBar>("Push one bar; returns the completed coarser bar, if any."),
            method<&push_trade, kPushTrade>(
                "Push one trade; returns the completed bar, if any.\n\n`signed_size` is buy-initiated minus "
                "sell-initiated volume, which the\nsigned-flow units consume. `0.0` means unknown, and those units "
                "then\nclassify direction by the tick rule."),
            method<&next_pending, kNextPending>(
                "A bar completed alongside the last push but held back.\n\nOne large move completes several Renko "
                "bricks at once, and `push`\nreturns only the first. Drain this after every push, or those bars\n"
                "are lost."),
            method<&flush, kFlush>("Emit any in-progress bar at end of data."),
        },
        {
            read_only(&BarAggregator::step, "step"),
            read_only(&BarAggregator::unit, "unit"),
        },
    };
    return d;
}

namespace {
// Registered after def() is defined, from a static initialiser as with the functions above.
const bool registered_bar_aggregator = register_class<BarAggregator>();
}  // namespace
}  // namespace twpy

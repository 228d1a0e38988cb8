// Python face of the market-data indicators: the streaming Indicator class, the twelve array
// indicators and the eight tick feature and tick signal functions.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "indicators/momentum.hpp"
#include "indicators/streaming.hpp"
#include "indicators/strength.hpp"
#include "indicators/tick_features.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {
namespace {

// The arrays are read in place. Their documented order copies them after every argument is
// converted, so a strided one is refused there, with the copy's text.
std::span<const double> read(const F64Array& a) {
    // The span points into the array's own buffer; it stays valid only while the argument struct
    // holding the array lives, which is for the whole call.
    const tw::ArrayView<double> v = view_checked_as_copy_f64(a);
    return {v.data, v.size};
}
// Same as the float64 reader, for int64 arrays such as nanosecond timestamps.
std::span<const int64_t> read(const I64Array& a) {
    const tw::ArrayView<int64_t> v = view_checked_as_copy_i64(a);
    return {v.data, v.size};
}

// Overloads chosen by the result's element type: a tw::Series becomes a float64 array, a
// std::vector<int8_t> an int8 array.
PyObject* to_array(tw::Series&& v) { return vec_to_array_f64(std::move(v)); }
PyObject* to_array(std::vector<int8_t>&& v) { return vec_to_array_i8(std::move(v)); }

// One new array, or a tuple of them (each owned as soon as it is made).
PyObject* arrays(tw::Series&& v) { return to_array(std::move(v)); }
// For several series, a tuple in argument order; the non-template overload above is preferred for
// one tw::Series, so single-series results come back as a bare array. If a later conversion
// throws, the Refs already made release their arrays.
template <class... V>
PyObject* arrays(V&&... series) {
    Ref made[] = {Ref(to_array(std::move(series)))...};  // made left to right
    return [&]<size_t... I>(std::index_sequence<I...>) { return py_tuple(made[I].release()...); }(
        std::index_sequence_for<V...>{});
}

// ---------------------------------------------------------------------------------------------
// Array indicators

struct SeriesArgs {
    // Shared by the five single-series indicators.
    F64Array data;
    // Every table built on this struct makes `period` required, so the 0 here is only the struct's
    // initial value.
    uint64_t period = 0;
};
// Deriving from the engine's periods struct lets the whole argument struct be passed as the
// periods, and the optional parameters fall back to that base's defaults when omitted.
struct MacdArgs : tw::MacdPeriods {
    F64Array data;
};
struct BollingerArgs : tw::BollingerParams {
    F64Array data;
};
// High, low and close arrays shared by every bar indicator's argument struct.
struct BarArgs {
    F64Array high, low, close;
};
struct BarPeriodArgs : BarArgs {
    uint64_t period = 0;
};
// Stochastic and Supertrend inherit their engine parameters the same way MacdArgs does, so `a`
// converts to the base struct at the call.
struct StochasticArgs : BarArgs, tw::StochasticPeriods {};
struct SupertrendArgs : BarArgs, tw::SupertrendParams {};
struct VwapArgs : BarArgs {
    F64Array volume;
};

// The first three positional parameters of every bar indicator, in the order high, low, close.
template <class S>
auto bar_params() {
    return params(req(&S::high, "high"), req(&S::low, "low"), req(&S::close, "close"));
}
auto series_params() { return params(req(&SeriesArgs::data, "data"), req(&SeriesArgs::period, "period")); }

// Five tables of one shape; each table's name is the Python function's name.
const ArgTable<SeriesArgs> kSma{"sma", series_params()};
const ArgTable<SeriesArgs> kEma{"ema", series_params()};
const ArgTable<SeriesArgs> kRsi{"rsi", series_params()};
const ArgTable<SeriesArgs> kRollingMin{"rolling_min", series_params()};
const ArgTable<SeriesArgs> kRollingMax{"rolling_max", series_params()};
// Only `data` is required; each omitted period keeps its value from tw::MacdPeriods.
const ArgTable<MacdArgs> kMacd{"macd", req(&MacdArgs::data, "data"), opt(&MacdArgs::fast_period, "fast_period"),
                               opt(&MacdArgs::slow_period, "slow_period"),
                               opt(&MacdArgs::signal_period, "signal_period")};
const ArgTable<StochasticArgs> kStochastic{"stochastic", bar_params<StochasticArgs>(),
                                           opt(&StochasticArgs::k_period, "k_period"),
                                           opt(&StochasticArgs::d_period, "d_period")};
// atr and adx share one argument struct and differ only in name.
const ArgTable<BarPeriodArgs> kAtr{"atr", bar_params<BarPeriodArgs>(), req(&BarPeriodArgs::period, "period")};
const ArgTable<BollingerArgs> kBollinger{"bollinger_bands", req(&BollingerArgs::data, "data"),
                                         opt(&BollingerArgs::period, "period"),
                                         opt(&BollingerArgs::std_dev, "std_dev")};
const ArgTable<BarPeriodArgs> kAdx{"adx", bar_params<BarPeriodArgs>(), req(&BarPeriodArgs::period, "period")};
// vwap takes four required arrays and no period.
const ArgTable<VwapArgs> kVwap{"vwap", bar_params<VwapArgs>(), req(&VwapArgs::volume, "volume")};
const ArgTable<SupertrendArgs> kSupertrend{"supertrend", bar_params<SupertrendArgs>(),
                                           opt(&SupertrendArgs::period, "period"),
                                           opt(&SupertrendArgs::multiplier, "multiplier")};

// value_or_raise turns an engine error into ValueError with exactly its message; sma and ema ask
// the engine for a tw::Series result type explicitly.
PyObject* sma(const SeriesArgs& a) { return arrays(value_or_raise(tw::sma_series<tw::Series>(read(a.data), a.period))); }
PyObject* ema(const SeriesArgs& a) { return arrays(value_or_raise(tw::ema_series<tw::Series>(read(a.data), a.period))); }
PyObject* rsi(const SeriesArgs& a) { return arrays(value_or_raise(tw::rsi(read(a.data), a.period))); }
PyObject* rolling_min(const SeriesArgs& a) { return arrays(value_or_raise(tw::rolling_min(read(a.data), a.period))); }
PyObject* rolling_max(const SeriesArgs& a) { return arrays(value_or_raise(tw::rolling_max(read(a.data), a.period))); }

// `a` binds to its tw::MacdPeriods base, carrying the three periods without copying them out.
PyObject* macd(const MacdArgs& a) {
    tw::MacdSeries r = value_or_raise(tw::macd(read(a.data), a));
    return arrays(std::move(r.line), std::move(r.signal), std::move(r.histogram));
}

PyObject* stochastic(const StochasticArgs& a) {
    // The three reads run in declaration order, so when more than one array is refused, the error
    // names high before low before close.
    const auto high = read(a.high), low = read(a.low), close = read(a.close);
    // Returns the tuple (k, d).
    tw::StochasticSeries r = value_or_raise(tw::stochastic(high, low, close, a));
    return arrays(std::move(r.k), std::move(r.d));
}

// One array out, so a bare float64 array rather than a tuple.
PyObject* atr(const BarPeriodArgs& a) {
    const auto high = read(a.high), low = read(a.low), close = read(a.close);
    return arrays(value_or_raise(tw::atr_series<tw::Series>(high, low, close, a.period)));
}

PyObject* bollinger_bands(const BollingerArgs& a) {
    tw::BollingerSeries r = value_or_raise(tw::bollinger_bands(read(a.data), a));
    // The tuple's order is upper, middle, lower.
    return arrays(std::move(r.upper), std::move(r.middle), std::move(r.lower));
}

PyObject* adx(const BarPeriodArgs& a) {
    const auto high = read(a.high), low = read(a.low), close = read(a.close);
    return arrays(value_or_raise(tw::adx(high, low, close, a.period)));
}

PyObject* vwap(const VwapArgs& a) {
    // The volume array is read last, after the three price arrays.
    const auto high = read(a.high), low = read(a.low), close = read(a.close), volume = read(a.volume);
    return arrays(value_or_raise(tw::vwap(high, low, close, volume)));
}

PyObject* supertrend(const SupertrendArgs& a) {
    const auto high = read(a.high), low = read(a.low), close = read(a.close);
    tw::SupertrendSeries r = value_or_raise(tw::supertrend(high, low, close, a));
    // Returns (supertrend, direction) as a tuple.
    return arrays(std::move(r.supertrend), std::move(r.direction));
}

// ---------------------------------------------------------------------------------------------
// Tick features and signals

struct ReturnWindowArgs {
    // `window_seconds` is optional in its table, so 60.0 is used when it is omitted.
    I64Array timestamps_ns;
    F64Array ltp;
    double window_seconds = 60.0;
};
struct RealizedVolArgs {
    I64Array timestamps_ns;
    F64Array ltp;
    // Same inputs as ReturnWindowArgs, with a 300-second default window.
    double window_seconds = 300.0;
};
// Both bounds are required by the table; the zeros are only initial values.
struct OiPositionArgs {
    F64Array oi;
    double oi_day_high = 0.0;
    double oi_day_low = 0.0;
};
struct TickVelocityArgs {
    I64Array timestamps_ns;
    double window_seconds = 60.0;
};
// The five optional gates come from tw::TickEntryGates, whose defaults apply when omitted; `a` is
// passed as those gates.
struct TickEntryArgs : tw::TickEntryGates {
    F64Array spread_pct, bsi_delta, return_1m;
};
struct TickExitArgs {
    I64Array timestamps_ns;
    // Optional; by the function's doc, 0 disables the exit so every tick comes back False.
    int64_t eod_exit_time_ns = 0;
};
struct SpreadArgs {
    F64Array bid, ask;
};
struct ImbalanceArgs {
    F64Array buy_qty_cumulative, sell_qty_cumulative;
};

// Tick functions take timestamps as int64 nanoseconds, with the value array after them.
const ArgTable<ReturnWindowArgs> kReturnWindow{"return_window", req(&ReturnWindowArgs::timestamps_ns, "timestamps_ns"),
                                               req(&ReturnWindowArgs::ltp, "ltp"),
                                               opt(&ReturnWindowArgs::window_seconds, "window_seconds")};
const ArgTable<RealizedVolArgs> kRealizedVol{"realized_vol_rolling",
                                             req(&RealizedVolArgs::timestamps_ns, "timestamps_ns"),
                                             req(&RealizedVolArgs::ltp, "ltp"),
                                             opt(&RealizedVolArgs::window_seconds, "window_seconds")};
const ArgTable<OiPositionArgs> kOiPosition{"oi_position_pct", req(&OiPositionArgs::oi, "oi"),
                                           req(&OiPositionArgs::oi_day_high, "oi_day_high"),
                                           req(&OiPositionArgs::oi_day_low, "oi_day_low")};
const ArgTable<TickVelocityArgs> kTickVelocity{"tick_velocity", req(&TickVelocityArgs::timestamps_ns, "timestamps_ns"),
                                               opt(&TickVelocityArgs::window_seconds, "window_seconds")};
// Three required arrays, then the five gates in the positional order given here.
const ArgTable<TickEntryArgs> kTickEntry{
    "compute_tick_entry_signals",
    req(&TickEntryArgs::spread_pct, "spread_pct"),
    req(&TickEntryArgs::bsi_delta, "bsi_delta"),
    req(&TickEntryArgs::return_1m, "return_1m"),
    opt(&TickEntryArgs::spread_pct_max, "spread_pct_max"),
    opt(&TickEntryArgs::bsi_min, "bsi_min"),
    opt(&TickEntryArgs::return_1m_min_abs, "return_1m_min_abs"),
    opt(&TickEntryArgs::return_direction, "return_direction"),
    opt(&TickEntryArgs::cooldown_ticks, "cooldown_ticks"),
};
const ArgTable<TickExitArgs> kTickExit{"compute_tick_exit_signals", req(&TickExitArgs::timestamps_ns, "timestamps_ns"),
                                       opt(&TickExitArgs::eod_exit_time_ns, "eod_exit_time_ns")};
const ArgTable<SpreadArgs> kSpread{"tick_spread_pct", req(&SpreadArgs::bid, "bid"), req(&SpreadArgs::ask, "ask")};
const ArgTable<ImbalanceArgs> kImbalance{"buy_sell_imbalance_delta",
                                         req(&ImbalanceArgs::buy_qty_cumulative, "buy_qty_cumulative"),
                                         req(&ImbalanceArgs::sell_qty_cumulative, "sell_qty_cumulative")};

PyObject* return_window(const ReturnWindowArgs& a) {
    const auto ts = read(a.timestamps_ns);
    const auto ltp = read(a.ltp);
    // The tick functions return one array each, so they call the array builders directly instead
    // of `arrays`.
    return vec_to_array_f64(value_or_raise(tw::return_window(ts, ltp, a.window_seconds)));
}
PyObject* realized_vol_rolling(const RealizedVolArgs& a) {
    const auto ts = read(a.timestamps_ns);
    const auto ltp = read(a.ltp);
    return vec_to_array_f64(value_or_raise(tw::realized_vol_rolling(ts, ltp, a.window_seconds)));
}
PyObject* oi_position_pct(const OiPositionArgs& a) {
    // Passed straight to the array builder: the engine returns a plain vector here, so no engine
    // error is raised.
    return vec_to_array_f64(tw::oi_position_pct(read(a.oi), a.oi_day_high, a.oi_day_low));
}
PyObject* tick_velocity(const TickVelocityArgs& a) {
    return vec_to_array_f64(tw::tick_velocity(read(a.timestamps_ns), a.window_seconds));
}
PyObject* compute_tick_entry_signals(const TickEntryArgs& a) {
    const auto spread = read(a.spread_pct), bsi = read(a.bsi_delta), ret = read(a.return_1m);
    // Returns a boolean array, one flag per tick.
    return vec_to_array_bool(tw::compute_tick_entry_signals(spread, bsi, ret, a));
}
PyObject* compute_tick_exit_signals(const TickExitArgs& a) {
    return vec_to_array_bool(tw::compute_tick_exit_signals(read(a.timestamps_ns), a.eod_exit_time_ns));
}
PyObject* tick_spread_pct(const SpreadArgs& a) {
    const auto bid = read(a.bid), ask = read(a.ask);
    return vec_to_array_f64(tw::tick_spread_pct(bid, ask));
}
PyObject* buy_sell_imbalance_delta(const ImbalanceArgs& a) {
    const auto buy = read(a.buy_qty_cumulative), sell = read(a.sell_qty_cumulative);
    // Only this tick function, return_window and realized_vol_rolling can fail in the engine;
    // their errors become ValueError.
    return vec_to_array_f64(value_or_raise(tw::buy_sell_imbalance_delta(buy, sell)));
}

constexpr const char* kReturnWindowDoc =
    "Per-tick lookback return over a time window.\n\ntimestamps_ns: nanoseconds-since-epoch for each tick.\n"
    "Returns NaN for ticks without sufficient history.";
constexpr const char* kRealizedVolDoc =
    "Rolling realized volatility proxy: stddev of log-returns over a time window (as %).\n"
    "Returns NaN for ticks without at least 2 data points in the window.";
constexpr const char* kOiPositionDoc =
    "Per-tick OI position within the day's high/low range: [0, 100].\nReturns NaN where oi_day_high <= oi_day_low.";
constexpr const char* kTickVelocityDoc = "Rolling tick velocity: ticks per minute over the preceding window_seconds.";
constexpr const char* kTickEntryDoc =
    "Compute tick momentum entry signals from per-tick feature arrays.\n"
    "\n"
    "All input arrays must have the same length N. Returns a bool array of length N\n"
    "where True indicates a valid entry tick (all gates passed, not in cooldown).\n"
    "\n"
    "Gates (each can be disabled by setting threshold to 0.0):\n"
    "  - spread_pct[i] <= spread_pct_max\n"
    "  - bsi_delta[i] >= bsi_min  (0.0 = disabled)\n"
    "  - |return_1m[i]| >= return_1m_min_abs  (0.0 = disabled; NaN always fails)\n"
    "  - cooldown_ticks between consecutive entries\n"
    "\n"
    "return_direction: +1 for long (needs positive return_1m), -1 for short.";
constexpr const char* kTickExitDoc =
    "Compute time-based exit signals (EOD / session-end).\n"
    "\n"
    "Sets exit[i] = True for every tick with timestamp >= eod_exit_time_ns.\n"
    "Set eod_exit_time_ns = 0 to disable (returns all False).\n"
    "\n"
    "timestamps_ns: nanoseconds-since-epoch for each tick (int64 array).";
constexpr const char* kSpreadDoc =
    "Per-tick bid/ask spread as percentage of mid price.\nReturns 0.0 where both bid and ask are zero.";
constexpr const char* kImbalanceDoc =
    "Per-tick delta BSI from the feed's cumulative session totals.\n"
    "\n"
    "buy_qty_cumulative / sell_qty_cumulative must be the raw cumulative running sums\n"
    "from the feed (NOT already-converted deltas). Returns [0, 1] per tick; 0.5 = neutral.";

// Runs during static initialization. register_function always returns true, so the && chain never
// short-circuits and every function is registered; the registry is keyed by name, so this order
// does not set the module's order.
const bool registered_functions = register_function(function<&compute_tick_entry_signals, kTickEntry>(kTickEntryDoc)) &&
                                  register_function(function<&compute_tick_exit_signals, kTickExit>(kTickExitDoc)) &&
                                  register_function(function<&tick_spread_pct, kSpread>(kSpreadDoc)) &&
                                  register_function(function<&buy_sell_imbalance_delta, kImbalance>(kImbalanceDoc)) &&
                                  register_function(function<&return_window, kReturnWindow>(kReturnWindowDoc)) &&
                                  register_function(function<&realized_vol_rolling, kRealizedVol>(kRealizedVolDoc)) &&
                                  register_function(function<&oi_position_pct, kOiPosition>(kOiPositionDoc)) &&
                                  register_function(function<&tick_velocity, kTickVelocity>(kTickVelocityDoc)) &&
                                  register_function(function<&sma, kSma>("Simple Moving Average.")) &&
                                  register_function(function<&ema, kEma>("Exponential Moving Average.")) &&
                                  register_function(function<&rsi, kRsi>("Relative Strength Index.")) &&
                                  register_function(function<&macd, kMacd>("MACD indicator.")) &&
                                  register_function(function<&stochastic, kStochastic>("Stochastic oscillator.")) &&
                                  register_function(function<&atr, kAtr>("Average True Range.")) &&
                                  register_function(function<&bollinger_bands, kBollinger>("Bollinger Bands.")) &&
                                  register_function(function<&adx, kAdx>("Average Directional Index.")) &&
                                  register_function(function<&vwap, kVwap>("Volume Weighted Average Price.")) &&
                                  register_function(function<&supertrend, kSupertrend>("Supertrend indicator.")) &&
                                  register_function(function<&rolling_min, kRollingMin>("Rolling minimum (Lowest Low Value).")) &&
                                  register_function(function<&rolling_max, kRollingMax>("Rolling maximum (Highest High Value)."));

// ---------------------------------------------------------------------------------------------
// The streaming Indicator

using tw::Indicator;
using Period = tw::IndicatorPeriod;

// The streaming tables reuse names such as sma, ema, rsi, atr and macd; they serve the Indicator's
// static methods, are never registered as functions, and so do not collide with the array
// functions above.
const ArgTable<Period> kIndSma{"sma", req(&Period::period, "period")};
const ArgTable<Period> kIndEma{"ema", req(&Period::period, "period")};
const ArgTable<Period> kIndWilderMa{"wilder_ma", req(&Period::period, "period")};
const ArgTable<Period> kIndWma{"wma", req(&Period::period, "period")};
const ArgTable<Period> kIndRoc{"roc", req(&Period::period, "period")};
const ArgTable<Period> kIndStddev{"stddev", req(&Period::period, "period")};
const ArgTable<Period> kIndRsi{"rsi", req(&Period::period, "period")};
const ArgTable<Period> kIndAtr{"atr", req(&Period::period, "period")};
const ArgTable<Period> kIndDonchian{"donchian", req(&Period::period, "period")};
// `period` is required and `k` optional, keeping the default from tw::BollingerSettings.
const ArgTable<tw::BollingerSettings> kIndBollinger{"bollinger", req(&tw::BollingerSettings::period, "period"),
                                                    opt(&tw::BollingerSettings::k, "k")};
// All three MACD periods are optional, so `Indicator.macd()` with no arguments uses the settings'
// defaults.
const ArgTable<tw::MacdSettings> kIndMacd{"macd", opt(&tw::MacdSettings::fast, "fast"),
                                          opt(&tw::MacdSettings::slow, "slow"), opt(&tw::MacdSettings::signal, "signal")};

struct UpdateBarArgs {
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
};
// The first parameter's Python keyword is `_open`, not `open`; a call passing `open=` by keyword
// is refused.
const ArgTable<UpdateBarArgs> kUpdateBar{"update_bar", req(&UpdateBarArgs::open, "_open"),
                                         req(&UpdateBarArgs::high, "high"), req(&UpdateBarArgs::low, "low"),
                                         req(&UpdateBarArgs::close, "close")};
// `reset` takes no arguments beyond the instance.
const ArgTable<NoArgs> kReset{"reset"};

// None while warming up; a float, or a tuple for the channel and band kinds.
PyObject* value_to_py(const std::optional<tw::IndicatorValue>& v) {
    // An alternative other than double, Pair or Triple would make std::get throw
    // std::bad_variant_access, which `guard` reports as EngineFailure.
    if (!v) return py_none();
    if (const double* x = std::get_if<double>(&*v)) return py_f64(*x);
    if (const tw::Pair* p = std::get_if<tw::Pair>(&*v)) return py_tuple((*p)[0], (*p)[1]);
    const tw::Triple& t = std::get<tw::Triple>(*v);
    return py_tuple(t[0], t[1], t[2]);
}

PyObject* update_bar(Indicator& ind, const UpdateBarArgs& a) {
    // Feeds the bar, then converts the value returned by the update: None while warming up.
    return value_to_py(ind.update_bar(a.open, a.high, a.low, a.close));
}
void reset(Indicator& ind) { ind.reset(); }
PyObject* value(const Indicator& ind) { return value_to_py(ind.value()); }
bool initialized(const Indicator& ind) { return ind.initialized(); }
const char* kind(const Indicator& ind) { return ind.kind(); }
// For a kind string k the text is `Indicator(kind=k)`, with no quotes around k.
std::string indicator_repr(const Indicator& ind) { return std::string("Indicator(kind=") + ind.kind() + ")"; }

}  // namespace

// The table is a function-local static, built on the first call and kept for the process. With
// `no_constructor`, instances come from the static methods, which build the engine's Indicator
// from the converted argument struct.
const ClassDef<Indicator>& PyClass<Indicator>::def() {
    static const ClassDef<Indicator> d{
        "Streaming indicator with batch-identical values.",
        no_constructor,
        {
            static_method<&Indicator::sma, kIndSma>(""),
            static_method<&Indicator::ema, kIndEma>(""),
            static_method<&Indicator::wilder_ma, kIndWilderMa>("Wilder-smoothed moving average (alpha = 1/period)."),
            static_method<&Indicator::wma, kIndWma>(""),
            static_method<&Indicator::roc, kIndRoc>("Rate of change over `period` bars, in percent."),
            static_method<&Indicator::stddev, kIndStddev>("Rolling population standard deviation."),
            static_method<&Indicator::rsi, kIndRsi>(""),
            static_method<&Indicator::atr, kIndAtr>(""),
            static_method<&Indicator::donchian, kIndDonchian>(
                "Highest-high / lowest-low channel; value is `(upper, lower)`."),
            static_method<&Indicator::bollinger, kIndBollinger>("Bollinger bands; value is `(middle, upper, lower)`."),
            static_method<&Indicator::macd, kIndMacd>("MACD; value is `(macd, signal, histogram)`."),
            method<&update_bar, kUpdateBar>(
                "Feed one bar. Price-series cores consume the close; bar cores (atr,\n"
                "donchian) consume high/low/close. Returns the new value, if warm."),
            method<&reset, kReset>("Forget all state."),
        },
        {
            computed(&value, "value", "Latest value (`None` during warmup)."),
            computed(&initialized, "initialized", "Whether the warmup period has completed."),
            computed(&kind, "kind"),
        },
        &indicator_repr};
    // The reference stays valid because the table lives for the process.
    return d;
}

namespace {
// Registers the class under PyClass<Indicator>::name during static initialization; the module body
// later looks it up by that name.
const bool registered_indicator = register_class<Indicator>();
}  // namespace

}  // namespace twpy

// Python face of the run configuration: BacktestConfig, InstrumentConfig, StopConfig, TargetConfig.
#include "core/config.hpp"
#include "python/classes.hpp"
#include "python/frame.hpp"
#include "python/converters.hpp"

namespace twpy {
namespace {

using tw::BacktestConfig;
using tw::InstrumentConfig;
using tw::StopConfig;
using tw::StopRule;
using tw::TargetConfig;
using tw::TargetRule;

// Plain fields: one getter and one setter per member, converting as the constructor does.
// Setter errors are not prefixed with a parameter name.
template <class C, class F>
C class_of(F C::*);
template <class C, class F>
F field_type_of(F C::*);
template <auto M>
using ClassOf = decltype(class_of(M));
template <auto M>
using FieldOf = decltype(field_type_of(M));

PyObject* to_py(double v) { return py_f64(v); }
PyObject* to_py(bool v) { return py_bool(v); }
PyObject* to_py(int64_t v) { return py_i64(v); }
PyObject* to_py(uint64_t v) { return py_u64(v); }
PyObject* to_py(uint32_t v) { return py_u64(v); }
PyObject* to_py(const std::string& v) { return py_str(v); }
template <class U>
PyObject* to_py(const std::optional<U>& v) {
    return v ? to_py(*v) : py_none();
}

template <class F>
struct FromPy {
    static F from(PyObject* o) { return Convert<F>::from(o); }
};
template <class U>
struct FromPy<std::optional<U>> {
    static std::optional<U> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Convert<U>::from(o);
    }
};

template <auto M>
PyObject* get_member(const ClassOf<M>& v) {
    return to_py(v.*M);
}
template <auto M>
void set_member(ClassOf<M>& v, PyObject* o) {
    auto converted = FromPy<FieldOf<M>>::from(o);
    v.*M = std::move(converted);
}
template <auto M>
Property<ClassOf<M>> field(const char* name, const char* doc = nullptr) {
    return {name, &get_member<M>, &set_member<M>, doc};
}
template <auto M>
Property<ClassOf<M>> read_only(const char* name, const char* doc = nullptr) {
    return {name, &get_member<M>, nullptr, doc};
}

// ---------------------------------------------------------------------------------------------
// BacktestConfig

const Signature kBacktestConfigSig{
    "__new__",
    {{"initial_capital", "100000.0"},
     {"fees", "0.001"},
     {"slippage", "0.0"},
     {"upon_bar_close", "True"},
     {"apply_slippage", "True"},
     {"periods_per_year", "None"},
     {"risk_free_rate", "0.0"},
     {"session_minutes", "None"},
     {"fee_segment", "None"},
     {"max_positions", "None"},
     {"max_drawdown_pct", "None"},
     {"legacy_annualization", "False"},
     {"fill_prob_limit", "1.0"},
     {"fill_prob_slippage", "0.0"},
     {"fill_seed", "0"},
     {"bar_path_adaptive", "False"},
     {"queue_fill_model", "False"},
     {"partial_fills", "False"},
     {"order_latency_ns", "0"},
     {"session_tz_offset_ns", "0"},
     {"limit_slippage", "0.0"},
     {"liquidate_on_margin_call", "False"},
     {"squareoff_time", "None"},
     {"fill_timing", "None"}}};

BacktestConfig construct_backtest_config(Args& a) {
    BacktestConfig c;
    // Every argument is converted in parameter order before either text is read, so a wrong type
    // anywhere is reported first.
    c.initial_capital = a.get<double>(0, c.initial_capital);
    c.fees = a.get<double>(1, c.fees);
    c.slippage = a.get<double>(2, c.slippage);
    c.upon_bar_close = a.get<bool>(3, c.upon_bar_close);
    c.apply_slippage = a.get<bool>(4, c.apply_slippage);
    c.periods_per_year = a.opt<double>(5);
    c.risk_free_rate = a.get<double>(6, c.risk_free_rate);
    c.session_minutes = a.opt<double>(7);
    c.fee_segment = a.opt<std::string>(8);
    c.max_positions = a.opt<uint64_t>(9);
    c.max_drawdown_pct = a.opt<double>(10);
    c.legacy_annualization = a.get<bool>(11, c.legacy_annualization);
    c.fill_prob_limit = a.get<double>(12, c.fill_prob_limit);
    c.fill_prob_slippage = a.get<double>(13, c.fill_prob_slippage);
    c.fill_seed = a.get<uint64_t>(14, c.fill_seed);
    c.bar_path_adaptive = a.get<bool>(15, c.bar_path_adaptive);
    c.queue_fill_model = a.get<bool>(16, c.queue_fill_model);
    c.partial_fills = a.get<bool>(17, c.partial_fills);
    c.order_latency_ns = a.get<int64_t>(18, c.order_latency_ns);
    c.session_tz_offset_ns = a.get<int64_t>(19, c.session_tz_offset_ns);
    c.limit_slippage = a.get<double>(20, c.limit_slippage);
    c.liquidate_on_margin_call = a.get<bool>(21, c.liquidate_on_margin_call);
    const std::optional<std::string> squareoff = a.opt<std::string>(22);
    const std::optional<std::string> timing = a.opt<std::string>(23);
    if (squareoff) c.squareoff_time_minutes = value_or_raise(tw::parse_squareoff_time(*squareoff));
    if (timing) c.fill_timing = value_or_raise(tw::parse_fill_timing(*timing));
    return c;
}

PyObject* get_fill_timing(const BacktestConfig& c) {
    if (!c.fill_timing) return py_none();
    return py_str(tw::fill_timing_name(*c.fill_timing));
}

// The six rule setters, shared in shape by BacktestConfig (run rules) and InstrumentConfig
// (per-instrument overrides).
const Signature kSetFixedStopSig{"set_fixed_stop", {{"percent"}}};
const Signature kSetAtrStopSig{"set_atr_stop", {{"multiplier"}, {"period"}}};
const Signature kSetTrailingStopSig{"set_trailing_stop", {{"percent"}}};
const Signature kSetFixedTargetSig{"set_fixed_target", {{"percent"}}};
const Signature kSetAtrTargetSig{"set_atr_target", {{"multiplier"}, {"period"}}};
const Signature kSetRiskRewardTargetSig{"set_risk_reward_target", {{"ratio"}}};

StopRule& stop_slot(BacktestConfig& c) { return c.stop_rule; }
TargetRule& target_slot(BacktestConfig& c) { return c.target_rule; }
StopRule& stop_slot(InstrumentConfig& c) { return c.stop_override.emplace(); }
TargetRule& target_slot(InstrumentConfig& c) { return c.target_override.emplace(); }

template <class T>
PyObject* set_fixed_stop(T& c, Args& a) {
    const double percent = a.get<double>(0);
    stop_slot(c) = StopRule::Fixed{percent};
    return py_none();
}
template <class T>
PyObject* set_atr_stop(T& c, Args& a) {
    const double multiplier = a.get<double>(0);
    const uint64_t period = a.get<uint64_t>(1);
    stop_slot(c) = StopRule::Atr{multiplier, period};
    return py_none();
}
template <class T>
PyObject* set_trailing_stop(T& c, Args& a) {
    const double percent = a.get<double>(0);
    stop_slot(c) = StopRule::Trailing{percent};
    return py_none();
}
template <class T>
PyObject* set_fixed_target(T& c, Args& a) {
    const double percent = a.get<double>(0);
    target_slot(c) = TargetRule::Fixed{percent};
    return py_none();
}
template <class T>
PyObject* set_atr_target(T& c, Args& a) {
    const double multiplier = a.get<double>(0);
    const uint64_t period = a.get<uint64_t>(1);
    target_slot(c) = TargetRule::Atr{multiplier, period};
    return py_none();
}
template <class T>
PyObject* set_risk_reward_target(T& c, Args& a) {
    const double ratio = a.get<double>(0);
    target_slot(c) = TargetRule::RiskReward{ratio};
    return py_none();
}

// Both classes carry the same six methods; only the doc texts differ.
template <class T>
std::vector<MethodDef> rule_setters(const char* suffix_stop_fixed, const char* atr_stop,
                                    const char* trailing_stop, const char* fixed_target,
                                    const char* atr_target, const char* rr_target) {
    return {
        {"set_fixed_stop", &write_method<T, kSetFixedStopSig, &set_fixed_stop<T>>, &kSetFixedStopSig,
         suffix_stop_fixed},
        {"set_atr_stop", &write_method<T, kSetAtrStopSig, &set_atr_stop<T>>, &kSetAtrStopSig, atr_stop},
        {"set_trailing_stop", &write_method<T, kSetTrailingStopSig, &set_trailing_stop<T>>,
         &kSetTrailingStopSig, trailing_stop},
        {"set_fixed_target", &write_method<T, kSetFixedTargetSig, &set_fixed_target<T>>,
         &kSetFixedTargetSig, fixed_target},
        {"set_atr_target", &write_method<T, kSetAtrTargetSig, &set_atr_target<T>>, &kSetAtrTargetSig,
         atr_target},
        {"set_risk_reward_target", &write_method<T, kSetRiskRewardTargetSig, &set_risk_reward_target<T>>,
         &kSetRiskRewardTargetSig, rr_target},
    };
}

}  // namespace

const ClassDef<BacktestConfig>& PyClass<BacktestConfig>::def() {
    static const ClassDef<BacktestConfig> d{
        "BacktestConfig",
        "Python-exposed backtest configuration.",
        &kBacktestConfigSig,
        &construct_backtest_config,
        rule_setters<BacktestConfig>("Set fixed percentage stop-loss.", "Set ATR-based stop-loss.",
                                     "Set trailing stop-loss.", "Set fixed percentage take-profit.",
                                     "Set ATR-based take-profit.", "Set risk-reward based take-profit."),
        {
            field<&BacktestConfig::initial_capital>("initial_capital"),
            field<&BacktestConfig::fees>("fees"),
            field<&BacktestConfig::slippage>("slippage"),
            field<&BacktestConfig::upon_bar_close>(
                "upon_bar_close",
                "Deprecated in favor of `fill_timing`: `True` maps to\n`\"same_bar_close\"`, `False` to "
                "`\"next_bar_open\"`. An explicit\n`fill_timing` wins over this flag."),
            field<&BacktestConfig::apply_slippage>(
                "apply_slippage", "Whether `slippage` is applied to fills. Ignored entirely before 0.5.0."),
            field<&BacktestConfig::periods_per_year>(
                "periods_per_year", "Explicit annualization factor; `None` infers it from bar spacing."),
            field<&BacktestConfig::risk_free_rate>("risk_free_rate", "Annual risk-free rate as a fraction."),
            field<&BacktestConfig::session_minutes>(
                "session_minutes",
                "Trading minutes per session for intraday annualization.\n\nNSE equity 375, MCX 870, CDS "
                "480. `0` marks a 24x7 market.\n`None` defaults to NSE."),
            field<&BacktestConfig::fee_segment>(
                "fee_segment",
                "Itemized Indian cost segment, e.g. \"NSE\", \"NFO-OPT\", \"MCX-FUT\".\n\nWhen set, the "
                "engine charges the real regulatory schedule instead of\nthe flat `fees` fraction, and "
                "reports the breakdown per trade."),
            field<&BacktestConfig::max_positions>("max_positions",
                                                  "Maximum concurrent open positions. `None` is unlimited."),
            field<&BacktestConfig::max_drawdown_pct>(
                "max_drawdown_pct", "Drawdown percent that halts new entries. `None` disables."),
            field<&BacktestConfig::legacy_annualization>("legacy_annualization",
                                                         "Reproduce pre-0.5.0 annualization constants."),
            field<&BacktestConfig::fill_prob_limit>(
                "fill_prob_limit", "Probability a marketable resting limit order fills (1.0 = always)."),
            field<&BacktestConfig::fill_prob_slippage>(
                "fill_prob_slippage", "Probability a stop/market fill slips one tick against the trader."),
            field<&BacktestConfig::queue_fill_model>(
                "queue_fill_model", "Fill resting limits from observed queue position (needs depth data)."),
            field<&BacktestConfig::partial_fills>(
                "partial_fills", "Fill typed orders across prints on the tick path (partial fills)."),
            field<&BacktestConfig::order_latency_ns>(
                "order_latency_ns", "Order-entry latency on the tick path (ns); 0 = same-print."),
            field<&BacktestConfig::session_tz_offset_ns>(
                "session_tz_offset_ns", "Offset for the trading date DAY orders expire on (0 = UTC)."),
            read_only<&BacktestConfig::squareoff_time_minutes>(
                "squareoff_time_minutes",
                "Squareoff time as minutes from local midnight; `None` disables.\n\nSet through the "
                "`squareoff_time` \"HH:MM\" argument, not directly."),
            field<&BacktestConfig::limit_slippage>(
                "limit_slippage", "Adverse adjustment on limit fills, as a fraction of the limit price."),
            field<&BacktestConfig::liquidate_on_margin_call>(
                "liquidate_on_margin_call",
                "Force-close positions on a margin call instead of only halting entries."),
            field<&BacktestConfig::fill_seed>("fill_seed", "Seed for the stochastic-fill RNG."),
            field<&BacktestConfig::bar_path_adaptive>(
                "bar_path_adaptive",
                "Infer intra-bar high/low order from candle geometry on stop/target\nconflicts; false keeps "
                "the legacy stop-first assumption."),
            Property<BacktestConfig>{"fill_timing", &get_fill_timing, nullptr,
                                     "The execution-timing policy, or `None` when it derives from the\n"
                                     "deprecated `upon_bar_close` flag."},
        },
        nullptr,
        nullptr};
    return d;
}

// ---------------------------------------------------------------------------------------------
// InstrumentConfig

namespace {

const Signature kInstrumentConfigSig{
    "__new__", {{"lot_size", "None"}, {"alloted_capital", "None"}, {"existing_qty", "None"}, {"avg_price", "None"}}};

InstrumentConfig construct_instrument_config(Args& a) {
    InstrumentConfig c;
    c.lot_size = a.opt<double>(0);
    c.alloted_capital = a.opt<double>(1);
    c.existing_qty = a.opt<double>(2);
    c.avg_price = a.opt<double>(3);
    return c;
}

PyObject* instrument_config_repr(const InstrumentConfig& c) { return py_str(tw::instrument_config_repr(c)); }

}  // namespace

const ClassDef<InstrumentConfig>& PyClass<InstrumentConfig>::def() {
    static const ClassDef<InstrumentConfig> d{
        "InstrumentConfig",
        "Python-exposed per-instrument configuration.",
        &kInstrumentConfigSig,
        &construct_instrument_config,
        rule_setters<InstrumentConfig>(
            "Set fixed percentage stop-loss override.", "Set ATR-based stop-loss override.",
            "Set trailing stop-loss override.", "Set fixed percentage take-profit override.",
            "Set ATR-based take-profit override.", "Set risk-reward based take-profit override."),
        {
            field<&InstrumentConfig::lot_size>("lot_size"),
            field<&InstrumentConfig::alloted_capital>("alloted_capital"),
            field<&InstrumentConfig::existing_qty>("existing_qty"),
            field<&InstrumentConfig::avg_price>("avg_price"),
        },
        &instrument_config_repr,
        nullptr};
    return d;
}

// ---------------------------------------------------------------------------------------------
// StopConfig and TargetConfig

namespace {

const Signature kNoArgsSig{"__new__", {}};
const Signature kFixedSig{"fixed", {{"percent"}}};
const Signature kAtrSig{"atr", {{"multiplier"}, {"period"}}};
const Signature kTrailingSig{"trailing", {{"percent"}}};
const Signature kRiskRewardSig{"risk_reward", {{"ratio"}}};

StopConfig construct_stop_config(Args&) { return StopConfig{}; }
TargetConfig construct_target_config(Args&) { return TargetConfig{}; }

PyObject* stop_fixed(Args& a) { return new_object(StopConfig::fixed(a.get<double>(0))); }
PyObject* stop_atr(Args& a) {
    const double multiplier = a.get<double>(0);
    const uint64_t period = a.get<uint64_t>(1);
    return new_object(StopConfig::atr(multiplier, period));
}
PyObject* stop_trailing(Args& a) { return new_object(StopConfig::trailing(a.get<double>(0))); }

PyObject* target_fixed(Args& a) { return new_object(TargetConfig::fixed(a.get<double>(0))); }
PyObject* target_atr(Args& a) {
    const double multiplier = a.get<double>(0);
    const uint64_t period = a.get<uint64_t>(1);
    return new_object(TargetConfig::atr(multiplier, period));
}
PyObject* target_risk_reward(Args& a) { return new_object(TargetConfig::risk_reward(a.get<double>(0))); }

}  // namespace

const ClassDef<StopConfig>& PyClass<StopConfig>::def() {
    static const ClassDef<StopConfig> d{
        "StopConfig",
        "Python-exposed stop configuration.",
        &kNoArgsSig,
        &construct_stop_config,
        {
            {"fixed", &static_method<StopConfig, kFixedSig, &stop_fixed>, &kFixedSig, "", true},
            {"atr", &static_method<StopConfig, kAtrSig, &stop_atr>, &kAtrSig, "", true},
            {"trailing", &static_method<StopConfig, kTrailingSig, &stop_trailing>, &kTrailingSig, "", true},
        },
        {
            field<&StopConfig::stop_type>("stop_type"),
            field<&StopConfig::percent>("percent"),
            field<&StopConfig::multiplier>("multiplier"),
            field<&StopConfig::period>("period"),
        },
        nullptr,
        nullptr};
    return d;
}

const ClassDef<TargetConfig>& PyClass<TargetConfig>::def() {
    static const ClassDef<TargetConfig> d{
        "TargetConfig",
        "Python-exposed target configuration.",
        &kNoArgsSig,
        &construct_target_config,
        {
            {"fixed", &static_method<TargetConfig, kFixedSig, &target_fixed>, &kFixedSig, "", true},
            {"atr", &static_method<TargetConfig, kAtrSig, &target_atr>, &kAtrSig, "", true},
            {"risk_reward", &static_method<TargetConfig, kRiskRewardSig, &target_risk_reward>, &kRiskRewardSig,
             "", true},
        },
        {
            field<&TargetConfig::target_type>("target_type"),
            field<&TargetConfig::percent>("percent"),
            field<&TargetConfig::multiplier>("multiplier"),
            field<&TargetConfig::period>("period"),
            field<&TargetConfig::ratio>("ratio"),
        },
        nullptr,
        nullptr};
    return d;
}

std::optional<std::map<std::string, tw::InstrumentConfig>> extract_instrument_configs(PyObject* o) {
    return extract_dict_of<tw::InstrumentConfig>(o, "instrument_configs");
}

static const bool registered_backtest_config = register_class<BacktestConfig>();
static const bool registered_instrument_config = register_class<InstrumentConfig>();
static const bool registered_stop_config = register_class<StopConfig>();
static const bool registered_target_config = register_class<TargetConfig>();

}  // namespace twpy

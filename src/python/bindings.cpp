// Python face of the run configuration: BacktestConfig, InstrumentConfig, StopConfig, TargetConfig.
#include <deque>

#include "core/config.hpp"
#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"

namespace twpy {
namespace {

using tw::BacktestConfig;
using tw::BacktestConfigArgs;
using tw::InstrumentConfig;
using tw::StopConfig;
using tw::TargetConfig;
namespace rule = tw::rule;

// ---------------------------------------------------------------------------------------------
// BacktestConfig

using C = BacktestConfigArgs;
const ArgTable<C> kBacktestConfigNew{
    "__new__",
    opt(&C::initial_capital, "initial_capital"),
    opt(&C::fees, "fees"),
    opt(&C::slippage, "slippage"),
    opt(&C::upon_bar_close, "upon_bar_close"),
    opt(&C::apply_slippage, "apply_slippage"),
    opt(&C::periods_per_year, "periods_per_year"),
    opt(&C::risk_free_rate, "risk_free_rate"),
    opt(&C::session_minutes, "session_minutes"),
    opt(&C::fee_segment, "fee_segment"),
    opt(&C::max_positions, "max_positions"),
    opt(&C::max_drawdown_pct, "max_drawdown_pct"),
    opt(&C::legacy_annualization, "legacy_annualization"),
    opt(&C::fill_prob_limit, "fill_prob_limit"),
    opt(&C::fill_prob_slippage, "fill_prob_slippage"),
    opt(&C::fill_seed, "fill_seed"),
    opt(&C::bar_path_adaptive, "bar_path_adaptive"),
    opt(&C::queue_fill_model, "queue_fill_model"),
    opt(&C::partial_fills, "partial_fills"),
    opt(&C::order_latency_ns, "order_latency_ns"),
    opt(&C::session_tz_offset_ns, "session_tz_offset_ns"),
    opt(&C::limit_slippage, "limit_slippage"),
    opt(&C::liquidate_on_margin_call, "liquidate_on_margin_call"),
    opt(&C::squareoff_time, "squareoff_time"),
    opt(&C::fill_timing, "fill_timing"),
};

// The stored timing's word, unresolved: None while it derives from `upon_bar_close`.
std::optional<std::string> fill_timing_word(const BacktestConfig& c) {
    if (!c.fill_timing) return std::nullopt;
    return tw::fill_timing_name(*c.fill_timing);
}

// ---------------------------------------------------------------------------------------------
// The six rule setters, alike on BacktestConfig (the run's rules) and InstrumentConfig (the
// instrument's overrides); each table's struct is the rule case it sets.

const ArgTable<rule::Fixed> kSetFixedStop{"set_fixed_stop", req(&rule::Fixed::percent, "percent")};
const ArgTable<rule::Atr> kSetAtrStop{"set_atr_stop", req(&rule::Atr::multiplier, "multiplier"),
                                      req(&rule::Atr::period, "period")};
const ArgTable<rule::Trailing> kSetTrailingStop{"set_trailing_stop", req(&rule::Trailing::percent, "percent")};
const ArgTable<rule::Fixed> kSetFixedTarget{"set_fixed_target", req(&rule::Fixed::percent, "percent")};
const ArgTable<rule::Atr> kSetAtrTarget{"set_atr_target", req(&rule::Atr::multiplier, "multiplier"),
                                        req(&rule::Atr::period, "period")};
const ArgTable<rule::RiskReward> kSetRiskRewardTarget{"set_risk_reward_target",
                                                      req(&rule::RiskReward::ratio, "ratio")};

tw::StopRule& stop_slot(BacktestConfig& c) { return c.stop_rule; }
tw::TargetRule& target_slot(BacktestConfig& c) { return c.target_rule; }
tw::StopRule& stop_slot(InstrumentConfig& c) { return c.stop_override.emplace(); }
tw::TargetRule& target_slot(InstrumentConfig& c) { return c.target_override.emplace(); }

template <class T, class Case>
void set_stop(T& c, Case& r) {
    stop_slot(c) = r;
}
template <class T, class Case>
void set_target(T& c, Case& r) {
    target_slot(c) = r;
}

// Only the doc texts differ between the two classes: "Set fixed percentage stop-loss" and so on,
// then the class's suffix.
template <class T>
std::vector<MethodDef> rule_setters(const char* suffix) {
    static std::deque<std::string> docs;  // live as long as the type
    auto doc = [&](const char* text) { return docs.emplace_back(std::string(text) + suffix).c_str(); };
    return {
        method<&set_stop<T, rule::Fixed>, kSetFixedStop>(doc("Set fixed percentage stop-loss")),
        method<&set_stop<T, rule::Atr>, kSetAtrStop>(doc("Set ATR-based stop-loss")),
        method<&set_stop<T, rule::Trailing>, kSetTrailingStop>(doc("Set trailing stop-loss")),
        method<&set_target<T, rule::Fixed>, kSetFixedTarget>(doc("Set fixed percentage take-profit")),
        method<&set_target<T, rule::Atr>, kSetAtrTarget>(doc("Set ATR-based take-profit")),
        method<&set_target<T, rule::RiskReward>, kSetRiskRewardTarget>(doc("Set risk-reward based take-profit")),
    };
}

}  // namespace

const ClassDef<BacktestConfig>& PyClass<BacktestConfig>::def() {
    using B = BacktestConfig;
    static const ClassDef<B> d{
        "Python-exposed backtest configuration.",
        constructor<&tw::make_backtest_config, kBacktestConfigNew>(),
        rule_setters<B>("."),
        {
            read_write(&B::initial_capital, "initial_capital"),
            read_write(&B::fees, "fees"),
            read_write(&B::slippage, "slippage"),
            read_write(&B::upon_bar_close, "upon_bar_close",
                       "Deprecated in favor of `fill_timing`: `True` maps to\n`\"same_bar_close\"`, `False` to "
                       "`\"next_bar_open\"`. An explicit\n`fill_timing` wins over this flag."),
            read_write(&B::apply_slippage, "apply_slippage",
                       "Whether `slippage` is applied to fills. Ignored entirely before 0.5.0."),
            read_write(&B::periods_per_year, "periods_per_year",
                       "Explicit annualization factor; `None` infers it from bar spacing."),
            read_write(&B::risk_free_rate, "risk_free_rate", "Annual risk-free rate as a fraction."),
            read_write(&B::session_minutes, "session_minutes",
                       "Trading minutes per session for intraday annualization.\n\nNSE equity 375, MCX 870, CDS "
                       "480. `0` marks a 24x7 market.\n`None` defaults to NSE."),
            read_write(&B::fee_segment, "fee_segment",
                       "Itemized Indian cost segment, e.g. \"NSE\", \"NFO-OPT\", \"MCX-FUT\".\n\nWhen set, the "
                       "engine charges the real regulatory schedule instead of\nthe flat `fees` fraction, and "
                       "reports the breakdown per trade."),
            read_write(&B::max_positions, "max_positions", "Maximum concurrent open positions. `None` is unlimited."),
            read_write(&B::max_drawdown_pct, "max_drawdown_pct",
                       "Drawdown percent that halts new entries. `None` disables."),
            read_write(&B::legacy_annualization, "legacy_annualization",
                       "Reproduce pre-0.5.0 annualization constants."),
            read_write(&B::fill_prob_limit, "fill_prob_limit",
                       "Probability a marketable resting limit order fills (1.0 = always)."),
            read_write(&B::fill_prob_slippage, "fill_prob_slippage",
                       "Probability a stop/market fill slips one tick against the trader."),
            read_write(&B::queue_fill_model, "queue_fill_model",
                       "Fill resting limits from observed queue position (needs depth data)."),
            read_write(&B::partial_fills, "partial_fills",
                       "Fill typed orders across prints on the tick path (partial fills)."),
            read_write(&B::order_latency_ns, "order_latency_ns",
                       "Order-entry latency on the tick path (ns); 0 = same-print."),
            read_write(&B::session_tz_offset_ns, "session_tz_offset_ns",
                       "Offset for the trading date DAY orders expire on (0 = UTC)."),
            read_only(&B::squareoff_time_minutes, "squareoff_time_minutes",
                      "Squareoff time as minutes from local midnight; `None` disables.\n\nSet through the "
                      "`squareoff_time` \"HH:MM\" argument, not directly."),
            read_write(&B::limit_slippage, "limit_slippage",
                       "Adverse adjustment on limit fills, as a fraction of the limit price."),
            read_write(&B::liquidate_on_margin_call, "liquidate_on_margin_call",
                       "Force-close positions on a margin call instead of only halting entries."),
            read_write(&B::fill_seed, "fill_seed", "Seed for the stochastic-fill RNG."),
            read_write(&B::bar_path_adaptive, "bar_path_adaptive",
                       "Infer intra-bar high/low order from candle geometry on stop/target\nconflicts; false keeps "
                       "the legacy stop-first assumption."),
            computed(&fill_timing_word, "fill_timing",
                     "The execution-timing policy, or `None` when it derives from the\ndeprecated `upon_bar_close` "
                     "flag."),
        }};
    return d;
}

// ---------------------------------------------------------------------------------------------
// InstrumentConfig

namespace {

// The constructor's four numbers are the first four fields; the overrides start absent.
using I = InstrumentConfig;
const ArgTable<I> kInstrumentConfigNew{"__new__", opt(&I::lot_size, "lot_size"),
                                       opt(&I::alloted_capital, "alloted_capital"),
                                       opt(&I::existing_qty, "existing_qty"), opt(&I::avg_price, "avg_price")};

InstrumentConfig new_instrument_config(const InstrumentConfig& args) { return args; }

}  // namespace

const ClassDef<InstrumentConfig>& PyClass<InstrumentConfig>::def() {
    static const ClassDef<I> d{
        "Python-exposed per-instrument configuration.",
        constructor<&new_instrument_config, kInstrumentConfigNew>(),
        rule_setters<I>(" override."),
        {
            read_write(&I::lot_size, "lot_size"),
            read_write(&I::alloted_capital, "alloted_capital"),
            read_write(&I::existing_qty, "existing_qty"),
            read_write(&I::avg_price, "avg_price"),
        },
        &tw::instrument_config_repr};
    return d;
}

// ---------------------------------------------------------------------------------------------
// StopConfig and TargetConfig: no constructor arguments; static constructors take the numbers of
// the rule case they describe.

namespace {

const ArgTable<NoArgs> kNoArgsNew{"__new__"};
const ArgTable<rule::Fixed> kFixed{"fixed", req(&rule::Fixed::percent, "percent")};
const ArgTable<rule::Atr> kAtr{"atr", req(&rule::Atr::multiplier, "multiplier"), req(&rule::Atr::period, "period")};
const ArgTable<rule::Trailing> kTrailing{"trailing", req(&rule::Trailing::percent, "percent")};
const ArgTable<rule::RiskReward> kRiskReward{"risk_reward", req(&rule::RiskReward::ratio, "ratio")};

StopConfig new_stop_config() { return {}; }
TargetConfig new_target_config() { return {}; }

}  // namespace

const ClassDef<StopConfig>& PyClass<StopConfig>::def() {
    static const ClassDef<StopConfig> d{
        "Python-exposed stop configuration.",
        constructor<&new_stop_config, kNoArgsNew>(),
        {
            static_method<&StopConfig::fixed, kFixed>(""),
            static_method<&StopConfig::atr, kAtr>(""),
            static_method<&StopConfig::trailing, kTrailing>(""),
        },
        {
            read_write(&StopConfig::stop_type, "stop_type"),
            read_write(&StopConfig::percent, "percent"),
            read_write(&StopConfig::multiplier, "multiplier"),
            read_write(&StopConfig::period, "period"),
        }};
    return d;
}

const ClassDef<TargetConfig>& PyClass<TargetConfig>::def() {
    static const ClassDef<TargetConfig> d{
        "Python-exposed target configuration.",
        constructor<&new_target_config, kNoArgsNew>(),
        {
            static_method<&TargetConfig::fixed, kFixed>(""),
            static_method<&TargetConfig::atr, kAtr>(""),
            static_method<&TargetConfig::risk_reward, kRiskReward>(""),
        },
        {
            read_write(&TargetConfig::target_type, "target_type"),
            read_write(&TargetConfig::percent, "percent"),
            read_write(&TargetConfig::multiplier, "multiplier"),
            read_write(&TargetConfig::period, "period"),
            read_write(&TargetConfig::ratio, "ratio"),
        }};
    return d;
}

std::optional<std::map<std::string, tw::InstrumentConfig>> extract_instrument_configs(PyObject* o) {
    return extract_dict_of<tw::InstrumentConfig>(o, "instrument_configs");
}

namespace {
const bool registered = register_class<BacktestConfig>() && register_class<InstrumentConfig>() &&
                        register_class<StopConfig>() && register_class<TargetConfig>();
}  // namespace

}  // namespace twpy

// Python face of the run configuration: BacktestConfig, InstrumentConfig, StopConfig, TargetConfig.
#include <deque>
#include <type_traits>

#include "core/config.hpp"
#include "python/classes.hpp"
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

// Each field once: the constructor's parameter (its default from BacktestConfigArgs{}) and the
// read-write property with its doc. The constructor takes the groups in its signature's order;
// the properties list them in the attributes' own order, which differs (fill_seed and
// bar_path_adaptive come last there).
using P = tw::RunParams;
// Each field is both a constructor parameter, with its default taken from BacktestConfigArgs, and
// a read-write property carrying the doc given here.
constexpr auto kRunFields = fields(
    field(&P::initial_capital, "initial_capital"),
    field(&P::fees, "fees"),
    field(&P::slippage, "slippage"),
    field(&P::upon_bar_close, "upon_bar_close",
          "Deprecated in favor of `fill_timing`: `True` maps to\n`\"same_bar_close\"`, `False` to "
          "`\"next_bar_open\"`. An explicit\n`fill_timing` wins over this flag."),
    field(&P::apply_slippage, "apply_slippage", "Whether `slippage` is applied to fills. Ignored entirely before 0.5.0."),
    field(&P::periods_per_year, "periods_per_year", "Explicit annualization factor; `None` infers it from bar spacing."),
    field(&P::risk_free_rate, "risk_free_rate", "Annual risk-free rate as a fraction."),
    field(&P::session_minutes, "session_minutes",
          "Trading minutes per session for intraday annualization.\n\nNSE equity 375, MCX 870, CDS "
          "480. `0` marks a 24x7 market.\n`None` defaults to NSE."),
    field(&P::fee_segment, "fee_segment",
          "Itemized Indian cost segment, e.g. \"NSE\", \"NFO-OPT\", \"MCX-FUT\".\n\nWhen set, the "
          "engine charges the real regulatory schedule instead of\nthe flat `fees` fraction, and "
          "reports the breakdown per trade."),
    field(&P::max_positions, "max_positions", "Maximum concurrent open positions. `None` is unlimited."),
    field(&P::max_drawdown_pct, "max_drawdown_pct", "Drawdown percent that halts new entries. `None` disables."),
    field(&P::legacy_annualization, "legacy_annualization", "Reproduce pre-0.5.0 annualization constants."),
    field(&P::fill_prob_limit, "fill_prob_limit", "Probability a marketable resting limit order fills (1.0 = always)."),
    field(&P::fill_prob_slippage, "fill_prob_slippage",
          "Probability a stop/market fill slips one tick against the trader."));
// The seed and intra-bar path fields, kept as a separate group so the constructor and the property
// list can place them at different points.
constexpr auto kSeedAndPathFields = fields(
    field(&P::fill_seed, "fill_seed", "Seed for the stochastic-fill RNG."),
    field(&P::bar_path_adaptive, "bar_path_adaptive",
          "Infer intra-bar high/low order from candle geometry on stop/target\nconflicts; false keeps "
          "the legacy stop-first assumption."));
// Settings that apply on the tick path: queue fills, partial fills, order latency and the
// DAY-order date offset.
constexpr auto kTickFields = fields(
    field(&P::queue_fill_model, "queue_fill_model",
          "Fill resting limits from observed queue position (needs depth data)."),
    field(&P::partial_fills, "partial_fills", "Fill typed orders across prints on the tick path (partial fills)."),
    field(&P::order_latency_ns, "order_latency_ns", "Order-entry latency on the tick path (ns); 0 = same-print."),
    field(&P::session_tz_offset_ns, "session_tz_offset_ns", "Offset for the trading date DAY orders expire on (0 = UTC)."));
constexpr auto kLimitAndMarginFields = fields(
    field(&P::limit_slippage, "limit_slippage", "Adverse adjustment on limit fills, as a fraction of the limit price."),
    field(&P::liquidate_on_margin_call, "liquidate_on_margin_call",
          "Force-close positions on a margin call instead of only halting entries."));

using C = BacktestConfigArgs;
// squareoff_time and fill_timing come last and have no property of their own: squareoff shows as
// squareoff_time_minutes, and the timing as the computed fill_timing.
const ArgTable<C> kBacktestConfigNew{"__new__",
                                     kRunFields,
                                     kSeedAndPathFields,
                                     kTickFields,
                                     kLimitAndMarginFields,
                                     opt(&C::squareoff_time, "squareoff_time"),
                                     opt(&C::fill_timing, "fill_timing")};

// The stored timing's word, unresolved: None while it derives from `upon_bar_close`.
std::optional<std::string> fill_timing_word(const BacktestConfig& c) {
    // A set timing is turned back into its word through kFillTimingWords.
    if (!c.fill_timing) return std::nullopt;
    return tw::word_of(tw::kFillTimingWords, *c.fill_timing);
}

// ---------------------------------------------------------------------------------------------
// The six rule setters, alike on BacktestConfig (the run's rules) and InstrumentConfig (the
// instrument's overrides); each table's struct is the rule case it sets.

// Each rule case's parameters, written once: its rule setters and the descriptors' static
// constructors of that case take them.
template <class Case>
auto rule_params() {
    // Chosen at compile time: Atr takes multiplier and period, RiskReward takes ratio, and every
    // other case takes one percent.
    if constexpr (std::is_same_v<Case, rule::Atr>)
        return params(req(&Case::multiplier, "multiplier"), req(&Case::period, "period"));
    else if constexpr (std::is_same_v<Case, rule::RiskReward>)
        return params(req(&Case::ratio, "ratio"));
    else
        return params(req(&Case::percent, "percent"));  // Fixed, Trailing
}

// Fixed and Atr tables serve both stop and target setters; only the method names differ.
const ArgTable<rule::Fixed> kSetFixedStop{"set_fixed_stop", rule_params<rule::Fixed>()};
const ArgTable<rule::Atr> kSetAtrStop{"set_atr_stop", rule_params<rule::Atr>()};
const ArgTable<rule::Trailing> kSetTrailingStop{"set_trailing_stop", rule_params<rule::Trailing>()};
const ArgTable<rule::Fixed> kSetFixedTarget{"set_fixed_target", rule_params<rule::Fixed>()};
const ArgTable<rule::Atr> kSetAtrTarget{"set_atr_target", rule_params<rule::Atr>()};
const ArgTable<rule::RiskReward> kSetRiskRewardTarget{"set_risk_reward_target", rule_params<rule::RiskReward>()};

// On BacktestConfig each setter overwrites the run's own rule in place.
tw::StopRule& stop_slot(BacktestConfig& c) { return c.stop_rule; }
tw::TargetRule& target_slot(BacktestConfig& c) { return c.target_rule; }
// emplace() replaces any earlier override with a new default rule, which the setter then
// overwrites, so the last call wins.
tw::StopRule& stop_slot(InstrumentConfig& c) { return c.stop_override.emplace(); }
tw::TargetRule& target_slot(InstrumentConfig& c) { return c.target_override.emplace(); }

template <class T, class Case>
void set_stop(T& c, Case& r) {
    // Assigning the case struct relies on StopRule accepting each case type; the parsed argument
    // struct is itself the rule case.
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
    // A deque is used because emplace_back never moves the strings already stored, so each c_str()
    // pointer given to a method stays valid; there is one deque per T.
    static std::deque<std::string> docs;  // live as long as the type
    // The suffix is appended to each text, so "Set fixed percentage stop-loss" becomes "Set fixed
    // percentage stop-loss override." for InstrumentConfig.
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
        properties<B>(kRunFields, kTickFields,
                      read_only(&B::squareoff_time_minutes, "squareoff_time_minutes",
                                "Squareoff time as minutes from local midnight; `None` disables.\n\nSet through the "
                                "`squareoff_time` \"HH:MM\" argument, not directly."),
                      kLimitAndMarginFields, kSeedAndPathFields,
                      computed(&fill_timing_word, "fill_timing",
                               "The execution-timing policy, or `None` when it derives from the\ndeprecated "
                               "`upon_bar_close` flag."))};
    return d;
}

// ---------------------------------------------------------------------------------------------
// InstrumentConfig

namespace {

// The constructor's four numbers are the first four fields, each also a read-write property; the
// overrides start absent.
using I = InstrumentConfig;
// The same four fields serve as constructor parameters and as read-write properties.
constexpr auto kInstrumentFields = fields(field(&I::lot_size, "lot_size"), field(&I::alloted_capital, "alloted_capital"),
                                          field(&I::existing_qty, "existing_qty"), field(&I::avg_price, "avg_price"));
const ArgTable<I> kInstrumentConfigNew{"__new__", kInstrumentFields};

// The argument table fills an InstrumentConfig directly, so the constructor just returns it.
InstrumentConfig new_instrument_config(const InstrumentConfig& args) { return args; }

}  // namespace

const ClassDef<InstrumentConfig>& PyClass<InstrumentConfig>::def() {
    static const ClassDef<I> d{
        "Python-exposed per-instrument configuration.",
        constructor<&new_instrument_config, kInstrumentConfigNew>(),
        rule_setters<I>(" override."),
        properties<I>(kInstrumentFields),
        &tw::instrument_config_repr};
    return d;
}

// ---------------------------------------------------------------------------------------------
// StopConfig and TargetConfig: no constructor arguments; a static constructor per rule case the
// descriptor describes, named after the case's word, takes the case's numbers.

namespace {

const ArgTable<NoArgs> kNoArgsNew{"__new__"};

// One table per rule case, named after Case::word and using that case's rule_params.
template <class Case>
const ArgTable<Case> kDescribeRule{Case::word, rule_params<Case>()};
template <class Descriptor, class... Cases>
std::vector<MethodDef> rule_descriptors() {
    // The pack expands to one static method per case, each building the descriptor from that
    // case's numbers through describe_rule.
    return {static_method<&tw::describe_rule<Descriptor, Cases>, kDescribeRule<Cases>>("")...};
}

// A descriptor made through the constructor starts default-constructed; its fields can then be set
// through the read-write properties.
StopConfig new_stop_config() { return {}; }
TargetConfig new_target_config() { return {}; }

}  // namespace

const ClassDef<StopConfig>& PyClass<StopConfig>::def() {
    static const ClassDef<StopConfig> d{
        "Python-exposed stop configuration.",
        constructor<&new_stop_config, kNoArgsNew>(),
        rule_descriptors<StopConfig, rule::Fixed, rule::Atr, rule::Trailing>(),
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
        rule_descriptors<TargetConfig, rule::Fixed, rule::Atr, rule::RiskReward>(),
        {
            read_write(&TargetConfig::target_type, "target_type"),
            read_write(&TargetConfig::percent, "percent"),
            read_write(&TargetConfig::multiplier, "multiplier"),
            read_write(&TargetConfig::period, "period"),
            read_write(&TargetConfig::ratio, "ratio"),
        }};
    return d;
}

namespace {
// The && chain stops at the first registration that returns false.
const bool registered = register_class<BacktestConfig>() && register_class<InstrumentConfig>() &&
                        register_class<StopConfig>() && register_class<TargetConfig>();
}  // namespace

}  // namespace twpy

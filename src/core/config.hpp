// Run configuration: the value behind the Python BacktestConfig, the engine's own copy
// (`RunConfig`) that every run and session reads, the stop and target rules, the fill-timing
// policy, and the per-instrument settings with their rule overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Stop and target rules. `percent` is a fraction (0.02 = 2 %), stored exactly as given. A stop
// and a target share their first three cases and differ in the fourth. Each case but Off has a
// word: the descriptors' type word and the name of their static constructor.

namespace rule {
struct Off {
    bool operator==(const Off&) const = default;
};
struct Fixed {
    static constexpr const char* word = "fixed";
    double percent = 0.0;
    bool operator==(const Fixed&) const = default;
};
struct Atr {
    static constexpr const char* word = "atr";
    double multiplier = 0.0;
    uint64_t period = 0;
    bool operator==(const Atr&) const = default;
};
struct Trailing {
    static constexpr const char* word = "trailing";
    double percent = 0.0;
    bool operator==(const Trailing&) const = default;
};
struct RiskReward {
    static constexpr const char* word = "risk_reward";
    double ratio = 0.0;
    bool operator==(const RiskReward&) const = default;
};
}  // namespace rule

// Case codes: Off 0, Fixed 1, Atr 2, the fourth case 3 (the variant index).
template <class Fourth>
struct Rule {
    using Off = rule::Off;
    using Fixed = rule::Fixed;
    using Atr = rule::Atr;
    using Variant = std::variant<Off, Fixed, Atr, Fourth>;

    Variant v{};

    Rule() = default;
    Rule(Off x) : v(x) {}
    Rule(Fixed x) : v(x) {}
    Rule(Atr x) : v(x) {}
    Rule(Fourth x) : v(x) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }
    bool is_off() const { return is<Off>(); }
    bool operator==(const Rule&) const = default;
};

struct StopRule : Rule<rule::Trailing> {
    using Trailing = rule::Trailing;
    using Rule::Rule;
};

struct TargetRule : Rule<rule::RiskReward> {
    using RiskReward = rule::RiskReward;
    using Rule::Rule;
};

// ---------------------------------------------------------------------------------------------
// Fill timing.

enum class FillTiming : uint8_t {
    same_bar_close = 0,           // fills on the signal bar, at its close
    next_bar_open = 1,            // deferred; fills at the next bar's open
    same_bar_open_lookahead = 2,  // fills on the signal bar at its open (old look-ahead form)
};

// "same_bar_close", "next_bar_open", "same_bar_open_lookahead"; read back after stripping white
// space, then exactly (case-sensitive). The refusal repeats the text as given.
extern const EnumWords<FillTiming> kFillTimingWords;

Result<FillTiming> parse_fill_timing(std::string_view text);

// "HH:MM" local time -> minutes after midnight (0..1439). The refusal repeats `text` as given.
Result<uint32_t> parse_squareoff_time(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Configuration values. One field list serves the value a Python BacktestConfig owns and the
// `RunConfig` copy a run keeps from start to end; they stay two types so that a run can only be
// handed its own copy.

// What a caller sets by name: the BacktestConfig constructor's parameters up to
// `liquidate_on_margin_call`, in its order, with their defaults.
struct RunParams {
    double initial_capital = 100000.0;
    double fees = 0.001;
    double slippage = 0.0;
    bool upon_bar_close = true;
    bool apply_slippage = true;
    std::optional<double> periods_per_year;
    double risk_free_rate = 0.0;
    std::optional<double> session_minutes;
    std::optional<std::string> fee_segment;
    std::optional<uint64_t> max_positions;
    std::optional<double> max_drawdown_pct;
    bool legacy_annualization = false;
    double fill_prob_limit = 1.0;
    double fill_prob_slippage = 0.0;
    uint64_t fill_seed = 0;
    bool bar_path_adaptive = false;
    bool queue_fill_model = false;
    bool partial_fills = false;
    int64_t order_latency_ns = 0;
    int64_t session_tz_offset_ns = 0;
    double limit_slippage = 0.0;
    bool liquidate_on_margin_call = false;
};

// Every field of a configuration: the caller's settings, then the fields that only their own
// parsers and the rule setters set.
struct RunSettings : RunParams {
    std::optional<uint32_t> squareoff_time_minutes;
    std::optional<FillTiming> fill_timing;
    StopRule stop_rule;
    TargetRule target_rule;
};

struct BacktestConfig : RunSettings {};
struct RunConfig : RunSettings {};

// The one copy point: every field, nothing checked, resolved or converted.
RunConfig to_run_config(const BacktestConfig& config);

// The BacktestConfig constructor's parameters: the settings, then the two texts it reads once
// every argument is converted.
struct BacktestConfigArgs : RunParams {
    std::optional<std::string> squareoff_time;  // "HH:MM" local time
    std::optional<std::string> fill_timing;     // one of the three timing words
};

// The settings as given, then the square-off text, then the fill-timing text (a bad square-off
// is reported before a bad fill timing). Both rules start off.
Result<BacktestConfig> make_backtest_config(const BacktestConfigArgs& args);

// An unset timing follows the deprecated flag: true -> same_bar_close, false -> next_bar_open.
FillTiming effective_fill_timing(const RunConfig& config);

// ---------------------------------------------------------------------------------------------
// Per-instrument settings. An override, once set, replaces the run's rule for that instrument.

struct InstrumentConfig {
    std::optional<double> lot_size;
    std::optional<double> alloted_capital;
    std::optional<double> existing_qty;
    std::optional<double> avg_price;
    std::optional<StopRule> stop_override;
    std::optional<TargetRule> target_override;
};

// The rule a run uses for one instrument: the override when present, else the run's rule.
// `instrument` may be null (no per-instrument settings).
StopRule effective_stop_rule(const RunConfig& config, const InstrumentConfig* instrument);
TargetRule effective_target_rule(const RunConfig& config, const InstrumentConfig* instrument);

// Descriptor records: a type word and numbers; nothing converts them into rules.
struct StopConfig {
    std::string stop_type = "none";
    std::optional<double> percent;
    std::optional<double> multiplier;
    std::optional<uint64_t> period;
};

struct TargetConfig {
    std::string target_type = "none";
    std::optional<double> percent;
    std::optional<double> multiplier;
    std::optional<uint64_t> period;
    std::optional<double> ratio;
};

inline std::string& type_word(StopConfig& d) { return d.stop_type; }
inline std::string& type_word(TargetConfig& d) { return d.target_type; }

// The descriptor of one rule case (a stop describes Fixed, Atr and Trailing, a target Fixed, Atr
// and RiskReward): the case's word as the type word, the case's numbers in the fields of the same
// names, the other numbers none.
template <class Descriptor, class Case>
Descriptor describe_rule(const Case& c) {
    Descriptor d;
    type_word(d) = Case::word;
    if constexpr (requires { c.percent; }) d.percent = c.percent;
    if constexpr (requires { c.multiplier; }) d.multiplier = c.multiplier;
    if constexpr (requires { c.period; }) d.period = c.period;
    if constexpr (requires { c.ratio; }) d.ratio = c.ratio;
    return d;
}

// "InstrumentConfig(lot_size=Some(50.0), alloted_capital=None)".
std::string instrument_config_repr(const InstrumentConfig& config);

}  // namespace tw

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

namespace tw {

// ---------------------------------------------------------------------------------------------
// Stop and target rules. `percent` is a fraction (0.02 = 2 %), stored exactly as given.

struct StopRule {
    struct Off {
        bool operator==(const Off&) const = default;
    };
    struct Fixed {
        double percent = 0.0;
        bool operator==(const Fixed&) const = default;
    };
    struct Atr {
        double multiplier = 0.0;
        uint64_t period = 0;
        bool operator==(const Atr&) const = default;
    };
    struct Trailing {
        double percent = 0.0;
        bool operator==(const Trailing&) const = default;
    };
    // Case codes: Off 0, Fixed 1, Atr 2, Trailing 3 (the variant index).
    using Variant = std::variant<Off, Fixed, Atr, Trailing>;

    Variant v{};

    StopRule() = default;
    StopRule(Off x) : v(x) {}
    StopRule(Fixed x) : v(x) {}
    StopRule(Atr x) : v(x) {}
    StopRule(Trailing x) : v(x) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }
    bool is_off() const { return is<Off>(); }
    bool operator==(const StopRule&) const = default;
};

struct TargetRule {
    struct Off {
        bool operator==(const Off&) const = default;
    };
    struct Fixed {
        double percent = 0.0;
        bool operator==(const Fixed&) const = default;
    };
    struct Atr {
        double multiplier = 0.0;
        uint64_t period = 0;
        bool operator==(const Atr&) const = default;
    };
    struct RiskReward {
        double ratio = 0.0;
        bool operator==(const RiskReward&) const = default;
    };
    // Case codes: Off 0, Fixed 1, Atr 2, RiskReward 3 (the variant index).
    using Variant = std::variant<Off, Fixed, Atr, RiskReward>;

    Variant v{};

    TargetRule() = default;
    TargetRule(Off x) : v(x) {}
    TargetRule(Fixed x) : v(x) {}
    TargetRule(Atr x) : v(x) {}
    TargetRule(RiskReward x) : v(x) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }
    bool is_off() const { return is<Off>(); }
    bool operator==(const TargetRule&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Fill timing.

enum class FillTiming : uint8_t {
    same_bar_close = 0,           // fills on the signal bar, at its close
    next_bar_open = 1,            // deferred; fills at the next bar's open
    same_bar_open_lookahead = 2,  // fills on the signal bar at its open (old look-ahead form)
};

// "same_bar_close", "next_bar_open", "same_bar_open_lookahead".
const char* fill_timing_name(FillTiming t);

// Strips white space, then matches the three words exactly (case-sensitive).
// The refusal repeats `text` as given.
Result<FillTiming> parse_fill_timing(std::string_view text);

// "HH:MM" local time -> minutes after midnight (0..1439). The refusal repeats `text` as given.
Result<uint32_t> parse_squareoff_time(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Configuration values. Both types hold the same fields in the same order; `BacktestConfig`
// is what a Python instance owns, `RunConfig` is the copy a run keeps from start to end.

struct BacktestConfig {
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
    std::optional<uint32_t> squareoff_time_minutes;
    std::optional<FillTiming> fill_timing;
    StopRule stop_rule;
    TargetRule target_rule;
};

struct RunConfig {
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
    std::optional<uint32_t> squareoff_time_minutes;
    std::optional<FillTiming> fill_timing;
    StopRule stop_rule;
    TargetRule target_rule;
};

// The one copy point: field by field, nothing checked, resolved or converted.
RunConfig to_run_config(const BacktestConfig& config);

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

    static StopConfig fixed(double percent);
    static StopConfig atr(double multiplier, uint64_t period);
    static StopConfig trailing(double percent);
};

struct TargetConfig {
    std::string target_type = "none";
    std::optional<double> percent;
    std::optional<double> multiplier;
    std::optional<uint64_t> period;
    std::optional<double> ratio;

    static TargetConfig fixed(double percent);
    static TargetConfig atr(double multiplier, uint64_t period);
    static TargetConfig risk_reward(double ratio);
};

// "InstrumentConfig(lot_size=Some(50.0), alloted_capital=None)".
std::string instrument_config_repr(const InstrumentConfig& config);

}  // namespace tw

/*
 * Turns run-configuration text into values and resolves which setting applies. The fill-timing
 * word and the "HH:MM" squareoff time are parsed here; make_backtest_config copies the shared run
 * parameters and then parses whichever text fields are present, returning the first refusal. The
 * effective_* functions pick a value by precedence: an explicit fill timing or a per-instrument
 * override comes first, and the run-wide setting is the fallback.
 */
#include "core/config.hpp"

#include <cstdint>
#include <utility>

#include "core/text.hpp"

namespace tw {
namespace {

// One or more ASCII digits, optionally after a single '+', fitting 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
    // The sign is removed before the empty check, so "+" alone is refused. Leading zeros are
    // accepted: "007" gives 7.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // The check runs after every digit, so v never exceeds UINT32_MAX * 10 + 9, and the uint64
        // cannot wrap.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

namespace {
constexpr WordRows<FillTiming> kFillTimings = {
    {FillTiming::same_bar_close, "same_bar_close"},
    {FillTiming::next_bar_open, "next_bar_open"},
    {FillTiming::same_bar_open_lookahead, "same_bar_open_lookahead"},
};
}  // namespace

constinit const EnumWords<FillTiming> kFillTimingWords{
    {"fill timing", kFillTimings}, Match::TrimmedWhiteSpace,
    RefuseWith{"invalid fill_timing ", Shown::AsGiven,
               "; expected \"same_bar_close\", \"next_bar_open\", or \"same_bar_open_lookahead\" (the pre-0.11 "
               "look-ahead, for reproducing old results only)"}};

Result<FillTiming> parse_fill_timing(std::string_view text) { return parse_word(kFillTimingWords, text); }

Result<uint32_t> parse_squareoff_time(std::string_view text) {
    auto refuse = [&] {
        return user_error("invalid squareoff_time " + std::string(text) +
                          "; expected 24-hour \"HH:MM\" local time, e.g. \"15:25\" for NSE. Pass "
                          "None to disable squareoff.");
    };
    // Both sides of the first colon are stripped on their own, so " 9 : 05 " gives 9 * 60 + 5 =
    // 545. A second colon makes the minute part fail to parse. Results run from 0 to 1439.
    const std::string_view s = strip_white_space(text);
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return refuse();
    const auto hour = parse_u32(strip_white_space(s.substr(0, colon)));
    const auto minute = parse_u32(strip_white_space(s.substr(colon + 1)));
    if (!hour || !minute || *hour > 23 || *minute > 59) return refuse();
    return *hour * 60 + *minute;
}

RunConfig to_run_config(const BacktestConfig& c) { return RunConfig{c}; }

Result<BacktestConfig> make_backtest_config(const BacktestConfigArgs& args) {
    BacktestConfig c;
    // Only the shared run parameters are copied. An absent text field keeps the BacktestConfig
    // default, and a refused one returns its error without returning c.
    static_cast<RunParams&>(c) = args;
    if (args.squareoff_time) {
        TW_ASSIGN_OR_RETURN(c.squareoff_time_minutes, parse_squareoff_time(*args.squareoff_time));
    }
    if (args.fill_timing) {
        TW_ASSIGN_OR_RETURN(c.fill_timing, parse_fill_timing(*args.fill_timing));
    }
    return c;
}

FillTiming effective_fill_timing(const RunConfig& config) {
    if (config.fill_timing) return *config.fill_timing;
    // With no explicit timing, upon_bar_close = true maps to same_bar_close, and false maps to
    // next_bar_open.
    return config.upon_bar_close ? FillTiming::same_bar_close : FillTiming::next_bar_open;
}

StopRule effective_stop_rule(const RunConfig& config, const InstrumentConfig* instrument) {
    // A null instrument, or one without an override, falls back to the run-wide rule.
    // effective_target_rule below follows the same rule.
    if (instrument && instrument->stop_override) return *instrument->stop_override;
    return config.stop_rule;
}

TargetRule effective_target_rule(const RunConfig& config, const InstrumentConfig* instrument) {
    if (instrument && instrument->target_override) return *instrument->target_override;
    return config.target_rule;
}

std::string instrument_config_repr(const InstrumentConfig& config) {
    return "InstrumentConfig(lot_size=" + fmt_debug(config.lot_size) +
           ", alloted_capital=" + fmt_debug(config.alloted_capital) + ")";
}

}  // namespace tw

#include "core/config.hpp"

#include <cstdint>
#include <utility>

#include "core/text.hpp"

namespace tw {
namespace {

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i`; returns its byte length (1 for a stray byte, which
// then never counts as white space).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        int c1 = cont(1);
        if (c1 >= 0) {
            cp = (uint32_t(b0 & 0x1F) << 6) | uint32_t(c1);
            return 2;
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(c1) << 6) | uint32_t(c2);
            return 3;
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(c1) << 12) | (uint32_t(c2) << 6) |
                 uint32_t(c3);
            return 4;
        }
    }
    cp = 0xFFFFFFFF;
    return 1;
}

// Strips Unicode White_Space from both ends of UTF-8 text.
std::string_view strip_white_space(std::string_view s) {
    while (!s.empty()) {
        uint32_t cp;
        size_t n = decode_at(s, 0, cp);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Find the start of the last code point.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        uint32_t cp;
        size_t n = decode_at(s, start, cp);
        if (start + n != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

// One or more ASCII digits, optionally after a single '+', fitting 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

const char* fill_timing_name(FillTiming t) {
    switch (t) {
        case FillTiming::same_bar_close: return "same_bar_close";
        case FillTiming::next_bar_open: return "next_bar_open";
        case FillTiming::same_bar_open_lookahead: return "same_bar_open_lookahead";
    }
    return "same_bar_close";
}

Result<FillTiming> parse_fill_timing(std::string_view text) {
    const std::string_view word = strip_white_space(text);
    for (FillTiming t : {FillTiming::same_bar_close, FillTiming::next_bar_open,
                         FillTiming::same_bar_open_lookahead}) {
        if (word == fill_timing_name(t)) return t;
    }
    return user_error("invalid fill_timing " + std::string(text) +
                      "; expected \"same_bar_close\", \"next_bar_open\", or "
                      "\"same_bar_open_lookahead\" (the pre-0.11 look-ahead, for reproducing old "
                      "results only)");
}

Result<uint32_t> parse_squareoff_time(std::string_view text) {
    auto refuse = [&] {
        return user_error("invalid squareoff_time " + std::string(text) +
                          "; expected 24-hour \"HH:MM\" local time, e.g. \"15:25\" for NSE. Pass "
                          "None to disable squareoff.");
    };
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
    return config.upon_bar_close ? FillTiming::same_bar_close : FillTiming::next_bar_open;
}

StopRule effective_stop_rule(const RunConfig& config, const InstrumentConfig* instrument) {
    if (instrument && instrument->stop_override) return *instrument->stop_override;
    return config.stop_rule;
}

TargetRule effective_target_rule(const RunConfig& config, const InstrumentConfig* instrument) {
    if (instrument && instrument->target_override) return *instrument->target_override;
    return config.target_rule;
}

StopConfig StopConfig::fixed(const rule::Fixed& args) {
    StopConfig c;
    c.stop_type = "fixed";
    c.percent = args.percent;
    return c;
}

StopConfig StopConfig::atr(const rule::Atr& args) {
    StopConfig c;
    c.stop_type = "atr";
    c.multiplier = args.multiplier;
    c.period = args.period;
    return c;
}

StopConfig StopConfig::trailing(const rule::Trailing& args) {
    StopConfig c;
    c.stop_type = "trailing";
    c.percent = args.percent;
    return c;
}

TargetConfig TargetConfig::fixed(const rule::Fixed& args) {
    TargetConfig c;
    c.target_type = "fixed";
    c.percent = args.percent;
    return c;
}

TargetConfig TargetConfig::atr(const rule::Atr& args) {
    TargetConfig c;
    c.target_type = "atr";
    c.multiplier = args.multiplier;
    c.period = args.period;
    return c;
}

TargetConfig TargetConfig::risk_reward(const rule::RiskReward& args) {
    TargetConfig c;
    c.target_type = "risk_reward";
    c.ratio = args.ratio;
    return c;
}

std::string instrument_config_repr(const InstrumentConfig& config) {
    return "InstrumentConfig(lot_size=" + fmt_debug(config.lot_size) +
           ", alloted_capital=" + fmt_debug(config.alloted_capital) + ")";
}

}  // namespace tw

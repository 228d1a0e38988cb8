#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tw {
namespace {

const char* non_finite_text(double x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "inf" : "-inf";
}

// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... * 10^point
// (`digits` has no leading or trailing zeros; empty for zero).
struct Shortest {
    bool negative = false;
    std::string digits;
    int point = 0;
};

Shortest shortest_digits(double x) {
    Shortest s;
    s.negative = std::signbit(x);
    if (x == 0.0) return s;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    // Form: d[.ddd]e[+-]XX
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = text.find('e');
    std::string_view mant = text.substr(0, e);
    int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') s.digits.push_back(c);
    while (!s.digits.empty() && s.digits.back() == '0') s.digits.pop_back();
    s.point = exp10 + 1;
    return s;
}

// Positional form of the digits, without exponent.
std::string positional(const Shortest& s) {
    std::string out;
    if (s.negative) out.push_back('-');
    if (s.digits.empty()) {
        out.push_back('0');
        return out;
    }
    const int n = static_cast<int>(s.digits.size());
    if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-s.point), '0');
        out += s.digits;
    } else if (s.point >= n) {
        out += s.digits;
        out.append(static_cast<size_t>(s.point - n), '0');
    } else {
        out.append(s.digits, 0, static_cast<size_t>(s.point));
        out.push_back('.');
        out.append(s.digits, static_cast<size_t>(s.point), std::string::npos);
    }
    return out;
}

void append_utf8_escape(std::string& out, uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

namespace {
std::string fmt_fixed(double x, int decimals) {
    if (!std::isfinite(x)) return non_finite_text(x);
    char buf[400];  // the largest double has 309 integer digits
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}
}  // namespace

std::string fmt_2dp(double x) { return fmt_fixed(x, 2); }
std::string fmt_3dp(double x) { return fmt_fixed(x, 3); }
std::string fmt_4dp(double x) { return fmt_fixed(x, 4); }
std::string fmt_6dp(double x) { return fmt_fixed(x, 6); }

std::string fmt_plain(double x) {
    if (!std::isfinite(x)) return non_finite_text(x);
    return positional(shortest_digits(x));
}

std::string fmt_debug(double x) {
    if (!std::isfinite(x)) return non_finite_text(x);
    Shortest s = shortest_digits(x);
    const double mag = std::fabs(x);
    if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
        std::string out;
        if (s.negative) out.push_back('-');
        out.push_back(s.digits[0]);
        if (s.digits.size() > 1) {
            out.push_back('.');
            out.append(s.digits, 1, std::string::npos);
        }
        out.push_back('e');
        out += std::to_string(s.point - 1);
        return out;
    }
    std::string out = positional(s);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string fmt_debug(const std::optional<double>& x) {
    if (!x) return "None";
    return "Some(" + fmt_debug(*x) + ")";
}

std::string fmt_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_utf8_escape(out, c);
            continue;
        }
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                append_utf8_escape(out, d);
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string fmt_debug(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + fmt_quoted(*text) + ")";
}

}  // namespace tw

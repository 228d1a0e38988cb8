/*
 * Formats doubles and strings for display, and trims white space from both ends of UTF-8 text.
 * Numbers go through std::to_chars: fixed decimals for the fmt_*dp functions, and otherwise the
 * shortest round-trip digits, held as a digit string and a decimal point position. fmt_plain
 * always writes that positionally; fmt_debug switches to exponent form outside [1e-4, 1e16).
 * fmt_quoted escapes quotes, backslashes, the listed control bytes and well-formed code points
 * that is_printable rejects, and copies malformed bytes unchanged. strip_white_space uses its own,
 * looser decoder.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/unicode_printable.hpp"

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
    // Zero of either sign keeps empty digits; signbit above still marks -0.0, so positional writes
    // "-0".
    if (x == 0.0) return s;
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double. For 0.0125 the text is "1.25e-02": digits "125", exp10 -2, point -1, so 0.125 ×
    // 10^-1.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    // Form: d[.ddd]e[+-]XX
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = text.find('e');
    std::string_view mant = text.substr(0, e);
    int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') s.digits.push_back(c);
    while (!s.digits.empty() && s.digits.back() == '0') s.digits.pop_back();
    // The mantissa d.ddd equals 0.dddd × 10, hence one more than the exponent.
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
    // Point -1 with digits "125" gives "0.0125"; point 4 with "15" gives "1500"; point 1 with
    // "125" gives "1.25".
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
    // Lower-case hex without padding; the longest code point decode_utf8 can return, 0x10FFFF,
    // needs ten characters, which fits in buf.
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
}

// One well-formed UTF-8 sequence at text[i]: its code point and byte count, or length 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
struct Utf8Char {
    uint32_t code_point = 0;
    size_t length = 0;
};

Utf8Char decode_utf8(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    size_t n;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // Lead bytes C0, C1 and F5 and above, and lone continuation bytes, fall to the else branch.
    // The narrowed second-byte range rejects overlong forms after E0 and F0, surrogates after ED,
    // and values past U+10FFFF after F4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text is not well-formed.
    if (text.size() - i < n) return {};
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {};
        // For E2 82 AC, cp starts at 2, becomes 0x82, then 0x20AC, with length 3.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, n};
}

}  // namespace

namespace {
std::string fmt_fixed(double x, int decimals) {
    if (!std::isfinite(x)) return non_finite_text(x);
    char buf[400];  // the largest double has 309 integer digits
    // For example fmt_2dp(2.5) gives "2.50"; the 400-byte buffer holds 309 integer digits plus
    // sign, point and decimals.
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
    // 0.00012 gives digits "12", point -3, so "1.2e-4"; 1e16 gives "1e16". Zero goes positional.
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
    // Whole numbers get ".0", so 1500 prints "1500.0" and zero "0.0".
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
    // The listed bytes become two-character escapes; every other position is decoded as UTF-8.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        // Printable characters, and bytes that are not well-formed UTF-8, pass unchanged.
        const Utf8Char ch = decode_utf8(text, i);
        // A malformed byte advances by one and is copied as is, so the output keeps the input's
        // bytes.
        const size_t len = ch.length > 0 ? ch.length : 1;
        if (ch.length > 0 && !is_printable(ch.code_point)) {
            append_utf8_escape(out, ch.code_point);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change; bytes of multi-byte UTF-8 sequences are at least 0x80 and
        // stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string fmt_debug(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + fmt_quoted(*text) + ")";
}

namespace {

bool is_white_space(uint32_t cp) {
    // The decoder's marker 0xFFFFFFFF matches none of these, so a stray byte ends the trim.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i`; returns its byte length (1 for a stray byte, which
// then never counts as white space).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        // Past the end counts as a bad continuation, so a sequence cut short at the end decodes as
        // one stray byte.
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // Only the lead-byte pattern and continuation bits are checked, not overlong forms: C0 A0
    // decodes to 0x20 and counts as white space.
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

}  // namespace

std::string_view strip_white_space(std::string_view s) {
    while (!s.empty()) {
        uint32_t cp;
        // Trimming from the front stops at the first code point that is not white space, or at a
        // stray byte.
        size_t n = decode_at(s, 0, cp);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Find the start of the last code point.
        size_t start = s.size() - 1;
        // At most three continuation bytes are stepped over, since no code point here is longer
        // than four bytes.
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        uint32_t cp;
        size_t n = decode_at(s, start, cp);
        // The decoded sequence must end exactly at the end of the text. For a tail C2 A0, start is
        // two bytes back, cp is 0xA0, and both bytes go.
        if (start + n != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace tw

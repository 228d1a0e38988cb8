// Number and text forms shared by every repr, event text and debug form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Fixed decimals, correctly rounded, sign kept on a negative value that rounds to zero:
// fmt_2dp(1234.5) "1234.50", fmt_3dp(-0.0004) "-0.000", fmt_4dp(0.25) "0.2500",
// fmt_6dp(0.6) "0.600000"; "NaN", "inf", "-inf" for non-finite values.
std::string fmt_2dp(double x);
std::string fmt_3dp(double x);
std::string fmt_4dp(double x);
std::string fmt_6dp(double x);

// Shortest digits that read back to the same value, never an exponent, no trailing ".0":
// "100", "0.5", "0.00001", "10000000000000000"; "NaN", "inf", "-inf".
std::string fmt_plain(double x);

// Shortest digits that read back to the same value, always with a decimal point or an
// exponent: "50.0", "-3.5", "1e16", "1.5e-5" (exponent form for magnitudes >= 1e16 or
// < 1e-4, zero excepted); "NaN", "inf", "-inf".
std::string fmt_debug(double x);

// "None" or "Some(<debug form>)".
std::string fmt_debug(const std::optional<double>& x);

// Double-quoted with escapes: \" \\ \t \r \n \0, other non-printable characters (controls,
// format characters, separators, spaces other than U+0020, private-use and unassigned code
// points) as \u{hex}.
std::string fmt_quoted(std::string_view text);

// A copy with the ASCII letters A-Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text without the Unicode White_Space code points at both ends (a byte that is not
// well-formed UTF-8 is never white space).
std::string_view strip_white_space(std::string_view text);

// "None" or "Some(<quoted text>)".
std::string fmt_debug(const std::optional<std::string>& text);

}  // namespace tw

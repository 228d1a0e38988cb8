// Number and text forms shared by every repr, event text and debug form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Two decimals, correctly rounded: "1234.50"; "NaN", "inf", "-inf" for non-finite values.
std::string fmt_2dp(double x);

// Shortest digits that read back to the same value, never an exponent, no trailing ".0":
// "100", "0.5", "0.00001", "10000000000000000"; "NaN", "inf", "-inf".
std::string fmt_plain(double x);

// Shortest digits that read back to the same value, always with a decimal point or an
// exponent: "50.0", "-3.5", "1e16", "1.5e-5" (exponent form for magnitudes >= 1e16 or
// < 1e-4, zero excepted); "NaN", "inf", "-inf".
std::string fmt_debug(double x);

// "None" or "Some(<debug form>)".
std::string fmt_debug(const std::optional<double>& x);

// Double-quoted with escapes: \" \\ \t \r \n \0, other control characters as \u{hex}.
std::string fmt_quoted(std::string_view text);

// "None" or "Some(<quoted text>)".
std::string fmt_debug(const std::optional<std::string>& text);

}  // namespace tw

/*
 * Pins the exact text that the number and string formatters produce. The number forms are fixed
 * two-, three-, four- and six-decimal forms, a shortest positional form with no exponent, and a
 * shortest debug form that always shows a point or an exponent and parses back to the same double.
 * Optional values get None and Some wrappers, and strings get quotes with escapes for every
 * non-printable character. Each number formatter writes NaN as "NaN" and infinities as "inf" and
 * "-inf".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One input number and the exact text the formatter under test must return.
struct NumberCase {
    double x;
    const char* text;
};

TEST(TextForms, TwoDecimals) {
    // Values keep every integer digit with no exponent, as 1e20 shows, and 0.004 and 0.006 fall on
    // either side of the rounding point for two decimals.
    const NumberCase cases[] = {
        {1234.5, "1234.50"}, {0.0, "0.00"},     {-12.345678, "-12.35"}, {100000.0, "100000.00"},
        {0.004, "0.00"},     {0.006, "0.01"},   {1e20, "100000000000000000000.00"},
        {kNaN, "NaN"},       {kInf, "inf"},     {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fmt_2dp(c.x), c.text) << c.text;
}

TEST(TextForms, FixedDecimals) {
    // Each case carries its formatter as a plain function pointer, so one table covers the three-,
    // four- and six-decimal widths.
    const struct {
        std::string (*fmt)(double);
        double x;
        const char* text;
    } cases[] = {
        {tw::fmt_3dp, 0.0, "0.000"},
        {tw::fmt_3dp, -0.0004, "-0.000"},  // a negative value keeps its sign when it rounds to zero
        {tw::fmt_3dp, 1.2345, "1.234"},    // rounded from the exact binary value, just below the tie
        {tw::fmt_3dp, 0.0625, "0.062"},    // an exact tie goes to the even digit
        {tw::fmt_3dp, -12.5, "-12.500"},
        {tw::fmt_4dp, 0.25, "0.2500"},
        {tw::fmt_4dp, 0.12345, "0.1235"},
        {tw::fmt_4dp, 0.284475169806981, "0.2845"},
        {tw::fmt_4dp, 1.0, "1.0000"},
        {tw::fmt_6dp, 0.6, "0.600000"},
        {tw::fmt_6dp, 1.01, "1.010000"},
        {tw::fmt_6dp, 1.0000005, "1.000001"},  // 1.00000050000000007 in binary
        {tw::fmt_6dp, -3e-7, "-0.000000"},
        {tw::fmt_6dp, 1e20, "100000000000000000000.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fmt(c.x), c.text) << c.text;
    for (auto fmt : {tw::fmt_3dp, tw::fmt_4dp, tw::fmt_6dp}) {
        EXPECT_EQ(fmt(kNaN), "NaN");
        EXPECT_EQ(fmt(kInf), "inf");
        EXPECT_EQ(fmt(-kInf), "-inf");
    }
}

TEST(TextForms, PlainShortestHasNoExponentAndNoTrailingPointZero) {
    // Whole values drop the point, as 75 gives "75", and 1e16 and 1.5e-5 stay positional where the
    // debug form below switches to an exponent.
    const NumberCase cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {75.0, "75"},
        {25.0, "25"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "10000000000000000"},
        {1.5e-5, "0.000015"},
        {123456.789, "123456.789"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fmt_plain(c.x), c.text) << c.text;
}

TEST(TextForms, DebugShortestAlwaysShowsPointOrExponent) {
    // Positional text holds from 1e-4 up to just below 1e16 and gets ".0" when whole; outside that
    // range, as with 9.99e-5 or 1e16, the exponent form has no plus sign and no leading zeros, and
    // negative zero keeps its sign.
    const NumberCase cases[] = {
        {50.0, "50.0"},
        {0.25, "0.25"},
        {-3.5, "-3.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {24000.0, "24000.0"},
        {1e16, "1e16"},
        {1.5e-5, "1.5e-5"},
        {1e-4, "0.0001"},               // the lower bound itself stays positional
        {9.99e-5, "9.99e-5"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.234e20, "1.234e20"},
        {-2.5e-7, "-2.5e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fmt_debug(c.x), c.text) << c.text;
}

TEST(TextForms, DebugRoundTripsToSameValue) {
    // Includes the smallest subnormal and the largest finite double, whose shortest digits must
    // still read back through strtod to exactly the same value.
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 123456789.123, 5e-324, 1.7976931348623157e308};
    for (double v : values) EXPECT_EQ(std::strtod(tw::fmt_debug(v).c_str(), nullptr), v) << tw::fmt_debug(v);
}

TEST(TextForms, OptionalValues) {
    // An empty optional prints as None; a present one is wrapped in Some(...), with a double in
    // debug form and a string in quoted form.
    EXPECT_EQ(tw::fmt_debug(std::optional<double>{}), "None");
    EXPECT_EQ(tw::fmt_debug(std::optional<double>{50.0}), "Some(50.0)");
    EXPECT_EQ(tw::fmt_debug(std::optional<double>{1e-5}), "Some(1e-5)");
    EXPECT_EQ(tw::fmt_debug(std::optional<std::string>{}), "None");
    EXPECT_EQ(tw::fmt_debug(std::optional<std::string>{"ASSET"}), "Some(\"ASSET\")");
}

TEST(TextForms, QuotedTextEscapes) {
    EXPECT_EQ(tw::fmt_quoted(""), "\"\"");
    EXPECT_EQ(tw::fmt_quoted("NIFTY 50"), "\"NIFTY 50\"");
    EXPECT_EQ(tw::fmt_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(tw::fmt_quoted("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
    EXPECT_EQ(tw::fmt_quoted(std::string("x\x01y\x1f\x7f", 5)), "\"x\\u{1}y\\u{1f}\\u{7f}\"");
    EXPECT_EQ(tw::fmt_quoted(std::string("a\0b", 3)), "\"a\\0b\"");
    // Printable non-ASCII passes through; a C1 control is escaped.
    EXPECT_EQ(tw::fmt_quoted("\xC3\xA9\xE2\x82\xB9"), "\"\xC3\xA9\xE2\x82\xB9\"");
    EXPECT_EQ(tw::fmt_quoted("a\xC2\x85z"), "\"a\\u{85}z\"");
}

TEST(TextForms, QuotedTextEscapesEveryNonPrintableCharacter) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    // Printability is judged per decoded code point, so separators, format characters,
    // private-use, unassigned and noncharacter points are escaped by code point even though their
    // UTF-8 is well-formed.
    const Case cases[] = {
        {"\xC2\xA0", "\"\\u{a0}\""},              // no-break space
        {"\xC2\xAD", "\"\\u{ad}\""},              // soft hyphen (format)
        {"m\xE2\x80\x8B", "\"m\\u{200b}\""},      // zero-width space
        {"\xE2\x80\xA8", "\"\\u{2028}\""},        // line separator
        {"\xE2\x80\xA9", "\"\\u{2029}\""},        // paragraph separator
        {"\xE3\x80\x80", "\"\\u{3000}\""},        // ideographic space
        {"\xEF\xBB\xBF", "\"\\u{feff}\""},        // byte order mark
        {"\xEE\x80\x80", "\"\\u{e000}\""},        // private use
        {"\xCD\xB8", "\"\\u{378}\""},              // unassigned
        {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},  // language tag (format)
        {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""}, // noncharacter
        // Printable letters, marks and symbols of every length pass unchanged.
        {"\xC3\xA9\xCC\x81\xE2\x82\xB9\xF0\x9F\x98\x80", "\"\xC3\xA9\xCC\x81\xE2\x82\xB9\xF0\x9F\x98\x80\""},
        // Bytes that are not well-formed UTF-8 (a lone continuation, a truncated sequence, an
        // encoded surrogate) pass unchanged.
        {"\x80", "\"\x80\""},
        {"a\xE2\x80", "\"a\xE2\x80\""},
        {"\xED\xA0\x80", "\"\xED\xA0\x80\""},
    };
    for (const Case& c : cases) EXPECT_EQ(tw::fmt_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace

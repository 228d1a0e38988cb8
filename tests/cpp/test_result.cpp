/*
 * Exercises the Result and Status types. A Result holds either a value or an error, and TW_REQUIRE
 * throws InvariantFailure. TW_TRY returns the first error and otherwise continues, and
 * TW_ASSIGN_OR_RETURN binds a value or returns the error. Errors convert to the enclosing
 * function's error type. A global call counter, reset by each case, shows that a failed step stops
 * the steps after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/result.hpp"

namespace {
// Odd inputs return a user error naming the number, and even inputs return x / 2 through implicit
// conversion.
tw::Result<int> half(int x) {
    if (x % 2 != 0) return tw::user_error("odd: " + std::to_string(x));
    return x / 2;
}
}  // namespace

TEST(Result, CarriesValueOrError) {
    auto a = half(4);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 2);
    auto b = half(3);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "odd: 3");
}

TEST(Result, RequireThrowsInvariantFailure) {
    EXPECT_THROW(TW_REQUIRE(1 == 2, "broken"), tw::InvariantFailure);
    EXPECT_NO_THROW(TW_REQUIRE(true, "fine"));
}

// ---------------------------------------------------------------------------------------------
// Error propagation: TW_TRY and TW_ASSIGN_OR_RETURN.

namespace {

// A narrow error and a wider one built from it, as the engine's error types convert.
struct Narrow {
    std::string text;
};
struct Wide {
    Wide() = default;
    // This non-explicit converting constructor lets a Narrow error flow into a function returning
    // a Wide error, adding the "wide: " prefix.
    Wide(Narrow n) : text("wide: " + std::move(n.text)) {}
    std::string text;
};

// Counts calls to check_even and boxed_half.
int g_calls = 0;

tw::Status<> check_even(int x) {
    ++g_calls;
    if (x % 2 != 0) return tw::user_error("odd: " + std::to_string(x));
    return {};
}

// The move-only payload checks that the macro moves the value out rather than copying it.
tw::Result<std::unique_ptr<int>> boxed_half(int x) {
    ++g_calls;
    if (x % 2 != 0) return tw::user_error("odd: " + std::to_string(x));
    return std::make_unique<int>(x / 2);
}

tw::Result<int, Narrow> narrow_half(int x) {
    if (x % 2 != 0) return tw::err(Narrow{"odd"});
    return x / 2;
}

// With x = 4 both checks run (4, then 6), giving 2 calls. With x = 3 the first fails and returns,
// giving 1 call.
tw::Status<> try_status(int x) {
    TW_TRY(check_even(x));
    TW_TRY(check_even(x + 2));
    return {};
}

tw::Result<std::string> try_in_result(int x) {
    TW_TRY(check_even(x));
    TW_TRY(half(x));  // a Result works too; its value is dropped
    return std::string("even");
}

// Two temporaries in one scope, a declaration and an existing variable, a move-only value.
tw::Result<int> quarter_sum(int x, int y) {
    // The first step declares a new variable, the second assigns the existing b, and the third
    // declares a move-only c. For example, (8, 6) gives a = 4, b = 3, c = 2 and returns 5.
    TW_ASSIGN_OR_RETURN(auto a, boxed_half(x));
    int b = 0;
    TW_ASSIGN_OR_RETURN(b, half(y));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<int> c, boxed_half(*a));
    return *c + b;
}

tw::Result<int, Wide> widened(int x) {
    // A failed narrow_half returns its Narrow error converted to Wide, producing "wide: odd".
    TW_ASSIGN_OR_RETURN(int h, narrow_half(x));
    return h;
}

tw::Status<Wide> widened_status(int x) {
    TW_TRY(narrow_half(x));
    return {};
}

}  // namespace

TEST(Propagation, TryReturnsTheFirstErrorOrContinues) {
    struct Case {
        int x;
        bool ok;
        const char* text;
        int calls;
    };
    const Case cases[] = {{4, true, "", 2}, {3, false, "odd: 3", 1}};
    for (const Case& c : cases) {
        g_calls = 0;
        tw::Status<> s = try_status(c.x);
        EXPECT_EQ(s.ok(), c.ok) << c.x;
        if (!c.ok) {
            EXPECT_EQ(s.error().message(), c.text);
        }
        EXPECT_EQ(g_calls, c.calls) << "each expression runs once, the second only after the first passed";
    }
    auto even = try_in_result(6);
    ASSERT_TRUE(even.ok());
    EXPECT_EQ(*even, "even");
    auto odd = try_in_result(5);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().message(), "odd: 5");
}

TEST(Propagation, AssignOrReturnBindsTheValueOrReturnsTheError) {
    struct Case {
        int x, y;
        bool ok;
        int value;
        const char* text;
    };
    // Each failing case names the first odd value reached. For (6, 4), x and y pass, but
    // boxed_half(3) fails on the third step.
    const Case cases[] = {
        {8, 6, true, 2 + 3, ""},     // 8 -> 4 -> 2, 6 -> 3
        {3, 6, false, 0, "odd: 3"},  // the first assignment fails
        {8, 5, false, 0, "odd: 5"},  // the second
        {6, 4, false, 0, "odd: 3"},  // the third: 6 -> 3 is odd
    };
    for (const Case& c : cases) {
        auto r = quarter_sum(c.x, c.y);
        ASSERT_EQ(r.ok(), c.ok) << c.x << " " << c.y;
        if (c.ok)
            EXPECT_EQ(*r, c.value);
        else
            EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(Propagation, ErrorsConvertToTheEnclosingErrorType) {
    ASSERT_TRUE(widened(4).ok());
    EXPECT_EQ(*widened(4), 2);
    ASSERT_FALSE(widened(3).ok());
    EXPECT_EQ(widened(3).error().text, "wide: odd");
    EXPECT_TRUE(widened_status(2).ok());
    ASSERT_FALSE(widened_status(1).ok());
    EXPECT_EQ(widened_status(1).error().text, "wide: odd");
}

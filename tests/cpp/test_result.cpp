#include <gtest/gtest.h>

#include "core/result.hpp"

namespace {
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

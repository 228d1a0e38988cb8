// Local time by floor division: floor before 1970, the wide sum past the int64 range, the minute.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/time.hpp"

using namespace tw;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kIst = 19'800'000'000'000;  // +05:30

}  // namespace

TEST(LocalTime, FloorDivFloorsBelowZero) {
    const __int128 two_63 = static_cast<__int128>(kMax) + 1;
    struct Case {
        __int128 a;
        int64_t b;
        int64_t want;
    } cases[] = {
        {7, 2, 3},
        {-7, 2, -4},  // truncation would give -3
        {-8, 2, -4},
        {0, 5, 0},
        {-1, kNsPerDay, -1},
        {kMin, 1, kMin},
        {kMin, 3, -3'074'457'345'618'258'603},  // 2^63 / 3 = ...602.67
        // Past the int64 range: the 128-bit division.
        {two_63, 2, 4'611'686'018'427'387'904},
        {-two_63 - 1, 2, -4'611'686'018'427'387'905},
        {-2 * two_63, 1'000'000'000, -18'446'744'074},  // -2^64 / 10^9 = -18446744073.7
    };
    for (const Case& c : cases) EXPECT_EQ(floor_div(c.a, c.b), c.want) << static_cast<int64_t>(c.a) << " / " << c.b;
}

TEST(LocalTime, LocalDayAndMinute) {
    struct Case {
        int64_t ts, offset;
        int64_t day, minute;
    } cases[] = {
        {0, 0, 0, 0},
        {90 * kNsPerMinute + 59'999'999'999, 0, 0, 90},
        {kNsPerDay - 1, 0, 0, 1439},
        {-1, 0, -1, 1439},  // the last nanosecond of 1969-12-31
        {-kNsPerMinute, 0, -1, 1439},
        {-kNsPerMinute - 1, 0, -1, 1438},
        {-kNsPerDay, 0, -1, 0},
        {-kNsPerDay - 1, 0, -2, 1439},
        {0, kIst, 0, 330},
        {-kIst - 1, kIst, -1, 1439},  // local midnight is the boundary
        {-kIst, kIst, 0, 0},
        // Sums past the int64 range: 2^64 - 2 ns is day 213503 and 84873.7 s into it,
        // -2^63 - 1 ns day -106752 and 763.1 s into it, -2^64 ns day -213504 and 1526.3 s.
        {kMax, kMax, 213'503, 1414},
        {kMin, -1, -106'752, 12},
        {kMin, kMin, -213'504, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_day(c.ts, c.offset), c.day) << c.ts << " + " << c.offset;
        const LocalMinute t = local_minute(c.ts, c.offset);
        EXPECT_EQ(t.day, c.day) << c.ts << " + " << c.offset;
        EXPECT_EQ(t.minute, c.minute) << c.ts << " + " << c.offset;
    }
}

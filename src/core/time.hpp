// Nanoseconds in a second, a minute and a day; the local time of a timestamp by floor division:
// the local day (the trading date) and minute.
#pragma once

#include <cstdint>
#include <limits>

namespace tw {

inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
inline constexpr int64_t kNsPerDay = 1'440 * kNsPerMinute;
static_assert(kNsPerMinute == 60'000'000'000 && kNsPerDay == 86'400'000'000'000);

// floor(a / b) for b > 0: a truncating division would put times before 1970 one unit late. A
// 64-bit division when a fits in 64 bits (the 128-bit one is a library call). The quotient must
// fit in 64 bits: a sum of two int64 values over b >= 2 always does.
inline int64_t floor_div(__int128 a, int64_t b) {
    if (a >= std::numeric_limits<int64_t>::min() && a <= std::numeric_limits<int64_t>::max()) {
        const auto a64 = static_cast<int64_t>(a);
        int64_t q = a64 / b;
        if (a64 % b != 0 && a64 < 0) --q;
        return q;
    }
    __int128 q = a / b;
    if (a % b != 0 && a < 0) --q;
    return static_cast<int64_t>(q);
}

// The local day of a timestamp at a UTC offset, counted from 1970-01-01: floor((ts + offset) /
// one day), the sum taken in 128 bits so that no offset overflows it.
inline int64_t local_day(int64_t ts, int64_t offset_ns) {
    return floor_div(static_cast<__int128>(ts) + offset_ns, kNsPerDay);
}

// The local day and the minute into it.
struct LocalMinute {
    int64_t day;
    int64_t minute;  // 0..1439
};

inline LocalMinute local_minute(int64_t ts, int64_t offset_ns) {
    const int64_t day = local_day(ts, offset_ns);
    // The time into the day is below one day, so the wrapping 64-bit sums give it exactly.
    const uint64_t into = static_cast<uint64_t>(ts) + static_cast<uint64_t>(offset_ns) -
                          static_cast<uint64_t>(day) * static_cast<uint64_t>(kNsPerDay);
    return {day, static_cast<int64_t>(into / kNsPerMinute)};
}

}  // namespace tw

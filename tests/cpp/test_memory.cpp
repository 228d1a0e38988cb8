/*
 * Tests the buffer recycler in core/memory and the vector growth helpers reserve_long and
 * reserve_ahead. The recycler tests hand raw operator-new blocks to keep_recycled and check that
 * take_recycled returns them only for the same size, newest first, with the oldest dropped past
 * the count or byte caps. The tests release each buffer they take back. recycling_on probes the
 * recycler first, and tests that count kept buffers skip when it refuses. Indicator results are
 * compared bit for bit over recycled buffers left holding different values, and the growth helpers
 * are checked for capacity and for order of the kept values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/memory.hpp"
#include "indicators/momentum.hpp"
#include "indicators/strength.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace {

using tw::kRecycledBuffers;
using tw::kRecycledBytes;
using tw::kRecycledMinBytes;

constexpr size_t kMiB = size_t{1} << 20;

// A buffer as a Series allocates it (operator new; never written here, so it costs no memory).
void* fresh(size_t bytes) { return ::operator new(bytes); }
void release(void* p, size_t bytes) { ::operator delete(p, bytes); }

// Recycling is off under AddressSanitizer; the tests that count kept buffers then have nothing
// to count.
bool recycling_on() {
    // The probe uses the smallest size that can be kept. On refusal the test still owns p and
    // frees it. On success p is taken straight back, so the probe leaves nothing kept for later
    // tests.
    void* p = fresh(kRecycledMinBytes);
    if (!tw::keep_recycled(p, kRecycledMinBytes)) {
        release(p, kRecycledMinBytes);
        return false;
    }
    EXPECT_EQ(tw::take_recycled(kRecycledMinBytes), p);
    release(p, kRecycledMinBytes);
    return true;
}

TEST(RecycledBuffers, TheNextBufferOfTheSameSizeTakesAKeptOne) {
    if (!recycling_on()) GTEST_SKIP() << "recycling is off in this build";
    const size_t bytes = 5 * kMiB;
    void* p = fresh(bytes);
    ASSERT_TRUE(tw::keep_recycled(p, bytes));
    // A request only 8 bytes larger does not get the 5 MiB buffer.
    EXPECT_EQ(tw::take_recycled(bytes + 8), nullptr);
    EXPECT_EQ(tw::take_recycled(bytes), p);
    // A kept buffer is handed out once; the second take finds nothing.
    EXPECT_EQ(tw::take_recycled(bytes), nullptr);
    release(p, bytes);
}

TEST(RecycledBuffers, SizesOutsideTheRangeAreNotKept) {
    // These are one step below the smallest kept size and one step above the byte cap. Both are
    // refused, so the caller frees them.
    for (size_t bytes : {kRecycledMinBytes - 8, kRecycledBytes + 8}) {
        void* p = fresh(bytes);
        EXPECT_FALSE(tw::keep_recycled(p, bytes)) << bytes;
        release(p, bytes);
    }
}

// The longest-kept buffers go first, when there are kRecycledBuffers of them or when their bytes
// would pass kRecycledBytes.
TEST(RecycledBuffers, TheLongestKeptGoFirst) {
    if (!recycling_on()) GTEST_SKIP() << "recycling is off in this build";
    // The first case hits the buffer count with minimal buffers. In the second, three buffers of
    // kRecycledBytes / 3 + 8 sum to kRecycledBytes + 24, so keeping the third must drop the first.
    const struct {
        const char* name;
        size_t bytes;
        size_t count;
    } cases[] = {
        {"one more than the count", kRecycledMinBytes, kRecycledBuffers + 1},
        {"past the byte cap", kRecycledBytes / 3 + 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<void*> kept;
        for (size_t i = 0; i < c.count; ++i) {
            kept.push_back(fresh(c.bytes));
            ASSERT_TRUE(tw::keep_recycled(kept.back(), c.bytes));
        }
        // The first one was freed to make room; the rest come back newest first.
        for (size_t i = c.count; i-- > 1;) EXPECT_EQ(tw::take_recycled(c.bytes), kept[i]);
        EXPECT_EQ(tw::take_recycled(c.bytes), nullptr);
        // The loop starts at 1 because kept[0] is no longer this test's to release.
        for (size_t i = 1; i < c.count; ++i) release(kept[i], c.bytes);
    }
}

// Every value of a result is written, whatever the recycled buffer held: two runs over buffers
// left holding different values give the same bits.
TEST(RecycledBuffers, ResultsInRecycledBuffersAreWrittenWhole) {
    // Three doubles past the smallest kept size make each result buffer large enough to be
    // recycled.
    const size_t n = kRecycledMinBytes / sizeof(double) + 3;
    // The fixed seed gives the same random walk on every run. High and low sit within 1 of close,
    // and volume lies in [1000, 2000).
    std::mt19937_64 gen(7);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    std::vector<double> close(n), high(n), low(n), volume(n);
    double x = 100.0;
    for (size_t i = 0; i < n; ++i) {
        close[i] = x += step(gen);
        high[i] = x + spread(gen);
        low[i] = x - spread(gen);
        volume[i] = 1000.0 + 1000.0 * spread(gen);
    }
    // Every output of a call, one after the other.
    using Outputs = std::vector<std::vector<double>>;
    // Each Series is copied into a plain vector, so the values outlive the result and its buffers.
    auto as_outputs = [](std::initializer_list<const tw::Series*> series) {
        Outputs out;
        for (const tw::Series* s : series) out.emplace_back(s->begin(), s->end());
        return out;
    };
    const struct {
        const char* name;
        std::function<Outputs()> run;
    } cases[] = {
        {"sma", [&] { return as_outputs({&*tw::sma_series<tw::Series>(close, 20)}); }},
        {"ema", [&] { return as_outputs({&*tw::ema_series<tw::Series>(close, 20)}); }},
        {"rsi", [&] { return as_outputs({&*tw::rsi(close, 14)}); }},
        {"atr", [&] { return as_outputs({&*tw::atr_series<tw::Series>(high, low, close, 14)}); }},
        {"adx", [&] { return as_outputs({&*tw::adx(high, low, close, 14)}); }},
        {"vwap", [&] { return as_outputs({&*tw::vwap(high, low, close, volume)}); }},
        {"rolling_min", [&] { return as_outputs({&*tw::rolling_min(close, 20)}); }},
        {"rolling_max", [&] { return as_outputs({&*tw::rolling_max(close, 20)}); }},
        {"macd", [&] {
             // The result is held in a local so its three series stay alive while they are copied.
             const auto r = tw::macd(close, tw::MacdPeriods{});
             return as_outputs({&r->line, &r->signal, &r->histogram});
         }},
        {"bollinger_bands", [&] {
             const auto r = tw::bollinger_bands(close, tw::BollingerParams{});
             return as_outputs({&r->upper, &r->middle, &r->lower});
         }},
        {"stochastic", [&] {
             const auto r = tw::stochastic(high, low, close, tw::StochasticPeriods{});
             return as_outputs({&r->k, &r->d});
         }},
        {"supertrend", [&] {
             const auto r = tw::supertrend(high, low, close, tw::SupertrendParams{});
             return as_outputs({&r->supertrend});
         }},
    };
    // Leaves three freed buffers of the result size holding `fill`.
    auto leave_buffers_holding = [&](double fill) {
        // Three buffers of n values are destroyed when the lambda returns, and each is assigned
        // fill first.
        std::vector<tw::Series> buffers(3);
        for (tw::Series& b : buffers) b.assign(n, fill);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two distinct fills, -7 and infinity, mean any value a call leaves unwritten shows up as
        // a difference.
        leave_buffers_holding(-7.0);
        const Outputs first = c.run();
        leave_buffers_holding(std::numeric_limits<double>::infinity());
        const Outputs second = c.run();
        ASSERT_EQ(first.size(), second.size());
        for (size_t k = 0; k < first.size(); ++k) {
            ASSERT_EQ(first[k].size(), n);
            // memcmp compares bits, so NaN warm-up values in both runs still match, where == would
            // fail.
            EXPECT_EQ(std::memcmp(first[k].data(), second[k].data(), n * sizeof(double)), 0) << "output " << k;
        }
    }
}

}  // namespace

namespace {

// Growing a buffer keeps its values in order, whatever it held and however far it grows.
TEST(ReserveLong, KeepsTheValuesInOrder) {
    const struct {
        const char* name;
        size_t held, room;
    } cases[] = {
        {"empty", 0, 1000},
        {"within its capacity", 3, 2},
        {"a few values, grown", 5, 4096},
        {"long enough for huge pages", 600'000, 2'400'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> v;
        for (size_t i = 0; i < c.held; ++i) v.push_back(0.5 * static_cast<double>(i));
        // Strings longer than the small-string buffer give reserve_long elements that own heap
        // memory. held % 1000 keeps the list short; for 600000 it is empty.
        std::vector<std::string> texts(c.held % 1000, "a text longer than the small-string buffer");
        // In the case with held 3 and room 2, the request is already within size, so nothing needs
        // to grow.
        tw::reserve_long(v, c.room);
        tw::reserve_long(texts, c.room);
        ASSERT_EQ(v.size(), c.held);
        EXPECT_GE(v.capacity(), c.room);
        EXPECT_GE(texts.capacity(), c.room);
        for (size_t i = 0; i < c.held; ++i) {
            ASSERT_EQ(v[i], 0.5 * static_cast<double>(i)) << i;
        }
        for (const std::string& t : texts) {
            ASSERT_EQ(t, "a text longer than the small-string buffer");
        }
    }
}

// Per-step buffers grow together, by kStepBufferGrowth once the first is full (4096 values at
// least), and not before.
TEST(ReserveAhead, GrowsEveryBufferWhenTheFirstIsFull) {
    // The third buffer has a different element type, so the helper must take mixed vectors.
    std::vector<double> a, b;
    std::vector<int64_t> c;
    tw::reserve_ahead(a, b, c);
    // On empty buffers, the first call reserves exactly 4096 for a.
    EXPECT_EQ(a.capacity(), size_t{4096});
    EXPECT_GE(b.capacity(), size_t{4096});
    EXPECT_GE(c.capacity(), size_t{4096});
    for (size_t i = 0; i < 4096; ++i) {
        a.push_back(1.0);
        b.push_back(2.0);
        c.push_back(3);
        tw::reserve_ahead(a, b, c);
        // a stays at 4096 through the 4095th push. The call after the 4096th push, which fills a,
        // is the one that grows it.
        if (i + 1 < 4096) {
            ASSERT_EQ(a.capacity(), size_t{4096}) << i;
        }
    }
    // After the buffers grow, a holds 4096 * kStepBufferGrowth. The others hold at least that
    // much.
    EXPECT_EQ(a.capacity(), 4096 * tw::kStepBufferGrowth);
    EXPECT_GE(b.capacity(), 4096 * tw::kStepBufferGrowth);
    EXPECT_GE(c.capacity(), 4096 * tw::kStepBufferGrowth);
    // The last values pushed survive the growth.
    EXPECT_EQ(b.back(), 2.0);
    EXPECT_EQ(c.back(), 3);
}

}  // namespace

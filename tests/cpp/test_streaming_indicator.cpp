// The streaming indicator: warm-ups and values of each kind, reset, bounded windows for huge
// periods, and agreement with the array indicators over the same bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "indicator_testing.hpp"
#include "indicators/momentum.hpp"
#include "indicators/streaming.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace {

using tw::Indicator;
using tw_testing::expect_series;
using tw_testing::NaN;
using tw_testing::RandomBars;
using tw_testing::Series;

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// Feeds closes (high = low = close) and collects the float values, NaN while warming up.
Series feed(Indicator& ind, const Series& closes) {
    Series out;
    for (double c : closes) {
        auto v = ind.update_bar(0.0, c, c, c);
        out.push_back(v ? std::get<double>(*v) : NaN);
    }
    return out;
}

// Feeds bars and collects element `k` of each value (the float itself for k < 0).
Series feed_bars(Indicator& ind, const RandomBars& b, int k = -1) {
    Series out;
    for (size_t i = 0; i < b.close.size(); ++i) {
        auto v = ind.update_bar(b.close[i], b.high[i], b.low[i], b.close[i]);
        if (!v) {
            out.push_back(NaN);
        } else if (k < 0) {
            out.push_back(std::get<double>(*v));
        } else if (auto* t = std::get_if<tw::Triple>(&*v)) {
            out.push_back((*t)[static_cast<size_t>(k)]);
        } else {
            out.push_back(std::get<tw::Pair>(*v)[static_cast<size_t>(k)]);
        }
    }
    return out;
}

TEST(StreamingIndicator, KindWords) {
    const std::vector<std::pair<Indicator, std::string>> kinds{
        {Indicator::sma({3}), "sma"},          {Indicator::ema({3}), "ema"},
        {Indicator::wilder_ma({3}), "wilder_ma"}, {Indicator::wma({3}), "wma"},
        {Indicator::roc({3}), "roc"},          {Indicator::stddev({3}), "stddev"},
        {Indicator::rsi({3}), "rsi"},          {Indicator::atr({3}), "atr"},
        {Indicator::donchian({3}), "donchian"}, {Indicator::bollinger({3, 2.0}), "bollinger"},
        {Indicator::macd({12, 26, 9}), "macd"},
    };
    for (const auto& [ind, word] : kinds) {
        EXPECT_EQ(ind.kind(), word);
        EXPECT_FALSE(ind.initialized());
        EXPECT_FALSE(ind.value().has_value());
    }
}

TEST(StreamingIndicator, FloatKindsHandComputed) {
    struct Case {
        const char* name;
        std::function<Indicator()> make;
        Series closes, want;
    };
    const std::vector<Case> cases{
        {"sma(0) is sma(1)", [] { return Indicator::sma({0}); }, {3, -1, 7}, {3, -1, 7}},
        {"sma(2)", [] { return Indicator::sma({2}); }, {1, 3, 8}, {NaN, 2, 5.5}},
        // Seed: mean of three; then alpha 0.5.
        {"ema(3)", [] { return Indicator::ema({3}); }, {1, 2, 6, 5}, {NaN, NaN, 3, 4}},
        // Seed: mean of two; then alpha 1/2.
        {"wilder_ma(2)", [] { return Indicator::wilder_ma({2}); }, {2, 4, 9}, {NaN, 3, 6}},
        {"wilder_ma(0) follows the close", [] { return Indicator::wilder_ma({0}); }, {2, 4, 9}, {2, 4, 9}},
        // (1*1 + 2*2 + 3*3) / 6, then (2*1 + 3*2 + 4*3) / 6.
        {"wma(3)", [] { return Indicator::wma({3}); }, {1, 2, 3, 4}, {NaN, NaN, 14.0 / 6.0, 20.0 / 6.0}},
        // Base 0 keeps the previous value (absent here); then (20 - 5) / 5.
        {"roc(2) over a zero base", [] { return Indicator::roc({2}); }, {0, 5, 10, 20}, {NaN, NaN, NaN, 300}},
        // Later base 0: the value 100 stands; a NaN base is not zero.
        {"roc(1) keeps its value", [] { return Indicator::roc({1}); }, {1, 2, 0, 5, NaN, 4}, {NaN, 100, -100, -100, NaN, NaN}},
        {"stddev(2)", [] { return Indicator::stddev({2}); }, {1, 3, 3}, {NaN, 1, 0}},
        {"rsi rising", [] { return Indicator::rsi({2}); }, {1, 2, 3, 4}, {NaN, NaN, 100, 100}},
        {"rsi flat", [] { return Indicator::rsi({2}); }, {5, 5, 5, 5}, {NaN, NaN, 100, 100}},
        {"rsi like the array", [] { return Indicator::rsi({3}); }, {1, 2, 3, 2, 4, 3, 5},
         {NaN, NaN, NaN, 200.0 / 3.0, 250.0 / 3.0, 100.0 - 1300.0 / 33.0, 100.0 - 1300.0 / 60.0}},
        // A NaN stays in the running sum until reset.
        {"sma keeps a NaN", [] { return Indicator::sma({2}); }, {1, NaN, 3, 4, 5}, {NaN, NaN, NaN, NaN, NaN}},
        // wma recomputes from its window: the NaN leaves with the window.
        {"wma forgets a NaN", [] { return Indicator::wma({1}); }, {1, NaN, 3}, {1, NaN, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Indicator ind = c.make();
        const Series got = feed(ind, c.closes);
        expect_series(got, c.want);
        EXPECT_EQ(ind.initialized(), ind.value().has_value());
        // reset gives a fresh indicator and the same values again.
        ind.reset();
        EXPECT_FALSE(ind.initialized());
        EXPECT_FALSE(ind.value().has_value());
        expect_series(feed(ind, c.closes), got, 0.0);
    }
}

TEST(StreamingIndicator, RocStaysUninitialisedOverAZeroBase) {
    Indicator roc = Indicator::roc({2});
    feed(roc, {0, 5, 10});
    EXPECT_FALSE(roc.initialized());
    EXPECT_FALSE(roc.value().has_value());
    EXPECT_EQ(std::get<double>(*roc.update_bar(0, 0, 0, 20)), 300.0);
    EXPECT_TRUE(roc.initialized());
}

TEST(StreamingIndicator, AtrReadsTheBar) {
    // The first true range is the bar's own range; later ones reach to the previous close.
    Indicator one = Indicator::atr({1});
    EXPECT_EQ(std::get<double>(*one.update_bar(99, 10, 9, 9.5)), 1.0);
    EXPECT_EQ(std::get<double>(*one.update_bar(0, 11, 10, 10.5)), 1.5);

    Indicator three = Indicator::atr({3});
    const Series high{10, 11, 12, 11, 13}, low{9, 10, 10, 9, 11}, close{9.5, 10.5, 11, 10, 12};
    Series got;
    for (size_t i = 0; i < 5; ++i) {
        auto v = three.update_bar(0, high[i], low[i], close[i]);
        got.push_back(v ? std::get<double>(*v) : NaN);
    }
    expect_series(got, {NaN, NaN, 1.5, 5.0 / 3.0, 19.0 / 9.0});
}

TEST(StreamingIndicator, DonchianReadsHighAndLow) {
    Indicator a = Indicator::donchian({2}), b = Indicator::donchian({2});
    const Series high{5, 7, 6, NaN}, low{1, 2, 0, 3};
    for (size_t i = 0; i < 3; ++i) {
        auto va = a.update_bar(0, high[i], low[i], 100.0);
        auto vb = b.update_bar(0, high[i], low[i], -100.0);
        EXPECT_EQ(va, vb);
    }
    EXPECT_EQ(std::get<tw::Pair>(*a.value()), (tw::Pair{7, 0}));
    // A NaN high is skipped while the window has another one.
    EXPECT_EQ(std::get<tw::Pair>(*a.update_bar(0, NaN, 3, 0)), (tw::Pair{6, 0}));
}

TEST(StreamingIndicator, DonchianWithoutNumbersIsNaN) {
    // A window of missing highs has no upper band (not the lowest finite double), and the
    // other side still reads its numbers.
    Indicator d = Indicator::donchian({2});
    d.update_bar(0, NaN, 1, 0);
    auto v = d.update_bar(0, NaN, 2, 0);
    ASSERT_TRUE(v.has_value());
    const tw::Pair p = std::get<tw::Pair>(*v);
    EXPECT_TRUE(std::isnan(p[0]));
    EXPECT_EQ(p[1], 1.0);
    auto w = d.update_bar(0, NaN, NaN, 0);
    EXPECT_TRUE(std::isnan(std::get<tw::Pair>(*w)[0]));
    EXPECT_EQ(std::get<tw::Pair>(*w)[1], 2.0);
    auto x = d.update_bar(0, 4, NaN, 0);
    EXPECT_EQ(std::get<tw::Pair>(*x)[0], 4.0);
    EXPECT_TRUE(std::isnan(std::get<tw::Pair>(*x)[1]));
}

TEST(StreamingIndicator, BollingerOrderAndZeroWidth) {
    Indicator flat = Indicator::bollinger({2, 0.0});
    feed_bars(flat, RandomBars(3), 0);
    const tw::Triple t = std::get<tw::Triple>(*flat.value());
    EXPECT_EQ(t[0], t[1]);
    EXPECT_EQ(t[0], t[2]);

    // (middle, upper, lower): windows of two, deviation 0.5, k 2.
    Indicator b = Indicator::bollinger({2, 2.0});
    b.update_bar(0, 0, 0, 1);
    EXPECT_EQ(std::get<tw::Triple>(*b.update_bar(0, 0, 0, 2)), (tw::Triple{1.5, 2.5, 0.5}));
}

TEST(StreamingIndicator, MacdFirstValues) {
    const RandomBars bars(40, 3);
    for (auto [fast, slow, signal] : {std::tuple{12u, 26u, 9u}, {26u, 12u, 9u}, {0u, 0u, 0u}}) {
        SCOPED_TRACE(std::to_string(fast) + "/" + std::to_string(slow));
        Indicator m = Indicator::macd({fast, slow, signal});
        const uint64_t first = std::max<uint64_t>({fast, slow, 1}) + std::max<uint64_t>(signal, 1) - 1;
        for (size_t bar = 1; bar <= bars.close.size(); ++bar) {
            const double c = bars.close[bar - 1];
            auto v = m.update_bar(c, c, c, c);
            ASSERT_EQ(v.has_value(), bar >= first) << bar;
            if (v) {
                const tw::Triple t = std::get<tw::Triple>(*v);
                EXPECT_EQ(t[2], t[0] - t[1]);
            }
        }
    }
    // fast > slow is accepted: the line is the 26-period EMA minus the 12-period one.
    Indicator swapped = Indicator::macd({26, 12, 9});
    const Series line = feed_bars(swapped, bars, 0);
    const Series e26 = *tw::ema_kernel(bars.close, 26), e12 = *tw::ema_kernel(bars.close, 12);
    for (size_t i = 33; i < bars.close.size(); ++i) EXPECT_EQ(line[i], e26[i] - e12[i]) << i;
}

// The array counterparts over the same 200 bars.
TEST(StreamingIndicator, EqualsTheArrayIndicators) {
    const RandomBars bars(200, 17);
    const uint64_t p = 14;
    struct Case {
        const char* name;
        Indicator ind;
        int element;
        Series array;
        double tol;
        size_t from;  // compared from this index on
    };
    const auto macd = *tw::macd(bars.close, {12, 26, 9});
    const auto bands = *tw::bollinger_bands(bars.close, {20, 2.0});
    const std::vector<Case> cases{
        {"ema", Indicator::ema({p}), -1, *tw::ema_kernel(bars.close, p), 0.0, 0},
        {"rsi", Indicator::rsi({p}), -1, tw_testing::plain(*tw::rsi(bars.close, p)), 0.0, 0},
        {"atr", Indicator::atr({p}), -1, *tw::atr_kernel(bars.high, bars.low, bars.close, p), 0.0, p - 1},
        {"macd line", Indicator::macd({12, 26, 9}), 0, tw_testing::plain(macd.line), 0.0, 33},
        {"macd signal", Indicator::macd({12, 26, 9}), 1, tw_testing::plain(macd.signal), 0.0, 0},
        {"macd histogram", Indicator::macd({12, 26, 9}), 2, tw_testing::plain(macd.histogram), 0.0, 0},
        // Running sums added in another order agree to rounding.
        {"sma", Indicator::sma({p}), -1, *tw::sma_kernel(bars.close, p), 1e-12, 0},
        {"bollinger middle", Indicator::bollinger({20, 2.0}), 0, tw_testing::plain(bands.middle), 1e-12, 0},
        {"bollinger upper", Indicator::bollinger({20, 2.0}), 1, tw_testing::plain(bands.upper), 1e-12, 0},
        {"bollinger lower", Indicator::bollinger({20, 2.0}), 2, tw_testing::plain(bands.lower), 1e-12, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const Series got = feed_bars(c.ind, bars, c.element);
        expect_series(Series(got.begin() + static_cast<long>(c.from), got.end()),
                      Series(c.array.begin() + static_cast<long>(c.from), c.array.end()), c.tol);
    }
}

TEST(StreamingIndicator, RunningSumOrder) {
    // 1e16 + 1 rounds away: streaming (x + sum) - o and array (sum - o) + x part ways here.
    Indicator sma = Indicator::sma({2});
    expect_series(feed(sma, {1e16, 1, 1, 1}), {NaN, 5e15, 0.0, 0.0}, 0.0);
    expect_series(*tw::sma_kernel(Series{1e16, 1, 1, 1}, 2), {NaN, 5e15, 0.5, 0.5}, 0.0);
}

TEST(StreamingIndicator, HugePeriodsReserveLittle) {
    // No window is sized for the period up front; values stay absent, nothing is refused.
    for (auto make : std::vector<std::function<Indicator()>>{
             [] { return Indicator::sma({kHuge}); }, [] { return Indicator::wma({kHuge}); },
             [] { return Indicator::roc({kHuge}); }, [] { return Indicator::roc({kHuge - 1}); },
             [] { return Indicator::stddev({kHuge}); }, [] { return Indicator::donchian({kHuge}); },
             [] { return Indicator::bollinger({kHuge, 2.0}); }, [] { return Indicator::ema({kHuge}); },
             [] { return Indicator::rsi({kHuge}); }, [] { return Indicator::atr({kHuge}); },
             [] { return Indicator::macd({kHuge, kHuge, kHuge}); }}) {
        Indicator ind = make();
        SCOPED_TRACE(ind.kind());
        expect_series(feed(ind, Series(50, 1.0)), Series(50, NaN));
        EXPECT_FALSE(ind.initialized());
    }
}

TEST(StreamingIndicator, WindowsGrowPastTheirFirstRoom) {
    // A period above the first room: the window grows while it fills, values unchanged.
    const uint64_t p = tw::RingWindow::kInitialRoom + 904;
    const RandomBars bars(6000, 23);
    Indicator sma = Indicator::sma({p});
    expect_series(feed_bars(sma, bars), *tw::sma_kernel(bars.close, p), 1e-12);
    Indicator roc = Indicator::roc({p});
    const Series got = feed_bars(roc, bars);
    for (size_t i = 0; i < bars.close.size(); ++i) {
        if (i < p) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_EQ(got[i], (bars.close[i] - bars.close[i - p]) / bars.close[i - p] * 100.0) << i;
        }
    }
}

TEST(StreamingIndicator, RingWindowKeepsOrderThroughGrowth) {
    tw::RingWindow w(3);
    Series want;
    for (int i = 0; i < 5; ++i) w.push(i);  // room 4, then grown while wrapped
    EXPECT_EQ(w.pop_front(), 0.0);
    EXPECT_EQ(w.pop_front(), 1.0);
    for (int i = 5; i < 12; ++i) w.push(i);
    w.for_each([&](double v) { want.push_back(v); });
    expect_series(want, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.0);
    EXPECT_EQ(w.front(), 2.0);
    EXPECT_EQ(w.size(), 10u);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "strategies/runner_inputs.hpp"

namespace {

// The word-at-a-time test against a plain one, for one set byte at every position of lengths
// around the 64-byte steps, and for none.
TEST(RunnerInputs, AnyFlagSetMatchesAPlainSearch) {
    for (size_t n : {0u, 1u, 63u, 64u, 65u, 130u}) {
        tw::BoolVec f(n, 0);
        EXPECT_FALSE(tw::any_flag_set(f)) << n;
        for (size_t k = 0; k < n; ++k) {
            std::fill(f.begin(), f.end(), 0);
            f[k] = static_cast<uint8_t>(1 + k % 200);
            EXPECT_EQ(tw::any_flag_set(f), std::any_of(f.begin(), f.end(), [](uint8_t b) { return b != 0; }))
                << n << " " << k;
        }
    }
}

TEST(RunnerInputs, ShortBarArraysInTheirOrder) {
    const std::vector<int64_t> ts(5, 0);
    const std::vector<double> full(5, 1.0), short3(3, 1.0);
    auto view = [](const auto& v) { return tw::ArrayView<std::remove_cvref_t<decltype(v[0])>>{v.data(), v.size()}; };
    tw::BarArrays bars{view(ts), view(full), view(short3), view(short3), view(full), view(short3)};
    // Every bar input: high is the first short one.
    auto all = tw::check_instrument_bars(bars, 2, 5, true);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(),
              "instrument 2: high has 3 values but close has 5; every bar input needs one value per bar");
    // Timestamps and open only: nothing short.
    EXPECT_TRUE(tw::check_instrument_bars(bars, 2, 5, false).ok());
    bars.open = view(short3);
    EXPECT_EQ(tw::check_instrument_bars(bars, 0, 5, false).error().message(),
              "instrument 0: open has 3 values but close has 5; every bar input needs one value per bar");
}

TEST(RunnerInputs, SettingsBySymbol) {
    tw::InstrumentConfigMap configs;
    configs["A"].lot_size = 50.0;
    EXPECT_EQ(tw::config_for(&configs, "A"), &configs.at("A"));
    EXPECT_EQ(tw::config_for(&configs, "B"), nullptr);
    EXPECT_EQ(tw::config_for(nullptr, "A"), nullptr);
}

}  // namespace

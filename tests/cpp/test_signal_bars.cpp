/*
 * Checks clean_signal_bars, which returns the bar indices of the kept entries and exits, against
 * clean_signals run with a cap of one and no stacking. The randomised test turns the plain
 * cleaner's flag arrays into index lists through set_bars so both results compare as vectors. The
 * table test pins the single-position rules by hand. The last two tests cover next_set_flag's
 * bounds and the error for entry and exit arrays of unequal length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/result.hpp"
#include "signals/processor.hpp"

namespace {

using tw::BoolVec;

// Any non-zero byte counts as set, so a flag of 7 or 255 gives the same index as 1; indices come
// out ascending, and an empty array gives an empty list.
std::vector<uint64_t> set_bars(const BoolVec& flags) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) out.push_back(i);
    return out;
}

// The sparse cleaning against the plain one, over densities from one flag in thousands to every
// bar, lengths around the 32-byte steps, and set bytes other than 1.
TEST(SignalBars, MatchThePlainCleaning) {
    // A fixed seed makes a failing case reproduce; next is a 64-bit linear congruential step that
    // hands back the upper 31 bits, because the low bits of such a generator repeat with short
    // periods.
    uint64_t state = 99;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    // Lengths 0 and 1 cover the empty and single-bar cases; 31 to 33 and 64 to 65 sit on either
    // side of a 32-byte step; 5003 leaves a tail of 11 bars after the last full step.
    for (size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u, 5003u}) {
        for (uint64_t one_in : {1u, 2u, 7u, 40u, 1000u}) {
            BoolVec e(n), x(n);
            for (size_t i = 0; i < n; ++i) {
                // The draw 1 + next() % 255 gives a byte in 1..255, so both cleaners must treat
                // every non-zero byte as set, not only 1.
                e[i] = next() % one_in == 0 ? static_cast<uint8_t>(1 + next() % 255) : 0;
                x[i] = next() % one_in == 0 ? static_cast<uint8_t>(1 + next() % 255) : 0;
            }
            const tw::CleanedSignals plain = tw::clean_signals(e, x, 1, false);
            const tw::SignalBars sparse = tw::clean_signal_bars(e, x);
            ASSERT_EQ(sparse.entries, set_bars(plain.entries)) << "n " << n << " one in " << one_in;
            ASSERT_EQ(sparse.exits, set_bars(plain.exits)) << "n " << n << " one in " << one_in;
        }
    }
}

// Exits while flat are dropped, so the "no exit" case keeps only the entry at bar 1, and "nothing
// set" gives two empty lists.
TEST(SignalBars, Table) {
    struct Case {
        const char* name;
        BoolVec entries;
        BoolVec exits;
        std::vector<uint64_t> want_entries;
        std::vector<uint64_t> want_exits;
    };
    const Case cases[] = {
        {"repeated entries and exits collapse", {1, 1, 0, 0}, {0, 0, 1, 1}, {0}, {2}},
        {"an exit on an entry bar while in position is ignored", {1, 1, 0}, {0, 1, 1}, {0}, {2}},
        {"an entry and an exit together while flat enter", {1, 0, 0}, {1, 0, 1}, {0}, {2}},
        {"re-entry after an exit", {1, 0, 1, 0}, {0, 1, 0, 1}, {0, 2}, {1, 3}},
        {"no exit: the position stays", {0, 1, 0}, {1, 0, 0}, {1}, {}},
        {"nothing set", {0, 0}, {1, 1}, {}, {}},
    };
    for (const Case& c : cases) {
        const tw::SignalBars got = tw::clean_signal_bars(c.entries, c.exits);
        EXPECT_EQ(got.entries, c.want_entries) << c.name;
        EXPECT_EQ(got.exits, c.want_exits) << c.name;
    }
}

// The result is the first index at or after the start whose byte is non-zero, or the array size
// when there is none; a start equal to the size, or an empty array, returns the size.
TEST(SignalBars, NextSetFlag) {
    BoolVec f(100, 0);
    f[40] = 7;
    f[99] = 1;
    EXPECT_EQ(tw::next_set_flag(f, 0), 40u);
    EXPECT_EQ(tw::next_set_flag(f, 40), 40u);
    EXPECT_EQ(tw::next_set_flag(f, 41), 99u);
    EXPECT_EQ(tw::next_set_flag(f, 100), 100u);
    EXPECT_EQ(tw::next_set_flag(BoolVec{}, 0), 0u);
}

TEST(SignalBars, UnequalLengthsAreABrokenInvariant) {
    try {
        tw::clean_signal_bars(BoolVec{1, 0, 0}, BoolVec{0, 1});
        FAIL() << "no failure";
    } catch (const tw::InvariantFailure& e) {
        // The whole message is compared, so the lengths must appear as entries 3, then exits 2.
        EXPECT_EQ(std::string(e.what()), "Entry and exit arrays must have same length: entries 3, exits 2");
    }
}

}  // namespace

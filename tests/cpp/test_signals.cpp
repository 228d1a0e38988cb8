/*
 * Checks clean_signals, which reduces raw entry and exit flags to the ones a position acts on,
 * with a cap on stacked entries and an accumulate switch. Flags are written as text, one character
 * per bar, with T marking a set bar, and converted through flag_text. A randomised test requires
 * cleaned_signal_bars to list exactly the bars where the cleaned flags are set, in order and with
 * the same entry and exit bits. The last test requires an InvariantFailure for arrays of unequal
 * length, naming entries before exits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/result.hpp"
#include "flag_text.hpp"
#include "signals/processor.hpp"

namespace {

using tw::BoolVec;

using flag_text::flags;
using flag_text::text;

// The cap bounds how many entries may be open at once; with accumulate off, only one entry is ever
// open, whatever the cap.
struct CleanCase {
    const char* name;
    const char* entries;
    const char* exits;
    uint64_t cap;
    bool accumulate;
    const char* want_entries;
    const char* want_exits;
};

// In "stacking up to the cap" the third entry is dropped because two are already open, and each of
// the two exits closes one of them. In the cap-3 case the bar with both flags adds a second entry
// while one is open, and the exit on bar 2 leaves one still open, so no second exit appears.
TEST(SignalCleaning, Table) {
    const CleanCase cases[] = {
        {"repeated entries and exits collapse", "TT..", "..TT", 1, false, "T...", "..T."},
        {"exit while flat is dropped", "..T.", "T..T", 1, false, "..T.", "...T"},
        {"entry and exit together while flat enter", "T..", "T.T", 1, false, "T..", "..T"},
        {"entry and exit together while in position are ignored", "TT.", ".TT", 1, false, "T..", "..T"},
        {"re-entry after an exit", "T.T.", ".T.T", 1, false, "T.T.", ".T.T"},
        {"stacking up to the cap", "TTT..", "...TT", 2, true, "TT...", "...TT"},
        {"stacking: the position stays open until every stacked entry has left", "TT...", "..T.T", 2, true,
         "TT...", "..T.T"},
        {"stacking: entry and exit together while stacked enter again", "TT.", ".TT", 3, true, "TT.", "..T"},
        {"a cap of one with accumulation is plain cleaning", "TT..", "..TT", 1, true, "T...", "..T."},
        {"empty", "", "", 1, false, "", ""},
    };
    for (const CleanCase& c : cases) {
        const tw::CleanedSignals out = tw::clean_signals(flags(c.entries), flags(c.exits), c.cap, c.accumulate);
        EXPECT_EQ(text(out.entries), c.want_entries) << c.name;
        EXPECT_EQ(text(out.exits), c.want_exits) << c.name;
    }
}

// The list of the bars that carry a cleaned flag is the cleaned flags read where they are set,
// on random flags in both modes, with stretches long enough to be passed over at once.
TEST(SignalCleaning, SignalBarsAreTheCleanedFlags) {
    // A xorshift generator with a fixed non-zero seed; a zero state would stay at zero for ever.
    uint64_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int rep = 0; rep < 40; ++rep) {
        // The lengths run from 0 to 299, so the empty case comes up too; a density of up to 41
        // leaves gaps of dozens of bars.
        const size_t n = static_cast<size_t>(next() % 300);
        const uint64_t density = 2 + next() % 40;  // one flag in `density` bars on average
        BoolVec entries(n), exits(n);
        for (size_t i = 0; i < n; ++i) {
            entries[i] = next() % density == 0 ? static_cast<uint8_t>(1 + next() % 3) : 0;  // any non-zero byte
            // Exits are only ever 1 here; the non-1 bytes are exercised through the entries.
            exits[i] = next() % density == 0 ? 1 : 0;
        }
        // The cap is 1 to 3, so with accumulate on, some repetitions stack and others reduce to
        // plain cleaning.
        const uint64_t cap = 1 + next() % 3;
        for (bool accumulate : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rep " << rep << " accumulate " << accumulate);
            const tw::CleanedSignals flags_out = tw::clean_signals(entries, exits, cap, accumulate);
            const std::vector<tw::SignalBar> bars = tw::cleaned_signal_bars(entries, exits, cap, accumulate);
            // k walks the bar list in step with the flag arrays: each bar with a kept flag must be
            // the next listed item with matching bits, and the size check after the loop rejects
            // extra items.
            size_t k = 0;
            for (size_t i = 0; i < n; ++i) {
                if (!flags_out.entries[i] && !flags_out.exits[i]) continue;
                ASSERT_LT(k, bars.size());
                EXPECT_EQ(bars[k].bar, i);
                EXPECT_EQ(bars[k].flags.entry, flags_out.entries[i] != 0);
                EXPECT_EQ(bars[k].flags.exit, flags_out.exits[i] != 0);
                ++k;
            }
            EXPECT_EQ(k, bars.size());
        }
    }
    // cleaned_signal_bars refuses arrays of unequal length with the same exception type as
    // clean_signals.
    EXPECT_THROW(tw::cleaned_signal_bars(flags("T."), flags("T"), 1, false), tw::InvariantFailure);
}

TEST(SignalCleaning, UnequalLengthsAreABrokenInvariant) {
    try {
        tw::clean_signals(flags("TT."), flags("T."), 1, false);
        FAIL() << "no failure";
    } catch (const tw::InvariantFailure& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Entry and exit arrays must have same length"), std::string::npos) << what;
        // Entries first, then exits.
        EXPECT_LT(what.find('3'), what.find('2')) << what;
    }
}

}  // namespace

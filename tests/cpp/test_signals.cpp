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

struct CleanCase {
    const char* name;
    const char* entries;
    const char* exits;
    uint64_t cap;
    bool accumulate;
    const char* want_entries;
    const char* want_exits;
};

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

TEST(SignalShift, MovesOneBarLater) {
    EXPECT_EQ(text(tw::shift_signals(flags("T..T"))), ".T..");
    EXPECT_EQ(text(tw::shift_signals(flags("...T"))), "....");  // the last flag drops out
    EXPECT_EQ(text(tw::shift_signals(flags("T"))), ".");
    EXPECT_EQ(text(tw::shift_signals(flags(""))), "");
    // Any non-zero byte counts as set.
    EXPECT_EQ(text(tw::shift_signals(BoolVec{2, 0, 0})), ".T.");
}

}  // namespace

// The signal schedule of the runners that keep their own books: which bars it lists, the one-bar
// shift of a next-bar-open run, and the walk over every bar.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "flag_text.hpp"
#include "signals/processor.hpp"
#include "signals/schedule.hpp"

namespace {

using tw::BoolVec;
using tw::FillTiming;
using tw::SignalCleaning;
using tw::SignalSchedule;

using flag_text::flags;
using flag_text::text;

struct Dense {
    BoolVec entries, exits;
};

// The schedule's flags bar by bar over n bars, read through its walk.
Dense dense(const SignalSchedule& s, size_t n) {
    Dense d{BoolVec(n, 0), BoolVec(n, 0)};
    SignalSchedule::Walk walk = s.walk();
    for (size_t i = 0; i < n; ++i) {
        const tw::SignalCleaner::Flags f = walk.at(i);
        d.entries[i] = f.entry;
        d.exits[i] = f.exit;
    }
    return d;
}

// The shift rule written plainly: bar i takes the flag of bar i - 1, bar 0 none.
BoolVec shifted_by_hand(const BoolVec& v) {
    BoolVec out(v.size(), 0);
    for (size_t i = 1; i < v.size(); ++i) out[i] = v[i - 1] != 0;
    return out;
}

std::string shifted_text(const BoolVec& raw) {
    const BoolVec none(raw.size(), 0);
    const SignalSchedule s =
        SignalSchedule::of(raw, none, raw.size(), SignalCleaning::AsGiven, FillTiming::next_bar_open);
    return text(dense(s, raw.size()).entries);
}

TEST(SignalShift, MovesOneBarLater) {
    EXPECT_EQ(shifted_text(flags("T..T")), ".T..");
    EXPECT_EQ(shifted_text(flags("...T")), "....");  // the last flag drops out
    EXPECT_EQ(shifted_text(flags("T")), ".");
    EXPECT_EQ(shifted_text(flags("")), "");
    // Any non-zero byte counts as set.
    EXPECT_EQ(shifted_text(BoolVec{2, 0, 0}), ".T.");
}

TEST(SignalShift, FlaggedBarsMoveLikeTheFlags) {
    for (const char* e : {"", "T", "T..T", "...T", ".T.T.", "TTTT"}) {
        for (const char* x : {"", "T", "..T.", "...T", "T.T.T", "TTTT"}) {
            const BoolVec entries = flags(e), exits = flags(x);
            if (entries.size() != exits.size()) continue;
            SCOPED_TRACE(testing::Message() << e << " / " << x);
            const tw::CleanedSignals cleaned = tw::clean_signals(entries, exits, 1, false);
            const SignalSchedule s = SignalSchedule::of(entries, exits, entries.size(), SignalCleaning::OnePosition,
                                                        FillTiming::next_bar_open);
            for (const tw::SignalBar& b : s.bars()) ASSERT_LT(b.bar, entries.size());
            const Dense got = dense(s, entries.size());
            EXPECT_EQ(text(got.entries), text(shifted_by_hand(cleaned.entries)));
            EXPECT_EQ(text(got.exits), text(shifted_by_hand(cleaned.exits)));
        }
    }
}

TEST(SignalSchedule, ShiftsOnlyUnderNextBarOpen) {
    const BoolVec entries = flags("T..T."), exits = flags(".T..T");
    struct Row {
        FillTiming timing;
        const char* entries;
        const char* exits;
        bool shifted;
    };
    const Row rows[] = {
        {FillTiming::same_bar_close, "T..T.", ".T..T", false},
        {FillTiming::same_bar_open_lookahead, "T..T.", ".T..T", false},
        {FillTiming::next_bar_open, ".T..T", "..T..", true},
    };
    for (const Row& row : rows) {
        const SignalSchedule s = SignalSchedule::of(entries, exits, 5, SignalCleaning::OnePosition, row.timing);
        const Dense d = dense(s, 5);
        EXPECT_EQ(text(d.entries), row.entries);
        EXPECT_EQ(text(d.exits), row.exits);
        EXPECT_EQ(s.shifted(), row.shifted);
        EXPECT_EQ(s.signal_bar(3), row.shifted ? 2u : 3u);
    }
}

TEST(SignalSchedule, CleanedOrAsGiven) {
    // Cleaned: the second entry while held drops out, and an entry while flat wins over an exit.
    const BoolVec entries = flags("TT..T"), exits = flags("T..TT");
    const Dense cleaned = dense(
        SignalSchedule::of(entries, exits, 5, SignalCleaning::OnePosition, FillTiming::same_bar_close), 5);
    EXPECT_EQ(text(cleaned.entries), "T...T");
    EXPECT_EQ(text(cleaned.exits), "...T.");
    const Dense given =
        dense(SignalSchedule::of(entries, exits, 5, SignalCleaning::AsGiven, FillTiming::same_bar_close), 5);
    EXPECT_EQ(text(given.entries), "TT..T");
    EXPECT_EQ(text(given.exits), "T..TT");
    // Flags as given are read over the first n bars only.
    const Dense first3 =
        dense(SignalSchedule::of(entries, exits, 3, SignalCleaning::AsGiven, FillTiming::next_bar_open), 3);
    EXPECT_EQ(text(first3.entries), ".TT");
    EXPECT_EQ(text(first3.exits), ".T.");
    // Cleaning needs flags of one length.
    EXPECT_THROW(SignalSchedule::of(flags("T."), flags("T"), 2, SignalCleaning::OnePosition, FillTiming::same_bar_close),
                 tw::InvariantFailure);
}

TEST(SignalSchedule, FlagsAsGivenMatchTheFlagOfTheBarBefore) {
    // Long random flags (words of eight read at once, a tail after them), against the rule read
    // bar by bar.
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 200u}) {
        BoolVec entries(n + 3), exits(n + 3);
        for (auto& f : entries) f = rng() % 7 == 0 ? static_cast<uint8_t>(1 + rng() % 3) : 0;
        for (auto& f : exits) f = rng() % 5 == 0 ? 1 : 0;
        for (bool shift : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (shift ? " shifted" : ""));
            const SignalSchedule s = SignalSchedule::of(
                entries, exits, n, SignalCleaning::AsGiven, shift ? FillTiming::next_bar_open : FillTiming::same_bar_close);
            const Dense d = dense(s, n);
            for (size_t i = 0; i < n; ++i) {
                const bool entry = shift ? i > 0 && entries[i - 1] != 0 : entries[i] != 0;
                const bool exit = shift ? i > 0 && exits[i - 1] != 0 : exits[i] != 0;
                EXPECT_EQ(d.entries[i] != 0, entry) << i;
                EXPECT_EQ(d.exits[i] != 0, exit) << i;
            }
        }
    }
}

TEST(SignalSchedule, AWalkSeeksTheNextFlaggedBar) {
    // Flagged bars 1, 4 and 5; each row seeks from `from`, in order, on one walk.
    const SignalSchedule s = SignalSchedule::of(flags(".T..T."), flags(".....T"), 6, SignalCleaning::AsGiven,
                                                FillTiming::same_bar_close);
    struct Row {
        uint64_t from;
        int64_t bar;  // -1: none left
        bool entry, exit;
    };
    const Row rows[] = {{0, 1, true, false}, {1, 1, true, false}, {2, 4, true, false},
                        {5, 5, false, true},  {5, 5, false, true}, {6, -1, false, false}};
    SignalSchedule::Walk walk = s.walk();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "from " << r.from);
        const tw::SignalBar* b = walk.seek(r.from);
        if (r.bar < 0) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->bar, static_cast<uint64_t>(r.bar));
        EXPECT_EQ(b->flags.entry, r.entry);
        EXPECT_EQ(b->flags.exit, r.exit);
    }
}

}  // namespace

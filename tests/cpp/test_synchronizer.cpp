/*
 * Checks how several flag series are merged bar by bar into one entry series and one exit series
 * under each SyncMode, and how the mode words parse and print. It also checks vote_flags, which
 * sets a bar when at least a threshold of series carry a nonzero flag there. vote_flags is
 * compared with a plain per-bar count for random bytes, lengths near its block size and more
 * series than a byte can count. Series of unequal length must raise InvariantFailure.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/result.hpp"
#include "flag_text.hpp"
#include "signals/synchronizer.hpp"

namespace {

using tw::BoolVec;
using tw::SyncMode;

using flag_text::flags;
using flag_text::text;
// Builds read-only views over each series without copying its bytes, so the vector of series must
// outlive the returned spans; every call here uses them within one expression.
std::vector<std::span<const uint8_t>> spans(const std::vector<BoolVec>& series) {
    return {series.begin(), series.end()};
}

// One row of the mode table: the input series, the mode, and the expected entry and exit series,
// all in flag text.
struct SyncCase {
    const char* name;
    std::vector<const char*> series;
    SyncMode mode;
    const char* entries;
    const char* exits;
};

TEST(Synchronizer, ModesTable) {
    // Bars: how many of the series carry a flag: 0, 1, 2, 3 of three.
    const std::vector<const char*> three = {".TTT", "..TT", "...T"};
    // Four series, bars with 1, 2, 3, 4 flags.
    const std::vector<const char*> four = {"TTTT", ".TTT", "..TT", "...T"};
    const SyncCase cases[] = {
        {"all: entry needs every flag, exit any", three, SyncMode::All, "...T", ".TTT"},
        {"any: entry on one flag, exit needs every flag", three, SyncMode::Any, ".TTT", "...T"},
        {"majority of three: two suffice", three, SyncMode::Majority, "..TT", "..TT"},
        {"majority of four: two suffice (at least half)", four, SyncMode::Majority, ".TTT", ".TTT"},
        {"master: the first series only", {".T.T", "TT..", "T.T."}, SyncMode::Master, ".T.T", ".T.T"},
        {"one series is its own vote in every mode", {"T.T"}, SyncMode::Majority, "T.T", "T.T"},
    };
    for (const SyncCase& c : cases) {
        // The texts become byte vectors first, and these stay alive across both calls below, so
        // the spans built from them stay valid.
        std::vector<BoolVec> series;
        for (const char* s : c.series) series.push_back(flags(s));
        EXPECT_EQ(text(tw::sync_entries(spans(series), c.mode)), c.entries) << c.name;
        EXPECT_EQ(text(tw::sync_exits(spans(series), c.mode)), c.exits) << c.name;
    }
}

TEST(Synchronizer, ModeTexts) {
    // Only the exact lowercase words map to their own modes; "ALL", "Any" and the empty word are
    // all expected to come back as All.
    const std::pair<const char*, SyncMode> cases[] = {
        {"all", SyncMode::All}, {"any", SyncMode::Any}, {"majority", SyncMode::Majority},
        {"master", SyncMode::Master}, {"ALL", SyncMode::All}, {"Any", SyncMode::All}, {"", SyncMode::All},
    };
    for (const auto& [word, mode] : cases) EXPECT_EQ(*tw::parse_word(tw::kSyncModeWords, word), mode) << word;
    EXPECT_STREQ(tw::word_of(tw::kSyncModeWords, SyncMode::Majority), "majority");
}

// The blocked vote against a plain count per bar, over lengths around the block size and flag
// bytes other than 1.
TEST(Synchronizer, VoteMatchesAPlainCount) {
    // A fixed seed and a linear congruential step give the same random flags on every run; the
    // shift keeps the high 31 bits.
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (size_t n : {0u, 1u, 2047u, 2048u, 2049u, 5000u}) {
        // Each series is three bars longer than n, so the vote must read and return only the first
        // n bars, as the size check below requires.
        std::vector<BoolVec> series(5, BoolVec(n + 3));
        for (BoolVec& s : series)
            for (uint8_t& b : s) b = next() % 3 == 0 ? static_cast<uint8_t>(1 + next() % 200) : 0;
        // With five series, threshold 6 can never be met and must give all zeros, while 1 and 5
        // are the any and all ends.
        for (uint64_t threshold : {1u, 3u, 5u, 6u}) {
            const BoolVec got = tw::vote_flags(spans(series), n, threshold);
            ASSERT_EQ(got.size(), n);
            for (size_t t = 0; t < n; ++t) {
                uint64_t count = 0;
                for (const BoolVec& s : series) count += s[t] != 0;
                ASSERT_EQ(got[t], count >= threshold ? 1 : 0) << "n " << n << " t " << t;
            }
        }
    }
}

// More series than a byte counts: 300 series, flags on a bar for the first k of them.
TEST(Synchronizer, VoteOfManySeries) {
    const size_t n = 5000;
    std::vector<BoolVec> series(300, BoolVec(n, 0));
    // Bar t carries flags in the first k series, with k = t % 301, so counts run from 0 to 300 and
    // repeat; thresholds of 256 and over need counts past one byte, and 301 is never reached.
    for (size_t t = 0; t < n; ++t) {
        const size_t k = t % 301;
        for (size_t s = 0; s < k; ++s) series[s][t] = 1;
    }
    for (uint64_t threshold : {1u, 150u, 256u, 300u, 301u}) {
        const BoolVec got = tw::vote_flags(spans(series), n, threshold);
        for (size_t t = 0; t < n; ++t) ASSERT_EQ(got[t], t % 301 >= threshold ? 1 : 0) << threshold << " " << t;
    }
    // Threshold 0 is met even by a count of zero, so every bar is set, and a length of 3 reads
    // only the first three bars.
    EXPECT_EQ(tw::vote_flags(spans(series), 3, 0), BoolVec(3, 1));
}

TEST(Synchronizer, SeriesOfDifferentLengthsAreABrokenInvariant) {
    // The second series is one bar short of the first, which must stop sync_exits with an
    // InvariantFailure whose message states the length rule.
    const std::vector<BoolVec> series = {flags("TT."), flags("T.")};
    try {
        tw::sync_exits(spans(series), SyncMode::All);
        FAIL() << "no failure";
    } catch (const tw::InvariantFailure& e) {
        EXPECT_NE(std::string(e.what()).find("All signal arrays must have same length"), std::string::npos);
    }
}

}  // namespace

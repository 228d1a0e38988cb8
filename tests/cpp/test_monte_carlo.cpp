/*
 * Tests the Monte Carlo portfolio simulation. It checks the generator's seeding, jump and normal
 * draws, and the paths and risk figures for fixed seeds, bit for bit, across worker counts. It
 * also covers the moments of the log growth, edge inputs such as a zero horizon, a zero value,
 * empty series and NaN, the input-check messages and their order, the stable sort, and stopping
 * through a MapWatch. The helpers one_asset, run and run_error build inputs and run them through a
 * WorkerPool. The stop tests install a StopWatch whose between_slices throws, then check that each
 * serial step reaches a watch point and that a pool still works after a stopped run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/monte_carlo.hpp"
#include "core/map_watch.hpp"
#include "core/pool.hpp"

namespace {

using namespace tw;

// Injected into return series and into the correlation matrix to follow NaN through the
// simulation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every field here feeds the exact constants in later tests, such as 97.95270866834412 for one
// path over three days, so changing any field changes those expectations.
MonteCarloInputs one_asset(uint64_t n, uint64_t horizon) {
    MonteCarloInputs in;
    in.returns = {{0.01, -0.02, 0.015, 0.005}};
    in.weights = {1.0};
    in.correlation = {{1.0}};
    in.initial_value = 100.0;
    in.n_simulations = n;
    in.horizon_days = horizon;
    in.seed = 42;
    return in;
}

// Builds a fresh pool of the given size for each call. On an error it records a non-fatal failure
// with the message and returns an empty MonteCarloResult, so the caller's size checks fail instead
// of reading a missing value.
MonteCarloResult run(const MonteCarloInputs& in, size_t workers) {
    WorkerPool pool(workers);
    auto r = simulate_monte_carlo(in, pool);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : MonteCarloResult{};
}

// Returns the text of the first failing stage, or an empty string when both pass.
std::string run_error(const MonteCarloInputs& in) {
    // The input check runs before any pool is built, so check errors never reach the simulation.
    if (auto checked = check_monte_carlo_inputs(in); !checked) return checked.error().message();
    WorkerPool pool(1);
    auto r = simulate_monte_carlo(in, pool);
    return r.ok() ? "" : r.error().message();
}

TEST(MonteCarloGenerator, SeedingFirstOutputAndJump) {
    Xoshiro256 g = mc_seeded_state(42);
    const uint64_t seeded[4] = {0xbdd732262feb6e95, 0xa224603c645ac87a, 0xe736d0a021080ef6, 0xc9212169148b74c5};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.s[i], seeded[i]) << "word " << i;
    // A copy takes the first output, so g stays at the seeded state for the jump check below.
    Xoshiro256 first = g;
    EXPECT_EQ(first.next(), 0x32754ed1fa9eb9bdULL);

    // Seed 0 shows the carried value: plain SplitMix64 would give a different second word.
    const Xoshiro256 zero = mc_seeded_state(0);
    const uint64_t seeded0[4] = {0xe220a8397b1dcdaf, 0xd7208c20d483ca34, 0xda666fdfc1759180, 0xd16eebc1419af676};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.s[i], seeded0[i]) << "word " << i;

    // The jump is applied to the seeded state, since g itself has not been advanced.
    g.jump();
    const uint64_t jumped[4] = {0x78b5156beeac1598, 0xe7886b919e58d31f, 0xac37e427804af144, 0xaf624fed6458526a};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.s[i], jumped[i]) << "word " << i;
    EXPECT_EQ(g.next(), 0x7d744c6ace8e3bd2ULL);
}

// The state after two normals is compared with a generator advanced four times, which shows that
// each draw consumes exactly two outputs and carries no cached second value.
TEST(MonteCarloGenerator, BoxMullerCosineBranchUsesTwoOutputsPerDraw) {
    Xoshiro256 g = mc_seeded_state(42);
    EXPECT_EQ(mc_standard_normal(g), -1.1429784874810576);
    EXPECT_EQ(mc_standard_normal(g), -0.5369509732597232);
    Xoshiro256 h = mc_seeded_state(42);
    for (int i = 0; i < 4; ++i) h.next();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.s[i], h.s[i]);
}

TEST(MonteCarlo, OneAssetOnePathBitForBit) {
    // Entry 0 is the initial value, and three horizon days add three more entries.
    const double path[] = {100.0, 98.7105413017614, 98.23594562682682, 97.95270866834412};
    // With one path, the extra workers only get empty chunks, so every count must give the same
    // numbers.
    for (size_t workers : {1, 2, 3, 8}) {
        const MonteCarloResult r = run(one_asset(1, 3), workers);
        ASSERT_EQ(r.final_values.size(), 1u);
        EXPECT_EQ(r.final_values[0], 97.95270866834412);
        // The expected return is in percent: (97.9527 - 100) / 100 x 100 = -2.047.
        EXPECT_EQ(r.expected_return, -2.047291331655887);
        EXPECT_EQ(r.probability_of_loss, 1.0);
        // VaR and CVaR are in value units: 100 - 97.9527 = 2.047. With a single path both equal
        // that loss.
        EXPECT_EQ(r.var_95, 2.0472913316558845);
        EXPECT_EQ(r.cvar_95, 2.0472913316558845);
        ASSERT_EQ(r.percentile_paths.size(), 5u);
        const double percentiles[] = {5, 25, 50, 75, 95};
        for (size_t p = 0; p < 5; ++p) {
            EXPECT_EQ(r.percentile_paths[p].first, percentiles[p]);
            ASSERT_EQ(r.percentile_paths[p].second.size(), 4u);
            // A single path is every percentile's path.
            for (size_t d = 0; d < 4; ++d) EXPECT_EQ(r.percentile_paths[p].second[d], path[d]) << workers;
        }
    }
}

TEST(MonteCarlo, ThreeAssetsThreeChunksBitForBit) {
    // Uneven series lengths, an upper triangle of garbage, seven paths in chunks of 3, 3 and 1.
    MonteCarloInputs in;
    // Series of lengths 5, 3 and 2 check that unequal lengths are accepted.
    in.returns = {{0.01, -0.02, 0.015, 0.005, 0.0}, {0.002, 0.001, -0.003}, {0.03, -0.01}};
    in.weights = {0.5, 0.3, 0.2};
    in.correlation = {{1.0, 9.0, 9.0}, {0.3, 1.0, 9.0}, {-0.2, 0.4, 1.0}};
    in.initial_value = 250.0;
    in.n_simulations = 7;
    in.horizon_days = 5;
    in.seed = 2024;
    const MonteCarloResult r = run(in, 3);
    // The final values come back sorted ascending.
    const std::vector<double> finals = {250.47635206824577, 251.6131697865844,  253.0984890449405,
                                        253.5852390740727,  256.61020261819493, 256.61341385994706,
                                        262.0296969164376};
    EXPECT_EQ(r.final_values, finals);
    EXPECT_EQ(r.expected_return, 1.9443750496241696);
    // Every final value is above 250, so there is no loss and no tail.
    EXPECT_EQ(r.probability_of_loss, 0.0);
    EXPECT_EQ(r.var_95, 0.0);
    EXPECT_EQ(r.cvar_95, 0.0);
    const std::vector<std::vector<double>> paths = {
        {250.0, 247.54155374962482, 249.21495944066245, 251.40156314524646, 250.5188446998527, 250.47635206824577},
        {250.0, 248.55716028571905, 250.89221537212816, 251.80158805852872, 253.74698352626535, 253.0984890449405},
        {250.0, 248.62534169692492, 248.8638991081565, 250.98383774286134, 250.1915210823327, 253.5852390740727},
        {250.0, 252.32432300558983, 253.26066740966348, 254.78992890061605, 252.84503381512084, 256.61341385994706},
        {250.0, 251.55027910690941, 250.26884364260803, 254.19341214212935, 259.0040685824781, 262.0296969164376},
    };
    for (size_t p = 0; p < 5; ++p) EXPECT_EQ(r.percentile_paths[p].second, paths[p]) << "percentile entry " << p;
}

TEST(MonteCarlo, ElevenAssetsSpanTwoBlocksOfTheFactorBitForBit) {
    // AR(1) correlation 0.9^|i-j| over eleven assets, series of three to six values.
    MonteCarloInputs in;
    const size_t n = 11;
    for (size_t a = 0; a < n; ++a) {
        std::vector<double> s;
        // Series lengths run 3 + a % 4, from 3 to 6. Values are 0.001 x ((7a + 3t) % 11 - 5),
        // between -0.005 and 0.005.
        for (size_t t = 0; t < 3 + a % 4; ++t) s.push_back(0.001 * (static_cast<double>((a * 7 + t * 3) % 11) - 5.0));
        in.returns.push_back(s);
        // Entries above the diagonal stay 7.0, which would be invalid if they were read. Entries
        // on and below it are 0.9^(a-j).
        std::vector<double> row(n, 7.0);
        for (size_t j = 0; j <= a; ++j) row[j] = std::pow(0.9, static_cast<double>(a - j));
        in.correlation.push_back(row);
    }
    in.weights.assign(n, 1.0 / 11.0);
    in.initial_value = 1000.0;
    in.n_simulations = 4;
    in.horizon_days = 3;
    in.seed = 99;
    const MonteCarloResult r = run(in, 2);
    const std::vector<double> finals = {1000.4899080078385, 1001.8496568734992, 1002.5912015284296,
                                        1005.1050638177312};
    EXPECT_EQ(r.final_values, finals);
    EXPECT_EQ(r.expected_return, 0.2508957556874414);
}

TEST(MonteCarlo, WorkerCountDecidesTheChunksAndNothingElse) {
    MonteCarloInputs in;
    in.returns = {{0.01, -0.02, 0.015, 0.005}, {0.002, 0.001, -0.003}};
    in.weights = {0.6, 0.4};
    in.correlation = {{1.0, 0.0}, {0.3, 1.0}};
    in.initial_value = 1000.0;
    in.n_simulations = 5;
    in.horizon_days = 4;
    in.seed = 7;
    struct Case {
        size_t workers;
        double first_final, expected_return;
    };
    // With 5 paths, 3 and 4 workers both cut chunks of 2, 2, 1 (and an empty fourth).
    const Case cases[] = {{1, 976.793586398318, -0.931474430187762},
                          {2, 988.7590124555298, -0.668238033525792},
                          {3, 987.2616452828989, -0.7798737754642904},
                          {4, 987.2616452828989, -0.7798737754642904}};
    // Each worker count runs twice, so the result is checked for determinism as well as against
    // the fixed values.
    for (const auto& c : cases) {
        const MonteCarloResult a = run(in, c.workers), b = run(in, c.workers);
        EXPECT_EQ(a.final_values.front(), c.first_final) << c.workers << " workers";
        EXPECT_EQ(a.expected_return, c.expected_return) << c.workers << " workers";
        EXPECT_EQ(a.final_values, b.final_values) << "repeat with " << c.workers << " workers";
        EXPECT_EQ(a.percentile_paths, b.percentile_paths);
    }
    // Fewer paths than workers: only the first chunks simulate, the rest are empty.
    in.n_simulations = 2;
    const MonteCarloResult two = run(in, 2);
    // With two paths and 3, 5 or 8 workers, each path still lands in its own leading chunk, so the
    // results match the two-worker run.
    for (size_t workers : {3, 5, 8}) EXPECT_EQ(run(in, workers).final_values, two.final_values) << workers;
}

TEST(MonteCarlo, LogGrowthMatchesTheSeriesMoments) {
    // One asset, weight 1: log growth per day is N(mu - sigma^2 / 2, sigma^2) exactly.
    MonteCarloInputs in = one_asset(4000, 1);
    // For the series {0.015, -0.01} the mean is 0.0025 and each value lies 0.0125 from it, giving
    // a standard deviation of 0.0125.
    const double mu = 0.0025, sigma = 0.0125;  // moments of the series below (divisor T)
    in.returns = {{0.0025 + 0.0125, 0.0025 - 0.0125}};
    const MonteCarloResult r = run(in, 4);
    double sum = 0.0, sq = 0.0;
    for (double f : r.final_values) sum += std::log(f / 100.0);
    const double mean = sum / 4000.0;
    for (double f : r.final_values) sq += (std::log(f / 100.0) - mean) * (std::log(f / 100.0) - mean);
    // Sample variance, with divisor n - 1.
    const double var = sq / 3999.0;
    // Four standard errors: 4 sigma / sqrt(n) for the mean, 4 sigma^2 sqrt(2 / n) for the variance.
    EXPECT_NEAR(mean, mu - sigma * sigma / 2.0, 4.0 * sigma / std::sqrt(4000.0));
    EXPECT_NEAR(var, sigma * sigma, 4.0 * sigma * sigma * std::sqrt(2.0 / 4000.0));
    // The final values are returned sorted even though four workers produce them.
    EXPECT_TRUE(std::is_sorted(r.final_values.begin(), r.final_values.end()));
}

TEST(MonteCarlo, ZeroHorizonDrawsNothing) {
    // With horizon 0 no draw is made: every path is just the initial value, and each percentile
    // path has a single entry.
    const MonteCarloResult r = run(one_asset(6, 0), 3);
    EXPECT_EQ(r.final_values, std::vector<double>(6, 100.0));
    EXPECT_EQ(r.probability_of_loss, 0.0);
    EXPECT_EQ(r.var_95, 0.0);
    EXPECT_EQ(r.cvar_95, 0.0);
    EXPECT_EQ(r.expected_return, 0.0);
    for (const auto& p : r.percentile_paths) EXPECT_EQ(p.second, std::vector<double>{100.0});
}

TEST(MonteCarlo, ZeroInitialValue) {
    MonteCarloInputs in = one_asset(5, 3);
    in.initial_value = 0.0;
    const MonteCarloResult r = run(in, 2);
    // Every final value is 0, so the relative change is 0 / 0 and becomes NaN, while no final
    // value lies below the start.
    EXPECT_TRUE(std::isnan(r.expected_return));
    EXPECT_EQ(r.probability_of_loss, 0.0);
    EXPECT_EQ(r.var_95, 0.0);
    EXPECT_EQ(r.cvar_95, 0.0);
}

TEST(MonteCarlo, EmptyAndSingleValueSeries) {
    // An empty series has a one-day return of exactly 0; one value gives the 1e-10 volatility floor.
    MonteCarloInputs in = one_asset(3, 4);
    in.returns = {{}};
    const MonteCarloResult flat = run(in, 2);
    EXPECT_EQ(flat.final_values, std::vector<double>(3, 100.0));
    in.returns = {{0.01}};
    const MonteCarloResult drift = run(in, 2);
    // Four days at a drift of 0.01 give 100 x exp(0.04), about 104.08. The 1e-10 volatility floor
    // only perturbs this far below the 1e-6 tolerance.
    for (double f : drift.final_values) EXPECT_NEAR(f, 100.0 * std::exp(0.04), 1e-6);
}

TEST(MonteCarlo, NaNFinalValuesReportNaNRisk) {
    struct Case {
        double v0;
        bool risk_nan;
    };
    // The same NaN series is run at two starting values, because the NaN-ness of VaR and CVaR
    // differs between them while the other figures are NaN in both.
    for (const Case c : {Case{100.0, true}, Case{0.0, false}}) {
        MonteCarloInputs in = one_asset(4, 2);
        in.returns = {{0.01, kNaN}};
        in.initial_value = c.v0;
        const MonteCarloResult r = run(in, 2);
        for (double f : r.final_values) EXPECT_TRUE(std::isnan(f));
        EXPECT_TRUE(std::isnan(r.expected_return));
        EXPECT_TRUE(std::isnan(r.probability_of_loss));
        EXPECT_EQ(std::isnan(r.var_95), c.risk_nan) << c.v0;
        EXPECT_EQ(std::isnan(r.cvar_95), c.risk_nan) << c.v0;
        if (!c.risk_nan) {
            EXPECT_EQ(r.var_95, 0.0);
        }
    }
}

// The seed is left at the struct's default, so both runs draw the same stream. Only the unread
// upper entry changes.
TEST(MonteCarlo, OnlyTheLowerTriangleIsRead) {
    MonteCarloInputs in;
    in.returns = {{0.01, -0.02, 0.015}, {0.002, 0.001, -0.003}};
    in.weights = {0.5, 0.5};
    in.correlation = {{1.0, 0.3}, {0.3, 1.0}};
    in.n_simulations = 20;
    in.horizon_days = 3;
    in.initial_value = 10.0;
    const MonteCarloResult symmetric = run(in, 2);
    in.correlation = {{1.0, 5.0}, {0.3, 1.0}};
    EXPECT_EQ(run(in, 2).final_values, symmetric.final_values);
}

TEST(MonteCarlo, ChecksAndFactorMessages) {
    MonteCarloInputs two;
    two.returns = {{0.01}, {0.02}};
    two.weights = {0.5, 0.5};
    two.correlation = {{1.0, 0.0}, {0.0, 1.0}};
    two.initial_value = 1.0;
    struct Case {
        MonteCarloInputs in;
        std::string message;
    };
    std::vector<Case> cases;
    // Copies the valid two-asset base, applies one change, and records the message expected for
    // it.
    auto with = [&](auto change, std::string message) {
        MonteCarloInputs in = two;
        change(in);
        cases.push_back({in, std::move(message)});
    };
    with([](MonteCarloInputs& in) { in.returns.clear(); }, "returns must contain at least one asset series");
    with([](MonteCarloInputs& in) { in.weights = {1, 2, 3}; },
         "weights has 3 entries but returns has 2 asset series; returns is a list of per-asset series, not an "
         "(n_obs, n_assets) matrix");
    with([](MonteCarloInputs& in) { in.correlation = {{1.0, 0.0}}; },
         "correlation_matrix must be 2x2 to match the 2 asset series");
    with([](MonteCarloInputs& in) { in.correlation = {{1.0, 0.0}, {0.0, 1.0, 0.0}}; },
         "correlation_matrix must be 2x2 to match the 2 asset series");
    // The all-ones matrix leaves pivot 1 - 1 x 1 = 0 at asset 1, reported as non-positive.
    with([](MonteCarloInputs& in) { in.correlation = {{1.0, 1.0}, {1.0, 1.0}}; },
         "correlation matrix is not positive definite (non-positive pivot 0.000 at asset 1); it cannot be "
         "decomposed, and simulating through a repaired version would report risk figures for a correlation "
         "structure you did not supply");
    // A negative first diagonal entry fails at asset 0 before anything else is factored.
    with([](MonteCarloInputs& in) { in.correlation = {{-2.5, 0.0}, {0.0, 1.0}}; },
         "correlation matrix is not positive definite (non-positive pivot -2.500 at asset 0); it cannot be "
         "decomposed, and simulating through a repaired version would report risk figures for a correlation "
         "structure you did not supply");
    // A tiny positive pivot of 1e-40 is reported as singular rather than as non-positive.
    with([](MonteCarloInputs& in) { in.correlation = {{1e-40, 0.0}, {0.5, 1.0}}; },
         "correlation matrix is singular (zero pivot at asset 0); assets 1 and 0 are perfectly collinear or a row "
         "is all zeros");
    // The factor is checked before the path count.
    with(
        [](MonteCarloInputs& in) {
            in.correlation = {{1.0, 1.0}, {1.0, 1.0}};
            in.n_simulations = 0;
        },
        "correlation matrix is not positive definite (non-positive pivot 0.000 at asset 1); it cannot be "
        "decomposed, and simulating through a repaired version would report risk figures for a correlation "
        "structure you did not supply");
    // The base never sets n_simulations, so the messages below show its default of 10000.
    with([](MonteCarloInputs& in) { in.n_simulations = 0; }, "n_simulations must be >= 1");
    with(
        [](MonteCarloInputs& in) {
            // The path count is checked before the memory size, so the zero count wins here.
            in.n_simulations = 0;
            in.horizon_days = UINT64_MAX;
        },
        "n_simulations must be >= 1");
    // horizon_days + 1 wraps to 0 at UINT64_MAX, yet the size check still refuses it.
    with([](MonteCarloInputs& in) { in.horizon_days = UINT64_MAX; },
         "n_simulations x (horizon_days + 1) path values do not fit in memory (n_simulations=10000, "
         "horizon_days=18446744073709551615)");
    with(
        [](MonteCarloInputs& in) {
            // 2^62 paths x 2 values is 2^63 values, which cannot be held as doubles.
            in.n_simulations = uint64_t{1} << 62;
            in.horizon_days = 1;
        },
        "n_simulations x (horizon_days + 1) path values do not fit in memory (n_simulations=4611686018427387904, "
        "horizon_days=1)");
    with(
        [](MonteCarloInputs& in) {
            in.n_simulations = uint64_t{1} << 40;  // 8 TiB of paths: no machine here holds that
            in.horizon_days = 0;
        },
        "n_simulations x (horizon_days + 1) path values do not fit in memory (n_simulations=1099511627776, "
        "horizon_days=0)");
    // Each case goes through run_error, so a check message and a factor message are compared the
    // same way.
    for (const auto& c : cases) EXPECT_EQ(run_error(c.in), c.message);
}

// A NaN diagonal passes the pivot checks, since comparisons with NaN are false, and then spreads
// into every final value.
TEST(MonteCarlo, NaNPivotPassesAndSpreads) {
    MonteCarloInputs in = one_asset(3, 2);
    in.correlation = {{kNaN}};
    const MonteCarloResult r = run(in, 1);
    for (double f : r.final_values) EXPECT_TRUE(std::isnan(f));
}

TEST(MonteCarloSort, StableAscendingWithNaNAsEqual) {
    // Against std::stable_sort where that is defined (no NaN).
    std::vector<double> v;
    uint64_t x = 12345;
    for (int i = 0; i < 1000; ++i) {
        // A linear congruential step. The top ten bits minus 500 give integers from -500 to 523,
        // with repeats among 1000 values.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        v.push_back(static_cast<double>(x >> 54) - 500.0);
    }
    // The lengths include the empty and one-element cases and a 64-value block.
    for (size_t len : {0, 1, 2, 3, 7, 64, 1000}) {
        std::vector<double> mine(v.begin(), v.begin() + len), ref = mine;
        mc_stable_sort(mine);
        std::stable_sort(ref.begin(), ref.end());
        EXPECT_EQ(mine, ref) << len;
    }
    // -0.0 and 0.0 are equal: their input order stays.
    std::vector<double> zeros = {0.0, -1.0, -0.0, 0.0, -0.0};
    mc_stable_sort(zeros);
    EXPECT_EQ(zeros[0], -1.0);
    EXPECT_FALSE(std::signbit(zeros[1]));
    EXPECT_TRUE(std::signbit(zeros[2]));
    EXPECT_FALSE(std::signbit(zeros[3]));
    EXPECT_TRUE(std::signbit(zeros[4]));
    // All NaN keeps its order and never reads out of range.
    std::vector<double> nans(9, kNaN);
    mc_stable_sort(nans);
    for (double f : nans) EXPECT_TRUE(std::isnan(f));
}

}  // namespace

namespace {

// A distinct exception type lets EXPECT_THROW confirm that the throw came from the watch and not
// from the code under test.
struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};
// Counts calls and throws on each one, so each watched step stops at its first watch point.
struct StopWatch final : tw::MapWatch {
    int calls = 0;
    void between_slices() override {
        ++calls;
        throw Stop();
    }
};

TEST(MonteCarloStop, TheSerialStepsStopAtTheirWatchPoints) {
    // The watch is due at once (a slice has passed), so the first watch point of each step throws.
    StopWatch watch;
    // The watch is active only while this scope object lives.
    tw::WatchScope scope(watch);
    std::vector<double> v = {3.0, 1.0, 2.0};
    // Each step gets a fresh wait, because a throwing watch point must become due again before the
    // next step.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW(mc_stable_sort(v), Stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW((void)mc_correlation_factor({{1.0}}), Stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    WorkerPool pool(2);
    EXPECT_THROW((void)simulate_monte_carlo(one_asset(10, 5), pool), Stop);
    // Exactly one call per step shows that each step stopped at its first watch point.
    EXPECT_EQ(watch.calls, 3);
}

TEST(MonteCarloStop, AStoppedSimulationEndsItsChunksEarly) {
    // Two chunks of 20 assets x 10,000 paths x 250 days would take seconds; the chunks see the
    // stop within 64 paths of the first slice.
    MonteCarloInputs in = one_asset(20'000, 250);
    // Twenty copies of the same series with an identity correlation make each path costly without
    // changing the checks.
    const size_t assets = 20;
    in.returns.assign(assets, in.returns[0]);
    in.weights.assign(assets, 1.0 / assets);
    in.correlation.assign(assets, std::vector<double>(assets, 0.0));
    for (size_t a = 0; a < assets; ++a) in.correlation[a][a] = 1.0;
    StopWatch watch;
    WorkerPool pool(2);
    // Timed from before the run, so the bound covers the stop reaching both chunks.
    const auto t0 = std::chrono::steady_clock::now();
    {
        tw::WatchScope scope(watch);
        EXPECT_THROW((void)simulate_monte_carlo(in, pool), Stop);
    }
    // A full run would take seconds, so under 2 seconds means the chunks ended early.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    // Only one between_slices call is counted for the stopped simulation.
    EXPECT_EQ(watch.calls, 1);
    // The pool runs the next simulation as before.
    const MonteCarloResult a = run(one_asset(50, 4), 2);
    const MonteCarloResult b = [&] {
        auto r = simulate_monte_carlo(one_asset(50, 4), pool);
        return r.ok() ? r.value() : MonteCarloResult{};
    }();
    EXPECT_EQ(a.final_values, b.final_values);
}

}  // namespace

/*
 * Tests the batch layer that turns lists of single-signal items and option-spread items into jobs
 * and runs them over one shared price series. Single items go through build_single_job or
 * build_single_jobs, which refuse a bad item with an "item '...'" message, and then through
 * run_batch_single. Its results must match running each item alone through run_single_engine.
 * Spread items go through convert_spread_item or build_spread_jobs, which parse option types and
 * spread kinds and check array shapes, and then through run_batch_spread. Its results must match
 * run_spread_kernel item by item. Helpers build a zig-zag bar series, flag vectors, and items
 * whose shared arrays are copied before each edit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "run/driver.hpp"
#include "strategies/batch.hpp"
#include "strategies/spreads.hpp"
#include "metrics_compare.hpp"

namespace {

using namespace tw;

// Nanoseconds in a day (86,400 s × 10^9), used as the step between consecutive bar timestamps here
// and in the spread test.
constexpr int64_t kDay = 86'400'000'000'000;

// A small zig-zag series: prices rise and fall so that long and short runs both trade.
struct Bars {
    std::vector<int64_t> ts;
    std::vector<double> open, high, low, close, volume;

    explicit Bars(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Closes cycle through 95..105 with no trend: i = 0, 1, 2, 3, 4 gives (0, 7, 3, 10, 6)
            // − 5 + 100 = 95, 102, 98, 105, 101. Open, high and low sit at fixed offsets from the
            // close.
            const double c = 100.0 + static_cast<double>((i * 7) % 11) - 5.0;
            ts.push_back(static_cast<int64_t>(i) * kDay);
            open.push_back(c - 0.5);
            high.push_back(c + 1.0);
            low.push_back(c - 1.0);
            close.push_back(c);
            volume.push_back(1000.0);
        }
    }
    // Returns pointer-and-length views into the vectors, so the Bars object must outlive the view
    // and must not be resized after the view is taken. Each column keeps its own length, which
    // lets a test make one column shorter than the others.
    BarArrays view() const {
        return BarArrays{{ts.data(), ts.size()},       {open.data(), open.size()},
                         {high.data(), high.size()},   {low.data(), low.size()},
                         {close.data(), close.size()}, {volume.data(), volume.size()}};
    }
};

// Builds an n-long 0/1 flag vector with a 1 at each listed bar. Indexes at or past n are dropped
// silently, so at_bars(2, {1, 3}) gives {0, 1}.
BoolVec at_bars(size_t n, std::initializer_list<size_t> set) {
    BoolVec v(n, 0);
    for (size_t i : set) {
        if (i < n) v[i] = 1;
    }
    return v;
}

// The arrays of an item under construction, writable (a finished item shares them read-only).
template <class Item>
auto& edit(Item& item) {
    using Arrays = std::remove_const_t<typename decltype(item.arrays)::element_type>;
    // Copies the current arrays into a new object and points the item at it, so any other item
    // still holding the old arrays, such as an earlier copy pushed into a vector, sees no change.
    // The item must already hold arrays, because they are dereferenced here. A reference kept from
    // an earlier call no longer belongs to the item once edit is called on it again.
    auto fresh = std::make_shared<Arrays>(*item.arrays);
    item.arrays = fresh;
    return *fresh;
}

// Makes an item with entry and exit flags at the listed bars, symbol XYZ and no configuration of
// its own, so a job built from it takes the batch's configuration. Direction 1 is long and -1 is
// short.
BatchSingleItem single_item(std::string id, size_t n, std::initializer_list<size_t> entries,
                            std::initializer_list<size_t> exits, int32_t direction = 1) {
    BatchSingleItem item;
    item.item_id = std::move(id);
    edit(item).entries = at_bars(n, entries);
    edit(item).exits = at_bars(n, exits);
    item.direction = direction;
    item.symbol = "XYZ";
    return item;
}

RunConfig run_config(double capital, double fees) {
    RunConfig c;
    c.initial_capital = capital;
    c.fees = fees;
    return c;
}

// Compares the curves, returns and trades with exact equality, so the batch path must reproduce
// the one-by-one run bit for bit. The label names the item in any failure message.
void expect_same_result(const EngineResult& got, const EngineResult& want, const std::string& label) {
    EXPECT_EQ(got.equity_curve, want.equity_curve) << label;
    EXPECT_EQ(got.drawdown_curve, want.drawdown_curve) << label;
    EXPECT_EQ(got.returns, want.returns) << label;
    EXPECT_EQ(got.trades, want.trades) << label;
    test_support::expect_same_metrics(got.metrics, want.metrics, label);
}

// ---------------------------------------------------------------------------------------------
// Single items

struct SingleRefusal {
    // Each case gives the lengths of entries and exits, the length of position_sizes when it is
    // set, and a direction, all checked against a shared series length of 10, plus the exact
    // refusal text expected.
    const char* what;
    size_t entries, exits;
    std::optional<size_t> sizes;
    int32_t direction;
    const char* text;
};

// The cases fix the order of the checks: flag lengths come first even when the direction (5) is
// also bad, position_sizes comes before an also-bad direction (0), and direction is checked last.
TEST(BatchSingle, ItemChecksInOrderWithTheirTexts) {
    const SingleRefusal cases[] = {
        {"short exits", 10, 9, std::nullopt, 1,
         "item 'x': entries (10) and exits (9) must match the shared price series length (10)"},
        {"long entries, bad direction too", 11, 11, std::nullopt, 5,
         "item 'x': entries (11) and exits (11) must match the shared price series length (10)"},
        {"short sizes before direction", 10, 10, 9, 0,
         "item 'x': position_sizes (9) must match the shared price series length (10)"},
        {"direction", 10, 10, 10, 2, "item 'x': direction must be 1 (long) or -1 (short), got 2"},
    };
    for (const auto& c : cases) {
        // Starts from empty arrays and then sizes them per case with assign, so only the lengths
        // differ between cases.
        BatchSingleItem item = single_item("x", 0, {}, {}, c.direction);
        SingleItemArrays& arrays = edit(item);
        arrays.entries.assign(c.entries, 0);
        arrays.exits.assign(c.exits, 0);
        if (c.sizes) arrays.position_sizes = std::vector<double>(*c.sizes, 1.0);
        auto job = build_single_job(std::move(item), RunConfig{}, 10);
        ASSERT_FALSE(job.ok()) << c.what;
        EXPECT_EQ(job.error().message(), c.text) << c.what;
    }
}

// Item b has a bad direction and item c a short series. The error reported is b's, so items are
// checked in input order and a later fault is not reported.
TEST(BatchSingle, FirstRefusedItemInInputOrderWins) {
    std::vector<BatchSingleItem> items;
    items.push_back(single_item("a", 10, {1}, {3}));
    items.push_back(single_item("b", 10, {1}, {3}, -2));
    items.push_back(single_item("c", 9, {1}, {3}));
    auto jobs = build_single_jobs(std::move(items), RunConfig{}, 10);
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().message(), "item 'b': direction must be 1 (long) or -1 (short), got -2");
}

TEST(BatchSingle, JobTakesTheItemsOwnConfigurationElseTheBatchs) {
    BatchSingleItem own = single_item("own", 4, {}, {}, -1);
    // The first item carries its own capital, weight and instrument settings. The second carries
    // none and must take the batch's capital of 777 and have no instrument settings.
    own.config = BacktestConfig{};
    own.config->initial_capital = 5000.0;
    own.weight = 0.25;
    own.instrument_config = InstrumentConfig{};
    own.instrument_config->lot_size = 10.0;
    std::vector<BatchSingleItem> items{own, single_item("shared", 4, {}, {})};
    auto jobs = build_single_jobs(std::move(items), run_config(777.0, 0.0), 4);
    ASSERT_TRUE(jobs.ok());
    const SingleItemJob& a = (*jobs)[0];
    const SingleItemJob& b = (*jobs)[1];
    EXPECT_EQ(a.item_id, "own");
    EXPECT_EQ(a.config.initial_capital, 5000.0);
    EXPECT_EQ(a.signals.direction, -1);
    EXPECT_EQ(a.signals.weight, 0.25);
    EXPECT_EQ(a.signals.symbol, "XYZ");
    ASSERT_TRUE(a.instrument_config.has_value());
    EXPECT_EQ(a.instrument_config->lot_size, std::optional<double>(10.0));
    EXPECT_EQ(b.config.initial_capital, 777.0);
    EXPECT_FALSE(b.instrument_config.has_value());
}

TEST(BatchSingle, ResultsInInputOrderEqualOneByOneRuns) {
    const size_t n = 40;
    const Bars bars(n);
    // Uneven items (one with many trades, empty ones, repeats), more items than workers.
    std::vector<BatchSingleItem> items;
    // Item k starts entries at bar k % 5 with step 2 + k % 7, and exits at bar 1 + k % 4 with step
    // 3 + k % 5. Every third item is short, items with k % 4 == 1 carry their own fees of 0.01,
    // and items with k % 6 == 2 use sizes of 0.5. For k = 3 the item is short, with entries at 3,
    // 8, 13, ... and exits at 4, 10, 16, ....
    for (size_t k = 0; k < 23; ++k) {
        BatchSingleItem item = single_item("i" + std::to_string(k), n, {}, {}, k % 3 == 0 ? -1 : 1);
        SingleItemArrays& arrays = edit(item);
        for (size_t i = k % 5; i < n; i += 2 + k % 7) arrays.entries[i] = 1;
        for (size_t i = 1 + k % 4; i < n; i += 3 + k % 5) arrays.exits[i] = 1;
        if (k % 4 == 1) {
            item.config = BacktestConfig{};
            item.config->fees = 0.01;
        }
        if (k % 6 == 2) arrays.position_sizes = std::vector<double>(n, 0.5);
        items.push_back(item);
    }
    // A 24th item duplicates item 3 and shares its arrays, so the batch must report both copies
    // under the same id.
    items.push_back(items[3]);
    const RunConfig batch_config = run_config(20'000.0, 0.002);

    // Reference results come from running each item alone through run_single_engine. Each run uses
    // the item's own configuration, converted by to_run_config, when the item has one, and the
    // batch's configuration otherwise.
    std::vector<EngineResult> want;
    for (const BatchSingleItem& item : items) {
        SignalInput s;
        s.symbol = item.symbol;
        s.entries = item.arrays->entries;
        s.exits = item.arrays->exits;
        s.position_sizes = item.arrays->position_sizes;
        s.direction = static_cast<int8_t>(item.direction);
        const RunConfig cfg = item.config ? to_run_config(*item.config) : batch_config;
        want.push_back(run_single_engine(runner_engine_settings(cfg), bars.view(), s, nullptr).value());
    }
    const size_t count = items.size();
    // Builds the jobs from a copy so that items stays intact for the id and result comparisons
    // below.
    auto jobs = build_single_jobs(std::vector<BatchSingleItem>(items), batch_config, n);
    ASSERT_TRUE(jobs.ok());
    auto got = run_batch_single(std::move(jobs).value(), bars.view());
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), count);
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ((*got)[k].first, items[k].item_id);
        expect_same_result((*got)[k].second, want[k], items[k].item_id);
    }
    // Item 3 must trade, so the comparisons above cover a result with trades and not only empty
    // ones.
    EXPECT_FALSE((*got)[3].second.trades.empty());
}

TEST(BatchSingle, ARefusedRunEndsTheBatchWithItsError) {
    Bars bars(6);
    bars.volume.pop_back();  // shorter than close
    std::vector<BatchSingleItem> items{single_item("a", 6, {1}, {3}), single_item("b", 6, {2}, {4})};
    // The jobs build, because only the flag lengths are checked against the series length of 6.
    // The short volume column is met only when the batch runs, and its message becomes the whole
    // batch's error.
    auto jobs = build_single_jobs(std::move(items), RunConfig{}, 6);
    ASSERT_TRUE(jobs.ok());
    auto got = run_batch_single(std::move(jobs).value(), bars.view());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "volume has 5 values but close has 6; every bar input needs one value per bar");
}

TEST(BatchSingle, EmptyBatch) {
    // An empty job list is a success with no results, not an error.
    auto got = run_batch_single({}, Bars(3).view());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
}

// ---------------------------------------------------------------------------------------------
// Spread items

BatchSpreadItem spread_item(std::string id, std::vector<LegSpec> legs, std::vector<std::vector<double>> premiums,
                            size_t n) {
    // Builds a spread item with the given legs and premium series, an entry at bar 1 and an exit
    // at bar 3. With n of 3 or less, at_bars drops one or both of these flags.
    BatchSpreadItem item;
    item.strategy_id = std::move(id);
    item.leg_configs = std::move(legs);
    SpreadItemArrays& arrays = edit(item);
    arrays.legs_premiums = std::move(premiums);
    arrays.entries = at_bars(n, {1});
    arrays.exits = at_bars(n, {3});
    return item;
}

TEST(BatchSpread, OptionTypesAndSpreadKindParsed) {
    struct Case {
        const char* text;
        std::optional<OptionRight> right;
    };
    // Option types match case-insensitively against CE/CALL/C and PE/PUT/P. The empty string and
    // CALLS, a longer word, are refused.
    const Case cases[] = {{"ce", OptionRight::Call}, {"Put", OptionRight::Put}, {"C", OptionRight::Call},
                          {"pe", OptionRight::Put},  {"call", OptionRight::Call}, {"X", std::nullopt},
                          {"", std::nullopt},        {"CALLS", std::nullopt}};
    for (const auto& c : cases) {
        // One leg with strike 105.5, multiplier -2 and quantity 3, and one premium series over two
        // bars. The spread kind is written in mixed case with an underscore and must still parse
        // to SpreadType::IronCondor.
        BatchSpreadItem item = spread_item("s", {{c.text, 105.5, -2, 3}}, {{1.0, 2.0}}, 2);
        item.spread_type = "Iron_Condor";
        // The batch's run config (capital 1000) becomes the job's run settings, and no leg
        // expiries are set.
        auto job = convert_spread_item(std::move(item), run_config(1000.0, 0.0));
        ASSERT_EQ(job.ok(), c.right.has_value()) << c.text;
        if (!job.ok()) continue;
        ASSERT_EQ(job->config.legs.size(), 1u);
        const LegConfig& leg = job->config.legs[0];
        EXPECT_EQ(leg.right, *c.right) << c.text;
        EXPECT_EQ(leg.strike, 105.5);
        EXPECT_EQ(leg.multiplier, -2);
        EXPECT_EQ(leg.quantity, 3u);
        EXPECT_EQ(job->config.spread_type, SpreadType::IronCondor);
        EXPECT_EQ(job->config.run.initial_capital, 1000.0);
        EXPECT_FALSE(job->config.leg_expiries.has_value());
    }
}

TEST(BatchSpread, UnknownOptionTypeQuotedWithItsStrike) {
    const std::pair<const char*, const char*> cases[] = {
        {"X", "unknown option type \"X\" for the leg at strike 100; expected CE/CALL/C or PE/PUT/P "
              "(case-insensitive)."},
        {"a\"b\\", "unknown option type \"a\\\"b\\\\\" for the leg at strike 100; expected CE/CALL/C or "
                   "PE/PUT/P (case-insensitive)."},
    };
    // The first leg is valid and the second is not. The message quotes the bad text with its
    // double quote and backslash each escaped by a backslash, and prints the strike 100.0 as 100.
    for (const auto& [text, message] : cases) {
        BatchSpreadItem item = spread_item("s", {{"CE", 100.0, 1, 1}, {text, 100.0, 1, 1}}, {{1.0}, {1.0}}, 1);
        auto job = convert_spread_item(std::move(item), RunConfig{});
        ASSERT_FALSE(job.ok());
        EXPECT_EQ(job.error().message(), message);
    }
}

// Each case breaks several shapes at once, so the error reported shows which check runs first. The
// order is: open premiums mirroring the premiums, then flag count against the 4 timestamps, then
// leg count against series count, then each series' length.
TEST(BatchSpread, ShapeChecksPrefixedWithTheItemInOrder) {
    struct Case {
        const char* what;
        size_t legs, series, bars_per_series, flags;
        std::optional<std::pair<size_t, size_t>> open;  // series, bars per series
        const char* text;
    };
    const Case cases[] = {
        {"open premiums first", 3, 2, 4, 3, std::pair<size_t, size_t>{2, 3},
         "item 'x': legs_open_premiums must mirror legs_premiums exactly -- same number of legs, same number "
         "of bars per leg"},
        {"flags before legs", 3, 2, 4, 3, std::nullopt,
         "item 'x': entries has 3 values but timestamps has 4; every bar needs its own flag"},
        {"leg count", 3, 2, 4, 4, std::nullopt,
         "item 'x': leg_configs has 3 legs but legs_premiums has 2 series; each leg needs its own premium "
         "series"},
        {"series length", 2, 2, 3, 4, std::pair<size_t, size_t>{2, 3},
         "item 'x': legs_premiums[0] has 3 values but timestamps has 4; every premium series needs one value "
         "per bar"},
    };
    // In the first case the open premiums (2 series of 3) differ from the premiums (2 series of
    // 4), while the flags (3) and the leg count (3 against 2) are also wrong, yet only the mirror
    // error is reported. The last case gives open premiums matching the premiums, so the
    // series-length check decides.
    for (const auto& c : cases) {
        BatchSpreadItem item = spread_item("x", std::vector<LegSpec>(c.legs, LegSpec{"CE", 100.0, 1, 1}),
                                           std::vector<std::vector<double>>(c.series, std::vector<double>(c.bars_per_series, 1.0)),
                                           c.flags);
        // emplace builds the optional open premiums in place as first series, each holding second
        // values.
        if (c.open) edit(item).legs_open_premiums.emplace(c.open->first, std::vector<double>(c.open->second, 1.0));
        auto jobs = build_spread_jobs({item}, RunConfig{}, 4);
        ASSERT_FALSE(jobs.ok()) << c.what;
        EXPECT_EQ(jobs.error().message(), c.text) << c.what;
    }
}

// Item a has no premium series, which is a shape error, yet item b's bad option type is reported,
// and without an item prefix. Option types are parsed for every item before any item's shapes are
// checked.
TEST(BatchSpread, OptionTypesOfEveryItemComeBeforeShapes) {
    std::vector<BatchSpreadItem> items{spread_item("a", {{"CE", 100.0, 1, 1}}, {}, 4),
                                       spread_item("b", {{"Z", 90.0, 1, 1}}, {{1, 2, 3, 4}}, 4)};
    auto jobs = build_spread_jobs(std::move(items), RunConfig{}, 4);
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().message(),
              "unknown option type \"Z\" for the leg at strike 90; expected CE/CALL/C or PE/PUT/P (case-insensitive).");
}

TEST(BatchSpread, ResultsInInputOrderEqualTheKernel) {
    const size_t n = 12;
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = static_cast<int64_t>(i) * kDay;
    std::vector<BatchSpreadItem> items;
    for (size_t k = 0; k < 9; ++k) {
        std::vector<double> call(n), put(n);
        for (size_t i = 0; i < n; ++i) {
            // Premiums vary by item and bar. For k = 0 at bar 2, call = 10 + 6 % 7 = 16 and put =
            // 8 + 10 % 5 = 8.
            call[i] = 10.0 + static_cast<double>((i * (k + 3)) % 7);
            put[i] = 8.0 + static_cast<double>((i * (k + 5)) % 5);
        }
        BatchSpreadItem item =
            spread_item("s" + std::to_string(k), {{"CE", 100.0, 1, 2}, {"PE", 95.0, -1, 1}}, {call, put}, n);
        SpreadItemArrays& arrays = edit(item);
        // Entries go at bar k % 4 and bar 6 and exits at bars 5 and 9, replacing the defaults.
        // Item 0 enters on the very first bar.
        arrays.entries = at_bars(n, {k % 4, 6});
        arrays.exits = at_bars(n, {5, 9});
        // One item in three gets a max loss of 3. Another one in three gets opening premiums with
        // the two legs swapped, so they differ from the closing premiums.
        if (k % 3 == 1) item.max_loss = 3.0;
        if (k % 3 == 2) arrays.legs_open_premiums = std::vector<std::vector<double>>{put, call};
        items.push_back(item);
    }
    RunConfig config = run_config(1000.0, 0.01);
    config.upon_bar_close = false;  // shifted: opening premiums matter

    std::vector<EngineResult> want;
    for (const BatchSpreadItem& item : items) {
        // Builds by hand the spread configuration each job is expected to carry, then runs the
        // kernel directly for the reference result.
        SpreadConfig sc;
        sc.run = config;
        sc.max_loss = item.max_loss;
        // LegConfig's field order is strike, quantity, multiplier, right. These mirror the leg
        // specs {CE, 100, multiplier 1, quantity 2} and {PE, 95, multiplier -1, quantity 1} given
        // to spread_item.
        sc.legs = {LegConfig{100.0, 2, 1, OptionRight::Call}, LegConfig{95.0, 1, -1, OptionRight::Put}};
        sc.fee_model = fee_model_from_config(config);
        std::optional<LegSeries> open;
        const SpreadItemArrays& arrays = *item.arrays;
        if (arrays.legs_open_premiums) open = leg_series(*arrays.legs_open_premiums);
        want.push_back(run_spread_kernel(sc, ts, leg_series(arrays.legs_premiums), open, arrays.entries, arrays.exits));
    }
    auto jobs = build_spread_jobs(std::vector<BatchSpreadItem>(items), config, n);
    ASSERT_TRUE(jobs.ok());
    // run_batch_spread returns the result list directly, with no success-or-error wrapper to
    // check.
    const auto got = run_batch_spread(std::move(jobs).value(), ts);
    ASSERT_EQ(got.size(), items.size());
    for (size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ(got[k].first, items[k].strategy_id);
        expect_same_result(got[k].second, want[k], items[k].strategy_id);
        // Every item must trade, so no comparison is between empty results.
        EXPECT_FALSE(got[k].second.trades.empty()) << k;
    }
}

}  // namespace

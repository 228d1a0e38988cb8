// The batch runners' checks, jobs and parallel maps.
#include "strategies/batch.hpp"

#include <string>
#include <utility>

#include "core/fees.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "run/driver.hpp"

namespace tw {

namespace {

// Every refusal text of an item starts with this prefix, so the item that failed can be
// identified.
std::string item_prefix(const std::string& id) { return "item '" + id + "': "; }

// Carries a refused run out of a pool task, so that the pool's rule (the first failure in input
// order is the one rethrown) covers refusals and broken invariants alike.
struct RunRefused {
    UserError error;
};

template <class Job, class Run>
Result<std::vector<BatchItemResult>> map_jobs(std::vector<Job>& jobs, Run run) {
    try {
        // Each task moves its job out of the vector, so once the map returns, the vector holds
        // moved-from jobs.
        return parallel_map(jobs.size(), [&](size_t i) {
            Result<BatchItemResult> r = run(std::move(jobs[i]));
            // The refusal is turned into an exception so that it goes through the pool's
            // first-failure rule. Exceptions of any other type are not caught here and leave
            // map_jobs unchanged.
            if (!r) throw RunRefused{std::move(r).error()};
            return std::move(r).value();
        });
    } catch (RunRefused& refused) {
        return err(std::move(refused.error));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single items

Result<SingleItemJob> build_single_job(BatchSingleItem&& item, const RunConfig& batch_config, size_t n) {
    const std::string prefix = item_prefix(item.item_id);
    const SingleItemArrays& arrays = *item.arrays;
    // Both lengths must be n, because exits is compared with entries and entries with n. With n =
    // 100, for example, 100 entries and 99 exits are refused as "item 'x': entries (100) and exits
    // (99) must match ...".
    if (arrays.entries.size() != n || arrays.exits.size() != arrays.entries.size())
        return user_error(prefix + "entries (" + std::to_string(arrays.entries.size()) + ") and exits (" +
                          std::to_string(arrays.exits.size()) + ") must match the shared price series length (" +
                          std::to_string(n) + ")");
    // Position sizes are optional, and they are checked only when given.
    if (arrays.position_sizes && arrays.position_sizes->size() != n)
        return user_error(prefix + "position_sizes (" + std::to_string(arrays.position_sizes->size()) +
                          ") must match the shared price series length (" + std::to_string(n) + ")");
    // The direction check's own text is kept, with the item prefix in front of it.
    Result<int8_t> direction = check_direction(item.direction);
    if (!direction) return user_error(prefix + direction.error().message());

    SingleItemJob job;
    // An item's own BacktestConfig is converted; otherwise the job takes a copy of the batch's
    // configuration.
    job.config = item.config ? to_run_config(*item.config) : batch_config;
    job.instrument_config = std::move(item.instrument_config);
    job.signals.symbol = std::move(item.symbol);
    job.signals.weight = item.weight;
    job.signals.direction = *direction;
    // The shared pointer is moved, so the job shares the item's arrays instead of copying them
    // until the worker fills the signal set.
    job.arrays = std::move(item.arrays);
    job.item_id = std::move(item.item_id);
    return job;
}

Result<std::vector<SingleItemJob>> build_single_jobs(std::vector<BatchSingleItem>&& items,
                                                     const RunConfig& batch_config, size_t n) {
    std::vector<SingleItemJob> jobs;
    jobs.reserve(items.size());
    for (BatchSingleItem& item : items) {
        // The first refusal returns at once: the jobs built so far are discarded and later items
        // are never checked.
        TW_ASSIGN_OR_RETURN(SingleItemJob job, build_single_job(std::move(item), batch_config, n));
        jobs.push_back(std::move(job));
    }
    return jobs;
}

Result<BatchItemResult> run_batch_single_item(SingleItemJob&& job, const BarArrays& bars) {
    SingleItemJob mine = std::move(job);
    mine.signals.entries = mine.arrays->entries;
    mine.signals.exits = mine.arrays->exits;
    mine.signals.position_sizes = mine.arrays->position_sizes;
    const EngineSettings settings = runner_engine_settings(mine.config);
    TW_ASSIGN_OR_RETURN(EngineResult r, run_single_engine(settings, bars, mine.signals,
                                                          mine.instrument_config ? &*mine.instrument_config : nullptr));
    return BatchItemResult{std::move(mine.item_id), std::move(r)};
}

Result<std::vector<BatchItemResult>> run_batch_single(std::vector<SingleItemJob>&& jobs, const BarArrays& bars) {
    return map_jobs(jobs, [&](SingleItemJob&& job) { return run_batch_single_item(std::move(job), bars); });
}

// ---------------------------------------------------------------------------------------------
// Spread items

Result<SpreadItemJob> convert_spread_item(BatchSpreadItem&& item, const RunConfig& config) {
    SpreadItemJob job;
    job.config.legs.reserve(item.leg_configs.size());
    for (const LegSpec& leg : item.leg_configs) {
        // Each leg's option type is parsed from text, and the first unknown one refuses the whole
        // item.
        const Result<OptionRight> right = parse_word(kOptionRightWords, leg.option_type);
        if (!right)
            return user_error("unknown option type " + fmt_quoted(leg.option_type) + " for the leg at strike " +
                              fmt_plain(leg.strike) + "; expected CE/CALL/C or PE/PUT/P (case-insensitive).");
        job.config.legs.push_back(LegConfig{leg.strike, leg.quantity, leg.multiplier, *right});
    }
    job.config.spread_type = *parse_word(kSpreadTypeWords, item.spread_type);
    job.config.run = config;
    job.config.max_loss = item.max_loss;
    job.config.target_profit = item.target_profit;
    job.arrays = std::move(item.arrays);
    job.strategy_id = std::move(item.strategy_id);
    return job;
}

Status<> check_spread_job(const SpreadItemJob& job, size_t n) {
    const SpreadItemArrays& arrays = *job.arrays;
    const LegSeries premiums = leg_series(arrays.legs_premiums);
    std::optional<LegSeries> open_premiums;
    if (arrays.legs_open_premiums) open_premiums = leg_series(*arrays.legs_open_premiums);
    // The checks run in a fixed order, and each runs only while the earlier ones passed, so only
    // the first misfit is reported.
    Status<> s = check_open_premiums_mirror(premiums, open_premiums);
    if (s) s = check_spread_signal_lengths(n, arrays.entries.size(), arrays.exits.size());
    // The kernel would read a misfit as a spread that never traded.
    if (s) s = check_premiums_fit(job.config.legs.size(), premiums, n);
    if (s) return s;
    // A failing check's text is returned as a user error with the spread's id in front.
    return user_error(item_prefix(job.strategy_id) + s.error().message());
}

Result<std::vector<SpreadItemJob>> build_spread_jobs(std::vector<BatchSpreadItem>&& items, const RunConfig& config,
                                                     size_t n) {
    std::vector<SpreadItemJob> jobs;
    jobs.reserve(items.size());
    for (BatchSpreadItem& item : items) {
        TW_ASSIGN_OR_RETURN(SpreadItemJob job, convert_spread_item(std::move(item), config));
        jobs.push_back(std::move(job));
    }
    // Every item is converted before any is checked, so a conversion refusal in a later item wins
    // over a shape refusal in an earlier one. For example, if item 0 has short flags and item 2
    // has an unknown option type, item 2's option type is reported.
    for (const SpreadItemJob& job : jobs) {
        TW_TRY(check_spread_job(job, n));
    }
    return jobs;
}

BatchItemResult run_batch_spread_item(SpreadItemJob&& job, std::span<const int64_t> timestamps) {
    SpreadItemJob mine = std::move(job);
    const SpreadItemArrays& arrays = *mine.arrays;
    // The fee model is derived from the job's run configuration here, on the worker, rather than
    // when the job was built.
    mine.config.fee_model = fee_model_from_config(mine.config.run);
    std::optional<LegSeries> open_premiums;
    if (arrays.legs_open_premiums) open_premiums = leg_series(*arrays.legs_open_premiums);
    EngineResult r = run_spread_kernel(mine.config, timestamps, leg_series(arrays.legs_premiums), open_premiums,
                                       arrays.entries, arrays.exits);
    return BatchItemResult{std::move(mine.strategy_id), std::move(r)};
}

std::vector<BatchItemResult> run_batch_spread(std::vector<SpreadItemJob>&& jobs, std::span<const int64_t> timestamps) {
    // The explicit Result return type lets the spread work share map_jobs with the single items,
    // even though it has no refusal to carry.
    Result<std::vector<BatchItemResult>> r = map_jobs(jobs, [&](SpreadItemJob&& job) -> Result<BatchItemResult> {
        return run_batch_spread_item(std::move(job), timestamps);
    });
    return std::move(r).value();  // the spread kernel never refuses
}

}  // namespace tw

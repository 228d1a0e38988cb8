// Batch runners: many single-instrument runs over one bar series, or many spreads over one
// timestamp series, checked item by item in input order and then run on the worker pool.
//
// Calling order: build the jobs (every check, nothing runs), run them (no Python, no shared
// changeable state: the caller may release the interpreter lock around this step), then hand the
// results on in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"
#include "strategies/spreads.hpp"

namespace tw {

// The arrays of a single item: fixed when the item is made and never written afterwards, so every
// copy of the item's value shares them (a batch copies its items at its start without copying
// their flags, and its workers read them while the item may change or go away).
struct SingleItemArrays {
    BoolVec entries;
    BoolVec exits;
    std::optional<std::vector<double>> position_sizes;
};

// One signal set of a single-instrument batch. Copies of the caller's values; nothing is
// checked until a batch runs it.
struct BatchSingleItem {
    std::string item_id;
    std::shared_ptr<const SingleItemArrays> arrays = std::make_shared<const SingleItemArrays>();
    int32_t direction = 1;  // a batch accepts only 1 and -1
    double weight = 1.0;
    std::string symbol = "UNKNOWN";
    std::optional<BacktestConfig> config;
    std::optional<InstrumentConfig> instrument_config;
};

// The series and flags of a spread item, shared like SingleItemArrays.
struct SpreadItemArrays {
    std::vector<std::vector<double>> legs_premiums;
    std::optional<std::vector<std::vector<double>>> legs_open_premiums;
    BoolVec entries;
    BoolVec exits;
};

// One spread of a spread batch: legs as the caller gave them, option types and spread type
// still as text.
struct BatchSpreadItem {
    std::string strategy_id;
    std::shared_ptr<const SpreadItemArrays> arrays = std::make_shared<const SpreadItemArrays>();
    std::vector<LegSpec> leg_configs;
    std::string spread_type = "custom";
    std::optional<double> max_loss;
    std::optional<double> target_profit;
};

// What one worker needs for a single item. The signal set lacks its arrays until the worker
// copies them in.
struct SingleItemJob {
    std::string item_id;
    RunConfig config;
    std::optional<InstrumentConfig> instrument_config;
    SignalInput signals;
    std::shared_ptr<const SingleItemArrays> arrays;
};

// What one worker needs for a spread item. The fee model is completed on the worker.
struct SpreadItemJob {
    std::string strategy_id;
    SpreadConfig config;
    std::shared_ptr<const SpreadItemArrays> arrays;
};

// An item's id with its run's result.
using BatchItemResult = std::pair<std::string, EngineResult>;

// The checks of one single item against the shared series length n, in order (flag lengths,
// position sizes, direction), each text prefixed with the item; then its job with its own
// configuration, or a copy of the batch's.
Result<SingleItemJob> build_single_job(BatchSingleItem&& item, const RunConfig& batch_config, size_t n);
// Every item in input order; the first refusal wins and no job is kept.
Result<std::vector<SingleItemJob>> build_single_jobs(std::vector<BatchSingleItem>&& items,
                                                     const RunConfig& batch_config, size_t n);

// The work of one single item: the runner's engine settings and the single-instrument driver over
// the shared bars, with the item's flags and sizes copied in. Consumes the job, so its copies are
// freed as soon as it finishes.
Result<BatchItemResult> run_batch_single_item(SingleItemJob&& job, const BarArrays& bars);
// Every job on the process pool; results in input order. A refused run ends the batch with the
// error of the first refused item in input order, whatever the scheduling.
Result<std::vector<BatchItemResult>> run_batch_single(std::vector<SingleItemJob>&& jobs, const BarArrays& bars);

// One spread item with the batch's run configuration to the input of one spread run: legs parsed
// (an unknown option type refused, quoting it), spread kind parsed, no leg expiries; the item's
// series and flags shared.
Result<SpreadItemJob> convert_spread_item(BatchSpreadItem&& item, const RunConfig& config);
// A converted item's shapes against n bars, refused with the spread runner's texts prefixed with
// the item: opening premiums mirroring the premiums, flags covering every bar, one premium series
// per leg with one value per bar.
Status<> check_spread_job(const SpreadItemJob& job, size_t n);
// convert_spread_item on every item in input order, then check_spread_job on every job in input
// order; the first refusal wins and no job is kept.
Result<std::vector<SpreadItemJob>> build_spread_jobs(std::vector<BatchSpreadItem>&& items, const RunConfig& config,
                                                     size_t n);

// The work of one spread item: the configuration's fee model, then the spread kernel over the
// shared timestamps. Consumes the job.
BatchItemResult run_batch_spread_item(SpreadItemJob&& job, std::span<const int64_t> timestamps);
// Every job on the process pool; results in input order.
std::vector<BatchItemResult> run_batch_spread(std::vector<SpreadItemJob>&& jobs, std::span<const int64_t> timestamps);

}  // namespace tw

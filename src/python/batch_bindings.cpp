// Python face of the batch runners: BatchSingleItem, BatchSpreadItem, batch_single_backtest and
// batch_spread_backtest. Items copy their arrays at construction, so a batch holds no Python object
// while its items run on the worker pool with the interpreter lock released.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"
#include "python/strategy_bindings.hpp"
#include "strategies/batch.hpp"

namespace twpy {

namespace {

using tw::BatchSingleItem;
using tw::BatchSpreadItem;

// ---------------------------------------------------------------------------------------------
// BatchSingleItem

struct BatchSingleItemArgs : SingleRunInputs {
    std::string item_id;
};
// item_id comes first, then the same single-run parameters that run_single_backtest takes.
const ArgTable<BatchSingleItemArgs> kBatchSingleItemNew{"__new__", req(&BatchSingleItemArgs::item_id, "item_id"),
                                                        single_run_params<BatchSingleItemArgs>()};

// Nothing is checked here: lengths and the direction are the batch's business.
BatchSingleItem new_batch_single_item(BatchSingleItemArgs& a) {
    // The arrays are collected here, then frozen behind a shared_ptr to const, so copies of the
    // item share one set of arrays.
    tw::SingleItemArrays arrays;
    arrays.entries = array_to_vec_bool(std::move(a.entries));
    arrays.exits = array_to_vec_bool(std::move(a.exits));
    // position_sizes stays empty when not given.
    if (a.position_sizes) arrays.position_sizes = array_to_vec_f64(std::move(*a.position_sizes));
    BatchSingleItem item;
    item.item_id = std::move(a.item_id);
    item.arrays = std::make_shared<const tw::SingleItemArrays>(std::move(arrays));
    item.direction = a.direction;
    item.weight = a.weight;
    item.symbol = std::move(a.symbol);
    // Each configuration replaces the item's default only when it is given.
    if (a.config) item.config = *a.config;
    if (a.instrument_config) item.instrument_config = *a.instrument_config;
    return item;
}

constexpr const char* kBatchSingleItemDoc =
    "One signal set for [`batch_single_backtest`].\n"
    "\n"
    "Eagerly copies its arrays under the GIL at construction, so the item holds\n"
    "no GIL-bound types and the batch loop can release the GIL (same pattern as\n"
    "[`PyBatchSpreadItem`]).";

// ---------------------------------------------------------------------------------------------
// BatchSpreadItem

struct BatchSpreadItemArgs {
    std::string strategy_id;
    std::vector<F64Array> legs_premiums;
    std::vector<LegTuple> leg_configs;
    BoolArray entries;
    BoolArray exits;
    // When omitted, the spread type is the word "custom".
    std::string spread_type = "custom";
    std::optional<double> max_loss;
    std::optional<double> target_profit;
    std::optional<std::vector<F64Array>> legs_open_premiums;
};
const ArgTable<BatchSpreadItemArgs> kBatchSpreadItemNew{
    "__new__",
    req(&BatchSpreadItemArgs::strategy_id, "strategy_id"),
    req(&BatchSpreadItemArgs::legs_premiums, "legs_premiums"),
    req(&BatchSpreadItemArgs::leg_configs, "leg_configs"),
    req(&BatchSpreadItemArgs::entries, "entries"),
    req(&BatchSpreadItemArgs::exits, "exits"),
    opt(&BatchSpreadItemArgs::spread_type, "spread_type"),
    opt(&BatchSpreadItemArgs::max_loss, "max_loss"),
    opt(&BatchSpreadItemArgs::target_profit, "target_profit"),
    opt(&BatchSpreadItemArgs::legs_open_premiums, "legs_open_premiums"),
};

// Option types and the spread type stay text until a batch runs the item.
BatchSpreadItem new_batch_spread_item(BatchSpreadItemArgs& a) {
    // Every array is converted to an owned vector here while the interpreter lock is held, as for
    // single items.
    tw::SpreadItemArrays arrays;
    arrays.legs_premiums = arrays_to_vecs_f64(std::move(a.legs_premiums));
    arrays.entries = array_to_vec_bool(std::move(a.entries));
    arrays.exits = array_to_vec_bool(std::move(a.exits));
    // Open premiums are converted only when they are given; otherwise the field keeps its default.
    if (a.legs_open_premiums) arrays.legs_open_premiums = arrays_to_vecs_f64(std::move(*a.legs_open_premiums));
    BatchSpreadItem item;
    item.strategy_id = std::move(a.strategy_id);
    item.arrays = std::make_shared<const tw::SpreadItemArrays>(std::move(arrays));
    // leg_specs turns each leg tuple into a leg spec, leaving the option type as text.
    item.leg_configs = leg_specs(std::move(a.leg_configs));
    item.spread_type = std::move(a.spread_type);
    item.max_loss = a.max_loss;
    item.target_profit = a.target_profit;
    return item;
}

// ---------------------------------------------------------------------------------------------
// The batch runners

// One (id, BacktestResult) tuple; the result is moved into its instance.
PyObject* batch_item_result_into_py(tw::BatchItemResult&& r) {
    // If building the result instance fails, the id string held in its Ref is released.
    Ref id(py_str(r.first));
    Ref result(new_object(std::move(r.second)));
    return py_tuple(id.release(), result.release());
}

// The list of tuples in input order. Each result is released as soon as it has its instance, so
// the curves are never held twice.
PyObject* batch_results_into_py(std::vector<tw::BatchItemResult>&& results) {
    // The list is created at its final size, and PyList_SET_ITEM fills each slot with a reference
    // it takes over; results[i] is moved out so its data is given up as soon as its instance
    // exists.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (size_t i = 0; i < results.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), batch_item_result_into_py(std::move(results[i])));
    return list.release();
}

struct BatchSingleArgs : BarInputs {
    // Items are copied from their Python objects, but the copies share each item's arrays through
    // its shared_ptr.
    std::vector<BatchSingleItem> items;  // each item's value copied under a borrow (arrays shared)
    // When no config is given, run_config_of supplies the batch defaults, and each item can
    // override them.
    Instance<tw::BacktestConfig> config;
};
const ArgTable<BatchSingleArgs> kBatchSingleBacktest{"batch_single_backtest", bar_params<BatchSingleArgs>(),
                                                     req(&BatchSingleArgs::items, "items"),
                                                     opt(&BatchSingleArgs::config, "config")};

constexpr const char* kBatchSingleBacktestDoc =
    "Run many single-instrument backtests over one price series, in parallel.\n"
    "\n"
    "This is the parameter-sweep shape: the OHLCV arrays are converted once and\n"
    "shared by reference by the pool's worker threads (read in place, so they\n"
    "must not be changed by another thread while the call runs), while each item\n"
    "carries only its own signals and optional configuration overrides. Calling\n"
    "`run_single_backtest` in a Python loop instead converts the six price arrays\n"
    "again on every call and runs on one core.\n"
    "\n"
    "Results come back in input order and are bit-identical to running the same\n"
    "items one after the other, since each item gets its own engine and shares no\n"
    "changeable state. Returns a list of `(item_id, BacktestResult)` tuples.";

// The six arrays are read in place by the workers; they stay registered as borrowed until the
// call returns.
PyObject* batch_single_backtest(BatchSingleArgs& a) {
    // The six bar columns are viewed in place rather than copied, so they are borrowed for the
    // whole call, including the unlocked run.
    const tw::BarArrays bars = view_bars(a);
    const tw::RunConfig batch_config = run_config_of(a.config);
    std::vector<tw::SingleItemJob> jobs =
        value_or_raise(tw::build_single_jobs(std::move(a.items), batch_config, bars.close.size));
    // The lambda releases the lock only for the pool run; the Result is unwrapped after the lambda
    // returns and the lock is held again, since raising needs it.
    tw::Result<std::vector<tw::BatchItemResult>> results = [&] {
        WithoutGil released;
        return tw::run_batch_single(std::move(jobs), bars);
    }();
    return batch_results_into_py(value_or_raise(std::move(results)));
}

struct BatchSpreadArgs {
    I64Array timestamps;
    F64Array underlying_close;
    std::vector<BatchSpreadItem> items;
    Instance<tw::BacktestConfig> config;
};
const ArgTable<BatchSpreadArgs> kBatchSpreadBacktest{
    "batch_spread_backtest", req(&BatchSpreadArgs::timestamps, "timestamps"),
    req(&BatchSpreadArgs::underlying_close, "underlying_close"), req(&BatchSpreadArgs::items, "items"),
    opt(&BatchSpreadArgs::config, "config")};

constexpr const char* kBatchSpreadBacktestDoc =
    "Run several spread backtests in parallel on the worker pool.\n"
    "\n"
    "The shared data (timestamps, underlying_close) is converted once, and each\n"
    "item is backtested on a pool thread with the interpreter lock released.\n"
    "\n"
    "Returns a list of `(strategy_id, BacktestResult)` tuples.";

PyObject* batch_spread_backtest(BatchSpreadArgs& a) {
    // Unlike the single batch, the timestamps are copied into an owned vector, so the workers read
    // no Python memory.
    const std::vector<int64_t> timestamps = array_to_vec_i64(std::move(a.timestamps));
    // Only underlying_close's layout is checked: a strided array is refused as on the copying
    // paths, but its values are never read.
    require_contiguous_for_copy(a.underlying_close);  // no run reads it
    const tw::RunConfig config = run_config_of(a.config);
    // Jobs are built under the lock against the timestamp count, so bad items raise before any
    // worker starts.
    std::vector<tw::SpreadItemJob> jobs =
        value_or_raise(tw::build_spread_jobs(std::move(a.items), config, timestamps.size()));
    // run_batch_spread returns a plain vector, not a Result, so there is nothing to unwrap after
    // the lock is reacquired.
    std::vector<tw::BatchItemResult> results = [&] {
        WithoutGil released;
        return tw::run_batch_spread(std::move(jobs), timestamps);
    }();
    return batch_results_into_py(std::move(results));
}

}  // namespace

// All four properties are read-write, so an item's id, spread type and limits can be changed after
// construction.
const ClassDef<BatchSpreadItem>& PyClass<BatchSpreadItem>::def() {
    static const ClassDef<BatchSpreadItem> d{
        "A single spread backtest item for batch execution.",
        constructor<&new_batch_spread_item, kBatchSpreadItemNew>(),
        {},
        {
            read_write(&BatchSpreadItem::strategy_id, "strategy_id"),
            read_write(&BatchSpreadItem::spread_type, "spread_type"),
            read_write(&BatchSpreadItem::max_loss, "max_loss"),
            read_write(&BatchSpreadItem::target_profit, "target_profit"),
        },
    };
    return d;
}

const ClassDef<BatchSingleItem>& PyClass<BatchSingleItem>::def() {
    static const ClassDef<BatchSingleItem> d{
        kBatchSingleItemDoc,
        constructor<&new_batch_single_item, kBatchSingleItemNew>(),
        {},
        {
            read_write(&BatchSingleItem::item_id, "item_id",
                       "Caller's label for this run; returned alongside its result."),
            read_write(&BatchSingleItem::direction, "direction"),
            read_write(&BatchSingleItem::weight, "weight"),
            read_write(&BatchSingleItem::symbol, "symbol"),
        },
    };
    return d;
}

namespace {
// The && chain stops at the first registration that returns false, so later classes and functions
// are not registered after a failure.
const bool registered = register_class<BatchSpreadItem>() &&
                        register_function(function<&batch_spread_backtest, kBatchSpreadBacktest>(
                            kBatchSpreadBacktestDoc)) &&
                        register_class<BatchSingleItem>() &&
                        register_function(function<&batch_single_backtest, kBatchSingleBacktest>(
                            kBatchSingleBacktestDoc));
}  // namespace

}  // namespace twpy

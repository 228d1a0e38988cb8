/*
 * Runs several signal sets over one bar series. run_multi answers an empty list with a no-trade
 * result, requires every entry array to match the close length, then picks a path by mode. The
 * combined modes vote the flags into one signal set and run it once through the single-instrument
 * engine. Independent mode runs each strategy on an equal share of the capital, adds the equity
 * curves bar by bar, tags each trade with its strategy's index, and measures drawdown, returns and
 * metrics again over the sum.
 */
#include "strategies/multi.hpp"

#include <span>
#include <string>
#include <utility>

#include "portfolio/equity.hpp"
#include "run/driver.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/book.hpp"
#include "strategies/runner_inputs.hpp"
#include "strategies/runner_metrics.hpp"

namespace tw {

namespace {

constexpr WordRows<CombineMode> kCombineModes = {
    {CombineMode::Any, "any"},
    {CombineMode::All, "all"},
    {CombineMode::Majority, "majority"},
    {CombineMode::Independent, "independent"},
    {CombineMode::Weighted, "weighted"},
};

}  // namespace

// Words are matched exactly, so "Any" or " any" matches no row and falls back to Any; no text is
// refused.
constinit const EnumWords<CombineMode> kCombineModeWords{
    {"combine mode", kCombineModes}, Match::Exact, FallBackTo<CombineMode>{CombineMode::Any}};

namespace {

// One run on the voted flags, in the first strategy's name and direction, on the whole capital.
Result<EngineResult> run_combined(const BarArrays& bars, const std::vector<StrategyInput>& strategies,
                                  const RunConfig& config, CombineMode mode) {
    const size_t n = bars.close.size;
    const uint64_t count = strategies.size();
    for (size_t k = 0; k < strategies.size(); ++k) {
        const size_t got = strategies[k].exits.size;
        // Only exits are checked here, since run_multi already required entries of length n; a
        // shorter exit array is a user error, while a longer one passes.
        if (got < n) return user_error(short_input_text("strategy " + std::to_string(k), "exits", got, n));
    }
    std::vector<std::span<const uint8_t>> entries;
    std::vector<std::span<const uint8_t>> exits;
    entries.reserve(strategies.size());
    exits.reserve(strategies.size());
    for (const StrategyInput& s : strategies) {
        entries.emplace_back(s.entries.data, s.entries.size);
        exits.emplace_back(s.exits.data, s.exits.size);
    }
    // Majority and Weighted alike need strictly more than half: Weighted's s / N > 0.5 in
    // floating point is exactly 2s > N for any realistic count.
    const uint64_t needed = mode == CombineMode::All ? count : mode == CombineMode::Any ? 1 : count / 2 + 1;
    // With 5 strategies, Majority and Weighted need 5/2+1 = 3 entry votes, All needs 5 and Any
    // needs 1; with 4 strategies, Majority needs 3.
    SignalInput combined;
    combined.entries = vote_flags(entries, n, needed);
    // An exit from any one strategy closes the combined position.
    combined.exits = vote_flags(exits, n, 1);
    // Only the first strategy's name, direction and weight reach the run; the others add only
    // their flags. run_multi has already ruled out an empty list.
    combined.symbol = strategies.front().name;
    combined.direction = strategies.front().direction;
    combined.weight = strategies.front().weight;
    return run_single_engine(runner_engine_settings(config), bars, combined, nullptr);
}

// One run per strategy on an equal share of the capital; curves added, trades renamed
// "<name>_<k>", the own metrics over the sums.
Result<EngineResult> run_independent(const BarArrays& bars, const std::vector<StrategyInput>& strategies,
                                     const RunConfig& config) {
    const size_t n = bars.close.size;
    RunConfig share = config;
    // For example, 100000 over 4 strategies gives 25000 per run, so the summed curve starts near
    // the whole capital.
    share.initial_capital = config.initial_capital / static_cast<double>(strategies.size());
    const EngineSettings settings = runner_engine_settings(share);

    EngineResult r;
    // Starts at zero so that each run's curve adds in; n points of every run's equity curve are
    // read.
    r.equity_curve.assign(n, 0.0);
    for (size_t k = 0; k < strategies.size(); ++k) {
        const StrategyInput& s = strategies[k];
        // The driver takes owned flags: one strategy's copies at a time.
        SignalInput signals;
        signals.symbol = s.name;
        signals.entries.assign(s.entries.begin(), s.entries.end());
        signals.exits.assign(s.exits.begin(), s.exits.end());
        signals.weight = s.weight;
        signals.direction = s.direction;
        // A run that fails returns its error at once, and the sums so far are dropped.
        TW_ASSIGN_OR_RETURN(EngineResult one, run_single_engine(settings, bars, signals, nullptr));
        for (size_t t = 0; t < n; ++t) r.equity_curve[t] += one.equity_curve[t];
        // The index suffix keeps apart the trades of strategies that share a name.
        const std::string suffix = "_" + std::to_string(k);
        for (TradeRecord& trade : one.trades) {
            trade.symbol += suffix;
            r.trades.push_back(std::move(trade));
        }
    }
    r.drawdown_curve.resize(n);
    r.returns.resize(n);
    // Drawdown and returns are measured again over the sum, since the per-run percentages do not
    // add up.
    if (n > 0) {
        EquityTracker tracker(r.equity_curve.front());  // the peak starts at the first combined value
        for (size_t t = 0; t < n; ++t) {
            const EquityMark m = tracker.mark(r.equity_curve[t]);
            r.drawdown_curve[t] = m.drawdown_pct;
            r.returns[t] = m.ret;
        }
    }
    // The timestamps are cut to n bars, and the metrics use the whole capital of config, not a
    // share.
    r.metrics = runner_metrics(r.equity_curve, r.drawdown_curve, r.returns, r.trades,
                               std::span<const int64_t>(bars.timestamps.data, std::min(bars.timestamps.size, n)), config);
    return r;
}

}  // namespace

Result<EngineResult> run_multi(const BarArrays& bars, const std::vector<StrategyInput>& strategies,
                               const RunConfig& config, CombineMode mode) {
    // An empty list returns here, before any length check, with the start and end value at the
    // capital.
    if (strategies.empty()) return no_trade_result(NoTrades::NoBars, config.initial_capital);
    const size_t n = bars.close.size;
    for (const StrategyInput& s : strategies) {
        TW_REQUIRE(s.entries.size == n, "All strategies must have same length as OHLCV: bars " + std::to_string(n) +
                                            ", entries " + std::to_string(s.entries.size));
    }
    if (mode == CombineMode::Independent) return run_independent(bars, strategies, config);
    return run_combined(bars, strategies, config, mode);
}

}  // namespace tw

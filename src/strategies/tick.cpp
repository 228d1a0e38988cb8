// The tick runner's scan and its per-trade result.
#include "strategies/tick.hpp"

#include <cstring>
#include <utility>

#include "core/fees.hpp"
#include "core/trade.hpp"
#include "portfolio/metrics.hpp"

namespace tw {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// max_hold_seconds in nanoseconds, at most the largest int64.
int64_t hold_limit_ns(uint64_t seconds) {
    constexpr uint64_t kNs = 1'000'000'000;
    return seconds > static_cast<uint64_t>(kI64Max) / kNs ? kI64Max : static_cast<int64_t>(seconds * kNs);
}

// First index in [from, n) whose flag is set, n when none. Entries are sparse, so a flat stretch
// is skipped eight flags at a time.
size_t next_set_flag(const uint8_t* flags, size_t from, size_t n) {
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, flags + i, sizeof word);
        if (word != 0) break;
    }
    for (; i < n; ++i) {
        if (flags[i] != 0) return i;
    }
    return n;
}

// The quote a fill starts from: the given side when it is quoted (> 0), else the last price.
double quote_or_ltp(double quote, double ltp) { return quote > 0.0 ? quote : ltp; }

// Each side's costs come off the P&L in turn, and the return is taken on the entry fill however
// it was slipped.
constexpr TradeRules kTickTrades{BreakdownMerge::BothOrNone, FeeDeduction::EntryThenExit, TradeReturn::Unguarded};

struct OpenTick {
    uint64_t idx = 0;
    int64_t time = 0;
    double fill = 0.0;
    double target = 0.0;
    double stop = 0.0;
    TradeCosts entry_costs;
};

std::string length_refusal(const char* name, size_t got, size_t n) {
    return std::string(name) + " has " + std::to_string(got) + " values but ltp has " + std::to_string(n) +
           "; every tick needs one";
}

}  // namespace

TickConfig make_tick_config(const TickArgs& args) {
    TickConfig c;
    static_cast<TickLimits&>(c) = args;
    c.run.initial_capital = args.initial_capital;
    c.run.fees = args.fees;
    c.run.slippage = args.slippage;
    c.run.fee_segment = args.fee_segment;
    return c;
}

Status<> check_tick_quantity(int64_t quantity) {
    if (quantity >= 0) return {};
    return user_error("tick backtests are long-only: quantity must be >= 0, got " + std::to_string(quantity));
}

Result<EngineResult> run_tick_core(const TickArrays& ticks, const TickArgs& args) {
    TW_TRY(check_tick_quantity(args.quantity));
    const TickConfig config = make_tick_config(args);
    const FeeModel fee_model = fee_model_from_config(config.run);

    const size_t n = ticks.ltp.size;
    TW_REQUIRE(ticks.entries.size == n, "ticks and entries must have same length: ltp " + std::to_string(n) +
                                            ", entries " + std::to_string(ticks.entries.size));
    TW_REQUIRE(ticks.exits.size == ticks.entries.size,
               "ticks and exits must have same length: entries " + std::to_string(ticks.entries.size) +
                   ", exits " + std::to_string(ticks.exits.size));

    const double size = static_cast<double>(config.quantity) * static_cast<double>(config.lot_size);
    std::vector<TradeRecord> trades;
    if (size != 0.0 && n != 0) {
        const std::pair<const char*, size_t> lengths[] = {
            {"timestamps", ticks.timestamps.size}, {"bid", ticks.bid.size}, {"ask", ticks.ask.size}};
        for (const auto& [name, got] : lengths) {
            if (got < n) return user_error(length_refusal(name, got, n));
        }

        const double entry_factor = 1.0 + config.run.slippage;
        const double exit_factor = 1.0 - config.run.slippage;
        const double target_factor = 1.0 + config.take_profit_pct / 100.0;
        const double stop_factor = 1.0 - config.stop_loss_pct / 100.0;
        const bool timed = config.max_hold_seconds > 0;
        const int64_t hold_ns = hold_limit_ns(config.max_hold_seconds);
        const int64_t* ts = ticks.timestamps.data;
        const double* ltp = ticks.ltp.data;
        const uint8_t* exits = ticks.exits.data;

        uint64_t cooldown_end = 0;
        uint64_t next_id = 0;
        size_t i = 0;
        while (i < n) {
            // Flat: the next tick past the cooldown with an entry flag and a positive price.
            if (cooldown_end >= n) break;
            if (i < cooldown_end) i = static_cast<size_t>(cooldown_end);
            i = next_set_flag(ticks.entries.data, i, n);
            if (i == n) break;
            const double price = quote_or_ltp(ticks.ask[i], ltp[i]);
            if (!(price > 0.0)) {  // no quote and no last price (a NaN is no price either)
                ++i;
                continue;
            }
            OpenTick pos;
            pos.idx = i;
            pos.time = ts[i];
            pos.fill = price * entry_factor;
            pos.target = pos.fill * target_factor;
            pos.stop = pos.fill * stop_factor;
            pos.entry_costs = fill_costs(fee_model, true, pos.fill, size);

            // Long: the first tick after the entry where a check holds, else the last tick.
            size_t j = i + 1;
            if (j >= n) break;  // entered on the last tick: never checked, no trade
            ExitReason reason = ExitReason::EndOfData;
            double exit_fill = 0.0;
            for (;; ++j) {
                const double p = ltp[j];
                if (pos.stop >= p) {
                    reason = ExitReason::StopLoss;
                    exit_fill = pos.stop * exit_factor;
                    break;
                }
                if (p >= pos.target) {
                    reason = ExitReason::TakeProfit;
                    exit_fill = pos.target * exit_factor;
                    break;
                }
                // The difference of two int64 times can pass the int64 range; compare it wide.
                if (timed && static_cast<__int128>(ts[j]) - pos.time >= hold_ns) {
                    reason = ExitReason::TimeExit;
                    break;
                }
                if (exits[j] != 0) {
                    reason = ExitReason::Signal;
                    break;
                }
                if (j == n - 1) break;  // EndOfData
            }
            if (reason != ExitReason::StopLoss && reason != ExitReason::TakeProfit)
                exit_fill = quote_or_ltp(ticks.bid[j], ltp[j]) * exit_factor;

            const TradeCosts exit_costs = fill_costs(fee_model, false, exit_fill, size);
            trades.push_back(make_trade({.symbol = args.symbol,
                                         .id = next_id,
                                         .entry_idx = pos.idx,
                                         .exit_idx = j,
                                         .entry_time = pos.time,
                                         .exit_time = ts[j],
                                         .entry_price = pos.fill,
                                         .exit_price = exit_fill,
                                         .size = size,
                                         .direction = 1,
                                         .gross = gross_pnl(1, pos.fill, exit_fill, size),
                                         .return_basis = size * pos.fill,
                                         .entry = pos.entry_costs,
                                         .exit = exit_costs,
                                         .reason = reason},
                                        kTickTrades));

            // A cap of 0 still lets the first trade through, like a cap of 1.
            if (trades.size() >= config.max_trades) break;
            ++next_id;
            cooldown_end = saturating_add(j, config.entry_cooldown_ticks);
            i = j + 1;
        }
    }
    return result_from_trades(std::move(trades), config.run.initial_capital);
}

EngineResult result_from_trades(std::vector<TradeRecord>&& trades, double initial_capital) {
    EngineResult r;
    const size_t k = trades.size();
    if (k == 0) {
        r.metrics.start_value = initial_capital;
        r.metrics.end_value = initial_capital;
        r.equity_curve = {initial_capital};
        r.drawdown_curve = {0.0};
        return r;
    }
    r.equity_curve.reserve(k + 1);
    r.drawdown_curve.reserve(k + 1);
    r.returns.reserve(k);
    r.equity_curve.push_back(initial_capital);
    for (const TradeRecord& t : trades) r.equity_curve.push_back(r.equity_curve.back() + t.pnl);
    for (size_t j = 1; j <= k; ++j) {
        const double prev = r.equity_curve[j - 1];
        r.returns.push_back(prev > 0.0 ? (r.equity_curve[j] - prev) / prev : 0.0);
    }
    double peak = initial_capital;
    for (const double v : r.equity_curve) {
        if (v > peak) peak = v;
        r.drawdown_curve.push_back(peak > 0.0 ? (peak - v) / peak * 100.0 : 0.0);
    }
    RunConfig config;
    config.initial_capital = initial_capital;
    r.metrics = compute_backtest_metrics(r.equity_curve, r.drawdown_curve, r.returns, trades, {}, config);
    r.trades = std::move(trades);
    return r;
}

}  // namespace tw

// The tick runner's scan and its per-trade result.
#include "strategies/tick.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fees.hpp"
#include "core/time.hpp"
#include "core/trade.hpp"
#include "data/events.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/metrics.hpp"
#include "strategies/book.hpp"

namespace tw {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// max_hold_seconds in nanoseconds, at most the largest int64.
int64_t hold_limit_ns(uint64_t seconds) {
    constexpr auto kNs = static_cast<uint64_t>(kNsPerSecond);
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

// Whether a fill has a price there: its side is quoted (> 0) or, failing that, the tick printed a
// trade. A tick can be bought on when its ask is priced so, sold on when its bid is.
bool priced(double quote, double ltp) { return quote > 0.0 || prints(ltp); }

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

// The tick book: long only, one position at a time. Flat, it visits the next tick with an entry
// flag past the cooldown; long, the first tick where an exit check holds. It keeps no cash: its
// curve is built from the trades afterwards, one point per trade, so it marks no tick.
class TickBook {
public:
    TickBook(const TickArrays& ticks, const TickConfig& config, const FeeModel& fee_model, const std::string& symbol,
             double size)
        : ticks_(ticks),
          config_(config),
          fee_model_(fee_model),
          symbol_(symbol),
          n_(ticks.ltp.size),
          size_(size),
          entry_factor_(1.0 + config.run.slippage),
          exit_factor_(1.0 - config.run.slippage),
          hold_ns_(hold_limit_ns(config.max_hold_seconds)) {}

    size_t next_bar(size_t from) {
        if (held_) return next_exit(from);
        // The cooldown (or the trade cap) may already run past the last tick.
        if (entry_from_ >= n_) return n_;
        return next_set_flag(ticks_.entries.data, std::max<uint64_t>(from, entry_from_), n_);
    }
    void marks(size_t) {}
    void exit(size_t i) {
        if (held_) close(i);
    }
    void enter(size_t i);
    void mark(size_t) {}
    void end_of_data(size_t last) {
        if (!held_) return;
        // The close takes the last price seen: the latest tick after the entry that can be sold
        // on, recorded as the exit. An entry on the last tick, or one that no later tick prices,
        // is never sold and leaves no trade.
        size_t j = last;
        while (j > held_->idx && !priced(ticks_.bid[j], ticks_.ltp[j])) --j;
        if (j == held_->idx) return;
        reason_ = ExitReason::EndOfData;
        close(j);
    }

    std::vector<TradeRecord> take_trades() && { return std::move(trades_); }

private:
    // The first tick at or after `from` where a check holds (stop, target, time, signal, in this
    // order), with its reason; for a time or signal exit, the tick that fills it. n when none.
    size_t next_exit(size_t from);
    // Whether the stop or the target holds at a tick whose ltp is `p`, setting its reason and fill.
    bool level_hit(const OpenTick& pos, double p);
    // Whether the holding time has run out at tick j.
    bool hold_over(const OpenTick& pos, size_t j) const;
    // The tick that fills a time or signal exit due on tick j: j when it can be sold on, else the
    // next tick that can, unless the stop or the target holds there first (a tick that cannot be
    // sold on has no ltp above 0, so a level can only hold on the tick that sells); n when none.
    // No fill at a price not above 0: a due time exit stays due, and a due signal exit becomes a
    // time exit when the holding time runs out while it waits.
    size_t sale_tick(size_t j);
    void close(size_t j);

    const TickArrays& ticks_;
    const TickConfig& config_;
    const FeeModel& fee_model_;
    const std::string& symbol_;
    size_t n_;
    double size_, entry_factor_, exit_factor_;
    int64_t hold_ns_;
    std::optional<OpenTick> held_;
    ExitReason reason_ = ExitReason::EndOfData;
    double exit_fill_ = 0.0;  // of a stop or a target, at its level
    uint64_t entry_from_ = 0;  // the cooldown's end, past the last exit's tick
    uint64_t next_id_ = 0;
    std::vector<TradeRecord> trades_;
};

void TickBook::enter(size_t i) {
    if (held_ || i < entry_from_) return;  // never on the tick of an exit
    if (!priced(ticks_.ask[i], ticks_.ltp[i])) return;  // no quote and no print
    const double price = quote_or_ltp(ticks_.ask[i], ticks_.ltp[i]);
    OpenTick pos;
    pos.idx = i;
    pos.time = ticks_.timestamps[i];
    pos.fill = price * entry_factor_;
    pos.target = pos.fill * (1.0 + config_.take_profit_pct / 100.0);
    pos.stop = pos.fill * (1.0 - config_.stop_loss_pct / 100.0);
    pos.entry_costs = fill_costs(fee_model_, true, pos.fill, size_);
    held_ = pos;
}

bool TickBook::level_hit(const OpenTick& pos, double p) {
    // A tick that printed no trade tests neither level (a target at or below 0 would hold at any
    // such price).
    if (!prints(p)) return false;
    if (pos.stop >= p) {
        reason_ = ExitReason::StopLoss;
        exit_fill_ = pos.stop * exit_factor_;
        return true;
    }
    if (p >= pos.target) {
        reason_ = ExitReason::TakeProfit;
        exit_fill_ = pos.target * exit_factor_;
        return true;
    }
    return false;
}

bool TickBook::hold_over(const OpenTick& pos, size_t j) const {
    // The difference of two int64 times can pass the int64 range; compare it wide.
    return config_.max_hold_seconds > 0 && static_cast<__int128>(ticks_.timestamps[j]) - pos.time >= hold_ns_;
}

size_t TickBook::next_exit(size_t from) {
    const double* ltp = ticks_.ltp.data;
    const uint8_t* exits = ticks_.exits.data;
    const OpenTick pos = *held_;
    for (size_t j = from; j < n_; ++j) {
        if (level_hit(pos, ltp[j])) return j;
        if (hold_over(pos, j)) {
            reason_ = ExitReason::TimeExit;
            return sale_tick(j);
        }
        if (exits[j] != 0) {
            reason_ = ExitReason::Signal;
            return sale_tick(j);
        }
    }
    return n_;
}

size_t TickBook::sale_tick(size_t j) {
    const OpenTick& pos = *held_;
    while (!priced(ticks_.bid[j], ticks_.ltp[j])) {
        if (++j == n_) return n_;
        if (level_hit(pos, ticks_.ltp[j])) return j;
        if (hold_over(pos, j)) reason_ = ExitReason::TimeExit;
    }
    return j;
}

void TickBook::close(size_t j) {
    const OpenTick& pos = *held_;
    // The stop and the target fill at their levels; every other exit at the bid (or the ltp) of a
    // tick that can be sold on.
    if (reason_ != ExitReason::StopLoss && reason_ != ExitReason::TakeProfit)
        exit_fill_ = quote_or_ltp(ticks_.bid[j], ticks_.ltp[j]) * exit_factor_;
    const TradeCosts exit_costs = fill_costs(fee_model_, false, exit_fill_, size_);
    trades_.push_back(make_trade({.symbol = symbol_,
                                  .id = next_id_,
                                  .entry_idx = pos.idx,
                                  .exit_idx = j,
                                  .entry_time = pos.time,
                                  .exit_time = ticks_.timestamps[j],
                                  .entry_price = pos.fill,
                                  .exit_price = exit_fill_,
                                  .size = size_,
                                  .direction = 1,
                                  .gross = gross_pnl(1, pos.fill, exit_fill_, size_),
                                  .return_basis = size_ * pos.fill,
                                  .entry = pos.entry_costs,
                                  .exit = exit_costs,
                                  .reason = reason_},
                                 kTickTrades));
    held_.reset();
    // A cap of 0 still lets the first trade through, like a cap of 1.
    if (trades_.size() >= config_.max_trades) {
        entry_from_ = n_;
        return;
    }
    ++next_id_;
    entry_from_ = std::max<uint64_t>(j + 1, saturating_add(j, config_.entry_cooldown_ticks));
}

Status<> check_tick_arrays(const TickArrays& ticks, size_t n) {
    const std::pair<const char*, size_t> lengths[] = {
        {"timestamps", ticks.timestamps.size}, {"bid", ticks.bid.size}, {"ask", ticks.ask.size}};
    for (const auto& [name, got] : lengths) {
        if (got < n) return user_error(length_refusal(name, got, n));
    }
    return {};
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
    // Without a size or a tick nothing trades, and the other arrays are not read.
    if (size == 0.0 || n == 0) return result_from_trades({}, config.run.initial_capital);
    TW_TRY(check_tick_arrays(ticks, n));
    TickBook book(ticks, config, fee_model, args.symbol, size);
    run_book(book, n);
    return result_from_trades(std::move(book).take_trades(), config.run.initial_capital);
}

EngineResult result_from_trades(std::vector<TradeRecord>&& trades, double initial_capital) {
    const size_t k = trades.size();
    if (k == 0) return no_trade_result(NoTrades::StartingPoint, initial_capital);
    EngineResult r;
    r.equity_curve.reserve(k + 1);
    r.drawdown_curve.reserve(k + 1);
    r.returns.reserve(k);
    // One point per trade after the starting one, which has no return of its own; returns only
    // on a positive previous point, drawdowns only below a positive peak.
    constexpr EquityGuards kPerTradeGuards{EquityGuards::Return::PositivePrevious,
                                           EquityGuards::Drawdown::ZeroUnlessPositivePeak};
    BasicEquityTracker<kPerTradeGuards> tracker(initial_capital);
    r.equity_curve.push_back(initial_capital);
    r.drawdown_curve.push_back(tracker.mark(initial_capital).drawdown_pct);
    for (const TradeRecord& t : trades) {
        const double equity = r.equity_curve.back() + t.pnl;
        const EquityMark m = tracker.mark(equity);
        r.equity_curve.push_back(equity);
        r.drawdown_curve.push_back(m.drawdown_pct);
        r.returns.push_back(m.ret);
    }
    RunConfig config;
    config.initial_capital = initial_capital;
    r.metrics = compute_backtest_metrics(r.equity_curve, r.drawdown_curve, r.returns, trades, {}, config);
    r.trades = std::move(trades);
    return r;
}

}  // namespace tw

#include "strategies/portfolio.hpp"

#include <span>
#include <string>
#include <utility>

#include "portfolio/engine.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "signals/processor.hpp"

namespace tw {

namespace {
constexpr WordRows<AllocationMode> kAllocations = {{AllocationMode::EqualWeight, "equal_weight"},
                                                   {AllocationMode::Full, "full"}};
}  // namespace

constinit const EnumWords<AllocationMode> kAllocationWords{
    {"allocation", kAllocations}, Match::Exact,
    RefuseWith{"unknown allocation '", Shown::AsGiven, "'; expected 'equal_weight' or 'full'"}};

namespace {

// Instrument indices, walked in index order: the instruments in position.
class InstrumentSet {
public:
    explicit InstrumentSet(size_t n) : words_((n + 63) / 64, 0) {}
    bool contains(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
    void insert(size_t i) {
        if (contains(i)) return;
        words_[i / 64] |= uint64_t{1} << (i % 64);
        ++count_;
    }
    void erase(size_t i) {
        if (!contains(i)) return;
        words_[i / 64] &= ~(uint64_t{1} << (i % 64));
        --count_;
    }
    size_t size() const { return count_; }
    // Calls f(i) for every member in index order; f may erase the member it is given.
    template <class F>
    void for_each(F&& f) const {
        if (count_ == 0) return;
        for (size_t w = 0; w < words_.size(); ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        }
    }

private:
    std::vector<uint64_t> words_;
    size_t count_ = 0;
};

// The instruments with a cleaned entry flag, bar by bar, in instrument order: a flat instrument
// is visited only on its entry bars.
struct EntrySchedule {
    std::vector<uint64_t> offsets;    // n + 1
    std::vector<uint32_t> instruments;

    std::span<const uint32_t> at(size_t t) const {
        return {instruments.data() + offsets[t], instruments.data() + offsets[t + 1]};
    }
};

// What the runner keeps per instrument besides its kernel state.
struct Lane {
    BarArrays bars;
    std::vector<SignalBar> signals;  // the bars with a cleaned flag, ascending
    size_t next_signal = 0;          // the first of them not before the bar last asked about
    std::vector<double> atr;         // empty without an ATR rule
    uint64_t trades = 0;
    double pnl = 0.0;
    uint64_t rejected = 0;
    // In position, and a step without signal flags would only mark (the kernel's answer,
    // refreshed after every step it runs).
    bool quiet = false;

    BarInput bar(size_t t) const {
        return BarInput{bars.timestamps[t], bars.open[t], bars.high[t], bars.low[t], bars.close[t], bars.volume[t]};
    }
    double atr_at(size_t t) const { return t < atr.size() ? atr[t] : 0.0; }
    // The cleaned exit flag at t; asked at bars that never go back.
    bool exit_at(size_t t) {
        while (next_signal < signals.size() && signals[next_signal].bar < t) ++next_signal;
        return next_signal < signals.size() && signals[next_signal].bar == t && signals[next_signal].flags.exit;
    }
};

EntrySchedule schedule_entries(const std::vector<Lane>& lanes, size_t n) {
    EntrySchedule s;
    s.offsets.assign(n + 1, 0);
    for (const Lane& l : lanes) {
        for (const SignalBar& b : l.signals) s.offsets[b.bar + 1] += b.flags.entry ? 1 : 0;
    }
    for (size_t t = 0; t < n; ++t) s.offsets[t + 1] += s.offsets[t];
    s.instruments.resize(s.offsets[n]);
    // Each bar's slice filled in instrument order, the offsets used as cursors and moved back.
    for (size_t i = 0; i < lanes.size(); ++i) {
        for (const SignalBar& b : lanes[i].signals) {
            if (b.flags.entry) s.instruments[s.offsets[b.bar]++] = static_cast<uint32_t>(i);
        }
    }
    for (size_t t = n; t > 0; --t) s.offsets[t] = s.offsets[t - 1];
    s.offsets[0] = 0;
    return s;
}

constexpr double kDustFraction = 1e-9;

bool has_deferred_entry(const EngineState& s) { return s.pending && s.pending->entry; }

void drop_deferred_entry(EngineState& s) {
    if (!s.pending) return;
    s.pending->entry.reset();
    if (!s.pending->exit) s.pending.reset();
}

class PortfolioRun {
public:
    PortfolioRun(const RunConfig& config, AllocationMode mode, size_t n, std::vector<Lane>&& lanes,
                 std::vector<EngineState>&& states, EntrySchedule&& schedule)
        : config_(config),
          mode_(mode),
          n_(n),
          lanes_(std::move(lanes)),
          states_(std::move(states)),
          schedule_(std::move(schedule)),
          in_position_(lanes_.size()),
          pool_(config.initial_capital),
          tracker_(config.initial_capital, config.max_drawdown_pct && *config.max_drawdown_pct > 0.0
                                               ? config.max_drawdown_pct
                                               : std::nullopt) {}

    PortfolioResult run(std::span<const int64_t> timestamps) && {
        EngineResult& r = out_.result;
        r.equity_curve.resize(n_);
        r.drawdown_curve.resize(n_);
        r.returns.resize(n_);
        for (size_t t = 0; t < n_; ++t) {
            exit_pass(t);
            entry_pass(t);
            mark(t);
        }
        close_at_end();
        r.metrics = compute_backtest_metrics(r.equity_curve, r.drawdown_curve, r.returns, r.trades, timestamps, config_);
        out_.per_instrument.reserve(lanes_.size());
        for (size_t i = 0; i < lanes_.size(); ++i) {
            const Lane& l = lanes_[i];
            out_.per_instrument.push_back(InstrumentSummary{states_[i].ledger.symbol, l.trades, l.pnl, l.rejected});
            out_.rejected_entries += l.rejected;
        }
        return std::move(out_);
    }

private:
    // Instruments in position: each steps with its exit flag on cash 0 and hands back what the
    // step booked. A step the kernel calls mark-only is done here in its place.
    void exit_pass(size_t t) {
        in_position_.for_each([&](size_t i) {
            Lane& l = lanes_[i];
            EngineState& s = states_[i];
            const bool exit = l.exit_at(t);
            StepIntents intents;
            intents.atr = l.atr_at(t);
            if (l.quiet && !exit) {
                mark_only_step(s, l.bar(t), intents, false);
                return;
            }
            intents.exit = exit;
            lend_pool_cash(s, 0.0, std::nullopt);
            events_.clear();
            process_bar_into(s, t, l.bar(t), intents, false, events_);
            pool_ += take_back_pool_cash(s);
            fold(i, events_);
            refresh(i);
        });
    }

    // Flat instruments with an entry flag, and those holding an entry deferred from the previous
    // bar, in instrument order.
    void entry_pass(size_t t) {
        const std::span<const uint32_t> flagged = schedule_.at(t);
        deferred_.swap(next_deferred_);
        next_deferred_.clear();
        entered_and_closed_ = 0;
        size_t a = 0;
        size_t b = 0;
        while (a < flagged.size() || b < deferred_.size()) {
            if (b == deferred_.size() || (a < flagged.size() && flagged[a] < deferred_[b])) {
                try_entry(t, flagged[a++], true);
            } else if (a == flagged.size() || deferred_[b] < flagged[a]) {
                try_entry(t, deferred_[b++], false);
            } else {
                ++b;
                try_entry(t, flagged[a++], true);
            }
        }
    }

    void try_entry(size_t t, size_t i, bool flagged) {
        EngineState& s = states_[i];
        Lane& l = lanes_[i];
        if (!s.ledger.positions.empty()) return;
        if (!flagged && !has_deferred_entry(s)) return;
        const size_t open = in_position_.size() + entered_and_closed_;
        const auto& max_positions = config_.max_positions;
        if (halted_ || (max_positions && *max_positions != 0 && *max_positions <= open)) {
            l.rejected += 1;
            drop_deferred_entry(s);
            return;
        }
        double allotment = pool_;
        if (mode_ == AllocationMode::EqualWeight) {
            const uint64_t slots = max_positions ? *max_positions : lanes_.size();
            if (slots <= open) {
                drop_deferred_entry(s);
                return;
            }
            allotment = pool_ / static_cast<double>(slots - open);
        }
        // An entry that spends "all" of the pool leaves rounding dust in it (1e-14 units of the next
        // instrument); dust must not open positions that take slots, so an allotment at or below a
        // billionth of the peak equity is skipped like an empty pool.
        if (!(allotment > 0.0) || allotment <= kDustFraction * tracker_.peak()) {
            drop_deferred_entry(s);
            return;
        }
        StepIntents intents;
        intents.atr = l.atr_at(t);
        intents.entry = flagged;
        intents.exit = l.exit_at(t);  // a deferred entry's step carries its bar's own flags
        lend_pool_cash(s, allotment, std::nullopt);
        events_.clear();
        process_bar_into(s, t, l.bar(t), intents, false, events_);
        pool_ -= allotment - take_back_pool_cash(s);
        // An entry takes its slot for the rest of the bar, also when it stopped out on its fill.
        if (s.ledger.positions.empty() && entered(events_)) entered_and_closed_ += 1;
        fold(i, events_);
        refresh(i);
        if (has_deferred_entry(s)) next_deferred_.push_back(static_cast<uint32_t>(i));
    }

    void mark(size_t t) {
        double equity = pool_;
        in_position_.for_each([&](size_t i) { equity += open_positions_value(states_[i], lanes_[i].bars.close[t]); });
        const EquityMark m = tracker_.mark(equity);
        EngineResult& r = out_.result;
        r.equity_curve[t] = equity;
        r.drawdown_curve[t] = tracker_.peak() > 0.0 ? m.drawdown_pct : 0.0;
        r.returns[t] = m.ret;
        if (m.halted && !halted_) {
            halted_ = true;
            out_.halted = true;
            out_.halted_at = t;
            for (EngineState& s : states_) s.drawdown_halt = true;
        }
    }

    // What is still open closes at each instrument's last close, without fee; the last equity
    // becomes the pool.
    void close_at_end() {
        if (n_ == 0) return;
        const size_t last = n_ - 1;
        in_position_.for_each([&](size_t i) {
            EngineState& s = states_[i];
            const Lane& l = lanes_[i];
            lend_pool_cash(s, 0.0, std::nullopt);
            std::vector<TradeRecord> trades = close_all_at_end(s, last, l.bars.timestamps[last], l.bars.close[last]);
            pool_ += take_back_pool_cash(s);
            for (TradeRecord& trade : trades) record(i, std::move(trade));
        });
        out_.result.equity_curve[last] = pool_;
    }

    static bool entered(const std::vector<KernelEvent>& events) {
        for (const KernelEvent& e : events) {
            if (e.kind == KernelEventKind::Entered) return true;
        }
        return false;
    }

    // Trades of a step, in event order, wherever they happen (a deferred entry may also stop
    // out on the bar it fills).
    void fold(size_t i, std::vector<KernelEvent>& events) {
        for (KernelEvent& e : events) {
            if (e.kind == KernelEventKind::Exited && e.trade) record(i, std::move(*e.trade));
        }
    }

    void record(size_t i, TradeRecord&& trade) {
        lanes_[i].trades += 1;
        lanes_[i].pnl += trade.pnl;
        out_.result.trades.push_back(std::move(trade));
    }

    void refresh(size_t i) {
        const EngineState& s = states_[i];
        if (s.ledger.positions.empty()) {
            in_position_.erase(i);
            lanes_[i].quiet = false;
        } else {
            in_position_.insert(i);
            lanes_[i].quiet = step_is_mark_only(s, StepIntents{}, false);
        }
    }

    const RunConfig& config_;
    AllocationMode mode_;
    size_t n_;
    std::vector<Lane> lanes_;
    std::vector<EngineState> states_;
    EntrySchedule schedule_;
    InstrumentSet in_position_;
    std::vector<KernelEvent> events_;  // one step's events, the list kept for every step
    std::vector<uint32_t> deferred_;
    std::vector<uint32_t> next_deferred_;
    size_t entered_and_closed_ = 0;  // entries of this bar whose position is already gone
    double pool_;
    EquityTracker tracker_;
    bool halted_ = false;
    PortfolioResult out_;
};

}  // namespace

Result<PortfolioResult> run_portfolio(std::vector<InstrumentInput>&& instruments, const RunConfig& config,
                                      std::string_view allocation, const InstrumentConfigMap* instrument_configs) {
    if (instruments.empty()) return user_error("run_portfolio_backtest requires at least one instrument");
    const size_t n = instruments.front().bars.close.size;
    for (size_t i = 0; i < instruments.size(); ++i) {
        const size_t len = instruments[i].bars.close.size;
        if (len != n)
            return user_error("all instruments must have the same number of bars; instrument " + std::to_string(i) +
                              " has " + std::to_string(len) + ", expected " + std::to_string(n));
    }
    TW_ASSIGN_OR_RETURN(const AllocationMode mode, parse_word(kAllocationWords, allocation));
    for (const InstrumentInput& in : instruments) {
        TW_REQUIRE(in.entries.size == n, "signals must match OHLCV length: bars " + std::to_string(n) + ", entries " +
                                             std::to_string(in.entries.size));
    }
    TW_REQUIRE(instruments.size() <= UINT32_MAX, "run_portfolio: too many instruments");

    // The cleaned flags as lists of bars, so a flat instrument is visited only on its entry bars;
    // one that never enters costs a scan of its entries alone.
    std::vector<Lane> lanes(instruments.size());
    for (size_t i = 0; i < instruments.size(); ++i) {
        const InstrumentInput& in = instruments[i];
        const std::span<const uint8_t> entries(in.entries.data, in.entries.size);
        const std::span<const uint8_t> exits(in.exits.data, in.exits.size);
        if (entries.size() == exits.size() && !any_flag_set(entries)) continue;
        lanes[i].signals = cleaned_signal_bars(entries, exits, 1, false);
    }
    for (size_t i = 0; i < instruments.size(); ++i) {
        TW_TRY(check_instrument_bars(instruments[i].bars, i, n, true));
    }
    EntrySchedule schedule = schedule_entries(lanes, n);

    const EngineSettings settings = runner_engine_settings(config);
    std::vector<EngineState> states;
    states.reserve(instruments.size());
    for (size_t i = 0; i < instruments.size(); ++i) {
        InstrumentInput& in = instruments[i];
        InstrumentSetup setup;
        setup.symbol = std::move(in.symbol);
        setup.direction = in.direction;
        setup.config = config_for(instrument_configs, setup.symbol);
        setup.limits = EntryLimits::Caller;  // the portfolio gates below take their place
        setup.pooled = true;                 // the pool holds the money between steps
        lanes[i].bars = in.bars;
        lanes[i].atr = instrument_atr(in.bars, n, resolve_atr_period(&config, setup.config));
        states.push_back(init_engine_state(settings, setup));
    }

    const std::span<const int64_t> timestamps(instruments.front().bars.timestamps.data, n);
    PortfolioRun run(config, mode, n, std::move(lanes), std::move(states), std::move(schedule));
    return std::move(run).run(timestamps);
}

}  // namespace tw

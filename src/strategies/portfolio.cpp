// The portfolio runner: its allocation words, entry schedule and bar loop over one shared account.
#include "strategies/portfolio.hpp"

#include <span>
#include <string>
#include <utility>

#include "portfolio/engine.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/fills.hpp"
#include "portfolio/ledger.hpp"
#include "run/shared_account.hpp"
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

// The instruments with a cleaned entry flag, bar by bar, in instrument order: a flat instrument
// is visited only on its entry bars.
struct EntrySchedule {
    std::vector<uint64_t> offsets;    // n + 1
    std::vector<uint32_t> instruments;

    std::span<const uint32_t> at(size_t t) const {
        return {instruments.data() + offsets[t], instruments.data() + offsets[t + 1]};
    }
};

// What the runner keeps per instrument besides its place in the shared account.
struct Lane {
    BarArrays bars;
    std::vector<SignalBar> signals;  // the bars with a cleaned flag, ascending
    size_t next_signal = 0;          // the first of them not before the bar last asked about
    std::vector<double> atr;         // empty without an ATR rule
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

class PortfolioRun {
public:
    PortfolioRun(const EngineSettings& settings, AllocationMode mode, size_t n, std::vector<Lane>&& lanes,
                 SharedAccount&& account, EntrySchedule&& schedule)
        : config_(settings.config),
          mode_(mode),
          n_(n),
          max_positions_(settings.max_positions),
          lanes_(std::move(lanes)),
          account_(std::move(account)),
          schedule_(std::move(schedule)) {}

    PortfolioResult run(std::span<const int64_t> timestamps) && {
        account_.reserve_samples(n_);
        for (size_t t = 0; t < n_; ++t) {
            exit_pass(t);
            entry_pass(t);
            mark(t);
        }
        // What is still open closes at each instrument's last close, without fee.
        if (n_ > 0) {
            account_.close_out_at_end(Lending::Nothing, [&](size_t i) {
                return std::optional<LastBar>(LastBar{n_ - 1, lanes_[i].bar(n_ - 1)});
            });
        }
        return std::move(account_).finish(config_, timestamps, RefusedEntries::Account);
    }

private:
    // Instruments in position: each steps with its exit flag on cash 0 and hands back what the
    // step booked. A step the kernel calls mark-only is done here in its place.
    void exit_pass(size_t t) {
        account_.in_position().for_each([&](size_t i) {
            Lane& l = lanes_[i];
            const bool exit = l.exit_at(t);
            StepIntents intents;
            intents.atr = l.atr_at(t);
            if (l.quiet && !exit) {
                account_.mark_only_step(i, l.bar(t), intents, false);
                return;
            }
            intents.exit = exit;
            events_.clear();
            account_.with_lent(i, Loan::nothing(), [&](EngineState& state) {
                process_bar_into(state, t, l.bar(t), intents, false, events_);
            });
            account_.book_exits(i, events_, 0, EventsAfter::Dropped);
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
        const EngineState& s = account_.slot(i).state;
        Lane& l = lanes_[i];
        if (!s.ledger.positions.empty()) return;
        if (!flagged && !has_deferred_entry(s)) return;
        // An entry takes its slot for the rest of the bar, also when it stopped out on its fill.
        const size_t open = account_.open_positions() + entered_and_closed_;
        // The runner's own gate (the kernel's stay off): a halt, or max_positions reached.
        if (account_.halted() || max_positions_reached(max_positions_, open)) {
            account_.refuse_entry(i);
            drop_deferred_entry(i);
            return;
        }
        const double pool = account_.pool().cash;
        double allotment = pool;
        if (mode_ == AllocationMode::EqualWeight) {
            // The configured value, not the gate's: 0 is no limit at the gate but 0 slots here.
            const auto& max_positions = config_.max_positions;
            const uint64_t slots = max_positions ? *max_positions : lanes_.size();
            if (slots <= open) {
                drop_deferred_entry(i);
                return;
            }
            allotment = pool / static_cast<double>(slots - open);
        }
        // An entry that spends "all" of the pool leaves rounding dust in it (1e-14 units of the next
        // instrument); dust must not open positions that take slots, so an allotment at or below a
        // billionth of the peak equity is skipped like an empty pool.
        if (!(allotment > 0.0) || allotment <= kDustFraction * account_.peak()) {
            drop_deferred_entry(i);
            return;
        }
        StepIntents intents;
        intents.atr = l.atr_at(t);
        intents.entry = flagged;
        intents.exit = l.exit_at(t);  // a deferred entry's step carries its bar's own flags
        events_.clear();
        account_.with_lent(i, Loan::allotment(allotment), [&](EngineState& state) {
            process_bar_into(state, t, l.bar(t), intents, false, events_);
        });
        if (s.ledger.positions.empty() && entered(events_)) entered_and_closed_ += 1;
        account_.book_exits(i, events_, 0, EventsAfter::Dropped);
        refresh(i);
        if (has_deferred_entry(s)) next_deferred_.push_back(static_cast<uint32_t>(i));
    }

    // The portfolio equity at the bar's closes through the account's tracker; a first halt
    // stops every instrument's entries from the next bar on.
    void mark(size_t t) {
        const double equity = account_.equity([&](size_t i, const OpenPosition&) { return lanes_[i].bars.close[t]; });
        const EquityMark m = account_.record(equity);
        account_.hand_over_halt(m, t);
    }

    // An entry refused here: one deferred from the previous bar is dropped, not carried on.
    void drop_deferred_entry(size_t i) {
        if (!account_.slot(i).state.pending) return;
        account_.with_lent(i, Loan::nothing(), [](EngineState& s) {
            s.pending->entry.reset();
            if (!s.pending->exit) s.pending.reset();
        });
    }

    static bool entered(const std::vector<KernelEvent>& events) {
        for (const KernelEvent& e : events) {
            if (e.kind == KernelEventKind::Entered) return true;
        }
        return false;
    }

    // In position, whether a step without signal flags would only mark (the kernel's answer).
    void refresh(size_t i) {
        const EngineState& s = account_.slot(i).state;
        lanes_[i].quiet = !s.ledger.positions.empty() && step_is_mark_only(s, StepIntents{}, false);
    }

    const RunConfig& config_;
    AllocationMode mode_;
    size_t n_;
    std::optional<uint64_t> max_positions_;  // as the gates hold it: none for 0
    std::vector<Lane> lanes_;
    SharedAccount account_;
    EntrySchedule schedule_;
    std::vector<KernelEvent> events_;  // one step's events, the list kept for every step
    std::vector<uint32_t> deferred_;
    std::vector<uint32_t> next_deferred_;
    size_t entered_and_closed_ = 0;  // entries of this bar whose position is already gone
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
    // The runner's drawdown curve reads 0 while the peak is not above 0 (see DrawdownCurve).
    SharedAccount account(settings, AccountKind::cash(), DrawdownCurve::ZeroWithoutPeak);
    account.reserve(instruments.size());
    for (size_t i = 0; i < instruments.size(); ++i) {
        InstrumentInput& in = instruments[i];
        InstrumentSetup setup;
        setup.symbol = std::move(in.symbol);
        setup.direction = in.direction;
        setup.config = config_for(instrument_configs, setup.symbol);
        setup.limits = EntryLimits::Caller;  // the portfolio gates take their place
        setup.pooled = true;
        EngineState state = init_engine_state(settings, setup);
        lanes[i].bars = in.bars;
        lanes[i].atr = instrument_atr(in.bars, n, atr_period(state));
        account.add(std::move(state));
    }

    const std::span<const int64_t> timestamps(instruments.front().bars.timestamps.data, n);
    PortfolioRun run(settings, mode, n, std::move(lanes), std::move(account), std::move(schedule));
    return std::move(run).run(timestamps);
}

}  // namespace tw

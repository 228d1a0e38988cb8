// The single-instrument driver: a bar series stepped through one kernel session state.
#include "run/driver.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "indicators/volatility.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "run/kernel_session.hpp"
#include "signals/processor.hpp"

namespace tw {

namespace {

std::string too_short(const char* name, size_t got, size_t n) {
    return std::string(name) + " has " + std::to_string(got) + " values but close has " + std::to_string(n) +
           "; every bar input needs one value per bar";
}

// The equity of the quiet bars of a run that holds positions (a flat run marks its cash
// throughout): one sampler per kind of state, of plain values, so that a run keeps it in
// registers.
//
// One position: its levels tested and its marks made inline, until a bar reaches a level. The
// account and the direction are template arguments, so that the valuation has no branch.
template <bool kCashAccount, int kDirection>
struct HeldMarks {
    LevelWatch watch;
    const double *high, *low, *close;
    double cash, entry_price, size, point_value;
    [[gnu::always_inline]] bool operator()(size_t k, double& equity) {
        if (watch.reached(high[k], low[k])) return false;
        watch.mark(high[k], low[k]);
        equity = cash + (0.0 + position_value(kCashAccount, static_cast<int8_t>(kDirection), entry_price, size,
                                              close[k], point_value));
        return true;
    }
};

// Marks the bars from `from` up to `to` (excluded) holding the state's one position; returns
// the first bar not marked (a bar that reaches a level), with the watch moved past the marked ones.
template <bool kCashAccount, int kDirection>
size_t mark_held(RunCurves& curves, const EngineState& engine, LevelWatch& watch, const double* high,
                 const double* low, const double* close, size_t from, size_t to) {
    const OpenPosition& p = engine.ledger.positions.front();
    HeldMarks<kCashAccount, kDirection> held{watch, high, low, close, engine.cash, p.entry_price, p.size,
                                             engine.ledger.point_value};
    const size_t k = curves.record_run(from, to, held);
    watch = held.watch;
    return k;
}

// Several positions without levels (a hedging ledger).
struct ManyMarks {
    EngineState* engine;
    const double *high, *low, *close;
    bool operator()(size_t k, double& equity) const {
        mark_positions(*engine, high[k], low[k]);
        equity = engine->cash + open_positions_value(*engine, close[k]);
        return true;
    }
};

// Refuses a bar array or position sizes shorter than the n bars: reading past them would run off
// the caller's buffer.
Status<> check_bar_inputs(const BarArrays& bars, const SignalInput& signals, size_t n) {
    const std::pair<const char*, size_t> lengths[] = {
        {"timestamps", bars.timestamps.size}, {"open", bars.open.size}, {"high", bars.high.size},
        {"low", bars.low.size},               {"volume", bars.volume.size},
    };
    for (const auto& [name, got] : lengths) {
        if (got < n) return user_error(too_short(name, got, n));
    }
    if (signals.position_sizes && signals.position_sizes->size() < n)
        return user_error(too_short("position_sizes", signals.position_sizes->size(), n));
    return {};
}

// The ATR series of a run with an ATR rule, over its own n bars (so longer high and low arrays
// still give one); n zeros when the kernel refuses the period; empty without an ATR rule.
std::vector<double> run_atr(const EngineState& engine, const BarArrays& bars, size_t n) {
    const auto period = atr_period(engine);
    if (!period) return {};
    auto series = atr_kernel(std::span<const double>(bars.high.data, n), std::span<const double>(bars.low.data, n),
                             std::span<const double>(bars.close.data, n), *period);
    if (series.ok()) return std::move(series).value();
    return std::vector<double>(n, 0.0);  // dropped on purpose: ATR levels then sit at the entry price
}

// The steps of a run: what session_step does, with the curves and the metrics' first pass written
// as it marks. Between signals, while the kernel says the steps can only mark, whole runs of bars
// are marked without their steps: flat, or holding one position whose stop and target are tested
// inline (a bar that reaches one takes the full step), or several positions without levels.
class SingleRun {
public:
    SingleRun(KernelSessionState& state, const BarArrays& bars, const SignalInput& signals,
              const std::vector<SignalBar>& signal_bars, std::vector<double>&& atr, size_t n)
        : state_(state),
          engine_(state.engine),
          bars_(bars),
          signal_bars_(signal_bars),
          atr_(std::move(atr)),
          sizes_(signals.position_sizes ? signals.position_sizes->data() : nullptr),
          high_(bars.high.data),
          low_(bars.low.data),
          close_(bars.close.data),
          n_(n),
          curves_(state.recorder.tracker(), n) {}

    RunCurves::Finished run() && {
        decide_quiet();
        size_t i = 0;
        size_t next_signal = 0;  // into signal_bars_
        while (i < n_) {
            const size_t signal_bar = next_signal < signal_bars_.size() ? signal_bars_[next_signal].bar : n_;
            if ((mark_only_ || watch_) && i < signal_bar) {
                i = mark_quiet(i, signal_bar);
                if (i == signal_bar) continue;  // else bar i reaches a level: its full step follows
            }
            const SignalBar* signal = i == signal_bar ? &signal_bars_[next_signal++] : nullptr;
            step(i, signal);
            ++i;
        }
        return std::move(curves_).finish();
    }

private:
    double atr_at(size_t i) const { return i < atr_.size() ? atr_[i] : 0.0; }

    // What the steps up to the next signal are: only marks on every bar, marks unless a level is
    // reached (one position), or full steps.
    void decide_quiet() {
        watch_.reset();
        mark_only_ = false;
        if (engine_.ledger.positions.size() == 1) {
            watch_ = LevelWatch::of(engine_, no_signal_, false);
        } else {
            mark_only_ = step_is_mark_only(engine_, no_signal_, false);
        }
    }

    // Marks the bars from i up to `end` (excluded) without their steps, up to the first one that
    // reaches a level; returns the first bar not marked.
    size_t mark_quiet(size_t i, size_t end) {
        std::vector<OpenPosition>& positions = engine_.ledger.positions;
        size_t k = i;
        if (positions.empty()) {
            curves_.record_repeated(end - i, engine_.cash + 0.0);
            k = end;
        } else if (watch_) {
            const bool long_pos = positions.front().direction > 0;
            LevelWatch& w = *watch_;
            if (engine_.account.is_cash()) {
                k = long_pos ? mark_held<true, 1>(curves_, engine_, w, high_, low_, close_, i, end)
                             : mark_held<true, -1>(curves_, engine_, w, high_, low_, close_, i, end);
            } else {
                k = long_pos ? mark_held<false, 1>(curves_, engine_, w, high_, low_, close_, i, end)
                             : mark_held<false, -1>(curves_, engine_, w, high_, low_, close_, i, end);
            }
            w.store(engine_);
        } else {
            ManyMarks many{&engine_, high_, low_, close_};
            k = curves_.record_run(i, end, many);
        }
        if (k > i) {
            end_mark_only_steps(engine_, atr_at(k - 1), false);
            latch_drawdown_halt(engine_, curves_.tracker().halted());
        }
        return k;
    }

    // The full step of bar i with its cleaned signal flags, if it carries any.
    void step(size_t i, const SignalBar* signal) {
        const BarInput bar{bars_.timestamps[i], bars_.open[i], high_[i], low_[i], close_[i], bars_.volume[i]};
        StepIntents intents;
        if (sizes_) intents.size_mult = sizes_[i];
        intents.atr = atr_at(i);
        if (signal) {
            intents.entry = signal->flags.entry;
            intents.exit = signal->flags.exit;
        }
        events_.clear();
        process_bar_into(engine_, i, bar, intents, false, events_);
        if (!events_.empty()) state_.recorder.fold_events(engine_, i, events_, EventsAfter::Dropped);
        latch_drawdown_halt(engine_, curves_.record(equity_at(engine_, bar.close)).halted);
        decide_quiet();
    }

    KernelSessionState& state_;
    EngineState& engine_;
    const BarArrays& bars_;
    const std::vector<SignalBar>& signal_bars_;  // the bars with a cleaned flag, ascending
    std::vector<double> atr_;                    // empty without an ATR rule
    const double* sizes_;
    const double *high_, *low_, *close_;
    size_t n_;
    RunCurves curves_;
    const StepIntents no_signal_;
    std::vector<KernelEvent> events_;  // one step's events, the list kept for every step
    bool mark_only_ = false;
    std::optional<LevelWatch> watch_;
};

}  // namespace

Result<EngineResult> run_single_engine(const EngineSettings& settings, const BarArrays& bars,
                                       const SignalInput& signals, const InstrumentConfig* instrument) {
    const size_t n = bars.close.size;
    TW_REQUIRE(signals.entries.size() == n,
               "OHLCV and signals must have same length: bars " + std::to_string(n) + ", entries " +
                   std::to_string(signals.entries.size()));
    // The bars that carry a cleaned signal; the bars between them are quiet.
    const std::vector<SignalBar> signal_bars = cleaned_signal_bars(
        signals.entries, signals.exits, settings.max_stacked_entries, settings.accumulate);
    TW_TRY(check_bar_inputs(bars, signals, n));

    InstrumentSetup setup;
    setup.symbol = signals.symbol;
    setup.direction = signals.direction;
    setup.config = instrument;
    KernelSessionState state = new_kernel_session(settings, setup);
    // Every trade of the run opens on a cleaned entry.
    size_t cleaned_entries = 0;
    for (const SignalBar& s : signal_bars) cleaned_entries += s.flags.entry;
    state.recorder.reserve_trades(cleaned_entries);

    RunCurves::Finished finished =
        SingleRun(state, bars, signals, signal_bars, run_atr(state.engine, bars, n), n).run();
    if (n > 0) {
        state.last_bar = LastBar{n - 1, BarInput{bars.timestamps[n - 1], bars.open[n - 1], bars.high[n - 1],
                                                 bars.low[n - 1], bars.close[n - 1], bars.volume[n - 1]}};
    }
    state.recorder.take_curves(std::move(finished.equity), std::move(finished.drawdown), std::move(finished.returns),
                               finished.tracker);
    return finish_kernel_session(std::move(state), std::span<const int64_t>(bars.timestamps.data, n),
                                 std::move(finished.pass));
}

}  // namespace tw

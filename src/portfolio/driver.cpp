#include "portfolio/driver.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "indicators/volatility.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/orders.hpp"
#include "signals/processor.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Kernel session state.

KernelSessionState new_kernel_session(const EngineSettings& settings, const InstrumentSetup& setup) {
    KernelSessionState st;
    st.engine = init_engine_state(settings, setup);
    st.settings = settings.config;
    st.equity_tracker = EquityTracker(settings.config.initial_capital, st.engine.max_drawdown_pct);
    return st;
}

void reserve_session(KernelSessionState& state, size_t bars) {
    state.equity_curve.reserve(bars);
    state.timestamps.reserve(bars);
}

namespace {

// The view a run keeps for an order, made on its first fill or rejection.
OrderView& order_view_slot(KernelSessionState& state, const OrderRecord& order) {
    auto it = state.order_views.find(order.order_id);
    if (it != state.order_views.end()) return it->second;
    OrderView v = order_view(order, state.engine.ledger.symbol);
    v.filled_qty = 0.0;
    v.avg_fill_price.reset();
    v.last_fill_idx.reset();
    v.fill_slices = 0;
    return state.order_views.emplace(order.order_id, std::move(v)).first->second;
}

// Folds a step's events into the trades and order views. A caller that drops the events after
// this lets their trades move instead of being copied.
enum class EventsAfterFold : uint8_t { Kept, Dropped };

void fold_events(KernelSessionState& state, uint64_t idx, std::vector<KernelEvent>& events, EventsAfterFold after) {
    for (KernelEvent& e : events) {
        switch (e.kind) {
            case KernelEventKind::Exited:
                if (!e.trade) break;
                if (after == EventsAfterFold::Dropped) {
                    state.trades.push_back(std::move(*e.trade));
                } else {
                    state.trades.push_back(*e.trade);
                }
                break;
            case KernelEventKind::OrderFilled: {
                const OrderRecord* order = state.engine.find_order(e.order_id);
                if (!order) break;
                OrderView& v = order_view_slot(state, *order);
                const double filled = v.filled_qty + e.size;
                const double prev_avg = v.avg_fill_price.value_or(0.0);
                if (filled > 0.0) {
                    v.avg_fill_price = (prev_avg * v.filled_qty + e.price * e.size) / filled;
                } else {
                    v.avg_fill_price.reset();
                }
                v.filled_qty = filled;
                v.last_fill_idx = idx;
                v.fill_slices += 1;
                break;
            }
            case KernelEventKind::OrderRejected: {
                const OrderRecord* order = state.engine.find_order(e.order_id);
                if (!order) break;
                order_view_slot(state, *order).reject_reason = e.reason;
                break;
            }
            default:
                break;
        }
    }
}

// Equity at a mark price. Marks go through the ledger's valuation, so a cash-account short is
// carried as collateral and equity moves with the trade's P&L in either direction.
double equity_at(const EngineState& engine, double mark) { return engine.cash + open_positions_value(engine, mark); }

}  // namespace

std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents) {
    std::vector<KernelEvent> events = step_or_mark(state.engine, idx, bar, intents, false);
    if (!events.empty()) fold_events(state, idx, events, EventsAfterFold::Kept);
    const double equity = equity_at(state.engine, bar.close);
    if (state.equity_tracker.mark(equity).halted) state.engine.drawdown_halt = true;
    state.equity_curve.push_back(equity);
    state.timestamps.push_back(bar.ts);
    state.last_bar = LastBar{idx, bar};
    return events;
}

namespace {

// session_finish with the timestamps the metrics read given separately, so the driver can hand
// over the caller's array instead of a copy, and with the first pass of the metrics when the
// loop that wrote the curves made it.
EngineResult finish_with(KernelSessionState&& state, std::span<const int64_t> timestamps,
                         std::optional<CurvePass> first_pass = std::nullopt) {
    EngineState& engine = state.engine;
    if (!engine.ledger.positions.empty() && state.last_bar) {
        const LastBar& last = *state.last_bar;
        for (TradeRecord& t : close_all_at_end(engine, last.idx, last.bar.ts, last.bar.close))
            state.trades.push_back(std::move(t));
    }

    std::vector<OrderView> orders;
    orders.reserve(engine.orders.size());
    for (const OrderRecord& o : engine.orders) {
        auto it = state.order_views.find(o.order_id);
        if (it != state.order_views.end()) {
            OrderView v = std::move(it->second);
            v.status = word_of(kOrderStatusWords, o.status);
            orders.push_back(std::move(v));
        } else {
            orders.push_back(order_view(o, engine.ledger.symbol));
        }
    }

    EngineResult r;
    if (first_pass) {
        r.metrics = compute_backtest_metrics(std::move(*first_pass), state.equity_curve, state.drawdown_curve,
                                             state.returns, state.trades, timestamps, state.settings);
    } else {
        r.metrics = compute_backtest_metrics(state.equity_curve, state.drawdown_curve, state.returns, state.trades,
                                             timestamps, state.settings);
    }
    r.equity_curve = std::move(state.equity_curve);
    r.drawdown_curve = std::move(state.drawdown_curve);
    r.trades = std::move(state.trades);
    r.returns = std::move(state.returns);
    r.orders = std::move(orders);
    return r;
}

}  // namespace

EngineResult session_finish(KernelSessionState&& state) {
    // The steps marked these samples through the same rule from the same initial capital, so
    // the figures are those the steps saw.
    EquityTracker replay(state.settings.initial_capital);
    const size_t n = state.equity_curve.size();
    state.drawdown_curve.clear();
    state.returns.clear();
    state.drawdown_curve.reserve(n);
    state.returns.reserve(n);
    for (const double equity : state.equity_curve) {
        const EquityMark m = replay.mark(equity);
        state.drawdown_curve.push_back(m.drawdown_pct);
        state.returns.push_back(m.ret);
    }
    std::vector<int64_t> timestamps = std::move(state.timestamps);
    return finish_with(std::move(state), timestamps);
}

// ---------------------------------------------------------------------------------------------
// The driver.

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

    // Reading past a short input would run off the caller's buffer.
    const std::pair<const char*, size_t> lengths[] = {
        {"timestamps", bars.timestamps.size}, {"open", bars.open.size}, {"high", bars.high.size},
        {"low", bars.low.size},               {"volume", bars.volume.size},
    };
    for (const auto& [name, got] : lengths) {
        if (got < n) return user_error(too_short(name, got, n));
    }
    if (signals.position_sizes && signals.position_sizes->size() < n)
        return user_error(too_short("position_sizes", signals.position_sizes->size(), n));

    InstrumentSetup setup;
    setup.symbol = signals.symbol;
    setup.direction = signals.direction;
    setup.config = instrument;
    KernelSessionState state = new_kernel_session(settings, setup);
    // Every trade of the run opens on a cleaned entry.
    size_t cleaned_entries = 0;
    for (const SignalBar& s : signal_bars) cleaned_entries += s.flags.entry;
    state.trades.reserve(cleaned_entries);

    // ATR over the run's own n bars, so longer high/low arrays still give a series.
    std::vector<double> atr;
    if (const auto period = resolve_atr_period(&settings.config, instrument)) {
        auto series = atr_kernel(std::span<const double>(bars.high.data, n),
                                 std::span<const double>(bars.low.data, n),
                                 std::span<const double>(bars.close.data, n), *period);
        if (series.ok()) {
            atr = std::move(series).value();
        } else {
            atr.assign(n, 0.0);  // dropped on purpose: ATR levels then sit at the entry price
        }
    }
    auto atr_at = [&](size_t i) { return i < atr.size() ? atr[i] : 0.0; };

    // The loop does what session_step does, with the curves and the metrics' first pass written
    // as it marks. Between signals, while the kernel says the steps can only mark, whole runs of
    // bars are marked without their steps: flat, or holding one position whose stop and target
    // are tested inline, a bar that reaches one taking the full step.
    RunCurves curves(state.equity_tracker, n);
    EngineState& engine = state.engine;
    const double* sizes = signals.position_sizes ? signals.position_sizes->data() : nullptr;
    const double* high = bars.high.data;
    const double* low = bars.low.data;
    const double* close = bars.close.data;
    const StepIntents no_signal;
    std::vector<KernelEvent> events;
    // What the steps up to the next signal are: only marks on every bar, marks unless a level is
    // reached (one position), or full steps.
    bool mark_only = false;
    std::optional<LevelWatch> watch;
    auto decide_quiet = [&] {
        watch.reset();
        mark_only = false;
        if (engine.ledger.positions.size() == 1) {
            watch = LevelWatch::of(engine, no_signal, false);
        } else {
            mark_only = step_is_mark_only(engine, no_signal, false);
        }
    };
    decide_quiet();
    size_t i = 0;
    size_t next_signal = 0;  // into signal_bars
    while (i < n) {
        const size_t signal_bar = next_signal < signal_bars.size() ? signal_bars[next_signal].bar : n;
        if ((mark_only || watch) && i < signal_bar) {
            // A run of bars up to the next signal, or up to the bar that reaches a level.
            const size_t end = signal_bar;
            const double cash = engine.cash;
            std::vector<OpenPosition>& positions = engine.ledger.positions;
            size_t k = i;
            if (positions.empty()) {
                curves.record_repeated(end - i, cash + 0.0);
                k = end;
            } else if (watch) {
                const bool long_pos = positions.front().direction > 0;
                if (engine.account.is_cash()) {
                    k = long_pos ? mark_held<true, 1>(curves, engine, *watch, high, low, close, i, end)
                                 : mark_held<true, -1>(curves, engine, *watch, high, low, close, i, end);
                } else {
                    k = long_pos ? mark_held<false, 1>(curves, engine, *watch, high, low, close, i, end)
                                 : mark_held<false, -1>(curves, engine, *watch, high, low, close, i, end);
                }
                watch->store(engine);
            } else {
                ManyMarks many{&engine, high, low, close};
                k = curves.record_run(i, end, many);
            }
            if (k > i) {
                end_mark_only_steps(engine, atr_at(k - 1), false);
                if (curves.tracker().halted()) engine.drawdown_halt = true;
            }
            i = k;
            if (i == end) continue;  // else bar i reaches a level: its full step follows
        }
        const BarInput bar{bars.timestamps[i], bars.open[i], high[i], low[i], close[i], bars.volume[i]};
        StepIntents intents;
        if (sizes) intents.size_mult = sizes[i];
        intents.atr = atr_at(i);
        if (i == signal_bar) {
            intents.entry = signal_bars[next_signal].flags.entry;
            intents.exit = signal_bars[next_signal].flags.exit;
            ++next_signal;
        }
        events.clear();
        process_bar_into(engine, i, bar, intents, false, events);
        if (!events.empty()) fold_events(state, i, events, EventsAfterFold::Dropped);
        if (curves.record(equity_at(engine, bar.close)).halted) engine.drawdown_halt = true;
        decide_quiet();
        ++i;
    }
    if (n > 0) {
        state.last_bar = LastBar{n - 1, BarInput{bars.timestamps[n - 1], bars.open[n - 1], high[n - 1], low[n - 1],
                                                 close[n - 1], bars.volume[n - 1]}};
    }
    RunCurves::Finished finished = std::move(curves).finish();
    state.equity_curve = std::move(finished.equity);
    state.drawdown_curve = std::move(finished.drawdown);
    state.returns = std::move(finished.returns);
    state.equity_tracker = finished.tracker;
    return finish_with(std::move(state), std::span<const int64_t>(bars.timestamps.data, n), std::move(finished.pass));
}

}  // namespace tw

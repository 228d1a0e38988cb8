#include "portfolio/driver.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "core/memory.hpp"
#include "indicators/volatility.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/orders.hpp"
#include "signals/processor.hpp"

namespace tw {

SlippageModel runner_slippage(const RunConfig& config) {
    if (config.apply_slippage && config.slippage > 0.0) return SlippageModel::proportional(config.slippage);
    return SlippageModel::none();
}

PriceBasis runner_price_basis(const RunConfig& config) {
    const FillTiming t = effective_fill_timing(config);
    return t == FillTiming::same_bar_close ? PriceBasis::Close : PriceBasis::Open;
}

EngineSettings runner_engine_settings(RunConfig config) {
    EngineSettings s;
    s.slippage = runner_slippage(config);
    s.fee_model = fee_model_from_config(config);
    s.max_stacked_entries = 1;
    s.accumulate = false;
    s.price_basis = runner_price_basis(config);
    s.config = std::move(config);
    return s;
}

Result<int8_t> check_direction(int64_t direction) {
    if (direction == 1) return int8_t{1};
    if (direction == -1) return int8_t{-1};
    return user_error("direction must be 1 (long) or -1 (short), got " + std::to_string(direction));
}

namespace {

std::optional<uint64_t> atr_period_of(const StopRule& stop, const TargetRule& target) {
    if (const auto* a = stop.get_if<StopRule::Atr>()) return a->period;
    if (const auto* a = target.get_if<TargetRule::Atr>()) return a->period;
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> resolve_atr_period(const RunConfig* config, const InstrumentConfig* instrument) {
    StopRule stop;
    TargetRule target;
    if (config) {
        stop = config->stop_rule;
        target = config->target_rule;
    }
    if (instrument && instrument->stop_override) stop = *instrument->stop_override;
    if (instrument && instrument->target_override) target = *instrument->target_override;
    return atr_period_of(stop, target);
}

// ---------------------------------------------------------------------------------------------
// Kernel session state.

EngineState init_engine_state(const RunConfig& config, FeeModel fee_model, SlippageModel slippage,
                              PriceBasis price_basis, std::string symbol, int8_t direction,
                              const InstrumentConfig* instrument) {
    EngineState s;
    s.settings = config;
    s.account = AccountKind::cash();
    if (instrument) {
        s.allotted_capital = instrument->alloted_capital;
        s.lot_size = instrument->lot_size;
    }
    s.stop_rule = effective_stop_rule(config, instrument);
    s.target_rule = effective_target_rule(config, instrument);
    s.slippage = slippage;
    s.ledger = Ledger{};
    s.ledger.symbol = std::move(symbol);
    s.session_offset_ns = config.session_tz_offset_ns;
    s.order_latency_ns = config.order_latency_ns > 0 ? config.order_latency_ns : 0;
    s.fee_model = std::move(fee_model);
    s.limit_slippage = config.limit_slippage;
    s.cash = config.initial_capital;
    s.current_atr = 0.0;
    s.fill_rng_state = config.fill_seed;
    s.fill_timing = effective_fill_timing(config);
    s.direction = direction;
    s.price_basis = price_basis;
    return s;
}

KernelSessionState new_kernel_session(const RunConfig& config, FeeModel fee_model,
                                      SlippageModel slippage, PriceBasis price_basis,
                                      std::string symbol, int8_t direction,
                                      const InstrumentConfig* instrument) {
    KernelSessionState st;
    st.engine = init_engine_state(config, std::move(fee_model), slippage, price_basis, std::move(symbol),
                                  direction, instrument);
    if (config.max_positions && *config.max_positions != 0) st.engine.max_positions = config.max_positions;
    if (config.max_drawdown_pct && *config.max_drawdown_pct > 0.0)
        st.engine.max_drawdown_pct = config.max_drawdown_pct;
    st.settings = config;
    st.equity_tracker = EquityTracker(config.initial_capital, st.engine.max_drawdown_pct);
    return st;
}

void reserve_session(KernelSessionState& state, size_t bars) {
    state.equity_curve.reserve(bars);
    state.drawdown_curve.reserve(bars);
    state.returns.reserve(bars);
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

void fold_events(KernelSessionState& state, uint64_t idx, const std::vector<KernelEvent>& events) {
    for (const KernelEvent& e : events) {
        switch (e.kind) {
            case KernelEventKind::Exited:
                if (e.trade) state.trades.push_back(*e.trade);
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

// The kernel step of a session with its events folded into the trades and order views.
std::vector<KernelEvent> step_and_fold(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                       const StepIntents& intents) {
    std::vector<KernelEvent> events = process_bar(state.engine, idx, bar, intents, false);
    if (!events.empty()) fold_events(state, idx, events);
    return events;
}

// Equity at a mark price. Marks go through the ledger's valuation, so a cash-account short is
// carried as collateral and equity moves with the trade's P&L in either direction.
double equity_at(const EngineState& engine, double mark) { return engine.cash + open_positions_value(engine, mark); }

}  // namespace

std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents) {
    // A session pays for its step on every bar: a step the kernel says can only mark skips the
    // stages.
    std::vector<KernelEvent> events;
    if (step_is_mark_only(state.engine, intents, false))
        mark_only_step(state.engine, bar, intents, false);
    else
        events = step_and_fold(state, idx, bar, intents);
    const double equity = equity_at(state.engine, bar.close);
    const EquityMark m = state.equity_tracker.mark(equity);
    if (m.halted) state.engine.drawdown_halt = true;
    state.equity_curve.push_back(equity);
    state.drawdown_curve.push_back(m.drawdown_pct);
    state.returns.push_back(m.ret);
    state.timestamps.push_back(bar.ts);
    state.last_bar = LastBar{idx, bar};
    return events;
}

namespace {

// session_finish with the timestamps the metrics read given separately, so the driver can hand
// over the caller's array instead of a copy.
EngineResult finish_with(KernelSessionState&& state, std::span<const int64_t> timestamps) {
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
            v.status = order_status_text(o.status);
            orders.push_back(std::move(v));
        } else {
            orders.push_back(order_view(o, engine.ledger.symbol));
        }
    }

    EngineResult r;
    r.metrics = compute_backtest_metrics(state.equity_curve, state.drawdown_curve, state.returns, state.trades,
                                         timestamps, state.settings);
    r.equity_curve = std::move(state.equity_curve);
    r.drawdown_curve = std::move(state.drawdown_curve);
    r.trades = std::move(state.trades);
    r.returns = std::move(state.returns);
    r.orders = std::move(orders);
    return r;
}

}  // namespace

EngineResult session_finish(KernelSessionState&& state) {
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

}  // namespace

Result<EngineResult> run_single_engine(const EngineSettings& settings, const BarArrays& bars,
                                       const SignalInput& signals, const InstrumentConfig* instrument) {
    const size_t n = bars.close.size;
    TW_REQUIRE(signals.entries.size() == n,
               "OHLCV and signals must have same length: bars " + std::to_string(n) + ", entries " +
                   std::to_string(signals.entries.size()));
    CleanedSignals clean = clean_signals(signals.entries, signals.exits, settings.max_stacked_entries,
                                         settings.accumulate);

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

    KernelSessionState state =
        new_kernel_session(settings.config, settings.fee_model, settings.slippage, settings.price_basis,
                           signals.symbol, signals.direction, instrument);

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

    // The loop does what session_step does, with the curves written in place and, while the
    // kernel says a step can only mark (no signal, nothing working or waiting), whole runs of
    // bars marked without their steps: those would only widen the excursion watermarks.
    reserve_long(state.equity_curve, n);
    reserve_long(state.drawdown_curve, n);
    reserve_long(state.returns, n);
    state.equity_curve.resize(n);
    state.drawdown_curve.resize(n);
    state.returns.resize(n);
    double* equity_out = state.equity_curve.data();
    double* drawdown_out = state.drawdown_curve.data();
    double* return_out = state.returns.data();
    EngineState& engine = state.engine;
    // A local copy, so that its figures stay in registers across the writes into the curves.
    EquityTracker tracker = state.equity_tracker;
    auto mark = [&](double equity) __attribute__((always_inline)) {
        const EquityMark m = tracker.mark(equity);
        *equity_out++ = equity;
        *drawdown_out++ = m.drawdown_pct;
        *return_out++ = m.ret;
    };
    const double* sizes = signals.position_sizes ? signals.position_sizes->data() : nullptr;
    const uint8_t* entries = clean.entries.data();
    const uint8_t* exits = clean.exits.data();
    const StepIntents no_signal;
    bool mark_only = step_is_mark_only(engine, no_signal, false);
    size_t i = 0;
    while (i < n) {
        if (mark_only && !entries[i] && !exits[i]) {
            // A run of bars up to the next signal.
            size_t end = i + 1;
            while (end < n && !entries[end] && !exits[end]) ++end;
            const double cash = engine.cash;
            std::vector<OpenPosition>& positions = engine.ledger.positions;
            if (positions.empty()) {
                for (size_t k = i; k < end; ++k) mark(cash + 0.0);
            } else if (positions.size() == 1) {
                OpenPosition& p = positions.front();
                const bool cash_account = engine.account.is_cash();
                const double point_value = engine.ledger.point_value;
                double high_mark = p.high_watermark;
                double low_mark = p.low_watermark;
                for (size_t k = i; k < end; ++k) {
                    widen_excursion(high_mark, low_mark, bars.high[k], bars.low[k]);
                    const double value =
                        0.0 + position_value(cash_account, p.direction, p.entry_price, p.size, bars.close[k], point_value);
                    mark(cash + value);
                }
                p.high_watermark = high_mark;
                p.low_watermark = low_mark;
            } else {
                for (size_t k = i; k < end; ++k) {
                    for (OpenPosition& p : positions) widen_excursion(p.high_watermark, p.low_watermark, bars.high[k], bars.low[k]);
                    mark(cash + open_positions_value(engine, bars.close[k]));
                }
            }
            engine.tick_step = false;
            engine.current_atr = end - 1 < atr.size() ? atr[end - 1] : 0.0;
            if (tracker.halted()) engine.drawdown_halt = true;
            i = end;
            continue;
        }
        const BarInput bar{bars.timestamps[i], bars.open[i], bars.high[i], bars.low[i], bars.close[i], bars.volume[i]};
        StepIntents intents;
        if (sizes) intents.size_mult = sizes[i];
        intents.atr = i < atr.size() ? atr[i] : 0.0;
        intents.entry = entries[i] != 0;
        intents.exit = exits[i] != 0;
        step_and_fold(state, i, bar, intents);
        mark(equity_at(engine, bar.close));
        if (tracker.halted()) engine.drawdown_halt = true;
        mark_only = step_is_mark_only(engine, no_signal, false);
        ++i;
    }
    state.equity_tracker = tracker;
    if (n > 0) {
        state.last_bar = LastBar{n - 1, BarInput{bars.timestamps[n - 1], bars.open[n - 1], bars.high[n - 1],
                                                 bars.low[n - 1], bars.close[n - 1], bars.volume[n - 1]}};
    }
    return finish_with(std::move(state), std::span<const int64_t>(bars.timestamps.data, n));
}

}  // namespace tw

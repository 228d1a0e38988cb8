// What the trading sessions record as they step (and the portfolio runner, through the shared
// account): one equity sample per marked step through one tracker (the equity, the drawdown below
// the running peak and the return, with the step's time), the closed trades and the views of the
// orders that filled or were refused; and the result made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/memory.hpp"
#include "core/types.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/result.hpp"
#include "portfolio/state.hpp"

namespace tw {

// The latest bar a session applied to an instrument, with its step index (a trade print as
// open = high = low = close = price, volume = size).
struct LastBar {
    uint64_t idx = 0;
    BarInput bar;
};

// The tracker's drawdown halt handed to a kernel state: once the tracker has halted, the state's
// own latch is set and its kernel refuses entries from then on.
[[gnu::always_inline]] inline void latch_drawdown_halt(EngineState& engine, bool tracker_halted) {
    if (tracker_halted) engine.drawdown_halt = true;
}

// What the drawdown curve shows while the running peak is not above 0 (an account started
// without capital). The portfolio runner's curve reads 0 there, as its documented rule says; the
// sessions record the tracker's figure as it is.
enum class DrawdownCurve : uint8_t { AsMarked, ZeroWithoutPeak };

// What becomes of a step's events once their trades are recorded: kept (a session returns them),
// the trades are copied; dropped (a loop that reuses its event list), the trades are moved out.
enum class EventsAfter : uint8_t { Kept, Dropped };

class SessionRecorder {
public:
    SessionRecorder() = default;
    // The tracker holds the peak (from the initial capital) and the drawdown limit.
    explicit SessionRecorder(const EquityTracker& tracker, DrawdownCurve drawdown = DrawdownCurve::AsMarked)
        : tracker_(tracker), drawdown_mode_(drawdown) {}

    // One equity sample: the tracker's figures appended to the curves; with its time, for a
    // session (the portfolio runner's times are its first instrument's bars).
    [[gnu::always_inline]] EquityMark record(double equity) {
        const EquityMark m = tracker_.mark(equity);
        equity_.push_back(equity);
        drawdown_.push_back(drawdown_mode_ == DrawdownCurve::ZeroWithoutPeak && !(tracker_.peak() > 0.0)
                                ? 0.0
                                : m.drawdown_pct);
        returns_.push_back(m.ret);
        return m;
    }
    [[gnu::always_inline]] EquityMark record(double equity, int64_t ts) {
        timestamps_.push_back(ts);
        return record(equity);
    }
    // Room for `samples` samples (a run that knows its length).
    void reserve(size_t samples);
    // Room ahead of the next sample, grown in long steps (huge pages advised once they are long),
    // so that a session's step does not pay for faulting in fresh pages one by one.
    void reserve_ahead() { tw::reserve_ahead(equity_, drawdown_, returns_, timestamps_); }

    // Replaces the last equity sample (the end-of-data close-out turns the marks into cash); the
    // drawdown and return of that sample stay as marked, as EndOfData::RestateEquity does for the
    // runners' own books. Nothing without samples.
    void restate_last(double equity) {
        if (!equity_.empty()) equity_.back() = equity;
    }

    // The trades of the exited events of `events` from `from` on, in event order; each is also
    // handed to `on_trade` before it is stored.
    template <class OnTrade>
    void add_trades(std::vector<KernelEvent>& events, size_t from, EventsAfter after, OnTrade&& on_trade) {
        for (size_t k = from; k < events.size(); ++k) {
            KernelEvent& e = events[k];
            if (e.kind != KernelEventKind::Exited || !e.trade) continue;
            on_trade(*e.trade);
            keep_trade(*e.trade, after);
        }
    }
    void add_trade(TradeRecord&& trade) { trades_.push_back(std::move(trade)); }
    void reserve_trades(size_t n) { trades_.reserve(n); }

    // Folds a step's events into the trades and the order views of `engine`'s orders (each view
    // made on its order's first fill or rejection).
    void fold_events(const EngineState& engine, uint64_t idx, std::vector<KernelEvent>& events, EventsAfter after);
    // Every order of `engine` in submission order: its view with the current status, or, for an
    // order without a fill or rejection, a fresh view. The views are consumed.
    std::vector<OrderView> order_list(const EngineState& engine);

    // Curves written by a loop of its own (the single driver's), taking the place of the samples.
    void take_curves(std::vector<double>&& equity, std::vector<double>&& drawdown, std::vector<double>&& returns,
                     const EquityTracker& tracker);

    // The metrics over the curves, the trades and `timestamps` (with the first pass of a loop
    // that made it), then the result holding the curves, the trades and `orders`.
    EngineResult finish(const RunConfig& config, std::span<const int64_t> timestamps, std::vector<OrderView>&& orders,
                        std::optional<CurvePass> first_pass = std::nullopt) &&;

    const EquityTracker& tracker() const { return tracker_; }
    bool empty() const { return equity_.empty(); }
    const std::vector<double>& equity_curve() const { return equity_; }
    const std::vector<double>& drawdown_curve() const { return drawdown_; }
    const std::vector<double>& returns() const { return returns_; }
    const std::vector<int64_t>& timestamps() const { return timestamps_; }
    const std::vector<TradeRecord>& trades() const { return trades_; }
    std::vector<TradeRecord>& trades() { return trades_; }

private:
    void keep_trade(TradeRecord& trade, EventsAfter after) {
        if (after == EventsAfter::Dropped) {
            trades_.push_back(std::move(trade));
        } else {
            trades_.push_back(trade);
        }
    }
    OrderView& order_view_slot(const EngineState& engine, const OrderRecord& order);

    EquityTracker tracker_;
    DrawdownCurve drawdown_mode_ = DrawdownCurve::AsMarked;
    std::vector<double> equity_;
    std::vector<double> drawdown_;  // percent below the running peak
    std::vector<double> returns_;
    std::vector<int64_t> timestamps_;
    std::vector<TradeRecord> trades_;                     // closing order
    std::unordered_map<uint64_t, OrderView> order_views_;  // orders with a fill or a rejection
};

}  // namespace tw

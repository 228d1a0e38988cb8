// What the runners that keep their own books share (basket, options, pairs, spreads, tick): they
// trade outside the kernel, each with its own pricing, sizing and exits, but run one loop,
// write their curves through one tracker with a named end-of-data rule, and give one result
// when there is nothing to trade.
//
// The loop, `run_book`: the bars a book visits (its flagged bars, every bar, or those its own
// scan finds) in order; at each, the marks up to it, the exit, the entry and its mark; after
// the last bar, the end of data. A book is any type with these members:
//   size_t next_bar(size_t from)   the first bar at or after `from` it visits (n when none)
//   void marks(size_t i)           its marks brought up to bar i (quiet bars, position prices)
//   void exit(size_t i)            closes what bar i closes
//   void enter(size_t i)           opens what bar i opens
//   void mark(size_t i)            marks bar i (never the last bar: see end_of_data)
//   void end_of_data(size_t last)  the last bar's mark and what is still open at the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/result.hpp"
#include "signals/schedule.hpp"

namespace tw {

template <class Book>
void run_book(Book& book, size_t n) {
    for (size_t i = book.next_bar(0); i < n; i = book.next_bar(i + 1)) {
        book.marks(i);
        book.exit(i);
        book.enter(i);
        if (i + 1 < n) book.mark(i);
    }
    if (n > 0) book.end_of_data(n - 1);
}

// What closing a position still open after the last bar does to that bar's figures. The kernel
// closes after its last mark and keeps it; each own book keeps the rule its documented curves show.
enum class EndOfData : uint8_t {
    // The close is listed on paper; cash and curves keep the open position (basket, pairs).
    KeepLastMark = 0,
    // The cash it leaves replaces the last equity; drawdown and return stay the mark's. No own book
    // takes it today: it is the rule the shared-capital account applies at its close-out
    // (SessionRecorder::restate_last), named here so a book that needs it takes the same rule.
    RestateEquity = 1,
    // And the drawdown is taken again below the peak that saw both, 0 unless it is positive
    // (spreads).
    RestateEquityAndDrawdown = 2,
    // The cash is marked in place of the bar's own mark, the peak having seen the mark (options).
    RestateAll = 3,
};

// The result of a run with nothing to trade, by what its documented curves show.
enum class NoTrades : uint8_t {
    // Nothing to run (a basket or multi-strategy run without inputs): empty curves, start and end
    // value the capital, every other figure 0.
    NoBars = 0,
    // The tick runner's per-trade curve without a trade: one point, the capital, with drawdown 0
    // and no return; start and end value the capital.
    StartingPoint = 1,
    // Inputs the spread kernel cannot fit together: `bars` points at the capital with drawdown and
    // return 0; every figure 0, start and end value too.
    FlatBars = 2,
};
EngineResult no_trade_result(NoTrades kind, double initial_capital, size_t bars = 0);

// The equity, drawdown and return curves of a book's loop over `bars` bars, marked through one
// tracker (peak from the initial capital) into the run curves: bar by bar, a flat stretch at
// once, or a held stretch through a sampler; the last bar under the end-of-data rule.
template <class Tracker = EquityTracker>
class RunnerCurves {
public:
    RunnerCurves(const Tracker& tracker, size_t bars, EndOfData end) : curves_(tracker, bars), end_(end) {}

    // The next bar's equity.
    void mark(double equity) {
        curves_.record(equity);
        ++marked_;
    }
    // The bars from the next one up to `to` (excluded), in which nothing trades: all at the
    // equity `flat` while flat, else through the sampler `held()` makes of the open position
    // (`sample(k, equity)` setting bar k's equity and returning true).
    template <class MakeSample>
    void mark_quiet(size_t to, bool holding, double flat, MakeSample&& held) {
        if (to <= marked_) return;
        if (holding) {
            auto sample = held();
            curves_.record_run(marked_, to, sample);
        } else {
            curves_.record_repeated(to - marked_, flat);
        }
        marked_ = to;
    }

    // The last bar: its mark, and the cash a close booked after it leaves (none when nothing
    // closed there or the close is on paper), under the end-of-data rule. No bar follows it.
    void mark_last(double mark, std::optional<double> closed_cash);

    // Moves the curves into the result; their pass for the metrics.
    CurvePass move_into(EngineResult& r) &&;

private:
    BasicRunCurves<Tracker> curves_;
    EndOfData end_;
    size_t marked_ = 0;  // bars marked so far
    struct Restated {
        double equity, drawdown_pct, ret;
    };
    std::optional<Restated> restated_;
};

// A book that visits the flagged bars of its schedule and marks the quiet bars between them at
// once: its cash, trades and curves, and the loop members but exit and enter. `Derived` adds
//   bool holding() const, the sampler of a held stretch held_sampler() (see
//   RunnerCurves::mark_quiet), void exit(size_t i), void enter(size_t i) (reading flags()), and
//   std::optional<double> close_at_end(size_t last) (the cash after a close, none on paper).
template <class Derived>
class FlaggedBook {
public:
    FlaggedBook(const SignalSchedule& schedule, size_t bars, double initial_capital, EndOfData end)
        : next_(schedule.bars().data()),
          end_(schedule.bars().data() + schedule.bars().size()),
          bars_(bars),
          curves_(EquityTracker(initial_capital), bars, end),
          cash_(initial_capital) {}

    size_t next_bar(size_t from) {
        while (next_ != end_ && next_->bar < from) ++next_;
        if (next_ == end_) return bars_;
        flags_ = next_->flags;
        return next_->bar;
    }
    void marks(size_t i) {
        curves_.mark_quiet(i, self().holding(), self().flat_equity(), [&] { return self().held_sampler(); });
    }
    // The equity while flat (a book may hide it with its own rule).
    double flat_equity() const { return cash_; }
    void mark(size_t i) { curves_.mark(equity(i)); }
    void end_of_data(size_t last) {
        marks(last);
        const double mark = equity(last);
        curves_.mark_last(mark, self().close_at_end(last));
    }

    // The equity at bar i's marks: while holding, as the held stretch's sampler values it.
    double equity(size_t i) {
        if (!self().holding()) return self().flat_equity();
        double equity;
        self().held_sampler()(i, equity);
        return equity;
    }

    // The trades and the curves into `r`; the curves' pass for the metrics.
    CurvePass finish(EngineResult& r) && {
        r.trades = std::move(trades_);
        return std::move(curves_).move_into(r);
    }

protected:
    SignalCleaner::Flags flags() const { return flags_; }

    const SignalBar* next_;
    const SignalBar* end_;
    size_t bars_;
    SignalCleaner::Flags flags_;
    RunnerCurves<> curves_;
    double cash_;
    std::vector<TradeRecord> trades_;
    uint64_t next_id_ = 0;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// ---------------------------------------------------------------------------------------------

template <class Tracker>
void RunnerCurves<Tracker>::mark_last(double mark, std::optional<double> closed_cash) {
    if (!closed_cash || end_ == EndOfData::KeepLastMark) {
        this->mark(mark);
        return;
    }
    const double cash = *closed_cash;
    Tracker tracker = curves_.tracker();
    if (end_ == EndOfData::RestateAll) {
        tracker.widen_peak(mark);
        const EquityMark m = tracker.mark(cash);
        restated_ = Restated{cash, m.drawdown_pct, m.ret};
        return;
    }
    const EquityMark m = tracker.mark(mark);
    double drawdown_pct = m.drawdown_pct;
    if (end_ == EndOfData::RestateEquityAndDrawdown) {
        // Below the peak that saw the mark and the cash, 0 while that peak is not above 0.
        constexpr EquityGuards kZeroUnlessPositivePeak{.drawdown = EquityGuards::Drawdown::ZeroUnlessPositivePeak};
        drawdown_pct = BasicEquityTracker<kZeroUnlessPositivePeak>(tracker.peak()).mark(cash).drawdown_pct;
    }
    restated_ = Restated{cash, drawdown_pct, m.ret};
}

template <class Tracker>
CurvePass RunnerCurves<Tracker>::move_into(EngineResult& r) && {
    typename BasicRunCurves<Tracker>::Finished f = std::move(curves_).finish();
    if (restated_) {
        f.pass.add(f.equity.size(), restated_->drawdown_pct, restated_->ret);
        f.equity.push_back(restated_->equity);
        f.drawdown.push_back(restated_->drawdown_pct);
        f.returns.push_back(restated_->ret);
    }
    r.equity_curve = std::move(f.equity);
    r.drawdown_curve = std::move(f.drawdown);
    r.returns = std::move(f.returns);
    return std::move(f.pass);
}

}  // namespace tw

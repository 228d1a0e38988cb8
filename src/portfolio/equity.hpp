// Equity tracking of one account: each equity sample raises the running peak, gives the
// drawdown below it and the return on the previous sample, and may latch the drawdown halt.
// Every loop that marks equity (the single driver, its fast path, the kernel session, the
// portfolio runner and session, the runners that keep their own books) goes through this one
// rule, a few of them with guards of their own (`EquityGuards`). `RunCurves` writes a run's
// curves from the samples and makes the metrics' first pass over them on the way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/lanes.hpp"
#include "core/memory.hpp"
#include "portfolio/metrics.hpp"

namespace tw {

// The figures of one equity sample.
struct EquityMark {
    double drawdown_pct = 0.0;  // (peak - equity) / peak x 100, the peak including this sample
    double ret = 0.0;           // (equity - previous) / previous; 0.0 first and after exactly 0.0
    bool halted = false;        // the halt latch after this sample
};

// The guards of a mark's two quotients. The kernel's are the defaults; the spread and tick
// runners' curves keep their own, which differ exactly where a guard does (equity or a peak at or
// below 0, NaN).
struct EquityGuards {
    enum class Return : uint8_t {
        NonZeroPrevious = 0,   // a return on any previous sample but exactly 0.0 (a NaN one included)
        PositivePrevious = 1,  // a return only on a previous sample above 0, else 0.0
    };
    enum class Drawdown : uint8_t {
        Always = 0,                  // taken on any peak
        ZeroUnlessPositivePeak = 1,  // 0.0 while the peak is at or below 0 (or NaN)
    };
    Return ret = Return::NonZeroPrevious;
    Drawdown drawdown = Drawdown::Always;
    // The first sample's return is taken on the initial capital, as if it were a sample before it.
    bool first_return_on_initial = false;
};

template <EquityGuards Guards = EquityGuards{}>
class BasicEquityTracker {
public:
    BasicEquityTracker() = default;
    // The peak starts at the initial capital. With a drawdown limit, the halt latches on the
    // first sample whose drawdown reaches it (while the peak is above 0; a NaN drawdown never
    // latches) and stays latched.
    explicit BasicEquityTracker(double initial_capital, std::optional<double> max_drawdown_pct = std::nullopt)
        : peak_(initial_capital),
          previous_(Guards.first_return_on_initial ? initial_capital : 0.0),
          max_drawdown_pct_(max_drawdown_pct) {}

    // Records one sample. Inline: it runs once per bar of every run.
    [[gnu::always_inline]] EquityMark mark(double equity) {
        if (equity > peak_) peak_ = equity;
        // Both quotients in one packed division (each lane rounds as the scalar one would): a
        // long run's marks wait on the divider more than on anything else.
        const Lanes2 quotient = Lanes2{peak_ - equity, equity - previous_} / Lanes2{peak_, previous_};
        EquityMark m;
        if constexpr (Guards.drawdown == EquityGuards::Drawdown::Always) {
            m.drawdown_pct = quotient[0] * 100.0;
        } else {
            m.drawdown_pct = peak_ > 0.0 ? quotient[0] * 100.0 : 0.0;
        }
        if (max_drawdown_pct_ && !halted_ && peak_ > 0.0 && m.drawdown_pct >= *max_drawdown_pct_) halted_ = true;
        m.halted = halted_;
        if constexpr (Guards.ret == EquityGuards::Return::NonZeroPrevious) {
            // Before the first sample `previous_` is 0.0, so the first return is 0.0 by the same test.
            m.ret = previous_ != 0.0 ? quotient[1] : 0.0;
        } else {
            m.ret = previous_ > 0.0 ? quotient[1] : 0.0;
        }
        previous_ = equity;
        has_previous_ = true;
        return m;
    }

    // The peak takes in a sample that is not marked (a NaN leaves it).
    void widen_peak(double sample) {
        if (sample > peak_) peak_ = sample;
    }

    double peak() const { return peak_; }
    bool halted() const { return halted_; }
    const std::optional<double>& max_drawdown_pct() const { return max_drawdown_pct_; }
    // The last sample; none before the first.
    std::optional<double> last() const { return has_previous_ ? std::optional<double>(previous_) : std::nullopt; }

private:
    double peak_ = 0.0;
    double previous_ = 0.0;
    bool has_previous_ = false;
    bool halted_ = false;
    std::optional<double> max_drawdown_pct_;
};

// The kernel's tracker, used by every loop that marks equity unless it says otherwise.
using EquityTracker = BasicEquityTracker<>;

// The per-bar curves of a run (equity, drawdown below the running peak, returns) written as it
// marks its equity, with the metrics' first pass made on the way, so the finished curves are
// read once more at most. Samples gather in a small block that is appended to the curves when
// full: the long lists are written once and never zero-filled.
template <class Tracker>
class BasicRunCurves {
public:
    // Room for `bars` samples; the tracker holds the peak and the halt limit of the run.
    BasicRunCurves(const Tracker& tracker, size_t bars);

    // Marks one equity sample: the tracker's figures, the curves and the first pass.
    // Inline, as before the curves were a template: the kernel marks through it every bar it steps.
    [[gnu::always_inline]] EquityMark record(double equity) { return hot_.record(*this, samples_++, equity); }

    // Marks the samples of bars from, from + 1, ... up to `to` (excluded) while `sample(k,
    // equity)` gives one (true, with the equity set); returns the first bar not marked. The
    // sampler is copied in and back, so that it and the figures stay in registers for the whole
    // run (a type with plain values and an inline call operator).
    template <class Sample>
    [[gnu::noinline]] size_t record_run(size_t from, size_t to, Sample& sample) {
        Hot hot = hot_;
        Sample local = sample;
        const size_t first_sample = samples_ - from;  // sample index = first_sample + bar
        size_t k = from;
        for (; k < to; ++k) {
            double equity;
            if (!local(k, equity)) break;
            hot.record(*this, first_sample + k, equity);
        }
        hot_ = hot;
        sample = local;
        samples_ = first_sample + k;
        return k;
    }

    // `count` samples of one equity (a flat stretch): as many `record` calls. From the second
    // sample on the tracker sits at a fixed point (same peak, same previous sample), so every
    // later sample marks alike; their figures are added at once where no sum's order depends
    // on it, and the curves are filled.
    void record_repeated(size_t count, double equity);

    const Tracker& tracker() const { return hot_.tracker; }

    // What the run hands over after its last sample.
    struct Finished {
        std::vector<double> equity, drawdown, returns;
        CurvePass pass;  // over exactly `drawdown` and `returns`
        Tracker tracker;
    };
    Finished finish() &&;

private:
    static constexpr size_t kBlock = 256;

    // The figures a sample updates, as plain local values.
    struct Hot {
        Tracker tracker;
        DrawdownPass drawdown;
        ReturnPass returns;
        KeyHistogram::Tally tail;

        // Sample i: its place in the block is i % kBlock, and a full block goes to the curves.
        [[gnu::always_inline]] EquityMark record(BasicRunCurves& curves, size_t i, double equity) {
            const EquityMark m = tracker.mark(equity);
            const size_t at = i % kBlock;
            curves.block_equity_[at] = equity;
            curves.block_drawdown_[at] = m.drawdown_pct;
            curves.block_returns_[at] = m.ret;
            drawdown.add(i, m.drawdown_pct);
            returns.add(i, m.ret);
            tail.add(i, m.ret);
            if (at == kBlock - 1) [[unlikely]] curves.flush(kBlock);
            return m;
        }
    };
    // Appends the first `count` samples of the block to the curves.
    void flush(size_t count);

    Hot hot_;
    CurvePass pass_;  // its passes are those of `hot_` once finished
    size_t samples_ = 0;
    std::array<double, kBlock> block_equity_, block_drawdown_, block_returns_;
    std::vector<double> equity_, drawdown_, returns_;
};

template <class Tracker>
BasicRunCurves<Tracker>::BasicRunCurves(const Tracker& tracker, size_t bars) : pass_(bars) {
    hot_.tracker = tracker;
    hot_.tail = pass_.tail.tally();
    reserve_long(equity_, bars);
    reserve_long(drawdown_, bars);
    reserve_long(returns_, bars);
}

template <class Tracker>
void BasicRunCurves<Tracker>::flush(size_t count) {
    const auto n = static_cast<std::ptrdiff_t>(count);
    equity_.insert(equity_.end(), block_equity_.begin(), block_equity_.begin() + n);
    drawdown_.insert(drawdown_.end(), block_drawdown_.begin(), block_drawdown_.begin() + n);
    returns_.insert(returns_.end(), block_returns_.begin(), block_returns_.begin() + n);
}

template <class Tracker>
void BasicRunCurves<Tracker>::record_repeated(size_t count, double equity) {
    Hot& hot = hot_;
    const size_t end = samples_ + count;
    size_t i = samples_;
    EquityMark m;
    for (; i < end && i < samples_ + 2; ++i) m = hot.record(*this, i, equity);
    if (i < end) {
        const size_t rest = end - i;
        hot.drawdown.add_repeated(i, rest, m.drawdown_pct);
        hot.returns.add_repeated(i, rest, m.ret);
        hot.tail.add_repeated(i, rest, m.ret);
        // Long enough that reading it once in the second pass pays.
        if (rest >= 4) pass_.note_repeat(i, rest);
        // The curves: through the block up to its end, whole blocks straight into the curves,
        // the remainder through the block again.
        auto fill_block = [&](size_t from, size_t take) {
            const size_t at = from % kBlock;
            std::fill_n(block_equity_.begin() + at, take, equity);
            std::fill_n(block_drawdown_.begin() + at, take, m.drawdown_pct);
            std::fill_n(block_returns_.begin() + at, take, m.ret);
            if (at + take == kBlock) flush(kBlock);
        };
        if (i % kBlock != 0) {
            const size_t take = std::min(rest, kBlock - i % kBlock);
            fill_block(i, take);
            i += take;
        }
        const size_t whole = (end - i) / kBlock * kBlock;
        if (whole > 0) {
            equity_.insert(equity_.end(), whole, equity);
            drawdown_.insert(drawdown_.end(), whole, m.drawdown_pct);
            returns_.insert(returns_.end(), whole, m.ret);
            i += whole;
        }
        if (i < end) fill_block(i, end - i);
    }
    samples_ = end;
}

template <class Tracker>
typename BasicRunCurves<Tracker>::Finished BasicRunCurves<Tracker>::finish() && {
    flush(samples_ % kBlock);
    pass_.drawdown = hot_.drawdown;
    pass_.returns = hot_.returns;
    pass_.tail.tally() = hot_.tail;
    return Finished{std::move(equity_), std::move(drawdown_), std::move(returns_), std::move(pass_), hot_.tracker};
}

// The kernel's curves, made once in equity.cpp.
using RunCurves = BasicRunCurves<EquityTracker>;
extern template class BasicRunCurves<EquityTracker>;

}  // namespace tw

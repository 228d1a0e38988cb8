// Equity tracking of one account: each equity sample raises the running peak, gives the
// drawdown below it and the return on the previous sample, and may latch the drawdown halt.
// Every loop that marks equity (the single driver, its fast path, the kernel session, the
// portfolio runner and session) goes through this one rule. `RunCurves` writes a run's curves
// from the samples and makes the metrics' first pass over them on the way.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "portfolio/metrics.hpp"

namespace tw {

// The figures of one equity sample.
struct EquityMark {
    double drawdown_pct = 0.0;  // (peak - equity) / peak x 100, the peak including this sample
    double ret = 0.0;           // (equity - previous) / previous; 0.0 first and after exactly 0.0
    bool halted = false;        // the halt latch after this sample
};

class EquityTracker {
public:
    EquityTracker() = default;
    // The peak starts at the initial capital. With a drawdown limit, the halt latches on the
    // first sample whose drawdown reaches it (while the peak is above 0; a NaN drawdown never
    // latches) and stays latched.
    explicit EquityTracker(double initial_capital, std::optional<double> max_drawdown_pct = std::nullopt)
        : peak_(initial_capital), max_drawdown_pct_(max_drawdown_pct) {}

    // Records one sample. Inline: it runs once per bar of every run.
    [[gnu::always_inline]] EquityMark mark(double equity) {
        if (equity > peak_) peak_ = equity;
        // Both quotients in one packed division (each lane rounds as the scalar one would): a
        // long run's marks wait on the divider more than on anything else.
        using Pair = double __attribute__((vector_size(16)));
        const Pair quotient = Pair{peak_ - equity, equity - previous_} / Pair{peak_, previous_};
        EquityMark m;
        m.drawdown_pct = quotient[0] * 100.0;
        if (max_drawdown_pct_ && !halted_ && peak_ > 0.0 && m.drawdown_pct >= *max_drawdown_pct_) halted_ = true;
        m.halted = halted_;
        // Before the first sample `previous_` is 0.0, so the first return is 0.0 by the same test.
        m.ret = previous_ != 0.0 ? quotient[1] : 0.0;
        previous_ = equity;
        has_previous_ = true;
        return m;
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

// The per-bar curves of a run (equity, drawdown below the running peak, returns) written as it
// marks its equity, with the metrics' first pass made on the way, so the finished curves are
// read once more at most. Samples gather in a small block that is appended to the curves when
// full: the long lists are written once and never zero-filled.
class RunCurves {
public:
    // Room for `bars` samples; the tracker holds the peak and the halt limit of the run.
    RunCurves(const EquityTracker& tracker, size_t bars);

    // Marks one equity sample: the tracker's figures, the curves and the first pass.
    EquityMark record(double equity) { return hot_.record(*this, samples_++, equity); }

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

    const EquityTracker& tracker() const { return hot_.tracker; }

    // What the run hands over after its last sample.
    struct Finished {
        std::vector<double> equity, drawdown, returns;
        CurvePass pass;  // over exactly `drawdown` and `returns`
        EquityTracker tracker;
    };
    Finished finish() &&;

private:
    static constexpr size_t kBlock = 256;

    // The figures a sample updates, as plain local values.
    struct Hot {
        EquityTracker tracker;
        DrawdownPass drawdown;
        ReturnPass returns;
        KeyHistogram::Tally tail;

        // Sample i: its place in the block is i % kBlock, and a full block goes to the curves.
        [[gnu::always_inline]] EquityMark record(RunCurves& curves, size_t i, double equity) {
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

}  // namespace tw

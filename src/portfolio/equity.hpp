// Equity tracking of one account: each equity sample raises the running peak, gives the
// drawdown below it and the return on the previous sample, and may latch the drawdown halt.
// Every loop that marks equity (the single driver, its fast path, the kernel session, the
// portfolio runner and session) goes through this one rule.
#pragma once

#include <optional>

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
    EquityMark mark(double equity) {
        if (equity > peak_) peak_ = equity;
        EquityMark m;
        m.drawdown_pct = (peak_ - equity) / peak_ * 100.0;
        if (max_drawdown_pct_ && !halted_ && peak_ > 0.0 && m.drawdown_pct >= *max_drawdown_pct_) halted_ = true;
        m.halted = halted_;
        m.ret = (has_previous_ && previous_ != 0.0) ? (equity - previous_) / previous_ : 0.0;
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

}  // namespace tw

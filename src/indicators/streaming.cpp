/*
 * Streaming indicators, one bar at a time. An Indicator holds one core in a variant, and
 * update_bar visits it, runs that core's update overload, then reads value_of, which stays empty
 * until the core's warmup ends. RingWindow is a power-of-two ring that doubles when full.
 * SumWindow keeps a running sum over the last period values, and EmaCore seeds with the mean of
 * its first period inputs before it smooths. reset returns a core to its just-built state, and
 * kind() names the core by its variant index.
 */
#include "indicators/streaming.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <utility>

#include "indicators/momentum.hpp"
#include "indicators/volatility.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Containers

RingWindow::RingWindow(uint64_t most) {
    // The first room lies between 1 and kInitialRoom and is rounded up to a power of two, so
    // indices wrap with a mask: most 5 gives 8 slots.
    const uint64_t room = most < kInitialRoom ? (most < 1 ? 1 : most) : kInitialRoom;
    buf_.resize(std::bit_ceil(static_cast<size_t>(room)));
}

void RingWindow::grow() {
    std::vector<double> bigger;
    bigger.reserve(buf_.size() * 2);
    // The values are copied oldest first, so the live values start at slot 0 of the doubled
    // buffer, and head_ must follow.
    for_each([&](double v) { bigger.push_back(v); });
    bigger.resize(buf_.size() * 2);
    buf_ = std::move(bigger);
    head_ = 0;
}

void RingWindow::push(double x) {
    if (size_ == buf_.size()) grow();
    // With 8 slots, head 6 and size 3, the new value lands in slot (6 + 3) & 7 = 1.
    buf_[(head_ + size_) & (buf_.size() - 1)] = x;
    ++size_;
}

double RingWindow::pop_front() {
    // Callers pop only from a nonempty window.
    const double v = buf_[head_];
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
    return v;
}

void EmaCore::update(double x) {
    if (value) {
        value = smoothing.next(*value, x);
        return;
    }
    // The sum collects inputs until seen reaches period. The mean then becomes the seed, and every
    // later input goes through the smoothing.
    sum = x + sum;
    if (++seen == period) value = sum / static_cast<double>(period);
}

void EmaCore::reset() { *this = with(period, smoothing); }

bool SumWindow::push(double x) {
    window.push(x);
    sum = x + sum;
    // After each push the window holds at most period values, and the oldest leaves the running
    // sum. The result is true once the window is full.
    if (window.size() > period) sum = sum - window.pop_front();
    return window.size() == period;
}

double SumWindow::deviation(double mean) const {
    double acc = 0.0;
    window.for_each([&](double v) {
        const double d = v - mean;
        acc += d * d;
    });
    // This is the population deviation: it divides by period, not period - 1.
    return std::sqrt(acc / static_cast<double>(period));
}

void SumWindow::reset() {
    window.clear();
    sum = 0.0;
}

// ---------------------------------------------------------------------------------------------
// One update per kind

namespace {

// A zero period is treated as 1 by every constructor below.
uint64_t at_least_one(uint64_t period) { return period == 0 ? 1 : period; }

// Pushes x into a window that keeps its last period + extra values (compared without forming
// that sum, which could wrap); true when the window holds exactly that many.
bool push_bounded(RingWindow& w, double x, uint64_t period, uint64_t extra) {
    w.push(x);
    // The subtraction cannot wrap, because size is at least 1 after a push and extra is 0 or 1. A
    // ROC of period 3 keeps 4 values, so its front is the value 3 bars back.
    if (w.size() - extra > period) w.pop_front();
    return w.size() - extra == period;
}

void update(SmaCore& c, double, double, double x) {
    if (c.window.push(x)) c.value = c.window.mean();
}

void update(EmaIndicator& c, double, double, double x) { c.ema.update(x); }

void update(WilderMaCore& c, double, double, double x) { c.ema.update(x); }

void update(WmaCore& c, double, double, double x) {
    if (!push_bounded(c.window, x, c.period, 0)) return;
    // Weights 1 (oldest) .. period (newest); the denominator's product is exact before it is rounded.
    double numerator = 0.0;
    double weight = 0.0;
    c.window.for_each([&](double v) {
        weight += 1.0;
        numerator += weight * v;
    });
    // The 128-bit product cannot wrap for a large period. Period 4 gives 4 x 5 / 2 = 10, the sum
    // of the weights 1 + 2 + 3 + 4.
    const unsigned __int128 product = static_cast<unsigned __int128>(c.period) * (c.period + 1u);
    const double denominator = static_cast<double>(product) * 0.5;
    c.value = numerator / denominator;
}

void update(RocCore& c, double, double, double x) {
    if (!push_bounded(c.window, x, c.period, 1)) return;
    // The front is the value period bars before x.
    const double base = c.window.front();
    // Over a zero base the previous value stands; a NaN base is not zero.
    if (!(base == 0)) c.value = ((x - base) / base) * 100.0;
}

void update(StddevCore& c, double, double, double x) {
    if (c.window.push(x)) c.value = c.window.deviation(c.window.mean());
}

void update(RsiCore& c, double, double, double x) {
    // The first bar only stores its close, because the averages take changes. A value first
    // appears after period + 1 bars.
    if (!c.prev_close) {
        c.prev_close = x;
        return;
    }
    const GainLoss m = GainLoss::of(x - *c.prev_close);
    c.prev_close = x;
    c.avg_gain.update(m.gain);
    c.avg_loss.update(m.loss);
    if (c.avg_gain.value) c.value = rsi_from_averages(*c.avg_gain.value, *c.avg_loss.value);
}

void update(AtrCore& c, double high, double low, double close) {
    // The first bar has no previous close, so its true range is high - low.
    const double tr = c.prev_close ? true_range(high, low, *c.prev_close) : high - low;
    c.prev_close = close;
    c.average.update(tr);
}

void update(DonchianCore& c, double high, double low, double) {
    c.highs.push(high);
    c.lows.push(low);
    // Highs and lows are pushed and popped together, so checking one size covers both.
    if (c.highs.size() > c.period) {
        c.highs.pop_front();
        c.lows.pop_front();
    }
    if (c.highs.size() != c.period) return;
    // NaN values are skipped; a side without any number is NaN, not the fold's finite start.
    double upper = -DBL_MAX, lower = DBL_MAX;
    bool any_high = false, any_low = false;
    c.highs.for_each([&](double v) {
        any_high = any_high || !std::isnan(v);
        if (v > upper) upper = v;
    });
    c.lows.for_each([&](double v) {
        any_low = any_low || !std::isnan(v);
        if (v < lower) lower = v;
    });
    c.value = Pair{any_high ? upper : kIndicatorNaN, any_low ? lower : kIndicatorNaN};
}

void update(BollingerCore& c, double, double, double x) {
    if (!c.window.push(x)) return;
    const double mean = c.window.mean();
    const double w = c.window.deviation(mean) * c.k;
    c.value = Triple{mean, mean + w, mean - w};
}

void update(MacdCore& c, double, double, double x) {
    c.fast.update(x);
    c.slow.update(x);
    // The signal sees only lines formed after both averages seeded. With fast 12, slow 26 and
    // signal 9, the first line comes at bar 26 and the first value at bar 34.
    if (!c.fast.value || !c.slow.value) return;
    const double line = *c.fast.value - *c.slow.value;
    c.signal.update(line);
    if (c.signal.value) c.value = Triple{line, *c.signal.value, line - *c.signal.value};
}

template <class V>
std::optional<IndicatorValue> as_value(const std::optional<V>& v) {
    if (!v) return std::nullopt;
    return IndicatorValue{*v};
}

std::optional<IndicatorValue> value_of(const SmaCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const EmaIndicator& c) { return as_value(c.ema.value); }
std::optional<IndicatorValue> value_of(const WilderMaCore& c) { return as_value(c.ema.value); }
std::optional<IndicatorValue> value_of(const WmaCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const RocCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const StddevCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const RsiCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const AtrCore& c) { return as_value(c.average.value); }
std::optional<IndicatorValue> value_of(const DonchianCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const BollingerCore& c) { return as_value(c.value); }
std::optional<IndicatorValue> value_of(const MacdCore& c) { return as_value(c.value); }

// A fresh arm with the same parameters; buffers keep their room.
void reset(SmaCore& c) {
    c.value.reset();
    c.window.reset();
}
void reset(EmaIndicator& c) { c.ema.reset(); }
void reset(WilderMaCore& c) { c.ema.reset(); }
void reset(WmaCore& c) {
    c.value.reset();
    c.window.clear();
}
void reset(RocCore& c) {
    c.value.reset();
    c.window.clear();
}
void reset(StddevCore& c) {
    c.value.reset();
    c.window.reset();
}
void reset(RsiCore& c) {
    c.prev_close.reset();
    c.value.reset();
    c.avg_gain.reset();
    c.avg_loss.reset();
}
void reset(AtrCore& c) {
    c.prev_close.reset();
    c.average.reset();
}
void reset(DonchianCore& c) {
    c.value.reset();
    c.highs.clear();
    c.lows.clear();
}
void reset(BollingerCore& c) {
    c.value.reset();
    c.window.reset();
}
void reset(MacdCore& c) {
    c.fast.reset();
    c.slow.reset();
    c.signal.reset();
    c.value.reset();
}

constexpr const char* kKindWords[] = {"sma", "ema", "wilder_ma", "wma", "roc", "stddev",
                                      "rsi", "atr", "donchian", "bollinger", "macd"};
// The words must follow the variant's alternative order, because kind() indexes them by
// core_.index().
static_assert(std::size(kKindWords) == std::variant_size_v<IndicatorCore>);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and the public face

Indicator Indicator::sma(const IndicatorPeriod& a) { return Indicator(SmaCore{{}, SumWindow(at_least_one(a.period))}); }

Indicator Indicator::ema(const IndicatorPeriod& a) {
    const uint64_t p = at_least_one(a.period);
    return Indicator(EmaIndicator{EmaCore::with(p, Smoothing::ema(p))});
}

Indicator Indicator::wilder_ma(const IndicatorPeriod& a) {
    const uint64_t p = at_least_one(a.period);
    return Indicator(WilderMaCore{EmaCore::with(p, Smoothing::wilder(p))});
}

Indicator Indicator::wma(const IndicatorPeriod& a) {
    const uint64_t p = at_least_one(a.period);
    // The room is period + 1, except at UINT64_MAX, where the addition would wrap.
    return Indicator(WmaCore{{}, RingWindow(p == UINT64_MAX ? p : p + 1), p});
}

Indicator Indicator::roc(const IndicatorPeriod& a) {
    const uint64_t p = at_least_one(a.period);
    // ROC keeps period + 1 values and gets period + 2 slots of room, saturating at the top of the
    // range.
    return Indicator(RocCore{{}, RingWindow(p >= UINT64_MAX - 1 ? UINT64_MAX : p + 2), p});
}

Indicator Indicator::stddev(const IndicatorPeriod& a) {
    return Indicator(StddevCore{{}, SumWindow(at_least_one(a.period))});
}

Indicator Indicator::rsi(const IndicatorPeriod& a) { return Indicator(RsiCore(at_least_one(a.period))); }

Indicator Indicator::atr(const IndicatorPeriod& a) { return Indicator(AtrCore(at_least_one(a.period))); }

Indicator Indicator::donchian(const IndicatorPeriod& a) {
    const uint64_t p = at_least_one(a.period);
    const uint64_t room = p == UINT64_MAX ? p : p + 1;
    return Indicator(DonchianCore{{}, RingWindow(room), RingWindow(room), p});
}

Indicator Indicator::bollinger(const BollingerSettings& s) {
    return Indicator(BollingerCore{{}, SumWindow(at_least_one(s.period)), s.k});
}

Indicator Indicator::macd(const MacdSettings& s) {
    auto core = [](uint64_t period) {
        const uint64_t p = at_least_one(period);
        return EmaCore::with(p, Smoothing::ema(p));
    };
    return Indicator(MacdCore{core(s.fast), core(s.slow), core(s.signal), {}});
}

// The first argument, the open, is used by no core.
std::optional<IndicatorValue> Indicator::update_bar(double, double high, double low, double close) {
    return std::visit(
        [&](auto& c) {
            update(c, high, low, close);
            return value_of(c);
        },
        core_);
}

void Indicator::reset() {
    // The call is qualified so that the namespace overloads are found and not this member
    // function.
    std::visit([](auto& c) { tw::reset(c); }, core_);
}

std::optional<IndicatorValue> Indicator::value() const {
    return std::visit([](const auto& c) { return value_of(c); }, core_);
}

const char* Indicator::kind() const { return kKindWords[core_.index()]; }

}  // namespace tw

// The streaming indicator: eleven kinds fed one bar at a time, with the warm-ups, starting
// means and smoothing of the array indicators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "indicators/trend.hpp"

namespace tw {

// A first-in first-out window of values in one ring buffer. It starts with room for at most
// kInitialRoom values whatever the period, and doubles when a long window actually fills, so a
// huge period costs memory only for the bars really fed.
class RingWindow {
public:
    static constexpr size_t kInitialRoom = 4096;

    explicit RingWindow(uint64_t most = 1);

    void push(double x);
    double pop_front();
    double front() const { return buf_[head_]; }
    size_t size() const { return size_; }
    void clear() { head_ = size_ = 0; }

    // Calls f(v) for every value from the oldest to the newest.
    template <class F>
    void for_each(F&& f) const {
        const size_t first = buf_.size() - head_ < size_ ? buf_.size() - head_ : size_;
        for (size_t i = 0; i < first; ++i) f(buf_[head_ + i]);
        for (size_t i = 0; i < size_ - first; ++i) f(buf_[i]);
    }

private:
    void grow();

    std::vector<double> buf_;
    size_t head_ = 0;
    size_t size_ = 0;
};

// Exponential smoothing seeded with the arithmetic mean of the first `period` inputs.
struct EmaCore {
    std::optional<double> value;
    uint64_t period = 1;
    uint64_t seen = 0;  // inputs taken before the seed
    double sum = 0.0;   // their running sum, x + sum per input
    Smoothing smoothing;

    static EmaCore with(uint64_t period, Smoothing smoothing) { return EmaCore{{}, period, 0, 0.0, smoothing}; }
    void update(double x);
    void reset();
};

// A window of the last `period` values with its running sum ((x + sum) - oldest, in this order).
struct SumWindow {
    RingWindow window;
    uint64_t period = 1;
    double sum = 0.0;

    explicit SumWindow(uint64_t p) : window(p == UINT64_MAX ? p : p + 1), period(p) {}
    // Appends x; true when the window holds exactly `period` values.
    bool push(double x);
    double mean() const { return sum / static_cast<double>(period); }
    // Population standard deviation around `mean`, squared deviations summed from the oldest.
    double deviation(double mean) const;
    void reset();
};

using Pair = std::array<double, 2>;
using Triple = std::array<double, 3>;

// The value of an indicator: a float, a (upper, lower) pair or a triple.
using IndicatorValue = std::variant<double, Pair, Triple>;

struct SmaCore {
    std::optional<double> value;
    SumWindow window;
};
struct EmaIndicator {
    EmaCore ema;
};
struct WilderMaCore {
    EmaCore ema;
};
struct WmaCore {
    std::optional<double> value;
    RingWindow window;
    uint64_t period = 1;
};
struct RocCore {
    std::optional<double> value;
    RingWindow window;  // the last period + 1 closes
    uint64_t period = 1;
};
struct StddevCore {
    std::optional<double> value;
    SumWindow window;
};
// Wilder averages of the gains and the losses, each seeded with its mean over the first changes.
struct RsiCore {
    explicit RsiCore(uint64_t p)
        : avg_gain(EmaCore::with(p, Smoothing::wilder(p))), avg_loss(EmaCore::with(p, Smoothing::wilder(p))) {}
    std::optional<double> prev_close, value;
    EmaCore avg_gain, avg_loss;
};
// A Wilder average of the true ranges, seeded with their mean.
struct AtrCore {
    explicit AtrCore(uint64_t p) : average(EmaCore::with(p, Smoothing::wilder(p))) {}
    std::optional<double> prev_close;
    EmaCore average;
};
struct DonchianCore {
    std::optional<Pair> value;  // (upper, lower)
    RingWindow highs, lows;
    uint64_t period = 1;
};
struct BollingerCore {
    std::optional<Triple> value;  // (middle, upper, lower)
    SumWindow window;
    double k = 2.0;
};
struct MacdCore {
    EmaCore fast, slow, signal;
    std::optional<Triple> value;  // (macd, signal, histogram)
};

// One arm per kind, in the order of the kind words.
using IndicatorCore = std::variant<SmaCore, EmaIndicator, WilderMaCore, WmaCore, RocCore, StddevCore, RsiCore,
                                   AtrCore, DonchianCore, BollingerCore, MacdCore>;

// The parameters of the constructors (a period of 0 is taken as 1).
struct IndicatorPeriod {
    uint64_t period = 0;
};
struct BollingerSettings {
    uint64_t period = 0;
    double k = 2.0;
};
struct MacdSettings {
    uint64_t fast = 12;
    uint64_t slow = 26;
    uint64_t signal = 9;
};

// A streaming indicator of one kind.
class Indicator {
public:
    static Indicator sma(const IndicatorPeriod& p);
    static Indicator ema(const IndicatorPeriod& p);
    static Indicator wilder_ma(const IndicatorPeriod& p);
    static Indicator wma(const IndicatorPeriod& p);
    static Indicator roc(const IndicatorPeriod& p);
    static Indicator stddev(const IndicatorPeriod& p);
    static Indicator rsi(const IndicatorPeriod& p);
    static Indicator atr(const IndicatorPeriod& p);
    static Indicator donchian(const IndicatorPeriod& p);
    static Indicator bollinger(const BollingerSettings& s);
    static Indicator macd(const MacdSettings& s);

    // Feeds one bar (the open is not read) and returns the value, absent while warming up.
    std::optional<IndicatorValue> update_bar(double open, double high, double low, double close);
    // Back to the state of a new indicator with the same parameters.
    void reset();

    std::optional<IndicatorValue> value() const;
    bool initialized() const { return value().has_value(); }
    // "sma", "ema", "wilder_ma", "wma", "roc", "stddev", "rsi", "atr", "donchian", "bollinger", "macd".
    const char* kind() const;

    const IndicatorCore& core() const { return core_; }

private:
    explicit Indicator(IndicatorCore core) : core_(std::move(core)) {}
    IndicatorCore core_;
};

}  // namespace tw

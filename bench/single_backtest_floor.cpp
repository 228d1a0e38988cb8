// The floor of bench/single_backtest.py: a plain loop that produces the same trades and equity
// curve as `run_single_engine` for the bench's configurations (a cash account, all capital per
// entry, fees on notional, fills at the close, an optional trailing stop) with nothing else, and
// the engine itself timed from C++ with the pieces of its run timed apart.
//
// Usage: tarnwick_bench_floor INPUT OUTPUT REPEAT
//   INPUT: n (u64), initial capital, fee rate, trailing stop fraction (0: none) (f64 each), then
//          timestamps (i64 x n), open, high, low, close, volume (f64 x n each), entries, exits
//          (u8 x n each).
//   OUTPUT: the floor's equity curve (f64 x n), its trade count (u64) and per trade the entry
//          and exit bar (u64 each), size, entry and exit price (f64 each).
// Prints "name milliseconds" lines, each the minimum over REPEAT runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "portfolio/metrics.hpp"
#include "run/driver.hpp"
#include "signals/processor.hpp"

namespace {

struct Input {
    uint64_t n = 0;
    double capital = 0.0, fee_rate = 0.0, trailing = 0.0;
    std::vector<int64_t> ts;
    std::vector<double> open, high, low, close, volume;
    tw::BoolVec entries, exits;
};

template <class T>
bool read_into(std::FILE* f, std::vector<T>& v, size_t n) {
    v.resize(n);
    return std::fread(v.data(), sizeof(T), n, f) == n;
}

bool read_input(const char* path, Input& in) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bool ok = std::fread(&in.n, 8, 1, f) == 1 && std::fread(&in.capital, 8, 1, f) == 1 &&
              std::fread(&in.fee_rate, 8, 1, f) == 1 && std::fread(&in.trailing, 8, 1, f) == 1;
    const size_t n = in.n;
    ok = ok && read_into(f, in.ts, n) && read_into(f, in.open, n) && read_into(f, in.high, n) &&
         read_into(f, in.low, n) && read_into(f, in.close, n) && read_into(f, in.volume, n) &&
         read_into(f, in.entries, n) && read_into(f, in.exits, n);
    std::fclose(f);
    return ok;
}

struct FloorTrade {
    uint64_t entry_idx, exit_idx;
    double size, entry_price, exit_price;
};

struct FloorRun {
    std::unique_ptr<double[]> equity;  // written whole, never zero-filled
    std::vector<FloorTrade> trades;
};

// One long position at a time: entries while flat open with all the cash at the close, exits
// (and, with a trailing stop, a low through the stop) close it; the last one closes at the end.
// The cleaning of the raw flags runs inline. The arithmetic is the engine's, term for term.
FloorRun floor_run(const Input& in) {
    const size_t n = in.n;
    const double rate = in.fee_rate, pct = in.trailing;
    const bool trailing = pct > 0.0;
    FloorRun out;
    out.equity.reset(new double[n]);
    out.trades.reserve(1024);
    double cash = in.capital, size = 0.0, entry = 0.0, stop = 0.0, high_mark = 0.0;
    uint64_t entry_idx = 0;
    bool held = false, signal_held = false;
    auto exit_at = [&](size_t i, double price) {
        const double fee = rate * (price * size);
        cash += price * size * 1.0 - fee;
        out.trades.push_back({entry_idx, i, size, entry, price});
        held = false;
    };
    for (size_t i = 0; i < n; ++i) {
        const bool e = in.entries[i] != 0, x = in.exits[i] != 0;
        const bool entry_signal = !signal_held && e;
        const bool exit_signal = signal_held && x && !e;
        if (entry_signal) signal_held = true;
        if (exit_signal) signal_held = false;
        const double c = in.close[i];
        if (held) {
            if (trailing) {
                if (in.high[i] > high_mark) high_mark = in.high[i];
                if (in.low[i] <= stop) exit_at(i, std::fmin(in.open[i], stop));
            }
            if (held && exit_signal) exit_at(i, c);
            if (held && trailing) {
                const double cand = (1.0 - pct) * high_mark;
                if (cand > stop) stop = cand;
            }
        }
        if (entry_signal && !held) {
            const double q = cash / ((rate + 1.0) * c);
            if (q > 0.0 && std::isfinite(q)) {
                cash -= rate * (c * q) + c * q;
                size = q;
                entry = c;
                entry_idx = i;
                high_mark = c;
                stop = c * (1.0 - pct * 1.0);
                held = true;
            }
        }
        out.equity[i] = held ? cash + (0.0 + size * c * 1.0) : cash + 0.0;
    }
    if (held && n > 0) out.trades.push_back({entry_idx, n - 1, size, entry, in.close[n - 1]});
    return out;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double min_ms(int repeat, F&& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeat; ++r) {
        const double t0 = now_ms();
        f();
        best = std::min(best, now_ms() - t0);
    }
    return best;
}

bool write_floor(const char* path, const FloorRun& run, size_t n) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const uint64_t count = run.trades.size();
    bool ok = std::fwrite(run.equity.get(), 8, n, f) == n && std::fwrite(&count, 8, 1, f) == 1;
    for (const FloorTrade& t : run.trades) {
        ok = ok && std::fwrite(&t.entry_idx, 8, 1, f) == 1 && std::fwrite(&t.exit_idx, 8, 1, f) == 1 &&
             std::fwrite(&t.size, 8, 1, f) == 1 && std::fwrite(&t.entry_price, 8, 1, f) == 1 &&
             std::fwrite(&t.exit_price, 8, 1, f) == 1;
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT REPEAT\n", argv[0]);
        return 2;
    }
    Input in;
    if (!read_input(argv[1], in)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const int repeat = std::max(1, std::atoi(argv[3]));
    const size_t n = in.n;

    FloorRun floor = floor_run(in);
    if (!write_floor(argv[2], floor, n)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }
    std::printf("floor %.3f\n", min_ms(repeat, [&] { floor = floor_run(in); }));

    tw::RunConfig config;
    config.initial_capital = in.capital;
    config.fees = in.fee_rate;
    if (in.trailing > 0.0) config.stop_rule = tw::StopRule::Trailing{in.trailing};
    const tw::EngineSettings settings = tw::runner_engine_settings(config);
    tw::SignalInput signals;
    signals.symbol = "BENCH";
    signals.entries = in.entries;
    signals.exits = in.exits;
    const tw::BarArrays bars{{in.ts.data(), n},   {in.open.data(), n},  {in.high.data(), n},
                             {in.low.data(), n},  {in.close.data(), n}, {in.volume.data(), n}};
    // Each run's result is dropped before the next starts, as a caller that reads and discards it.
    std::printf("engine %.3f\n", min_ms(repeat, [&] {
                    const tw::EngineResult r = std::move(tw::run_single_engine(settings, bars, signals, nullptr)).value();
                    if (r.equity_curve.size() != n) std::abort();
                }));
    const tw::EngineResult result = std::move(tw::run_single_engine(settings, bars, signals, nullptr)).value();
    // Pieces of the run, each on its own: what the loop costs is the rest.
    std::printf("cleaned_signal_bars %.3f\n", min_ms(repeat, [&] {
                    const std::vector<tw::SignalBar> c = tw::cleaned_signal_bars(in.entries, in.exits, 1, false);
                    if (c.size() > n) std::abort();
                }));
    std::printf("metrics_from_curves %.3f\n", min_ms(repeat, [&] {
                    const tw::MetricsRecord m = tw::compute_backtest_metrics(
                        result.equity_curve, result.drawdown_curve, result.returns, result.trades,
                        std::span<const int64_t>(in.ts.data(), n), config);
                    if (m.total_trades != result.trades.size()) std::abort();
                }));
    std::printf("periods_per_year %.3f\n", min_ms(repeat, [&] {
                    if (!(tw::metrics_periods_per_year(config, std::span<const int64_t>(in.ts.data(), n)) > 0.0))
                        std::abort();
                }));
    return 0;
}

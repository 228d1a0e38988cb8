// The pairs runner's hedge ratio, bar loop and trade counts.
#include "strategies/pairs.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trade.hpp"
#include "signals/processor.hpp"
#include "strategies/runner_inputs.hpp"
#include "strategies/runner_metrics.hpp"

namespace tw {

namespace {

// The equity with the pair open at closes c1 and c2: both entry notionals come back with the
// pair's signed P&L (a short leg carries its notional as collateral). Summed left to right in
// this order, so the mark and the exit's cash agree bit for bit with the written rule.
double pair_equity(double cash, const PairPosition& p, double c1, double c2) {
    return cash + p.n1 + p.n2 + p.side1 * p.q1 * (c1 - p.e1) + p.side2 * p.q2 * (c2 - p.e2);
}

// The marks of a held stretch at the legs' closes.
struct HeldPair {
    PairPosition pair;
    const double* close1;
    const double* close2;
    double cash;
    [[gnu::always_inline]] bool operator()(size_t k, double& equity) const {
        equity = pair_equity(cash, pair, close1[k], close2[k]);
        return true;
    }
};

// The pair's signed P&L at prices p1 and p2, before costs.
double pair_gross(const PairPosition& p, double p1, double p2) {
    return p.side1 * p.q1 * (p1 - p.e1) + p.side2 * p.q2 * (p2 - p.e2);
}

// A leg closes on the side opposite to its own: a long leg sells, a short leg buys.
double closing_fee(const FeeModel& model, int8_t side, double price, double quantity) {
    return compute_fill_fee(model, side < 0 ? 1 : 0, price, quantity);
}

struct LegRecord {
    std::string symbol;
    const int64_t* timestamps;
    double entry_price, exit_price, size;
    int8_t side;
};

// A pair's entry fees appear in no record; its money figures are the whole pair's, carried half
// by each leg record of a signal exit and whole by the record of a pair left open at the end.
constexpr TradeRules kPairLegs{BreakdownMerge::BothOrNone, FeeDeduction::Together, TradeReturn::OnPositiveBasis, 2.0};
constexpr TradeRules kWholePair{BreakdownMerge::BothOrNone, FeeDeduction::Together, TradeReturn::OnPositiveBasis};

// The record of `leg` for a pair closing with P&L `gross` before its exit fees `fees`, the return
// taken on both entry notionals.
TradeRecord pair_record(const LegRecord& leg, const PairPosition& p, uint64_t id, uint64_t exit_idx, double gross,
                        double fees, ExitReason reason, const TradeRules& rules) {
    return make_trade({.symbol = leg.symbol,
                       .id = id,
                       .entry_idx = p.entry_idx,
                       .exit_idx = exit_idx,
                       .entry_time = leg.timestamps[p.entry_idx],
                       .exit_time = leg.timestamps[exit_idx],
                       .entry_price = leg.entry_price,
                       .exit_price = leg.exit_price,
                       .size = leg.size,
                       .direction = leg.side,
                       .gross = gross,
                       .return_basis = p.n1 + p.n2,
                       .entry = std::nullopt,
                       .exit = TradeCosts{fees, std::nullopt},
                       .reason = reason},
                      rules);
}

std::string unequal_lengths(const char* name, size_t got, size_t n) {
    return std::string("leg1_close and ") + name + " must have same length: leg1_close " + std::to_string(n) + ", " +
           name + " " + std::to_string(got);
}

}  // namespace

double pair_hedge_ratio(const PairsConfig& config, std::span<const double> leg1_close,
                        std::span<const double> leg2_close, uint64_t signal_bar) {
    const uint64_t lookback = config.hedge_lookback;
    if (!config.dynamic_hedge || signal_bar < lookback) return config.hedge_ratio;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (uint64_t k = signal_bar - lookback; k <= signal_bar; ++k) {
        const double x = leg2_close[k];
        const double y = leg1_close[k];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = static_cast<double>(lookback + 1);
    const double d = n * sxx - sx * sx;
    if (!(std::fabs(d) >= 1e-10)) return config.hedge_ratio;
    const double slope = (n * sxy - sx * sy) / d;
    // A NaN slope stays NaN (and sizes nothing).
    if (slope < kMinHedgeRatio) return kMinHedgeRatio;
    if (slope > kMaxHedgeRatio) return kMaxHedgeRatio;
    return slope;
}

PairTradeCounts pair_trade_counts(std::span<const TradeRecord> trades) {
    PairTradeCounts c;
    for (size_t k = 0; k < trades.size(); k += 2) {
        const double pnl = k + 1 < trades.size() ? trades[k].pnl + trades[k + 1].pnl : trades[k].pnl;
        c.total += 1;
        if (pnl > 0.0) c.winning += 1;
    }
    return c;
}

EngineResult run_pairs_loop(const PairsConfig& config, const FeeModel& fee_model, const PairsArrays& arrays,
                            std::span<const SignalBar> flagged, bool shifted, std::string_view symbol,
                            int8_t direction) {
    const size_t n = arrays.leg1.close.size;
    const double* close1 = arrays.leg1.close.data;
    const double* close2 = arrays.leg2.close.data;
    const double* fill1 = shifted ? arrays.leg1.open.data : close1;
    const double* fill2 = shifted ? arrays.leg2.open.data : close2;
    const std::span<const double> closes1(close1, n);
    const std::span<const double> closes2(close2, n);
    LegRecord leg1{std::string(symbol) + "_LEG1", arrays.leg1.timestamps.data, 0.0, 0.0, 0.0, direction};
    LegRecord leg2{std::string(symbol) + "_LEG2", arrays.leg2.timestamps.data, 0.0, 0.0, 0.0,
                   static_cast<int8_t>(-direction)};

    EngineResult r;
    RunnerCurves curves(config.run.initial_capital, n);
    double cash = config.run.initial_capital;
    uint64_t next_trade_id = 0;
    std::optional<PairPosition> pair;

    // Bars up to `to` (excluded), none of them flagged.
    auto mark_until = [&](size_t to) {
        curves.mark_quiet(to, pair.has_value(), cash, [&] { return HeldPair{*pair, close1, close2, cash}; });
    };

    for (const SignalBar& bar : flagged) {
        const size_t i = bar.bar;
        mark_until(i);
        const double p1 = fill1[i];
        const double p2 = fill2[i];
        if (bar.flags.exit && pair) {
            const PairPosition& p = *pair;
            const double f1 = closing_fee(fee_model, p.side1, p1, p.q1);
            const double f2 = closing_fee(fee_model, p.side2, p2, p.q2);
            const double fees = f1 + f2;
            const double gross = pair_gross(p, p1, p2);
            leg1.entry_price = p.e1, leg1.exit_price = p1, leg1.size = p.q1;
            leg2.entry_price = p.e2, leg2.exit_price = p2, leg2.size = p.q2;
            r.trades.push_back(pair_record(leg1, p, next_trade_id++, i, gross, fees, ExitReason::Signal, kPairLegs));
            r.trades.push_back(pair_record(leg2, p, next_trade_id++, i, gross, fees, ExitReason::Signal, kPairLegs));
            cash += p.n1 + p.n2 + gross - fees;
            pair.reset();
        }
        if (bar.flags.entry && !pair) {
            const uint64_t signal_bar = shifted ? i - 1 : i;  // a shifted flag never stands on bar 0
            const double h = pair_hedge_ratio(config, closes1, closes2, signal_bar);
            const double q1 = (cash * 0.5) / p1;
            const double q2 = (h * cash * 0.5) / p2;
            // Only positive, finite quantities: a negative one would trade against the signal, and a
            // zero or NaN price would leave the cash NaN for the rest of the run.
            if (std::isfinite(q1) && q1 > 0.0 && std::isfinite(q2) && q2 > 0.0) {
                PairPosition p{direction, static_cast<int8_t>(-direction), i, p1, p2, q1, q2, q1 * p1, q2 * p2};
                const double fees = compute_fill_fee(fee_model, p.side1 > 0 ? 1 : 0, p1, q1) +
                                    compute_fill_fee(fee_model, p.side2 > 0 ? 1 : 0, p2, q2);
                cash -= p.n1 + p.n2 + fees;
                pair = p;
            }
        }
        curves.mark(pair ? pair_equity(cash, *pair, close1[i], close2[i]) : cash);
    }
    mark_until(n);

    if (pair) {
        // Listed on paper at the last closes; the cash and the curves keep the open pair.
        const PairPosition& p = *pair;
        const double c1 = close1[n - 1];
        const double c2 = close2[n - 1];
        const double fees = closing_fee(fee_model, p.side1, c1, p.q1) + closing_fee(fee_model, p.side2, c2, p.q2);
        LegRecord whole{std::string(symbol), arrays.leg1.timestamps.data, p.e1, c1, p.q1 + p.q2, p.side1};
        r.trades.push_back(pair_record(whole, p, next_trade_id, n - 1, pair_gross(p, c1, c2), fees,
                                       ExitReason::EndOfData, kWholePair));
    }

    const CurvePass pass = std::move(curves).move_into(r);
    r.metrics = runner_metrics(pass, r.equity_curve, r.returns, r.trades,
                               std::span<const int64_t>(arrays.leg1.timestamps.data, arrays.leg1.timestamps.size),
                               config.run);
    const PairTradeCounts counts = pair_trade_counts(r.trades);
    r.metrics.total_trades = counts.total;
    r.metrics.winning_trades = counts.winning;
    r.metrics.losing_trades = counts.total - counts.winning;
    r.metrics.win_rate_pct =
        counts.total == 0 ? 0.0 : static_cast<double>(counts.winning) / static_cast<double>(counts.total) * 100.0;
    return r;
}

Result<EngineResult> run_pairs_core(const PairsArrays& arrays, const PairsSettings& settings, const RunConfig& run) {
    TW_ASSIGN_OR_RETURN(const int8_t direction, check_direction(settings.direction));
    PairsConfig config;
    config.run = run;
    config.hedge_ratio = settings.hedge_ratio;
    config.dynamic_hedge = settings.dynamic_hedge;
    const FeeModel fee_model = fee_model_from_config(config.run);

    const size_t n = arrays.leg1.close.size;
    TW_REQUIRE(arrays.leg2.close.size == n, unequal_lengths("leg2_close", arrays.leg2.close.size, n));
    TW_REQUIRE(arrays.entries.size == n, unequal_lengths("entries", arrays.entries.size, n));
    // The bars that carry a cleaned flag; the quiet stretches between them are marked at once.
    std::vector<SignalBar> flagged = cleaned_signal_bars({arrays.entries.data, arrays.entries.size},
                                                         {arrays.exits.data, arrays.exits.size}, 1, false);
    const bool shifted = effective_fill_timing(run) == FillTiming::next_bar_open;
    if (shifted) shift_signal_bars(flagged, n);
    const std::pair<const char*, size_t> lengths[] = {
        {"leg1_timestamps", arrays.leg1.timestamps.size},
        {"leg2_timestamps", arrays.leg2.timestamps.size},
        {"leg1_open", arrays.leg1.open.size},
        {"leg2_open", arrays.leg2.open.size},
    };
    for (size_t k = 0; k < (shifted ? 4u : 2u); ++k) {
        if (lengths[k].second < n) return user_error(short_bar_input_text(lengths[k].first, lengths[k].second, "leg1_close", n));
    }
    return run_pairs_loop(config, fee_model, arrays, flagged, shifted, settings.symbol, direction);
}

}  // namespace tw

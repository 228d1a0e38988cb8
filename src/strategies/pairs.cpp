// The pairs runner's hedge ratio, bar loop and trade counts.
#include "strategies/pairs.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trade.hpp"
#include "signals/schedule.hpp"
#include "strategies/book.hpp"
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

// The pairs book: one pair at most, leg 1 on the run's side and leg 2 against it, filled at the
// fill prices, marked at the closes.
class PairsBook : public FlaggedBook<PairsBook> {
public:
    PairsBook(const PairsConfig& config, const FeeModel& fee_model, const PairsArrays& arrays,
              const SignalSchedule& schedule, std::string_view symbol, int8_t direction)
        // A pair still open at the end is listed on paper; the cash and the curves keep it open.
        : FlaggedBook(schedule, arrays.leg1.close.size, config.run.initial_capital, EndOfData::KeepLastMark),
          config_(config),
          fee_model_(fee_model),
          schedule_(schedule),
          close1_(arrays.leg1.close.data),
          close2_(arrays.leg2.close.data),
          fill1_(schedule.shifted() ? arrays.leg1.open.data : close1_),
          fill2_(schedule.shifted() ? arrays.leg2.open.data : close2_),
          symbol_(symbol),
          leg1_{std::string(symbol) + "_LEG1", arrays.leg1.timestamps.data, 0.0, 0.0, 0.0, direction},
          leg2_{std::string(symbol) + "_LEG2", arrays.leg2.timestamps.data, 0.0, 0.0, 0.0, static_cast<int8_t>(-direction)} {}

    bool holding() const { return pair_.has_value(); }
    HeldPair held_sampler() const { return HeldPair{*pair_, close1_, close2_, cash_}; }

    void exit(size_t i) {
        if (!flags().exit || !pair_) return;
        const PairPosition& p = *pair_;
        const double p1 = fill1_[i], p2 = fill2_[i];
        const double fees = closing_fee(fee_model_, p.side1, p1, p.q1) + closing_fee(fee_model_, p.side2, p2, p.q2);
        const double gross = pair_gross(p, p1, p2);
        leg1_.entry_price = p.e1, leg1_.exit_price = p1, leg1_.size = p.q1;
        leg2_.entry_price = p.e2, leg2_.exit_price = p2, leg2_.size = p.q2;
        trades_.push_back(pair_record(leg1_, p, next_id_++, i, gross, fees, ExitReason::Signal, kPairLegs));
        trades_.push_back(pair_record(leg2_, p, next_id_++, i, gross, fees, ExitReason::Signal, kPairLegs));
        cash_ += p.n1 + p.n2 + gross - fees;
        pair_.reset();
    }
    void enter(size_t i) {
        if (!flags().entry || pair_) return;
        const double p1 = fill1_[i], p2 = fill2_[i];
        const size_t n = bars_;
        const double h = pair_hedge_ratio(config_, {close1_, n}, {close2_, n}, schedule_.signal_bar(i));
        const double q1 = (cash_ * 0.5) / p1;
        const double q2 = (h * cash_ * 0.5) / p2;
        // Only positive, finite quantities: a negative one would trade against the signal, and a
        // zero or NaN price would leave the cash NaN for the rest of the run.
        if (!(std::isfinite(q1) && q1 > 0.0 && std::isfinite(q2) && q2 > 0.0)) return;
        const int8_t side1 = leg1_.side, side2 = leg2_.side;
        const PairPosition p{side1, side2, i, p1, p2, q1, q2, q1 * p1, q2 * p2};
        const double fees = compute_fill_fee(fee_model_, p.side1 > 0 ? 1 : 0, p1, q1) +
                            compute_fill_fee(fee_model_, p.side2 > 0 ? 1 : 0, p2, q2);
        cash_ -= p.n1 + p.n2 + fees;
        pair_ = p;
    }
    std::optional<double> close_at_end(size_t last) {
        if (!pair_) return std::nullopt;
        const PairPosition& p = *pair_;
        const double c1 = close1_[last], c2 = close2_[last];
        const double fees = closing_fee(fee_model_, p.side1, c1, p.q1) + closing_fee(fee_model_, p.side2, c2, p.q2);
        const LegRecord whole{std::string(symbol_), leg1_.timestamps, p.e1, c1, p.q1 + p.q2, p.side1};
        trades_.push_back(
            pair_record(whole, p, next_id_, last, pair_gross(p, c1, c2), fees, ExitReason::EndOfData, kWholePair));
        return std::nullopt;
    }

private:
    const PairsConfig& config_;
    const FeeModel& fee_model_;
    const SignalSchedule& schedule_;
    const double* close1_;
    const double* close2_;
    const double* fill1_;
    const double* fill2_;
    std::string_view symbol_;
    LegRecord leg1_, leg2_;
    std::optional<PairPosition> pair_;
};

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

EngineResult run_pairs_loop(const PairsConfig& config, const FeeModel& fee_model, const PairsArrays& arrays,
                            const SignalSchedule& schedule, std::string_view symbol, int8_t direction) {
    const size_t n = arrays.leg1.close.size;
    PairsBook book(config, fee_model, arrays, schedule, symbol, direction);
    run_book(book, n);
    EngineResult r;
    const CurvePass pass = std::move(book).finish(r);
    // The two leg records of one exit count as one trade.
    r.metrics = runner_metrics(pass, r.equity_curve, r.returns, r.trades,
                               {arrays.leg1.timestamps.data, arrays.leg1.timestamps.size}, config.run,
                               RunnerFigures{.count = RunnerFigures::TradeCount::PerPair});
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
    const SignalSchedule schedule =
        SignalSchedule::of({arrays.entries.data, arrays.entries.size}, {arrays.exits.data, arrays.exits.size}, n,
                           SignalCleaning::OnePosition, effective_fill_timing(run));
    const bool shifted = schedule.shifted();
    const std::pair<const char*, size_t> lengths[] = {
        {"leg1_timestamps", arrays.leg1.timestamps.size},
        {"leg2_timestamps", arrays.leg2.timestamps.size},
        {"leg1_open", arrays.leg1.open.size},
        {"leg2_open", arrays.leg2.open.size},
    };
    for (size_t k = 0; k < (shifted ? 4u : 2u); ++k) {
        if (lengths[k].second < n) return user_error(short_bar_input_text(lengths[k].first, lengths[k].second, "leg1_close", n));
    }
    return run_pairs_loop(config, fee_model, arrays, schedule, settings.symbol, direction);
}

}  // namespace tw

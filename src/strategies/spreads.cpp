// The spread kernel and its checked runner.
#include "strategies/spreads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/trade.hpp"
#include "portfolio/metrics.hpp"
#include "signals/schedule.hpp"
#include "strategies/book.hpp"

namespace tw {

namespace {

// The names first, in code order; then the compact forms of the names with an underscore.
constexpr WordRows<SpreadType> kSpreadTypes = {
    {SpreadType::Straddle, "straddle"},
    {SpreadType::Strangle, "strangle"},
    {SpreadType::VerticalCall, "vertical_call"},
    {SpreadType::VerticalPut, "vertical_put"},
    {SpreadType::IronCondor, "iron_condor"},
    {SpreadType::IronButterfly, "iron_butterfly"},
    {SpreadType::ButterflyCall, "butterfly_call"},
    {SpreadType::ButterflyPut, "butterfly_put"},
    {SpreadType::Calendar, "calendar"},
    {SpreadType::Diagonal, "diagonal"},
    {SpreadType::LongCall, "long_call"},
    {SpreadType::LongPut, "long_put"},
    {SpreadType::NakedCall, "naked_call"},
    {SpreadType::NakedPut, "naked_put"},
    {SpreadType::Custom, "custom"},
    {SpreadType::VerticalCall, "verticalcall"},
    {SpreadType::VerticalPut, "verticalput"},
    {SpreadType::IronCondor, "ironcondor"},
    {SpreadType::IronButterfly, "ironbutterfly"},
    {SpreadType::ButterflyCall, "butterflycall"},
    {SpreadType::ButterflyPut, "butterflyput"},
    {SpreadType::LongCall, "longcall"},
    {SpreadType::LongPut, "longput"},
    {SpreadType::NakedCall, "nakedcall"},
    {SpreadType::NakedPut, "nakedput"},
};

double leg_pnl(const SpreadLeg& leg) {
    return static_cast<double>(leg.config.quantity) * static_cast<double>(leg.config.multiplier) *
           (leg.current_premium - leg.entry_premium);
}

// Open P&L: the unsettled legs, in leg order.
double open_pnl(std::span<const SpreadLeg> legs) {
    double u = 0.0;
    for (const SpreadLeg& leg : legs) {
        if (!leg.settled) u += leg_pnl(leg);
    }
    return u;
}

// The first bar at or after the square-off minute of each local day. Days are remembered, so a
// day that comes back in unordered timestamps is not squared off twice.
class SquareoffClock {
public:
    explicit SquareoffClock(const RunConfig& run)
        : minute_(run.squareoff_time_minutes), offset_(run.session_tz_offset_ns) {}

    bool is_squareoff_bar(int64_t ts) {
        if (!minute_) return false;
        const LocalMinute t = local_minute(ts, offset_);
        if (t.minute < static_cast<int64_t>(*minute_)) return false;
        if (days_.empty() || t.day > days_.back()) {
            days_.push_back(t.day);
            return true;
        }
        const auto at = std::lower_bound(days_.begin(), days_.end(), t.day);
        if (*at == t.day) return false;
        days_.insert(at, t.day);
        return true;
    }

private:
    std::optional<uint32_t> minute_;
    int64_t offset_;
    std::vector<int64_t> days_;  // ascending
};

bool inputs_fit(const SpreadConfig& config, size_t n, const LegSeries& premiums,
                const std::optional<LegSeries>& open_premiums,
                std::span<const uint8_t> entries, std::span<const uint8_t> exits) {
    const size_t legs = config.legs.size();
    if (premiums.size() != legs) return false;
    for (const auto& series : premiums) {
        if (series.size() != n) return false;
    }
    if (open_premiums) {
        if (open_premiums->size() != legs) return false;
        for (const auto& series : *open_premiums) {
            if (series.size() != n) return false;
        }
    }
    if (config.leg_expiries && config.leg_expiries->size() != legs) return false;
    // The runners refuse short flags before the kernel; a direct call must not read past them.
    return entries.size() >= n && exits.size() >= n;
}

}  // namespace

constinit const EnumWords<SpreadType> kSpreadTypeWords{
    {"spread type", kSpreadTypes}, Match::AsciiFolded, FallBackTo<SpreadType>{SpreadType::Custom}};

TradeCosts indian_spread_costs(const SpreadConfig& config, std::span<const SpreadLeg> legs, bool entry) {
    TradeCosts costs;
    const bool indian = fee_model_indian_segment(config.fee_model).has_value();
    for (const SpreadLeg& leg : legs) {
        const int32_t m = leg.config.multiplier;
        if (m == 0 || (!entry && leg.settled)) continue;
        // In floating point: |INT32_MIN| and a large quantity times it stay exact enough and never wrap.
        const double quantity = static_cast<double>(leg.config.quantity) * std::fabs(static_cast<double>(m));
        const double premium = std::fabs(entry ? leg.entry_premium : leg.current_premium);
        const bool buy = indian ? (m > 0) == entry : m > 0;
        const TradeCosts leg_costs = fill_costs(config.fee_model, buy, premium, quantity);
        costs.total += leg_costs.total;
        if (leg_costs.breakdown) costs.breakdown = costs.breakdown.value_or(CostBreakdown{}) + *leg_costs.breakdown;
    }
    return costs;
}

// A spread's record keeps whichever side's breakdown exists (a settled spread has no exit side),
// and takes its return on the size of the net premium, a credit's included.
constexpr TradeRules kSpreadTrades{BreakdownMerge::EitherSide, FeeDeduction::Together, TradeReturn::OnNonZeroBasis};

TradeRecord close_spread_trade(const SpreadConfig& config, const SpreadPosition& position, uint64_t trade_id,
                               uint64_t exit_idx, int64_t exit_time, ExitReason reason) {
    // A settled spread is never traded out: no exit-side costs.
    const TradeCosts exit_costs =
        reason == ExitReason::Settlement ? TradeCosts{} : indian_spread_costs(config, position.legs, false);
    double net_exit_value = 0.0;
    for (const SpreadLeg& leg : position.legs) {
        net_exit_value += static_cast<double>(leg.config.quantity) * static_cast<double>(leg.config.multiplier) *
                          leg.current_premium;
    }
    static const std::string kSymbol = "SPREAD";
    return make_trade({.symbol = kSymbol,
                       .id = trade_id,
                       .entry_idx = position.entry_idx,
                       .exit_idx = exit_idx,
                       .entry_time = position.entry_time,
                       .exit_time = exit_time,
                       .entry_price = position.net_entry_premium,
                       .exit_price = net_exit_value,
                       .size = 1.0,
                       .direction = 1,
                       .gross = position.realized_pnl + open_pnl(position.legs),
                       .return_basis = std::fabs(position.net_entry_premium),
                       .entry = TradeCosts{position.entry_costs, position.entry_breakdown},
                       .exit = exit_costs,
                       .reason = reason},
                      kSpreadTrades);
}

EngineResult init_spread_state(size_t n, double initial_capital) {
    return no_trade_result(NoTrades::FlatBars, initial_capital, n);
}

LegSeries leg_series(const std::vector<std::vector<double>>& series) {
    return LegSeries(series.begin(), series.end());
}

namespace {

// The spread's curves keep the guards their documented outputs show: a return only on a positive
// previous equity (the first bar's on the initial capital), and no drawdown below a peak at or
// under 0 (the last one kept, which is the same: the peak never falls, so it was never taken).
constexpr EquityGuards kSpreadGuards{EquityGuards::Return::PositivePrevious,
                                     EquityGuards::Drawdown::ZeroUnlessPositivePeak, true};

// The spread book: a P&L-only account (premiums are not paid, only their changes count) holding
// one spread at most; it looks at every bar, as a leg may settle, the day square off or a limit
// trip on any of them.
class SpreadBook {
public:
    SpreadBook(const SpreadConfig& config, std::span<const int64_t> timestamps, const LegSeries& premiums,
               const std::optional<LegSeries>& open_premiums, const SignalSchedule& schedule)
        : config_(config),
          timestamps_(timestamps),
          walk_(schedule.walk()),
          open_fills_(schedule.shifted() && open_premiums.has_value()),
          squareoff_(config.run),
          // Closing at the end pays its exit costs into the last equity; the return stays the mark's.
          curves_(BasicEquityTracker<kSpreadGuards>(config.run.initial_capital), timestamps.size(),
                  EndOfData::RestateEquityAndDrawdown),
          cash_(config.run.initial_capital) {
        // Entries are blocked from the first bar at or after any leg's expiry.
        if (config.leg_expiries && !config.leg_expiries->empty())
            first_expiry_ = *std::min_element(config.leg_expiries->begin(), config.leg_expiries->end());
        // Each leg's series and quantity x multiplier, looked up once.
        const size_t legs = config.legs.size();
        close_series_.resize(legs);
        weights_.resize(legs);
        for (size_t k = 0; k < legs; ++k) {
            close_series_[k] = premiums[k].data();
            weights_[k] = static_cast<double>(config.legs[k].quantity) * static_cast<double>(config.legs[k].multiplier);
        }
        if (open_fills_) {
            for (size_t k = 0; k < legs; ++k) open_series_.push_back((*open_premiums)[k].data());
        }
        pos_.legs.reserve(legs);  // reused across spreads: its leg list keeps its room
    }

    size_t next_bar(size_t from) const { return from; }
    void marks(size_t i) {
        ts_ = timestamps_[i];
        squareoff_bar_ = squareoff_.is_squareoff_bar(ts_);
        flags_ = walk_.at(i);
        u_ = 0.0;
        if (holding_) u_ = config_.leg_expiries ? settle_legs(i) : mark_legs(i);
    }
    void exit(size_t i) {
        if (!holding_) return;
        const bool settled = unsettled_ == 0;
        const bool stop = config_.max_loss && u_ < -*config_.max_loss;
        const bool target = config_.target_profit && u_ > *config_.target_profit;
        if (!(settled || flags_.exit || squareoff_bar_ || stop || target)) return;
        // A shifted signal exit trades at the bar's opening premiums when they are known.
        if (open_fills_ && flags_.exit && !settled) {
            for (size_t k = 0; k < pos_.legs.size(); ++k) {
                if (!pos_.legs[k].settled) pos_.legs[k].current_premium = open_series_[k][i];
            }
        }
        close(i, settled           ? ExitReason::Settlement
                 : flags_.exit     ? ExitReason::Signal
                 : squareoff_bar_  ? ExitReason::Squareoff
                 : stop            ? ExitReason::StopLoss
                                   : ExitReason::TakeProfit);
    }
    void enter(size_t i);
    void mark(size_t) { curves_.mark(equity()); }
    void end_of_data(size_t last) {
        const double mark = equity();
        std::optional<double> closed;
        if (holding_) {
            close(last, ExitReason::EndOfData);
            closed = cash_;
        }
        curves_.mark_last(mark, closed);
    }

    EngineResult result() && {
        EngineResult r;
        r.trades = std::move(trades_);
        CurvePass pass = std::move(curves_).move_into(r);
        r.metrics = compute_backtest_metrics(std::move(pass), r.equity_curve, r.drawdown_curve, r.returns, r.trades,
                                             timestamps_, config_.run);
        return r;
    }

private:
    double equity() const { return holding_ ? cash_ + u_ : cash_; }
    // Without expiries no leg settles: mark and sum in one pass, in leg order.
    double mark_legs(size_t i);
    // The unsettled legs marked, then those at or past their expiry settled into the cash.
    double settle_legs(size_t i);
    void close(size_t i, ExitReason reason) {
        // Spread trade ids count from 1 (the kernel's from 0).
        TradeRecord t = close_spread_trade(config_, pos_, ++trade_count_, i, timestamps_[i], reason);
        cash_ += open_pnl(pos_.legs) - t.exit_fees;
        trades_.push_back(std::move(t));
        holding_ = false;
    }

    const SpreadConfig& config_;
    std::span<const int64_t> timestamps_;
    SignalSchedule::Walk walk_;
    bool open_fills_;
    SquareoffClock squareoff_;
    RunnerCurves<BasicEquityTracker<kSpreadGuards>> curves_;
    std::vector<const double*> close_series_, open_series_;
    std::vector<double> weights_;
    std::optional<int64_t> first_expiry_;
    double cash_;
    std::vector<TradeRecord> trades_;
    uint64_t trade_count_ = 0;
    bool holding_ = false;
    size_t unsettled_ = 0;
    SpreadPosition pos_;
    // The bar at hand.
    int64_t ts_ = 0;
    bool squareoff_bar_ = false;
    SignalCleaner::Flags flags_;
    double u_ = 0.0;  // open P&L of the unsettled legs
};

double SpreadBook::mark_legs(size_t i) {
    double u = 0.0;
    for (size_t k = 0; k < pos_.legs.size(); ++k) {
        SpreadLeg& leg = pos_.legs[k];
        leg.current_premium = close_series_[k][i];
        u += weights_[k] * (leg.current_premium - leg.entry_premium);  // leg_pnl, bit for bit
    }
    return u;
}

double SpreadBook::settle_legs(size_t i) {
    for (size_t k = 0; k < pos_.legs.size(); ++k) {
        if (!pos_.legs[k].settled) pos_.legs[k].current_premium = close_series_[k][i];
    }
    for (size_t k = 0; k < pos_.legs.size(); ++k) {
        SpreadLeg& leg = pos_.legs[k];
        if (leg.settled || (*config_.leg_expiries)[k] > ts_) continue;
        const double settled_pnl = leg_pnl(leg);
        pos_.realized_pnl += settled_pnl;
        cash_ += settled_pnl;
        leg.settled = true;
        leg.settled_idx = i;
        --unsettled_;
    }
    return open_pnl(pos_.legs);
}

void SpreadBook::enter(size_t i) {
    if (holding_ || !flags_.entry || (first_expiry_ && *first_expiry_ <= ts_) || squareoff_bar_) return;
    pos_.legs.clear();
    double net = 0.0;
    for (size_t k = 0; k < config_.legs.size(); ++k) {
        const double p = open_fills_ ? open_series_[k][i] : close_series_[k][i];
        const LegConfig& leg = config_.legs[k];
        pos_.legs.push_back(SpreadLeg{false, 0, leg, p, i, p});
        net += static_cast<double>(leg.quantity) * static_cast<double>(leg.multiplier) * p;
    }
    const TradeCosts costs = indian_spread_costs(config_, pos_.legs, true);
    pos_.entry_breakdown = costs.breakdown;
    pos_.entry_idx = i;
    pos_.net_entry_premium = net;
    pos_.entry_time = ts_;
    pos_.entry_costs = costs.total;
    pos_.realized_pnl = 0.0;
    cash_ -= costs.total;
    holding_ = true;
    unsettled_ = config_.legs.size();
    u_ = open_pnl(pos_.legs);  // 0 unless a premium is not finite
}

}  // namespace

EngineResult run_spread_kernel(const SpreadConfig& config, std::span<const int64_t> timestamps,
                               const LegSeries& legs_premiums, const std::optional<LegSeries>& legs_open_premiums,
                               std::span<const uint8_t> entries, std::span<const uint8_t> exits) {
    const size_t n = timestamps.size();
    if (!inputs_fit(config, n, legs_premiums, legs_open_premiums, entries, exits))
        return init_spread_state(n, config.run.initial_capital);
    // The raw flags: the spread runner cleans nothing.
    const SignalSchedule schedule =
        SignalSchedule::of(entries, exits, n, SignalCleaning::AsGiven, effective_fill_timing(config.run));
    SpreadBook book(config, timestamps, legs_premiums, legs_open_premiums, schedule);
    run_book(book, n);
    return std::move(book).result();
}

// ---------------------------------------------------------------------------------------------
// The checked runner.

Status<> check_open_premiums_mirror(const LegSeries& legs_premiums, const std::optional<LegSeries>& legs_open_premiums) {
    if (!legs_open_premiums) return {};
    bool mirror = legs_open_premiums->size() == legs_premiums.size();
    for (size_t k = 0; mirror && k < legs_premiums.size(); ++k)
        mirror = (*legs_open_premiums)[k].size() == legs_premiums[k].size();
    if (mirror) return {};
    return user_error(
        "legs_open_premiums must mirror legs_premiums exactly -- same number of legs, same number of bars per leg");
}

Status<> check_spread_signal_lengths(size_t bars, size_t entries, size_t exits) {
    for (const auto& [name, got] : {std::pair{"entries", entries}, std::pair{"exits", exits}}) {
        if (got < bars)
            return user_error(std::string(name) + " has " + std::to_string(got) + " values but timestamps has " +
                              std::to_string(bars) + "; every bar needs its own flag");
    }
    return {};
}

Result<std::vector<LegConfig>> build_leg_configs(std::span<const LegSpec> legs) {
    std::vector<LegConfig> out;
    out.reserve(legs.size());
    for (const LegSpec& spec : legs) {
        const Result<OptionRight> right = parse_word(kOptionRightWords, spec.option_type);
        if (!right)
            return user_error("unknown option type " + spec.option_type + " for the leg at strike " +
                              fmt_plain(spec.strike) +
                              "; expected one of CE/CALL/C or PE/PUT/P (case-insensitive). Defaulting would "
                              "price a put as a call.");
        out.push_back(LegConfig{spec.strike, spec.quantity, spec.multiplier, *right});
    }
    return out;
}

Status<> check_leg_expiries(size_t expiries, size_t legs) {
    if (expiries == legs) return {};
    return user_error("leg_expiry_timestamps has " + std::to_string(expiries) + " entries but there are " +
                      std::to_string(legs) +
                      " legs; each leg needs its own expiry, matched by position. Guessing would settle the "
                      "wrong leg.");
}

Status<> check_premiums_fit(size_t legs, const LegSeries& legs_premiums, size_t bars) {
    if (legs != legs_premiums.size())
        return user_error("leg_configs has " + std::to_string(legs) + " legs but legs_premiums has " +
                          std::to_string(legs_premiums.size()) + " series; each leg needs its own premium series");
    for (size_t k = 0; k < legs_premiums.size(); ++k) {
        if (legs_premiums[k].size() != bars)
            return user_error("legs_premiums[" + std::to_string(k) + "] has " +
                              std::to_string(legs_premiums[k].size()) + " values but timestamps has " +
                              std::to_string(bars) + "; every premium series needs one value per bar");
    }
    return {};
}

Result<EngineResult> run_spread_backtest(const SpreadRunInputs& in) {
    const size_t n = in.timestamps.size();
    TW_TRY(check_open_premiums_mirror(in.legs_premiums, in.legs_open_premiums));
    TW_TRY(check_spread_signal_lengths(n, in.entries.size(), in.exits.size()));
    TW_ASSIGN_OR_RETURN(std::vector<LegConfig> legs, build_leg_configs(in.leg_configs));
    if (in.leg_expiry_timestamps) TW_TRY(check_leg_expiries(in.leg_expiry_timestamps->size(), legs.size()));
    // A shape mistake would otherwise read as a strategy that never traded.
    TW_TRY(check_premiums_fit(legs.size(), in.legs_premiums, n));

    SpreadConfig config;
    config.run = in.config;
    config.max_loss = in.max_loss;
    config.target_profit = in.target_profit;
    config.legs = std::move(legs);
    config.leg_expiries = in.leg_expiry_timestamps;
    config.spread_type = *parse_word(kSpreadTypeWords, in.spread_type);
    config.fee_model = fee_model_from_config(config.run);
    return run_spread_kernel(config, in.timestamps, in.legs_premiums, in.legs_open_premiums, in.entries, in.exits);
}

}  // namespace tw

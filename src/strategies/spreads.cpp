// The spread kernel and its checked runner.
#include "strategies/spreads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/memory.hpp"
#include "core/text.hpp"
#include "portfolio/metrics.hpp"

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

// floor(a / b) for b > 0.
template <class T>
T floor_div(T a, T b) {
    T q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

// Local day and minute of a timestamp: floor of the local seconds, then of the day.
struct LocalMinute {
    int64_t day;
    int64_t minute;
};

LocalMinute local_minute(int64_t ts, int64_t offset_ns) {
    int64_t local;
    if (!__builtin_add_overflow(ts, offset_ns, &local)) {
        const int64_t secs = floor_div<int64_t>(local, 1'000'000'000);
        const int64_t day = floor_div<int64_t>(secs, 86'400);
        return {day, (secs - day * 86'400) / 60};
    }
    // Past the int64 range: the same floors on a wide sum.
    const __int128 secs = floor_div<__int128>(static_cast<__int128>(ts) + offset_ns, 1'000'000'000);
    const __int128 day = floor_div<__int128>(secs, 86'400);
    return {static_cast<int64_t>(day), static_cast<int64_t>((secs - day * 86'400) / 60)};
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

// Flag of bar i, one bar later in a shifted run (bar 0 then false).
bool flag_at(std::span<const uint8_t> flags, size_t i, bool shifted) {
    if (shifted) return i > 0 && flags[i - 1] != 0;
    return flags[i] != 0;
}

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

// Equity -> return -> running peak -> drawdown, once per bar.
struct SpreadMarks {
    std::vector<double> equity, drawdown, returns;
    double previous_equity;
    double peak;
    double last_drawdown = 0.0;

    SpreadMarks(size_t n, double initial_capital) : previous_equity(initial_capital), peak(initial_capital) {
        reserve_long(equity, n);
        reserve_long(drawdown, n);
        reserve_long(returns, n);
    }

    void mark(double e) {
        equity.push_back(e);
        returns.push_back(previous_equity > 0.0 ? (e - previous_equity) / previous_equity : 0.0);
        previous_equity = e;
        if (e > peak) peak = e;  // a NaN equity leaves the peak
        if (peak > 0.0) last_drawdown = (peak - e) / peak * 100.0;
        drawdown.push_back(last_drawdown);
    }

    // The end-of-data close replaces the last mark with the cash it leaves; the return stays.
    void restate_last(double cash) {
        equity.back() = cash;
        const double p = cash > peak ? cash : peak;
        drawdown.back() = p > 0.0 ? (p - cash) / p * 100.0 : 0.0;
    }
};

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

TradeRecord close_spread_trade(const SpreadConfig& config, const SpreadPosition& position, uint64_t trade_id,
                               uint64_t exit_idx, int64_t exit_time, ExitReason reason) {
    // A settled spread is never traded out: no exit-side costs.
    const TradeCosts exit_costs =
        reason == ExitReason::Settlement ? TradeCosts{} : indian_spread_costs(config, position.legs, false);

    TradeRecord t;
    if (position.entry_breakdown && exit_costs.breakdown)
        t.fee_breakdown = *position.entry_breakdown + *exit_costs.breakdown;
    else if (position.entry_breakdown)
        t.fee_breakdown = position.entry_breakdown;
    else
        t.fee_breakdown = exit_costs.breakdown;

    const double u = open_pnl(position.legs);
    double net_exit_value = 0.0;
    for (const SpreadLeg& leg : position.legs) {
        net_exit_value += static_cast<double>(leg.config.quantity) * static_cast<double>(leg.config.multiplier) *
                          leg.current_premium;
    }
    const double costs = position.entry_costs + exit_costs.total;
    const double pnl = position.realized_pnl + u - costs;

    t.symbol = "SPREAD";
    t.id = trade_id;
    t.entry_idx = position.entry_idx;
    t.exit_idx = exit_idx;
    t.entry_price = position.net_entry_premium;
    t.exit_price = net_exit_value;
    t.size = 1.0;
    t.direction = 1;
    t.pnl = pnl;
    t.return_pct = position.net_entry_premium != 0.0 ? pnl / std::fabs(position.net_entry_premium) * 100.0 : 0.0;
    t.entry_time = position.entry_time;
    t.exit_time = exit_time;
    t.fees = costs;
    t.entry_fees = position.entry_costs;
    t.exit_fees = exit_costs.total;
    t.exit_reason = reason;
    return t;
}

EngineResult init_spread_state(size_t n, double initial_capital) {
    EngineResult r;
    r.equity_curve.assign(n, initial_capital);
    r.drawdown_curve.assign(n, 0.0);
    r.returns.assign(n, 0.0);
    return r;  // metrics: every value 0, every optional absent
}

LegSeries leg_series(const std::vector<std::vector<double>>& series) {
    return LegSeries(series.begin(), series.end());
}

EngineResult run_spread_kernel(const SpreadConfig& config, std::span<const int64_t> timestamps,
                               const LegSeries& legs_premiums, const std::optional<LegSeries>& legs_open_premiums,
                               std::span<const uint8_t> entries, std::span<const uint8_t> exits) {
    const size_t n = timestamps.size();
    const RunConfig& run = config.run;
    if (!inputs_fit(config, n, legs_premiums, legs_open_premiums, entries, exits))
        return init_spread_state(n, run.initial_capital);

    const size_t leg_count = config.legs.size();
    const bool shifted = effective_fill_timing(run) == FillTiming::next_bar_open;
    const bool open_fills = shifted && legs_open_premiums.has_value();
    // Entries are blocked from the first bar at or after any leg's expiry.
    std::optional<int64_t> first_expiry;
    if (config.leg_expiries && !config.leg_expiries->empty())
        first_expiry = *std::min_element(config.leg_expiries->begin(), config.leg_expiries->end());

    // Each leg's series and quantity x multiplier, looked up once.
    std::vector<const double*> close_series(leg_count), open_series(open_fills ? leg_count : 0);
    std::vector<double> weights(leg_count);
    for (size_t k = 0; k < leg_count; ++k) {
        close_series[k] = legs_premiums[k].data();
        weights[k] = static_cast<double>(config.legs[k].quantity) * static_cast<double>(config.legs[k].multiplier);
    }
    for (size_t k = 0; k < open_series.size(); ++k) open_series[k] = (*legs_open_premiums)[k].data();

    SquareoffClock squareoff(run);
    SpreadMarks marks(n, run.initial_capital);
    std::vector<TradeRecord> trades;
    double cash = run.initial_capital;
    uint64_t trade_count = 0;
    bool holding = false;
    size_t unsettled = 0;
    SpreadPosition pos;  // reused across spreads: its leg list keeps its room
    pos.legs.reserve(leg_count);

    auto close = [&](size_t i, ExitReason reason) {
        TradeRecord t = close_spread_trade(config, pos, ++trade_count, i, timestamps[i], reason);
        cash += open_pnl(pos.legs) - t.exit_fees;
        trades.push_back(std::move(t));
        holding = false;
    };

    for (size_t i = 0; i < n; ++i) {
        const int64_t ts = timestamps[i];
        const bool squareoff_bar = squareoff.is_squareoff_bar(ts);
        const bool exit_flag = flag_at(exits, i, shifted);
        double u = 0.0;  // open P&L of the unsettled legs

        if (holding) {
            if (config.leg_expiries) {
                for (size_t k = 0; k < leg_count; ++k) {
                    if (!pos.legs[k].settled) pos.legs[k].current_premium = close_series[k][i];
                }
                for (size_t k = 0; k < leg_count; ++k) {
                    SpreadLeg& leg = pos.legs[k];
                    if (leg.settled || (*config.leg_expiries)[k] > ts) continue;
                    const double settled_pnl = leg_pnl(leg);
                    pos.realized_pnl += settled_pnl;
                    cash += settled_pnl;
                    leg.settled = true;
                    leg.settled_idx = i;
                    --unsettled;
                }
                u = open_pnl(pos.legs);
            } else {
                // Without expiries no leg settles: mark and sum in one pass, in leg order.
                for (size_t k = 0; k < leg_count; ++k) {
                    SpreadLeg& leg = pos.legs[k];
                    leg.current_premium = close_series[k][i];
                    u += weights[k] * (leg.current_premium - leg.entry_premium);  // leg_pnl, bit for bit
                }
            }
            const bool settled = unsettled == 0;
            const bool stop = config.max_loss && u < -*config.max_loss;
            const bool target = config.target_profit && u > *config.target_profit;
            if (settled || exit_flag || squareoff_bar || stop || target) {
                // A shifted signal exit trades at the bar's opening premiums when they are known.
                if (open_fills && exit_flag && !settled) {
                    for (size_t k = 0; k < leg_count; ++k) {
                        if (!pos.legs[k].settled) pos.legs[k].current_premium = open_series[k][i];
                    }
                }
                const ExitReason reason = settled        ? ExitReason::Settlement
                                          : exit_flag     ? ExitReason::Signal
                                          : squareoff_bar ? ExitReason::Squareoff
                                          : stop          ? ExitReason::StopLoss
                                                          : ExitReason::TakeProfit;
                close(i, reason);
            }
        }

        if (!holding && flag_at(entries, i, shifted) && !(first_expiry && *first_expiry <= ts) && !squareoff_bar) {
            pos.legs.clear();
            double net = 0.0;
            for (size_t k = 0; k < leg_count; ++k) {
                const double p = open_fills ? open_series[k][i] : close_series[k][i];
                const LegConfig& leg = config.legs[k];
                pos.legs.push_back(SpreadLeg{false, 0, leg, p, i, p});
                net += static_cast<double>(leg.quantity) * static_cast<double>(leg.multiplier) * p;
            }
            const TradeCosts costs = indian_spread_costs(config, pos.legs, true);
            pos.entry_breakdown = costs.breakdown;
            pos.entry_idx = i;
            pos.net_entry_premium = net;
            pos.entry_time = ts;
            pos.entry_costs = costs.total;
            pos.realized_pnl = 0.0;
            cash -= costs.total;
            holding = true;
            unsettled = leg_count;
            u = open_pnl(pos.legs);  // 0 unless a premium is not finite
        }

        marks.mark(holding ? cash + u : cash);
    }

    if (holding) {
        close(n - 1, ExitReason::EndOfData);
        marks.restate_last(cash);
    }

    EngineResult r;
    r.metrics = compute_backtest_metrics(marks.equity, marks.drawdown, marks.returns, trades, timestamps, run);
    r.equity_curve = std::move(marks.equity);
    r.drawdown_curve = std::move(marks.drawdown);
    r.returns = std::move(marks.returns);
    r.trades = std::move(trades);
    return r;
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
    if (auto s = check_open_premiums_mirror(in.legs_premiums, in.legs_open_premiums); !s) return err(s.error());
    if (auto s = check_spread_signal_lengths(n, in.entries.size(), in.exits.size()); !s) return err(s.error());
    Result<std::vector<LegConfig>> legs = build_leg_configs(in.leg_configs);
    if (!legs) return err(legs.error());
    if (in.leg_expiry_timestamps) {
        if (auto s = check_leg_expiries(in.leg_expiry_timestamps->size(), legs->size()); !s) return err(s.error());
    }
    // A shape mistake would otherwise read as a strategy that never traded.
    if (auto s = check_premiums_fit(legs->size(), in.legs_premiums, n); !s) return err(s.error());

    SpreadConfig config;
    config.run = in.config;
    config.max_loss = in.max_loss;
    config.target_profit = in.target_profit;
    config.legs = std::move(legs).value();
    config.leg_expiries = in.leg_expiry_timestamps;
    config.spread_type = *parse_word(kSpreadTypeWords, in.spread_type);
    config.fee_model = fee_model_from_config(config.run);
    return run_spread_kernel(config, in.timestamps, in.legs_premiums, in.legs_open_premiums, in.entries, in.exits);
}

}  // namespace tw

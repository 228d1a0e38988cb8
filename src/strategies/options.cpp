// The options runner's texts, costs and bar loop.
#include "strategies/options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "portfolio/ledger.hpp"
#include "signals/processor.hpp"
#include "strategies/runner_inputs.hpp"
#include "strategies/runner_metrics.hpp"

namespace tw {

namespace {

// A count of lots from a number: truncated toward zero, NaN and anything below one lot 0, values
// past the u64 range its maximum (a plain cast of those is undefined).
uint64_t saturating_lots(double x) {
    if (!(x >= 1.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// The marks of a held stretch: the premium valued at each bar's close premium.
struct HeldOption {
    const double* marks;
    double cash, entry_premium, size;
    [[gnu::always_inline]] bool operator()(size_t k, double& equity) const {
        equity = cash + position_value(true, 1, entry_premium, size, marks[k], 1.0);
        return true;
    }
};

// The one open position. The premium is always held long: bought at entry, sold at exit.
struct OpenOption {
    uint64_t lots = 0;
    double size = 0.0;  // lots x lot_size contracts
    double entry_premium = 0.0;
    uint64_t entry_idx = 0;
    TradeCosts entry_costs;
};

uint64_t entry_lots(const OptionsConfig& c, double cash, double premium) {
    const double lot = static_cast<double>(c.lot_size);
    struct Lots {
        double cash, premium, lot;
        uint64_t operator()(const SizeType::Contracts& s) const { return s.lots; }
        uint64_t operator()(const SizeType::Percent& s) const { return saturating_lots(cash * s.fraction / (premium * lot)); }
        uint64_t operator()(const SizeType::Notional& s) const { return saturating_lots(s.amount / (premium * lot)); }
        uint64_t operator()(const SizeType::Risk& s) const { return saturating_lots(cash * s.fraction / (premium * lot)); }
    };
    return std::visit(Lots{cash, premium, lot}, c.size_type.v);
}

// The record of a closing position at premium `price`, with its exit costs.
TradeRecord option_trade(const OpenOption& pos, const TradeCosts& exit_costs, uint64_t id, uint64_t exit_idx,
                         double price, std::span<const int64_t> timestamps, const OptionsSignals& signals,
                         ExitReason reason) {
    TradeRecord t;
    const double costs = pos.entry_costs.total + exit_costs.total;
    t.symbol = std::string(signals.symbol);
    t.id = id;
    t.entry_idx = pos.entry_idx;
    t.exit_idx = exit_idx;
    t.entry_price = pos.entry_premium;
    t.exit_price = price;
    t.size = pos.size;
    t.direction = signals.direction;
    t.pnl = (price - pos.entry_premium) * pos.size - costs;
    const double paid = pos.entry_premium * pos.size;
    t.return_pct = paid > 0.0 ? t.pnl / paid * 100.0 : 0.0;
    t.entry_time = timestamps[pos.entry_idx];
    t.exit_time = timestamps[exit_idx];
    t.fees = costs;
    t.entry_fees = pos.entry_costs.total;
    t.exit_fees = exit_costs.total;
    if (pos.entry_costs.breakdown && exit_costs.breakdown)
        t.fee_breakdown = *pos.entry_costs.breakdown + *exit_costs.breakdown;
    t.exit_reason = reason;
    return t;
}

std::string unequal_lengths(const char* a, size_t na, const char* b, size_t nb) {
    return std::string(a) + " and " + b + " must have same length: " + a + " " + std::to_string(na) + ", " + b + " " +
           std::to_string(nb);
}

}  // namespace

namespace {
using K = StrikeSelection::Kind;
constexpr WordRows<SizeType> kSizeTypes = {
    {SizeType{SizeType::Contracts{}}, "contracts"},
    {SizeType{SizeType::Percent{}}, "percent"},
    {SizeType{SizeType::Notional{}}, "notional"},
    {SizeType{SizeType::Risk{}}, "risk"},
};
constexpr WordRows<StrikeSelection> kStrikeSelections = {
    {{K::Atm, 0}, "atm"}, {{K::Itm, 1}, "itm1"}, {{K::Itm, 2}, "itm2"}, {{K::Otm, 1}, "otm1"}, {{K::Otm, 2}, "otm2"},
};
}  // namespace

constinit const EnumWords<SizeType> kSizeTypeWords{
    {"size type", kSizeTypes}, Match::AsciiFolded,
    RefuseWith{"unknown size_type ", Shown::Matched, "; expected percent, contracts, notional or risk"}};
constinit const EnumWords<StrikeSelection> kStrikeSelectionWords{
    {"strike selection", kStrikeSelections}, Match::AsciiFolded,
    RefuseWith{"unknown strike_selection ", Shown::Matched, "; expected atm, otm1, otm2, itm1 or itm2"}};
// Built at start-up from the rows of another unit, so not constinit; nothing reads it before main.
const EnumWords<OptionRight> kOptionTypeWords{
    {"option type", kOptionRightWords.rows}, Match::AsciiFolded,
    RefuseWith{"unknown option_type ", Shown::Matched, "; expected call/ce/c or put/pe/p"}};

Result<SizeType> parse_size_type(std::string_view text, double size_value) {
    TW_ASSIGN_OR_RETURN(SizeType size, parse_word(kSizeTypeWords, text));
    std::visit(
        [&](auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, SizeType::Contracts>) {
                s.lots = saturating_lots(size_value);
            } else if constexpr (std::is_same_v<T, SizeType::Notional>) {
                s.amount = size_value;
            } else {
                s.fraction = size_value;
            }
        },
        size.v);
    return size;
}

OptionsConfig prepare_options_config(const OptionsConfig& config) {
    OptionsConfig c = config;
    c.fee_model = fee_model_from_config(c.run);
    return c;
}

TradeCosts indian_trade_costs(const OptionsConfig& config, uint64_t lots, bool entry, double premium) {
    const double quantity = static_cast<double>(config.lot_size) * static_cast<double>(lots);
    return fill_costs(config.fee_model, entry, premium, quantity);
}

Status<> check_option_open_prices(size_t option_prices, std::optional<size_t> option_open_prices) {
    if (!option_open_prices || *option_open_prices == option_prices) return {};
    return user_error("option_open_prices has " + std::to_string(*option_open_prices) + " entries but option_prices has " +
                      std::to_string(option_prices) + "; the two series must cover the same bars");
}

Result<OptionsConfig> make_options_config(const RunConfig& run, const OptionsSettings& settings) {
    TW_ASSIGN_OR_RETURN(const OptionRight right, parse_word(kOptionTypeWords, settings.option_type));
    TW_ASSIGN_OR_RETURN(const StrikeSelection strike, parse_word(kStrikeSelectionWords, settings.strike_selection));
    TW_ASSIGN_OR_RETURN(const SizeType size, parse_size_type(settings.size_type, settings.size_value));
    OptionsConfig c;
    c.run = run;
    c.size_type = size;
    c.strike_selection = strike;
    c.lot_size = settings.lot_size;
    c.strike_interval = settings.strike_interval;
    c.right = right;
    return c;
}

Result<EngineResult> run_options_kernel(const OptionsConfig& config, const BarArrays& underlying,
                                        std::span<const double> option_prices,
                                        std::optional<std::span<const double>> option_open_prices,
                                        const OptionsSignals& signals) {
    const size_t n = option_prices.size();
    TW_REQUIRE(underlying.close.size == n, unequal_lengths("close", underlying.close.size, "option_prices", n));
    TW_REQUIRE(signals.entries.size() == n, unequal_lengths("option_prices", n, "entries", signals.entries.size()));
    if (auto ok = check_option_open_prices(n, option_open_prices ? std::optional(option_open_prices->size()) : std::nullopt);
        !ok)
        return err(ok.error());
    // The bars that carry a cleaned flag; the quiet stretches between them are marked at once.
    std::vector<SignalBar> flagged = cleaned_signal_bars(signals.entries, signals.exits, 1, false);
    const bool shifted = effective_fill_timing(config.run) == FillTiming::next_bar_open;
    if (shifted) shift_signal_bars(flagged, n);
    if (underlying.timestamps.size < n)
        return user_error(short_bar_input_text("timestamps", underlying.timestamps.size, "option_prices", n));

    const RunConfig& run = config.run;
    const int64_t* timestamps = underlying.timestamps.data;
    const std::span<const int64_t> bar_times(timestamps, n);
    const double* marks = option_prices.data();
    // A shifted run fills at the bar's opening premium when it is known, else at its close premium.
    const double* fills = shifted && option_open_prices ? option_open_prices->data() : marks;

    EngineResult r;
    RunnerCurves curves(run.initial_capital, n);
    double cash = run.initial_capital;
    uint64_t next_trade_id = 0;
    std::optional<OpenOption> held;

    auto close = [&](size_t i, double price, ExitReason reason) {
        const TradeCosts exit_costs = indian_trade_costs(config, held->lots, false, price);
        cash += cash_account_close_proceeds(1, held->entry_premium, price, held->size, 1.0, exit_costs.total);
        r.trades.push_back(option_trade(*held, exit_costs, next_trade_id++, i, price, bar_times, signals, reason));
        held.reset();
    };
    auto equity_at = [&](size_t i) {
        return held ? cash + position_value(true, 1, held->entry_premium, held->size, marks[i], 1.0) : cash;
    };
    // Bars up to `to` (excluded) without a flag; the last bar is left to the end-of-data close.
    auto mark_until = [&](size_t to) {
        curves.mark_quiet(std::min(to, n - 1), held.has_value(), cash,
                          [&] { return HeldOption{marks, cash, held->entry_premium, held->size}; });
    };

    for (const SignalBar& bar : flagged) {
        const size_t i = bar.bar;
        mark_until(i);
        const double p = fills[i];
        if (bar.flags.exit && held) close(i, p, ExitReason::Signal);
        if (bar.flags.entry && !held && p > 0.0) {
            const uint64_t lots = entry_lots(config, cash, p);
            const double size = static_cast<double>(lots) * static_cast<double>(config.lot_size);
            // Nothing to hold (no lot, or lots of 0 contracts): opening would only pay the fees.
            if (size > 0.0) {
                const TradeCosts costs = indian_trade_costs(config, lots, true, p);
                cash -= p * size + costs.total;
                held = OpenOption{lots, size, p, i, costs};
            }
        }
        if (i + 1 < n) curves.mark(equity_at(i));
    }
    if (n > 0) {
        mark_until(n - 1);
        const double last_mark = equity_at(n - 1);
        if (held) {
            // Sold at the last close premium, also in a shifted run; its exit costs reach the last mark.
            close(n - 1, marks[n - 1], ExitReason::EndOfData);
            curves.mark_restated(last_mark, cash);
        } else {
            curves.mark(last_mark);
        }
    }

    const CurvePass pass = std::move(curves).move_into(r);
    r.metrics = runner_metrics(pass, r.equity_curve, r.returns, r.trades,
                               std::span<const int64_t>(timestamps, underlying.timestamps.size), run);
    for (const TradeRecord& t : r.trades) r.metrics.total_fees_paid += t.fees;
    return r;
}

Result<EngineResult> run_options_backtest(const OptionsArrays& arrays, const OptionsSettings& settings,
                                          const RunConfig& run) {
    const std::optional<size_t> open_size =
        arrays.option_open_prices ? std::optional(arrays.option_open_prices->size) : std::nullopt;
    if (auto ok = check_option_open_prices(arrays.option_prices.size, open_size); !ok) return err(ok.error());
    Result<int8_t> direction = check_direction(settings.direction);
    if (!direction) return err(direction.error());
    Result<OptionsConfig> config = make_options_config(run, settings);
    if (!config) return err(config.error());

    std::optional<std::span<const double>> open_prices;
    if (arrays.option_open_prices) open_prices.emplace(arrays.option_open_prices->data, arrays.option_open_prices->size);
    const OptionsSignals signals{{arrays.entries.data, arrays.entries.size},
                                 {arrays.exits.data, arrays.exits.size},
                                 settings.symbol,
                                 *direction};
    return run_options_kernel(prepare_options_config(*config), arrays.underlying,
                              {arrays.option_prices.data, arrays.option_prices.size}, open_prices, signals);
}

}  // namespace tw

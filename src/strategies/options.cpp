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
#include "core/trade.hpp"
#include "portfolio/ledger.hpp"
#include "signals/schedule.hpp"
#include "strategies/book.hpp"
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

// The premium is held long whatever the run's direction, which only labels the trades.
constexpr TradeRules kOptionTrades{BreakdownMerge::BothOrNone, FeeDeduction::Together, TradeReturn::OnPositiveBasis};

// The record of a closing position at premium `price`, with its exit costs.
TradeRecord option_trade(const OpenOption& pos, const TradeCosts& exit_costs, uint64_t id, uint64_t exit_idx,
                         double price, std::span<const int64_t> timestamps, const std::string& symbol,
                         int8_t direction, ExitReason reason) {
    return make_trade({.symbol = symbol,
                       .id = id,
                       .entry_idx = pos.entry_idx,
                       .exit_idx = exit_idx,
                       .entry_time = timestamps[pos.entry_idx],
                       .exit_time = timestamps[exit_idx],
                       .entry_price = pos.entry_premium,
                       .exit_price = price,
                       .size = pos.size,
                       .direction = direction,
                       .gross = gross_pnl(1, pos.entry_premium, price, pos.size),
                       .return_basis = pos.entry_premium * pos.size,
                       .entry = pos.entry_costs,
                       .exit = exit_costs,
                       .reason = reason},
                      kOptionTrades);
}

// The options book: one premium at most, bought at the fill premium and sold at the fill premium
// of a signal exit, marked at the close premiums.
class OptionsBook : public FlaggedBook<OptionsBook> {
public:
    OptionsBook(const OptionsConfig& config, const SignalSchedule& schedule, std::span<const int64_t> times,
                const double* marks, const double* fills, const OptionsSignals& signals)
        // Its exit costs reach the last mark: an end-of-data close restates it whole.
        : FlaggedBook(schedule, times.size(), config.run.initial_capital, EndOfData::RestateAll),
          config_(config),
          symbol_(signals.symbol),
          direction_(signals.direction),
          times_(times),
          marks_(marks),
          fills_(fills) {}

    bool holding() const { return held_.has_value(); }
    HeldOption held_sampler() const { return HeldOption{marks_, cash_, held_->entry_premium, held_->size}; }

    void exit(size_t i) {
        if (flags().exit && held_) close(i, fills_[i], ExitReason::Signal);
    }
    void enter(size_t i) {
        const double p = fills_[i];
        if (!flags().entry || held_ || !(p > 0.0)) return;
        const uint64_t lots = entry_lots(config_, cash_, p);
        const double size = static_cast<double>(lots) * static_cast<double>(config_.lot_size);
        // Nothing to hold (no lot, or lots of 0 contracts): opening would only pay the fees.
        if (!(size > 0.0)) return;
        const TradeCosts costs = indian_trade_costs(config_, lots, true, p);
        cash_ -= p * size + costs.total;
        held_ = OpenOption{lots, size, p, i, costs};
    }
    std::optional<double> close_at_end(size_t last) {
        if (!held_) return std::nullopt;
        // Sold at the last close premium, also in a shifted run.
        close(last, marks_[last], ExitReason::EndOfData);
        return cash_;
    }

private:
    void close(size_t i, double price, ExitReason reason) {
        const TradeCosts exit_costs = indian_trade_costs(config_, held_->lots, false, price);
        cash_ += cash_account_close_proceeds(1, held_->entry_premium, price, held_->size, 1.0, exit_costs.total);
        trades_.push_back(option_trade(*held_, exit_costs, next_id_++, i, price, times_, symbol_, direction_, reason));
        held_.reset();
    }

    const OptionsConfig& config_;
    std::string symbol_;
    int8_t direction_;
    std::span<const int64_t> times_;
    const double* marks_;
    const double* fills_;
    std::optional<OpenOption> held_;
};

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
    TW_TRY(check_option_open_prices(n, option_open_prices ? std::optional(option_open_prices->size()) : std::nullopt));
    // The bars that carry a cleaned flag; the quiet stretches between them are marked at once.
    const SignalSchedule schedule = SignalSchedule::of(signals.entries, signals.exits, n, SignalCleaning::OnePosition,
                                                       effective_fill_timing(config.run));
    if (underlying.timestamps.size < n)
        return user_error(short_bar_input_text("timestamps", underlying.timestamps.size, "option_prices", n));

    // A shifted run fills at the bar's opening premium when it is known, else at its close premium.
    const double* marks = option_prices.data();
    const double* fills = schedule.shifted() && option_open_prices ? option_open_prices->data() : marks;
    OptionsBook book(config, schedule, {underlying.timestamps.data, n}, marks, fills, signals);
    run_book(book, n);
    EngineResult r;
    const CurvePass pass = std::move(book).finish(r);
    // The fees paid are the one figure this runner adds to the shared subset.
    r.metrics = runner_metrics(pass, r.equity_curve, r.returns, r.trades,
                               {underlying.timestamps.data, underlying.timestamps.size}, config.run,
                               RunnerFigures{.fees_paid = true});
    return r;
}

Result<EngineResult> run_options_backtest(const OptionsArrays& arrays, const OptionsSettings& settings,
                                          const RunConfig& run) {
    const std::optional<size_t> open_size =
        arrays.option_open_prices ? std::optional(arrays.option_open_prices->size) : std::nullopt;
    TW_TRY(check_option_open_prices(arrays.option_prices.size, open_size));
    TW_ASSIGN_OR_RETURN(const int8_t direction, check_direction(settings.direction));
    TW_ASSIGN_OR_RETURN(const OptionsConfig config, make_options_config(run, settings));

    std::optional<std::span<const double>> open_prices;
    if (arrays.option_open_prices) open_prices.emplace(arrays.option_open_prices->data, arrays.option_open_prices->size);
    const OptionsSignals signals{{arrays.entries.data, arrays.entries.size},
                                 {arrays.exits.data, arrays.exits.size},
                                 settings.symbol,
                                 direction};
    return run_options_kernel(prepare_options_config(config), arrays.underlying,
                              {arrays.option_prices.data, arrays.option_prices.size}, open_prices, signals);
}

}  // namespace tw

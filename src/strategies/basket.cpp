#include "strategies/basket.hpp"

#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "core/fees.hpp"
#include "core/text.hpp"
#include "core/trade.hpp"
#include "portfolio/ledger.hpp"
#include "signals/schedule.hpp"
#include "strategies/book.hpp"
#include "strategies/runner_metrics.hpp"

namespace tw {

namespace {

// One instrument's holding inside an invested basket.
struct Holding {
    size_t instrument = 0;
    uint64_t entry_idx = 0;
    double entry_price = 0.0;
    double quantity = 0.0;
    // Copied from the instrument, so the per-bar mark reads only this record.
    const double* close = nullptr;
    int8_t direction = 1;
};

// What the bar loop reads of one instrument.
struct Member {
    const int64_t* timestamps = nullptr;
    const double* fill = nullptr;  // open under next-bar-open, else close
    const double* close = nullptr;
    const std::string* symbol = nullptr;
    const InstrumentConfig* settings = nullptr;
    double weight = 0.0;
    int8_t direction = 1;
};

// Units an entry of `value` buys at `price`: capped by the instrument's allotted capital and
// floored to whole lots when it has settings.
double entry_quantity(const Member& m, double value, double price) {
    if (price <= 0.0) return 0.0;  // a NaN price sizes NaN, which opens nothing either
    if (!m.settings) return value / price;
    if (m.settings->alloted_capital) value = std::fmin(*m.settings->alloted_capital, value);
    double q = value / price;
    if (m.settings->lot_size && *m.settings->lot_size > 0.0) {
        const double lot = *m.settings->lot_size;
        q = std::floor(q / lot) * lot;
    }
    return q;
}

// A basket's records carry no entry costs: an entry's fee leaves the cash and shows in the marks only.
constexpr TradeRules kBasketTrades{BreakdownMerge::BothOrNone, FeeDeduction::Together, TradeReturn::OnPositiveBasis};

TradeRecord basket_trade(const Member& m, const Holding& h, uint64_t id, uint64_t exit_idx, double exit_price,
                         double fee, ExitReason reason) {
    return make_trade({.symbol = *m.symbol,
                       .id = id,
                       .entry_idx = h.entry_idx,
                       .exit_idx = exit_idx,
                       .entry_time = m.timestamps[h.entry_idx],
                       .exit_time = m.timestamps[exit_idx],
                       .entry_price = h.entry_price,
                       .exit_price = exit_price,
                       .size = h.quantity,
                       .direction = m.direction,
                       .gross = gross_pnl(m.direction, h.entry_price, exit_price, h.quantity),
                       .return_basis = h.entry_price * h.quantity,
                       .entry = std::nullopt,
                       .exit = TradeCosts{fee, std::nullopt},
                       .reason = reason},
                      kBasketTrades);
}

// The marks of a held stretch: the holdings valued at each bar's closes.
struct HeldBasket {
    const Holding* held;
    size_t count;
    double cash;
    [[gnu::always_inline]] bool operator()(size_t k, double& equity) const {
        double holdings = 0.0;
        for (size_t j = 0; j < count; ++j) {
            const Holding& h = held[j];
            holdings += position_value(true, h.direction, h.entry_price, h.quantity, h.close[k], 1.0);
        }
        equity = cash + holdings;
        return true;
    }
};

// The basket book: every member bought (or shorted) at once with the cash split by weight, all
// closed at once, filled at the fill prices and marked at the closes.
class BasketBook : public FlaggedBook<BasketBook> {
public:
    BasketBook(const FeeModel& fee_model, std::vector<Member>&& members, const SignalSchedule& schedule, size_t bars,
               double initial_capital)
        // Holdings left at the end are listed at the last close; the equity keeps its last mark.
        : FlaggedBook(schedule, bars, initial_capital, EndOfData::KeepLastMark),
          fee_model_(fee_model),
          members_(std::move(members)),
          quantities_(members_.size(), 0.0) {
        for (const Member& m : members_) total_weight_ += m.weight;
        held_.reserve(members_.size());
    }

    bool holding() const { return !held_.empty(); }
    // While flat: the cash plus an empty holdings sum (0.0), the held mark's form; the addition
    // stays because it turns a cash of -0.0 into 0.0.
    double flat_equity() const { return cash_ + 0.0; }
    HeldBasket held_sampler() const { return HeldBasket{held_.data(), held_.size(), cash_}; }

    void exit(size_t i) {
        if (!flags().exit || held_.empty()) return;
        for (const Holding& h : held_) {
            const double price = members_[h.instrument].fill[i];
            const double fee = record_close(h, i, price, ExitReason::Signal);
            cash_ += cash_account_close_proceeds(h.direction, h.entry_price, price, h.quantity, 1.0, fee);
        }
        held_.clear();
    }
    void enter(size_t i) {
        if (!flags().entry || !held_.empty()) return;
        // Every quantity from the cash before any of the entries.
        for (size_t k = 0; k < members_.size(); ++k) {
            const Member& m = members_[k];
            quantities_[k] = total_weight_ == 0.0 ? 0.0 : entry_quantity(m, m.weight / total_weight_ * cash_, m.fill[i]);
        }
        for (size_t k = 0; k < members_.size(); ++k) {
            const double q = quantities_[k];
            if (!(q > 0.0)) continue;
            const Member& m = members_[k];
            const double price = m.fill[i];
            cash_ -= q * price + compute_fill_fee(fee_model_, m.direction > 0, price, q);
            held_.push_back(Holding{k, i, price, q, m.close, m.direction});
        }
    }
    std::optional<double> close_at_end(size_t last) {
        for (const Holding& h : held_) record_close(h, last, h.close[last], ExitReason::EndOfData);
        return std::nullopt;
    }

private:
    // The record of a holding closed at `price` on bar i; the fee of the closing fill.
    double record_close(const Holding& h, size_t i, double price, ExitReason reason) {
        const Member& m = members_[h.instrument];
        const double fee = compute_fill_fee(fee_model_, m.direction < 0, price, h.quantity);
        trades_.push_back(basket_trade(m, h, next_id_++, i, price, fee, reason));
        return fee;
    }

    const FeeModel& fee_model_;
    std::vector<Member> members_;
    std::vector<double> quantities_;
    double total_weight_ = 0.0;
    std::vector<Holding> held_;
};

std::vector<std::span<const uint8_t>> flag_spans(const std::vector<InstrumentInput>& instruments, bool exits) {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(instruments.size());
    for (const InstrumentInput& in : instruments) {
        const ArrayView<uint8_t>& f = exits ? in.exits : in.entries;
        out.emplace_back(f.data, f.size);
    }
    return out;
}

// The members in input order, filled at the opens under next-bar-open, else at the closes.
std::vector<Member> basket_members(const std::vector<InstrumentInput>& instruments, bool shifted,
                                   const InstrumentConfigMap* instrument_configs) {
    std::vector<Member> members;
    members.reserve(instruments.size());
    for (const InstrumentInput& in : instruments) {
        Member m;
        m.timestamps = in.bars.timestamps.data;
        m.fill = shifted ? in.bars.open.data : in.bars.close.data;
        m.close = in.bars.close.data;
        m.symbol = &in.symbol;
        m.settings = config_for(instrument_configs, in.symbol);
        m.weight = in.weight;
        m.direction = in.direction;
        members.push_back(m);
    }
    return members;
}

// The synchronised flags of the basket, cleaned and shifted.
SignalSchedule basket_schedule(const std::vector<InstrumentInput>& instruments, SyncMode mode, size_t n,
                               FillTiming timing) {
    const BoolVec entries = sync_entries(flag_spans(instruments, false), mode);
    const BoolVec exits = sync_exits(flag_spans(instruments, true), mode);
    return SignalSchedule::of(entries, exits, n, SignalCleaning::OnePosition, timing);
}

// The cash is split by weight / sum of the weights. When the sum is not 0 and a weight has the
// other sign, the shares of the rest add up to more than 1: the entry would spend more than the
// cash (weights -3 and 1 buy 150 % of it in the first). A sum of exactly 0 or a weight that is not
// finite sizes nothing, so neither is refused.
Status<> check_weights(const std::vector<InstrumentInput>& instruments) {
    double sum = 0.0;
    for (const InstrumentInput& in : instruments) {
        if (!std::isfinite(in.weight)) return {};
        sum += in.weight;
    }
    if (sum == 0.0) return {};
    for (size_t i = 0; i < instruments.size(); ++i) {
        const double w = instruments[i].weight;
        if (sum > 0.0 ? w < 0.0 : w > 0.0)
            return user_error("instrument " + std::to_string(i) + ": weight " + fmt_plain(w) +
                              " has the opposite sign to the sum of the weights (" + fmt_plain(sum) +
                              "): the other instruments' shares of the cash, each weight / sum, would add up to "
                              "more than the whole cash");
    }
    return {};
}

}  // namespace

Result<EngineResult> run_basket(const std::vector<InstrumentInput>& instruments, const RunConfig& config, SyncMode mode,
                                const InstrumentConfigMap* instrument_configs) {
    const FeeModel fee_model = fee_model_from_config(config);
    if (instruments.empty()) return no_trade_result(NoTrades::NoBars, config.initial_capital);
    TW_TRY(check_weights(instruments));

    const size_t n = instruments.front().bars.close.size;
    for (const InstrumentInput& in : instruments) {
        TW_REQUIRE(in.bars.close.size == n, "All instruments must have same number of bars: expected " +
                                                std::to_string(n) + ", got " + std::to_string(in.bars.close.size));
        TW_REQUIRE(in.entries.size == n, "Signals must match OHLCV length: bars " + std::to_string(n) + ", entries " +
                                             std::to_string(in.entries.size));
    }
    const SignalSchedule schedule = basket_schedule(instruments, mode, n, effective_fill_timing(config));
    for (size_t i = 0; i < instruments.size(); ++i) TW_TRY(check_instrument_bars(instruments[i].bars, i, n, false));

    BasketBook book(fee_model, basket_members(instruments, schedule.shifted(), instrument_configs), schedule, n,
                    config.initial_capital);
    run_book(book, n);
    EngineResult r;
    const CurvePass pass = std::move(book).finish(r);
    r.metrics = runner_metrics(pass, r.equity_curve, r.returns, r.trades,
                               {instruments.front().bars.timestamps.data, n}, config);
    return r;
}

}  // namespace tw

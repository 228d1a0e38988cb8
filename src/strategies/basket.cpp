#include "strategies/basket.hpp"

#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "core/fees.hpp"
#include "core/trade.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/ledger.hpp"
#include "signals/processor.hpp"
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

std::vector<std::span<const uint8_t>> flag_spans(const std::vector<InstrumentInput>& instruments, bool exits) {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(instruments.size());
    for (const InstrumentInput& in : instruments) {
        const ArrayView<uint8_t>& f = exits ? in.exits : in.entries;
        out.emplace_back(f.data, f.size);
    }
    return out;
}

}  // namespace

Result<EngineResult> run_basket(const std::vector<InstrumentInput>& instruments, const RunConfig& config, SyncMode mode,
                                const InstrumentConfigMap* instrument_configs) {
    const FeeModel fee_model = fee_model_from_config(config);
    if (instruments.empty()) return empty_runner_result(config.initial_capital);

    const size_t n = instruments.front().bars.close.size;
    for (const InstrumentInput& in : instruments) {
        TW_REQUIRE(in.bars.close.size == n, "All instruments must have same number of bars: expected " +
                                                std::to_string(n) + ", got " + std::to_string(in.bars.close.size));
        TW_REQUIRE(in.entries.size == n, "Signals must match OHLCV length: bars " + std::to_string(n) + ", entries " +
                                             std::to_string(in.entries.size));
    }
    BoolVec raw_entries = sync_entries(flag_spans(instruments, false), mode);
    BoolVec raw_exits = sync_exits(flag_spans(instruments, true), mode);
    CleanedSignals signals = clean_signals(raw_entries, raw_exits, 1, false);
    BoolVec().swap(raw_entries);
    BoolVec().swap(raw_exits);
    const bool shifted = effective_fill_timing(config) == FillTiming::next_bar_open;
    if (shifted) {
        signals.entries = shift_signals(signals.entries);
        signals.exits = shift_signals(signals.exits);
    }
    for (size_t i = 0; i < instruments.size(); ++i) {
        TW_TRY(check_instrument_bars(instruments[i].bars, i, n, false));
    }

    std::vector<Member> members;
    members.reserve(instruments.size());
    double total_weight = 0.0;
    for (const InstrumentInput& in : instruments) {
        Member m;
        m.timestamps = in.bars.timestamps.data;
        m.fill = shifted ? in.bars.open.data : in.bars.close.data;
        m.close = in.bars.close.data;
        m.symbol = &in.symbol;
        m.settings = config_for(instrument_configs, in.symbol);
        m.weight = in.weight;
        m.direction = in.direction;
        total_weight += m.weight;
        members.push_back(m);
    }

    EngineResult r;
    r.equity_curve.resize(n);
    r.drawdown_curve.resize(n);
    r.returns.resize(n);
    EquityTracker tracker(config.initial_capital);
    double cash = config.initial_capital;
    uint64_t next_trade_id = 0;
    std::vector<Holding> held;
    held.reserve(members.size());
    std::vector<double> quantities(members.size(), 0.0);

    for (size_t t = 0; t < n; ++t) {
        if (signals.exits[t] && !held.empty()) {
            for (const Holding& h : held) {
                const Member& m = members[h.instrument];
                const double price = m.fill[t];
                const double fee = compute_fill_fee(fee_model, m.direction < 0, price, h.quantity);
                cash += cash_account_close_proceeds(m.direction, h.entry_price, price, h.quantity, 1.0, fee);
                r.trades.push_back(basket_trade(m, h, next_trade_id++, t, price, fee, ExitReason::Signal));
            }
            held.clear();
        }
        if (signals.entries[t] && held.empty()) {
            // Every quantity from the cash before any of the entries.
            for (size_t i = 0; i < members.size(); ++i) {
                const Member& m = members[i];
                quantities[i] = total_weight == 0.0 ? 0.0 : entry_quantity(m, m.weight / total_weight * cash, m.fill[t]);
            }
            for (size_t i = 0; i < members.size(); ++i) {
                const double q = quantities[i];
                if (!(q > 0.0)) continue;
                const Member& m = members[i];
                const double price = m.fill[t];
                cash -= q * price + compute_fill_fee(fee_model, m.direction > 0, price, q);
                held.push_back(Holding{i, t, price, q, m.close, m.direction});
            }
        }
        double holdings = 0.0;
        for (const Holding& h : held) holdings += position_value(true, h.direction, h.entry_price, h.quantity, h.close[t], 1.0);
        const double equity = cash + holdings;
        const EquityMark mark = tracker.mark(equity);
        r.equity_curve[t] = equity;
        r.drawdown_curve[t] = mark.drawdown_pct;
        r.returns[t] = mark.ret;
    }

    // Holdings left at the end are listed at the last close; the equity keeps its last mark.
    for (const Holding& h : held) {
        const Member& m = members[h.instrument];
        const double price = m.close[n - 1];
        const double fee = compute_fill_fee(fee_model, m.direction < 0, price, h.quantity);
        r.trades.push_back(basket_trade(m, h, next_trade_id++, n - 1, price, fee, ExitReason::EndOfData));
    }

    const std::span<const int64_t> timestamps(instruments.front().bars.timestamps.data, n);
    r.metrics = runner_metrics(r.equity_curve, r.drawdown_curve, r.returns, r.trades, timestamps, config);
    return r;
}

}  // namespace tw

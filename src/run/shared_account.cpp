// The shared account: lending, booking, the mark and its halt, the margin call, the close-out and
// the result.
#include "run/shared_account.hpp"

#include <string>
#include <utility>

#include "core/result.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"

namespace tw {

SharedAccount::SharedAccount(const EngineSettings& settings, AccountKind kind, DrawdownCurve drawdown)
    : kind_(kind), recorder_(EquityTracker(settings.config.initial_capital, settings.max_drawdown_pct), drawdown) {
    pool_.cash = settings.config.initial_capital;
}

size_t SharedAccount::add(EngineState&& state) {
    require_no_loan("add");
    // The account's latches are then the whole story of its halts (halted()).
    TW_REQUIRE(!state.drawdown_halt, "SharedAccount::add: an instrument is added before any halt of its own");
    // The pool lends it all it spends: cash of its own would be overwritten by the first loan,
    // never counted in the pool.
    TW_REQUIRE(state.cash == 0.0, "SharedAccount::add: an instrument is added holding no cash of its own");
    // A newly added instrument takes on the account's margin-call and handed drawdown latches, so
    // adding one after a halt still halts it.
    state.margin_call = margin_called_;
    latch_drawdown_halt(state, drawdown_handed_);
    slots_.emplace_back().state = std::move(state);
    // The set is grown to cover the new index before that index can be inserted.
    in_position_.grow(slots_.size());
    // A state that arrives holding positions is counted as in position from the start.
    if (!slots_.back().state.ledger.positions.empty()) in_position_.insert(slots_.size() - 1);
    return slots_.size() - 1;
}

std::string SharedAccount::loan_out(const char* call) const {
    return std::string("SharedAccount::") + call + ": instrument " + std::to_string(on_loan_) +
           " is on loan; the pool and what is open are settled only when it comes back";
}

// ---------------------------------------------------------------------------------------------
// What is open.

uint64_t SharedAccount::open_positions() const {
    require_no_loan("open_positions");
    // Only instruments in the in-position set are visited; a hedging instrument can add several
    // positions.
    uint64_t n = 0;
    in_position_.for_each([&](size_t i) { n += slots_[i].state.ledger.positions.size(); });
    return n;
}

// ---------------------------------------------------------------------------------------------
// Trades.

void SharedAccount::book(size_t i, TradeRecord&& trade) {
    InstrumentSlot& slot = slots_[i];
    // Keeps the per-instrument tally and the recorder's trade list together, one trade at a time.
    slot.closed_trades += 1;
    slot.closed_pnl += trade.pnl;
    recorder_.add_trade(std::move(trade));
}

void SharedAccount::book_exits(size_t i, std::vector<KernelEvent>& events, size_t from, EventsAfter after) {
    InstrumentSlot& slot = slots_[i];
    // The tally counts only the exited events from `from` on, so events already in the list are
    // not counted twice.
    recorder_.add_trades(events, from, after, [&](const TradeRecord& trade) {
        slot.closed_trades += 1;
        slot.closed_pnl += trade.pnl;
    });
}

// ---------------------------------------------------------------------------------------------
// The mark and the halts.

void SharedAccount::halt_every_instrument(uint64_t at) {
    // Setting this flag first means instruments added later inherit the halt through add.
    drawdown_handed_ = true;
    latch_halt(at);
    for (InstrumentSlot& slot : slots_) latch_drawdown_halt(slot.state, true);
}

void SharedAccount::latch_halt(uint64_t at) {
    // The first halt wins. A drawdown halt at step 40 followed by a margin call at 50 keeps
    // halted_at_ at 40.
    if (halt_latch_) return;
    halt_latch_ = true;
    halted_at_ = at;
}

void SharedAccount::call_margin(uint64_t at) {
    latch_halt(at);
    // margin_called_ is kept so that instruments added later start with their margin call set.
    margin_called_ = true;
    for (InstrumentSlot& slot : slots_) slot.state.margin_call = true;
}

void SharedAccount::margin_call_check(uint64_t idx, uint64_t at, double equity, bool liquidate,
                                      std::vector<KernelEvent>& events) {
    double required = 0.0;
    // Only instruments that have a last mark add margin; an unmarked one requires nothing.
    for (const InstrumentSlot& slot : slots_) {
        if (slot.last_mark) required += margin_in_use(slot.state, *slot.last_mark);
    }
    if (!margin_call_due(required, equity)) return;
    call_margin(at);
    // The margin-call event goes in before any liquidation exits, giving the event order that
    // apply_current returns.
    events.push_back(KernelEvent::margin_call(idx, equity, required));
    if (!liquidate) return;
    for (size_t i = 0; i < slots_.size(); ++i) {
        // An instrument with no bar is skipped; its positions stay open until the close-out.
        if (!slots_[i].last_bar) continue;
        const LastBar last = *slots_[i].last_bar;
        // Each instrument's start is recorded, so book_exits tallies only its own liquidation
        // exits. They are Kept because the events go back to the caller.
        const size_t from = events.size();
        with_lent(i, Loan::pool(), [&](EngineState& st) {
            for (CloseOutcome& c : liquidate_all(st, last.idx, last.bar))
                events.push_back(KernelEvent::exited(last.idx, std::move(c.trade)));
        });
        book_exits(i, events, from, EventsAfter::Kept);
    }
}

// ---------------------------------------------------------------------------------------------
// The end.

void SharedAccount::close_out_one(size_t i, Lending lending, const std::optional<LastBar>& last) {
    with_lent(i, Loan::for_closing(lending), [&](EngineState& st) {
        // A marked instrument closes everything at its last bar's index, time and close.
        if (last) {
            for (TradeRecord& t : close_all_at_end(st, last->idx, last->bar.ts, last->bar.close)) book(i, std::move(t));
            return;
        }
        // Nothing has marked it (a position adopted before any bar of its own): it closes where
        // it was paid for.
        const CloseOutTerms at_end{ExitReason::EndOfData, false, 0.0};
        // Each open position is closed at its own entry time and price, with exit index 0.
        for (uint64_t id : OpenPositionIds(st.ledger)) {
            const OpenPosition& p = *st.ledger.find(id);
            const int64_t entry_time = p.entry_time;
            const double entry_price = p.entry_price;
            if (auto t = close_out_position(st, id, 0, entry_time, entry_price, 0.0, at_end)) book(i, std::move(*t));
        }
    });
}

PortfolioResult SharedAccount::finish(const RunConfig& config, std::span<const int64_t> timestamps,
                                      RefusedEntries refused) && {
    PortfolioResult r;
    r.per_instrument.reserve(slots_.size());
    for (const InstrumentSlot& slot : slots_) {
        // Under RefusedEntries::Kernel the count is the kernel state's own rejections; otherwise
        // it is the slot's refused_entries. Either count also adds to the portfolio total.
        const uint64_t refusals = refused == RefusedEntries::Kernel ? slot.state.rejected_entries : slot.refused_entries;
        r.per_instrument.push_back(InstrumentSummary{slot.symbol(), slot.closed_trades, slot.closed_pnl, refusals});
        r.rejected_entries += refusals;
    }
    r.halted = halted();
    r.halted_at = halted_at_;
    // The result is finished with no order views; the recorder is moved from, so this account is
    // spent.
    r.result = std::move(recorder_).finish(config, timestamps, {});
    return r;
}

}  // namespace tw

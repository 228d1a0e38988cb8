// The shared-capital account of the portfolio runner (driven over its bar grid) and the portfolio
// session (driven over its merged feed): one cash pool, and in a margin account one pool of locked
// margin, funding one kernel state per instrument. Every kernel call that can move an instrument's
// cash or margin runs inside a scoped loan (`with_lent`), one loan at a time, which takes the lent
// cash back on every path; while it is out, the pool and the count of what is open are refused to
// readers (they are settled only when it comes back). The account's own writes that move no cash
// run without a loan (see `slot`). It replaces positions' locked margin keeping the pool's total
// their sum, books the trades each instrument closes, counts what is open for the max-positions
// gates, marks the portfolio equity through one tracker whose drawdown halt it hands to every
// instrument, tests the portfolio margin call, closes what is still open at the end and assembles
// the `PortfolioResult`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/equity.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/result.hpp"
#include "portfolio/state.hpp"
#include "run/session_core.hpp"
#include "run/setup.hpp"

namespace tw {

// The shared account's money. In a margin account the cash includes the locked initial margin.
struct CashPool {
    double cash = 0.0;
    double locked = 0.0;  // initial margin locked by every instrument together
};

// One instrument of the account.
struct InstrumentSlot {
    EngineState state;                // its cash holds 0.0 between kernel calls: the pool lends it for each
    std::optional<double> last_mark;  // the price its open positions are marked at; none before the first
    std::optional<LastBar> last_bar;  // the latest bar (or print) a session applied to it
    uint64_t closed_trades = 0;       // trades it closed (its steps, a liquidation, the end)
    double closed_pnl = 0.0;          // their P&L, summed in closing order
    uint64_t refused_entries = 0;     // entries the account's own gate refused

    const std::string& symbol() const { return state.ledger.symbol; }
};

// Which refusals an instrument's summary row counts.
enum class RefusedEntries : uint8_t {
    Kernel,   // the kernel's count: the session leaves its entries to the kernel's gates
    Account,  // the account's gate: the runner refuses entries before stepping them (the kernel's gates stay off)
};

// What the account lends an instrument for the end-of-data close-out.
enum class Lending : uint8_t {
    Pool,     // the pool's free cash, as around every kernel call of the session
    Nothing,  // no cash, as around the runner's steps that cannot open: the pool gains exactly the proceeds
};

// What the account lends an instrument around one call on its kernel state.
class Loan {
public:
    // The pool: all the cash in a cash account; in a margin account the cash less the margin the
    // other instruments have locked. `open_count` (positions open across the portfolio) is set
    // for the kernel's max-positions gates when given.
    static Loan pool(std::optional<uint64_t> open_count = std::nullopt) { return Loan(Kind::Pool, 0.0, open_count); }
    // Exactly `cash` (the runner: an entry's allotment).
    static Loan allotment(double cash) { return Loan(Kind::Allotment, cash, std::nullopt); }
    // No cash: a call that can only close, or one that moves no money at all (an order placed, a
    // deferred entry dropped). What it brings back is taken in; if it brings back nothing, the pool
    // keeps its exact bits (-0.0 + 0.0 would be +0.0, inf - inf NaN).
    static Loan nothing() { return Loan(Kind::Nothing, 0.0, std::nullopt); }
    // The pool or nothing, for a call that can only close.
    static Loan for_closing(Lending lending) { return lending == Lending::Pool ? pool() : nothing(); }

private:
    friend class SharedAccount;
    enum class Kind : uint8_t { Pool, Allotment, Nothing };
    Loan(Kind kind, double cash, std::optional<uint64_t> open_count) : kind_(kind), cash_(cash), open_count_(open_count) {}

    Kind kind_;
    double cash_;
    std::optional<uint64_t> open_count_;
};

// Instrument indices, walked in index order: the instruments in position.
class InstrumentSet {
public:
    bool contains(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
    void insert(size_t i) {
        if (contains(i)) return;
        words_[i / 64] |= uint64_t{1} << (i % 64);
        ++count_;
    }
    void erase(size_t i) {
        if (!contains(i)) return;
        words_[i / 64] &= ~(uint64_t{1} << (i % 64));
        --count_;
    }
    // Room for indices below n.
    void grow(size_t n) {
        if (words_.size() * 64 < n) words_.resize((n + 63) / 64, 0);
    }
    size_t size() const { return count_; }
    // Calls f(i) for every member in index order; f may erase the member it is given.
    template <class F>
    void for_each(F&& f) const {
        if (count_ == 0) return;
        for (size_t w = 0; w < words_.size(); ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        }
    }

private:
    std::vector<uint64_t> words_;
    size_t count_ = 0;
};

class SharedAccount {
public:
    SharedAccount() = default;
    // The pool at the configuration's initial capital; the tracker's peak there, with the
    // settings' drawdown limit.
    SharedAccount(const EngineSettings& settings, AccountKind kind, DrawdownCurve drawdown);

    // ---- Instruments.

    // Adds an instrument's kernel state (built pooled: no cash; not halted); returns its index. A margin call
    // halts every instrument, one added later too; so does a drawdown halt. Refused while a loan
    // is out: the lent state may move in memory.
    size_t add(EngineState&& state);
    // Room for `instruments` instruments (a run that knows how many it adds).
    void reserve(size_t instruments) {
        slots_.reserve(instruments);
        in_position_.grow(instruments);
    }
    size_t size() const { return slots_.size(); }
    // An instrument's state is read here. A kernel call that can spend, receive, lock or release
    // changes it inside `with_lent`. The account's own writes need no loan, since none moves cash:
    // `add` (the new state holds no cash), the halt flags (`hand_over_halt`, `call_margin`),
    // `relock` (it moves the pool's locked total by the same changes it makes to the states) and
    // `mark_only_step` (watermarks, trailing stops, the tick flag and the ATR only).
    const InstrumentSlot& slot(size_t i) const { return slots_[i]; }
    const std::vector<InstrumentSlot>& slots() const { return slots_; }
    AccountKind kind() const { return kind_; }
    // The pool; refused while a loan is out (the lent instrument's spending is not in it yet).
    const CashPool& pool() const {
        require_no_loan("pool");
        return pool_;
    }
    // What can fund a new position: the pool's cash less the margin locked (all of it in a cash
    // account, which locks none). Refused while a loan is out.
    double free_capital() const {
        require_no_loan("free_capital");
        return pool_.cash - pool_.locked;
    }

    // ---- The one way to change an instrument's kernel state.

    // Lends instrument i what `loan` names, runs `body(state)` on its kernel state and takes back
    // what the body spent, received, locked and released, also when the body throws; the
    // instrument then holds no cash and no portfolio count, and is noted in position or not.
    // Returns what the body returns. One loan at a time: a loan taken while another is out is
    // refused (InvariantFailure): another instrument would be lent cash the first one holds, and
    // the same one lent again would have its cash overwritten and its spending lost.
    template <class Body>
    decltype(auto) with_lent(size_t i, const Loan& loan, Body&& body);
    // The kernel's mark-only step on instrument i, for a step `step_is_mark_only` allows: it
    // changes nothing but the positions' watermarks and trailing stops, the tick flag and the
    // ATR, never cash or margin, so it runs without a loan (the runner takes one per held
    // instrument per bar).
    void mark_only_step(size_t i, const BarInput& bar, const StepIntents& intents, bool tick) {
        tw::mark_only_step(slots_[i].state, bar, intents, tick);
    }

    // ---- Locked margin.

    // Replaces the initial margin locked for open positions: `replace(relock)` calls
    // `relock(i, position_id, amount)` for each position to change; a position with nothing
    // locked keeps nothing. The pool's locked total then moves by the changes summed in call
    // order, added once rather than one rounding per position. Refused while a loan is out (the
    // take-back would count a lent instrument's change a second time).
    template <class Replace>
    void relock(Replace&& replace);

    // ---- What is open.

    // The instruments in position; refused while a loan is out (the lent one is noted when it
    // comes back).
    const InstrumentSet& in_position() const {
        require_no_loan("in_position");
        return in_position_;
    }
    // Positions open across the instruments: the count the max-positions gates hold. Refused
    // while a loan is out.
    uint64_t open_positions() const;

    // ---- Trades and refusals, counted for the instrument that made them.

    void book(size_t i, TradeRecord&& trade);
    void book_exits(size_t i, std::vector<KernelEvent>& events, size_t from, EventsAfter after);
    void refuse_entry(size_t i) { slots_[i].refused_entries += 1; }

    // ---- The mark.

    // A session's bar or print applied to instrument i: its last mark and last bar.
    void set_last_bar(size_t i, uint64_t idx, const BarInput& bar) {
        slots_[i].last_mark = bar.close;
        slots_[i].last_bar = LastBar{idx, bar};
    }
    // The portfolio equity: the pool's cash plus every open position valued through the ledger's
    // rule (a cash-account short as collateral) at `price_of(i, position)`, instrument by
    // instrument in index order. Refused while a loan is out.
    template <class PriceOf>
    double equity(PriceOf&& price_of) const;
    // The same at each instrument's last mark, or at a position's own entry price while its
    // instrument has none (an adopted position before its first bar is worth what was paid).
    double equity() const {
        return equity([this](size_t i, const OpenPosition& p) {
            const std::optional<double>& mark = slots_[i].last_mark;
            return mark ? *mark : p.entry_price;
        });
    }
    // One sample of the equity through the tracker, into the curves (with its time, for a session).
    [[gnu::always_inline]] EquityMark record(double equity) { return recorder_.record(equity); }
    [[gnu::always_inline]] EquityMark record(double equity, int64_t ts) { return recorder_.record(equity, ts); }
    // The tracker's halt, decided by the sample `m`: the first one latches the account's halt at
    // `at` and sets every instrument's drawdown flag (their kernels then refuse entries).
    void hand_over_halt(const EquityMark& m, uint64_t at) {
        if (m.halted && !drawdown_handed_) [[unlikely]] halt_every_instrument(at);
    }
    double peak() const { return recorder_.tracker().peak(); }
    // Room for `samples` samples (the runner knows its length), or ahead of the next (a session).
    void reserve_samples(size_t samples) { recorder_.reserve(samples); }
    void reserve_samples_ahead() { recorder_.reserve_ahead(); }
    const SessionRecorder& recorder() const { return recorder_; }

    // ---- Halts.

    // A margin call: the latch, and every instrument's margin-call flag, later ones' too.
    void call_margin(uint64_t at);
    // Whether the account has halted: its latch. Only the account halts its instruments (a margin
    // call, or the drawdown halt it hands over), and each of those sets the latch.
    bool halted() const { return halt_latch_; }
    std::optional<uint64_t> halted_at() const { return halted_at_; }
    // The portfolio margin call of a margin account: when the maintenance margin of every marked
    // instrument exceeds `equity`, a margin call at `at` with its event (step index `idx`), and
    // with `liquidate` every instrument with a last bar closed at that bar, its trades booked and
    // its events appended.
    void margin_call_check(uint64_t idx, uint64_t at, double equity, bool liquidate, std::vector<KernelEvent>& events);

    // ---- The end.

    // Closes every open position with reason EndOfData, instrument by instrument in index order:
    // at `last_bar_of(i)` (an optional `LastBar`), or without one each position at its own entry
    // price (exit index 0, exit time its entry time). The last equity sample then becomes the pool
    // cash. Refused while a loan is out.
    template <class LastBarOf>
    void close_out_at_end(Lending lending, LastBarOf&& last_bar_of) {
        require_no_loan("close_out_at_end");
        in_position_.for_each([&](size_t i) { close_out_one(i, lending, last_bar_of(i)); });
        recorder_.restate_last(pool_.cash);
    }
    // The metrics over the curves, the trades and `timestamps`, one summary row per instrument,
    // the refusals, the halt.
    PortfolioResult finish(const RunConfig& config, std::span<const int64_t> timestamps, RefusedEntries refused) &&;

private:
    // What a lent instrument started from: the cash it was lent and the margin it had locked.
    struct Lent {
        double cash = 0.0;
        double locked = 0.0;
        bool nothing = false;  // a loan of nothing: only a change comes back
    };
    // Takes the loan back when the body is done or throws.
    struct TakeBack {
        SharedAccount& account;
        size_t i;
        Lent lent;
        ~TakeBack() { account.take_back(i, lent); }
    };
    Lent lend(size_t i, const Loan& loan);
    void take_back(size_t i, const Lent& lent) noexcept;

    // No instrument is on loan.
    static constexpr size_t kNoLoan = SIZE_MAX;
    // Refuses `call` while a loan is out: one compare on the paths that pay for it on every bar.
    void require_no_loan(const char* call) const { TW_REQUIRE(on_loan_ == kNoLoan, loan_out(call)); }
    [[gnu::cold]] std::string loan_out(const char* call) const;

    // The halt latch: set once, at `at`, by a margin call or the first drawdown halt.
    void latch_halt(uint64_t at);
    void halt_every_instrument(uint64_t at);
    void close_out_one(size_t i, Lending lending, const std::optional<LastBar>& last);

    AccountKind kind_;
    CashPool pool_;
    std::vector<InstrumentSlot> slots_;
    InstrumentSet in_position_;
    size_t on_loan_ = kNoLoan;         // the instrument lent now, between lend and take-back
    SessionRecorder recorder_;
    bool halt_latch_ = false;          // a margin call or the first drawdown halt; never cleared
    std::optional<uint64_t> halted_at_;
    bool margin_called_ = false;       // every instrument's margin-call flag is set, later ones' too
    bool drawdown_handed_ = false;     // the tracker's halt has reached every instrument
};

// The loan around one kernel call and the mark, inline: a session pays for them on every step, the
// runner marks on every bar.

inline SharedAccount::Lent SharedAccount::lend(size_t i, const Loan& loan) {
    EngineState& st = slots_[i].state;
    Lent lent;
    if (kind_.is_margin()) lent.locked = locked_margin_total(st);
    if (loan.kind_ == Loan::Kind::Pool) {
        lent.cash = kind_.is_margin() ? pool_.cash - (pool_.locked - lent.locked) : pool_.cash;
    } else {
        lent.cash = loan.cash_;
        lent.nothing = loan.kind_ == Loan::Kind::Nothing;
    }
    st.cash = lent.cash;
    if (loan.open_count_) st.portfolio_open_count = loan.open_count_;
    on_loan_ = i;
    return lent;
}

inline void SharedAccount::take_back(size_t i, const Lent& lent) noexcept {
    on_loan_ = kNoLoan;
    EngineState& st = slots_[i].state;
    const double locked = kind_.is_margin() ? locked_margin_total(st) : 0.0;
    if (!lent.nothing || st.cash != lent.cash) pool_.cash += st.cash - lent.cash;
    if (!lent.nothing || locked != lent.locked) pool_.locked += locked - lent.locked;
    st.cash = 0.0;
    st.portfolio_open_count.reset();
    if (st.ledger.positions.empty()) {
        in_position_.erase(i);
    } else {
        in_position_.insert(i);
    }
}

template <class Body>
decltype(auto) SharedAccount::with_lent(size_t i, const Loan& loan, Body&& body) {
    require_no_loan("with_lent");
    const TakeBack guard{*this, i, lend(i, loan)};
    return body(slots_[i].state);
}

template <class Replace>
void SharedAccount::relock(Replace&& replace) {
    require_no_loan("relock");
    double change = 0.0;
    replace([&](size_t i, uint64_t position_id, double amount) {
        std::map<uint64_t, double>& locked = slots_[i].state.locked_margin;
        const auto it = locked.find(position_id);
        if (it == locked.end()) return;
        change += amount - it->second;
        it->second = amount;
    });
    if (change != 0.0) pool_.locked += change;
}

template <class PriceOf>
double SharedAccount::equity(PriceOf&& price_of) const {
    require_no_loan("equity");
    const bool cash_account = kind_.is_cash();
    double equity = pool_.cash;
    in_position_.for_each([&](size_t i) {
        const EngineState& st = slots_[i].state;
        const double pv = st.ledger.point_value;
        for (const OpenPosition& p : st.ledger.positions)
            equity += position_value(cash_account, p.direction, p.entry_price, p.size, price_of(i, p), pv);
    });
    return equity;
}

}  // namespace tw

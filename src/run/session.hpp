// The portfolio session: many instruments, each with its own kernel state, funded by one shared
// account and stepped one entry at a time over one merged schedule of bars, trades, quotes and
// book snapshots; with its portfolio option margin, position adoption, and finish.
//
// Calling order: `open_portfolio_session`, `add_instrument` per instrument, market data attached
// and sealed (or pushed), then `apply_current` once per schedule entry with order operations on
// the instruments' kernel states in between, then `finish_portfolio_session`. Nothing enforces
// it: instruments may be added after the seal (they are scheduled through pushes only), and
// stepping an unsealed or exhausted schedule does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "data/feed.hpp"
#include "portfolio/result.hpp"
#include "portfolio/state.hpp"
#include "run/session_holder.hpp"
#include "run/setup.hpp"
#include "run/shared_account.hpp"

namespace tw {

struct PortfolioSessionState {
    EngineSettings settings;  // the configuration copy and what every instrument's state is built from
    SharedAccount account;    // the pool, the instruments, the curves, the trades, the halt
    EventFeed feed;
    uint64_t cursor = 0;  // position of the pending entry in the schedule
};

struct PortfolioSession : SessionHolder<PortfolioSessionState> {
    using SessionHolder::SessionHolder;
};

// A live session with the pool at the configuration's initial capital, or the account refusal
// ("account_type must be 'cash' or 'margin', got ...", "leverage must be > 0").
Result<PortfolioSession> open_portfolio_session(const RunConfig& config, std::string_view account_type,
                                                double leverage);

// add_instrument's plain parameters, defaults as member initialisers.
struct AddInstrumentOptions {
    std::string symbol;
    int32_t direction = 1;
    std::string oms_type = "netting";
};

// Registers an instrument; returns its index (0, 1, 2, ... in call order). Refusals, in this
// order: the direction ("direction must be 1 or -1"), the position mode, an instrument of kind
// Index ("instrument <quoted symbol> is not tradable"), a finished session. Symbols need not be
// unique. `instrument_config` and `instrument` may be null; both are copied.
Result<uint64_t> add_instrument(PortfolioSession& session, const AddInstrumentOptions& options,
                                const InstrumentConfig* instrument_config, const InstrumentSpec* instrument);

// "session is finished; create a new one" once `finish` has run.
Status<> check_not_finished(const PortfolioSession& session);

// "unknown instrument index <i>" for an index that is not registered.
Status<> check_instrument(const PortfolioSessionState& s, uint64_t instrument);

// ---------------------------------------------------------------------------------------------
// The shared account.

// Portfolio equity: the pool's cash plus every open position valued through the ledger's rule
// (a cash-account short as collateral) at its instrument's last mark, or at its own entry price
// while the instrument has none.
double session_equity(const PortfolioSessionState& s);

// Whether the account has halted: its latch, set by a margin call or the first drawdown halt.
bool session_halted(const PortfolioSessionState& s);

// ---------------------------------------------------------------------------------------------
// Market data. Each refuses in this order: its own inputs, a finished session, an unknown
// instrument, then (for the attaches) a sealed session ("session is sealed; use push_bar,
// push_tick or push_depth"); a refusal changes nothing.

Status<> set_bars(PortfolioSession& session, uint64_t instrument, const BarColumns& columns);
// The columns are assembled (and their lengths checked) by the caller.
Status<> set_ticks(PortfolioSession& session, uint64_t instrument, TickColumns&& columns);
Status<> set_depth(PortfolioSession& session, uint64_t instrument, std::vector<DepthBook>&& snapshots);
Status<> seal(PortfolioSession& session);
Status<> push_bar(PortfolioSession& session, uint64_t instrument, const OhlcvBar& bar);
// Returns how many entries the row appended (0, 1 or 2).
Result<int> push_tick(PortfolioSession& session, uint64_t instrument, int64_t ts, double ltp, double bid, double ask,
                      double buy_qty_delta, double sell_qty_delta, double ltq, double bid_qty, double ask_qty,
                      double oi);
Status<> push_depth(PortfolioSession& session, uint64_t instrument, const DepthBook& snapshot);

// The pending entry, none at the end of the schedule.
const ScheduleEntry* pending_entry(const PortfolioSessionState& s);

// ---------------------------------------------------------------------------------------------
// Stepping.

// Applies the quote of a quote entry to an instrument's depth view (one level a side at most, a
// size that is not a positive finite number shown as NaN) and, under the queue fill model, moves
// resting orders up their queue: to the front when their limit is better than their side's
// quote, to at most the displayed size when at it.
void refresh_queue_from_quote(EngineState& state, int64_t ts, const EventPayload& quote);

// Applies the pending entry to its instrument and advances the cursor; returns the step's events
// (the kernel's, then a portfolio margin call, then the liquidation's). Nothing at the end of the
// schedule. A bar or trade entry samples the portfolio equity and runs the portfolio margin and
// drawdown checks; quote and book entries ignore the intents and sample nothing.
std::vector<KernelEvent> apply_current(PortfolioSessionState& s, const StepIntents& intents);

// Recomputes the margin of sold options as a portfolio (margin accounts; nothing in a cash
// account): the open positions of option instruments with a span or exposure rate are gathered
// into (underlying, expiry) groups; per group with a short, a scenario test decides whether the
// shorts are covered, the requirement (span charge or worst loss, exposure, less the net premium)
// is split over the short positions by weight (run/option_margin.hpp), and each share replaces
// that position's locked margin; the pool's locked margin moves by the same total.
void portfolio_margin(PortfolioSessionState& s);

// Seeds a position the account already holds (long, at `price` average cost, no order, fill, fee
// or trade); returns its position id. Refusals, in this order: a finished session, an unknown
// instrument, an equity sample already taken ("adopt_position must be called before the first
// applied event"), a price or size that is not a positive finite number, a margin account whose
// initial margin rate is below 1, a netting instrument with an open position.
Result<uint64_t> adopt_position(PortfolioSession& session, uint64_t instrument, int64_t ts, double price,
                                double size);

// Finishes the session ("session is already finished" when it was): every instrument's open
// positions close with reason EndOfData, at its last bar's close (index and time), or, for an
// instrument without a bar, each at its own entry price (exit index 0, exit time its entry time);
// the last equity sample becomes the pool cash; the metrics, and a row per instrument with the
// trades it closed. The session is finished from the start, whatever happens next.
Result<PortfolioResult> finish_portfolio_session(PortfolioSession& session);

// ---------------------------------------------------------------------------------------------
// Orders.

// The step index an order submitted now carries: as given while the pending entry belongs to
// this instrument, else the local_idx of its last bar, 0 without one.
uint64_t effective_submission_index(const PortfolioSessionState& s, uint64_t instrument, uint64_t submitted_idx);

}  // namespace tw

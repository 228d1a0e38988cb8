// The portfolio session: instruments, market data, stepping, option margin, adoption and finish.
#include "run/session.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/memory.hpp"
#include "core/text.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/metrics.hpp"
#include "run/option_margin.hpp"

namespace tw {

Result<PortfolioSession> open_portfolio_session(const RunConfig& config, std::string_view account_type,
                                                double leverage) {
    // The account type and leverage are the only refusals; the state starts with its settings and
    // an account that holds no instruments.
    TW_ASSIGN_OR_RETURN(auto account, parse_account_type(account_type, leverage));
    PortfolioSessionState s;
    s.settings = runner_engine_settings(config);
    // The session's curve records the tracker's drawdown as it is (see DrawdownCurve).
    s.account = SharedAccount(s.settings, account, DrawdownCurve::AsMarked);
    return PortfolioSession(std::move(s));
}

Result<uint64_t> add_instrument(PortfolioSession& session, const AddInstrumentOptions& o,
                                const InstrumentConfig* instrument_config, const InstrumentSpec* instrument) {
    // The argument checks run before the finished check, so a bad direction or position mode is
    // reported even on a finished session.
    TW_ASSIGN_OR_RETURN(auto direction, check_direction(o.direction, DirectionText::Short));
    TW_ASSIGN_OR_RETURN(auto hedging, parse_word(kOmsTypeWords, o.oms_type));
    if (instrument && !instrument_tradable(*instrument))
        return user_error("instrument " + fmt_quoted(instrument->symbol) + " is not tradable");
    TW_TRY(check_not_finished(session));
    PortfolioSessionState& s = **session.live();
    // The refusal comes before any add, so the account and the feed always grow together.
    if (s.feed.full()) return user_error("too many instruments");

    InstrumentSetup setup;
    setup.symbol = o.symbol;
    setup.direction = direction;
    setup.config = instrument_config;
    setup.spec = instrument;
    setup.account = s.account.kind();
    setup.hedging = hedging;
    setup.pooled = true;
    // The slot index returned by the account is the instrument id that every later call takes.
    const size_t index = s.account.add(init_engine_state(s.settings, setup));
    // The feed entry is added right after the slot, so index i names the same instrument in the
    // account and the feed.
    s.feed.add_instrument();
    return uint64_t{index};
}

Status<> check_not_finished(const PortfolioSession& session) {
    TW_TRY(session.live());
    return {};
}

Status<> check_instrument(const PortfolioSessionState& s, uint64_t instrument) {
    // Ids run from 0 to size-1; with three instruments added, index 3 is refused.
    if (instrument >= s.account.size()) return user_error("unknown instrument index " + std::to_string(instrument));
    return {};
}

// ---------------------------------------------------------------------------------------------
// The shared account.

double session_equity(const PortfolioSessionState& s) { return s.account.equity(); }

bool session_halted(const PortfolioSessionState& s) { return s.account.halted(); }

// ---------------------------------------------------------------------------------------------
// Market data.

namespace {

// The finished check, then the instrument check.
Result<PortfolioSessionState*> live_instrument(PortfolioSession& session, uint64_t instrument) {
    TW_ASSIGN_OR_RETURN(PortfolioSessionState * live, session.live());
    TW_TRY(check_instrument(*live, instrument));
    return live;
}

// The finished and instrument checks of an attach, then its refusal on a sealed session: data
// attached then would never be scheduled.
Result<FeedInstrument*> attach_target(PortfolioSession& session, uint64_t instrument) {
    TW_ASSIGN_OR_RETURN(auto live, live_instrument(session, instrument));
    EventFeed& feed = live->feed;
    // Only attach calls make this check; the push calls go through `live_instrument` alone and are
    // accepted after sealing.
    if (feed.sealed) return user_error("session is sealed; use push_bar, push_tick or push_depth");
    return &feed.instruments[instrument];
}

}  // namespace

Status<> set_bars(PortfolioSession& session, uint64_t instrument, const BarColumns& columns) {
    // The columns are converted before the target checks, so a malformed column set is reported
    // first, and existing bars are replaced only when both steps succeed.
    TW_ASSIGN_OR_RETURN(auto bars, bars_from_columns(columns));
    TW_ASSIGN_OR_RETURN(auto target, attach_target(session, instrument));
    target->bars = std::move(bars);
    return {};
}

Status<> set_ticks(PortfolioSession& session, uint64_t instrument, TickColumns&& columns) {
    TW_ASSIGN_OR_RETURN(auto target, attach_target(session, instrument));
    // A second call replaces the earlier ticks rather than appending to them.
    target->ticks = std::make_unique<TickColumns>(std::move(columns));
    return {};
}

Status<> set_depth(PortfolioSession& session, uint64_t instrument, std::vector<DepthBook>&& snapshots) {
    TW_ASSIGN_OR_RETURN(auto target, attach_target(session, instrument));
    // The pending snapshots are replaced, not appended.
    target->pending_depth = std::move(snapshots);
    return {};
}

Status<> seal(PortfolioSession& session) {
    TW_ASSIGN_OR_RETURN(auto live, session.live());
    // `attach_target` refuses any later attach once `feed.sealed` is set.
    build_event_feed(live->feed);
    return {};
}

Status<> push_bar(PortfolioSession& session, uint64_t instrument, const OhlcvBar& bar) {
    TW_ASSIGN_OR_RETURN(auto live, live_instrument(session, instrument));
    // The narrowing to uint32_t follows `check_instrument`, which already bounded the index by the
    // account size.
    push_bar(live->feed, static_cast<uint32_t>(instrument), bar);
    return {};
}

Result<int> push_tick(PortfolioSession& session, uint64_t instrument, int64_t ts, double ltp, double bid, double ask,
                      double buy_qty_delta, double sell_qty_delta, double ltq, double bid_qty, double ask_qty,
                      double oi) {
    TW_ASSIGN_OR_RETURN(auto live, live_instrument(session, instrument));
    return push_tick_row(live->feed, static_cast<uint32_t>(instrument), ts, ltp, bid, ask, buy_qty_delta,
                         sell_qty_delta, ltq, bid_qty, ask_qty, oi);
}

Status<> push_depth(PortfolioSession& session, uint64_t instrument, const DepthBook& snapshot) {
    TW_ASSIGN_OR_RETURN(auto live, live_instrument(session, instrument));
    push_depth(live->feed, static_cast<uint32_t>(instrument), snapshot);
    return {};
}

const ScheduleEntry* pending_entry(const PortfolioSessionState& s) {
    const auto& schedule = s.feed.schedule;
    // Past the end of the schedule there is no entry, and `apply_current` then returns no events
    // without moving the cursor.
    return s.cursor < schedule.size() ? &schedule[s.cursor] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Stepping.

void refresh_queue_from_quote(EngineState& state, int64_t ts, const EventPayload& quote) {
    // The quote payload holds bid, ask, bid size and ask size, in that order.
    const double bid = quote[0], ask = quote[1];
    const auto shown = [](double size) {
        // A size that is not positive or not finite becomes NaN, which marks it as unknown and
        // skips the queue cap below.
        return size > 0.0 && std::isfinite(size) ? size : std::numeric_limits<double>::quiet_NaN();
    };
    DepthBook& book = state.depth;
    // The book is reset on every quote, so a side whose price is 0 or less is left with no level
    // instead of keeping an older one.
    book = DepthBook{};
    if (bid > 0.0) {
        book.bids[0] = BookLevel{bid, shown(quote[2])};
        book.bid_count = 1;
    }
    if (ask > 0.0) {
        book.asks[0] = BookLevel{ask, shown(quote[3])};
        book.ask_count = 1;
    }
    book.ts = ts;
    // Without the queue fill model, only the book is refreshed.
    if (!state.settings.queue_fill_model) return;
    for (auto& [id, q] : state.queue_positions) {
        const bool buy = q.side == OrderSide::Buy;
        const double price = buy ? bid : ask;
        const double size = shown(buy ? quote[2] : quote[3]);
        const double p = q.limit_price;
        // For example, a buy limit at 101 with the bid at 100 has nothing ahead of it. At an equal
        // price, with queue_ahead 500, consumed 100 and 300 shown, the 400 still ahead is cut to
        // 300, so queue_ahead becomes 400.
        if (price > 0.0 && (buy ? p > price : p < price)) {
            q.queue_ahead = q.consumed;  // better than the quote: nothing is ahead any more
        } else if (p == price && !std::isnan(size) && std::fmax(q.queue_ahead - q.consumed, 0.0) > size) {
            q.queue_ahead = q.consumed + size;  // no more than the quote displays is ahead
        }
    }
}

namespace {

void take_queued_events(EngineState& state, std::vector<KernelEvent>& out) {
    // After a move the source vector's state is unspecified, so the clear leaves it empty for the
    // next events.
    out = std::move(state.queued_events);
    state.queued_events.clear();
}

// One schedule entry applied to its instrument's kernel state; a bar or a print is also written to
// `bar`, the price it marks at.
std::vector<KernelEvent> step_entry(const EventFeed& feed, const ScheduleEntry& entry, const StepIntents& intents,
                                    EngineState& st, BarInput& bar) {
    std::vector<KernelEvent> events;
    switch (entry.kind) {
        case ScheduleKind::Bar: {
            const EventPayload& p = entry.payload;
            bar = BarInput{entry.ts, p[0], p[1], p[2], p[3], p[4]};
            events = step_or_mark(st, entry.local_idx, bar, intents, false);
            break;
        }
        case ScheduleKind::Trade:
            bar = trade_print_bar(entry.ts, entry.payload[0], entry.payload[1]);
            events = step_or_mark(st, entry.local_idx, bar, intents, true);
            break;
        // Quote and book entries do not step the engine; they only hand over its queued events and
        // leave `bar` untouched.
        case ScheduleKind::Quote:
            refresh_queue_from_quote(st, entry.ts, entry.payload);
            take_queued_events(st, events);
            break;
        case ScheduleKind::Book:
            // A book entry whose position yields no snapshot changes nothing and returns no
            // events.
            if (const DepthBook* book = feed.depth_at(book_position(entry.payload))) {
                st.depth = *book;
                take_queued_events(st, events);
            }
            break;
    }
    return events;
}

}  // namespace

std::vector<KernelEvent> apply_current(PortfolioSessionState& s, const StepIntents& intents) {
    const ScheduleEntry* pending = pending_entry(s);
    if (!pending) return {};
    const ScheduleEntry entry = *pending;
    const size_t i = entry.instrument;
    SharedAccount& account = s.account;

    std::optional<uint64_t> open_count;
    // The open-position count is taken over the whole account, and only when this instrument sets
    // a position limit.
    if (account.slot(i).state.max_positions) open_count = account.open_positions();
    BarInput bar;
    std::vector<KernelEvent> events = account.with_lent(
        i, Loan::pool(open_count), [&](EngineState& st) { return step_entry(s.feed, entry, intents, st, bar); });
    // In a margin account the option margin is recomputed after every entry, before any margin
    // call is handled.
    if (account.kind().is_margin()) portfolio_margin(s);

    for (const KernelEvent& e : events) {
        if (e.kind != KernelEventKind::MarginCall) continue;
        // Only the first MarginCall event is acted on; the break makes at most one call per entry.
        account.call_margin(s.cursor);
        break;
    }
    account.book_exits(i, events, 0, EventsAfter::Kept);

    // Only bar and trade entries carry a price, so only they set the last bar and add an equity
    // sample.
    if (entry.kind == ScheduleKind::Bar || entry.kind == ScheduleKind::Trade) {
        account.set_last_bar(i, entry.local_idx, bar);
        const double equity = account.equity();
        account.reserve_samples_ahead();
        const EquityMark m = account.record(equity, entry.ts);
        // The margin check is skipped once the account has halted.
        if (account.kind().is_margin() && !account.halted())
            account.margin_call_check(entry.local_idx, s.cursor, equity, s.settings.config.liquidate_on_margin_call,
                                      events);
        account.hand_over_halt(m, s.cursor);
    }
    // The cursor advances for every entry kind, including a book entry that had no snapshot.
    s.cursor += 1;
    return events;
}

// ---------------------------------------------------------------------------------------------
// Portfolio option margin.

void portfolio_margin(PortfolioSessionState& s) {
    // `adopt_position` calls this whatever the account kind, so this guard is what makes it do
    // nothing for a cash account.
    if (s.account.kind().is_cash()) return;
    OptionGroups groups;
    const std::vector<InstrumentSlot>& slots = s.account.slots();
    for (size_t i = 0; i < slots.size(); ++i) {
        const EngineState& st = slots[i].state;
        if (!st.instrument || st.ledger.positions.empty()) continue;
        const InstrumentSpec& spec = *st.instrument;
        const auto* option = spec.kind.get_if<InstrumentKind::Option>();
        // An option whose span plus exposure rate is not above 0 (NaN included) is left out, so
        // its positions keep the margin they already lock.
        if (!option || !(spec.span_pct + spec.exposure_pct > 0.0)) continue;
        // The group is created on first use, and the slot index is recorded as each row's
        // instrument.
        std::vector<OptionRow>& rows = groups[option_group_key(spec, *option)];
        const double multiplier = contract_multiplier(st);
        for (const OpenPosition& p : st.ledger.positions) {
            rows.push_back(OptionRow{p.position_id, i, option->strike, p.size, p.entry_price, multiplier,
                                     spec.span_pct, spec.exposure_pct, p.direction, option->right});
        }
    }
    const std::vector<OptionMarginShare> shares = option_margin_shares(groups);
    // Shares are relocked in the order that `option_margin_shares` lists them: by group key, then
    // by row.
    s.account.relock([&](auto relock) {
        for (const OptionMarginShare& share : shares) relock(share.instrument, share.position_id, share.amount);
    });
}

// ---------------------------------------------------------------------------------------------
// Position adoption.

namespace {

// The adoption itself, once the session and instrument checks passed and the pool is lent.
Result<uint64_t> adopt_into(EngineState& st, int64_t ts, double price, double size) {
    // Infinity would pass "> 0" and turn the pool into -inf.
    if (!(price > 0.0 && size > 0.0 && std::isfinite(price) && std::isfinite(size)))
        return user_error("adopt_position needs positive price and size (got size " + fmt_plain(size) + " @ " +
                          fmt_plain(price) + ")");
    // A cash account pays in full, so it keeps a rate of 1.0 without reading the margin rate.
    double rate = 1.0;
    if (st.account.is_margin()) {
        rate = initial_margin_rate(st);
        // For example, an initial margin rate of 0.2 is refused, while a rate of 1.0 is accepted.
        if (rate < 1.0)
            return user_error("adopt_position requires a cash or fully funded account (initial margin rate " +
                              fmt_plain(rate) +
                              " < 1.0); posted margin on a broker-held position is not derivable under leverage");
    }
    // A netting ledger takes an adoption only while it is empty; a hedging ledger adds the
    // adoption next to open positions.
    if (!st.ledger.hedging && !st.ledger.positions.empty())
        return user_error("ledger refused adoption: a position is already open");

    OpenPosition p;
    p.entry_idx = 0;
    p.entry_time = ts;
    p.entry_price = price;
    p.size = size;
    p.high_watermark = price;
    p.low_watermark = price;
    p.entry_fees = 0.0;
    // An adopted position is always long, with no fees and its watermarks at the entry price.
    p.direction = 1;
    p.position_id = st.ledger.next_position_id++;
    const uint64_t id = p.position_id;
    st.ledger.positions.push_back(std::move(p));
    const double notional = price * size * contract_multiplier(st);
    // For example, price 100, size 10 and multiplier 1 give a notional of 1000: a margin account
    // at rate 1.0 locks 1000, and a cash account's cash falls by 1000.
    if (st.account.is_margin()) {
        st.locked_margin[id] = rate * notional;
    } else {
        st.cash -= notional;
    }
    return id;
}

}  // namespace

Result<uint64_t> adopt_position(PortfolioSession& session, uint64_t instrument, int64_t ts, double price,
                                double size) {
    TW_ASSIGN_OR_RETURN(PortfolioSessionState * live, live_instrument(session, instrument));
    PortfolioSessionState& s = *live;
    // Adoption is refused once the recorder holds anything; samples are recorded only when a bar
    // or trade entry is applied.
    if (!s.account.recorder().empty())
        return user_error("adopt_position must be called before the first applied event");
    Result<uint64_t> adopted =
        s.account.with_lent(instrument, Loan::pool(), [&](EngineState& st) { return adopt_into(st, ts, price, size); });
    // This runs even when the adoption was refused, and it returns at once for a cash account.
    portfolio_margin(s);
    return adopted;
}

// ---------------------------------------------------------------------------------------------
// Finish.

Result<PortfolioResult> finish_portfolio_session(PortfolioSession& session) {
    TW_ASSIGN_OR_RETURN(PortfolioSessionState s, session.take());

    SharedAccount& account = s.account;
    // Each instrument is closed out at its own last stepped bar, which stays empty for an
    // instrument that was never stepped.
    account.close_out_at_end(Lending::Pool, [&](size_t i) { return account.slot(i).last_bar; });
    const std::span<const int64_t> timestamps = account.recorder().timestamps();
    return std::move(account).finish(s.settings.config, timestamps, RefusedEntries::Kernel);
}

// ---------------------------------------------------------------------------------------------
// Orders.

uint64_t effective_submission_index(const PortfolioSessionState& s, uint64_t instrument, uint64_t submitted_idx) {
    // An order on the instrument whose entry comes next keeps its submitted index. Any other order
    // takes that instrument's last stepped bar index, or 0 if it has none; for example, an order
    // on instrument 0 whose last bar was 7, while the pending entry belongs to instrument 2, gets
    // index 7.
    const ScheduleEntry* pending = pending_entry(s);
    if (pending && pending->instrument == instrument) return submitted_idx;
    const auto& last = s.account.slot(instrument).last_bar;
    return last ? last->idx : 0;
}

}  // namespace tw

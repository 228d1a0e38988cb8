// The kernel session: its construction, step, finish and account queries.
#include "run/kernel_session.hpp"

#include <utility>

#include "core/memory.hpp"
#include "core/text.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"

namespace tw {

// The engine state is built first because the equity tracker's drawdown limit is read from it; the
// recorder starts with empty curves and its peak at the initial capital.
KernelSessionState new_kernel_session(const EngineSettings& settings, const InstrumentSetup& setup) {
    KernelSessionState st;
    st.engine = init_engine_state(settings, setup);
    st.recorder = SessionRecorder(EquityTracker(settings.config.initial_capital, st.engine.max_drawdown_pct));
    return st;
}

namespace {

// The body of `session_step`, inlined into both entry points: a session's per-bar call is then
// one function.
[[gnu::always_inline]] inline std::vector<KernelEvent> step_and_record(KernelSessionState& state, uint64_t idx,
                                                                       const BarInput& bar,
                                                                       const StepIntents& intents) {
    // Events are folded into trades and order views only when the step produced any, so a quiet
    // bar makes no recorder call here.
    std::vector<KernelEvent> events = step_or_mark(state.engine, idx, bar, intents, false);
    if (!events.empty()) state.recorder.fold_events(state.engine, idx, events, EventsAfter::Kept);
    // Equity is marked at the close only after the events are folded, and the tracker's halted
    // flag from this mark is latched into the engine state.
    latch_drawdown_halt(state.engine, state.recorder.record(equity_at(state.engine, bar.close), bar.ts).halted);
    // The finish close-out reads this; a session that was never stepped keeps it empty.
    state.last_bar = LastBar{idx, bar};
    return events;
}

}  // namespace

std::vector<KernelEvent> session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents) {
    return step_and_record(state, idx, bar, intents);
}

EngineResult finish_kernel_session(KernelSessionState&& state, std::span<const int64_t> timestamps,
                                   std::optional<CurvePass> first_pass) {
    EngineState& engine = state.engine;
    // Nothing is closed when no bar was ever stepped, because there is no last close to close at.
    if (!engine.ledger.positions.empty() && state.last_bar) {
        const LastBar& last = *state.last_bar;
        for (TradeRecord& t : close_all_at_end(engine, last.idx, last.bar.ts, last.bar.close))
            state.recorder.add_trade(std::move(t));
    }
    // Orders are listed only after the close-out, so the list reflects the engine state that the
    // close-out left.
    std::vector<OrderView> orders = state.recorder.order_list(engine);
    return std::move(state.recorder).finish(engine.settings, timestamps, std::move(orders), std::move(first_pass));
}

EngineResult session_finish(KernelSessionState&& state) {
    // The metrics read the recorder's own timestamp series through this view rather than a copy.
    const std::span<const int64_t> timestamps = state.recorder.timestamps();
    return finish_kernel_session(std::move(state), timestamps, std::nullopt);
}

Result<KernelSession> open_kernel_session(const RunConfig& config, const InstrumentConfig* instrument_config,
                                          const InstrumentSpec* instrument, const KernelSessionOptions& options) {
    // Each check returns its refusal at once, so only the first failure is reported and nothing is
    // built until every check has passed.
    TW_ASSIGN_OR_RETURN(auto direction, check_direction(options.direction));
    TW_ASSIGN_OR_RETURN(auto hedging, parse_word(kOmsTypeWords, options.oms_type));
    TW_ASSIGN_OR_RETURN(auto account, parse_account_type(options.account_type, options.leverage));
    // A null instrument skips the tradability check.
    if (instrument && !instrument_tradable(*instrument))
        return user_error("instrument " + fmt_quoted(instrument->symbol) + " is not tradable (kind=" +
                          fmt_instrument_kind(instrument->kind) + ")");

    InstrumentSetup setup;
    setup.symbol = options.symbol;
    setup.direction = direction;
    setup.config = instrument_config;
    setup.spec = instrument;
    setup.account = account;
    setup.hedging = hedging;
    KernelSessionState state = new_kernel_session(runner_engine_settings(config), setup);
    return KernelSession(std::move(state));
}

std::vector<KernelEvent> kernel_session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                             const StepIntents& intents) {
    // This is the only difference from `session_step`: the series is grown before the step, so the
    // record inside the step does not grow it.
    state.recorder.reserve_ahead();
    return step_and_record(state, idx, bar, intents);
}

double last_marked_equity(const KernelSessionState& state) {
    const std::vector<double>& equity = state.recorder.equity_curve();
    return equity.empty() ? state.engine.settings.initial_capital : equity.back();
}

double free_capital(const EngineState& state) {
    // For example, cash of 10000 with 2500 locked leaves 7500 in a margin account, but a cash
    // account returns all 10000.
    if (state.account.is_cash()) return state.cash;
    return state.cash - locked_margin_total(state);
}

}  // namespace tw

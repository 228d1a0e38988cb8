/*
 * Opens one instrument's kernel session, then wraps the per-bar step and two account queries.
 * Opening checks the direction, the position-mode word and the account type with its leverage, in
 * that order, and each returns its error at once on failure. It then refuses an instrument that is
 * not tradable before building the setup and the state from the run config's engine settings. Each
 * step calls reserve_ahead on the equity curve and timestamps before handing over to session_step.
 */
#include "portfolio/kernel_session.hpp"

#include <utility>

#include "core/memory.hpp"
#include "core/text.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"

namespace tw {

Result<KernelSession> open_kernel_session(const RunConfig& config, const InstrumentConfig* instrument_config,
                                          const InstrumentSpec* instrument, const KernelSessionOptions& options) {
    TW_ASSIGN_OR_RETURN(auto direction, check_direction(options.direction));
    TW_ASSIGN_OR_RETURN(auto hedging, parse_word(kOmsTypeWords, options.oms_type));
    TW_ASSIGN_OR_RETURN(auto account, parse_account_type(options.account_type, options.leverage));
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
    reserve_ahead(state.equity_curve, state.timestamps);
    return session_step(state, idx, bar, intents);
}

double session_equity(const KernelSessionState& state) {
    // Before the first step the equity curve is empty, so the initial capital is returned.
    return state.equity_curve.empty() ? state.settings.initial_capital : state.equity_curve.back();
}

double free_capital(const EngineState& state) {
    if (state.account.is_cash()) return state.cash;
    return state.cash - locked_margin_total(state);
}

}  // namespace tw

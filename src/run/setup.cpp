// Run settings, the direction and ATR-period rules, and the one way to build a kernel state.
#include "run/setup.hpp"

#include <string>
#include <utility>

#include "portfolio/engine.hpp"

namespace tw {

SlippageModel runner_slippage(const RunConfig& config) {
    // Both conditions must hold. A rate of 0.002 with apply_slippage false gives none, and so does
    // a rate of 0 with it true.
    if (config.apply_slippage && config.slippage > 0.0) return SlippageModel::proportional(config.slippage);
    return SlippageModel::none();
}

PriceBasis runner_price_basis(const RunConfig& config) {
    // The effective fill timing is used, not the raw field. Only same_bar_close maps to Close;
    // every other timing maps to Open.
    const FillTiming t = effective_fill_timing(config);
    return t == FillTiming::same_bar_close ? PriceBasis::Close : PriceBasis::Open;
}

EngineSettings runner_engine_settings(RunConfig config) {
    EngineSettings s;
    s.slippage = runner_slippage(config);
    s.fee_model = fee_model_from_config(config);
    s.max_stacked_entries = 1;
    s.accumulate = false;
    s.price_basis = runner_price_basis(config);
    // max_positions 0 is no limit at a gate; the equal-weight runner reads it as 0 slots.
    if (config.max_positions && *config.max_positions != 0) s.max_positions = config.max_positions;
    // A limit of 0 or below stays unset, so the tracker and the kernel gates see no drawdown
    // limit.
    if (config.max_drawdown_pct && *config.max_drawdown_pct > 0.0) s.max_drawdown_pct = config.max_drawdown_pct;
    // The configuration is moved in last, because every field above is derived from it.
    s.config = std::move(config);
    return s;
}

// Only exactly 1 or -1 passes. Under WithValue, 2 is refused as "... got 2".
Result<int8_t> check_direction(int64_t direction, DirectionText text) {
    if (direction == 1) return int8_t{1};
    if (direction == -1) return int8_t{-1};
    if (text == DirectionText::Short) return user_error("direction must be 1 or -1");
    return user_error("direction must be 1 (long) or -1 (short), got " + std::to_string(direction));
}

namespace {

// The stop rule wins when both rules are ATR-based. A stop with period 14 and a target with period
// 20 gives 14.
std::optional<uint64_t> atr_period_of(const StopRule& stop, const TargetRule& target) {
    if (const auto* a = stop.get_if<StopRule::Atr>()) return a->period;
    if (const auto* a = target.get_if<TargetRule::Atr>()) return a->period;
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> resolve_atr_period(const RunConfig* config, const InstrumentConfig* instrument) {
    // With no configuration, both rules stay default-constructed. Each override replaces only its
    // own rule: an instrument with just a target override keeps the configuration's stop.
    StopRule stop;
    TargetRule target;
    if (config) {
        stop = config->stop_rule;
        target = config->target_rule;
    }
    if (instrument && instrument->stop_override) stop = *instrument->stop_override;
    if (instrument && instrument->target_override) target = *instrument->target_override;
    return atr_period_of(stop, target);
}

std::optional<uint64_t> atr_period(const EngineState& state) {
    return atr_period_of(state.stop_rule, state.target_rule);
}

EngineState init_engine_state(const EngineSettings& settings, const InstrumentSetup& setup) {
    const RunConfig& config = settings.config;
    const InstrumentConfig* instrument = setup.config;
    EngineState s;
    s.settings = config;
    s.account = setup.account;
    // Under EntryLimits::Caller the state gets neither limit and leaves these optionals empty.
    if (setup.limits == EntryLimits::Kernel) {
        s.max_positions = settings.max_positions;
        s.max_drawdown_pct = settings.max_drawdown_pct;
    }
    if (instrument) {
        s.alloted_capital = instrument->alloted_capital;
        s.lot_size = instrument->lot_size;
    }
    s.stop_rule = effective_stop_rule(config, instrument);
    s.target_rule = effective_target_rule(config, instrument);
    s.slippage = settings.slippage;
    s.ledger = Ledger{};
    s.ledger.symbol = setup.symbol;
    s.ledger.hedging = setup.hedging;
    s.session_offset_ns = config.session_tz_offset_ns;
    // A negative latency is clamped to 0.
    s.order_latency_ns = config.order_latency_ns > 0 ? config.order_latency_ns : 0;
    s.fee_model = settings.fee_model;
    s.limit_slippage = config.limit_slippage;
    // A pooled state starts with 0 cash; SharedAccount::add refuses any other amount.
    s.cash = setup.pooled ? 0.0 : config.initial_capital;
    s.current_atr = 0.0;
    // Every state built from one configuration starts its fill random draws from the same seed.
    s.fill_rng_state = config.fill_seed;
    s.fill_timing = effective_fill_timing(config);
    s.direction = setup.direction;
    s.price_basis = settings.price_basis;
    // The market definition is attached only after every other field is set; a null spec attaches
    // nothing.
    if (setup.spec) attach_instrument(s, *setup.spec);
    return s;
}

}  // namespace tw

// The per-bar kernel step of one instrument as a list of stages, the test that a step can only
// mark (which fast paths ask instead of re-deciding it), and the services the trading sessions
// need of the kernel around it (account choice, TWAP registration, underlying price, close
// requests).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/state.hpp"

namespace tw {

// "cash" (leverage ignored) or "margin" with leverage > 0; exact, case-sensitive words. A refused
// word is shown quoted with escapes.
Result<AccountKind> parse_account_type(std::string_view text, double leverage);

// The position mode of a session's ledger: true for "hedging" (independent positions), false
// for "netting" (one net position); exact words, a refused one shown quoted with escapes.
extern const EnumWords<bool> kOmsTypeWords;

// Gives a session's state the market definition of its instrument (the caller has refused an
// Index): its lot size when the instrument configuration set none and the instrument's is > 0
// and not 1.0, its `contract_multiplier` as the ledger's point value, and the definition.
void attach_instrument(EngineState& state, InstrumentSpec instrument);

// What the stages of one step share: the step's inputs, what it derives from them, and its
// output. Every stage has the signature `void stage(EngineState&, StepContext&)`.
struct StepContext {
    uint64_t idx;
    const BarInput& bar;
    const StepIntents& intents;
    bool tick;       // a trade print, not a bar
    bool deferring;  // next-bar-open on a bar: signal entries and exits wait for the next bar
    double basis;    // the bar's price at the state's price basis
    std::vector<KernelEvent>& out;
    bool ended = false;  // set by a stage that ends the step: the later stages do not run
};

// Applies one bar (tick = false) or one trade print (tick = true) to the state and returns
// the step's events in their fixed order. Never fails: every refusal is an event.
std::vector<KernelEvent> process_bar(EngineState& state, uint64_t idx, const BarInput& bar,
                                     const StepIntents& intents, bool tick);
// The same, appending the events to `out` (a loop can keep one list for all its steps).
void process_bar_into(EngineState& state, uint64_t idx, const BarInput& bar, const StepIntents& intents,
                      bool tick, std::vector<KernelEvent>& out);

// ---------------------------------------------------------------------------------------------
// Steps that can only mark. Each stage of the step answers for itself whether it is idle, so a
// new stage has to say when it is; a loop that skips steps asks here instead of deciding it.

// True when a step with these intents, on any bar, can only mark: it emits nothing and changes
// nothing but the excursion watermarks of the open positions, the state's tick flag and its
// current ATR (the intents' atr). Reads the intents' entry and exit flags only. A mark-only step
// leaves the state mark-only for the next step with the same flags.
bool step_is_mark_only(const EngineState& state, const StepIntents& intents, bool tick);

// The same for one bar: open positions may carry stops and targets (and a trailing stop) as
// long as the bar reaches none of them. Such a step changes nothing but the watermarks, the
// trailing stops that follow them, the tick flag and the current ATR, and `mark_only_step` does
// exactly that.
bool step_is_mark_only(const EngineState& state, const StepIntents& intents, const BarInput& bar, bool tick);

// The step of a session that pays for it on every bar: one that `step_is_mark_only` allows
// takes `mark_only_step` and emits nothing, any other is `process_bar`.
std::vector<KernelEvent> step_or_mark(EngineState& state, uint64_t idx, const BarInput& bar,
                                      const StepIntents& intents, bool tick);

// What a step that `step_is_mark_only` allows on this bar does: the watermarks widened by the
// bar, each trailing stop moved after them, the tick flag and the intents' ATR set. Equity is
// the caller's to mark, as after any step.
void mark_only_step(EngineState& state, const BarInput& bar, const StepIntents& intents, bool tick);

// The level tests and the trailing stop's move of the step, shared by the step and the loops
// that skip steps. A bar reaches a long's stop when its low is at or below it and its target
// when its high is at or above it; a short's the other way round. A NaN bound reaches nothing.
inline bool stop_reached(bool long_pos, double stop, double high, double low) {
    return long_pos ? low <= stop : high >= stop;
}
inline bool target_reached(bool long_pos, double target, double high, double low) {
    return long_pos ? high >= target : low <= target;
}
// A trailing stop `percent` behind the watermark, moved only in the position's favour.
inline void trail_stop(std::optional<double>& stop, bool long_pos, double percent, double high_watermark,
                       double low_watermark) {
    if (long_pos) {
        const double candidate = (1.0 - percent) * high_watermark;
        if (!stop || candidate > *stop) stop = candidate;
    } else {
        const double candidate = (1.0 + percent) * low_watermark;
        if (!stop || candidate < *stop) stop = candidate;
    }
}

// The two halves of `mark_only_step`, for loops that take a run of such steps without calling it
// on each: the marks of one bar on the open positions (watermarks widened, then each trailing
// stop moved after them), and what the last step of the run leaves in the state (its tick flag
// and its intents' ATR).
inline void mark_positions(EngineState& state, double high, double low) {
    for (OpenPosition& p : state.ledger.positions) widen_excursion(p.high_watermark, p.low_watermark, high, low);
    if (const auto* trailing = state.stop_rule.get_if<StopRule::Trailing>()) {
        for (OpenPosition& p : state.ledger.positions)
            trail_stop(p.stop_price, p.direction > 0, trailing->percent, p.high_watermark, p.low_watermark);
    }
}
inline void end_mark_only_steps(EngineState& state, double atr, bool tick) {
    state.tick_step = tick;
    state.current_atr = atr;
}

// One open position through bars on which the step has nothing to do but its levels (no
// signal, order, schedule or request): a bar that reaches its stop or target needs the full
// step; any other bar only marks. Held by value so that a loop over many bars keeps it in
// registers; `store` writes it back.
class LevelWatch {
public:
    // A watch when the state holds exactly one open position and every stage of a step with
    // these intents is idle on the bars that reach no level; none otherwise.
    static std::optional<LevelWatch> of(const EngineState& state, const StepIntents& intents, bool tick);

    // Whether the bar reaches the stop or the target: it needs the full step, and the watch
    // does not mark it. Both tests at once, against the levels as bounds of the bar's range (a
    // missing level is NaN, which no bound reaches).
    [[gnu::always_inline]] bool reached(double high, double low) const {
        return (low <= below_) | (high >= above_);
    }
    // The marks of a bar that reaches no level: `mark_only_step` for this position.
    [[gnu::always_inline]] void mark(double high, double low) {
        widen_excursion(high_watermark_, low_watermark_, high, low);
        if (trailing_) {
            trail_stop(stop_, long_, percent_, high_watermark_, low_watermark_);
            (long_ ? below_ : above_) = level_or_nan(stop_);
        }
    }
    // Writes the watermarks and the stop back into the position.
    void store(EngineState& state) const;

private:
    static double level_or_nan(const std::optional<double>& level) {
        return level ? *level : std::numeric_limits<double>::quiet_NaN();
    }
    // A long reaches its stop from above (the low) and its target from below (the high); a
    // short the other way round. A present level that is NaN is reached by no bar either, as in
    // the step.
    void set_bounds() {
        below_ = level_or_nan(long_ ? stop_ : target_);
        above_ = level_or_nan(long_ ? target_ : stop_);
    }

    std::optional<double> stop_, target_;
    double below_ = 0.0, above_ = 0.0;
    double high_watermark_ = 0.0, low_watermark_ = 0.0, percent_ = 0.0;
    bool long_ = true, trailing_ = false;
};

// A signal entry at the state's price basis: entered, entry_rejected (a refusal of the
// opening itself) or nothing (the ledger skipped it).
std::optional<KernelEvent> enter_at_basis(EngineState& state, uint64_t idx, const BarInput& bar,
                                          const StepIntents& intents);

// A trade print as the step takes it: all four prices the print price, volume its size.
BarInput trade_print_bar(int64_t ts, double price, double size);

// ---------------------------------------------------------------------------------------------
// Session services.

// Registers a TWAP schedule of market children (gtc) with the next algo id, first due at
// `submitted_ts`, and queues algo_started. Refusals, in this order: the side, slices 0
// ("slices must be >= 1"), interval not > 0 ("interval must be > 0"), total not finite and
// > 0 ("total units must be finite and > 0"). Returns the algo id.
Result<uint64_t> submit_twap(EngineState& state, double total_units, std::string_view side,
                             uint32_t slices, int64_t interval_ns, uint64_t submitted_idx,
                             int64_t submitted_ts, std::string client_id, bool reduce_only);

// Stops a TWAP schedule: the first schedule with that algo id, when still active, becomes
// inactive and each of its working children is canceled (order_canceled queued with `idx`); the
// next step removes it and reports algo_completed. False for an unknown or inactive schedule.
bool cancel_twap(EngineState& state, uint64_t algo_id, uint64_t idx);

// The exit level of an open position that a session may overwrite.
enum class ExitLevel : uint8_t { Stop = 0, Target = 1 };

// Overwrites (or, with no price, clears) the stop or target of the open position with that id,
// refusing an id that names no open position ("unknown position id <id>"); without an id, of the
// earliest open position, doing nothing when flat. The next step reads the new level.
Status<> set_exit_level(EngineState& state, ExitLevel level, std::optional<double> price,
                        std::optional<uint64_t> position_id);

// The underlying price an expiring option settles against; none clears it.
void set_underlying_price(EngineState& state, std::optional<double> price);

// Asks the next step to close one position at the basis price (an unknown id is ignored then).
void request_close(EngineState& state, uint64_t position_id);

}  // namespace tw

// The kernel session: one instrument's kernel state that a caller steps bar by bar, placing
// orders between steps. Its construction rules (direction, position mode, account, instrument)
// and its account queries; the step, the orders and the finish are the kernel's own operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "portfolio/driver.hpp"
#include "portfolio/session_holder.hpp"

namespace tw {

// The constructor's plain parameters, defaults as member initialisers.
struct KernelSessionOptions {
    std::string symbol = "ASSET";
    int32_t direction = 1;
    std::string oms_type = "netting";
    std::string account_type = "cash";
    double leverage = 1.0;
};

struct KernelSession : SessionHolder<KernelSessionState> {
    using SessionHolder::SessionHolder;
};

// A live session, or the first refusal in this order: the direction, the position mode, the
// account and its leverage, an instrument of kind Index (named by its own symbol). The
// configuration is taken as it is; `instrument_config` and `instrument` may be null.
Result<KernelSession> open_kernel_session(const RunConfig& config, const InstrumentConfig* instrument_config,
                                          const InstrumentSpec* instrument, const KernelSessionOptions& options);

// One bar of a session: `session_step`, with the four per-step series grown ahead of it in long
// steps (huge pages advised once they are long), so a step does not pay for faulting in fresh
// pages one by one.
std::vector<KernelEvent> kernel_session_step(KernelSessionState& state, uint64_t idx, const BarInput& bar,
                                             const StepIntents& intents);

// The most recent equity sample; the initial capital before the first step.
double session_equity(const KernelSessionState& state);

// Cash not locked as margin: the cash less the locked-margin map in a margin account, all the
// cash in a cash account.
double free_capital(const EngineState& state);

}  // namespace tw

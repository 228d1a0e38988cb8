// The basket runner: several instruments traded as one collective position. Their flags are
// voted into one entry and one exit signal; an entry buys (or shorts) every instrument at once
// with the cash split by weight, an exit closes them all. No orders, stops or slippage; fills at
// the close, or at the next bar's open under next-bar-open timing.
#pragma once

#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/runner_inputs.hpp"

namespace tw {

// Refusals: instruments with other bar counts than the first, entry flags of another length,
// exit flags of different lengths or of another length than the entries are broken invariants
// (EngineFailure); a timestamps or open array shorter than the bars is a user error, and so is a
// weight of the other sign than a non-zero sum of finite weights (refused before any bar is read:
// the others' shares of the cash would exceed the whole). Of an instrument's settings only
// `lot_size` and `alloted_capital` count.
Result<EngineResult> run_basket(const std::vector<InstrumentInput>& instruments, const RunConfig& config,
                                SyncMode mode, const InstrumentConfigMap* instrument_configs);

}  // namespace tw

// The single-instrument driver: a whole bar series stepped through one kernel session state,
// whole runs of quiet bars marked without their steps. What a run is built from is in setup.hpp;
// the kernel session state is in kernel_session.hpp.
#pragma once

#include "core/config.hpp"
#include "core/result.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"

namespace tw {

// A whole run over arrays of bars and signals. Entries or exits of another length than close
// are broken invariants (EngineFailure); a bar array or the position sizes shorter than close
// are refused as a user error before any step.
Result<EngineResult> run_single_engine(const EngineSettings& settings, const BarArrays& bars,
                                       const SignalInput& signals, const InstrumentConfig* instrument);

}  // namespace tw

// The portfolio runner: many instruments against one shared cash pool. Each instrument keeps its
// own kernel state; the pool lends a state the cash a step may use and takes back what it holds
// after the step. Entries pass portfolio gates first: the cap on instruments in position, the
// allocation rule and the drawdown kill-switch.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/words.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"
#include "strategies/runner_inputs.hpp"

namespace tw {

// How much of the pool one entry may take: EqualWeight divides it across the slots that could
// still open, Full lets each entry take all that is left.
enum class AllocationMode : uint8_t { EqualWeight = 0, Full = 1 };

// "equal_weight" or "full", exact; otherwise
// "unknown allocation '<text>'; expected 'equal_weight' or 'full'".
extern const EnumWords<AllocationMode> kAllocationWords;

// The whole run, its checks in this order: at least one instrument; every close as long as the
// first; the allocation text; entry flags as long as the bars and exit flags as long as the entry
// flags (broken invariants); bar arrays at least as long as the bars.
Result<PortfolioResult> run_portfolio(std::vector<InstrumentInput>&& instruments, const RunConfig& config,
                                      std::string_view allocation, const InstrumentConfigMap* instrument_configs);

}  // namespace tw

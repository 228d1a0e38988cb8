// The multi-strategy runner: several signal sets over one bar series, either voted into one
// entry and one exit signal and run once through the single-instrument engine, or run
// independently on equal shares of the capital and added up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/words.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"

namespace tw {

// Any: one strategy's entry flag; All: every strategy's; Majority and Weighted: more than half
// of them (Weighted counts each strategy once, its weight unread). Independent: one run each.
enum class CombineMode : uint8_t { Any = 0, All = 1, Majority = 2, Independent = 3, Weighted = 4 };

// One signal set: its raw flags (views valid for the call), its name (the symbol of its trades),
// its weight (carried, never read) and its checked direction.
struct StrategyInput {
    ArrayView<uint8_t> entries;
    ArrayView<uint8_t> exits;
    std::string name;
    double weight = 1.0;
    int8_t direction = 1;
};

// "any", "all", "majority", "independent", "weighted", matched exactly; any other text is Any.
extern const EnumWords<CombineMode> kCombineModeWords;

// The whole run. Entry flags of another length than close are a broken invariant; in the
// combined modes an exit array shorter than close is refused ("strategy <k>: exits has ..."),
// the independent runs apply the driver's own checks.
Result<EngineResult> run_multi(const BarArrays& bars, const std::vector<StrategyInput>& strategies,
                               const RunConfig& config, CombineMode mode);

}  // namespace tw

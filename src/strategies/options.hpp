// The options runner: an option bought on its underlying's signals. Fills and marks use the
// option's premium series, the position is sized in lots, at most one is open, and the premium is
// always paid at entry and received at exit. No orders, stops, targets or slippage; the
// underlying's bars give the timestamps and the bar count only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/arrays.hpp"
#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/instrument.hpp"
#include "core/result.hpp"
#include "core/words.hpp"
#include "portfolio/result.hpp"
#include "run/setup.hpp"

namespace tw {

// How many lots an entry buys. Codes: Contracts 0, Percent 1, Notional 2, Risk 3.
struct SizeType {
    struct Contracts {
        uint64_t lots = 0;
        bool operator==(const Contracts&) const = default;
    };
    struct Percent {
        double fraction = 1.0;  // of the cash; 1.0 = all of it
        bool operator==(const Percent&) const = default;
    };
    struct Notional {
        double amount = 0.0;  // money
        bool operator==(const Notional&) const = default;
    };
    struct Risk {
        double fraction = 0.0;  // sized exactly like Percent
        bool operator==(const Risk&) const = default;
    };
    std::variant<Contracts, Percent, Notional, Risk> v = Percent{};
    bool operator==(const SizeType&) const = default;
};

// "contracts", "percent", "notional" or "risk" after lower-casing (no trimming); each row's
// payload is a placeholder that `parse_size_type` replaces.
extern const EnumWords<SizeType> kSizeTypeWords;

// The size type of `text` with `size_value` as the payload: for Contracts truncated toward zero,
// NaN and negatives giving 0, values past the u64 range its maximum. Anything else is refused
// with "unknown size_type <lower-cased text>; expected percent, contracts, notional or risk".
Result<SizeType> parse_size_type(std::string_view text, double size_value);

// Which strike a run would pick, relative to the money. Carried with the run; nothing computes
// with it.
struct StrikeSelection {
    enum class Kind : uint8_t { Atm = 0, Itm = 1, Otm = 2 };
    Kind kind = Kind::Atm;
    uint8_t steps = 0;
    bool operator==(const StrikeSelection&) const = default;
};

// "atm", "itm1", "itm2", "otm1", "otm2" after lower-casing; anything else refused with
// "unknown strike_selection <lower-cased text>; expected atm, otm1, otm2, itm1 or itm2".
extern const EnumWords<StrikeSelection> kStrikeSelectionWords;

// The words of `kOptionRightWords`, refused in the runner's own words:
// "unknown option_type <lower-cased text>; expected call/ce/c or put/pe/p".
extern const EnumWords<OptionRight> kOptionTypeWords;

// What one run reads. The right, the strike selection and the strike interval are validated and
// carried; no number of the run depends on them.
struct OptionsConfig {
    RunConfig run;
    SizeType size_type;
    StrikeSelection strike_selection;
    uint64_t lot_size = 1;  // contracts per lot
    double strike_interval = 50.0;
    OptionRight right = OptionRight::Call;
    FeeModel fee_model = FeePercentage{0.001};  // set by prepare_options_config
};

// A copy of `config` with the fee model of its run configuration.
OptionsConfig prepare_options_config(const OptionsConfig& config);

// Costs under any fee model (named after the Indian schedule, the one model with a breakdown):
// opening (`entry`) or closing a position of `lots` lots at `premium`, lot_size x lots contracts,
// both taken as f64. The premium is bought at entry and sold at exit whatever the run's direction,
// so an entry is priced as a buy and an exit as a sell: under the Indian schedule on
// abs(premium x quantity), with the breakdown; under any other model the plain fill fee.
TradeCosts indian_trade_costs(const OptionsConfig& config, uint64_t lots, bool entry, double premium);

// The settings of a run besides its arrays and run configuration, with their defaults.
struct OptionsSettings {
    int32_t direction = 1;  // a label on the trades: 1 long, -1 short
    std::string symbol = "OPTION";
    std::string option_type = "call";
    std::string strike_selection = "atm";
    std::string size_type = "percent";
    double size_value = 1.0;
    uint64_t lot_size = 1;
    double strike_interval = 50.0;
};

// The arrays of a run, read in place for the call.
struct OptionsArrays {
    BarArrays underlying;            // timestamps and the length of close are read
    ArrayView<double> option_prices;  // the close premium of one contract per bar
    std::optional<ArrayView<double>> option_open_prices;
    ArrayView<uint8_t> entries;  // raw flags of the underlying's bars
    ArrayView<uint8_t> exits;
};

// The opening premiums must cover the bars of the close premiums.
Status<> check_option_open_prices(size_t option_prices, std::optional<size_t> option_open_prices);

// The validated configuration of a run: the three texts parsed in the order option_type,
// strike_selection, size_type; the fee model not yet set.
Result<OptionsConfig> make_options_config(const RunConfig& run, const OptionsSettings& settings);

// The signals of one run.
struct OptionsSignals {
    std::span<const uint8_t> entries;
    std::span<const uint8_t> exits;
    std::string_view symbol;
    int8_t direction = 1;  // already checked
};

// The bar loop over n = option_prices.size() bars. close and option_prices, option_prices and
// entries of different lengths are broken invariants (EngineFailure), as are exits of another
// length than entries; timestamps shorter than option_prices are refused as a user error. The
// opening premiums, when given, must have n values (check_option_open_prices).
Result<EngineResult> run_options_kernel(const OptionsConfig& config, const BarArrays& underlying,
                                        std::span<const double> option_prices,
                                        std::optional<std::span<const double>> option_open_prices,
                                        const OptionsSignals& signals);

// The whole run in the documented order: the opening premiums' length, the direction, the three
// texts, then the kernel with the configuration's fee model.
Result<EngineResult> run_options_backtest(const OptionsArrays& arrays, const OptionsSettings& settings,
                                          const RunConfig& run);

}  // namespace tw

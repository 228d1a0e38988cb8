// InstrumentSpec: the market definition of one instrument as the trading sessions
// and the kernel state hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

enum class OptionRight : uint8_t { Call = 0, Put = 1 };

// "call" / "put"; read back after lowering ASCII letters (no trimming), with the aliases "c",
// "ce" -> Call and "p", "pe" -> Put.
extern const EnumWords<OptionRight> kOptionRightWords;
// Debug form: "Call" / "Put".
const char* fmt_option_right(OptionRight r);

Result<OptionRight> parse_option_right(std::string_view text);

struct InstrumentKind {
    struct Cash {
        bool operator==(const Cash&) const = default;
    };
    struct CurrencyPair {
        bool operator==(const CurrencyPair&) const = default;
    };
    struct Contract {
        std::optional<std::string> underlying;
        bool operator==(const Contract&) const = default;
    };
    struct Option {
        double strike = 0.0;
        OptionRight right = OptionRight::Call;
        std::optional<std::string> underlying;
        bool binary = false;
        bool operator==(const Option&) const = default;
    };
    struct Index {
        bool operator==(const Index&) const = default;
    };
    // Case codes: Cash 0, CurrencyPair 1, Contract 2, Option 3, Index 4 (the variant index).
    using Variant = std::variant<Cash, CurrencyPair, Contract, Option, Index>;

    Variant v{};

    InstrumentKind() = default;
    InstrumentKind(Cash x) : v(x) {}
    InstrumentKind(CurrencyPair x) : v(x) {}
    InstrumentKind(Contract x) : v(std::move(x)) {}
    InstrumentKind(Option x) : v(std::move(x)) {}
    InstrumentKind(Index x) : v(x) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }
    bool operator==(const InstrumentKind&) const = default;
};

// Family word of each case code: "cash", "currency_pair", "contract", "option", "index".
extern const EnumText<size_t> kInstrumentKindWords;
// Debug name of each case code: "Cash", "CurrencyPair", "Contract", "Option", "Index".
extern const EnumText<size_t> kInstrumentKindVariantNames;
// Debug text, e.g. "Option { strike: 24000.0, right: Call, underlying: Some(\"X\"), binary: false }".
std::string fmt_instrument_kind(const InstrumentKind& kind);

struct InstrumentSpec {
    std::optional<int64_t> activation_ns;
    std::optional<int64_t> expiration_ns;
    std::string symbol;
    InstrumentKind kind;
    double price_increment = 0.0;
    double size_increment = 0.0;
    double lot_size = 1.0;
    double multiplier = 1.0;
    double margin_init = 0.0;
    double margin_maint = 0.0;
    double maker_fee = 0.0;
    double taker_fee = 0.0;
    double settlement_fee = 0.0;
    double span_pct = 0.0;
    double exposure_pct = 0.0;
};

// Orders may be placed on every kind but Index.
bool instrument_tradable(const InstrumentSpec& spec);
// The strike of an option, none otherwise.
std::optional<double> instrument_strike(const InstrumentSpec& spec);
// The right of an option, none otherwise.
std::optional<OptionRight> instrument_right(const InstrumentSpec& spec);
// The underlying of a contract or option when it has one.
std::optional<std::string> instrument_underlying(const InstrumentSpec& spec);

// Final step of every constructor but `make_index`: range and order checks, then a lot size
// that is not > 0 becomes 1.0. The caller has set settlement_fee, span_pct and exposure_pct.
Result<InstrumentSpec> validate_instrument_spec(InstrumentSpec&& spec);

// "InstrumentSpec(symbol=ASSET, kind=index, lot_size=1, multiplier=1)".
std::string instrument_spec_repr(const InstrumentSpec& spec);

// The constructors' parameters, defaults as member initialisers. The fields without one are
// required by every caller. Fields the constructor fixes (settlement fee, the deposit fractions
// outside options, the size increment of dated contracts) are not parameters.
struct IndexArgs {
    std::string symbol = {};
    double price_increment = 0.0;
};

// A cash equity and a spot currency pair take the same numbers (in different orders).
struct EquityArgs {
    std::string symbol = {};
    double price_increment = 0.0;
    double lot_size = 1.0;
    double size_increment = 0.0;
    double margin_init = 0.0;
    double margin_maint = 0.0;
    double maker_fee = 0.0;
    double taker_fee = 0.0;
};
using CurrencyPairArgs = EquityArgs;

struct PerpetualArgs {
    std::string symbol = {};
    double lot_size = 1.0;
    double multiplier = 1.0;
    double price_increment = 0.0;
    double size_increment = 0.0;
    std::optional<std::string> underlying = std::nullopt;
    double margin_init = 0.0;
    double margin_maint = 0.0;
    double maker_fee = 0.0;
    double taker_fee = 0.0;
};

struct FuturesContractArgs {
    std::string symbol = {};
    int64_t expiration_ns = 0;
    double lot_size = 0.0;
    double multiplier = 1.0;
    double price_increment = 0.0;
    std::optional<std::string> underlying = std::nullopt;
    std::optional<int64_t> activation_ns = std::nullopt;
    double margin_init = 0.0;
    double margin_maint = 0.0;
    double maker_fee = 0.0;
    double taker_fee = 0.0;
};

struct OptionArgs {
    std::string symbol = {};
    double strike = 0.0;
    std::string right = {};  // read by parse_option_right after the deposit fractions are checked
    int64_t expiration_ns = 0;
    double lot_size = 0.0;
    double multiplier = 1.0;
    double price_increment = 0.0;
    std::optional<std::string> underlying = std::nullopt;
    bool binary = false;
    std::optional<int64_t> activation_ns = std::nullopt;
    double margin_init = 0.0;
    double margin_maint = 0.0;
    double maker_fee = 0.0;
    double taker_fee = 0.0;
    double span_pct = 0.0;
    double exposure_pct = 0.0;
};

Result<InstrumentSpec> make_index(const IndexArgs& args);
Result<InstrumentSpec> make_equity(const EquityArgs& args);
Result<InstrumentSpec> make_currency_pair(const CurrencyPairArgs& args);
Result<InstrumentSpec> make_perpetual(const PerpetualArgs& args);
Result<InstrumentSpec> make_futures_contract(const FuturesContractArgs& args);
Result<InstrumentSpec> make_option(const OptionArgs& args);

}  // namespace tw

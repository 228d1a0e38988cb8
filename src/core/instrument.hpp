// InstrumentSpec: the market definition of one instrument as the trading sessions
// and the kernel state hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace tw {

enum class OptionRight : uint8_t { Call = 0, Put = 1 };

// "call" / "put".
const char* option_right_name(OptionRight r);
// Debug form: "Call" / "Put".
const char* fmt_option_right(OptionRight r);

// Lowers ASCII letters (no trimming); "c", "ce", "call" -> Call; "p", "pe", "put" -> Put.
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

// Family word: "cash", "currency_pair", "contract", "option", "index".
const char* instrument_kind_name(const InstrumentKind& kind);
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
Result<InstrumentSpec> validate_instrument_spec(InstrumentSpec spec);

// An independent deep copy.
InstrumentSpec clone_instrument_spec(const InstrumentSpec& spec);

// "InstrumentSpec(symbol=ASSET, kind=index, lot_size=1, multiplier=1)".
std::string instrument_spec_repr(const InstrumentSpec& spec);

// The six constructors, in the parameter order of their Python forms.
Result<InstrumentSpec> make_index(std::string symbol, double price_increment);
Result<InstrumentSpec> make_equity(std::string symbol, double price_increment, double lot_size,
                                   double size_increment, double margin_init, double margin_maint,
                                   double maker_fee, double taker_fee);
Result<InstrumentSpec> make_currency_pair(std::string symbol, double price_increment,
                                          double size_increment, double lot_size,
                                          double margin_init, double margin_maint,
                                          double maker_fee, double taker_fee);
Result<InstrumentSpec> make_perpetual(std::string symbol, double lot_size, double multiplier,
                                      double price_increment, double size_increment,
                                      std::optional<std::string> underlying, double margin_init,
                                      double margin_maint, double maker_fee, double taker_fee);
Result<InstrumentSpec> make_futures_contract(std::string symbol, int64_t expiration_ns,
                                             double lot_size, double multiplier,
                                             double price_increment,
                                             std::optional<std::string> underlying,
                                             std::optional<int64_t> activation_ns,
                                             double margin_init, double margin_maint,
                                             double maker_fee, double taker_fee);
Result<InstrumentSpec> make_option(std::string symbol, double strike, std::string_view right,
                                   int64_t expiration_ns, double lot_size, double multiplier,
                                   double price_increment, std::optional<std::string> underlying,
                                   bool binary, std::optional<int64_t> activation_ns,
                                   double margin_init, double margin_maint, double maker_fee,
                                   double taker_fee, double span_pct, double exposure_pct);

}  // namespace tw

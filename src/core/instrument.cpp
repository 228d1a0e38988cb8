/*
 * Builds and describes instrument specs. It reads option rights, formats kinds for debugging,
 * reads kind-specific fields and validates ranges. Each tradable constructor fills the shared
 * fields through `tradable_spec`, adds its own, then hands the spec to `validate_instrument_spec`,
 * which refuses bad ranges and turns a zero or NaN lot size into 1. `make_index` skips that
 * validation and sets only the symbol, kind and price increment. `make_option` checks its deposit
 * fractions, right and strike before building.
 */
#include "core/instrument.hpp"

#include <utility>

#include "core/text.hpp"

namespace tw {

namespace {
// Several words map to each right, and matching folds ASCII case, so "CE", "c" and "Call" all read
// as Call.
constexpr WordRows<OptionRight> kOptionRights = {
    {OptionRight::Call, "call"}, {OptionRight::Put, "put"}, {OptionRight::Call, "c"},
    {OptionRight::Call, "ce"},   {OptionRight::Put, "p"},   {OptionRight::Put, "pe"},
};
// Display names for debug output, kept apart from the parse table, which has several words per
// right.
constexpr WordRows<OptionRight> kOptionRightNames = {{OptionRight::Call, "Call"}, {OptionRight::Put, "Put"}};
// Keyed by the kind variant's index, so these rows, like the variant names below, must follow the
// order of the alternatives in `InstrumentKind`.
constexpr WordRows<size_t> kInstrumentKinds = {
    {0, "cash"}, {1, "currency_pair"}, {2, "contract"}, {3, "option"}, {4, "index"},
};
constexpr WordRows<size_t> kInstrumentKindVariants = {
    {0, "Cash"}, {1, "CurrencyPair"}, {2, "Contract"}, {3, "Option"}, {4, "Index"},
};
constinit const EnumText<OptionRight> kOptionRightDebugNames{"option right", kOptionRightNames};
}  // namespace

// The refusal message ends with the text as matched.
constinit const EnumWords<OptionRight> kOptionRightWords{
    {"option right", kOptionRights}, Match::AsciiFolded,
    RefuseWith{"right must be 'call' or 'put', got ", Shown::Matched}};
constinit const EnumText<size_t> kInstrumentKindWords{"instrument kind", kInstrumentKinds};
constinit const EnumText<size_t> kInstrumentKindVariantNames{"instrument kind", kInstrumentKindVariants};

const char* fmt_option_right(OptionRight r) { return word_of(kOptionRightDebugNames, r); }

Result<OptionRight> parse_option_right(std::string_view text) { return parse_word(kOptionRightWords, text); }

// An Option prints as "Option { strike: ..., right: Call, underlying: ..., binary: false }". A
// Contract adds only its underlying, and the other kinds print their bare name.
std::string fmt_instrument_kind(const InstrumentKind& kind) {
    std::string out = word_of(kInstrumentKindVariantNames, kind.v.index());
    if (const auto* c = kind.get_if<InstrumentKind::Contract>()) {
        out += " { underlying: " + fmt_debug(c->underlying) + " }";
    } else if (const auto* o = kind.get_if<InstrumentKind::Option>()) {
        out += " { strike: " + fmt_debug(o->strike) + ", right: " + fmt_option_right(o->right) +
               ", underlying: " + fmt_debug(o->underlying) + ", binary: " + (o->binary ? "true" : "false") + " }";
    }
    return out;
}

// Only Index is excluded; every other kind counts as tradable.
bool instrument_tradable(const InstrumentSpec& spec) {
    return !spec.kind.is<InstrumentKind::Index>();
}

std::optional<double> instrument_strike(const InstrumentSpec& spec) {
    if (const auto* o = spec.kind.get_if<InstrumentKind::Option>()) return o->strike;
    return std::nullopt;
}

std::optional<OptionRight> instrument_right(const InstrumentSpec& spec) {
    if (const auto* o = spec.kind.get_if<InstrumentKind::Option>()) return o->right;
    return std::nullopt;
}

// Contracts and options carry an underlying; Cash, CurrencyPair and Index give none.
std::optional<std::string> instrument_underlying(const InstrumentSpec& spec) {
    if (const auto* c = spec.kind.get_if<InstrumentKind::Contract>()) return c->underlying;
    if (const auto* o = spec.kind.get_if<InstrumentKind::Option>()) return o->underlying;
    return std::nullopt;
}

// The range checks are written so that a NaN fails them: a NaN multiplier or increment would
// otherwise turn every later notional, fee and equity figure into NaN.
Result<InstrumentSpec> validate_instrument_spec(InstrumentSpec&& spec) {
    // The negated comparisons refuse NaN increments. `lot_size < 0.0` lets a NaN through, and the
    // fallback below then turns it into 1.
    if (!(spec.price_increment >= 0.0) || !(spec.size_increment >= 0.0) || spec.lot_size < 0.0)
        return user_error("increments and lot_size must be >= 0");
    // Refuses zero, negative and NaN multipliers.
    if (!(spec.multiplier > 0.0)) return user_error("multiplier must be > 0");
    // Checked only when both times are set; equal times are refused, since expiration must come
    // strictly later.
    if (spec.activation_ns && spec.expiration_ns && !(*spec.expiration_ns > *spec.activation_ns))
        return user_error("expiration_ns must be after activation_ns");
    // 0 and NaN fall back to one unit.
    if (!(spec.lot_size > 0.0)) spec.lot_size = 1.0;
    return std::move(spec);
}

std::string instrument_spec_repr(const InstrumentSpec& spec) {
    return "InstrumentSpec(symbol=" + spec.symbol + ", kind=" + word_of(kInstrumentKindWords, spec.kind.v.index()) +
           ", lot_size=" + fmt_plain(spec.lot_size) + ", multiplier=" + fmt_plain(spec.multiplier) +
           ")";
}

namespace {
// The fields every tradable kind sets the same way; `A` is the constructor's argument struct.
template <class A>
InstrumentSpec tradable_spec(const A& a, InstrumentKind kind, double size_increment, double multiplier) {
    // The caller supplies the size increment and multiplier: futures and options pass a size
    // increment of 0, and equity and currency pairs pass a multiplier of 1. Fields not set here
    // keep InstrumentSpec's defaults.
    InstrumentSpec s;
    s.symbol = a.symbol;
    s.kind = std::move(kind);
    s.price_increment = a.price_increment;
    s.size_increment = size_increment;
    s.lot_size = a.lot_size;
    s.multiplier = multiplier;
    s.margin_init = a.margin_init;
    s.margin_maint = a.margin_maint;
    s.maker_fee = a.maker_fee;
    s.taker_fee = a.taker_fee;
    return s;
}
}  // namespace

// Not validated further: lot size, multiplier and margins stay at InstrumentSpec's defaults, and
// no other check runs.
Result<InstrumentSpec> make_index(const IndexArgs& a) {
    if (!(a.price_increment >= 0.0)) return user_error("price_increment must be >= 0");
    InstrumentSpec s;
    s.symbol = a.symbol;
    s.kind = InstrumentKind::Index{};
    s.price_increment = a.price_increment;
    return s;
}

Result<InstrumentSpec> make_equity(const EquityArgs& a) {
    return validate_instrument_spec(tradable_spec(a, InstrumentKind::Cash{}, a.size_increment, 1.0));
}

Result<InstrumentSpec> make_currency_pair(const CurrencyPairArgs& a) {
    return validate_instrument_spec(tradable_spec(a, InstrumentKind::CurrencyPair{}, a.size_increment, 1.0));
}

Result<InstrumentSpec> make_perpetual(const PerpetualArgs& a) {
    return validate_instrument_spec(
        tradable_spec(a, InstrumentKind::Contract{a.underlying}, a.size_increment, a.multiplier));
}

Result<InstrumentSpec> make_futures_contract(const FuturesContractArgs& a) {
    // The activation and expiration times are copied before validation, so their order is checked.
    InstrumentSpec s = tradable_spec(a, InstrumentKind::Contract{a.underlying}, 0.0, a.multiplier);
    s.activation_ns = a.activation_ns;
    s.expiration_ns = a.expiration_ns;
    return validate_instrument_spec(std::move(s));
}

Result<InstrumentSpec> make_option(const OptionArgs& a) {
    // A NaN deposit fraction would make every short option's margin NaN; refuse it too.
    if (!(a.span_pct >= 0.0) || !(a.exposure_pct >= 0.0))
        return user_error("span_pct and exposure_pct must be >= 0");
    // The deposit fractions are checked first, then the right, then the strike, so an option with
    // several faults reports the earliest of these.
    TW_ASSIGN_OR_RETURN(OptionRight right, parse_option_right(a.right));
    if (!(a.strike > 0.0)) return user_error("strike must be > 0");
    InstrumentSpec s =
        tradable_spec(a, InstrumentKind::Option{a.strike, right, a.underlying, a.binary}, 0.0, a.multiplier);
    s.activation_ns = a.activation_ns;
    s.expiration_ns = a.expiration_ns;
    s.span_pct = a.span_pct;
    s.exposure_pct = a.exposure_pct;
    return validate_instrument_spec(std::move(s));
}

}  // namespace tw

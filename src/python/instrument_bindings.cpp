// Python face of InstrumentSpec, the instrument market definition: no constructor, six static constructors.
#include "core/instrument.hpp"
#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"

namespace twpy {
namespace {

using tw::InstrumentSpec;

// The tail every tradable instrument's constructor ends with (an option adds its deposit fractions
// after it).
template <class S>
auto margin_and_fee_params() {
    // S must have margin_init, margin_maint, maker_fee and taker_fee members. All four are opt
    // entries, so none has to be given, and the returned params group goes into a table as a
    // single element.
    return params(opt(&S::margin_init, "margin_init"), opt(&S::margin_maint, "margin_maint"),
                  opt(&S::maker_fee, "maker_fee"), opt(&S::taker_fee, "taker_fee"));
}

using IndexA = tw::IndexArgs;
// The first string is the name Python sees. Only symbol is required here, and unlike every other
// table in this file, no margin and fee tail is attached.
const ArgTable<IndexA> kIndex{"index", req(&IndexA::symbol, "symbol"), opt(&IndexA::price_increment, "price_increment")};

using EquityA = tw::EquityArgs;
// Only symbol is required; the tick, lot and size terms and the whole margin and fee tail are
// optional.
const ArgTable<EquityA> kEquity{
    "equity",
    req(&EquityA::symbol, "symbol"),
    opt(&EquityA::price_increment, "price_increment"),
    opt(&EquityA::lot_size, "lot_size"),
    opt(&EquityA::size_increment, "size_increment"),
    margin_and_fee_params<EquityA>(),
};

using PairA = tw::CurrencyPairArgs;
const ArgTable<PairA> kCurrencyPair{
    "currency_pair",
    req(&PairA::symbol, "symbol"),
    opt(&PairA::price_increment, "price_increment"),
    opt(&PairA::size_increment, "size_increment"),
    opt(&PairA::lot_size, "lot_size"),
    margin_and_fee_params<PairA>(),
};

using PerpA = tw::PerpetualArgs;
// Perpetual takes no expiration or activation keyword, which is what separates it from the futures
// table below; symbol is its only required argument.
const ArgTable<PerpA> kPerpetual{
    "perpetual",
    req(&PerpA::symbol, "symbol"),
    opt(&PerpA::lot_size, "lot_size"),
    opt(&PerpA::multiplier, "multiplier"),
    opt(&PerpA::price_increment, "price_increment"),
    opt(&PerpA::size_increment, "size_increment"),
    opt(&PerpA::underlying, "underlying"),
    margin_and_fee_params<PerpA>(),
};

using FutA = tw::FuturesContractArgs;
// Futures differ from perpetuals in requiring expiration_ns and lot_size, and in also accepting
// activation_ns.
const ArgTable<FutA> kFuturesContract{
    "futures_contract",
    req(&FutA::symbol, "symbol"),
    req(&FutA::expiration_ns, "expiration_ns"),
    req(&FutA::lot_size, "lot_size"),
    opt(&FutA::multiplier, "multiplier"),
    opt(&FutA::price_increment, "price_increment"),
    opt(&FutA::underlying, "underlying"),
    opt(&FutA::activation_ns, "activation_ns"),
    margin_and_fee_params<FutA>(),
};

using OptA = tw::OptionArgs;
// Besides symbol, an option requires strike, right, expiration_ns and lot_size. It is the only
// table with entries after the margin and fee tail: span_pct and exposure_pct, both optional.
const ArgTable<OptA> kOption{
    "option",
    req(&OptA::symbol, "symbol"),
    req(&OptA::strike, "strike"),
    req(&OptA::right, "right"),
    req(&OptA::expiration_ns, "expiration_ns"),
    req(&OptA::lot_size, "lot_size"),
    opt(&OptA::multiplier, "multiplier"),
    opt(&OptA::price_increment, "price_increment"),
    opt(&OptA::underlying, "underlying"),
    opt(&OptA::binary, "binary"),
    opt(&OptA::activation_ns, "activation_ns"),
    margin_and_fee_params<OptA>(),
    opt(&OptA::span_pct, "span_pct"),
    opt(&OptA::exposure_pct, "exposure_pct"),
};

// Passed below as the docstring of the option static constructor; the other constructors take
// short inline strings.
constexpr const char* kOptionDoc =
    "A vanilla or binary option contract.\n"
    "\n"
    "`span_pct` and `exposure_pct` model the deposit an exchange blocks against a\n"
    "sold option, each as a fraction of the underlying notional at the strike.\n"
    "Both default to 0.0, which leaves a short option funded at its premium as in\n"
    "earlier releases. Bought options are unaffected: a buyer can lose only the\n"
    "premium.";

// Picks the word by the position of the alternative held in kind.v, so kInstrumentKindWords has to
// list its words in the same order as that variant's alternatives.
const char* kind_word(const InstrumentSpec& s) { return tw::word_of(tw::kInstrumentKindWords, s.kind.v.index()); }
std::optional<std::string> right_word(const InstrumentSpec& s) {
    // instrument_right yields nothing for non-options, and that empty optional becomes None on the
    // Python side, matching the right property's docstring.
    const auto right = tw::instrument_right(s);
    if (!right) return std::nullopt;
    // An option's right is turned into its word through kOptionRightWords.
    return tw::word_of(tw::kOptionRightWords, *right);
}

}  // namespace

// The definition is built once, on the first call, as a function-local static and returned by
// reference on every later call.
const ClassDef<InstrumentSpec>& PyClass<InstrumentSpec>::def() {
    using S = InstrumentSpec;
    // With no_constructor, the six static methods are the only way to create an instance from
    // Python. settlement_fee and expiration_ns are the only writable attributes; the rest are
    // read-only fields or values produced by the named functions.
    static const ClassDef<S> d{
        "Python-exposed instrument market definition.",
        no_constructor,
        {
            static_method<&tw::make_index, kIndex>("A non-tradable reference index."),
            static_method<&tw::make_equity, kEquity>("A cash equity / spot instrument."),
            static_method<&tw::make_currency_pair, kCurrencyPair>("A spot currency pair."),
            static_method<&tw::make_perpetual, kPerpetual>("A perpetual contract (dated future without expiry)."),
            static_method<&tw::make_futures_contract, kFuturesContract>("A dated futures contract."),
            static_method<&tw::make_option, kOption>(kOptionDoc),
        },
        {
            read_only(&S::symbol, "symbol"),
            computed(&kind_word, "kind",
                     "Instrument family: \"cash\", \"currency_pair\", \"contract\", \"option\", \"index\"."),
            read_write(&S::settlement_fee, "settlement_fee", "Fee fraction charged on settlement at expiry."),
            read_write(&S::expiration_ns, "expiration_ns"),
            read_only(&S::price_increment, "price_increment"),
            read_only(&S::size_increment, "size_increment"),
            read_only(&S::lot_size, "lot_size"),
            read_only(&S::multiplier, "multiplier"),
            read_only(&S::margin_init, "margin_init"),
            read_only(&S::margin_maint, "margin_maint"),
            read_only(&S::maker_fee, "maker_fee"),
            read_only(&S::taker_fee, "taker_fee"),
            read_only(&S::span_pct, "span_pct", "SPAN-style deposit fraction for a sold option (0.0 = not modelled)."),
            read_only(&S::exposure_pct, "exposure_pct",
                      "Exposure margin fraction for a sold option (0.0 = not modelled)."),
            read_only(&S::activation_ns, "activation_ns"),
            computed(&tw::instrument_strike, "strike", "Option strike, or None for non-options."),
            computed(&right_word, "right", "\"call\"/\"put\" for options, None otherwise."),
            computed(&tw::instrument_underlying, "underlying", "Underlying symbol for derivatives, None otherwise."),
            computed(&tw::instrument_tradable, "tradable", "Whether orders may be placed on this instrument."),
        },
        &tw::instrument_spec_repr};
    return d;
}

namespace {
// Initialising this namespace-scope constant runs register_class during this file's static
// initialisation, which is how the class gets registered.
const bool registered = register_class<InstrumentSpec>();
}  // namespace

}  // namespace twpy

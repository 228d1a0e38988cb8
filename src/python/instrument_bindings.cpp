// Python face of InstrumentSpec, the instrument market definition: no constructor, six static constructors.
#include "core/instrument.hpp"
#include "python/classes.hpp"
#include "python/frame.hpp"

namespace twpy {
namespace {

using tw::InstrumentSpec;

const Signature kIndexSig{"index", {{"symbol"}, {"price_increment", "0.0"}}};
const Signature kEquitySig{"equity",
                           {{"symbol"},
                            {"price_increment", "0.0"},
                            {"lot_size", "1.0"},
                            {"size_increment", "0.0"},
                            {"margin_init", "0.0"},
                            {"margin_maint", "0.0"},
                            {"maker_fee", "0.0"},
                            {"taker_fee", "0.0"}}};
const Signature kCurrencyPairSig{"currency_pair",
                                 {{"symbol"},
                                  {"price_increment", "0.0"},
                                  {"size_increment", "0.0"},
                                  {"lot_size", "1.0"},
                                  {"margin_init", "0.0"},
                                  {"margin_maint", "0.0"},
                                  {"maker_fee", "0.0"},
                                  {"taker_fee", "0.0"}}};
const Signature kPerpetualSig{"perpetual",
                              {{"symbol"},
                               {"lot_size", "1.0"},
                               {"multiplier", "1.0"},
                               {"price_increment", "0.0"},
                               {"size_increment", "0.0"},
                               {"underlying", "None"},
                               {"margin_init", "0.0"},
                               {"margin_maint", "0.0"},
                               {"maker_fee", "0.0"},
                               {"taker_fee", "0.0"}}};
const Signature kFuturesContractSig{"futures_contract",
                                    {{"symbol"},
                                     {"expiration_ns"},
                                     {"lot_size"},
                                     {"multiplier", "1.0"},
                                     {"price_increment", "0.0"},
                                     {"underlying", "None"},
                                     {"activation_ns", "None"},
                                     {"margin_init", "0.0"},
                                     {"margin_maint", "0.0"},
                                     {"maker_fee", "0.0"},
                                     {"taker_fee", "0.0"}}};
const Signature kOptionSig{"option",
                           {{"symbol"},
                            {"strike"},
                            {"right"},
                            {"expiration_ns"},
                            {"lot_size"},
                            {"multiplier", "1.0"},
                            {"price_increment", "0.0"},
                            {"underlying", "None"},
                            {"binary", "False"},
                            {"activation_ns", "None"},
                            {"margin_init", "0.0"},
                            {"margin_maint", "0.0"},
                            {"maker_fee", "0.0"},
                            {"taker_fee", "0.0"},
                            {"span_pct", "0.0"},
                            {"exposure_pct", "0.0"}}};

constexpr const char* kOptionDoc =
    "A vanilla or binary option contract.\n"
    "\n"
    "`span_pct` and `exposure_pct` model the deposit an exchange blocks against a\n"
    "sold option, each as a fraction of the underlying notional at the strike.\n"
    "Both default to 0.0, which leaves a short option funded at its premium as in\n"
    "earlier releases. Bought options are unaffected: a buyer can lose only the\n"
    "premium.";

PyObject* index(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const double price_increment = a.get<double>(1, 0.0);
    return new_object(value_or_raise(tw::make_index(std::move(symbol), price_increment)));
}

PyObject* equity(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const double price_increment = a.get<double>(1, 0.0);
    const double lot_size = a.get<double>(2, 1.0);
    const double size_increment = a.get<double>(3, 0.0);
    const double margin_init = a.get<double>(4, 0.0);
    const double margin_maint = a.get<double>(5, 0.0);
    const double maker_fee = a.get<double>(6, 0.0);
    const double taker_fee = a.get<double>(7, 0.0);
    return new_object(value_or_raise(tw::make_equity(std::move(symbol), price_increment, lot_size,
                                                     size_increment, margin_init, margin_maint,
                                                     maker_fee, taker_fee)));
}

PyObject* currency_pair(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const double price_increment = a.get<double>(1, 0.0);
    const double size_increment = a.get<double>(2, 0.0);
    const double lot_size = a.get<double>(3, 1.0);
    const double margin_init = a.get<double>(4, 0.0);
    const double margin_maint = a.get<double>(5, 0.0);
    const double maker_fee = a.get<double>(6, 0.0);
    const double taker_fee = a.get<double>(7, 0.0);
    return new_object(value_or_raise(tw::make_currency_pair(std::move(symbol), price_increment,
                                                            size_increment, lot_size, margin_init,
                                                            margin_maint, maker_fee, taker_fee)));
}

PyObject* perpetual(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const double lot_size = a.get<double>(1, 1.0);
    const double multiplier = a.get<double>(2, 1.0);
    const double price_increment = a.get<double>(3, 0.0);
    const double size_increment = a.get<double>(4, 0.0);
    std::optional<std::string> underlying = a.opt<std::string>(5);
    const double margin_init = a.get<double>(6, 0.0);
    const double margin_maint = a.get<double>(7, 0.0);
    const double maker_fee = a.get<double>(8, 0.0);
    const double taker_fee = a.get<double>(9, 0.0);
    return new_object(value_or_raise(tw::make_perpetual(std::move(symbol), lot_size, multiplier,
                                                        price_increment, size_increment,
                                                        std::move(underlying), margin_init,
                                                        margin_maint, maker_fee, taker_fee)));
}

PyObject* futures_contract(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const int64_t expiration_ns = a.get<int64_t>(1);
    const double lot_size = a.get<double>(2);
    const double multiplier = a.get<double>(3, 1.0);
    const double price_increment = a.get<double>(4, 0.0);
    std::optional<std::string> underlying = a.opt<std::string>(5);
    const std::optional<int64_t> activation_ns = a.opt<int64_t>(6);
    const double margin_init = a.get<double>(7, 0.0);
    const double margin_maint = a.get<double>(8, 0.0);
    const double maker_fee = a.get<double>(9, 0.0);
    const double taker_fee = a.get<double>(10, 0.0);
    return new_object(value_or_raise(tw::make_futures_contract(
        std::move(symbol), expiration_ns, lot_size, multiplier, price_increment,
        std::move(underlying), activation_ns, margin_init, margin_maint, maker_fee, taker_fee)));
}

PyObject* option(Args& a) {
    std::string symbol = a.get<std::string>(0);
    const double strike = a.get<double>(1);
    const std::string right = a.get<std::string>(2);
    const int64_t expiration_ns = a.get<int64_t>(3);
    const double lot_size = a.get<double>(4);
    const double multiplier = a.get<double>(5, 1.0);
    const double price_increment = a.get<double>(6, 0.0);
    std::optional<std::string> underlying = a.opt<std::string>(7);
    const bool binary = a.get<bool>(8, false);
    const std::optional<int64_t> activation_ns = a.opt<int64_t>(9);
    const double margin_init = a.get<double>(10, 0.0);
    const double margin_maint = a.get<double>(11, 0.0);
    const double maker_fee = a.get<double>(12, 0.0);
    const double taker_fee = a.get<double>(13, 0.0);
    const double span_pct = a.get<double>(14, 0.0);
    const double exposure_pct = a.get<double>(15, 0.0);
    return new_object(value_or_raise(tw::make_option(
        std::move(symbol), strike, right, expiration_ns, lot_size, multiplier, price_increment,
        std::move(underlying), binary, activation_ns, margin_init, margin_maint, maker_fee,
        taker_fee, span_pct, exposure_pct)));
}

template <double InstrumentSpec::*M>
PyObject* get_f64(const InstrumentSpec& s) {
    return py_f64(s.*M);
}

PyObject* get_optional_i64(const std::optional<int64_t>& v) {
    return v ? py_i64(*v) : py_none();
}

PyObject* get_symbol(const InstrumentSpec& s) { return py_str(s.symbol); }
PyObject* get_kind(const InstrumentSpec& s) { return py_str(tw::instrument_kind_name(s.kind)); }
PyObject* get_settlement_fee(const InstrumentSpec& s) { return py_f64(s.settlement_fee); }
void set_settlement_fee(InstrumentSpec& s, PyObject* o) { s.settlement_fee = to_f64(o); }
PyObject* get_expiration_ns(const InstrumentSpec& s) { return get_optional_i64(s.expiration_ns); }
void set_expiration_ns(InstrumentSpec& s, PyObject* o) {
    if (o == Py_None) {
        s.expiration_ns.reset();
        return;
    }
    s.expiration_ns = to_i64(o);
}
PyObject* get_activation_ns(const InstrumentSpec& s) { return get_optional_i64(s.activation_ns); }
PyObject* get_strike(const InstrumentSpec& s) {
    const auto strike = tw::instrument_strike(s);
    return strike ? py_f64(*strike) : py_none();
}
PyObject* get_right(const InstrumentSpec& s) {
    const auto right = tw::instrument_right(s);
    return right ? py_str(tw::option_right_name(*right)) : py_none();
}
PyObject* get_underlying(const InstrumentSpec& s) {
    const auto underlying = tw::instrument_underlying(s);
    return underlying ? py_str(*underlying) : py_none();
}
PyObject* get_tradable(const InstrumentSpec& s) { return py_bool(tw::instrument_tradable(s)); }

PyObject* repr(const InstrumentSpec& s) { return py_str(tw::instrument_spec_repr(s)); }

}  // namespace

const ClassDef<InstrumentSpec>& PyClass<InstrumentSpec>::def() {
    static const ClassDef<InstrumentSpec> d{
        "InstrumentSpec",
        "Python-exposed instrument market definition.",
        nullptr,
        nullptr,
        {
            {"index", &static_method<InstrumentSpec, kIndexSig, &index>, &kIndexSig,
             "A non-tradable reference index.", true},
            {"equity", &static_method<InstrumentSpec, kEquitySig, &equity>, &kEquitySig,
             "A cash equity / spot instrument.", true},
            {"currency_pair", &static_method<InstrumentSpec, kCurrencyPairSig, &currency_pair>,
             &kCurrencyPairSig, "A spot currency pair.", true},
            {"perpetual", &static_method<InstrumentSpec, kPerpetualSig, &perpetual>, &kPerpetualSig,
             "A perpetual contract (dated future without expiry).", true},
            {"futures_contract", &static_method<InstrumentSpec, kFuturesContractSig, &futures_contract>,
             &kFuturesContractSig, "A dated futures contract.", true},
            {"option", &static_method<InstrumentSpec, kOptionSig, &option>, &kOptionSig, kOptionDoc, true},
        },
        {
            {"symbol", &get_symbol},
            {"kind", &get_kind, nullptr,
             "Instrument family: \"cash\", \"currency_pair\", \"contract\", \"option\", \"index\"."},
            {"settlement_fee", &get_settlement_fee, &set_settlement_fee,
             "Fee fraction charged on settlement at expiry."},
            {"expiration_ns", &get_expiration_ns, &set_expiration_ns},
            {"price_increment", &get_f64<&InstrumentSpec::price_increment>},
            {"size_increment", &get_f64<&InstrumentSpec::size_increment>},
            {"lot_size", &get_f64<&InstrumentSpec::lot_size>},
            {"multiplier", &get_f64<&InstrumentSpec::multiplier>},
            {"margin_init", &get_f64<&InstrumentSpec::margin_init>},
            {"margin_maint", &get_f64<&InstrumentSpec::margin_maint>},
            {"maker_fee", &get_f64<&InstrumentSpec::maker_fee>},
            {"taker_fee", &get_f64<&InstrumentSpec::taker_fee>},
            {"span_pct", &get_f64<&InstrumentSpec::span_pct>, nullptr,
             "SPAN-style deposit fraction for a sold option (0.0 = not modelled)."},
            {"exposure_pct", &get_f64<&InstrumentSpec::exposure_pct>, nullptr,
             "Exposure margin fraction for a sold option (0.0 = not modelled)."},
            {"activation_ns", &get_activation_ns},
            {"strike", &get_strike, nullptr, "Option strike, or None for non-options."},
            {"right", &get_right, nullptr, "\"call\"/\"put\" for options, None otherwise."},
            {"underlying", &get_underlying, nullptr, "Underlying symbol for derivatives, None otherwise."},
            {"tradable", &get_tradable, nullptr, "Whether orders may be placed on this instrument."},
        },
        &repr,
        nullptr};
    return d;
}

static const bool registered_instrument_spec = register_class<InstrumentSpec>();

}  // namespace twpy

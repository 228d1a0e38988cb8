// The runners' shared inputs: the six bar arrays, the signal set of a single-instrument run, the
// run configuration and the legs of a spread. A runner's argument struct derives from the input
// structs it takes, and its table lists their parameter groups, so a runner binding is a few lines
// (see run_single_backtest).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "data/aggregate.hpp"
#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/frame/args.hpp"
#include "python/frame/instance.hpp"
#include "python/numpy_bridge.hpp"
#include "run/setup.hpp"
#include "strategies/spreads.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Bar arrays

// The six bar arrays a bar runner takes first.
struct BarInputs {
    I64Array timestamps;
    F64Array open;
    F64Array high;
    F64Array low;
    F64Array close;
    F64Array volume;
};

// A parameter name made at compile time from a prefix and a name ("leg1_" and "close"): the table
// keeps the pointer, so the text needs static storage.
template <size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&s)[N]) { std::copy_n(s, N, text); }
};
template <NameText Prefix, NameText Name>
inline constexpr auto kPrefixedName = [] {
    std::array<char, sizeof Prefix.text + sizeof Name.text - 1> out{};
    std::copy_n(Prefix.text, sizeof Prefix.text - 1, out.data());
    std::copy_n(Name.text, sizeof Name.text, out.data() + sizeof Prefix.text - 1);
    return out;
}();

// Their parameters, each name after `Prefix`, for a struct S deriving from BarInputs. The members
// are taken as S's, so an argument struct can hold two sets, one base per set (as the pairs
// runner's legs do).
template <class S, NameText Prefix = "">
auto bar_params() {
    using I64 = I64Array S::*;
    using F64 = F64Array S::*;
    return params(req(I64{&S::timestamps}, kPrefixedName<Prefix, "timestamps">.data()),
                  req(F64{&S::open}, kPrefixedName<Prefix, "open">.data()),
                  req(F64{&S::high}, kPrefixedName<Prefix, "high">.data()),
                  req(F64{&S::low}, kPrefixedName<Prefix, "low">.data()),
                  req(F64{&S::close}, kPrefixedName<Prefix, "close">.data()),
                  req(F64{&S::volume}, kPrefixedName<Prefix, "volume">.data()));
}
// Views of the six in order; a strided one raises EngineFailure "numpy array must be contiguous".
tw::BarArrays view_bars(const BarInputs& bars);
// The six read in place where the entry point's documented order copies them, in order; a strided
// one raises the copy's text.
tw::OhlcvColumns read_bars_as_copy(const BarInputs& bars);

// ---------------------------------------------------------------------------------------------
// The signal set of one single-instrument run: run_single_backtest after its bar arrays, a
// BatchSingleItem after its id.

struct SingleRunInputs {
    BoolArray entries;
    BoolArray exits;
    int32_t direction = 1;
    double weight = 1.0;
    std::string symbol = "UNKNOWN";
    Instance<tw::BacktestConfig> config;
    std::optional<F64Array> position_sizes;
    Instance<tw::InstrumentConfig> instrument_config;
};
template <class S>
auto single_run_params() {
    return params(req(&S::entries, "entries"), req(&S::exits, "exits"), opt(&S::direction, "direction"),
                  opt(&S::weight, "weight"), opt(&S::symbol, "symbol"), opt(&S::config, "config"),
                  opt(&S::position_sizes, "position_sizes"), opt(&S::instrument_config, "instrument_config"));
}
// The direction checked (ValueError), then the symbol, the flags and the sizes copied in that order
// (EngineFailure for a strided array), the weight carried. The copied arrays are released.
tw::SignalInput signal_input(SingleRunInputs& in);

// The run configuration of a runner or session: a copy of `config`'s value, or the defaults of
// BacktestConfig() when there is none.
tw::RunConfig run_config_of(const Instance<tw::BacktestConfig>& config);

// ---------------------------------------------------------------------------------------------
// Spread legs

// The `leg_configs` of the spread runner and of a spread item as legs, in order; the option types
// stay text.
std::vector<tw::LegSpec> leg_specs(std::vector<LegTuple>&& legs);

}  // namespace twpy

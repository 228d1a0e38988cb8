// What the basket, portfolio and multi-strategy runners share about their inputs: the refusal of
// bar arrays shorter than the bars, the ATR series of one instrument, and the per-symbol
// instrument settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "run/setup.hpp"

namespace tw {

// "<name> has <got> values but <reference> has <n>; every bar input needs one value per bar", the
// driver's wording with the array that sets the bar count named.
std::string short_bar_input_text(std::string_view name, size_t got, std::string_view reference, size_t n);

// "<owner>: <name> has <got> values but close has <n>; every bar input needs one value per bar",
// the driver's wording with the instrument or strategy named first.
std::string short_input_text(std::string_view owner, std::string_view name, size_t got, size_t n);

// Refuses an instrument whose bar arrays are shorter than n: timestamps and open, then (with
// `all_bars`) high, low and volume. Reading past them would run off the caller's buffer.
Status<> check_instrument_bars(const BarArrays& bars, size_t index, size_t n, bool all_bars);

// The ATR series of an instrument over its first n bars (so longer high or low arrays still give
// one), n zeros when the kernel refuses the period; empty without a period.
std::vector<double> instrument_atr(const BarArrays& bars, size_t n, std::optional<uint64_t> period);

// Whether any flag is set (any non-zero byte), read a cache line at a time and stopping at the
// first: an instrument without an entry flag never trades, whatever its exit flags.
bool any_flag_set(std::span<const uint8_t> flags);

using InstrumentConfigMap = std::map<std::string, InstrumentConfig>;

// The settings given for a symbol; null without a map or an entry.
const InstrumentConfig* config_for(const InstrumentConfigMap* configs, const std::string& symbol);

}  // namespace tw

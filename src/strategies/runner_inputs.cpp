/*
 * Shared input helpers for the runners: error texts for bar arrays shorter than the close series,
 * a length check of one instrument's bar arrays, its ATR series, a fast scan for any set flag, and
 * a lookup of per-symbol settings. Each works alone; none keeps state between calls.
 */
#include "strategies/runner_inputs.hpp"

#include <cstring>
#include <span>
#include <utility>

#include "indicators/volatility.hpp"

namespace tw {

std::string short_bar_input_text(std::string_view name, size_t got, std::string_view reference, size_t n) {
    std::string text(name);
    text += " has " + std::to_string(got) + " values but ";
    text += reference;
    text += " has " + std::to_string(n) + "; every bar input needs one value per bar";
    return text;
}

std::string short_input_text(std::string_view owner, std::string_view name, size_t got, size_t n) {
    std::string text(owner);
    text += ": ";
    return text + short_bar_input_text(name, got, "close", n);
}

// Only the first two rows are checked without all_bars, so timestamps and open must stay first in
// this table. Example: open of 90 values with n = 100 gives "instrument 2: open has 90 values but
// close has 100; ...".
Status<> check_instrument_bars(const BarArrays& bars, size_t index, size_t n, bool all_bars) {
    const std::pair<const char*, size_t> lengths[] = {
        {"timestamps", bars.timestamps.size}, {"open", bars.open.size}, {"high", bars.high.size},
        {"low", bars.low.size},               {"volume", bars.volume.size},
    };
    const size_t checked = all_bars ? std::size(lengths) : 2;
    for (size_t k = 0; k < checked; ++k) {
        if (lengths[k].second < n)
            return user_error(short_input_text("instrument " + std::to_string(index), lengths[k].first,
                                               lengths[k].second, n));
    }
    return {};
}

std::vector<double> instrument_atr(const BarArrays& bars, size_t n, std::optional<uint64_t> period) {
    if (!period) return {};
    // Each span is exactly n values long, so high, low and close must each hold at least n values
    // here.
    auto series = atr_kernel(std::span<const double>(bars.high.data, n), std::span<const double>(bars.low.data, n),
                             std::span<const double>(bars.close.data, n), *period);
    if (!series.ok()) return std::vector<double>(n, 0.0);  // dropped on purpose, as the driver does
    return std::move(series).value();
}

bool any_flag_set(std::span<const uint8_t> flags) {
    const uint8_t* p = flags.data();
    const size_t n = flags.size();
    auto word = [p](size_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        return w;
    };
    size_t i = 0;
    // Each pass ORs eight 8-byte words, which is 64 flags. memcpy allows reads at any alignment.
    // Example: n = 130 runs two passes over bytes 0..127, then the byte loop checks 128 and 129.
    for (; i + 64 <= n; i += 64) {
        const uint64_t any = (word(i) | word(i + 8)) | (word(i + 16) | word(i + 24)) | (word(i + 32) | word(i + 40)) |
                             (word(i + 48) | word(i + 56));
        if (any != 0) return true;
    }
    for (; i < n; ++i) {
        if (p[i] != 0) return true;
    }
    return false;
}

const InstrumentConfig* config_for(const InstrumentConfigMap* configs, const std::string& symbol) {
    if (!configs) return nullptr;
    auto it = configs->find(symbol);
    // The pointer refers to the map's own node, so it stays valid while that entry is neither
    // erased nor the map destroyed.
    return it == configs->end() ? nullptr : &it->second;
}

}  // namespace tw

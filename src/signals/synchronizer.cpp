#include "signals/synchronizer.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/result.hpp"

namespace tw {

SyncMode parse_sync_mode(std::string_view text) {
    if (text == "any") return SyncMode::Any;
    if (text == "majority") return SyncMode::Majority;
    if (text == "master") return SyncMode::Master;
    return SyncMode::All;
}

const char* sync_mode_text(SyncMode mode) {
    switch (mode) {
        case SyncMode::Any:
            return "any";
        case SyncMode::Majority:
            return "majority";
        case SyncMode::Master:
            return "master";
        case SyncMode::All:
        default:
            return "all";
    }
}

BoolVec vote_flags(std::span<const std::span<const uint8_t>> series, size_t n, uint64_t threshold) {
    for (const auto& s : series) TW_REQUIRE(s.size() >= n, "vote_flags: a series is shorter than the bars");
    BoolVec out(n, 0);
    // Counts per block of bars, so every series is read once, in order, into a block that stays
    // in cache; the inner loops vectorise.
    constexpr size_t kBlock = 2048;
    std::array<uint32_t, kBlock> counts;
    for (size_t base = 0; base < n; base += kBlock) {
        const size_t len = std::min(kBlock, n - base);
        std::fill_n(counts.begin(), len, 0u);
        for (const auto& s : series) {
            const uint8_t* f = s.data() + base;
            for (size_t j = 0; j < len; ++j) counts[j] += f[j] != 0 ? 1u : 0u;
        }
        uint8_t* o = out.data() + base;
        for (size_t j = 0; j < len; ++j) o[j] = counts[j] >= threshold ? 1 : 0;
    }
    return out;
}

namespace {

enum class Rule : uint8_t { Every, AnyOne, AtLeastHalf, First };

BoolVec sync(std::span<const std::span<const uint8_t>> series, Rule rule) {
    if (series.empty()) return {};
    const size_t n = series.front().size();
    for (const auto& s : series) {
        TW_REQUIRE(s.size() == n, "All signal arrays must have same length: expected " + std::to_string(n) +
                                      ", got " + std::to_string(s.size()));
    }
    const uint64_t count = series.size();
    switch (rule) {
        case Rule::Every:
            return vote_flags(series, n, count);
        case Rule::AnyOne:
            return vote_flags(series, n, 1);
        case Rule::AtLeastHalf:
            return vote_flags(series, n, count - count / 2);
        case Rule::First:
        default:
            return vote_flags(series.first(1), n, 1);
    }
}

}  // namespace

BoolVec sync_entries(std::span<const std::span<const uint8_t>> series, SyncMode mode) {
    switch (mode) {
        case SyncMode::Any:
            return sync(series, Rule::AnyOne);
        case SyncMode::Majority:
            return sync(series, Rule::AtLeastHalf);
        case SyncMode::Master:
            return sync(series, Rule::First);
        case SyncMode::All:
        default:
            return sync(series, Rule::Every);
    }
}

BoolVec sync_exits(std::span<const std::span<const uint8_t>> series, SyncMode mode) {
    switch (mode) {
        case SyncMode::Any:
            return sync(series, Rule::Every);
        case SyncMode::Majority:
            return sync(series, Rule::AtLeastHalf);
        case SyncMode::Master:
            return sync(series, Rule::First);
        case SyncMode::All:
        default:
            return sync(series, Rule::AnyOne);
    }
}

}  // namespace tw

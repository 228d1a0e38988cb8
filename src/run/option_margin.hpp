// The option-portfolio margin: rows of open option positions in, what each short position locks out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/instrument.hpp"

namespace tw {

// One open position of an option instrument in the margin computation.
struct OptionRow {
    uint64_t position_id;
    size_t instrument;
    double strike;
    double size;
    double entry_price;
    double multiplier;
    double span_pct;
    double exposure_pct;
    int8_t direction;
    OptionRight right;

    bool is_short() const { return direction < 0; }
    double notional() const { return strike * size * multiplier; }
};

// Options share a group when they share an underlying (their own symbol without one) and an
// expiry (none matching none).
using OptionGroupKey = std::pair<std::string, std::optional<int64_t>>;
inline OptionGroupKey option_group_key(const InstrumentSpec& spec, const InstrumentKind::Option& option) {
    return OptionGroupKey{option.underlying.value_or(spec.symbol), spec.expiration_ns};
}

// The groups in key order, each with its rows in the order they were gathered.
using OptionGroups = std::map<OptionGroupKey, std::vector<OptionRow>>;

// The margin one short position locks.
struct OptionMarginShare {
    size_t instrument;
    uint64_t position_id;
    double amount;
};

// The requirement of one group that holds a short. The payoff of the whole group is tried at
// every strike, at 0 and at twice the highest strike plus 1 (a NaN strike never wins the
// highest; a NaN payoff never wins the worst); its worst is the loss. The group is naked when its
// short calls or short puts outnumber its long ones (size x multiplier): it is then charged the
// largest short notional (strike x size x multiplier) at the highest span rate of its shorts,
// otherwise the loss. Each short adds its notional at its exposure rate; a group of two rows or
// more is credited the premium its shorts took less what its longs paid (entry x size x
// multiplier). The requirement is charge + exposure - credit, at least 0, and for a covered group
// at least its loss less the credit.
double option_group_requirement(const std::vector<OptionRow>& rows);

// Every short position's share of its group's requirement, group by group in key order and row
// by row within a group: the order the account relocks them in. A share is the requirement in
// proportion to the short's weight, notional x (span + exposure), or an even split when the
// weights do not sum to a positive number (0, or NaN from a NaN strike). A group of longs only
// adds nothing: its margin stays as locked.
std::vector<OptionMarginShare> option_margin_shares(const OptionGroups& groups);

}  // namespace tw

#include "portfolio/state.hpp"

namespace tw {

const char* account_kind_text(AccountKind::Code c) {
    return c == AccountKind::Code::Cash ? "cash" : "margin";
}

double fill_price_basis(PriceBasis basis, const BarInput& bar) {
    return basis == PriceBasis::Open ? bar.open : bar.close;
}

int64_t trading_date(int64_t ts, int64_t session_offset_ns) {
    constexpr __int128 kDay = 86'400'000'000'000;
    const __int128 local = static_cast<__int128>(ts) + static_cast<__int128>(session_offset_ns);
    __int128 q = local / kDay;
    if (local % kDay != 0 && local < 0) --q;  // floor, not truncation
    return static_cast<int64_t>(q);
}

OrderRecord* EngineState::find_order(uint64_t order_id) {
    for (auto& o : orders) {
        if (o.order_id == order_id) return &o;
    }
    return nullptr;
}

const OrderRecord* EngineState::find_order(uint64_t order_id) const {
    for (const auto& o : orders) {
        if (o.order_id == order_id) return &o;
    }
    return nullptr;
}

}  // namespace tw

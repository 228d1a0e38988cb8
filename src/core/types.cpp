#include "core/types.hpp"

#include <type_traits>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tw {

namespace {

template <size_t N>
const char* text_of(const char* const (&table)[N], uint8_t code, const char* what) {
    TW_REQUIRE(code < N, std::string(what) + " code out of range");
    return table[code];
}

constexpr const char* kExitReasonTexts[] = {
    "Signal",     "StopLoss",   "TakeProfit",  "TrailingStop", "EndOfData",
    "Order",      "Settlement", "Liquidation", "TimeExit",     "Squareoff",
};
constexpr const char* kSideTexts[] = {"buy", "sell"};
constexpr const char* kOrderKindNames[] = {
    "market",           "limit",           "stop_market",          "stop_limit",
    "market_if_touched", "limit_if_touched", "market_to_limit",      "trailing_stop_market",
    "trailing_stop_limit",
};
constexpr const char* kOrderKindVariantNames[] = {
    "Market",          "Limit",          "StopMarket",         "StopLimit",
    "MarketIfTouched", "LimitIfTouched", "MarketToLimit",      "TrailingStopMarket",
    "TrailingStopLimit",
};
constexpr const char* kTifTexts[] = {"gtc", "day", "gtd", "ioc", "fok", "at_open", "at_close"};
constexpr const char* kStatusTexts[] = {
    "submitted", "accepted", "triggered", "partially_filled",
    "filled",    "canceled", "expired",   "rejected",
};
constexpr const char* kRejectTexts[] = {
    "max_positions", "drawdown_halt",        "zero_size",           "expired",
    "inactive",      "insufficient_capital", "insufficient_margin", "margin_call",
};
constexpr const char* kEventKindTexts[] = {
    "entered",        "exited",         "entry_rejected", "order_accepted",
    "order_triggered", "order_filled",   "order_canceled", "order_expired",
    "order_rejected", "margin_call",    "algo_started",   "algo_completed",
};

}  // namespace

const char* fmt_exit_reason(ExitReason r) {
    return text_of(kExitReasonTexts, static_cast<uint8_t>(r), "exit reason");
}

OpenPosition* Ledger::find(uint64_t position_id) {
    for (auto& p : positions) {
        if (p.position_id == position_id) return &p;
    }
    return nullptr;
}

const OpenPosition* Ledger::find(uint64_t position_id) const {
    for (const auto& p : positions) {
        if (p.position_id == position_id) return &p;
    }
    return nullptr;
}

std::optional<size_t> Ledger::index_of(uint64_t position_id) const {
    for (size_t i = 0; i < positions.size(); ++i) {
        if (positions[i].position_id == position_id) return i;
    }
    return std::nullopt;
}

double slippage_amount(const SlippageModel& model, double price, double volume) {
    switch (model.kind) {
        case SlippageModel::Kind::NoSlippage:
            return 0.0;
        case SlippageModel::Kind::Proportional:
            return model.value * price;
        case SlippageModel::Kind::Absolute:
            return model.value;
        case SlippageModel::Kind::VolumeScaled:
            return volume > 0.0 ? model.value / (1.0 + volume * model.factor) : model.value;
    }
    invariant_failed("unknown slippage model");
}

double slip_price(const SlippageModel& model, double price, double volume, bool buy) {
    const double amount = slippage_amount(model, price, volume);
    return buy ? price + amount : price - amount;
}

const char* order_side_text(OrderSide s) {
    return text_of(kSideTexts, static_cast<uint8_t>(s), "order side");
}

std::string fmt_price_offset(const PriceOffset& o) {
    std::string out = o.kind == PriceOffset::Kind::Price ? "Price(" : "Bps(";
    out += fmt_debug(o.amount);
    out += ')';
    return out;
}

const char* order_kind_name(OrderKindTag t) {
    return text_of(kOrderKindNames, static_cast<uint8_t>(t), "order kind");
}

const char* order_kind_variant_name(OrderKindTag t) {
    return text_of(kOrderKindVariantNames, static_cast<uint8_t>(t), "order kind");
}

std::string fmt_order_kind(const OrderKind& k) {
    std::string out = order_kind_variant_name(order_kind_tag(k));
    auto field = [&out, first = true](const char* name, const std::string& value) mutable {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        out += value;
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, LimitOrder>) {
                field("price", fmt_debug(v.price));
            } else if constexpr (std::is_same_v<T, StopMarketOrder> ||
                                 std::is_same_v<T, MarketIfTouchedOrder>) {
                field("trigger", fmt_debug(v.trigger));
            } else if constexpr (std::is_same_v<T, StopLimitOrder> ||
                                 std::is_same_v<T, LimitIfTouchedOrder>) {
                field("trigger", fmt_debug(v.trigger));
                field("price", fmt_debug(v.price));
            } else if constexpr (std::is_same_v<T, TrailingStopMarketOrder>) {
                field("offset", fmt_price_offset(v.offset));
            } else if constexpr (std::is_same_v<T, TrailingStopLimitOrder>) {
                field("offset", fmt_price_offset(v.offset));
                field("limit_offset", fmt_debug(v.limit_offset));
            }
        },
        k);
    const auto tag = order_kind_tag(k);
    if (tag != OrderKindTag::Market && tag != OrderKindTag::MarketToLimit) out += " }";
    return out;
}

std::optional<double> order_kind_limit_price(const OrderKind& k) {
    if (const auto* o = std::get_if<LimitOrder>(&k)) return o->price;
    if (const auto* o = std::get_if<StopLimitOrder>(&k)) return o->price;
    if (const auto* o = std::get_if<LimitIfTouchedOrder>(&k)) return o->price;
    return std::nullopt;
}

std::optional<double> order_kind_trigger_price(const OrderKind& k) {
    if (const auto* o = std::get_if<StopMarketOrder>(&k)) return o->trigger;
    if (const auto* o = std::get_if<StopLimitOrder>(&k)) return o->trigger;
    if (const auto* o = std::get_if<MarketIfTouchedOrder>(&k)) return o->trigger;
    if (const auto* o = std::get_if<LimitIfTouchedOrder>(&k)) return o->trigger;
    return std::nullopt;
}

const char* time_in_force_text(TimeInForce t) {
    return text_of(kTifTexts, static_cast<uint8_t>(t), "time in force");
}

const char* order_status_text(OrderStatus s) {
    return text_of(kStatusTexts, static_cast<uint8_t>(s), "order status");
}

const char* reject_reason_text(RejectReason r) {
    return text_of(kRejectTexts, static_cast<uint8_t>(r), "reject reason");
}

std::optional<RejectReason> reject_reason_from_code(int8_t code) {
    if (code < 0 || code > 7) return std::nullopt;
    return static_cast<RejectReason>(code);
}

const char* kernel_event_kind_text(KernelEventKind k) {
    return text_of(kEventKindTexts, static_cast<uint8_t>(k), "kernel event kind");
}

KernelEvent KernelEvent::entered(uint64_t idx, int8_t direction, double price, double size) {
    KernelEvent e;
    e.kind = KernelEventKind::Entered;
    e.code = direction;
    e.idx = idx;
    e.price = price;
    e.size = size;
    return e;
}

KernelEvent KernelEvent::exited(uint64_t idx, TradeRecord trade) {
    KernelEvent e;
    e.kind = KernelEventKind::Exited;
    e.idx = idx;
    e.trade = std::move(trade);
    return e;
}

KernelEvent KernelEvent::entry_rejected(uint64_t idx, RejectReason reason) {
    KernelEvent e;
    e.kind = KernelEventKind::EntryRejected;
    e.code = static_cast<int8_t>(reason);
    e.idx = idx;
    return e;
}

namespace {
KernelEvent order_event(KernelEventKind kind, uint64_t idx, uint64_t order_id,
                        std::optional<std::string> client_id) {
    KernelEvent e;
    e.kind = kind;
    e.idx = idx;
    e.order_id = order_id;
    e.client_id = std::move(client_id);
    return e;
}
}  // namespace

KernelEvent KernelEvent::order_accepted(uint64_t idx, uint64_t order_id,
                                        std::optional<std::string> client_id) {
    return order_event(KernelEventKind::OrderAccepted, idx, order_id, std::move(client_id));
}

KernelEvent KernelEvent::order_triggered(uint64_t idx, uint64_t order_id,
                                         std::optional<std::string> client_id) {
    return order_event(KernelEventKind::OrderTriggered, idx, order_id, std::move(client_id));
}

KernelEvent KernelEvent::order_filled(uint64_t idx, uint64_t order_id, double price,
                                      double quantity, std::optional<std::string> client_id) {
    KernelEvent e = order_event(KernelEventKind::OrderFilled, idx, order_id, std::move(client_id));
    e.price = price;
    e.size = quantity;
    return e;
}

KernelEvent KernelEvent::order_canceled(uint64_t idx, uint64_t order_id,
                                        std::optional<std::string> client_id) {
    return order_event(KernelEventKind::OrderCanceled, idx, order_id, std::move(client_id));
}

KernelEvent KernelEvent::order_expired(uint64_t idx, uint64_t order_id,
                                       std::optional<std::string> client_id) {
    return order_event(KernelEventKind::OrderExpired, idx, order_id, std::move(client_id));
}

KernelEvent KernelEvent::order_rejected(uint64_t idx, uint64_t order_id, std::string reason,
                                        std::optional<std::string> client_id) {
    KernelEvent e = order_event(KernelEventKind::OrderRejected, idx, order_id, std::move(client_id));
    e.reason = std::move(reason);
    return e;
}

KernelEvent KernelEvent::margin_call(uint64_t idx, double equity, double required) {
    KernelEvent e;
    e.kind = KernelEventKind::MarginCall;
    e.idx = idx;
    e.price = equity;
    e.size = required;
    return e;
}

KernelEvent KernelEvent::algo_started(uint64_t idx, uint64_t algo_id, std::string client_id) {
    return order_event(KernelEventKind::AlgoStarted, idx, algo_id, std::move(client_id));
}

KernelEvent KernelEvent::algo_completed(uint64_t idx, uint64_t algo_id) {
    return order_event(KernelEventKind::AlgoCompleted, idx, algo_id, std::string());
}

}  // namespace tw

/*
 * Holds the text forms of the header's enumerations and the out-of-line code of the kernel's
 * records. Each word table pairs every enumerator of its type with one text, and a constinit
 * EnumText or EnumWords object is built from it. The ledger lookups scan positions by id. Slippage
 * turns a model into a per-unit amount and then into a fill price. The order-kind debug form and
 * the price accessors dispatch on the variant. The KernelEvent constructors set only the fields
 * their kind uses and leave the rest at their defaults.
 */
#include "core/types.hpp"

#include <type_traits>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tw {

namespace {

// The text is the variant name itself, e.g. StopLoss as "StopLoss".
constexpr WordRows<ExitReason> kExitReasons = {
    {ExitReason::Signal, "Signal"},       {ExitReason::StopLoss, "StopLoss"},
    {ExitReason::TakeProfit, "TakeProfit"}, {ExitReason::TrailingStop, "TrailingStop"},
    {ExitReason::EndOfData, "EndOfData"}, {ExitReason::Order, "Order"},
    {ExitReason::Settlement, "Settlement"}, {ExitReason::Liquidation, "Liquidation"},
    {ExitReason::TimeExit, "TimeExit"},   {ExitReason::Squareoff, "Squareoff"},
};
constexpr WordRows<OrderSide> kSides = {{OrderSide::Buy, "buy"}, {OrderSide::Sell, "sell"}};
// Request words in snake case. Each row's tag matches the OrderKind variant index, which
// order_kind_tag relies on.
constexpr WordRows<OrderKindTag> kOrderKinds = {
    {OrderKindTag::Market, "market"},
    {OrderKindTag::Limit, "limit"},
    {OrderKindTag::StopMarket, "stop_market"},
    {OrderKindTag::StopLimit, "stop_limit"},
    {OrderKindTag::MarketIfTouched, "market_if_touched"},
    {OrderKindTag::LimitIfTouched, "limit_if_touched"},
    {OrderKindTag::MarketToLimit, "market_to_limit"},
    {OrderKindTag::TrailingStopMarket, "trailing_stop_market"},
    {OrderKindTag::TrailingStopLimit, "trailing_stop_limit"},
};
// The same tags as the request words, spelled as the variant names. fmt_order_kind uses these as
// the head of its debug form.
constexpr WordRows<OrderKindTag> kOrderKindVariants = {
    {OrderKindTag::Market, "Market"},
    {OrderKindTag::Limit, "Limit"},
    {OrderKindTag::StopMarket, "StopMarket"},
    {OrderKindTag::StopLimit, "StopLimit"},
    {OrderKindTag::MarketIfTouched, "MarketIfTouched"},
    {OrderKindTag::LimitIfTouched, "LimitIfTouched"},
    {OrderKindTag::MarketToLimit, "MarketToLimit"},
    {OrderKindTag::TrailingStopMarket, "TrailingStopMarket"},
    {OrderKindTag::TrailingStopLimit, "TrailingStopLimit"},
};
constexpr WordRows<TimeInForce> kTifs = {
    {TimeInForce::Gtc, "gtc"}, {TimeInForce::Day, "day"},       {TimeInForce::Gtd, "gtd"},
    {TimeInForce::Ioc, "ioc"}, {TimeInForce::Fok, "fok"},       {TimeInForce::AtOpen, "at_open"},
    {TimeInForce::AtClose, "at_close"},
};
constexpr WordRows<OrderStatus> kStatuses = {
    {OrderStatus::Submitted, "submitted"},
    {OrderStatus::Accepted, "accepted"},
    {OrderStatus::Triggered, "triggered"},
    {OrderStatus::PartiallyFilled, "partially_filled"},
    {OrderStatus::Filled, "filled"},
    {OrderStatus::Canceled, "canceled"},
    {OrderStatus::Expired, "expired"},
    {OrderStatus::Rejected, "rejected"},
};
constexpr WordRows<RejectReason> kRejectReasons = {
    {RejectReason::MaxPositions, "max_positions"},
    {RejectReason::DrawdownHalt, "drawdown_halt"},
    {RejectReason::ZeroSize, "zero_size"},
    {RejectReason::Expired, "expired"},
    {RejectReason::Inactive, "inactive"},
    {RejectReason::InsufficientCapital, "insufficient_capital"},
    {RejectReason::InsufficientMargin, "insufficient_margin"},
    {RejectReason::MarginCall, "margin_call"},
};
constexpr WordRows<KernelEventKind> kEventKinds = {
    {KernelEventKind::Entered, "entered"},
    {KernelEventKind::Exited, "exited"},
    {KernelEventKind::EntryRejected, "entry_rejected"},
    {KernelEventKind::OrderAccepted, "order_accepted"},
    {KernelEventKind::OrderTriggered, "order_triggered"},
    {KernelEventKind::OrderFilled, "order_filled"},
    {KernelEventKind::OrderCanceled, "order_canceled"},
    {KernelEventKind::OrderExpired, "order_expired"},
    {KernelEventKind::OrderRejected, "order_rejected"},
    {KernelEventKind::MarginCall, "margin_call"},
    {KernelEventKind::AlgoStarted, "algo_started"},
    {KernelEventKind::AlgoCompleted, "algo_completed"},
};

}  // namespace

// constinit makes each table object constant-initialized, so code running during another file's
// dynamic initialization can read it.
constinit const EnumText<ExitReason> kExitReasonNames{"exit reason", kExitReasons};
// Shares its table with kTwapSideWords below; only the refusal wording differs.
constinit const EnumWords<OrderSide> kOrderSideWords{
    {"order side", kSides}, Match::Exact, RefuseWith{"unknown side ", Shown::Quoted}};
// The TWAP entry point words its refusal of a side differently from an order request.
constinit const EnumWords<OrderSide> kTwapSideWords{
    {"order side", kSides}, Match::Exact, RefuseWith{"side must be 'buy' or 'sell', got ", Shown::Quoted}};
constinit const EnumWords<OrderKindTag> kOrderKindWords{
    {"order kind", kOrderKinds}, Match::Exact, RefuseWith{"unknown order kind ", Shown::Quoted}};
constinit const EnumText<OrderKindTag> kOrderKindVariantNames{"order kind", kOrderKindVariants};
constinit const EnumWords<TimeInForce> kTimeInForceWords{
    {"time in force", kTifs}, Match::Exact, RefuseWith{"unknown tif ", Shown::Quoted}};
// These three carry text only, with no matching or refusal settings.
constinit const EnumText<OrderStatus> kOrderStatusWords{"order status", kStatuses};
constinit const EnumText<RejectReason> kRejectReasonWords{"reject reason", kRejectReasons};
constinit const EnumText<KernelEventKind> kKernelEventKindWords{"kernel event kind", kEventKinds};

const char* fmt_exit_reason(ExitReason r) { return word_of(kExitReasonNames, r); }

// Linear scan returning the first position with the id. The pointer points into the vector, so
// adding or removing a position can leave it dangling.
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

// The index shifts down by one whenever an earlier position is removed, so it should not be kept
// across removals.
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
    // Every enumerator returns above, so this is reached only when kind holds a value outside the
    // four.
    invariant_failed("unknown slippage model");
}

// With an amount of 0.1, a buy at 100 fills at 100.1 and a sell at 99.9.
double slip_price(const SlippageModel& model, double price, double volume, bool buy) {
    const double amount = slippage_amount(model, price, volume);
    return buy ? price + amount : price - amount;
}

// The amount goes through fmt_debug, so it always shows a decimal point or an exponent: Bps(10.0),
// not Bps(10).
std::string fmt_price_offset(const PriceOffset& o) {
    std::string out = o.kind == PriceOffset::Kind::Price ? "Price(" : "Bps(";
    out += fmt_debug(o.amount);
    out += ')';
    return out;
}

std::string fmt_order_kind(const OrderKind& k) {
    std::string out = word_of(kOrderKindVariantNames, order_kind_tag(k));
    // The mutable captured flag makes the first field open with " { " and each later one follow ",
    // ".
    auto field = [&out, first = true](const char* name, const std::string& value) mutable {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        out += value;
    };
    // Market and MarketToLimit have no fields, so no branch matches them and nothing is added.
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
    // Closes only the brace a field opened. The two field-less kinds stay a bare name, as in
    // "Market", while a StopLimit with trigger 99 and price 98.5 becomes "StopLimit { trigger:
    // 99.0, price: 98.5 }".
    if (tag != OrderKindTag::Market && tag != OrderKindTag::MarketToLimit) out += " }";
    return out;
}

// The trailing kinds hold offsets rather than a price, so they give none here, as do Market and
// MarketToLimit.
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

// Codes 0..7 match the eight RejectReason enumerators in order: 7 gives MarginCall, while -1 or 8
// gives none.
std::optional<RejectReason> reject_reason_from_code(int8_t code) {
    if (code < 0 || code > 7) return std::nullopt;
    return static_cast<RejectReason>(code);
}

// The direction is stored in code, the field entry_rejected uses for its reason.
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

// The reason's underlying value goes into code, and reject_reason() reads it back through
// reject_reason_from_code.
KernelEvent KernelEvent::entry_rejected(uint64_t idx, RejectReason reason) {
    KernelEvent e;
    e.kind = KernelEventKind::EntryRejected;
    e.code = static_cast<int8_t>(reason);
    e.idx = idx;
    return e;
}

namespace {
// Shared by the order and algo events. price, size, code, reason and trade stay at their defaults
// unless the caller sets them afterwards.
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

// The equity and required margin reuse the price and size fields.
KernelEvent KernelEvent::margin_call(uint64_t idx, double equity, double required) {
    KernelEvent e;
    e.kind = KernelEventKind::MarginCall;
    e.idx = idx;
    e.price = equity;
    e.size = required;
    return e;
}

// The algo id is carried in order_id.
KernelEvent KernelEvent::algo_started(uint64_t idx, uint64_t algo_id, std::string client_id) {
    return order_event(KernelEventKind::AlgoStarted, idx, algo_id, std::move(client_id));
}

KernelEvent KernelEvent::algo_completed(uint64_t idx, uint64_t algo_id) {
    // An empty string, not nullopt, so client_id is present but empty, unlike an order event built
    // without a client id.
    return order_event(KernelEventKind::AlgoCompleted, idx, algo_id, std::string());
}

}  // namespace tw

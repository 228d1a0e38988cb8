// The records the execution kernel shares: ledger positions and closed trades, the slippage
// model, the order model with its enumerations, the events a kernel step reports and the
// public view of an order. Every enumeration keeps its text forms next to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fees.hpp"
#include "core/words.hpp"

namespace tw {

// ---------------------------------------------------------------------------------------------
// Exit reasons. The text form is the variant name ("StopLoss", "EndOfData", ...).

enum class ExitReason : uint8_t {
    Signal = 0,
    StopLoss = 1,
    TakeProfit = 2,
    TrailingStop = 3,
    EndOfData = 4,
    Order = 5,
    Settlement = 6,
    Liquidation = 7,
    TimeExit = 8,
    Squareoff = 9,
};

extern const EnumText<ExitReason> kExitReasonNames;
const char* fmt_exit_reason(ExitReason r);

// ---------------------------------------------------------------------------------------------
// Ledger records.

struct OpenPosition {
    std::optional<double> stop_price;
    std::optional<double> target_price;
    uint64_t entry_idx = 0;
    int64_t entry_time = 0;
    double entry_price = 0.0;  // after slippage; averaged by adds
    double size = 0.0;         // positive; the direction carries the sign
    double high_watermark = 0.0;
    double low_watermark = 0.0;
    double entry_fees = 0.0;  // opening and adding fees not yet charged to a trade
    int8_t direction = 1;     // 1 long, -1 short
    std::optional<CostBreakdown> entry_breakdown;  // Indian model, until the first add or reduce
    std::optional<uint64_t> opening_order_id;      // set by the order execution
    uint64_t position_id = 0;
    bool operator==(const OpenPosition&) const = default;
};

struct Ledger {
    std::string symbol;
    std::vector<OpenPosition> positions;  // opening order; removal keeps the rest in order
    uint64_t next_trade_id = 0;
    uint64_t next_position_id = 0;
    double point_value = 1.0;  // scales P&L; sessions set it to the contract multiplier
    bool hedging = false;      // false = netting: at most one open position

    OpenPosition* find(uint64_t position_id);
    const OpenPosition* find(uint64_t position_id) const;
    // Index into `positions`, none when absent.
    std::optional<size_t> index_of(uint64_t position_id) const;
    bool operator==(const Ledger&) const = default;
};

struct TradeRecord {
    std::optional<CostBreakdown> fee_breakdown;
    std::optional<double> mae_price;
    std::optional<double> mfe_price;
    std::optional<double> mae_pnl;
    std::optional<double> mfe_pnl;
    std::string symbol;
    uint64_t id = 0;
    uint64_t entry_idx = 0;
    uint64_t exit_idx = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    double size = 0.0;
    double pnl = 0.0;
    double return_pct = 0.0;
    int64_t entry_time = 0;
    int64_t exit_time = 0;
    double fees = 0.0;
    double entry_fees = 0.0;
    double exit_fees = 0.0;
    int8_t direction = 1;
    ExitReason exit_reason = ExitReason::Signal;
    bool operator==(const TradeRecord&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Slippage: the adverse move per unit applied to every fill. Buys pay price + amount, sells
// get price - amount.

struct SlippageModel {
    enum class Kind : uint8_t { NoSlippage = 0, Proportional = 1, Absolute = 2, VolumeScaled = 3 };
    Kind kind = Kind::NoSlippage;
    double value = 0.0;   // rate (Proportional) or amount (Absolute, VolumeScaled)
    double factor = 0.0;  // VolumeScaled only

    static SlippageModel none() { return {}; }
    static SlippageModel proportional(double rate) { return {Kind::Proportional, rate, 0.0}; }
    static SlippageModel absolute(double amount) { return {Kind::Absolute, amount, 0.0}; }
    static SlippageModel volume_scaled(double amount, double factor) {
        return {Kind::VolumeScaled, amount, factor};
    }
    bool operator==(const SlippageModel&) const = default;
};

// Adverse amount per unit for a fill at `price` on a bar or print of `volume`.
double slippage_amount(const SlippageModel& model, double price, double volume);
// The fill price after slippage for the given side.
double slip_price(const SlippageModel& model, double price, double volume, bool buy);

// ---------------------------------------------------------------------------------------------
// Size request of an opening.

struct QuantitySpec {
    enum class Kind : uint8_t { Units = 0, Fraction = 1, AllAvailable = 2 };
    Kind kind = Kind::AllAvailable;
    double value = 0.0;  // the quantity (Units) or the fraction of available capital (Fraction)

    static QuantitySpec units(double quantity) { return {Kind::Units, quantity}; }
    static QuantitySpec fraction(double fraction) { return {Kind::Fraction, fraction}; }
    static QuantitySpec all_available() { return {Kind::AllAvailable, 0.0}; }
    bool is_units() const { return kind == Kind::Units; }
    bool is_fraction() const { return kind == Kind::Fraction; }
    bool is_all_available() const { return kind == Kind::AllAvailable; }
    bool operator==(const QuantitySpec&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Order model.

enum class OrderSide : uint8_t { Buy = 0, Sell = 1 };

// "buy" / "sell", read back exactly.
extern const EnumWords<OrderSide> kOrderSideWords;
extern const EnumWords<OrderSide> kTwapSideWords;
// +1 for a buy, -1 for a sell.
inline int8_t side_direction(OrderSide s) { return s == OrderSide::Buy ? int8_t{1} : int8_t{-1}; }
// The side that trades in a direction: +1 buys, -1 sells.
inline OrderSide side_for_direction(int8_t d) { return d > 0 ? OrderSide::Buy : OrderSide::Sell; }

// Trail distance of a trailing order.
struct PriceOffset {
    enum class Kind : uint8_t { Price = 0, Bps = 1 };
    Kind kind = Kind::Price;
    double amount = 0.0;

    static PriceOffset price(double amount) { return {Kind::Price, amount}; }
    static PriceOffset bps(double amount) { return {Kind::Bps, amount}; }
    bool operator==(const PriceOffset&) const = default;
};

// "Price(1.5)", "Bps(10.0)".
std::string fmt_price_offset(const PriceOffset& o);

// Order kinds, one struct per kind; the variant index is the kind's index.
struct MarketOrder {
    bool operator==(const MarketOrder&) const = default;
};
struct LimitOrder {
    double price = 0.0;
    bool operator==(const LimitOrder&) const = default;
};
struct StopMarketOrder {
    double trigger = 0.0;
    bool operator==(const StopMarketOrder&) const = default;
};
struct StopLimitOrder {
    double trigger = 0.0;
    double price = 0.0;
    bool operator==(const StopLimitOrder&) const = default;
};
struct MarketIfTouchedOrder {
    double trigger = 0.0;
    bool operator==(const MarketIfTouchedOrder&) const = default;
};
struct LimitIfTouchedOrder {
    double trigger = 0.0;
    double price = 0.0;
    bool operator==(const LimitIfTouchedOrder&) const = default;
};
struct MarketToLimitOrder {
    bool operator==(const MarketToLimitOrder&) const = default;
};
struct TrailingStopMarketOrder {
    PriceOffset offset;
    bool operator==(const TrailingStopMarketOrder&) const = default;
};
struct TrailingStopLimitOrder {
    PriceOffset offset;
    double limit_offset = 0.0;
    bool operator==(const TrailingStopLimitOrder&) const = default;
};

using OrderKind =
    std::variant<MarketOrder, LimitOrder, StopMarketOrder, StopLimitOrder, MarketIfTouchedOrder,
                 LimitIfTouchedOrder, MarketToLimitOrder, TrailingStopMarketOrder,
                 TrailingStopLimitOrder>;

enum class OrderKindTag : uint8_t {
    Market = 0,
    Limit = 1,
    StopMarket = 2,
    StopLimit = 3,
    MarketIfTouched = 4,
    LimitIfTouched = 5,
    MarketToLimit = 6,
    TrailingStopMarket = 7,
    TrailingStopLimit = 8,
};

inline OrderKindTag order_kind_tag(const OrderKind& k) { return static_cast<OrderKindTag>(k.index()); }
// Request and view name: "market", "limit", "stop_market", ..., "trailing_stop_limit"; a request's
// kind is read back exactly.
extern const EnumWords<OrderKindTag> kOrderKindWords;
// Variant name: "Market", "StopLimit", ...
extern const EnumText<OrderKindTag> kOrderKindVariantNames;
// Debug form: "Market", "StopLimit { trigger: 99.0, price: 98.5 }",
// "TrailingStopLimit { offset: Bps(10.0), limit_offset: 0.5 }". Reached only from the tests: the
// sessions show the variant name alone.
std::string fmt_order_kind(const OrderKind& k);
// Limit price of Limit, StopLimit and LimitIfTouched orders.
std::optional<double> order_kind_limit_price(const OrderKind& k);
// Trigger of StopMarket, StopLimit, MarketIfTouched and LimitIfTouched orders.
std::optional<double> order_kind_trigger_price(const OrderKind& k);

enum class TimeInForce : uint8_t {
    Gtc = 0,
    Day = 1,
    Gtd = 2,  // until the order's expire_ns
    Ioc = 3,
    Fok = 4,
    AtOpen = 5,   // market orders only
    AtClose = 6,  // market orders only
};

// "gtc", "day", "gtd", "ioc", "fok", "at_open", "at_close"; read back exactly.
extern const EnumWords<TimeInForce> kTimeInForceWords;

enum class OrderStatus : uint8_t {
    Submitted = 0,
    Accepted = 1,
    Triggered = 2,
    PartiallyFilled = 3,
    Filled = 4,
    Canceled = 5,
    Expired = 6,
    Rejected = 7,
};

// "submitted", "accepted", "triggered", "partially_filled", "filled", "canceled", "expired",
// "rejected".
extern const EnumText<OrderStatus> kOrderStatusWords;
// Submitted, accepted, triggered and partially filled orders are still working.
inline bool order_status_live(OrderStatus s) { return static_cast<uint8_t>(s) <= 3; }
// A triggered order (or one partially filled since) works at its limit.
inline bool order_past_trigger(OrderStatus s) {
    return s == OrderStatus::Triggered || s == OrderStatus::PartiallyFilled;
}

enum class RejectReason : uint8_t {
    MaxPositions = 0,
    DrawdownHalt = 1,
    ZeroSize = 2,
    Expired = 3,
    Inactive = 4,
    InsufficientCapital = 5,
    InsufficientMargin = 6,
    MarginCall = 7,
};

// "max_positions", "drawdown_halt", "zero_size", "expired", "inactive", "insufficient_capital",
// "insufficient_margin", "margin_call".
extern const EnumText<RejectReason> kRejectReasonWords;
// The reason of a code 0..7; none for any other code.
std::optional<RejectReason> reject_reason_from_code(int8_t code);

struct OrderRecord {
    std::optional<double> stop_price;    // given to the position the order opens
    std::optional<double> target_price;  // given to the position the order opens
    std::optional<uint64_t> parent_id;   // waits until the parent is filled
    std::optional<uint64_t> algo_id;     // the TWAP schedule that created it
    std::optional<uint64_t> oco_group;
    std::optional<double> trailing_ref;     // working reference of trailing orders
    std::optional<double> triggered_limit;  // limit fixed when a trailing stop-limit triggers
    QuantitySpec quantity;                  // AllAvailable = no size (closing: whole position)
    TimeInForce tif = TimeInForce::Gtc;
    int64_t expire_ns = 0;  // gtd only
    OrderKind kind;
    std::string client_id;
    uint64_t order_id = 0;
    uint64_t submitted_idx = 0;
    int64_t submitted_ts = 0;
    double filled_qty = 0.0;
    OrderSide side = OrderSide::Buy;
    bool post_only = false;
    bool reduce_only = false;
    bool worked = false;  // a step has matched it (a post-only limit is tested on the first)
    OrderStatus status = OrderStatus::Submitted;
    bool operator==(const OrderRecord&) const = default;
};

// A request of the per-bar matching to the order execution. The producer has already set the
// order's status for every kind but Execute.
struct OrderAction {
    enum class Kind : uint8_t { Execute = 0, Triggered = 1, Expired = 2, Canceled = 3, Rejected = 4 };
    uint64_t order_id = 0;
    Kind kind = Kind::Execute;
    double price = 0.0;  // Execute: the fill price; NaN means the bar's price basis
    std::string reason;  // Rejected

    static OrderAction execute(uint64_t id, double price) { return {id, Kind::Execute, price, {}}; }
    static OrderAction triggered(uint64_t id) { return {id, Kind::Triggered, 0.0, {}}; }
    static OrderAction expired(uint64_t id) { return {id, Kind::Expired, 0.0, {}}; }
    static OrderAction canceled(uint64_t id) { return {id, Kind::Canceled, 0.0, {}}; }
    static OrderAction rejected(uint64_t id, std::string reason) {
        return {id, Kind::Rejected, 0.0, std::move(reason)};
    }
};

// ---------------------------------------------------------------------------------------------
// Kernel events.

enum class KernelEventKind : uint8_t {
    Entered = 0,
    Exited = 1,
    EntryRejected = 2,
    OrderAccepted = 3,
    OrderTriggered = 4,
    OrderFilled = 5,
    OrderCanceled = 6,
    OrderExpired = 7,
    OrderRejected = 8,
    MarginCall = 9,
    AlgoStarted = 10,
    AlgoCompleted = 11,
};

// "entered", "exited", "entry_rejected", "order_accepted", ..., "algo_completed".
extern const EnumText<KernelEventKind> kKernelEventKindWords;

// One outcome of a kernel step. The fields a kind does not use keep their defaults:
// - entered: code = direction, price, size
// - exited: trade
// - entry_rejected: code = RejectReason code
// - order_accepted / triggered / canceled / expired: order_id, client_id
// - order_filled: order_id, price = fill price, size = fill quantity, client_id
// - order_rejected: order_id, reason, client_id
// - margin_call: price = equity, size = required margin
// - algo_started: order_id = algo id, client_id = the schedule's client id
// - algo_completed: order_id = algo id, client_id = "" (empty, present)
struct KernelEvent {
    KernelEventKind kind = KernelEventKind::Entered;
    int8_t code = 0;
    uint64_t idx = 0;
    uint64_t order_id = 0;
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> client_id;
    std::string reason;
    std::optional<TradeRecord> trade;

    static KernelEvent entered(uint64_t idx, int8_t direction, double price, double size);
    static KernelEvent exited(uint64_t idx, TradeRecord trade);
    static KernelEvent entry_rejected(uint64_t idx, RejectReason reason);
    static KernelEvent order_accepted(uint64_t idx, uint64_t order_id,
                                      std::optional<std::string> client_id);
    static KernelEvent order_triggered(uint64_t idx, uint64_t order_id,
                                       std::optional<std::string> client_id);
    static KernelEvent order_filled(uint64_t idx, uint64_t order_id, double price,
                                    double quantity, std::optional<std::string> client_id);
    static KernelEvent order_canceled(uint64_t idx, uint64_t order_id,
                                      std::optional<std::string> client_id);
    static KernelEvent order_expired(uint64_t idx, uint64_t order_id,
                                     std::optional<std::string> client_id);
    static KernelEvent order_rejected(uint64_t idx, uint64_t order_id, std::string reason,
                                      std::optional<std::string> client_id);
    static KernelEvent margin_call(uint64_t idx, double equity, double required);
    static KernelEvent algo_started(uint64_t idx, uint64_t algo_id, std::string client_id);
    static KernelEvent algo_completed(uint64_t idx, uint64_t algo_id);

    // The RejectReason of an entry_rejected event.
    std::optional<RejectReason> reject_reason() const { return reject_reason_from_code(code); }    bool operator==(const KernelEvent&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Public record of an order as a run reports it.

struct OrderView {
    uint64_t id = 0;
    std::string client_id;
    std::string symbol;
    std::string side;
    std::string kind;
    std::string tif;
    std::string status;
    uint64_t submitted_idx = 0;
    int64_t submitted_ts = 0;
    std::optional<double> requested_qty;  // units of a Units order
    double filled_qty = 0.0;
    std::optional<double> avg_fill_price;
    std::optional<uint64_t> last_fill_idx;
    uint32_t fill_slices = 0;
    std::optional<double> limit_price;
    std::optional<double> trigger_price;
    std::optional<std::string> reject_reason;
    std::optional<uint64_t> parent_id;
    std::optional<uint64_t> oco_group;
};

}  // namespace tw

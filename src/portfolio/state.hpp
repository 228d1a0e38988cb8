// Engine state: the per-instrument execution state that every kernel operation reads and
// changes, and the small records a kernel step takes (bar, intents) or keeps (deferred action,
// TWAP schedules; the queue positions are the queue model's entries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/instrument.hpp"
#include "core/time.hpp"
#include "core/types.hpp"
#include "core/words.hpp"
#include "data/book.hpp"
#include "execution/queue.hpp"

namespace tw {

// Account of an engine state. Only the sessions choose a margin account; every runner's
// engine has a cash account.
struct AccountKind {
    enum class Code : uint8_t { Cash = 0, Margin = 1 };
    Code code = Code::Cash;
    double leverage = 1.0;  // Margin only

    static AccountKind cash() { return {Code::Cash, 1.0}; }
    static AccountKind margin(double leverage) { return {Code::Margin, leverage}; }
    bool is_cash() const { return code == Code::Cash; }
    bool is_margin() const { return code == Code::Margin; }
    bool operator==(const AccountKind&) const = default;
};

// "cash" / "margin", read back exactly.
extern const EnumWords<AccountKind::Code> kAccountTypeWords;

// One bar, or one trade print (all four prices the print price, volume the print size).
struct BarInput {
    int64_t ts = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// The caller's intents for one step.
struct StepIntents {
    std::optional<double> size_mult;     // fraction of available capital; none: all of it
    std::optional<double> stop_price;    // explicit stop for a position this step opens
    std::optional<double> target_price;  // explicit target for it
    double atr = 0.0;
    bool entry = false;
    bool exit = false;
};

// A signal entry deferred to the next bar's open.
struct DeferredEntry {
    std::optional<double> size_mult;
    std::optional<double> stop_price;
    std::optional<double> target_price;
    double atr = 0.0;
    bool operator==(const DeferredEntry&) const = default;
};

// Held only under the next-bar-open fill timing; the next bar step consumes it.
struct PendingAction {
    std::optional<DeferredEntry> entry;
    bool exit = false;
    bool operator==(const PendingAction&) const = default;
};

// The bar price at which signal entries and exits, close requests and due market orders fill.
enum class PriceBasis : uint8_t { Close = 0, Open = 1 };

double fill_price_basis(PriceBasis basis, const BarInput& bar);

// One TWAP schedule: a parent quantity sliced into market children on a time grid.
struct TwapSchedule {
    // Child order template.
    TimeInForce child_tif = TimeInForce::Gtc;
    int64_t child_expire_ns = 0;
    OrderKind child_kind = MarketOrder{};

    std::string client_id;
    uint64_t algo_id = 0;
    double total_units = 0.0;  // > 0
    int64_t interval_ns = 0;   // > 0
    uint32_t slices = 1;       // >= 1
    int64_t next_due_ns = 0;
    uint32_t slices_done = 0;
    OrderSide side = OrderSide::Buy;
    bool reduce_only = false;
    bool active = true;
    bool operator==(const TwapSchedule&) const = default;
};

// The orders of one instrument in submission order. Finished orders stay, so a run can report
// every order it saw; the kernel's order stages and the look-ups by id go through an index of the
// orders that may still be working and a direct position by id, so their cost follows the
// working orders, not every order a session ever placed.
class OrderStore {
public:
    using iterator = std::vector<OrderRecord>::iterator;
    using const_iterator = std::vector<OrderRecord>::const_iterator;

    // Every order, in submission order.
    size_t size() const { return orders_.size(); }
    bool empty() const { return orders_.empty(); }
    iterator begin() { return orders_.begin(); }
    iterator end() { return orders_.end(); }
    const_iterator begin() const { return orders_.begin(); }
    const_iterator end() const { return orders_.end(); }
    OrderRecord& operator[](size_t i) { return orders_[i]; }
    const OrderRecord& operator[](size_t i) const { return orders_[i]; }
    OrderRecord& at(size_t i) { return orders_.at(i); }
    const OrderRecord& at(size_t i) const { return orders_.at(i); }
    OrderRecord& back() { return orders_.back(); }
    const OrderRecord& back() const { return orders_.back(); }

    // Appends an order. Ids that follow each other (as the order-id counter hands them out) are
    // found by position; others by a search.
    void push_back(OrderRecord order);

    // The first order with this id; nullptr when there is none.
    OrderRecord* find(uint64_t order_id);
    const OrderRecord* find(uint64_t order_id) const;

    // Positions (into the store) of the orders that may be working, in submission order: every
    // working order is listed, a finished one until the next look at the index drops it. A
    // final status never changes back, so nothing else needs to tell the index.
    const std::vector<size_t>& maybe_working() const;
    // Whether any order is working (submitted, accepted, triggered or partially filled). Inline:
    // a quiet step asks it twice, and mostly nothing was ever listed.
    [[gnu::always_inline]] bool any_working() const { return !working_.empty() && !maybe_working().empty(); }

    // Two stores are equal when they hold equal orders; the index is a cache.
    bool operator==(const OrderStore& other) const { return orders_ == other.orders_; }

private:
    std::vector<OrderRecord> orders_;
    mutable std::vector<size_t> working_;  // compacted when looked at
    bool ascending_ = true;                // ids strictly ascending in submission order
};

// The working orders' positions in submission order, taken when a walk over them starts: the walk
// may finish orders, and appending one would move the index.
class WorkingOrderPositions {
public:
    explicit WorkingOrderPositions(const OrderStore& orders);
    const size_t* begin() const { return n_ > inline_.size() ? heap_.data() : inline_.data(); }
    const size_t* end() const { return begin() + n_; }
    bool empty() const { return n_ == 0; }

private:
    std::array<size_t, 16> inline_;
    std::vector<size_t> heap_;
    size_t n_ = 0;
};

// Trading date of a timestamp: its local day at the session's offset.
inline int64_t trading_date(int64_t ts, int64_t session_offset_ns) { return local_day(ts, session_offset_ns); }

// The per-instrument execution state. Owned by exactly one run or session; holds no Python
// object. Defaults describe a fresh cash-account state of a default configuration.
struct EngineState {
    RunConfig settings;
    AccountKind account;
    std::optional<uint64_t> max_positions;
    std::optional<double> max_drawdown_pct;
    uint64_t rejected_entries = 0;
    bool drawdown_halt = false;  // latch, never cleared
    // Set by a portfolio-level caller before a step: positions open across all its
    // instruments; the max-positions gates then use it instead of this ledger's count.
    std::optional<uint64_t> portfolio_open_count;
    std::optional<double> alloted_capital;
    std::optional<double> lot_size;
    std::optional<double> underlying_price;
    std::optional<InstrumentSpec> instrument;
    std::optional<PendingAction> pending;
    StopRule stop_rule;      // effective: the instrument's override, else the run's
    TargetRule target_rule;  // effective: the instrument's override, else the run's
    SlippageModel slippage;
    Ledger ledger;
    std::vector<uint64_t> close_requests;  // position ids; the next step consumes them
    OrderStore orders;                     // submission order; finished orders stay
    uint64_t next_order_id = 0;
    int64_t session_offset_ns = 0;
    int64_t order_latency_ns = 0;             // never negative
    std::vector<KernelEvent> queued_events;   // emitted first by the next step
    std::vector<TwapSchedule> twaps;
    uint64_t next_algo_id = 0;
    FeeModel fee_model = FeePercentage{0.001};
    // Initial margin locked per open position (margin accounts). Ordered by position id, which
    // is opening order, so sums over it are reproducible.
    std::map<uint64_t, double> locked_margin;
    bool margin_call = false;  // latch, never cleared
    double limit_slippage = 0.0;
    std::unordered_map<uint64_t, QueueEntry> queue_positions;  // by order id
    double cash = 100000.0;
    double current_atr = 0.0;
    uint64_t fill_rng_state = 0;  // SplitMix64 state
    DepthBook depth;
    bool tick_step = false;
    FillTiming fill_timing = FillTiming::same_bar_close;
    int8_t direction = 1;
    PriceBasis price_basis = PriceBasis::Close;

    OrderRecord* find_order(uint64_t order_id);
    const OrderRecord* find_order(uint64_t order_id) const;
};

}  // namespace tw

// The result of one run (`EngineResult`, what every runner and session produces), the result of a
// shared-capital portfolio (`PortfolioResult` with its `InstrumentSummary` rows), the views a
// session hands out of its step events (`EngineEvent`) and open positions (`PositionSnapshot`),
// and the per-attribute rules and text forms through which the Python classes show them. Those
// classes hold these records themselves and convert each attribute when it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "portfolio/metrics.hpp"

namespace tw {

// What a run or a session hands back; the Python BacktestResult owns it as it is.
struct EngineResult {
    MetricsRecord metrics;
    std::vector<double> equity_curve;    // account value per bar
    std::vector<double> drawdown_curve;  // percent below the running peak, per bar
    std::vector<TradeRecord> trades;     // in closing order
    std::vector<double> returns;         // per-bar fractional returns
    std::vector<OrderView> orders;       // submission order; empty without typed orders
};

// Result of a shared-capital portfolio run (the portfolio runner and the portfolio session):
// the whole run's result plus a row per instrument.
struct InstrumentSummary {
    std::string symbol;
    uint64_t trades = 0;            // trades the instrument closed
    double pnl = 0.0;               // their summed P&L
    uint64_t rejected_entries = 0;  // entry signals refused by the portfolio gates
};

struct PortfolioResult {
    EngineResult result;
    std::optional<uint64_t> halted_at;  // when the drawdown kill-switch tripped
    std::vector<InstrumentSummary> per_instrument;  // input order
    uint64_t rejected_entries = 0;  // the sum of the rows' counts
    bool halted = false;
};

// The six ratios that divide by a quantity that may be zero (sortino, calmar, omega, profit
// factor, payoff, recovery) come out infinite or NaN; Python shows those as None rather than as
// a misleading float. Every other figure passes through as it is.
std::optional<double> finite_or_none(double x);

// One observable outcome of a session step, made from a kernel event. Each kind fills the fields
// below that its row names; every other field stays absent.
//   entered          price, size (the fill), direction
//   exited           price, size, direction (the trade's exit price, size, direction), trade
//   entry_rejected   reject_reason (the RejectReason text)
//   order_accepted, order_triggered, order_canceled, order_expired
//                    order_id, client_order_id
//   order_filled     price, size (this fill), order_id, client_order_id
//   order_rejected   reject_reason (the kernel's text), order_id, client_order_id
//   margin_call      price (the equity at the check), size (the required margin)
//   algo_started     order_id (the algo id), client_order_id (the schedule's)
//   algo_completed   order_id (the algo id), client_order_id "" (present, empty)
struct EngineEvent {
    KernelEventKind kind = KernelEventKind::Entered;
    uint64_t idx = 0;
    std::optional<double> price;
    std::optional<double> size;
    std::optional<int32_t> direction;
    std::optional<TradeRecord> trade;
    std::optional<std::string> reject_reason;
    std::optional<uint64_t> order_id;
    std::optional<std::string> client_order_id;
    bool operator==(const EngineEvent&) const = default;
};

// One view per kernel event, in order; the events' trades and texts are moved, not copied.
EngineEvent to_engine_event(KernelEvent&& event);
std::vector<EngineEvent> to_engine_event(std::vector<KernelEvent>&& events);

// A copy of one open position at the moment it is asked for; it does not follow the position.
struct PositionSnapshot {
    uint64_t position_id = 0;
    uint64_t entry_idx = 0;
    double entry_price = 0.0;
    double size = 0.0;
    int32_t direction = 1;
    std::optional<double> stop_price;
    std::optional<double> target_price;
    bool operator==(const PositionSnapshot&) const = default;
};

PositionSnapshot position_snapshot(const OpenPosition& position);
// The earliest open position, none when flat.
std::optional<PositionSnapshot> first_position_snapshot(const Ledger& ledger);
// Every open position, in opening order.
std::vector<PositionSnapshot> position_snapshots(const Ledger& ledger);

// Text forms of the reprs.
std::string fmt_backtest_result(const EngineResult& r);
std::string fmt_backtest_metrics(const MetricsRecord& m);
std::string fmt_trade(const TradeRecord& t);
std::string fmt_order(const OrderView& o);
std::string fmt_portfolio_result(const PortfolioResult& r);
std::string fmt_instrument_summary(const InstrumentSummary& s);
// "EngineEvent(kind=order_filled, idx=12)".
std::string fmt_engine_event(const EngineEvent& e);
// "PositionSnapshot(entry_idx=3, entry_price=101.50, size=10.00, direction=-1)".
std::string fmt_position_snapshot(const PositionSnapshot& p);

}  // namespace tw

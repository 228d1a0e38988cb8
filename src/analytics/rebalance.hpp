// Rebalance-policy simulation: a target-weight series followed under a calendar or drift-band
// policy, every leg priced with the Indian per-segment cost schedule plus a depository charge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analytics/errors.hpp"
#include "core/arrays.hpp"
#include "core/fees.hpp"
#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

struct RebalancePolicy {
    struct Calendar {
        uint64_t every_n;  // trade on dates t with t mod every_n = 0; at least 1
        bool operator==(const Calendar&) const = default;
    };
    struct Band {
        double band;  // trade on date 0 and when half the summed weight drift exceeds it
        bool operator==(const Band&) const = default;
    };
    std::variant<Calendar, Band> kind;
    bool operator==(const RebalancePolicy&) const = default;
};

// "calendar" or "band" in any ASCII letter case; each row's payload is a placeholder that
// `parse_rebalance_policy` replaces.
extern const EnumWords<RebalancePolicy> kRebalancePolicyWords;

// The policy of `policy` with `policy_param` as its payload: for "calendar" a whole number >= 1,
// for "band" the band (checked later with the other numbers).
Result<RebalancePolicy> parse_rebalance_policy(std::string_view policy, double policy_param);

// Everything but the two panels, defaults as documented.
struct RebalanceSettings {
    double initial_capital = 0.0;
    std::string policy;
    double policy_param = 0.0;
    std::string segment = "equity_delivery";
    double min_trade_value = 0.0;
    double dp_charge_per_isin = kDpSellChargePerIsinPerDay;
    double periods_per_year = 252.0;
};

// The panels, dates x assets, read in place for the call.
struct RebalancePanels {
    PanelView prices;          // finite and > 0
    PanelView target_weights;  // same shape; each row long-only, summing to at most 1
};

// The same with owned panels.
struct RebalanceArgs : RebalanceSettings {
    RowMajorMatrix prices;
    RowMajorMatrix target_weights;
};

struct RebalanceSimResult {
    std::vector<double> equity_curve;     // after each date's trades and charges
    std::vector<double> turnover;         // half the traded notional / pre-trade equity
    std::vector<double> cost_regulatory;  // STT, exchange charge, SEBI fee, stamp duty, GST
    std::vector<double> cost_brokerage;
    std::vector<double> cost_dp;
    double total_cost_drag_annualized = 0.0;  // total costs / mean equity / years
    uint32_t n_rebalances = 0;                // dates on which at least one leg traded
    uint32_t n_trades = 0;                    // legs traded
};

// The refusals of the simulation: the argument texts and the shape are plain errors, the numeric
// checks portfolio errors; both read as one message.
struct RebalanceError {
    std::variant<UserError, PortfolioError> kind;
    std::string message() const;
};

// Checks, in order: shape, policy, segment, non-finite prices then weights, empty panel,
// non-positive price, target rows, initial capital, dp charge and minimum trade value, periods
// per year, band; after the run, a mean equity or horizon that is not positive.
Result<RebalanceSimResult, RebalanceError> simulate_rebalance_policy(const RebalancePanels& panels,
                                                                     const RebalanceSettings& settings);
Result<RebalanceSimResult, RebalanceError> simulate_rebalance_policy(const RebalanceArgs& args);

}  // namespace tw

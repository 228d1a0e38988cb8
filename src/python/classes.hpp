// The module's classes as the frame sees them: one line per class names the engine value its
// instances hold and its Python name. The class table itself (`PyClass<T>::def()`) is defined in
// the class's binding file, e.g. for the stop descriptor (simplified from bindings.cpp):
//
//   const ArgTable<tw::rule::Fixed> kStopFixed{"fixed", req(&tw::rule::Fixed::percent, "percent")};
//   StopConfig new_stop_config() { return {}; }
//   const ArgTable<NoArgs> kStopConfigNew{"__new__"};
//
//   const ClassDef<StopConfig>& PyClass<StopConfig>::def() {
//       static const ClassDef<StopConfig> d{
//           "Python-exposed stop configuration.",
//           constructor<&new_stop_config, kStopConfigNew>(),
//           {static_method<&tw::describe_rule<StopConfig, tw::rule::Fixed>, kStopFixed>("")},
//           {read_write(&StopConfig::stop_type, "stop_type"), read_write(&StopConfig::percent, "percent")}};
//       return d;
//   }
//   const bool registered = register_class<StopConfig>();
//
// Module functions register with `register_function(function<&fn, kTable>("doc"))`.
#pragma once

#include "python/frame/instance.hpp"

#define TW_PYCLASS(T, NAME)                       \
    template <>                                   \
    struct twpy::PyClass<T> {                     \
        static constexpr const char* name = NAME; \
        static const ::twpy::ClassDef<T>& def();  \
    }

// Run configuration and instruments (bindings.cpp, instrument_bindings.cpp).
namespace tw {
struct BacktestConfig;
struct InstrumentConfig;
struct StopConfig;
struct TargetConfig;
struct InstrumentSpec;
}  // namespace tw
TW_PYCLASS(tw::BacktestConfig, "BacktestConfig");
TW_PYCLASS(tw::InstrumentConfig, "InstrumentConfig");
TW_PYCLASS(tw::StopConfig, "StopConfig");
TW_PYCLASS(tw::TargetConfig, "TargetConfig");
TW_PYCLASS(tw::InstrumentSpec, "InstrumentSpec");

// Run results (result_bindings.cpp): each class holds the engine record itself.
namespace tw {
struct EngineResult;
struct MetricsRecord;
struct TradeRecord;
struct OrderView;
}  // namespace tw
TW_PYCLASS(tw::EngineResult, "BacktestResult");
TW_PYCLASS(tw::MetricsRecord, "BacktestMetrics");
TW_PYCLASS(tw::TradeRecord, "Trade");
TW_PYCLASS(tw::OrderView, "Order");

// Portfolio results (result_bindings.cpp).
namespace tw {
struct PortfolioResult;
struct InstrumentSummary;
}  // namespace tw
TW_PYCLASS(tw::PortfolioResult, "PortfolioResult");
TW_PYCLASS(tw::InstrumentSummary, "InstrumentSummary");

// Portfolio analytics (portfolio_bindings.cpp).
namespace tw {
struct RiskModel;
struct RiskContributions;
struct RebalanceSimResult;
}  // namespace tw
TW_PYCLASS(tw::RiskModel, "RiskModel");
TW_PYCLASS(tw::RiskContributions, "RiskContributions");
TW_PYCLASS(tw::RebalanceSimResult, "RebalanceSimResult");
// Factor research (analytics_bindings.cpp).
namespace tw {
struct RankIC;
}  // namespace tw
TW_PYCLASS(tw::RankIC, "RankIC");

// Optimiser (optimizer_bindings.cpp): configuration, result and batch item.
namespace tw {
struct OptimizerConfig;
struct OptimizationResult;
struct OptimizeItem;
}  // namespace tw
TW_PYCLASS(tw::OptimizerConfig, "OptimizerConfig");
TW_PYCLASS(tw::OptimizationResult, "OptimizationResult");
TW_PYCLASS(tw::OptimizeItem, "OptimizeItem");

// Bar aggregation (aggregate_bindings.cpp): the class holds the streaming aggregator itself.
namespace tw {
struct BarAggregator;
}  // namespace tw
TW_PYCLASS(tw::BarAggregator, "BarAggregator");
// Trading sessions (session_bindings.cpp): each session holds its live state until finish;
// the event and position views hold their engine values.
namespace tw {
struct KernelSession;
struct PortfolioSession;
struct EngineEvent;
struct PositionSnapshot;
}  // namespace tw
TW_PYCLASS(tw::KernelSession, "KernelSession");
TW_PYCLASS(tw::PortfolioSession, "PortfolioSession");
TW_PYCLASS(tw::EngineEvent, "EngineEvent");
TW_PYCLASS(tw::PositionSnapshot, "PositionSnapshot");
// Market-data indicators (indicator_bindings.cpp).
namespace tw {
class Indicator;
}  // namespace tw
TW_PYCLASS(tw::Indicator, "Indicator");

// Batch items (batch_bindings.cpp): each class holds the engine item itself.
namespace tw {
struct BatchSingleItem;
struct BatchSpreadItem;
}  // namespace tw
TW_PYCLASS(tw::BatchSpreadItem, "BatchSpreadItem");
TW_PYCLASS(tw::BatchSingleItem, "BatchSingleItem");

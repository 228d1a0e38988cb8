// The module's classes as the frame sees them: one line per class names its engine value type and
// its Python name. The class table itself (`PyClass<T>::def()`) is defined in the class's binding
// file, e.g.
//
//   static const Signature kFixedSig{"fixed", {{"percent"}}};
//   static PyObject* fixed(Args& a) { return new_object(StopConfigValue::fixed(a.get<double>(0))); }
//   const ClassDef<StopConfigValue>& PyClass<StopConfigValue>::def() {
//       static const ClassDef<StopConfigValue> d{"StopConfig", "Python-exposed stop configuration.", &kCtorSig,
//           &construct_stop, {{"fixed", &static_method<StopConfigValue, kFixedSig, fixed>, &kFixedSig, "doc", true}},
//           {{"percent", [](const StopConfigValue& v) { return py_f64(v.percent); }}}};
//       return d;
//   }
//   static const bool registered = register_class<StopConfigValue>();
//
// Module functions register with `register_function({&kSig, &function_entry<kSig, fn>, "doc"})`.
#pragma once

#include "python/frame.hpp"

#define TW_PYCLASS(T, NAME)                            \
    template <>                                        \
    struct twpy::PyClass<T> {                          \
        static constexpr const char* name = NAME;      \
        static const ::twpy::ClassDef<T>& def();       \
    }

// Declarations are added here as classes land, e.g.
//   namespace tw { struct InstrumentSpec; }
//   TW_PYCLASS(tw::InstrumentSpec, "InstrumentSpec");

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

// Run results (result_bindings.cpp).
namespace tw {
struct BacktestResult;
struct BacktestMetrics;
struct Trade;
struct Order;
}  // namespace tw
TW_PYCLASS(tw::BacktestResult, "BacktestResult");
TW_PYCLASS(tw::BacktestMetrics, "BacktestMetrics");
TW_PYCLASS(tw::Trade, "Trade");
TW_PYCLASS(tw::Order, "Order");

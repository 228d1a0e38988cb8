// Converters of list- and dict-valued parameters that carry parameter names of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/numpy_bridge.hpp"

namespace tw {
struct InstrumentConfig;
}

namespace twpy {

// One instrument of the basket and portfolio runners:
// (timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol).
using InstrumentTuple = std::tuple<I64Array, F64Array, F64Array, F64Array, F64Array, F64Array, BoolArray, BoolArray,
                                   int32_t, double, std::string>;
// One leg of a spread: (option type, strike offset, quantity sign/ratio, expiry index).
using LegTuple = std::tuple<std::string, double, int32_t, uint64_t>;

std::vector<std::string> extract_asset_ids(PyObject* o);
std::vector<InstrumentTuple> extract_instruments(PyObject* o);
std::vector<LegTuple> extract_leg_configs(PyObject* o);
std::vector<uint64_t> extract_order_ids(PyObject* o);

// A dict from str to instances of a module class, copied into a map keyed by the text.
// Omitted or None gives nothing. The walk fails if the dict changes under it.
void check_dict(PyObject* o);
[[noreturn]] void dict_changed(bool size_changed);

template <class T>
std::optional<std::map<std::string, T>> extract_dict_of(PyObject* o, const char* param) {
    if (!o || o == Py_None) return std::nullopt;
    return with_name(param, [&] {
        check_dict(o);
        std::map<std::string, T> out;
        const Py_ssize_t initial = PyDict_GET_SIZE(o);
        Py_ssize_t pos = 0, seen = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            Ref k = Ref::borrowed(key), v = Ref::borrowed(value);
            if (++seen > initial) dict_changed(false);
            std::string name = to_str(key);
            if (!is_instance<T>(value)) raise_type_error(cannot_convert(value, PyClass<T>::name));
            SharedBorrow<T> b(value);
            out.insert_or_assign(std::move(name), b.get());
            if (PyDict_GET_SIZE(o) != initial) dict_changed(true);
        }
        if (PyDict_GET_SIZE(o) != initial) dict_changed(true);
        return std::optional<std::map<std::string, T>>(std::move(out));
    });
}

// `instrument_configs` of the basket and portfolio runners: a dict from symbol to InstrumentConfig,
// each value copied. Defined with the InstrumentConfig class (bindings.cpp).
std::optional<std::map<std::string, tw::InstrumentConfig>> extract_instrument_configs(PyObject* o);

}  // namespace twpy

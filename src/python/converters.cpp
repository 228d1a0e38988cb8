/*
 * Converts one Python object into a list of the runners' element types (asset ids, instrument
 * tuples, spread legs, order ids), passing each parameter's name so conversion errors can name it.
 */
#include "python/converters.hpp"

namespace twpy {

std::vector<std::string> extract_asset_ids(PyObject* o) { return convert_arg<std::vector<std::string>>(o, "asset_ids"); }

std::vector<InstrumentTuple> extract_instruments(PyObject* o) {
    return convert_arg<std::vector<InstrumentTuple>>(o, "instruments");
}

std::vector<LegTuple> extract_leg_configs(PyObject* o) { return convert_arg<std::vector<LegTuple>>(o, "leg_configs"); }

std::vector<uint64_t> extract_order_ids(PyObject* o) { return convert_arg<std::vector<uint64_t>>(o, "order_ids"); }

}  // namespace twpy

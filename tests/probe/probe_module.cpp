// Test-only extension module: exposes probes whose parameters use each converter and array routine
// of the binding frame, so the frame can be tested from Python before real entry points use them.
// Built by the test target only; never installed.
#include <numeric>

#include "analytics/errors.hpp"
#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/numpy_bridge.hpp"

namespace probe {
struct Cell {
    double x = 0.0;
    std::string tag;
};
struct Frozen {
    int64_t n = 0;
};
}  // namespace probe

TW_PYCLASS(probe::Cell, "Cell");
TW_PYCLASS(probe::Frozen, "Frozen");

namespace {
using namespace twpy;
using probe::Cell;
using probe::Frozen;

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    std::vector<Ref> held;
    for (PyObject* p : items) held.emplace_back(p);
    Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(held.size())));
    for (size_t i = 0; i < held.size(); ++i) PyTuple_SET_ITEM(t.get(), i, held[i].release());
    return t.release();
}

template <class T, class F>
PyObject* list_of(const std::vector<T>& v, F&& f) {
    Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.get(), i, f(v[i]));
    return l.release();
}

// ---- scalars -------------------------------------------------------------------------------

const Signature kScalars{"scalars", {{"x"}, {"i32"}, {"i64"}, {"u64"}, {"flag"}, {"text"}, {"maybe", "None"}}};
PyObject* scalars(Args& a) {
    double x = a.get<double>(0);
    int32_t i = a.get<int32_t>(1);
    int64_t j = a.get<int64_t>(2);
    uint64_t u = a.get<uint64_t>(3);
    bool b = a.get<bool>(4);
    std::string s = a.get<std::string>(5);
    auto m = a.opt<double>(6);
    return tuple_of({py_f64(x), py_i64(i), py_i64(j), py_u64(u), py_bool(b), py_str(s),
                     py_optional(m, [](double v) { return py_f64(v); })});
}

const Signature kDefaults{"defaults", {{"a"}, {"b", "2.0"}, {"c", "\"x\""}}};
PyObject* defaults(Args& a) {
    double x = a.get<double>(0);
    double y = a.get<double>(1, 2.0);
    std::string z = a.get<std::string>(2, "x");
    return tuple_of({py_f64(x), py_f64(y), py_str(z)});
}

const Signature kFive{"five", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f", "None"}}};
PyObject* five(Args&) { return py_none(); }

const Signature kKwOnly{"kwonly", {{"a"}, {"b", nullptr, true}, {"c", nullptr, true}}};
PyObject* kwonly(Args& a) { return py_f64(a.get<double>(1)); }

// ---- sequences, tuples, dicts ---------------------------------------------------------------

const Signature kAssetIds{"asset_ids_probe", {{"asset_ids"}}};
PyObject* asset_ids_probe(Args& a) {
    auto ids = extract_asset_ids(a.raw(0));
    return list_of(ids, [](const std::string& s) { return py_str(s); });
}

const Signature kInstruments{"instruments_probe", {{"instruments"}}};
PyObject* instruments_probe(Args& a) {
    auto items = extract_instruments(a.raw(0));
    return list_of(items, [](const InstrumentTuple& t) {
        return tuple_of({py_u64(std::get<0>(t).size()), py_i64(std::get<8>(t)), py_f64(std::get<9>(t)),
                         py_str(std::get<10>(t))});
    });
}

const Signature kLegs{"legs_probe", {{"leg_configs"}}};
PyObject* legs_probe(Args& a) {
    auto legs = extract_leg_configs(a.raw(0));
    return list_of(legs, [](const LegTuple& t) {
        return tuple_of({py_str(std::get<0>(t)), py_f64(std::get<1>(t)), py_i64(std::get<2>(t)),
                         py_u64(std::get<3>(t))});
    });
}

const Signature kOrderIds{"order_ids_probe", {{"order_ids"}}};
PyObject* order_ids_probe(Args& a) {
    auto ids = extract_order_ids(a.raw(0));
    return list_of(ids, [](uint64_t v) { return py_u64(v); });
}

const Signature kCfgs{"configs_probe", {{"instrument_configs", "None"}}};
PyObject* configs_probe(Args& a) {
    auto m = extract_dict_of<Cell>(a.raw(0), "instrument_configs");
    if (!m) return py_none();
    Ref d = checked(PyDict_New());
    for (auto& [k, v] : *m) {
        Ref val(py_f64(v.x));
        if (PyDict_SetItemString(d.get(), k.c_str(), val.get()) < 0) throw_python_error();
    }
    return d.release();
}

const Signature kFloats{"floats_probe", {{"values"}}};
PyObject* floats_probe(Args& a) {
    auto v = a.get<std::vector<double>>(0);
    return list_of(v, [](double x) { return py_f64(x); });
}

const Signature kPairs{"pairs_probe", {{"bids"}}};
PyObject* pairs_probe(Args& a) {
    auto v = a.get<std::vector<std::tuple<double, double>>>(0);
    return py_u64(v.size());
}

// ---- arrays -------------------------------------------------------------------------------

const Signature kVecF64{"vec_f64", {{"data"}}};
PyObject* vec_f64(Args& a) { return vec_to_array_f64(array_to_vec_f64(a.get<F64Array>(0))); }
const Signature kVecI64{"vec_i64", {{"timestamps"}}};
PyObject* vec_i64(Args& a) { return vec_to_array_i64(array_to_vec_i64(a.get<I64Array>(0))); }
const Signature kVecBool{"vec_bool", {{"entries"}}};
PyObject* vec_bool(Args& a) { return vec_to_array_bool(array_to_vec_bool(a.get<BoolArray>(0))); }

const Signature kViewF64{"view_f64", {{"close"}}};
PyObject* view_f64(Args& a) {
    F64Array arr = a.get<F64Array>(0);
    auto v = array_view_f64(arr);
    double s = 0.0;
    for (double x : v) s += x;
    return tuple_of({py_u64(v.size), py_f64(s), py_i64(registered_array_count())});
}
const Signature kViewI64{"view_i64", {{"timestamps"}}};
PyObject* view_i64(Args& a) {
    I64Array arr = a.get<I64Array>(0);
    auto v = array_view_i64(arr);
    int64_t s = 0;
    for (int64_t x : v) s += x;
    return tuple_of({py_u64(v.size), py_i64(s)});
}

const Signature kRows{"rows", {{"values"}}};
PyObject* rows(Args& a) {
    tw::RowMajorMatrix m = array2_to_rows(a.get<F64Array2>(0));
    std::vector<double> vals = m.values;
    return tuple_of({py_u64(m.rows), py_u64(m.cols), list_of(vals, [](double x) { return py_f64(x); }),
                     vec_to_array2_f64(std::move(m.values), m.rows, m.cols)});
}

const Signature kVecs{"vecs", {{"legs_premiums"}}};
PyObject* vecs(Args& a) {
    auto arrays = a.get<std::vector<F64Array>>(0);
    auto out = arrays_to_vecs_f64(std::move(arrays));
    return list_of(out, [](const std::vector<double>& v) { return vec_to_array_f64(std::vector<double>(v)); });
}

const Signature kOptArray{"opt_array", {{"position_sizes", "None"}}};
PyObject* opt_array(Args& a) {
    auto arr = a.opt<F64Array>(0);
    if (!arr) return py_none();
    return py_u64(arr->size());
}

const Signature kRegistered{"registered", {}};
PyObject* registered(Args&) { return py_i64(registered_array_count()); }

const Signature kResults{"results", {{"n"}}};
PyObject* results(Args& a) {
    auto n = static_cast<size_t>(a.get<uint64_t>(0));
    std::vector<double> f(n);
    std::iota(f.begin(), f.end(), 0.0);
    std::vector<int64_t> i(n);
    std::iota(i.begin(), i.end(), int64_t{0});
    std::vector<int8_t> b(n, int8_t{-1});
    tw::BoolVec flags(n, 1);
    return tuple_of({vec_to_array_f64(std::move(f)), vec_to_array_i64(std::move(i)), vec_to_array_i8(std::move(b)),
                     vec_to_array_bool(std::move(flags))});
}

// ---- errors -------------------------------------------------------------------------------

const Signature kFail{"fail", {{"kind"}, {"text", "\"\""}}};
PyObject* fail(Args& a) {
    std::string kind = a.get<std::string>(0);
    std::string text = a.get<std::string>(1, "");
    if (kind == "invariant") TW_REQUIRE(false, text);
    if (kind == "std") throw std::runtime_error(text);
    if (kind == "unknown") throw 42;
    if (kind == "value") {
        tw::Result<int> r = tw::user_error(text);
        value_or_raise(std::move(r));
    }
    if (kind == "portfolio") portfolio_error_to_pyerr(tw::PortfolioError{tw::PortfolioError::NonFinite{3, 4}});
    if (kind == "portfolio_detail")
        portfolio_error_to_pyerr(tw::PortfolioError{tw::PortfolioError::DegenerateInput{text}});
    if (kind == "null") return nullptr;
    if (kind == "alloc") return new_object(Frozen{7});
    return py_none();
}

// ---- the probe classes --------------------------------------------------------------------

const Signature kCellCtor{"__new__", {{"x", "0.0"}, {"tag", "\"t\""}}};
Cell construct_cell(Args& a) { return Cell{a.get<double>(0, 0.0), a.get<std::string>(1, "t")}; }

const Signature kCallShared{"call_shared", {{"fn"}}};
const Signature kCallExclusive{"call_exclusive", {{"fn"}}};
PyObject* call_shared(const Cell&, Args& a) { return check(PyObject_CallNoArgs(a.raw(0))); }
PyObject* call_exclusive(Cell&, Args& a) { return check(PyObject_CallNoArgs(a.raw(0))); }

const Signature kMake{"make", {{"x"}}};
PyObject* make(Args& a) { return new_object(Cell{a.get<double>(0), "made"}); }

const Signature kFreeze{"freeze", {}};
PyObject* freeze(const Cell& c, Args&) { return new_object(Frozen{static_cast<int64_t>(c.x)}); }

const Signature kTakeCell{"take_cell", {{"config"}, {"instrument_config", "None"}}};
PyObject* take_cell(Args& a) {
    const Cell& c = a.instance<Cell>(0);
    const Cell* o = a.opt_instance<Cell>(1);
    return tuple_of({py_f64(c.x), o ? py_f64(o->x) : py_none()});
}

}  // namespace

const ClassDef<Cell>& twpy::PyClass<Cell>::def() {
    static const ClassDef<Cell> d{
        "Cell",
        "Probe class of the binding frame.",
        &kCellCtor,
        &construct_cell,
        {
            {"call_shared", &read_method<Cell, kCallShared, call_shared>, &kCallShared, "Calls fn under a shared borrow."},
            {"call_exclusive", &write_method<Cell, kCallExclusive, call_exclusive>, &kCallExclusive,
             "Calls fn under the exclusive borrow."},
            {"make", &static_method<Cell, kMake, make>, &kMake, "Builds a cell.", true},
            {"freeze", &read_method<Cell, kFreeze, freeze>, &kFreeze, "Builds a frozen copy."},
        },
        {
            {"x", [](const Cell& c) { return py_f64(c.x); },
             [](Cell& c, PyObject* v) { c.x = convert_arg<double>(v, "x"); }, "the value"},
            {"tag", [](const Cell& c) { return py_str(c.tag); }},
        },
        [](const Cell& c) { return py_str("Cell(x=" + std::to_string(c.x) + ")"); },
        [](const Cell& c) { return static_cast<Py_ssize_t>(c.tag.size()); },
    };
    return d;
}

const ClassDef<Frozen>& twpy::PyClass<Frozen>::def() {
    static const ClassDef<Frozen> d{
        "Frozen", "Probe class without a constructor.", nullptr, nullptr, {},
        {{"n", [](const Frozen& f) { return py_i64(f.n); }}},
    };
    return d;
}

namespace {

const FunctionDef kFunctions[] = {
    {&kScalars, &function_entry<kScalars, scalars>, "Converts one argument of each scalar kind."},
    {&kDefaults, &function_entry<kDefaults, defaults>, "Defaults."},
    {&kFive, &function_entry<kFive, five>, "Five required."},
    {&kKwOnly, &function_entry<kKwOnly, kwonly>, "Keyword-only."},
    {&kAssetIds, &function_entry<kAssetIds, asset_ids_probe>, ""},
    {&kInstruments, &function_entry<kInstruments, instruments_probe>, ""},
    {&kLegs, &function_entry<kLegs, legs_probe>, ""},
    {&kOrderIds, &function_entry<kOrderIds, order_ids_probe>, ""},
    {&kCfgs, &function_entry<kCfgs, configs_probe>, ""},
    {&kFloats, &function_entry<kFloats, floats_probe>, ""},
    {&kPairs, &function_entry<kPairs, pairs_probe>, ""},
    {&kVecF64, &function_entry<kVecF64, vec_f64>, ""},
    {&kVecI64, &function_entry<kVecI64, vec_i64>, ""},
    {&kVecBool, &function_entry<kVecBool, vec_bool>, ""},
    {&kViewF64, &function_entry<kViewF64, view_f64>, ""},
    {&kViewI64, &function_entry<kViewI64, view_i64>, ""},
    {&kRows, &function_entry<kRows, rows>, ""},
    {&kVecs, &function_entry<kVecs, vecs>, ""},
    {&kOptArray, &function_entry<kOptArray, opt_array>, ""},
    {&kRegistered, &function_entry<kRegistered, registered>, ""},
    {&kResults, &function_entry<kResults, results>, ""},
    {&kFail, &function_entry<kFail, fail>, ""},
    {&kTakeCell, &function_entry<kTakeCell, take_cell>, ""},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tarnwick_probe", "Binding frame probes (tests only).", 0,
                     nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarnwick_probe(void) {
    return guard([]() -> PyObject* {
        if (!import_numpy()) throw_python_error();
        Ref m = checked(PyModule_Create(&g_def));
        add_class<Cell>(m.get());
        add_class<Frozen>(m.get());
        for (const FunctionDef& f : kFunctions) add_to_module(m.get(), f.sig->name, make_function(m.get(), f));
        return m.release();
    });
}

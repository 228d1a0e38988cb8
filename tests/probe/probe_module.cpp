// Test-only extension module: exposes probes whose parameters use each converter and array routine
// of the binding frame, so the frame can be tested from Python before real entry points use them.
// Built by the test target only; never installed.
#include <numeric>

#include "analytics/errors.hpp"

#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/frame/classes.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"

namespace probe {
// A probe class with a writable value and a read-only tag that defaults to "t".
struct Cell {
    double x = 0.0;
    std::string tag = "t";
};
// Has no constructor, so Python receives instances only from freeze or from fail with kind
// "alloc".
struct Frozen {
    int64_t n = 0;
};
}  // namespace probe

// The class definitions these register are given by the def() functions further down.
TW_PYCLASS(probe::Cell, "Cell");
TW_PYCLASS(probe::Frozen, "Frozen");

namespace {
using namespace twpy;
using probe::Cell;
using probe::Frozen;

// ---- scalars -------------------------------------------------------------------------------

struct ScalarArgs {
    double x = 0.0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    bool flag = false;
    std::string text;
    std::optional<double> maybe;
};
// The table's name is also the name the function gets in the module, as the registration loop
// reads it from the table.
const ArgTable<ScalarArgs> kScalars{"scalars",
                                    req(&ScalarArgs::x, "x"),
                                    req(&ScalarArgs::i32, "i32"),
                                    req(&ScalarArgs::i64, "i64"),
                                    req(&ScalarArgs::u64, "u64"),
                                    req(&ScalarArgs::flag, "flag"),
                                    req(&ScalarArgs::text, "text"),
                                    opt(&ScalarArgs::maybe, "maybe")};
// Hands every converted value back, so Python can check each scalar conversion, including the
// optional one.
PyObject* scalars(const ScalarArgs& a) { return py_tuple(a.x, a.i32, a.i64, a.u64, a.flag, a.text, a.maybe); }

struct DefaultArgs {
    double a = 0.0;
    double b = 2.0;
    std::string c = "x";
};
// Only a is required; b and c are optional, so Python can check what each becomes when it is left
// out.
const ArgTable<DefaultArgs> kDefaults{"defaults", req(&DefaultArgs::a, "a"), opt(&DefaultArgs::b, "b"),
                                      opt(&DefaultArgs::c, "c")};
std::tuple<double, double, std::string> defaults(const DefaultArgs& a) { return {a.a, a.b, a.c}; }

struct FiveArgs {
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0, e = 0.0;
    std::optional<double> f;
};
// Five required and one optional argument, to exercise the count checks; the function itself
// ignores them.
const ArgTable<FiveArgs> kFive{"five",
                               req(&FiveArgs::a, "a"),
                               req(&FiveArgs::b, "b"),
                               req(&FiveArgs::c, "c"),
                               req(&FiveArgs::d, "d"),
                               req(&FiveArgs::e, "e"),
                               opt(&FiveArgs::f, "f")};
void five() {}

struct KwOnlyArgs {
    double a = 0.0, b = 0.0, c = 0.0;
};
// a may be passed by position; b and c only by keyword.
const ArgTable<KwOnlyArgs> kKwOnly{"kwonly", req(&KwOnlyArgs::a, "a"), req(&KwOnlyArgs::b, "b").keyword_only(),
                                   req(&KwOnlyArgs::c, "c").keyword_only()};
// Returns b, so a test can see which argument ended up in it.
double kwonly(const KwOnlyArgs& a) { return a.b; }

// A display override and a converter of its own.
struct ShownArgs {
    uint64_t limit = UINT64_MAX;
    int64_t doubled = 0;
};
// A custom converter: passing 3 stores 6.
int64_t twice(PyObject* o) { return 2 * to_i64(o); }
// shown_as gives the default a display text of "..." instead of the number UINT64_MAX.
const ArgTable<ShownArgs> kShown{"shown", opt(&ShownArgs::limit, "limit").shown_as("..."),
                                 opt(&ShownArgs::doubled, "doubled").converted_by(twice)};
std::tuple<uint64_t, int64_t> shown(const ShownArgs& a) { return {a.limit, a.doubled}; }

// ---- sequences, tuples, dicts ---------------------------------------------------------------

// The argument object itself, converted by the frame's converter of each runner parameter's type
// (`convert_arg`, as an argument table converts a member), under the parameter's own name.
struct RawArg {
    // Kept as the raw object, so each probe converts it itself under the parameter name it passes
    // to convert_arg.
    PyObject* value = nullptr;
};

const ArgTable<RawArg> kAssetIds{"asset_ids_probe", req(&RawArg::value, "asset_ids")};
std::vector<std::string> asset_ids_probe(const RawArg& a) { return convert_arg<std::vector<std::string>>(a.value, "asset_ids"); }

const ArgTable<RawArg> kInstruments{"instruments_probe", req(&RawArg::value, "instruments")};
PyObject* instruments_probe(const RawArg& a) {
    // Only parts of each tuple are returned: the size of element 0 and elements 8, 9 and 10.
    auto items = convert_arg<std::vector<InstrumentTuple>>(a.value, "instruments");
    std::vector<std::tuple<uint64_t, int32_t, double, std::string>> out;
    for (const InstrumentTuple& t : items)
        out.emplace_back(std::get<0>(t).size(), std::get<8>(t), std::get<9>(t), std::get<10>(t));
    return to_py(out);
}

const ArgTable<RawArg> kLegs{"legs_probe", req(&RawArg::value, "leg_configs")};
std::vector<LegTuple> legs_probe(const RawArg& a) { return convert_arg<std::vector<LegTuple>>(a.value, "leg_configs"); }

const ArgTable<RawArg> kOrderIds{"order_ids_probe", req(&RawArg::value, "order_ids")};
std::vector<uint64_t> order_ids_probe(const RawArg& a) { return convert_arg<std::vector<uint64_t>>(a.value, "order_ids"); }

// A dict of instances through the generic dict converter (values copied).
struct ConfigsArgs {
    // Optional, so the probe can tell an omitted dict from an empty one.
    std::optional<std::map<std::string, Cell>> instrument_configs;
};
const ArgTable<ConfigsArgs> kConfigs{"configs_probe", opt(&ConfigsArgs::instrument_configs, "instrument_configs")};
PyObject* configs_probe(const ConfigsArgs& a) {
    // Omitted gives None; an empty dict gives an empty dict.
    if (!a.instrument_configs) return py_none();
    std::map<std::string, double> xs;
    // Each key maps to its cell's x, which lets Python check the values held by the copies.
    for (const auto& [k, v] : *a.instrument_configs) xs[k] = v.x;
    return to_py(xs);
}

struct FloatsArgs {
    std::vector<double> values;
};
const ArgTable<FloatsArgs> kFloats{"floats_probe", req(&FloatsArgs::values, "values")};
std::vector<double> floats_probe(const FloatsArgs& a) { return a.values; }

struct PairsArgs {
    std::vector<std::tuple<double, double>> bids;
};
const ArgTable<PairsArgs> kPairs{"pairs_probe", req(&PairsArgs::bids, "bids")};
// Returns only the count, so a test checks that every pair converted.
size_t pairs_probe(const PairsArgs& a) { return a.bids.size(); }

// ---- arrays -------------------------------------------------------------------------------

struct F64Arg {
    F64Array data;
};
struct I64Arg {
    I64Array data;
};
struct BoolArg {
    BoolArray data;
};

const ArgTable<F64Arg> kVecF64{"vec_f64", req(&F64Arg::data, "data")};
// Round trip: the array is moved into a vector and that vector into a new array.
PyObject* vec_f64(F64Arg& a) { return vec_to_array_f64(array_to_vec_f64(std::move(a.data))); }
const ArgTable<I64Arg> kVecI64{"vec_i64", req(&I64Arg::data, "timestamps")};
PyObject* vec_i64(I64Arg& a) { return vec_to_array_i64(array_to_vec_i64(std::move(a.data))); }
const ArgTable<BoolArg> kVecBool{"vec_bool", req(&BoolArg::data, "entries")};
PyObject* vec_bool(BoolArg& a) { return vec_to_array_bool(array_to_vec_bool(std::move(a.data))); }

const ArgTable<F64Arg> kViewF64{"view_f64", req(&F64Arg::data, "close")};
PyObject* view_f64(const F64Arg& a) {
    // The count of registered arrays is returned with the size and sum, so a test can compare it
    // with the count seen before the call.
    const auto v = array_view_f64(a.data);
    double s = 0.0;
    for (double x : v) s += x;
    return py_tuple(v.size, s, registered_array_count());
}
const ArgTable<I64Arg> kViewI64{"view_i64", req(&I64Arg::data, "timestamps")};
PyObject* view_i64(const I64Arg& a) {
    const auto v = array_view_i64(a.data);
    int64_t s = 0;
    for (int64_t x : v) s += x;
    return py_tuple(v.size, s);
}

struct RowsArg {
    tw::RowMajorMatrix values;
};
const ArgTable<RowsArg> kRows{"rows", req(&RowsArg::values, "values")};
PyObject* rows(RowsArg& a) {
    tw::RowMajorMatrix& m = a.values;
    // Copied before the values are moved into the 2-D array, so both the flat list and the array
    // come back.
    std::vector<double> vals = m.values;
    return py_tuple(m.rows, m.cols, vals, vec_to_array2_f64(std::move(m.values), m.rows, m.cols));
}

struct VecsArg {
    std::vector<F64Array> legs_premiums;
};
const ArgTable<VecsArg> kVecs{"vecs", req(&VecsArg::legs_premiums, "legs_premiums")};
PyObject* vecs(VecsArg& a) {
    auto out = arrays_to_vecs_f64(std::move(a.legs_premiums));
    // The list is held by Ref until release, so an exception before the end drops it.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(out.size())));
    for (size_t i = 0; i < out.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), vec_to_array_f64(std::move(out[i])));
    return list.release();
}

struct OptArrayArg {
    std::optional<F64Array> position_sizes;
};
const ArgTable<OptArrayArg> kOptArray{"opt_array", opt(&OptArrayArg::position_sizes, "position_sizes")};
// None when the argument is absent, otherwise the array's length.
std::optional<size_t> opt_array(const OptArrayArg& a) {
    if (!a.position_sizes) return std::nullopt;
    return a.position_sizes->size();
}

const ArgTable<NoArgs> kEmptyList{"empty_list"};
PyObject* empty_list() { return py_empty_list(); }

const ArgTable<NoArgs> kRegistered{"registered"};
// Lets Python read the registered-array count between calls.
int64_t registered() { return registered_array_count(); }

struct CountArg {
    uint64_t n = 0;
};
const ArgTable<CountArg> kResults{"results", req(&CountArg::n, "n")};
// For n = 3 the arrays are [0, 1, 2] as floats and as integers, [-1, -1, -1] as int8 and [1, 1, 1]
// as bools.
PyObject* results(const CountArg& a) {
    const auto n = static_cast<size_t>(a.n);
    std::vector<double> f(n);
    std::iota(f.begin(), f.end(), 0.0);
    std::vector<int64_t> i(n);
    std::iota(i.begin(), i.end(), int64_t{0});
    std::vector<int8_t> b(n, int8_t{-1});
    tw::BoolVec flags(n, 1);
    return py_tuple(vec_to_array_f64(std::move(f)), vec_to_array_i64(std::move(i)), vec_to_array_i8(std::move(b)),
                    vec_to_array_bool(std::move(flags)));
}

// ---- errors -------------------------------------------------------------------------------

struct FailArgs {
    std::string kind;
    std::string text;
};
const ArgTable<FailArgs> kFail{"fail", req(&FailArgs::kind, "kind"), opt(&FailArgs::text, "text")};
// Each kind raises through a different route, so Python can check how every route is reported.
PyObject* fail(const FailArgs& a) {
    if (a.kind == "invariant") TW_REQUIRE(false, a.text);
    if (a.kind == "std") throw std::runtime_error(a.text);
    // Throws something that is not a std::exception, to reach the frame's catch-all.
    if (a.kind == "unknown") throw 42;
    if (a.kind == "value") {
        tw::Result<int> r = tw::user_error(a.text);
        // The error Result is unwrapped, which raises its message.
        value_or_raise(std::move(r));
    }
    // A PortfolioError by each route an entry point takes to Python (all through
    // raise_error_value): a function's Result, an unwrapped Result, a Status.
    if (a.kind == "portfolio") {
        tw::Result<int, tw::PortfolioError> r = tw::err(tw::PortfolioError{tw::PortfolioError::NonFinite{3, 4}});
        return return_to_py(std::move(r));
    }
    if (a.kind == "portfolio_detail") {
        tw::Result<int, tw::PortfolioError> r = tw::err(tw::PortfolioError{tw::PortfolioError::DegenerateInput{a.text}});
        value_or_raise(std::move(r));
    }
    if (a.kind == "portfolio_result") {
        tw::Status<tw::PortfolioError> s = tw::err(tw::PortfolioError{tw::PortfolioError::NonFinite{1, 2}});
        return return_to_py(std::move(s));
    }
    // Returns null with no Python error set, for the frame to report.
    if (a.kind == "null") return nullptr;
    if (a.kind == "alloc") return new_object(Frozen{7});
    // Unmatched kinds return None.
    return py_none();
}

// A scoped release of the interpreter lock around work on owned values.
struct SumArgs {
    std::vector<double> values;
};
const ArgTable<SumArgs> kSumWithoutGil{"sum_without_gil", req(&SumArgs::values, "values")};
double sum_without_gil(const SumArgs& a) {
    double s = 0.0;
    {
        // The lock is released only for this scope, and the loop touches only the C++ vector; the
        // sum is returned after the lock is held again.
        WithoutGil released;
        for (double x : a.values) s += x;
    }
    return s;
}

// ---- the probe classes --------------------------------------------------------------------

const ArgTable<Cell> kCellNew{"__new__", opt(&Cell::x, "x"), opt(&Cell::tag, "tag")};
// The table writes x and tag straight into a Cell, so left-out arguments keep the member values
// 0.0 and "t".
Cell new_cell(const Cell& a) { return a; }

struct FnArg {
    PyObject* fn = nullptr;
};
const ArgTable<FnArg> kCallShared{"call_shared", req(&FnArg::fn, "fn")};
const ArgTable<FnArg> kCallExclusive{"call_exclusive", req(&FnArg::fn, "fn")};
// fn is called while the cell is held by a shared borrow; check turns a null result from fn into
// an error.
PyObject* call_shared(const Cell&, const FnArg& a) { return check(PyObject_CallNoArgs(a.fn)); }
// The same call under an exclusive borrow of the cell.
PyObject* call_exclusive(Cell&, const FnArg& a) { return check(PyObject_CallNoArgs(a.fn)); }

struct MakeArgs {
    double x = 0.0;
};
const ArgTable<MakeArgs> kMake{"make", req(&MakeArgs::x, "x")};
// A static method: the tag is always "made".
Cell make(const MakeArgs& a) { return Cell{a.x, "made"}; }

const ArgTable<NoArgs> kFreeze{"freeze"};
// The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
Frozen freeze(const Cell& c) { return Frozen{static_cast<int64_t>(c.x)}; }

struct TakeCellArgs {
    Instance<Cell> config;
    Instance<Cell> instrument_config;
};
const ArgTable<TakeCellArgs> kTakeCell{"take_cell", req(&TakeCellArgs::config, "config"),
                                       opt(&TakeCellArgs::instrument_config, "instrument_config")};
std::tuple<double, std::optional<double>> take_cell(const TakeCellArgs& a) {
    std::optional<double> other;
    // The optional instance is read only when it was passed.
    if (a.instrument_config) other = a.instrument_config->x;
    return {a.config->x, other};
}

// std::to_string prints six decimals, so x = 1.5 shows as Cell(x=1.500000).
std::string cell_repr(const Cell& c) { return "Cell(x=" + std::to_string(c.x) + ")"; }
// len(cell) is the length of its tag.
size_t cell_len(const Cell& c) { return c.tag.size(); }

}  // namespace

const ClassDef<Cell>& twpy::PyClass<Cell>::def() {
    // Built once, on the first call, and shared by every later one.
    static const ClassDef<Cell> d{
        "Probe class of the binding frame.",
        constructor<&new_cell, kCellNew>(),
        {
            method<&call_shared, kCallShared>("Calls fn under a shared borrow."),
            method<&call_exclusive, kCallExclusive>("Calls fn under the exclusive borrow."),
            static_method<&make, kMake>("Builds a cell."),
            method<&freeze, kFreeze>("Builds a frozen copy."),
        },
        {
            read_write(&Cell::x, "x", "the value"),
            read_only(&Cell::tag, "tag"),
        },
        &cell_repr,
        &cell_len,
    };
    return d;
}

const ClassDef<Frozen>& twpy::PyClass<Frozen>::def() {
    // No constructor and one read-only field.
    static const ClassDef<Frozen> d{"Probe class without a constructor.", no_constructor, {}, {read_only(&Frozen::n, "n")}};
    return d;
}

namespace {

// Each entry is added to the module under its table's name.
const FunctionDef kFunctions[] = {
    function<&scalars, kScalars>("Converts one argument of each scalar kind."),
    function<&defaults, kDefaults>("Defaults."),
    function<&five, kFive>("Five required."),
    function<&kwonly, kKwOnly>("Keyword-only."),
    function<&shown, kShown>("A displayed default and a converter of its own."),
    function<&asset_ids_probe, kAssetIds>(""),
    function<&instruments_probe, kInstruments>(""),
    function<&legs_probe, kLegs>(""),
    function<&order_ids_probe, kOrderIds>(""),
    function<&configs_probe, kConfigs>(""),
    function<&floats_probe, kFloats>(""),
    function<&pairs_probe, kPairs>(""),
    function<&vec_f64, kVecF64>(""),
    function<&vec_i64, kVecI64>(""),
    function<&vec_bool, kVecBool>(""),
    function<&view_f64, kViewF64>(""),
    function<&view_i64, kViewI64>(""),
    function<&rows, kRows>(""),
    function<&vecs, kVecs>(""),
    function<&opt_array, kOptArray>(""),
    function<&empty_list, kEmptyList>(""),
    function<&registered, kRegistered>(""),
    function<&results, kResults>(""),
    function<&fail, kFail>(""),
    function<&sum_without_gil, kSumWithoutGil>(""),
    function<&take_cell, kTakeCell>(""),
};

// The interpreter's own floor of a session step: a METH_FASTCALL | METH_KEYWORDS method on the raw
// C API that takes as many arguments as a step (its seven required ones, up to six more, positional
// or by keyword) and does nothing with them.
PyObject* empty_step(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    // Positional and keyword arguments are counted together; PyVectorcall_NARGS removes the offset
    // flag from nargsf, so 7 positional and 2 keyword arguments give 9.
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    // Only the count is checked; the arguments are never read.
    if (n < 7 || n > 13) {
        PyErr_SetString(PyExc_TypeError, "step() takes from 7 to 13 arguments");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The list ends with a null row.
PyMethodDef g_empty_stepper_methods[] = {
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&empty_step)), METH_FASTCALL | METH_KEYWORDS,
     "Takes from seven to thirteen arguments and returns None."},
    {nullptr, nullptr, 0, nullptr},
};
// PyType_GenericNew lets Python create instances with no arguments.
PyType_Slot g_empty_stepper_slots[] = {
    {Py_tp_methods, g_empty_stepper_methods},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {0, nullptr},
};
// Instances are a bare object with no fields.
PyType_Spec g_empty_stepper_spec = {"_tarnwick_probe.EmptyStepper", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                                    g_empty_stepper_slots};

// A size of 0 means the module keeps no per-module state.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tarnwick_probe", "Binding frame probes (tests only).", 0,
                     nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The function name must match the module name "_tarnwick_probe" for the import to find it.
PyMODINIT_FUNC PyInit__tarnwick_probe(void) {
    return guard([]() -> PyObject* {
        // The NumPy C API is imported before any class or function is added, as the array
        // converters depend on it.
        if (!import_numpy()) throw_python_error();
        // Held by Ref until release, so an exception during registration drops the module.
        Ref m = checked(PyModule_Create(&g_def));
        add_class<Cell>(m.get());
        add_class<Frozen>(m.get());
        for (const FunctionDef& f : kFunctions) add_to_module(m.get(), f.table->name(), make_function(m.get(), f));
        // check turns a failed type creation into an error before it is added.
        add_to_module(m.get(), "EmptyStepper", check(PyType_FromSpec(&g_empty_stepper_spec)));
        return m.release();
    });
}

// Argument tables: one argument struct per entry point, one table of its parameters that drives
// matching, conversion, the text signature and the displayed defaults.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/frame/convert.hpp"
#include "python/frame/fields.hpp"

namespace twpy {

// One argument struct per entry point holds the parameters as members, defaults as member
// initialisers; one table lists (member, name) per parameter in signature order. The table drives
// matching, the conversion order, the text signature and the displayed defaults (rendered from a
// default-constructed struct), so none of them can drift:
//
//   const ArgTable<EquityArgs> kEquity{"equity", req(&EquityArgs::symbol, "symbol"),
//                                      opt(&EquityArgs::price_increment, "price_increment"), ...};
//
// Member kinds and what a parameter accepts: double, bool, integers of any width, std::string,
// std::optional<U> (None = absent), Instance<T> (an instance under a shared borrow; None = absent
// when the parameter has a default), a value of a module class (copied), std::vector<U> (a
// sequence), std::tuple<...> (a fixed-arity tuple), std::map<std::string, U> (a dict), F64Array
// and the other array kinds (numpy_bridge.hpp). `.converted_by(fn)` gives one parameter a
// converter of its own.

// Matching never needs more slots than this; a longer table is refused when first used.
inline constexpr size_t kMaxParams = 40;

// One parameter as written in a table (typed); the table erases the type.
template <class C, class M>
struct ParamSpec {
    M C::*member;
    const char* name;
    bool required;
    bool keyword = false;           // keyword-only
    const char* shown = nullptr;    // displayed default instead of the rendered one, e.g. "..."
    M (*convert)(PyObject*) = nullptr;

    ParamSpec keyword_only() const {
        ParamSpec p = *this;
        p.keyword = true;
        return p;
    }
    ParamSpec shown_as(const char* text) const {
        ParamSpec p = *this;
        p.shown = text;
        return p;
    }
    ParamSpec converted_by(std::type_identity_t<M (*)(PyObject*)> fn) const {
        ParamSpec p = *this;
        p.convert = fn;
        return p;
    }
};

// A required parameter (no default).
template <class C, class M>
ParamSpec<C, M> req(M C::*member, const char* name) {
    return {member, name, true};
}
// A parameter with a default: the member's initial value, shown in the text signature.
template <class C, class M>
ParamSpec<C, M> opt(M C::*member, const char* name) {
    return {member, name, false};
}

// Several parameters written once for entry points that share them (see strategy_bindings.hpp).
template <class... P>
struct ParamGroup {
    std::tuple<P...> items;
};
template <class... P>
ParamGroup<P...> params(const P&... p) {
    return {{p...}};
}

// What the parser needs, without the argument struct's type.
class ArgTableBase {
public:
    struct Param {
        const char* name;
        bool required;
        bool keyword_only;
        std::string shown;  // the displayed default (empty when required)
    };

    explicit ArgTableBase(const char* name) : name_(name) {}
    ArgTableBase(const ArgTableBase&) = delete;
    ArgTableBase& operator=(const ArgTableBase&) = delete;

    const char* name() const { return name_; }
    size_t size() const { return params_.size(); }
    const Param& param(size_t i) const { return params_[i]; }
    // "(a, b=1.0)", or "($self, a, b=1.0)" for an instance method.
    std::string text_signature(bool with_self) const;

    // Interned names for keyword matching, made on first use (raises a broken table's problem).
    void prepare() const {
        if (!ready_) prepare_slow();
    }
    // The parameter a keyword names, or size() when none does. Interned names compare by pointer
    // first, from `hint` on; a name that cannot be encoded simply matches nothing.
    size_t find(PyObject* key, size_t hint = 0) const {
        if (hint < keys_.size() && keys_[hint] == key) return hint;  // keywords in signature order
        return find_from(key, hint);
    }
    const std::vector<size_t>& required_indices() const { return required_; }

    size_t max_positional() const { return max_positional_; }
    size_t min_positional() const { return min_positional_; }
    bool has_required_keyword() const { return required_keyword_; }
    // Whether a call of `nargs` positional arguments and no keyword is matched as it stands (the
    // table prepared, the count in range, no required keyword-only parameter): its arguments are
    // then its own slots.
    bool takes_as_given(size_t nargs) const {
        return ready_ && nargs <= max_positional_ && nargs >= min_positional_ && !required_keyword_;
    }
    // The same for a call whose `nk` keywords name, in order, the parameters right after its
    // positional arguments (the signature's order, as a call usually writes them), compared by
    // pointer alone, and that gives every required parameter that way: its arguments (the
    // positional ones, then the keywords' values) are then its own slots. No keyword can then be
    // unexpected or given twice.
    bool takes_in_order(size_t nargs, PyObject* const* names, size_t nk) const {
        const size_t n = nargs + nk;
        if (!ready_ || nargs > max_positional_ || n > keys_.size() || n < required_end_) return false;
        PyObject* const* keys = keys_.data() + nargs;
        for (size_t k = 0; k < nk; ++k)
            if (names[k] != keys[k]) return false;
        return true;
    }

protected:
    void add_param(const char* name, bool required, bool keyword_only, std::string shown);
    void note_problem(std::string text) {
        if (problem_.empty()) problem_ = std::move(text);
    }

private:
    void prepare_slow() const;
    size_t find_from(PyObject* key, size_t hint) const;

    const char* name_;
    std::vector<Param> params_;
    std::vector<size_t> required_;
    size_t max_positional_ = 0;
    size_t min_positional_ = 0;
    size_t required_end_ = 0;  // one past the last required parameter
    bool required_keyword_ = false;
    std::string problem_;
    mutable std::vector<PyObject*> keys_;
    mutable bool ready_ = false;
};

// The default as a text signature shows it; false when the type has no literal form.
bool shown_literal(double v, std::string& out);
bool shown_literal(const std::string& v, std::string& out);
template <class M>
bool shown_default(const M& v, std::string& out) {
    if constexpr (std::is_same_v<M, bool>) {
        out = v ? "True" : "False";
        return true;
    } else if constexpr (std::is_floating_point_v<M>) {
        return shown_literal(static_cast<double>(v), out);
    } else if constexpr (std::is_integral_v<M>) {
        out = std::to_string(v);
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return shown_literal(v, out);
    } else if constexpr (IsOptional<M>::value) {
        if (!v) {
            out = "None";
            return true;
        }
        return shown_default(*v, out);
    } else if constexpr (IsInstanceArg<M>::value) {
        out = "None";
        return !v;
    } else {
        return false;
    }
}

// The matched arguments of a call: slot i holds the argument object of parameter i (borrowed) or
// nullptr when omitted, for i < count; the parameters from count on were omitted.
struct Matched {
    PyObject* const* slots;
    size_t count;
};

template <class S>
class ArgTable : public ArgTableBase {
public:
    using Args = S;

    template <class... P>
    explicit ArgTable(const char* name, const P&... params) : ArgTableBase(name) {
        [[maybe_unused]] const S defaults{};
        (add(defaults, params), ...);
        if (size() > kMaxParams) note_problem(std::string("too many parameters in ") + name);
        // The members' types are known here: the conversion runs a plan made for them, one step
        // per parameter with no dispatch on its kind, unless a parameter has a converter of its own.
        bool custom = false;
        for (const InPlace& p : in_place_) custom |= p.custom;
        if (!custom) convert_all_ = planned(static_cast<typename MemberTypes<P...>::type*>(nullptr));
    }

    // Converts the matched arguments into `args` in parameter order; omitted ones keep their
    // defaults. The first failure ends the conversion (exact TypeErrors renamed after the
    // parameter); whatever `args` took so far is released with it. An argument struct may declare
    // `static X conversion_scope(PyObject* const* slots, size_t count)`: an X then lives while its
    // arguments convert (see ReadsPanels, numpy_bridge.hpp).
    void convert(const Matched& matched, S& args) const {
        if constexpr (requires { S::conversion_scope(matched.slots, matched.count); }) {
            const auto scope = S::conversion_scope(matched.slots, matched.count);
            convert_all(matched.slots, matched.count, args);
        } else {
            convert_all(matched.slots, matched.count, args);
        }
    }

private:
    // Members whose common argument form (an exact float, a one-digit int, True or False, None
    // for an optional float) is read in place (read_in_place), without a call; any other form
    // takes the member's converter, with the same result. A member with a converter of its own is
    // never one of them.
    enum class ScalarKind : uint8_t { none, f64, i64, u64, boolean, optional_f64 };
    template <class M>
    static constexpr ScalarKind scalar_kind() {
        if constexpr (std::is_same_v<M, double>)
            return ScalarKind::f64;
        else if constexpr (std::is_same_v<M, bool>)
            return ScalarKind::boolean;
        else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8)
            return ScalarKind::i64;
        else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M> && sizeof(M) == 8)
            return ScalarKind::u64;
        else if constexpr (std::is_same_v<M, std::optional<double>>)
            return ScalarKind::optional_f64;
        else
            return ScalarKind::none;
    }
    struct InPlace {
        size_t offset;    // of the member in S
        ScalarKind kind;
        bool custom;      // converted by a function of its own
    };

    // The member types of a parameter list, groups flattened, in signature order.
    template <class... M>
    struct Types {};
    template <class... L>
    struct Concat {  // of no list
        using type = Types<>;
    };
    template <class... A>
    struct Concat<Types<A...>> {
        using type = Types<A...>;
    };
    template <class... A, class... B, class... L>
    struct Concat<Types<A...>, Types<B...>, L...> {
        using type = typename Concat<Types<A..., B...>, L...>::type;
    };
    template <class P>
    struct MemberTypesOf;
    template <class C, class M>
    struct MemberTypesOf<ParamSpec<C, M>> {
        using type = Types<M>;
    };
    template <class... P>
    struct MemberTypesOf<ParamGroup<P...>> {
        using type = typename Concat<typename MemberTypesOf<P>::type...>::type;
    };
    template <class... C, class... M>
    struct MemberTypesOf<FieldGroup<Field<C, M>...>> {
        using type = Types<M...>;
    };
    template <class... P>
    struct MemberTypes {
        using type = typename Concat<typename MemberTypesOf<P>::type...>::type;
    };

    using ConvertAll = void (*)(const ArgTable&, PyObject* const*, size_t, S&);
    [[gnu::always_inline]] void convert_all(PyObject* const* slots, size_t count, S& args) const {
        if (count == 0) return;
        if (convert_all_ == &convert_loop)
            convert_from(0, slots, count, args);
        else
            convert_all_(*this, slots, count, args);
    }
    template <class... M>
    ConvertAll planned(Types<M...>*) {
        if (sizeof...(M) != size()) note_problem("the conversion plan does not match the parameters");
        return &convert_planned<M...>;
    }
    // The plan for members of types M...: parameter I's common form read in place by its kind's
    // step, a member without one through its converter; at the first argument of a kind with an
    // in-place form given in another form, the general loop takes over (it reads the same forms in
    // place), so a plan for scalar members alone calls nothing.
    template <class... M>
    [[gnu::flatten]] static void convert_planned(const ArgTable& t, PyObject* const* slots, size_t count, S& args) {
        const InPlace* const plan = t.in_place_.data();
        char* const base = reinterpret_cast<char*>(&args);
        size_t at = 0;
        const bool done = [&]<size_t... I>(std::index_sequence<I...>) [[gnu::always_inline]] {
            return ((at = I, I >= count || t.template read<M>(I, slots[I], base + plan[I].offset, args)) && ...);
        }(std::index_sequence_for<M...>{});
        if (!done) [[unlikely]]
            t.convert_rest(at, slots, count, args);
    }
    static double float_value(PyObject* o) { return reinterpret_cast<PyFloatObject*>(o)->ob_fval; }
    // A member without an in-place form (text, instances, sequences...) takes its converter here,
    // as the general loop would; the others are read in place or left to the loop.
    template <class M>
    [[gnu::always_inline]] bool read(size_t i, PyObject* o, void* field, S& args) const {
        if constexpr (scalar_kind<M>() == ScalarKind::none) {
            if (o) convert_one(i, o, args);
            return true;
        } else {
            return read_in_place<M>(o, field);
        }
    }
    // True when `o` is omitted (nullptr) or in the in-place form of M, and the member is set.
    template <class M>
    [[gnu::always_inline]] static bool read_in_place(PyObject* o, void* field) {
        if (!o) return true;
        if constexpr (scalar_kind<M>() == ScalarKind::f64) {
            if (Py_TYPE(o) != &PyFloat_Type) return false;
            *std::launder(static_cast<double*>(field)) = float_value(o);
            return true;
        } else if constexpr (scalar_kind<M>() == ScalarKind::i64 || scalar_kind<M>() == ScalarKind::u64) {
            auto* l = reinterpret_cast<PyLongObject*>(o);
            if (Py_TYPE(o) != &PyLong_Type || !PyUnstable_Long_IsCompact(l)) return false;
            const Py_ssize_t v = PyUnstable_Long_CompactValue(l);
            if constexpr (scalar_kind<M>() == ScalarKind::u64)
                if (v < 0) return false;  // the converter raises the unsigned refusal
            *std::launder(static_cast<M*>(field)) = static_cast<M>(v);
            return true;
        } else if constexpr (scalar_kind<M>() == ScalarKind::boolean) {
            if (Py_TYPE(o) != &PyBool_Type) return false;  // final: True and False are its only instances
            *std::launder(static_cast<bool*>(field)) = o == Py_True;
            return true;
        } else if constexpr (scalar_kind<M>() == ScalarKind::optional_f64) {
            if (Py_TYPE(o) == &PyFloat_Type) {
                *std::launder(static_cast<std::optional<double>*>(field)) = float_value(o);
                return true;
            }
            if (o != Py_None) return false;
            std::launder(static_cast<std::optional<double>*>(field))->reset();
            return true;
        }
    }
    // Argument i through its converter, then the general loop from i + 1.
    [[gnu::noinline]] void convert_rest(size_t i, PyObject* const* slots, size_t count, S& args) const {
        convert_one(i, slots[i], args);
        convert_from(i + 1, slots, count, args);
    }

    // A table with a parameter converted by its own function: the general loop.
    static void convert_loop(const ArgTable& t, PyObject* const* slots, size_t count, S& args) {
        t.convert_from(0, slots, count, args);
    }
    [[gnu::always_inline]] void convert_from(size_t from, PyObject* const* slots, size_t n, S& args) const {
        const InPlace* plan = in_place_.data();
        char* const base = reinterpret_cast<char*>(&args);
        for (size_t i = from; i < n; ++i) {
            PyObject* o = slots[i];
            if (o && !read_by_kind(plan[i], o, base)) convert_one(i, o, args);
        }
    }
    // read_in_place for the member's kind known at run time.
    [[gnu::always_inline]] static bool read_by_kind(const InPlace& p, PyObject* o, char* base) {
        void* field = base + p.offset;
        switch (p.kind) {
            case ScalarKind::f64:
                return read_in_place<double>(o, field);
            case ScalarKind::i64:
                return read_in_place<int64_t>(o, field);
            case ScalarKind::u64:
                return read_in_place<uint64_t>(o, field);
            case ScalarKind::boolean:
                return read_in_place<bool>(o, field);
            case ScalarKind::optional_f64:
                return read_in_place<std::optional<double>>(o, field);
            case ScalarKind::none:
                break;
        }
        return false;
    }

    struct Conversion {
        void (*run)(const Conversion&, PyObject*, S&);
        MemberOf<S> member;
        void (*custom)();
        bool has_default;
    };

    // Any other form: the member's converter, an exact TypeError renamed after the parameter.
    [[gnu::noinline]] void convert_one(size_t i, PyObject* o, S& args) const {
        const Conversion& c = conversions_[i];
        try {
            c.run(c, o, args);
        } catch (const PyErrorSet&) {
            rewrap_argument_error(param(i).name);
        }
    }

    template <class M>
    static void run_conversion(const Conversion& c, PyObject* o, S& s) {
        M& out = c.member.template in<M>(s);
        if (c.custom) {
            out = reinterpret_cast<M (*)(PyObject*)>(c.custom)(o);
            return;
        }
        if constexpr (IsInstanceArg<M>::value) {
            if (o == Py_None && c.has_default) {
                out = M{};
                return;
            }
        }
        out = Convert<M>::from(o);
    }

    template <class C, class M>
    void add(const S& defaults, const ParamSpec<C, M>& p) {
        static_assert(std::is_base_of_v<C, S>, "the member belongs to another argument struct");
        M S::*member = p.member;
        std::string shown;
        if (!p.required) {
            if (p.shown)
                shown = p.shown;
            else if (!shown_default(defaults.*member, shown))
                note_problem(std::string("no displayable default for ") + p.name + "; give it one with shown_as()");
        }
        add_param(p.name, p.required, p.keyword, std::move(shown));
        conversions_.push_back(Conversion{&run_conversion<M>, MemberOf<S>(member),
                                          reinterpret_cast<void (*)()>(p.convert), !p.required});
        const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&(defaults.*member)) -
                                                reinterpret_cast<const char*>(&defaults));
        const ScalarKind kind = p.convert ? ScalarKind::none : scalar_kind<M>();
        in_place_.push_back(InPlace{offset, kind, p.convert != nullptr});
    }
    template <class... P>
    void add(const S& defaults, const ParamGroup<P...>& group) {
        std::apply([&](const auto&... p) { (add(defaults, p), ...); }, group.items);
    }
    template <class... F>
    void add(const S& defaults, const FieldGroup<F...>& group) {
        std::apply([&](const auto&... f) { (add(defaults, opt(f.member, f.name)), ...); }, group.items);
    }

    std::vector<Conversion> conversions_;
    std::vector<InPlace> in_place_;  // one per parameter, beside the converters
    ConvertAll convert_all_ = &convert_loop;
};

// An entry point without parameters.
struct NoArgs {};

}  // namespace twpy

// Argument tables: parameter bookkeeping, keyword lookup and text signatures.
#include "python/frame/args.hpp"

#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace twpy {

bool shown_literal(double v, std::string& out) {
    out = tw::fmt_debug(v);  // "100000.0", "0.001", "1e-8": Python reads each back as the same float
    return std::isfinite(v);
}

bool shown_literal(const std::string& v, std::string& out) {
    for (char c : v)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    out = "\"" + v + "\"";
    return true;
}

void ArgTableBase::add_param(const char* name, bool required, bool keyword_only, std::string shown) {
    for (const Param& p : params_)
        if (std::strcmp(p.name, name) == 0) note_problem(std::string("parameter named twice: ") + name);
    if (!keyword_only) {
        if (required && max_positional_ > min_positional_)
            note_problem(std::string("required parameter after one with a default: ") + name);
        ++max_positional_;
        if (required) min_positional_ = max_positional_;
    } else if (required) {
        required_keyword_ = true;
    }
    if (required) {
        required_.push_back(params_.size());
        required_end_ = params_.size() + 1;
    }
    params_.push_back(Param{name, required, keyword_only, std::move(shown)});
}

void ArgTableBase::prepare_slow() const {
    if (!problem_.empty()) raise_engine_failure("argument table " + std::string(name_) + ": " + problem_);
    std::vector<PyObject*> keys;
    for (const Param& p : params_) {
        PyObject* key = PyUnicode_InternFromString(p.name);
        if (!key) {
            for (PyObject* k : keys) Py_DECREF(k);
            throw_python_error();
        }
        keys.push_back(key);  // kept for the process, like the table
    }
    keys_ = std::move(keys);
    ready_ = true;
}

size_t ArgTableBase::find_from(PyObject* key, size_t hint) const {
    const size_t n = keys_.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = hint + k < n ? hint + k : hint + k - n;
        if (keys_[i] == key) return i;
    }
    // A name built at run time is not the interned object; compare the texts. Comparing code
    // points needs no encoding, so a lone surrogate is just a name that matches nothing.
    if (!PyUnicode_Check(key)) return n;
    for (size_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(key, keys_[i]) == 0) return i;
    return n;
}

std::string ArgTableBase::text_signature(bool with_self) const {
    std::string out = "(";
    bool first = true;
    if (with_self) {
        out += "$self";
        first = false;
    }
    bool star = false;
    for (const Param& p : params_) {
        if (!first) out += ", ";
        first = false;
        if (p.keyword_only && !star) {
            out += "*, ";
            star = true;
        }
        out += p.name;
        if (!p.required) {
            out += "=";
            out += p.shown;
        }
    }
    return out + ")";
}

}  // namespace twpy

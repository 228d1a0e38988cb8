// A struct's members as data: data member pointers with their type erased (the argument tables'
// conversions and the class tables' properties hold them), and fields written once for a class
// whose constructor takes them as parameters and whose properties read and write them.
#pragma once

#include <cstring>
#include <tuple>

namespace twpy {

// A data member pointer of S with the member's type erased (all have one size and layout).
template <class S>
class MemberOf {
public:
    MemberOf() = default;
    template <class M>
    explicit MemberOf(M S::*m) {
        static_assert(sizeof m == sizeof bytes_, "data member pointers differ in size");
        std::memcpy(bytes_, &m, sizeof m);
    }
    template <class M>
    M& in(S& s) const {
        return s.*pointer<M>();
    }
    template <class M>
    const M& in(const S& s) const {
        return s.*pointer<M>();
    }

private:
    template <class M>
    M S::*pointer() const {
        M S::*m;
        std::memcpy(&m, bytes_, sizeof m);
        return m;
    }
    alignas(int S::*) unsigned char bytes_[sizeof(int S::*)] = {};
};

// A field written once for a class whose constructor takes it as a parameter with a default and
// whose property reads and writes it (`properties`, classes.hpp): its member, its name and the
// property's doc. A group of fields sits in an argument table like a parameter group.
template <class C, class M>
struct Field {
    M C::*member;
    const char* name;
    const char* doc;
};
template <class C, class M>
constexpr Field<C, M> field(M C::*member, const char* name, const char* doc = nullptr) {
    return {member, name, doc};
}
template <class... F>
struct FieldGroup {
    std::tuple<F...> items;
};
template <class... F>
constexpr FieldGroup<F...> fields(const F&... f) {
    return {{f...}};
}

}  // namespace twpy

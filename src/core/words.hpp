// Enumeration words as data: each enumeration lists its words in one table, with how a text is
// matched against them and what an unknown text does; `parse_word` and `word_of` read any table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/result.hpp"

namespace tw {

// One word of a value. A value may have several rows (aliases); its first row gives its text.
// Words are string literals, so `word_of` can hand out a C string.
template <class E>
struct WordRow {
    E value;
    std::string_view word;
};

// A table's rows, sized by its initialiser: `constexpr WordRows<Side> kSides = {...};`.
template <class E>
using WordRows = const WordRow<E>[];

// How a text is compared with the words.
enum class Match : uint8_t {
    Exact,              // byte for byte
    AsciiFolded,        // after lower-casing the ASCII letters A-Z of the text
    TrimmedWhiteSpace,  // after stripping Unicode white space from both ends of the text
};

// How a refusal shows the text it refuses.
enum class Shown : uint8_t {
    AsGiven,  // the text as passed
    Matched,  // the text as compared (folded or trimmed)
    Quoted,   // the text as passed, double-quoted with escapes
};

// An unknown text is refused: before + the text shown as said + after.
struct RefuseWith {
    std::string_view before;
    Shown shown = Shown::AsGiven;
    std::string_view after = {};
};

// An unknown text reads as this value.
template <class E>
struct FallBackTo {
    E value;
};

// Text forms only: the enumeration is written but never read back.
template <class E>
struct EnumText {
    const char* what;  // names the enumeration when a value has no word (a broken invariant)
    std::span<const WordRow<E>> rows;
};

// Words that are also read back.
template <class E>
struct EnumWords : EnumText<E> {
    Match match = Match::Exact;
    std::variant<RefuseWith, FallBackTo<E>> unknown;
};

namespace words_detail {
// The text as compared under `match`; `folded` holds the copy when one is needed.
std::string_view matched_text(Match match, std::string_view text, std::string& folded);
std::string refusal_text(const RefuseWith& refuse, std::string_view text, std::string_view matched);
[[noreturn]] void no_word(const char* what);
}  // namespace words_detail

// The value of `text`, or what the table says an unknown text does.
template <class E>
Result<E> parse_word(const EnumWords<E>& words, std::string_view text) {
    std::string folded;
    const std::string_view matched = words_detail::matched_text(words.match, text, folded);
    for (const WordRow<E>& row : words.rows) {
        if (row.word == matched) return row.value;
    }
    if (const auto* fallback = std::get_if<FallBackTo<E>>(&words.unknown)) return fallback->value;
    return user_error(words_detail::refusal_text(std::get<RefuseWith>(words.unknown), text, matched));
}

// The text a refusing table refuses `text` with, for an error value that words it the same.
template <class E>
std::string refusal_text(const EnumWords<E>& words, std::string_view text) {
    std::string folded;
    const std::string_view matched = words_detail::matched_text(words.match, text, folded);
    return words_detail::refusal_text(std::get<RefuseWith>(words.unknown), text, matched);
}

// The text of `value`: the word of its first row. Tables list each value's first row at the
// value's code, so an enumeration finds it without a search.
template <class E>
const char* word_of(const EnumText<E>& words, E value) {
    if constexpr (std::is_enum_v<E> || std::is_integral_v<E>) {
        const auto code = static_cast<size_t>(value);
        if (code < words.rows.size() && words.rows[code].value == value) return words.rows[code].word.data();
    }
    for (const WordRow<E>& row : words.rows) {
        if (row.value == value) return row.word.data();
    }
    words_detail::no_word(words.what);
}

}  // namespace tw

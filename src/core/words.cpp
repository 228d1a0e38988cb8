// The non-template parts of the enumeration word tables.
#include "core/words.hpp"

#include "core/text.hpp"

namespace tw::words_detail {

// For AsciiFolded the returned view points into `folded`, so the caller must keep that string
// alive while it reads the result; the other two cases view `text` itself. Falling out of the
// switch means the Match value is none of the three.
std::string_view matched_text(Match match, std::string_view text, std::string& folded) {
    switch (match) {
        case Match::Exact:
            return text;
        case Match::AsciiFolded:
            folded = ascii_lower(text);
            return folded;
        case Match::TrimmedWhiteSpace:
            return strip_white_space(text);
    }
    invariant_failed("word match code out of range");
}

// With Shown::Matched the refusal shows the text as compared, so "ABC" under AsciiFolded shows as
// "abc" and " x " under TrimmedWhiteSpace as "x".
std::string refusal_text(const RefuseWith& refuse, std::string_view text, std::string_view matched) {
    std::string out(refuse.before);
    switch (refuse.shown) {
        case Shown::AsGiven:
            out += text;
            break;
        case Shown::Matched:
            out += matched;
            break;
        case Shown::Quoted:
            out += fmt_quoted(text);
            break;
    }
    out += refuse.after;
    return out;
}

void no_word(const char* what) { invariant_failed(std::string(what) + " code out of range"); }

}  // namespace tw::words_detail

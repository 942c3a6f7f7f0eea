// The code of a Python source text without its string literals and
// comments: what the source filter's tokens are matched against, so a name
// in a docstring, a message or a comment is no call in the code. An
// f-string's replacement fields are code and stay. A small lexer of
// Python's literal forms over UTF-8 bytes (multi-byte characters only ever
// continue a name or sit inside a literal, so bytes are enough).
#include "nubera/overflow/analysis/internal.hpp"

#include <string>
#include <string_view>

namespace nubera::overflow::analysis {

namespace {

bool name_byte(unsigned char c) {
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           c >= 0x80;
}

// Whether `word` is a string prefix (r, b, u, f, and the pairs, in any
// case); `is_f` when it makes an f-string.
bool string_prefix(std::string_view word, bool &is_f) {
    if (word.empty() || word.size() > 2) return false;
    is_f = false;
    for (char c : word) {
        char lower = char(c | 0x20);
        if (lower == 'f')
            is_f = true;
        else if (lower != 'r' && lower != 'b' && lower != 'u')
            return false;
    }
    return true;
}

class CodeText {
public:
    explicit CodeText(std::string_view src) : s_(src) { out_.reserve(src.size()); }

    std::string take() {
        code(false);
        return std::move(out_);
    }

private:
    bool quote_at(size_t at) const { return at < s_.size() && (s_[at] == '\'' || s_[at] == '"'); }

    // Code up to the end of the text or, in an f-string's field, up to the
    // field's own `}`, `!` or `:` (at bracket depth 0), left unread.
    void code(bool field) {
        int depth = 0;
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                continue;
            }
            if (c == '\'' || c == '"') {
                literal(false);
                continue;
            }
            if (name_byte(c)) {
                size_t start = i_;
                while (i_ < s_.size() && name_byte(static_cast<unsigned char>(s_[i_]))) ++i_;
                std::string_view word = s_.substr(start, i_ - start);
                bool is_f = false;
                if (quote_at(i_) && string_prefix(word, is_f)) {
                    literal(is_f);
                    continue;
                }
                out_.append(word);
                continue;
            }
            if (field) {
                if (c == '(' || c == '[' || c == '{') {
                    ++depth;
                } else if (c == ')' || c == ']') {
                    --depth;
                } else if (c == '}') {
                    if (depth <= 0) return;
                    --depth;
                } else if (depth <= 0 && (c == ':' || c == '!')) {
                    bool operator_ne = c == '!' && i_ + 1 < s_.size() && s_[i_ + 1] == '=';
                    if (!operator_ne) return;
                    out_.append("!=");
                    i_ += 2;
                    continue;
                }
            }
            out_.push_back(char(c));
            ++i_;
        }
    }

    // A string literal from its opening quote, left as one space; an
    // f-string's fields are read as code.
    void literal(bool is_f) {
        char q = s_[i_];
        bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
        i_ += triple ? 3 : 1;
        out_.push_back(' ');
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
                continue;
            }
            if (c == q) {
                if (!triple) {
                    ++i_;
                    break;
                }
                if (i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q) {
                    i_ += 3;
                    break;
                }
            }
            if (c == '\n' && !triple) break;  // unterminated: the line ends it
            if (is_f && (c == '{' || c == '}')) {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == c) {
                    i_ += 2;
                    continue;
                }
                ++i_;
                if (c == '{') replacement_field();
                continue;
            }
            ++i_;
        }
        out_.push_back(' ');
    }

    // After a field's `{`: its expression, conversion and format spec (whose
    // own nested fields are code too), through the closing `}`.
    void replacement_field() {
        out_.push_back(' ');
        code(true);
        if (i_ < s_.size() && s_[i_] == '!') {
            while (i_ < s_.size() && s_[i_] != ':' && s_[i_] != '}') ++i_;
        }
        if (i_ < s_.size() && s_[i_] == ':') {
            ++i_;
            while (i_ < s_.size() && s_[i_] != '}') {
                if (s_[i_] == '{') {
                    ++i_;
                    replacement_field();
                } else {
                    ++i_;
                }
            }
        }
        if (i_ < s_.size() && s_[i_] == '}') ++i_;
        out_.push_back(' ');
    }

    std::string_view s_;
    size_t i_ = 0;
    std::string out_;
};

}  // namespace

std::string code_text(std::string_view src) { return CodeText(src).take(); }

}  // namespace nubera::overflow::analysis

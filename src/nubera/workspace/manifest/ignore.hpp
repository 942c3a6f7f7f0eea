// Ignore patterns of nubera.workspace: a shell-style matcher that answers as
// the interpreter's fnmatch.fnmatchcase does, and a compiled ignore list that
// the tree walk applies without the GIL.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

class Glob {
public:
    explicit Glob(const std::u32string &pattern);
    bool match(std::u32string_view text) const;

private:
    enum Kind : unsigned char { Lit, Any, Star, Set, Never };
    struct Item {
        Kind kind;
        char32_t ch;
        int set;
    };
    struct CharSet {
        bool negate = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const;
    };
    bool item_matches(const Item &it, char32_t c) const;
    void add_bracket(const std::u32string &stuff);

    std::vector<Item> items_;
    std::vector<CharSet> sets_;
    size_t fixed_ = 0;  // items that match exactly one character
    bool has_star_ = false;
};

// One usable item of an ignore list, after trimming and normalising.
struct IgnorePattern {
    bool negated = false;
    bool anchored = false;  // began with "/": tested against the whole relpath only
    bool dir_prefix = false;  // ended with "/**"
    std::u32string prefix;  // the text before "/**"
    Glob glob{std::u32string()};
};

// Per-directory memo: the relpath as matches_ignore normalises it and, per
// pattern, whether some segment of it already matched.
struct IgnoreContext {
    std::u32string rel;
    std::vector<unsigned char> seg_hit;
};

class IgnoreList {
public:
    // Compiles the items of `patterns`; raises what str.strip raises for a
    // non-text item.
    explicit IgnoreList(nb::handle patterns);
    IgnoreList() = default;
    // matches_ignore(relpath) for a relpath given in full.
    bool ignored(const std::u32string &relpath) const;
    // The context of a walked directory whose entries get `base` in front.
    IgnoreContext root_context(const std::u32string &base) const;
    // matches_ignore for `parent_raw + "/" + name`, reusing the parent's memo;
    // fills `child` (for directories) when it is not null.
    bool ignored_child(const IgnoreContext &parent, const std::u32string &parent_raw,
                       const std::u32string &name, IgnoreContext *child) const;
    bool empty() const { return pats_.empty(); }

private:
    bool decide(const std::u32string &rel, const std::vector<unsigned char> &seg_hit) const;
    std::vector<IgnorePattern> pats_;
};

std::u32string normalize_relpath(const std::u32string &relpath);
std::u32string u32_from_str(nb::handle s);

// The patterns of an ignore option as a new list: a single text is one
// pattern (never its characters), anything else an iterable of patterns.
nb::list pattern_list(nb::handle patterns);

void register_ignore(nb::module_ &m);

}  // namespace nubera::workspace

// Ignore rules and project-root detection of nubera.workspace: the matcher
// (a port of fnmatch.translate's bracket rules onto a glob automaton),
// matches_ignore, load_gitignore and detect_project_root.
#include "nubera/common/args.hpp"
#include "nubera/workspace/manifest/ignore.hpp"

#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

namespace nubera::workspace {
using namespace nb::literals;

namespace {
// Uses the interpreter's own whitespace test, so trimming here agrees with str.strip on every code
// point and not only on ASCII spaces.
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(c); }

// Trims both ends. An all-space text comes back empty because b stops where e is.
std::u32string strip(const std::u32string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Widens a C string one byte per code point. It is meant for ASCII text: a byte above 0x7F would
// become the Latin-1 code point of the same value.
std::u32string u32(const char *ascii) {
    std::u32string out;
    for (; *ascii; ++ascii) out += char32_t((unsigned char)*ascii);
    return out;
}

// _normalize_pattern: (cleaned, is_dir).
std::pair<std::u32string, bool> normalize_pattern(const std::u32string &pattern) {
    // A blank text, or one whose first non-space character is "#", gives an empty text, which
    // compile_cleaned then skips. Only one trailing "/" is removed and reported as is_dir:
    // "build/" gives ("build", true) and "a//" gives ("a/", true).
    std::u32string p = strip(pattern);
    if (p.empty() || p[0] == U'#') return {std::u32string(), false};
    bool is_dir = p.back() == U'/';
    if (is_dir) p.pop_back();
    return {p, is_dir};
}

// Splits at every "/" and keeps empty segments: "a//b" gives "a", "" and "b"; "a/" gives "a" and
// ""; an empty rel gives one empty segment. The vector is cleared first, so a caller can reuse one
// vector.
void split(const std::u32string &rel, std::vector<std::u32string> &parts) {
    parts.clear();
    size_t start = 0;
    for (;;) {
        size_t k = rel.find(U'/', start);
        if (k == std::u32string::npos) {
            parts.push_back(rel.substr(start));
            return;
        }
        parts.push_back(rel.substr(start, k - start));
        start = k + 1;
    }
}

// True for the prefix itself and for anything below it at a "/" boundary. With prefix "data", both
// "data" and "data/x" match, but "database" does not, because the character after the prefix must
// be "/".
bool dir_prefix_rule(const IgnorePattern &p, const std::u32string &rel) {
    if (!p.dir_prefix) return false;
    if (rel == p.prefix) return true;
    return rel.size() > p.prefix.size() && rel.compare(0, p.prefix.size(), p.prefix) == 0 &&
           rel[p.prefix.size()] == U'/';
}

// Declared ahead because compile_item, defined first, calls it.
bool compile_cleaned(std::u32string cleaned, IgnorePattern &out);

// Builds the pattern of one ignore-list item; false when the item is skipped.
bool compile_item(const std::u32string &raw, IgnorePattern &out) {
    // The "!" is removed after the first trim, so "  !*.log" is a negated "*.log".
    // normalize_pattern trims again, so "! x" is a negated "x". The is_dir flag is dropped: a
    // trailing "/" only removes the slash, and the name left then matches as any segment.
    std::u32string pat = strip(raw);
    bool negated = !pat.empty() && pat[0] == U'!';
    if (negated) pat.erase(0, 1);
    out.negated = negated;
    return compile_cleaned(normalize_pattern(pat).first, out);
}

bool compile_cleaned(std::u32string cleaned, IgnorePattern &out) {
    if (cleaned.empty()) return false;
    if (cleaned[0] == U'/') {
        // Anchored at the workspace root, as in a .gitignore file.
        cleaned.erase(0, 1);
        if (cleaned.empty()) return false;
        out.anchored = true;
    }
    if (cleaned.size() >= 3 && cleaned.compare(cleaned.size() - 3, 3, U"/**") == 0) {
        out.dir_prefix = true;
        out.prefix = cleaned.substr(0, cleaned.size() - 3);
    }
    out.glob = Glob(cleaned);
    return true;
}

// Tests one pattern alone against the whole relpath, then (unless anchored) each segment, then the
// prefix rule. "*.pyc" matches "a/b.pyc" both whole and through the segment "b.pyc"; "/build"
// matches "build" but not "src/build".
bool pattern_matches(const IgnorePattern &p, const std::u32string &rel,
                     const std::vector<std::u32string> &parts) {
    if (p.glob.match(rel)) return true;
    if (!p.anchored)
        for (const auto &seg : parts)
            if (p.glob.match(seg)) return true;
    return dir_prefix_rule(p, rel);
}
}  // namespace

// Copies the str code point by code point, so lone surrogates survive as their own code points.
// The UCS4 buffer is copied out and then released with PyMem_Free. A failed copy raises the
// pending Python error, and any non-str, None included, raises TypeError "expected str".
std::u32string u32_from_str(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) throw nb::type_error("expected str");
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(s.ptr());
    if (!buf) throw nb::python_error();
    std::u32string out(reinterpret_cast<char32_t *>(buf), (size_t)PyUnicode_GET_LENGTH(s.ptr()));
    PyMem_Free(buf);
    return out;
}

// ---- Glob: fnmatch.translate's reading of a pattern --------------------

Glob::Glob(const std::u32string &pat) {
    // Reads the pattern left to right into items: "*" becomes Star, "?" becomes Any, a bracket
    // becomes a class, and any other character becomes a literal.
    size_t i = 0, n = pat.size();
    while (i < n) {
        char32_t c = pat[i++];
        if (c == U'*') {
            // A run of stars collapses into one Star: "a**b" gives Lit, Star, Lit, which matches
            // the same texts with less backtracking.
            if (items_.empty() || items_.back().kind != Star) items_.push_back({Star, 0, -1});
        } else if (c == U'?') {
            items_.push_back({Any, 0, -1});
        } else if (c == U'[') {
            // A "]" directly after "[" or "[!" belongs to the class and does not close it: "[]a]"
            // is a class of "]" and "a".
            size_t j = i;
            if (j < n && pat[j] == U'!') ++j;
            if (j < n && pat[j] == U']') ++j;
            while (j < n && pat[j] != U']') ++j;
            // Without a closing "]", only the "[" becomes a literal and reading resumes at the
            // next character, so "[ab" is three literals.
            if (j >= n) {
                items_.push_back({Lit, U'[', -1});
                continue;
            }
            std::u32string stuff;
            auto escape = [](const std::u32string &s, bool hyphens) {
                std::u32string o;
                for (char32_t ch : s) {
                    if (ch == U'\\' || (hyphens && ch == U'-')) o += U'\\';
                    o += ch;
                }
                return o;
            };
            std::u32string sub = pat.substr(i, j - i);
            // With no hyphen, the class text is used as is, with only its backslashes doubled so
            // that add_bracket reads them as literal backslashes.
            if (sub.find(U'-') == std::u32string::npos) {
                stuff = escape(sub, false);
            } else {
                // Splits the class at hyphens that can start a range. The search starts one
                // character in (two after "!"), so a leading "-" stays literal. After each hyphen
                // it skips past the range's end character, so "a-cx-z" gives the chunks "a", "cx"
                // and "z", which are the ranges a-c and x-z.
                std::vector<std::u32string> chunks;
                size_t ii = i;
                size_t k = pat[i] == U'!' ? i + 2 : i + 1;
                for (;;) {
                    size_t f = std::u32string::npos;
                    for (size_t q = k; q < j; ++q)
                        if (pat[q] == U'-') {
                            f = q;
                            break;
                        }
                    if (f == std::u32string::npos) break;
                    chunks.push_back(pat.substr(ii, f - ii));
                    ii = f + 1;
                    k = f + 3;
                }
                // The text after the last range hyphen is the final chunk. When that chunk is
                // empty, the class ended in "-", which stays as a literal on the last chunk:
                // "[a-]" gives the single chunk "a-".
                std::u32string chunk = pat.substr(ii, j - ii);
                if (!chunk.empty())
                    chunks.push_back(chunk);
                else
                    chunks.back() += U'-';
                // Walks from the end and removes each reversed range by merging its neighbouring
                // chunks without the range's two ends: "c-a" gives the chunks "c" and "a", merged
                // into "", an empty class. Chunks emptied by an earlier merge are passed over.
                for (size_t q = chunks.size() - 1; q > 0; --q) {
                    if (chunks[q - 1].empty() || chunks[q].empty()) continue;
                    if (chunks[q - 1].back() > chunks[q][0]) {
                        chunks[q - 1] = chunks[q - 1].substr(0, chunks[q - 1].size() - 1) +
                                        chunks[q].substr(1);
                        chunks.erase(chunks.begin() + q);
                    }
                }
                // The chunks are rejoined with real range hyphens between them, while any hyphen
                // or backslash inside a chunk is escaped so it stays literal.
                for (size_t q = 0; q < chunks.size(); ++q) {
                    if (q) stuff += U'-';
                    stuff += escape(chunks[q], true);
                }
            }
            // "&", "~" and "|" get a backslash, as translate() gives them one; add_bracket then
            // reads them as plain characters.
            std::u32string escaped;
            for (char32_t ch : stuff) {
                if (ch == U'&' || ch == U'~' || ch == U'|') escaped += U'\\';
                escaped += ch;
            }
            stuff = escaped;
            i = j + 1;
            // An empty class still takes one character position but matches none (Never). A lone
            // "!", as in "[!]", matches any character.
            if (stuff.empty()) {
                items_.push_back({Never, 0, -1});
            } else if (stuff == U"!") {
                items_.push_back({Any, 0, -1});
            } else {
                // A leading "!" becomes the negation "^". A literal leading "^" or "[" is escaped,
                // so add_bracket does not read it as a negation.
                if (stuff[0] == U'!')
                    stuff[0] = U'^';
                else if (stuff[0] == U'^' || stuff[0] == U'[')
                    stuff.insert(stuff.begin(), U'\\');
                add_bracket(stuff);
            }
        } else {
            items_.push_back({Lit, c, -1});
        }
    }
    // fixed_ counts every item that is not a Star, Never included, so it is the least text length
    // that can match. has_star_ tells whether longer texts can match.
    for (const Item &it : items_) {
        if (it.kind == Star)
            has_star_ = true;
        else
            ++fixed_;
    }
}

// The regular-expression character class "[stuff]" as the re module reads
// the texts that translate() produces.
void Glob::add_bracket(const std::u32string &stuff) {
    // Reads an optional leading "^", then single characters or "lo-hi" ranges, where a backslash
    // makes the next character literal. For "a-c\-x" the set is a..c, "-" and "x".
    CharSet set;
    size_t pos = 0, n = stuff.size();
    if (stuff[0] == U'^') {
        set.negate = true;
        pos = 1;
    }
    // Takes one character, or a backslash and the character after it. A backslash at the very end
    // stays a backslash.
    auto token = [&](char32_t &out) {
        char32_t t = stuff[pos++];
        if (t == U'\\' && pos < n) t = stuff[pos++];
        out = t;
    };
    while (pos < n) {
        char32_t lo;
        token(lo);
        if (pos < n && stuff[pos] == U'-') {
            ++pos;
            // A "-" with nothing after it is literal: "a-" yields "a" and "-".
            if (pos >= n) {
                set.ranges.push_back({lo, lo});
                set.ranges.push_back({U'-', U'-'});
                break;
            }
            char32_t hi;
            token(hi);
            if (hi < lo) {  // translate() never produces one; the re module would refuse it
                items_.push_back({Never, 0, -1});
                return;
            }
            set.ranges.push_back({lo, hi});
        } else {
            set.ranges.push_back({lo, lo});
        }
    }
    // The Set item refers to its class by index into sets_.
    sets_.push_back(std::move(set));
    items_.push_back({Set, 0, int(sets_.size() - 1)});
}

// Checks membership in any range, inverted when the class is negated. With the range a..c and
// negate set, "b" is outside the class and "z" is inside it.
bool Glob::CharSet::contains(char32_t c) const {
    bool in = false;
    for (const auto &r : ranges)
        if (c >= r.first && c <= r.second) {
            in = true;
            break;
        }
    return in != negate;
}

// match handles Star before calling here. Never falls to the default case and refuses every
// character.
bool Glob::item_matches(const Item &it, char32_t c) const {
    switch (it.kind) {
        case Lit: return it.ch == c;
        case Any: return true;
        case Set: return sets_[it.set].contains(c);
        default: return false;
    }
}

bool Glob::match(std::u32string_view text) const {
    // A text shorter than the fixed items cannot match, and without a star the length must be
    // exact: "a?c" (fixed 3) rejects "ab" and "abcd" at once. This also means the text is not
    // empty whenever an end item below is a Lit.
    if (text.size() < fixed_ || (!has_star_ && text.size() != fixed_)) return false;
    if (!items_.empty()) {  // cheap rejections on the fixed ends
        const Item &last = items_.back();
        if (last.kind == Lit && text.back() != last.ch) return false;
        const Item &first = items_.front();
        if (first.kind == Lit && text.front() != first.ch) return false;
    }
    // Greedy matching with one backtrack point: star_p is the last Star seen, and star_t is where
    // that star's span ends. On a mismatch, the star takes one more character and matching resumes
    // after it. For "*.py" on "a.py", "." fails against "a", the star takes "a", and then ".", "p"
    // and "y" match.
    size_t p = 0, t = 0, star_p = SIZE_MAX, star_t = 0, n = items_.size();
    while (t < text.size()) {
        if (p < n && items_[p].kind == Star) {
            star_p = p++;
            star_t = t;
        } else if (p < n && item_matches(items_[p], text[t])) {
            ++p;
            ++t;
        } else if (star_p != SIZE_MAX) {
            p = star_p + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < n && items_[p].kind == Star) ++p;
    // Trailing stars match the empty rest. The text matches only if every item has been used.
    return p == n;
}

// ---- ignore lists --------------------------------------------------------

std::u32string normalize_relpath(const std::u32string &relpath) {
    // Turns backslashes into "/" and drops leading slashes, so "\a\b" and "//a/b" both give "a/b".
    // Other slashes, trailing ones included, are kept.
    std::u32string rel = relpath;
    for (char32_t &c : rel)
        if (c == U'\\') c = U'/';
    size_t b = 0;
    while (b < rel.size() && rel[b] == U'/') ++b;
    return rel.substr(b);
}

// Items that compile_item skips (blank lines, comments, "/", a lone "!") leave no pattern, so
// indexes into pats_ can differ from positions in the input.
IgnoreList::IgnoreList(nb::handle patterns) {
    for (nb::handle raw : patterns) {
        std::u32string text;
        if (PyUnicode_Check(raw.ptr()))
            text = u32_from_str(raw);
        else
            text = u32_from_str(raw.attr("strip")());  // a non-text item fails as str.strip would
        IgnorePattern p;
        if (compile_item(text, p)) pats_.push_back(std::move(p));
    }
}

// Applies the patterns in order, and the last pattern that matches wins. With "*.log" then
// "!keep.log", "keep.log" is ignored by the first and taken back by the second, while "a.log"
// stays ignored. seg_hit[i] must say whether some segment of rel matched pattern i; it is read
// only for unanchored patterns.
bool IgnoreList::decide(const std::u32string &rel,
                        const std::vector<unsigned char> &seg_hit) const {
    bool ignored = false;
    for (size_t i = 0; i < pats_.size(); ++i) {
        const IgnorePattern &p = pats_[i];
        // Only a pattern that would flip the answer needs testing.
        if (ignored != p.negated) continue;
        if ((!p.anchored && seg_hit[i]) || p.glob.match(rel) || dir_prefix_rule(p, rel))
            ignored = !p.negated;
    }
    return ignored;
}

// Records, for each unanchored pattern, whether any segment matches before deciding. This is how
// "build" ignores "build/x/y.txt": the segment "build" matches.
bool IgnoreList::ignored(const std::u32string &relpath) const {
    std::u32string rel = normalize_relpath(relpath);
    std::vector<std::u32string> parts;
    split(rel, parts);
    std::vector<unsigned char> seg(pats_.size(), 0);
    for (size_t i = 0; i < pats_.size(); ++i)
        if (!pats_[i].anchored)
            for (const auto &s : parts)
                if (pats_[i].glob.match(s)) {
                    seg[i] = 1;
                    break;
                }
    return decide(rel, seg);
}

// An empty base gives a memo with no hits. Otherwise every pattern, anchored ones too, is tested
// against each segment of the base; decide ignores those flags for anchored patterns.
IgnoreContext IgnoreList::root_context(const std::u32string &base) const {
    IgnoreContext ctx;
    ctx.rel = normalize_relpath(base);
    ctx.seg_hit.assign(pats_.size(), 0);
    if (ctx.rel.empty()) return ctx;
    std::vector<std::u32string> parts;
    split(ctx.rel, parts);
    for (size_t i = 0; i < pats_.size(); ++i)
        for (const auto &s : parts)
            if (pats_[i].glob.match(s)) {
                ctx.seg_hit[i] = 1;
                break;
            }
    return ctx;
}

bool IgnoreList::ignored_child(const IgnoreContext &parent, const std::u32string &parent_raw,
                               const std::u32string &name, IgnoreContext *child) const {
    // root_context turns the backslashes into "/", so the pieces of the name become separate
    // segments. The incremental path below would test the whole name as one segment.
    if (name.find(U'\\') != std::u32string::npos) {
        // A backslash in a name splits it into segments: take the long way.
        std::u32string full = parent_raw.empty() ? name : parent_raw + U'/' + name;
        IgnoreContext ctx = root_context(full);
        bool result = decide(ctx.rel, ctx.seg_hit);
        if (child) *child = std::move(ctx);
        return result;
    }
    // Files reuse one scratch context per thread: no allocation per entry.
    thread_local IgnoreContext scratch;
    // A directory's context is written into *child, so its own entries can build on it. A file's
    // context goes to scratch, which is valid only until the next call on this thread.
    // parent.seg_hit must hold one flag per pattern of this list, from root_context or an earlier
    // ignored_child.
    IgnoreContext &ctx = child ? *child : scratch;
    // The child's relpath is the parent's, then "/", then the name, with no "/" in front at the
    // workspace root.
    ctx.rel.assign(parent.rel);
    if (!ctx.rel.empty()) ctx.rel += U'/';
    ctx.rel += name;
    ctx.seg_hit.resize(pats_.size());
    // A segment hit is either inherited from the parent or made by the new name. Only the name
    // needs matching, because the parent's segments have already been tested.
    for (size_t i = 0; i < pats_.size(); ++i)
        ctx.seg_hit[i] = parent.seg_hit[i] || (!pats_[i].anchored && pats_[i].glob.match(name));
    return decide(ctx.rel, ctx.seg_hit);
}

// ---- Python functions ------------------------------------------------------

namespace {
nb::tuple py_normalize_pattern(nb::handle pattern) {
    // Rebuilds the str through append_wtf8 and str_from_wtf8 one code point at a time, so lone
    // surrogates in the pattern come back unchanged.
    auto [cleaned, is_dir] = normalize_pattern(u32_from_str(pattern));
    std::string w;
    for (char32_t c : cleaned) append_wtf8(w, c);
    return nb::make_tuple(str_from_wtf8(w), is_dir);
}

bool py_pattern_matches(nb::handle rel, nb::handle parts, nb::handle cleaned) {
    IgnorePattern p;
    // cleaned is compiled as an already normalised pattern, so a text that it skips ("" or "/")
    // matches nothing. parts is used as given and is not derived from rel.
    if (!compile_cleaned(u32_from_str(cleaned), p)) return false;
    std::vector<std::u32string> segs;
    for (nb::handle s : parts) segs.push_back(u32_from_str(s));
    return pattern_matches(p, u32_from_str(rel), segs);
}

bool py_matches_ignore(nb::handle relpath, nb::handle patterns) {
    args::require_str(relpath, "relpath");
    std::u32string rel = u32_from_str(relpath);
    // A single text is one pattern and is never split into its characters; anything else goes
    // through args::str_items. The list is compiled afresh on each call.
    IgnoreList list(PyUnicode_Check(patterns.ptr())
                        ? nb::object(pattern_list(patterns))
                        : nb::object(args::str_items(patterns, "patterns")));
    return list.ignored(rel);
}

// Any path-like as the standard library's path functions take it; a Path
// (or subclass) as given.
nb::object as_path(nb::handle path) {
    // Any PurePath instance, such as a PurePosixPath or a subclass, is returned untouched;
    // anything else is passed to the class that path_class() returns.
    nb::object path_cls = path_class();
    if (nb::isinstance(path, nb::module_::import_("pathlib").attr("PurePath")))
        return nb::borrow(path);
    return path_cls(path);
}

nb::list py_load_gitignore(nb::handle root) {
    args::path_like(root, "root");
    nb::object gi = as_path(root) / nb::str(".gitignore");
    nb::list patterns;
    // With no .gitignore file the result is an empty list. An error raised by is_file()
    // propagates.
    if (!nb::cast<bool>(gi.attr("is_file")())) return patterns;
    nb::object text;
    try {
        // errors="replace" turns invalid UTF-8 bytes into replacement characters instead of
        // raising a decode error.
        text = gi.attr("read_text")("encoding"_a = "utf-8", "errors"_a = "replace");
    } catch (nb::python_error &e) {
        // Only Exception subclasses are logged and swallowed; KeyboardInterrupt and other
        // BaseException errors propagate.
        if (!e.matches(PyExc_Exception)) throw;
        log_at("debug", "Could not parse .gitignore at %s: %s", gi, e.value());
        return patterns;
    }
    // splitlines breaks at every line boundary that str knows, "\r\n" included. Each line is
    // trimmed before the blank and "#" tests, so "  # x" is skipped too.
    for (nb::handle line : text.attr("splitlines")()) {
        nb::object s = line.attr("strip")();
        if (nb::len(s) == 0 || nb::cast<bool>(s.attr("startswith")("#"))) continue;
        patterns.append(s);
    }
    return patterns;
}

nb::object py_detect_project_root(nb::handle start) {
    if (!start.is_none()) args::path_like(start, "start");
    nb::object path_cls = path_class();
    // Truthiness, not only None, selects the working directory, so "" counts as absent. A __bool__
    // that raises gives -1, and the error propagates.
    int truth = start.is_none() ? 0 : PyObject_IsTrue(start.ptr());
    if (truth < 0) throw nb::python_error();
    nb::object begin = truth ? as_path(start) : path_cls.attr("cwd")();
    begin = begin.attr("resolve")();
    // In each directory the markers are tested in tuple order, from the nearest directory upward.
    // The first directory that holds any marker is returned.
    nb::object markers = module_attr("_ROOT_MARKERS");
    nb::object cur = begin;
    for (;;) {
        for (nb::handle marker : markers)
            if (nb::cast<bool>((cur / marker).attr("exists")())) return cur;
        nb::object parent = cur.attr("parent");
        // A filesystem root is its own parent, which ends the walk and returns the resolved start.
        if (parent.equal(cur)) return begin;
        cur = parent;
    }
}
}  // namespace

// A str, or a subclass of str, is wrapped in a list and never iterated. Anything else is copied
// item by item, which consumes an iterator.
nb::list pattern_list(nb::handle patterns) {
    nb::list out;
    if (PyUnicode_Check(patterns.ptr())) {
        out.append(patterns);
        return out;
    }
    for (nb::handle p : patterns) out.append(p);
    return out;
}

void register_ignore(nb::module_ &m) {
    m.def(
        "_fnmatchcase",
        [](nb::handle text, nb::handle pattern) {
            // The pattern is compiled afresh on each call. The .none() annotations let None
            // through to u32_from_str, which raises TypeError "expected str".
            return Glob(u32_from_str(pattern)).match(u32_from_str(text));
        },
        "text"_a.none(), "pattern"_a.none(),
        "The module's shell-style matcher (fnmatch.fnmatchcase's answers).");
    m.def("_normalize_pattern", &py_normalize_pattern, "pattern"_a.none());
    m.def("_pattern_matches", &py_pattern_matches, "rel"_a.none(), "parts"_a.none(),
          "cleaned"_a.none());
    m.def("matches_ignore", &py_matches_ignore, "relpath"_a.none(), "patterns"_a.none(),
          nb::sig("def matches_ignore(relpath: str, "
                  "patterns: typing.Union[str, collections.abc.Iterable[str]]) -> bool"),
          "Tells whether a workspace relpath is ignored by a list of patterns.\n\n"
          "relpath: a path inside the workspace with \"/\" between names, no leading \"/\".\n"
          "patterns: shell-style patterns read in order (a single text is one pattern); a\n"
          "pattern ending in \"/\" matches a directory and everything under it, one that\n"
          "starts with \"!\" takes a path back; blank patterns and comments are skipped.\n\n"
          "Returns True when the last pattern that matches `relpath` is not a negation.\n\n"
          "Raises TypeError when `relpath` or a pattern is not text.");
    // The registered function object is kept in state() as it is right after registration.
    state().orig_matches_ignore = m.attr("matches_ignore");
    m.def("load_gitignore", &py_load_gitignore, "root"_a.none(),
          nb::sig("def load_gitignore(root: typing.Union[str, os.PathLike[str]]) -> list[str]"),
          "Reads the ignore patterns of the \".gitignore\" file in a project directory.\n\n"
          "root: the project directory, as text or any path-like object.\n\n"
          "Returns the file's lines trimmed, without blank lines and comments, in file\n"
          "order; an empty list when there is no such file. A file that cannot be read\n"
          "is logged at DEBUG and gives an empty list.\n\n"
          "Raises TypeError when `root` is not path-like, and OSError when the file's\n"
          "existence cannot be tested.");
    m.def(
        "detect_project_root", &py_detect_project_root, "start"_a.none() = nb::none(),
        nb::sig("def detect_project_root(start: typing.Union[str, os.PathLike[str], None] = None) "
                "-> pathlib.Path"),
        "Finds the project directory that holds a path.\n\n"
        "start: where the search begins, as text or any path-like object; None or an\n"
        "empty path (the default) means the working directory. It is made absolute\n"
        "and its symbolic links resolved; it need not exist.\n\n"
        "Returns the nearest directory at or above `start` that holds one of \".git\",\n"
        "\"pyproject.toml\", \"setup.py\", \"package.json\", \"Cargo.toml\" or \"go.mod\";\n"
        "the resolved start when none does.\n\n"
        "Raises TypeError when `start` is not path-like, and OSError when a marker\n"
        "cannot be tested.");
}

}  // namespace nubera::workspace

"""Ignore rules: the matcher against fnmatch.fnmatchcase, matches_ignore,
load_gitignore and detect_project_root."""

from __future__ import annotations

import fnmatch
import logging
import random
import warnings

import pytest

import nubera.workspace as ws

# Characters that exercise every rule of the pattern language: wildcards,
# brackets with negation and ranges, the set-operation characters the
# translation escapes, backslashes (no escape character), "/" and non-ASCII.
PATTERN_ALPHABET = list("ab-]!^[*?\\/&~|.z") + ["é", "\U0001f600", "\n"]
TEXT_ALPHABET = list("ab-]!^[*?\\/&~|.zc") + ["é", "\U0001f600", "\n", "ß"]


def _reference(text: str, pattern: str) -> bool:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the re module warns about some bracket texts
        return fnmatch.fnmatchcase(text, pattern)


def _cases(seed: int, count: int):
    rng = random.Random(seed)
    for _ in range(count):
        pattern = "".join(rng.choice(PATTERN_ALPHABET) for _ in range(rng.randint(0, 8)))
        # Texts partly built from the pattern's literal characters, so matches happen.
        pool = TEXT_ALPHABET + [c for c in pattern if c not in "*?[]"] * 3
        for _ in range(6):
            text = "".join(rng.choice(pool) for _ in range(rng.randint(0, 9)))
            yield pattern, text


@pytest.mark.parametrize("seed", range(4))
def test_matcher_agrees_with_fnmatchcase(seed):
    mismatches = [
        (p, t) for p, t in _cases(seed, 4000) if ws._fnmatchcase(t, p) != _reference(t, p)
    ]
    assert mismatches == []


def _reference_matches_ignore(relpath, patterns):
    """The ignore rules written out over fnmatch.fnmatchcase."""
    rel = relpath.replace("\\", "/").lstrip("/")
    parts = rel.split("/")
    ignored = False
    for raw in patterns:
        pat = raw.strip()
        negated = pat.startswith("!")
        if negated:
            pat = pat[1:]
        pat = pat.strip()
        if not pat or pat.startswith("#"):
            continue
        if pat.endswith("/"):
            pat = pat[:-1]
        anchored = pat.startswith("/")
        if anchored:
            pat = pat[1:]
        if not pat:
            continue
        hit = _reference(rel, pat) or (not anchored and any(_reference(s, pat) for s in parts))
        if not hit and pat.endswith("/**"):
            base = pat[:-3]
            hit = rel == base or rel.startswith(base + "/")
        if hit:
            ignored = not negated
    return ignored


@pytest.mark.parametrize("seed", range(3))
def test_matches_ignore_agrees_with_reference(seed):
    rng = random.Random(100 + seed)
    names = ["a", "b.pyc", "__pycache__", "node_modules", ".git", "x y", "é", "c.d", "*", "[ab]"]
    pieces = [
        "*.pyc",
        "__pycache__/",
        "!b.pyc",
        "a",
        "/a",
        "a/**",
        "a/b.pyc",
        "*",
        "!*",
        "# c",
        " !a ",
        "[ab]",
        "[!a]*",
        "node_modules/",
        "/node_modules/",
        "*/b.pyc",
        "?",
        "\\a",
    ]
    mismatches = []
    for _ in range(3000):
        rel = "/".join(rng.choice(names) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.1:
            rel = rel.replace("/", "\\")
        pats = [rng.choice(pieces) for _ in range(rng.randint(0, 5))]
        if ws.matches_ignore(rel, pats) != _reference_matches_ignore(rel, pats):
            mismatches.append((rel, pats))
    assert mismatches == []


@pytest.mark.parametrize(
    "pattern,text",
    [
        pytest.param("[!]]", "a", id="negated set of a closing bracket"),
        pytest.param("[]a]", "]", id="closing bracket first is a member"),
        pytest.param("[z-a]", "m", id="reversed range matches nothing"),
        pytest.param("[!z-a]", "m", id="negated reversed range matches anything"),
        pytest.param("[a-c-e]", "-", id="hyphen after a range is a member"),
        pytest.param("[^a]", "^", id="caret is an ordinary member"),
        pytest.param("[a", "[a", id="unclosed bracket is literal"),
        pytest.param("[\\]", "\\", id="backslash is no escape"),
        pytest.param("*", "a\nb", id="star crosses newlines"),
        pytest.param("?", "\U0001f600", id="question mark takes one code point"),
        pytest.param("[--0]", "/", id="range starting at a hyphen"),
        pytest.param("a*b*c", "aXbYbZc", id="several stars"),
    ],
)
def test_matcher_edge_cases(pattern, text):
    assert ws._pattern_matches(text, [text], pattern) == _reference(text, pattern)


@pytest.mark.parametrize(
    "relpath,patterns,ignored",
    [
        pytest.param("a/b.pyc", ["*.pyc"], True, id="star pattern at any depth"),
        pytest.param("a/b.PYC", ["*.pyc"], False, id="case counts"),
        pytest.param(
            "x/__pycache__/y.py", ["__pycache__/"], True, id="directory pattern ignores below"
        ),
        pytest.param(
            "node_modules/a", ["node_modules/", "!node_modules/"], False, id="negation re-includes"
        ),
        pytest.param(
            "node_modules/a", ["!node_modules/", "node_modules/"], True, id="last match wins"
        ),
        pytest.param("a/b", ["a/b"], True, id="pattern with slash matches whole relpath"),
        pytest.param("x/a/b", ["a/b"], False, id="pattern with slash is not a segment"),
        pytest.param("a/x/b", ["a*b"], True, id="star crosses slashes"),
        pytest.param("build", ["build/**"], True, id="double star rule takes the directory"),
        pytest.param("build/x/y", ["build/**"], True, id="double star rule below"),
        pytest.param(
            "secrets.json", ["/secrets.json"], True, id="leading slash anchors at the root"
        ),
        pytest.param(
            "sub/secrets.json", ["/secrets.json"], False, id="anchored pattern not at depth"
        ),
        pytest.param("build", ["/build/"], True, id="anchored directory pattern"),
        pytest.param("a", ["/"], False, id="slash alone is skipped"),
        pytest.param(
            "a", ["", "  ", "# a", "!", "!# a"], False, id="blank comment and bare negation skipped"
        ),
        pytest.param("a", ["a", "!!a"], True, id="double negation is a negated bang pattern"),
        pytest.param("a\\b.pyc", ["*.pyc", "!a/b.pyc"], False, id="backslashes read as slashes"),
        pytest.param("//a.pyc", ["a.pyc"], True, id="leading slashes removed from the relpath"),
        pytest.param("./a", ["."], True, id="dot segment kept and tested"),
        pytest.param("a", [], False, id="empty list"),
    ],
)
def test_matches_ignore(relpath, patterns, ignored):
    assert ws.matches_ignore(relpath, patterns) is ignored


def test_matches_ignore_reads_any_iterable_once():
    assert ws.matches_ignore("a.pyc", (p for p in ["*.pyc"])) is True


def test_matches_ignore_rejects_non_text_items():
    with pytest.raises(
        TypeError, match=r"^patterns must be a str or an iterable of str, got int at index 0$"
    ):
        ws.matches_ignore("a", [3])


@pytest.mark.parametrize(
    "pattern,expected",
    [
        pytest.param("  dist/ ", ("dist", True), id="trimmed and trailing slash removed"),
        pytest.param("#x", ("", False), id="comment"),
        pytest.param("/", ("", True), id="slash alone"),
        pytest.param("a//", ("a/", True), id="one slash removed"),
    ],
)
def test_normalize_pattern(pattern, expected):
    assert ws._normalize_pattern(pattern) == expected


def test_load_gitignore(tmp_path):
    (tmp_path / ".gitignore").write_bytes(
        "\ufeffa\r\n  # c\n\n  b/ \x0c!c\r/d\n\xff".encode("utf-8")[:-2] + b"\xff"
    )
    assert ws.load_gitignore(tmp_path) == ["\ufeffa", "b/", "!c", "/d", "\ufffd"]


def test_load_gitignore_missing_or_directory(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="nubera.workspace")
    assert ws.load_gitignore(tmp_path) == []
    (tmp_path / ".gitignore").mkdir()
    assert ws.load_gitignore(tmp_path) == []
    assert caplog.records == []


def test_load_gitignore_unreadable(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger="nubera.workspace")
    (tmp_path / ".gitignore").write_text("a\n")

    def refuse(self, *a, **k):
        raise PermissionError("denied")

    monkeypatch.setattr(type(tmp_path), "read_text", refuse)
    assert ws.load_gitignore(tmp_path) == []
    assert [r.getMessage() for r in caplog.records] == [
        f"Could not parse .gitignore at {tmp_path / '.gitignore'}: denied"
    ]


def test_detect_project_root(tmp_path, monkeypatch):
    project = tmp_path / "p"
    (project / "src" / "deep").mkdir(parents=True)
    (project / ".git").write_text("gitdir: elsewhere")  # a plain file counts
    assert ws.detect_project_root(project / "src" / "deep") == project
    assert ws.detect_project_root(project) == project
    link = tmp_path / "link"
    link.symlink_to(project / "src")
    assert ws.detect_project_root(link) == project
    monkeypatch.chdir(project / "src")
    assert ws.detect_project_root() == project


def test_detect_project_root_without_marker(tmp_path):
    start = tmp_path / "no" / "markers"
    start.mkdir(parents=True)
    # tmp dirs have no marker above them on the test machines; guard anyway
    above = [p for p in start.parents if any((p / m).exists() for m in ws._ROOT_MARKERS)]
    expected = above[0] if above else start
    assert ws.detect_project_root(start) == expected

"""The tree walk and what build_manifest stages from one tree holding nested
ignores, negations, every kind of symbolic link and a FIFO."""

from __future__ import annotations

import os

import pytest

import nubera.workspace as ws


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "proj"
    files = {
        "pyproject.toml": "",
        ".gitignore": "*.log\n!keep.log\n/secret.txt\nbuild/\n",
        "secret.txt": "s",
        "sub/secret.txt": "kept: the anchored pattern is for the root only",
        "a.log": "x",
        "keep.log": "k",
        "build/out.bin": "b",
        "node_modules/m.js": "m",
        "pkg/__pycache__/x.pyc": "c",
        "pkg/mod.py": "print()",
        "pkg/.gitignore": "mod.py\n",  # only the root's ignore file counts
        "pkg/deep/n.log": "n",
        "pkg/deep/keep.log": "kk",
        "data/real.txt": "real",
    }
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (root / "link_file").symlink_to(root / "data" / "real.txt")
    (root / "link_dir").symlink_to(root / "data")
    (root / "dangling").symlink_to(root / "nowhere")
    (root / "data" / "loop").symlink_to(root)  # a cycle once links are followed
    os.mkfifo(root / "fifo")
    return root


MIRRORED = {
    ".gitignore",
    "pyproject.toml",
    "sub/secret.txt",
    "keep.log",
    "pkg/mod.py",
    "pkg/.gitignore",
    "pkg/deep/keep.log",
    "data/real.txt",
}


def _walk(root, follow, ignore=None, base_rel="", project=None):
    project = project or root
    patterns = list(ws.DEFAULT_IGNORE_PATTERNS) + ws.load_gitignore(project) + (ignore or [])
    return list(ws._walk_tree(root, base_rel=base_rel, ignore=patterns, follow_symlinks=follow))


def test_walk_without_links(tree):
    results = _walk(tree, False)
    assert {rel for _, rel, _ in results} == MIRRORED
    for path, rel, size in results:
        assert path == tree / rel and size == path.stat().st_size


def test_walk_following_links_stops_at_a_cycle(tree):
    rels = {rel for _, rel, _ in _walk(tree, True)}
    # The link to a file and the linked directory appear; the dangling link,
    # the FIFO and the way back into the root through data/loop do not.
    assert rels == MIRRORED | {"link_file", "link_dir/real.txt"}


def test_walk_is_lazy_and_prefixes_relpaths(tree):
    gen = ws._walk_tree(tree / "nope", base_rel="x", ignore=[], follow_symlinks=False)
    assert list(gen) == []
    rels = {rel for _, rel, _ in _walk(tree / "pkg", False, base_rel="up", project=tree)}
    assert rels == {"up/mod.py", "up/.gitignore", "up/deep/keep.log"}
    # A pattern equal to a segment of the prefix ignores the whole upload.
    assert _walk(tree / "pkg", False, ignore=["up"], base_rel="up", project=tree) == []


def test_walk_arguments_are_keyword_only_and_required(tree):
    with pytest.raises(TypeError):
        ws._walk_tree(tree, base_rel="", ignore=[])
    with pytest.raises(TypeError):
        ws._walk_tree(tree, "", [], False)


def test_walk_backslash_in_a_directory_name(tmp_path):
    # The directory part of a relpath has its backslashes read as "/"; a
    # file's own name keeps them.
    root = tmp_path / "p"
    (root / "a\\b").mkdir(parents=True)
    (root / "a\\b" / "f").write_text("x")
    (root / "g\\h").write_text("y")
    walked = ws._walk_tree(root, base_rel="up", ignore=[], follow_symlinks=False)
    assert sorted(rel for _, rel, _ in walked) == ["up/a/b/f", "up/g\\h"]
    assert sorted(f.relpath for f in ws.build_manifest(ws.Workspace(root=root)).files) == [
        "a/b/f",
        "g\\h",
    ]


def test_build_refuses_a_relpath_shared_through_a_backslash(tmp_path):
    root = tmp_path / "p"
    (root / "a\\b").mkdir(parents=True)
    (root / "a" / "b").mkdir(parents=True)
    (root / "a\\b" / "c").write_text("1")
    (root / "a" / "b" / "c").write_text("22")
    walked = list(ws._walk_tree(root, base_rel="", ignore=[], follow_symlinks=False))
    assert [rel for _, rel, _ in walked] == ["a/b/c", "a/b/c"]
    # The job would get one of the two: the build names both instead.
    with pytest.raises(ValueError, match="the workspace path 'a/b/c'") as e:
        ws.build_manifest(ws.Workspace(root=root))
    assert all(repr(str(p)) in str(e.value) for p, _, _ in walked)


def test_walk_bad_ignore_item_fails_at_the_first_entry(tmp_path):
    assert (
        list(ws._walk_tree(tmp_path / "nope", base_rel="", ignore=[3], follow_symlinks=False)) == []
    )
    (tmp_path / "f").write_text("x")
    walked = ws._walk_tree(tmp_path, base_rel="", ignore=["a", 3], follow_symlinks=False)
    with pytest.raises(TypeError, match="got int at index 1"):
        next(walked)


def test_walk_unsearchable_directory(run_python):
    # A directory that can be listed but not searched: its files' link test
    # fails, which ends a walk that does not follow links; a walk that does
    # follow them skips the files. Runs as an unprivileged user when root.
    result = run_python("""
        import os, tempfile
        import nubera.workspace as ws
        if os.geteuid() == 0:
            # The interpreter's own files may be unreadable to that user:
            # what the module imports at its first use is imported first.
            for name in dir(ws):
                getattr(ws, name)
            os.setgid(65534)
            os.setuid(65534)
        d = tempfile.mkdtemp()
        os.environ["NUBERA_CACHE_DIR"] = os.path.join(d, "cache")
        os.makedirs(f"{d}/p/locked")
        open(f"{d}/p/locked/f", "w").close()
        open(f"{d}/p/a", "w").close()
        os.chmod(f"{d}/p/locked", 0o400)

        def attempt(fn):
            try:
                return fn()
            except OSError as e:
                return [type(e).__name__, os.path.relpath(e.filename, d)]

        try:
            def walk(follow):
                found = ws._walk_tree(f"{d}/p", base_rel="", ignore=[], follow_symlinks=follow)
                return [r for _, r, _ in found]

            def build():
                return [f.relpath for f in ws.build_manifest(ws.Workspace(root=f"{d}/p")).files]

            print(attempt(lambda: walk(False)))
            print(attempt(lambda: walk(True)))
            print(attempt(build))
        finally:
            os.chmod(f"{d}/p/locked", 0o700)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['PermissionError', 'p/locked/f']",
        "['a']",
        "['PermissionError', 'p/locked/f']",
    ]


def test_unlistable_folder_is_left_out_with_a_warning(run_python):
    # A folder that cannot be listed is left out as before, but said, as an
    # unreadable file is: by the lazy walk, by the build's listing threads,
    # and by the build's walk with a matcher of the program's own. Runs as
    # an unprivileged user when root, whom mode 000 does not stop.
    result = run_python("""
        import logging, os, tempfile
        import nubera.workspace as ws
        if os.geteuid() == 0:
            for name in dir(ws):
                getattr(ws, name)
            os.setgid(65534)
            os.setuid(65534)
        d = tempfile.mkdtemp()
        os.environ["NUBERA_CACHE_DIR"] = os.path.join(d, "cache")
        os.makedirs(f"{d}/p/sub/locked/deeper")
        open(f"{d}/p/sub/locked/f", "w").close()
        open(f"{d}/p/a", "w").close()
        os.chmod(f"{d}/p/sub/locked", 0)
        said = []

        class Keep(logging.Handler):
            def emit(self, record):
                said.append((record.levelname, record.getMessage().replace(d, "D")))

        logging.getLogger("nubera.workspace").addHandler(Keep())

        def walk():
            found = ws._walk_tree(f"{d}/p", base_rel="", ignore=[], follow_symlinks=False)
            return [r for _, r, _ in found]

        def build():
            return [f.relpath for f in ws.build_manifest(ws.Workspace(root=f"{d}/p")).files]

        def build_own_matcher():
            plain = ws.matches_ignore
            ws.matches_ignore = lambda rel, patterns: plain(rel, patterns)
            try:
                return build()
            finally:
                ws.matches_ignore = plain

        try:
            for way in (walk, build, build_own_matcher):
                said.clear()
                print(way(), said)
        finally:
            os.chmod(f"{d}/p/sub/locked", 0o700)
    """)
    assert result.returncode == 0, result.stderr
    said = (
        "[('WARNING', \"Skipping unreadable folder D/p/sub/locked: [Errno 13] Permission denied: "
        "'D/p/sub/locked'\")]"
    )
    assert result.stdout.splitlines() == [f"['a'] {said}"] * 3


def test_walk_negated_directory_reincluded(tree):
    rels = {rel for _, rel, _ in _walk(tree, False, ignore=["!build/"])}
    assert "build/out.bin" in rels


def test_build_mirrors_the_tree(tree):
    built = ws.build_manifest(ws.Workspace(root=tree))
    assert {f.relpath for f in built.files} == MIRRORED
    assert built.total_size_bytes == sum((tree / r).stat().st_size for r in MIRRORED)


def test_build_with_the_root_uploaded_again(tree, caplog):
    spec = ws.Workspace(root=tree, uploads=[ws.Upload(tree, follow_symlinks=True)])
    built = ws.build_manifest(spec)
    rels = [f.relpath for f in built.files]
    assert len(rels) == len(set(rels))
    assert not any(r.startswith("./") for r in rels)
    assert set(rels) == MIRRORED | {"link_file", "link_dir/real.txt"}


def test_walk_uses_a_replaced_matcher(tree, monkeypatch):
    seen = []

    def matcher(relpath, patterns):
        seen.append(relpath)
        return relpath.startswith("pkg")

    monkeypatch.setattr(ws, "matches_ignore", matcher)
    rels = {rel for _, rel, _ in _walk(tree, False)}
    assert "pkg/mod.py" not in rels and "node_modules/m.js" in rels
    assert "pkg" in seen
    built = ws.build_manifest(ws.Workspace(root=tree))
    assert "secret.txt" in {f.relpath for f in built.files}


def _os_walk_reference(root, patterns):
    """The walk written out over os.walk, keeping only regular files."""
    import stat

    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace("\\", "/")
        rel_dir = "" if rel_dir == "." else rel_dir
        dirnames[:] = [
            d
            for d in dirnames
            if not ws.matches_ignore(f"{rel_dir}/{d}" if rel_dir else d, patterns)
        ]
        for name in filenames:
            rel = f"{rel_dir}/{name}" if rel_dir else name
            p = os.path.join(dirpath, name)
            if ws.matches_ignore(rel, patterns) or os.path.islink(p):
                continue
            try:
                st = os.stat(p)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                out.append(rel)
    return out


def test_build_order_is_the_walk_order(tree):
    # A wider tree, so the listing spreads over several threads.
    for a in range(6):
        for b in range(5):
            d = tree / f"w{a}" / f"v{b}"
            d.mkdir(parents=True)
            for c in range(4):
                (d / f"f{c}.txt").write_text(f"{a}{b}{c}")
    patterns = list(ws.DEFAULT_IGNORE_PATTERNS) + ws.load_gitignore(tree)
    expected = _os_walk_reference(tree, patterns)
    assert [
        rel
        for _, rel, _ in ws._walk_tree(tree, base_rel="", ignore=patterns, follow_symlinks=False)
    ] == expected
    assert [f.relpath for f in ws.build_manifest(ws.Workspace(root=tree)).files] == expected


def test_special_and_cyclic_uploads(tree):
    # A FIFO given as an upload is no regular file: nothing is staged and
    # nothing blocks; a directory upload following links walks the cycle once.
    spec = ws.Workspace(
        root=None,
        uploads=[ws.Upload(tree / "fifo"), ws.Upload(tree / "data", to="/d", follow_symlinks=True)],
    )
    built = ws.build_manifest(spec)
    rels = [(f.relpath, f.to) for f in built.files]
    assert ("__mounts__/d/real.txt", "/d/real.txt") in rels
    assert len(rels) == len(set(rels))
    assert all(r.count("/loop/") <= 1 for r, _ in rels)


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "walk",
    [
        pytest.param(
            lambda root: list(ws._walk_tree(root, base_rel="", ignore=[], follow_symlinks=False)),
            id="_walk_tree",
        ),
        pytest.param(lambda root: ws.build_manifest(ws.Workspace(root=root)), id="build_manifest"),
    ],
)
def test_walk_failing_matcher_closes_the_directory(tmp_path, monkeypatch, walk):
    root = tmp_path / "proj"
    (root / "sub").mkdir(parents=True)
    (root / "f").write_text("x")

    def matcher(rel, patterns):
        if rel == "sub":
            raise LookupError("refused")
        return False

    monkeypatch.setattr(ws, "matches_ignore", matcher)
    with pytest.raises(LookupError):  # anything opened for good is opened before counting
        walk(root)
    before = _open_fds()
    for _ in range(3):
        with pytest.raises(LookupError, match="refused"):
            walk(root)
    assert _open_fds() == before

"""What a programmer sees of the module from the interpreter, and the clear
errors for its common mistakes."""

import importlib
import pathlib

import pytest

import nubera.workspace as ws


def test_module_has_a_docstring():
    assert importlib.import_module("nubera.workspace").__doc__


@pytest.fixture
def proj(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "pyproject.toml").write_text("")
    (root / "main.py").write_text("print(1)\n")
    (root / "notes.txt").write_text("n\n")
    return root


def relpaths(built):
    return sorted(f.relpath for f in built.files)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda root: ws.build_manifest(ws.Workspace(root=root, ignore="*.py")),
            id="Workspace(ignore=text)",
        ),
        pytest.param(
            lambda root: ws.build_manifest(ws.Workspace(root=root), extra_ignore="*.py"),
            id="build_manifest(extra_ignore=text)",
        ),
    ],
)
def test_a_single_ignore_text_is_one_pattern(proj, make):
    # As characters, its "*" would ignore every file and leave the manifest empty.
    assert relpaths(make(proj)) == ["notes.txt", "pyproject.toml"]


def test_a_single_ignore_text_is_kept_as_a_list_of_one():
    assert ws.Workspace(ignore="*.py").ignore == ["*.py"]
    assert ws.matches_ignore("a.py", "*.py") and not ws.matches_ignore("a.txt", "*.py")


@pytest.mark.parametrize(
    "spec, named",
    [
        pytest.param(".", "str", id="a path text"),
        pytest.param(pathlib.Path("."), "PosixPath", id="a Path"),
        pytest.param(None, "NoneType", id="None"),
    ],
)
def test_build_manifest_names_what_it_got_instead_of_a_workspace(spec, named):
    with pytest.raises(TypeError, match=f"^build_manifest\\(\\) expects a Workspace, got {named}$"):
        ws.build_manifest(spec)


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize(
    "as_given",
    [
        pytest.param(str, id="text"),
        pytest.param(PathLike, id="os.PathLike"),
        pytest.param(pathlib.Path, id="Path"),
    ],
)
def test_root_functions_take_any_path_like(proj, as_given):
    (proj / ".gitignore").write_text("*.txt\n")
    sub = proj / "inner"
    sub.mkdir()
    assert ws.load_gitignore(as_given(proj)) == ["*.txt"]
    found = ws.detect_project_root(as_given(sub))
    assert isinstance(found, pathlib.Path) and found == proj.resolve()


@pytest.mark.parametrize("function", [ws.load_gitignore, ws.detect_project_root])
def test_root_functions_refuse_what_is_not_a_path(function):
    with pytest.raises(TypeError):
        function(42)

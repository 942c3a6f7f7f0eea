"""Splitting requirements texts and merging extra packages into a saved
environment."""

from __future__ import annotations

import copy
from pathlib import Path

import pytest

from nubera import pool


@pytest.mark.parametrize(
    "text, specs, ignored",
    [
        pytest.param("", [], [], id="empty"),
        pytest.param(
            "\n  \n# only a comment\n\t# indented comment\n",
            [],
            [],
            id="blank lines and full-line comments",
        ),
        pytest.param("  numpy==1.26\t\r\n", ["numpy==1.26"], [], id="indent and CRLF stripped"),
        pytest.param(
            "torch  # the big one\npandas\t# tab comment\n",
            ["torch", "pandas"],
            [],
            id="trailing comments after space or tab",
        ),
        pytest.param(
            "pkg @ https://h/x.zip#sha256=ab\nname#x\n",
            ["pkg @ https://h/x.zip#sha256=ab", "name#x"],
            [],
            id="glued # is kept",
        ),
        pytest.param("a\t #c\nb #x # y\n", ["a", "b"], [], id="first marker cuts"),
        pytest.param(
            "-r base.txt  # shared\n   -e ./lib\n--index-url https://i\n",
            [],
            ["-r base.txt", "-e ./lib", "--index-url https://i"],
            id="option lines go to ignored, stripped",
        ),
        pytest.param("a \\\n  b\n", ["a \\", "b"], [], id="no line continuation"),
        pytest.param("x\nx\n", ["x", "x"], [], id="duplicates kept in order"),
        pytest.param(
            "a\rb\x0bc\x0cd\x1ce\x85f\u2028g\u2029h",
            list("abcdefgh"),
            [],
            id="every line break the interpreter knows",
        ),
        pytest.param("\u00a0\u3000numpy\u2003", ["numpy"], [], id="Unicode white space"),
        pytest.param("a\n\n", ["a"], [], id="no empty last line"),
    ],
)
def test_parse_requirements_text(text, specs, ignored):
    assert pool.parse_requirements_text(text) == (specs, ignored)
    assert pool.parse_requirements_text(text=text) == (specs, ignored)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(b"numpy\n", id="bytes"),
        pytest.param(None, id="None"),
        pytest.param(Path("requirements.txt"), id="a path, not its contents"),
    ],
)
def test_parse_requirements_text_rejects_non_text(text):
    with pytest.raises(TypeError, match=r"^text must be a str, got "):
        pool.parse_requirements_text(text)


ENV = {"pip_packages": ["numpy==1.26", "torch"], "python_version": "3.10", "name": "e"}


@pytest.mark.parametrize(
    "env, extra, python, merged, py",
    [
        pytest.param(ENV, None, None, ["numpy==1.26", "torch"], "3.10", id="no extras"),
        pytest.param(
            ENV,
            ["pandas", "torch", "scipy"],
            None,
            ["numpy==1.26", "torch", "pandas", "scipy"],
            "3.10",
            id="extras the environment lacks, in order",
        ),
        pytest.param(
            ENV,
            ["numpy", "Torch", "numpy==1.26"],
            None,
            ["numpy==1.26", "torch", "numpy", "Torch"],
            "3.10",
            id="exact, case-sensitive comparison",
        ),
        pytest.param(
            ENV,
            ["x", "x"],
            None,
            ["numpy==1.26", "torch", "x", "x"],
            "3.10",
            id="an extra named twice is kept twice",
        ),
        pytest.param(
            ENV,
            "pandas>=2",
            None,
            ["numpy==1.26", "torch", "pandas>=2"],
            "3.10",
            id="a single text is one package",
        ),
        pytest.param({}, "-e .", None, ["-e ."], None, id="an option text is one package"),
        pytest.param(
            {},
            "numpy  # pinned",
            None,
            ["numpy  # pinned"],
            None,
            id="a text with a comment is one package, unchanged",
        ),
        pytest.param(
            ENV,
            "torch",
            None,
            ["numpy==1.26", "torch"],
            "3.10",
            id="a text the environment holds is not added again",
        ),
        pytest.param(
            ENV,
            ("a",),
            "3.12",
            ["numpy==1.26", "torch", "a"],
            "3.12",
            id="tuple extras, version given wins",
        ),
        pytest.param(
            ENV,
            {"k": 1},
            "",
            ["numpy==1.26", "torch", "k"],
            "3.10",
            id="mapping gives its keys, empty version falls back",
        ),
        pytest.param(
            {"pip_packages": [1, "a"]},
            [1, "b"],
            None,
            ["1", "a", 1, "b"],
            None,
            id="environment items as text, extras not converted",
        ),
        pytest.param({}, None, None, [], None, id="empty environment"),
        pytest.param(
            {"pip_packages": None, "python_version": ""},
            [],
            None,
            [],
            None,
            id="null packages, empty version",
        ),
        pytest.param(
            {"pip_packages": "numpy\ntorch # gpu"},
            None,
            None,
            ["numpy", "torch"],
            None,
            id="environment packages as one text are a requirements text",
        ),
    ],
)
def test_merge_environment(env, extra, python, merged, py):
    before = copy.deepcopy(env)
    result = pool.merge_environment(env, extra, python)
    assert result == (merged, py)
    assert env == before
    assert result[0] is not env.get("pip_packages")


def test_merge_environment_keeps_a_single_text_as_given():
    class Spec(str):
        pass

    extra = Spec("pandas>=2\nscipy")
    merged, _ = pool.merge_environment({"pip_packages": ["torch"]}, extra)
    assert merged == ["torch", extra] and merged[1] is extra


def test_merge_environment_by_keyword():
    assert pool.merge_environment(
        env={"pip_packages": ["a"]}, pip_packages=["b"], python_version="3.11"
    ) == (["a", "b"], "3.11")


@pytest.mark.parametrize(
    "env, extra, error",
    [
        pytest.param(None, None, TypeError, id="environment without mapping access"),
        pytest.param({}, 5, TypeError, id="extras that are not iterable"),
        pytest.param({"pip_packages": 5}, None, TypeError, id="environment packages not iterable"),
    ],
)
def test_merge_environment_errors(env, extra, error):
    with pytest.raises(error):
        pool.merge_environment(env, extra)

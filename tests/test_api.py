"""The package as its users see it: every extension module's public API
documented, its type stubs usable by a type checker, and every environment
variable the modules read listed in the README with its default."""

from __future__ import annotations

import ast
import enum
import importlib
import importlib.machinery
import inspect
import json
import os
import pickle
import pkgutil
import pydoc
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import nubera

REPO = Path(__file__).resolve().parents[1]
SOURCES = REPO / "src" / "nubera"
README = REPO / "README.md"
ENV_NAME = re.compile(r'"((?:NUBERA|OSTIARY)_[A-Z0-9_]+)"')


def extension_modules() -> list[str]:
    """Every extension module of the installed package, found on disk."""
    found = []
    for info in pkgutil.iter_modules(nubera.__path__):
        spec = info.module_finder.find_spec(f"nubera.{info.name}")
        if (
            spec
            and spec.origin
            and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
        ):
            found.append(f"nubera.{info.name}")
    return sorted(found)


MODULES = extension_modules()


def test_every_module_directory_is_built():
    # A module added to the sources joins every check below once it is built.
    assert MODULES == sorted(f"nubera.{d.parent.name}" for d in SOURCES.glob("*/module.cpp"))


def public_api(module):
    # The export list and every other name without a leading underscore.
    names = list(getattr(module, "__all__", []))
    names += [n for n in vars(module) if not n.startswith("_") and n not in names]
    for name in names:
        value = getattr(module, name)
        if (inspect.isclass(value) or callable(value)) and getattr(
            value, "__module__", None
        ) == module.__name__:
            yield name, value


def doc_body(obj) -> str:
    """The docstring without the signature line nanobind puts first."""
    doc = inspect.getdoc(obj) or ""
    name = getattr(obj, "__name__", "")
    first, _, rest = doc.partition("\n")
    if re.match(rf"(def )?{re.escape(name)}\(", first):
        return rest.strip()
    return doc


def parameters(obj) -> list[str]:
    if inspect.isclass(obj) and issubclass(obj, (enum.Enum, BaseException)):
        return []
    if inspect.isclass(obj):
        init = obj.__dict__.get("__init__")
        init = getattr(init, "__func__", init)  # an instance method made in C++
        if init is None or "__nb_signature__" not in dir(init):
            return [p for p in inspect.signature(obj).parameters if p != "self"]
        obj = init
    first = (obj.__doc__ or "").partition("\n")[0]
    if hasattr(obj, "__nb_signature__"):
        tree = ast.parse(f"def {first.removeprefix('def ')}: pass")
        args = tree.body[0].args
        every = args.posonlyargs + args.args + args.kwonlyargs
        every += [a for a in (args.vararg, args.kwarg) if a]
        return [a.arg for a in every if a.arg != "self" and not a.arg.startswith("_")]
    return [p for p in inspect.signature(obj).parameters if not p.startswith("_") and p != "self"]


def documented_items():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in public_api(module):
            yield pytest.param(value, id=f"{module_name}.{name}")
            if inspect.isclass(value):
                for attr, member in vars(value).items():
                    if not attr.startswith("_") and callable(member):
                        yield pytest.param(member, id=f"{module_name}.{name}.{attr}")


@pytest.mark.parametrize("obj", list(documented_items()))
def test_public_api_is_documented(obj):
    body = doc_body(obj)
    assert body, "no docstring"
    missing = [p for p in parameters(obj) if not re.search(rf"\b{re.escape(p)}\b", body)]
    assert not missing, f"parameters not described: {missing}"
    if not (inspect.isclass(obj) and issubclass(obj, BaseException)):
        assert "Raises" in body, "does not say what it raises"


# ------------------------------------------------------- as tools read it


def public_callables():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            value = getattr(module, name)
            if callable(value) and not isinstance(value, enum.EnumMeta):
                yield pytest.param(value, id=f"{module_name}.{name}")
                for attr, member in vars(value).items() if inspect.isclass(value) else ():
                    if not attr.startswith("_") and callable(member):
                        yield pytest.param(getattr(value, attr), id=f"{module_name}.{name}.{attr}")


@pytest.mark.parametrize("obj", list(public_callables()))
def test_signature_is_readable_and_matches_the_call(obj):
    signature = inspect.signature(obj)
    shown = [p for p in signature.parameters if p != "self" and not p.startswith("_")]
    if not (inspect.isclass(obj) and issubclass(obj, BaseException)):
        assert shown == parameters(obj)
    assert "object at 0x" not in str(signature)


@pytest.mark.parametrize(
    "call, parameters_shown",
    [
        ("nubera.pool.list_items", "(*, limit: 'int' = 200, offset: 'int' = 0, sort: 'str' = "),
        ("nubera.overflow.overflow", "(fast=False, threshold=_UNSET, check_interval=0.5,"),
        ("nubera.overflow.Decision", "(action: 'Action', reason: 'Reason')"),
        ("nubera._depth_act.DepthController", "(floor: 'int', cap: 'int', *, clock: "),
        ("nubera.stash.DataOffloader", "(api_url: 'str', api_key: 'str', size_threshold: "),
        ("nubera.workspace.WorkspaceClient", "(api_url: 'str', api_key: 'str', *, timeout: "),
        ("nubera.serve.serve_loop", "(handler: 'Handler', *, history: "),
    ],
)
def test_signature_shows_the_documented_parameters(call, parameters_shown):
    module_name, _, name = call.rpartition(".")
    assert str(inspect.signature(getattr(importlib.import_module(module_name), name))).startswith(
        parameters_shown
    )


def test_the_monitor_methods_have_their_signatures():
    import nubera.overflow as overflow

    monitor = overflow._OverflowMonitor(policy="off")
    assert (
        str(inspect.signature(monitor.start)) == "(caller_frame: 'object | None' = None) -> 'None'"
    )
    assert list(inspect.signature(monitor.stop).parameters) == []


def test_a_method_signature_leaves_out_self_once_bound():
    import nubera.workspace as workspace

    with workspace.WorkspaceClient("http://127.0.0.1:9", "key") as client:
        assert list(inspect.signature(client.upload_blob).parameters) == [
            "put_url",
            "path",
            "sha256",
        ]


def stub_definitions(module_name: str) -> set[str]:
    """The public functions and classes that a module's stub documents."""
    module = importlib.import_module(module_name)
    stub = Path(module.__file__).parent / f"{module_name.split('.')[1]}.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    return {
        node.name
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")
    }


@pytest.mark.parametrize("module_name", MODULES)
def test_export_list_holds_every_name_the_stub_documents(module_name):
    module = importlib.import_module(module_name)
    assert sorted(stub_definitions(module_name) - set(module.__all__)) == []


SPECIAL_METHODS = ("__init__", "__enter__", "__exit__", "__getstate__", "__setstate__")


def special_methods():
    import nubera.overflow as overflow

    for module_name in MODULES:
        module = importlib.import_module(module_name)
        classes = [getattr(module, n) for n in module.__all__]
        if module_name == "nubera.overflow":
            classes.append(overflow._OverflowMonitor)
        for cls in classes:
            if not inspect.isclass(cls) or issubclass(cls, (enum.Enum, BaseException)):
                continue
            for name in (*SPECIAL_METHODS, "__post_init__"):
                if name in vars(cls):
                    yield pytest.param(cls, name, id=f"{module_name}.{cls.__name__}.{name}")


@pytest.mark.parametrize("cls, name", list(special_methods()))
def test_special_methods_have_signatures(cls, name):
    signature = inspect.signature(vars(cls)[name])
    assert list(signature.parameters)[0] == "self"
    assert "object at 0x" not in str(signature)


def test_special_methods_of_the_client_bind_and_show_their_parameters():
    import nubera.workspace as workspace

    client = workspace.WorkspaceClient("http://127.0.0.1:9", "key")
    with client as entered:
        assert entered is client
        assert list(inspect.signature(client.__exit__).parameters) == ["exc"]
    assert "timeout" in inspect.signature(workspace.WorkspaceClient.__init__).parameters
    output = workspace.Output(path="a")
    assert str(inspect.signature(output.__post_init__)) == "() -> 'None'"


@pytest.mark.parametrize("module_name", MODULES)
def test_star_import_binds_only_the_public_names(module_name):
    module = importlib.import_module(module_name)
    bound = {}
    exec(f"from {module_name} import *", bound)
    names = set(bound) - {"__builtins__"}
    assert names == set(module.__all__)
    assert not [n for n in names if n.startswith("_") or inspect.ismodule(bound[n])]
    assert not [n for n, v in bound.items() if getattr(v, "__module__", None) == "typing"] or (
        module_name == "nubera.serve"  # Handler and HistoryEntry: the module's own aliases
    )


def own_function(module, value):
    return (
        callable(value)
        and not inspect.isclass(value)
        and getattr(value, "__module__", None) == module.__name__
    )


@pytest.mark.parametrize("module_name", MODULES)
def test_help_lists_functions_as_functions_without_typing_aliases(module_name):
    module = importlib.import_module(module_name)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    functions = (
        text.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n")[0] if "FUNCTIONS" in text else ""
    )
    data = text.split("\nDATA\n", 1)[1] if "\nDATA\n" in text else ""
    for name in module.__all__:
        value = getattr(module, name)
        if own_function(module, value):
            assert re.search(rf"^    {name}\(", functions, re.M), name
            assert not re.search(rf"^    {name} = ", data, re.M), name
    assert not re.search(r"^    (Any|Callable|Dict|List|Optional|Set|Tuple) = ", data, re.M)


@pytest.mark.parametrize("module_name", MODULES)
def test_public_functions_pickle_by_name(module_name):
    module = importlib.import_module(module_name)
    for name in module.__all__:
        value = getattr(module, name)
        if own_function(module, value):
            assert pickle.loads(pickle.dumps(value)) is value


KEY = "sk-live-7f3a9c2e5b"


def monitor():
    import nubera.overflow as overflow

    return overflow._OverflowMonitor(policy="auto", api_key=KEY, api_url="https://svc.example")


def workspace_client():
    import nubera.workspace as workspace

    client = workspace.WorkspaceClient("https://svc.example/v1", KEY, timeout=5.0)
    # Refused as an argument, a password may still be set on the field later.
    client.api_url = "https://user:pw@svc.example/v1"
    return client


def offloader():
    import nubera.stash as stash

    return stash.DataOffloader("https://svc.example", KEY, size_threshold=10)


@pytest.mark.parametrize(
    "make, shown",
    [
        (workspace_client, "WorkspaceClient(api_url='https://***@svc.example/v1', timeout=5.0)"),
        (offloader, "DataOffloader(api_url='https://svc.example', size_threshold=10)"),
        (monitor, "<overflow monitor policy='auto', stopped, api_url='https://svc.example'>"),
    ],
)
def test_repr_names_the_object_and_its_url_never_its_key(make, shown):
    assert repr(make()) == shown


@pytest.mark.parametrize(
    "call, error, message",
    [
        ("overflow.overflow(bogus=1)", TypeError, "overflow() got an unexpected keyword argument"),
        ("overflow.overflow(print)", TypeError, "fast must be a bool, got builtin_function_or_"),
        ("overflow.overflow(api_url='not a url')", ValueError, "api_url must be an http or "),
        ("overflow.Decision(overflow.Action.LOCAL)", TypeError, "Decision.__init__() missing a"),
        ("overflow.Decision('offload', 'offload_ok')", TypeError, "action must be an Action, got"),
        ("overflow.Decision(overflow.Action.LOCAL, None)", TypeError, "reason must be a Reason,"),
        ("workspace.load_gitignore(None)", TypeError, "root must be a str or an os.PathLike, got"),
        ("workspace.detect_project_root(5)", TypeError, "start must be a str or an os.PathLike,"),
        ("workspace.matches_ignore('a', 5)", TypeError, "patterns must be a str or an iterable"),
        ("workspace.matches_ignore(5, ['a'])", TypeError, "relpath must be a str, got int"),
        (
            "workspace.build_manifest(workspace.Workspace(root=tmp), extra_ignore=5)",
            TypeError,
            "extra_ignore must be a str or an iterable of str, got int",
        ),
        ("workspace.Output(path='')", ValueError, "path must be a non-empty str, got an empty"),
        ("workspace.Output(pattern='')", ValueError, "pattern must be a non-empty str, got an"),
        ("pool.merge_environment({}, pip_packages=5)", TypeError, "pip_packages must be a str or"),
        ("pool.merge_environment(None)", TypeError, "env must be a dict, got NoneType"),
        ("serve.serve_loop(print, input_path='')", ValueError, "input_path must be a non-empty "),
        ("pool.list_items(bogus=1)", TypeError, "list_items() got an unexpected keyword argument"),
        ("pool.remove()", TypeError, "remove() missing a required argument: 'sha256'"),
        ("workspace.WorkspaceClient('http://h', 'k').upload_blob()", TypeError, "WorkspaceClient"),
    ],
)
def test_wrong_calls_are_refused_in_the_packages_own_words(
    tmp_path, monkeypatch, call, error, message
):
    import nubera.overflow as overflow
    import nubera.pool as pool
    import nubera.serve as serve
    import nubera.workspace as workspace

    monkeypatch.delenv("NUBERA_API_KEY", raising=False)
    monkeypatch.delenv("OSTIARY_API_KEY", raising=False)
    names = {"overflow": overflow, "pool": pool, "serve": serve, "workspace": workspace}
    with pytest.raises(error) as caught:
        eval(call, {**names, "tmp": tmp_path})
    assert str(caught.value).startswith(message)
    assert "incompatible function arguments" not in str(caught.value)


# ---------------------------------------------------------------- settings


def variables_read_by(directory: Path) -> set[str]:
    names = set()
    for path in directory.rglob("*"):
        if path.suffix in (".cpp", ".hpp", ".py"):
            names.update(ENV_NAME.findall(path.read_text(encoding="utf-8")))
    return names


def wire_texts(module) -> set[str]:
    """Texts the module writes or reads as data (markers), not variables."""
    return {v for n, v in vars(module).items() if not n.startswith("_") and isinstance(v, str)}


def settings_of(module_name: str) -> set[str]:
    module = importlib.import_module(module_name)
    return variables_read_by(SOURCES / module_name.split(".")[1]) - wire_texts(module)


def readme_settings() -> dict[str, tuple[str, str, str]]:
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0].startswith("`"):
            rows[cells[0].strip("`")] = (cells[1].strip("`"), cells[2], cells[3])
    return rows


@pytest.mark.parametrize("module_name", MODULES)
def test_module_docstring_names_its_settings(module_name):
    doc = importlib.import_module(module_name).__doc__ or ""
    assert sorted(v for v in settings_of(module_name) if v not in doc) == []


def test_readme_lists_every_setting_the_modules_read():
    read = set().union(*(settings_of(m) for m in MODULES))
    read |= variables_read_by(SOURCES / "common")
    listed = readme_settings()
    assert sorted(read - set(listed)) == [], "read but not in the README"
    assert sorted(set(listed) - read) == [], "in the README but read by no module"
    assert all(default and meaning for _, default, meaning in listed.values())


def test_readme_defaults_are_the_modules_values(run_python):
    # Where a setting lands in a module attribute, its README default is the
    # value that attribute holds with the variable unset.
    held = {
        var: where
        for var, (where, default, _) in readme_settings().items()
        if where.startswith("nubera.") and default.startswith("`")
    }
    result = run_python(f"""
        import importlib, json
        out = {{}}
        for var, where in {held!r}.items():
            module, attr = where.rsplit(".", 1)
            out[var] = repr(getattr(importlib.import_module(module), attr))
        print(json.dumps(out))
    """)
    assert result.returncode == 0, result.stderr
    values = json.loads(result.stdout)
    listed = readme_settings()
    wrong = {
        var: (listed[var][1], values[var]) for var in held if listed[var][1] != f"`{values[var]}`"
    }
    assert wrong == {}


def test_readme_says_where_the_hash_cache_lives():
    text = README.read_text(encoding="utf-8")
    assert "NUBERA_CACHE_DIR" in text and "home directory" in text


def test_readme_names_the_modules_that_read_a_shared_setting():
    # A setting that several modules read says which: a caller of any other
    # module passes the value in.
    readers: dict[str, set[str]] = {}
    for module_name in MODULES:
        for var in settings_of(module_name):
            readers.setdefault(var, set()).add(module_name)
    shared = {var: names for var, names in readers.items() if len(names) > 1}
    assert "NUBERA_API_KEY" in shared and "NUBERA_API_URL" in shared
    listed = readme_settings()
    named = {var: set(re.findall(r"`(nubera\.\w+)`", listed[var][2])) for var in shared}
    assert named == shared


def test_readme_says_where_the_cache_directories_are(run_python, tmp_path):
    result = run_python(
        """
        import nubera.workspace as w
        print(w._hash_cache_dir())
        print(w._upload_journal_dir())
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path)},
    )
    assert result.returncode == 0, result.stderr
    text = README.read_text(encoding="utf-8")
    for line in result.stdout.splitlines():
        below = Path(line).relative_to(tmp_path).as_posix()
        assert f"`$NUBERA_CACHE_DIR/{below}`" in text and f"`~/.nubera_cache/{below}`" in text


def test_readme_gives_the_payload_default_in_mib(run_python):
    _, default, meaning = readme_settings()["NUBERA_OVERFLOW_MAX_PAYLOAD_MB"]
    mib = float(re.match(r"(\d+(?:\.\d+)?) \(MiB\)$", default)[1])
    result = run_python("import nubera.overflow as o; print(o._MAX_PAYLOAD_BYTES_DEFAULT)")
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == mib * 1024 * 1024 and result.stdout.strip() in meaning


# How a settings row tells the values its variable takes.
TAKES = re.compile(r"at least|\b\d+(\.\d+)? to [\d.e+]+|above 0|\(0, 100\]")


@pytest.mark.parametrize("value", ["-1", "1e9"])
def test_readme_says_which_values_an_overflow_setting_refuses(run_python, value):
    # Set far below and far above any range: a setting that then keeps its
    # default refused the value, and its row must say which values it takes.
    held = {
        var: where
        for var, (where, _, _) in readme_settings().items()
        if where.startswith("nubera.overflow.")
    }
    code = f"""
        import importlib, json
        out = {{}}
        for var, where in {held!r}.items():
            module, attr = where.rsplit(".", 1)
            out[var] = repr(getattr(importlib.import_module(module), attr))
        print(json.dumps(out))
    """
    defaults = json.loads(run_python(code).stdout)
    result = run_python(code, env={var: value for var in held})
    assert result.returncode == 0, result.stderr
    refused = [var for var, shown in json.loads(result.stdout).items() if shown == defaults[var]]
    assert refused, "no setting refused the value"
    rows = readme_settings()
    assert [var for var in refused if not TAKES.search(rows[var][2])] == []


@pytest.mark.parametrize(
    "var, attribute",
    [
        pytest.param("OSTIARY_HASH_CACHE", "HASH_CACHE_ENABLED", id="hash cache"),
        pytest.param("OSTIARY_DEPTH_ACTIVE", "_DEPTH_ACTIVE", id="adaptive depth"),
    ],
)
def test_readme_lists_the_only_texts_that_turn_a_switch_off(run_python, var, attribute):
    meaning = readme_settings()[var][2]
    off = re.search(r"only ((?:`[^`]*`(?:, | or ))+)empty turn it off", meaning)
    texts = re.findall(r"`([^`]*)`", off[1]) + [""]
    on = re.findall(r"`([^`]*)`", meaning.split("turn it off", 1)[1]) or ["no", "off", "FALSE"]
    code = f"import nubera.workspace as w; print(w.{attribute})"
    seen = {text: run_python(code, env={var: text}).stdout.strip() for text in texts + on}
    assert seen == {**{t: "False" for t in texts}, **{t: "True" for t in on}}


def test_readme_says_a_tilde_in_the_cache_directory_is_kept(run_python, tmp_path):
    assert "a leading `~` is not expanded" in readme_settings()["NUBERA_CACHE_DIR"][2]
    result = run_python(
        "import nubera.workspace as w; print(w._hash_cache_dir())",
        env={"NUBERA_CACHE_DIR": "~/cache"},
        cwd=str(tmp_path),
    )
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()).parts[:2] == ("~", "cache")


def test_overflow_docstring_says_when_wrap_methods_is_read(monkeypatch):
    import nubera.overflow as overflow

    groups = dict(re.findall(r"read at ([^:]+):(.*?)(?=read at |\Z)", overflow.__doc__, re.S))
    assert "NUBERA_OVERFLOW_WRAP_METHODS" in groups["each overflow() call"]
    assert "NUBERA_OVERFLOW_WRAP_METHODS" not in groups["import"]
    # As it says: set after the import, it reaches the next monitor.
    monkeypatch.setenv("NUBERA_OVERFLOW_WRAP_METHODS", "0")
    assert overflow._OverflowMonitor(policy="off")._wrap_methods is False


# ----------------------------------------------------------- README examples


def readme_example(heading: str) -> str:
    """The first Python block under a README heading."""
    section = README.read_text(encoding="utf-8").split(f"\n{heading}\n", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def run_example(heading: str, **names) -> None:
    exec(compile(readme_example(heading), f"README.md ({heading})", "exec"), dict(names))


def test_readme_workspace_example_runs(workspace_api, fake_service, tmp_path, monkeypatch, capsys):
    project = tmp_path / "my_project"
    (project / "src").mkdir(parents=True)
    (project / "src" / "train.py").write_text("print('training')\n")
    (project / "data.csv").write_bytes(b"x,y\n" * 1000)
    (project / "debug.log").write_text("left out\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(tmp_path / "cache"))
    workspace_api.add_output("job-7", "results.csv", b"loss\n0.25\n", save_to="results.csv")

    run_example(
        "### Workspace: upload a project, download its outputs",
        api_url=fake_service.url,
        api_key=fake_service.api_key,
        job_id="job-7",
    )

    files = workspace_api.manifests["job-7"]["files"]
    assert sorted(f["relpath"] for f in files) == ["data.csv", "src/train.py"]
    assert workspace_api.completions == {"job-7": 1} and workspace_api.corrupt_blobs() == []
    assert (tmp_path / "results" / "results.csv").read_bytes() == b"loss\n0.25\n"
    assert workspace_api.acks == {"job-7": 1}
    first, _, rest = capsys.readouterr().out.partition("\n")
    uploaded, _, saved = rest.rpartition("saved ")
    assert first == "2 files, 4018 bytes"
    assert saved == f"{Path('results', 'results.csv')}\n"
    # Printed by the upload threads: either blob may finish first, and the
    # two prints may interleave.
    assert sorted(re.findall(r"uploaded (\d)/2: ", uploaded)) == ["1", "2"]
    assert "data.csv" in uploaded and "src/train.py" in uploaded


def test_readme_stash_example_runs(data_store, capsys):
    run_example(
        "### Stash: offload a large argument", api_url=data_store.url, api_key=data_store.api_key
    )
    assert capsys.readouterr().out.splitlines() == ["True 1", "True"]
    (key,) = data_store.fetches
    assert data_store.deletes == [key] and data_store.keys() == []


@pytest.mark.parametrize("example", sorted(p.name for p in (REPO / "examples").glob("*.py")))
def test_examples_write_nothing_outside_their_temporary_folders(tmp_path, example):
    home, cwd, tmp = (tmp_path / name for name in ("home", "cwd", "tmp"))
    for folder in (home, cwd, tmp):
        folder.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env.update(HOME=str(home), TMPDIR=str(tmp))
    result = subprocess.run(
        [sys.executable, str(REPO / "examples" / example)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    left = [p.relative_to(tmp_path) for folder in (home, cwd, tmp) for p in folder.rglob("*")]
    assert left == []


def test_readme_way_to_keep_a_call_local_works(run_python, tmp_path):
    setting = re.search(
        r"`NUBERA_OVERFLOW_SIDE_EFFECT_TOKENS='([^']+)'`", README.read_text(encoding="utf-8")
    )
    assert setting, "the README names no token"
    token = setting[1]
    (tmp_path / "solver.py").write_text(
        textwrap.dedent(f"""
        import numpy as np

        def solve(grid):
            {token}: it reads the working directory
            return float(np.linalg.norm(grid @ grid.T))
    """)
    )
    probe = f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np, solver
        import nubera.overflow as o
        monitor = o._OverflowMonitor(policy="always")
        decision = monitor._offload_safety(solver.solve, (np.ones((4, 4)),), {{}})
        print(decision.action.name, decision.reason.name)
    """
    kept = run_python(probe, env={"NUBERA_OVERFLOW_SIDE_EFFECT_TOKENS": token})
    sent = run_python(probe)
    assert kept.returncode == 0 and sent.returncode == 0, kept.stderr + sent.stderr
    assert (kept.stdout.split(), sent.stdout.split()) == (
        ["LOCAL", "SIDE_EFFECT"],
        ["OFFLOAD", "OFFLOAD_OK"],
    )


# ------------------------------------------------------------------ stubs

USES_THE_API = """
from pathlib import Path
from typing import Any

import nubera.overflow as overflow
import nubera.pool as pool
import nubera.serve as serve
import nubera.stash as stash
import nubera.workspace as workspace
from nubera._depth_act import DepthController

monitor = overflow.overflow(policy="off", threshold=80.0)
decision = overflow.Decision(overflow.Action.LOCAL, overflow.Reason.NOT_HEAVY)
reason: overflow.Reason = decision.reason

spec = workspace.Workspace(root=Path("."), ignore=["*.log"], max_size_bytes=10)
one_pattern = workspace.Workspace(ignore="*.log", outputs="auto")
whole_threshold = overflow.overflow(policy="off", threshold=90, gpu_threshold=None)
built: workspace.BuiltManifest = workspace.build_manifest(spec, extra_ignore=["*.tmp"])
first: workspace.ManifestFile = built.files[0]
size: int = first.size + built.total_size_bytes
digest: str = first.sha256
root: Path = workspace.detect_project_root(".")
patterns: list[str] = workspace.load_gitignore(root)
ignored: bool = workspace.matches_ignore("a/b.log", patterns)
upload = workspace.Upload(Path("data"), to="/data")
local = upload.local

packages, python = pool.merge_environment({"pip_packages": ["numpy"]}, "scipy", "3.11")
lines, skipped = pool.parse_requirements_text("numpy\\n")
items: dict = pool.list_items(limit=10)

controller = DepthController(1, 8)
controller.record(1024)
depth: int = controller.target()

history = serve.serve_loop(lambda prompt, history: "hi", idle_timeout=1.0)
again = serve.serve_loop(lambda prompt: "hi", idle_timeout=1.0, input_path=Path("in.jsonl"))
removed: dict[str, Any] = pool.remove("ab" * 32, org_id="team")

# The two main workspace calls, with callbacks of the documented shapes.
def on_plan(to_upload: int, already_stored: int, bytes_to_upload: int) -> None: ...
def on_file(uploaded: workspace.ManifestFile, done: int, total: int) -> None: ...

with workspace.WorkspaceClient("https://api.example", "key", timeout=5.0) as client:
    answer = workspace.upload_workspace("job-1", built, client, on_file=on_file, on_plan=on_plan)
    status: str = answer["status"]
    saved = workspace.download_outputs(
        7, client, output_dir="out", max_workers=2,
        on_file=lambda artifact, done, total: print(artifact["relpath"]))
    for path in saved:
        name: str = path.name
    plan: dict[str, Any] = client.post_manifest("job-1", built.to_manifest_dict())
added: int = workspace.merge_pool_entries(built, pool.fetch_dataset_entries("team-set"))
blobs: dict[str, workspace.ManifestFile] = built.unique_blobs()
findings = workspace.detect_windows_absolute_paths(args=("C:\\data",))
workspace.warn_windows_absolute_paths(findings)

offloader = stash.DataOffloader(
    "https://api.example", "key", progress_factory=lambda label, size: None)
sent, sent_args, sent_kwargs, keys = offloader.offload_large_args(len, ([1, 2],), {})
offloader.flush_keys(keys)
new_args, new_kwargs, proxies = stash.resolve_file_args(("a.txt",), {})
count: int = proxies + len(sent_args)

environments: dict[str, Any] = pool.list_environments()

monitor.stop()
monitor.start()
policy: str = monitor.policy
"""

MISTAKES = """
import nubera.workspace as workspace
from nubera._depth_act import DepthController

workspace.build_manifest(workspace.Workspace(), extra_ignore=3)
DepthController("one", 8)
"""


def run_mypy(tmp_path, source):
    # The installed stubs, copied beside the script: mypy reports errors in
    # them there, where it stays silent about files of site-packages.
    package = Path(nubera.__file__).parent
    copy = tmp_path / "nubera"
    copy.mkdir()
    for path in [package / "__init__.py", package / "py.typed", *package.glob("*.pyi")]:
        (copy / path.name).write_bytes(path.read_bytes())
    script = tmp_path / "uses_nubera.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            os.devnull,
            "--allow-untyped-calls",
            "--allow-any-generics",
            script.name,
            "nubera",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )


def test_stubs_ship_with_the_package():
    package = Path(nubera.__file__).parent
    assert (package / "py.typed").is_file()
    assert sorted(m for m in MODULES if not (package / f"{m.split('.')[1]}.pyi").is_file()) == []


def test_monitor_stub_declares_every_public_member():
    # The monitor's class is private, so its stub is written by hand: a public
    # attribute or method added to the class must be declared there as well.
    import nubera.overflow as overflow

    stub = ast.parse((Path(overflow.__file__).parent / "overflow.pyi").read_text(encoding="utf-8"))
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "_OverflowMonitor"]
    declared = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}
    declared |= {n.target.id for n in cls.body if isinstance(n, ast.AnnAssign)}
    public = {n for n in vars(overflow._OverflowMonitor) if not n.startswith("_")}
    assert sorted(public - declared) == []
    returns = [
        n.returns for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == "overflow"
    ]
    assert [ast.unparse(r) for r in returns] == ["_OverflowMonitor"]


@pytest.mark.parametrize("enum_name", ["Action", "Reason"])
def test_stub_gives_each_enum_member_its_own_line(enum_name):
    # Each member's docstring in the stub is its own meaning, not a copy of
    # its class's docstring.
    import nubera.overflow as overflow

    stub = ast.parse((Path(overflow.__file__).parent / "overflow.pyi").read_text(encoding="utf-8"))
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == enum_name]
    docs = {}
    for assign, doc in zip(cls.body, cls.body[1:]):
        if isinstance(assign, ast.Assign) and isinstance(doc, ast.Expr):
            docs[assign.targets[0].id] = doc.value.value.strip()
    enum_cls = getattr(overflow, enum_name)
    assert sorted(docs) == sorted(m.name for m in enum_cls)
    assert all("\n" not in d and d == enum_cls[n].__doc__ for n, d in docs.items()), docs
    assert len(set(docs.values())) == len(docs)


def test_type_checker_accepts_the_public_api(tmp_path):
    result = run_mypy(tmp_path, USES_THE_API)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_catches_wrong_arguments(tmp_path):
    result = run_mypy(tmp_path, MISTAKES)
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.search(r"uses_nubera\.py:5: error: .*extra_ignore", result.stdout), result.stdout
    assert re.search(r"uses_nubera\.py:6: error: .*\"str\"", result.stdout), result.stdout


# A correct start; each mistake below is the one line after it.
BEFORE_THE_MISTAKE = """
from pathlib import Path
import nubera.overflow as overflow
import nubera.pool as pool
import nubera.serve as serve
import nubera.stash as stash
import nubera.workspace as workspace

def saved_path(path: Path, done: int, total: int) -> None: ...

built = workspace.build_manifest(workspace.Workspace())
client = workspace.WorkspaceClient("https://api.example", "key")
monitor = overflow.overflow(policy="off")
"""


@pytest.mark.parametrize(
    "mistake, reported",
    [
        pytest.param(
            'workspace.upload_workspace("job-1", client, built)',
            r'Argument 2 to "upload_workspace" has incompatible type "WorkspaceClient"; '
            r'expected "BuiltManifest"',
            id="built and client swapped",
        ),
        pytest.param(
            "monitor.stpo()",
            r'"_OverflowMonitor" has no attribute "stpo"',
            id="misspelt monitor method",
        ),
        pytest.param(
            'workspace.upload_workspace("job-1", built, client, on_file=lambda uploaded: None)',
            r'Argument "on_file" to "upload_workspace" has incompatible type',
            id="upload callback of one argument",
        ),
        pytest.param(
            'workspace.upload_workspace("job-1", built, client, on_plan=saved_path)',
            r'Argument "on_plan" to "upload_workspace" has incompatible type',
            id="plan callback taking a path",
        ),
        pytest.param(
            'workspace.download_outputs("job-1", client, on_file=saved_path)',
            r'Argument "on_file" to "download_outputs" has incompatible type',
            id="download callback taking a path",
        ),
        pytest.param(
            'workspace.download_outputs("job-1", client)[0]["relpath"]',
            r'Value of type "Path" is not indexable|No overload variant of "__getitem__"',
            id="saved path used as a record",
        ),
        pytest.param(
            'workspace.Workspace(outputs="results/")',
            r'Argument "outputs" to "Workspace" has incompatible type',
            id="outputs given as a folder text",
        ),
        pytest.param(
            'overflow.overflow(threshold="50")',
            r'Argument "threshold" to "overflow" has incompatible type "str"',
            id="threshold as text",
        ),
        pytest.param(
            'overflow.Decision("offload", "offload_ok")',
            r'Argument 1 to "Decision" has incompatible type "str"; expected "Action"',
            id="decision from texts",
        ),
        pytest.param(
            "pool.remove(-1)",
            r'Argument 1 to "remove" has incompatible type "int"; expected "str"',
            id="pool item removed by a number",
        ),
        pytest.param(
            'serve.serve_loop(print, input_path=open("log.txt").fileno())',
            r'Argument "input_path" to "serve_loop" has incompatible type "int"',
            id="session input as a file descriptor",
        ),
        pytest.param(
            'stash.DataOffloader("https://api.example", "key", progress_factory=saved_path)',
            r'Argument "progress_factory" to "DataOffloader" has incompatible type',
            id="progress factory taking a path",
        ),
    ],
)
def test_type_checker_reports_a_mistake(tmp_path, mistake, reported):
    source = textwrap.dedent(BEFORE_THE_MISTAKE) + mistake + "\n"
    line = source.count("\n")
    result = run_mypy(tmp_path, source)
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.search(rf"uses_nubera\.py:{line}: error: .*({reported})", result.stdout), (
        result.stdout
    )

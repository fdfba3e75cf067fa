"""The type stub shipped with the module agrees with the module, documents it, and the demo
type-checks."""

import ast
import builtins
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _tolvane_sdk
from _tolvane_sdk import TolvaneNative

ROOT = Path(__file__).resolve().parents[2]


def stub_file():
    return Path(_tolvane_sdk.__file__).with_name("_tolvane_sdk.pyi")


def stubbed_methods(text):
    tree = ast.parse(text)
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    return {node.name: [arg.arg for arg in node.args.args][1:]
            for node in cls.body if isinstance(node, ast.FunctionDef)}


def test_the_stub_names_each_method_with_the_parameters_it_takes():
    stubbed = stubbed_methods(stub_file().read_text())
    runtime = {name: list(inspect.signature(getattr(TolvaneNative, name)).parameters)[1:]
               for name in TolvaneNative.__dict__ if not name.startswith("__")}
    assert stubbed.pop("__new__") == list(inspect.signature(TolvaneNative).parameters)
    assert list(stubbed.items()) == list(runtime.items())


def sections(doc):
    """{section: [entry names]} of a docstring's Args, Returns and Raises sections, each entry a
    line "name: text" (Returns: its lines), or None when the docstring is missing or empty."""
    if not doc or not doc.strip():
        return None
    found, section = {}, None
    for line in doc.splitlines():
        header = re.fullmatch(r"(Args|Returns|Raises):", line)
        if header:
            section = found.setdefault(header.group(1), [])
        elif not line.strip():
            section = None
        elif section is not None and not line.startswith("        "):
            entry = re.fullmatch(r"    (\w+): \S.*", line)
            section.append(entry.group(1) if entry else line.strip())
    return found


def test_the_stub_documents_the_module_the_class_and_every_method():
    tree = ast.parse(stub_file().read_text())
    assert sections(ast.get_docstring(tree)) == {}
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert sections(ast.get_docstring(cls))["Args"] == list(inspect.signature(TolvaneNative).parameters)
    methods = [node for node in cls.body
               if isinstance(node, ast.FunctionDef) and node.name != "__new__"]
    assert len(methods) == 25
    wrong = []
    for node in methods:
        found = sections(ast.get_docstring(node))
        if found is None:
            wrong.append(f"{node.name}: no docstring")
            continue
        # Every parameter is told, in order, and nothing else; a method that gives a value tells
        # what; what it raises are exceptions that exist.
        if found.get("Args", []) != [arg.arg for arg in node.args.args][1:]:
            wrong.append(f"{node.name}: Args {found.get('Args')}")
        if ("Returns" in found) != (ast.unparse(node.returns) != "None"):
            wrong.append(f"{node.name}: Returns {found.get('Returns')} for {ast.unparse(node.returns)}")
        for name in found.get("Raises", []):
            raised = getattr(builtins, name, None)
            if not (isinstance(raised, type) and issubclass(raised, BaseException)):
                wrong.append(f"{node.name}: raises {name}")
    assert wrong == []


def test_type_checkers_find_the_stub_as_a_stub_only_package():
    package = stub_file().with_name("_tolvane_sdk-stubs")
    assert (package / "__init__.pyi").read_text() == stub_file().read_text()
    assert (package / "py.typed").exists()


def test_the_demo_passes_a_strict_type_check(tmp_path):
    pytest.importorskip("mypy")
    # The stub is given by path: the module may be imported from a build directory, which a
    # type checker does not search.
    shutil.copy(stub_file(), tmp_path / "_tolvane_sdk.pyi")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         str(ROOT / "examples")],
        capture_output=True, text=True, env={**os.environ, "MYPYPATH": str(tmp_path)})
    assert done.returncode == 0, done.stdout + done.stderr

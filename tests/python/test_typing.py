"""The type stub shipped with the module agrees with the module, and the demo type-checks."""

import ast
import inspect
import os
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

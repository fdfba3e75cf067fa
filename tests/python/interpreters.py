"""The CPython interpreters this machine has, and the built module where each can import it."""

import contextlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

import _tolvane_sdk


def interpreters():
    """This interpreter and every other CPython 3.11+ that pyenv has here, by "3.N"."""
    found = {f"{sys.version_info.major}.{sys.version_info.minor}": sys.executable}
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    for minor in ("3.11", "3.12", "3.13"):
        candidates = sorted(root.glob(f"{minor}.*/bin/python3"))
        if minor not in found and candidates:
            found[minor] = str(candidates[-1])
    return found


@contextlib.contextmanager
def module_directory():
    """A directory holding only the built module, so that any interpreter can import it (put
    it on PYTHONPATH)."""
    with tempfile.TemporaryDirectory() as directory:
        source = Path(_tolvane_sdk.__file__)
        shutil.copy(source, Path(directory) / source.name)
        yield directory

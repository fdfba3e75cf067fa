# Shared by the scripts (sourced from the project's root, never run): which Python they use, how
# many compilers they start at once, and the module's installation with visible progress.

# The interpreter everything is installed into and run with: $PYTHON when set; otherwise the
# project's own virtual environment .venv, made on first use and reused after (a system Python,
# such as Debian's, takes no packages from pip).
use_project_python() {
  if [ -n "${PYTHON:-}" ]; then
    python=$PYTHON
    return
  fi
  if [ ! -x .venv/bin/python ]; then
    echo "== making the virtual environment .venv"
    python3 -m venv .venv
  fi
  python=$PWD/.venv/bin/python
}

# CMAKE_BUILD_PARALLEL_LEVEL caps every build the scripts start, the one pip runs included.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# Builds and installs the module into $python the way a user does (pip), showing each file as it
# is compiled; the whole output goes to $install_log (build/pip-install.log unless a script names
# its own), and its end is shown on failure. Extra arguments go to pip.
install_module() {
  local log=${install_log:-build/pip-install.log} started=$SECONDS status
  mkdir -p build
  echo "== building and installing the module (a first build compiles for several minutes)"
  set +e
  "$python" -m pip install -v --disable-pip-version-check --no-build-isolation "$@" . 2>&1 |
    tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "the module did not build; the whole output is in $log" >&2
    return "$status"
  fi
  echo "   installed in $((SECONDS - started)) s"
}

# The other CPython versions the bridge's asyncio tests also run on (asyncio differs between
# them: 3.12 brought eager task factories), each as "3.N path", for those pyenv has here (the
# newest patch release of each), as tests/python/interpreters.py finds them; the tests run there
# in a virtual environment of their own, .venv-3.N, from scripts/bootstrap --test.
other_pythons() {
  local root=${PYENV_ROOT:-$HOME/.pyenv}/versions minor found own
  own=$("$python" -c 'import sys; print(f"{sys.version_info.major}.{sys.version_info.minor}")')
  for minor in 3.11 3.12 3.13; do
    [ "$minor" = "$own" ] && continue
    found=$(ls -d "$root/$minor".*/bin/python3 2>/dev/null | sort -V | tail -n 1)
    [ -n "$found" ] && echo "$minor $found"
  done
  return 0
}

# Runs the bridge's asyncio tests (awaitables, the callback coroutine) on each of other_pythons,
# against the module file $1, which those Pythons import from the directory $2 holding it alone
# (it is built once, for the stable ABI). Fails when any run fails; every run is made.
bridge_tests_on_other_pythons() {
  local module=$1 dir=$2 status=0 minor
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$module" "$dir/"
  while read -r minor _; do
    echo "== the bridge's asyncio tests on Python $minor"
    PYTHONPATH=$PWD/$dir ".venv-$minor/bin/python" -m pytest -q -p no:cacheprovider \
      tests/python/test_awaitables.py tests/python/test_callback_coroutine.py || status=$?
  done < <(other_pythons)
  return "$status"
}

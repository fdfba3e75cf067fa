#!/usr/bin/env bash
# The benchmark-only Python dependency of run_client_cost.py: the openai package, installed into
# the environment of $PYTHON (a virtual environment of your own, never the system Python).
set -euo pipefail
"${PYTHON:?set PYTHON to the python of a virtual environment}" -m pip install --quiet openai

"""Runs one Python benchmark with two or more builds of the module in turn, round after round, so
that every build meets the same machine: a change is measured against the last release in the
same sitting, never against figures of another day. Each build is the Python of a virtual
environment it is installed in; the benchmark's own output is printed under the build's name and
the machine's load.

    python3 bench/alternate.py --rounds 4 --python old=/path/old/bin/python \
        --python new=.venv/bin/python -- bench/run_callback_cost.py --rounds 9
"""
import argparse
import os
import subprocess
import sys


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, metavar="NAME=PATH",
                        help="a build: its name and the Python it is installed for")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("benchmark", nargs=argparse.REMAINDER,
                        help="the benchmark script and its arguments, after --")
    args = parser.parse_args(argv)
    builds = [entry.split("=", 1) for entry in args.python]
    command = [part for part in args.benchmark if part != "--"]
    if not command or any(len(build) != 2 for build in builds):
        parser.error("give builds as NAME=PATH and the benchmark after --")
    for round_number in range(1, args.rounds + 1):
        for name, python in builds:
            load = " ".join(f"{value:.2f}" for value in os.getloadavg())
            print(f"== round {round_number}, {name} (load {load})", flush=True)
            subprocess.run([python, *command], check=True)


if __name__ == "__main__":
    main(sys.argv[1:])

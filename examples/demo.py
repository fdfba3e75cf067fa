"""Loads the native engine and reads an agent definition with it."""
from pathlib import Path

import _tolvane_sdk
from _tolvane_sdk import TolvaneNative

definition = (Path(__file__).parent / "agent.json").read_text()

print(f"_tolvane_sdk loaded from {_tolvane_sdk.__file__}")
agent = TolvaneNative(definition)
print("agent definition read: examples/agent.json")

try:
    TolvaneNative(definition.replace('"name"', '"Name"', 1))
except ValueError as error:
    print(f"a definition without its name is refused: {error}")

"""Loads the native engine module and shows what it offers."""
import _tolvane_sdk

print(f"_tolvane_sdk loaded from {_tolvane_sdk.__file__}")
print(f"exports: {', '.join(_tolvane_sdk.__all__)}")

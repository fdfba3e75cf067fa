import _tolvane_sdk
import pytest


def test_module_exports_only_the_class():
    assert _tolvane_sdk.__all__ == ["TolvaneNative"]
    assert isinstance(_tolvane_sdk.TolvaneNative, type)
    assert _tolvane_sdk.TolvaneNative.__module__ == "_tolvane_sdk"


def test_class_is_final_and_has_no_dict():
    with pytest.raises(TypeError):
        type("Sub", (_tolvane_sdk.TolvaneNative,), {})
    assert "__dict__" not in dir(_tolvane_sdk.TolvaneNative)

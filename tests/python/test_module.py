import _tolvane_sdk
import pytest
from _tolvane_sdk import TolvaneNative

MINIMAL_IR = '{"name": "agent"}'


def test_module_exports_only_the_class():
    assert _tolvane_sdk.__all__ == ["TolvaneNative"]
    assert _tolvane_sdk.__doc__ == ""
    assert isinstance(TolvaneNative, type)
    assert TolvaneNative.__name__ == "TolvaneNative"
    assert TolvaneNative.__module__ == "_tolvane_sdk"
    assert TolvaneNative.__text_signature__ == "(ir_json)"
    assert TolvaneNative.__doc__ == ""  # the docstrings are the type stub's alone


def test_class_is_final_and_instances_take_no_attributes():
    with pytest.raises(TypeError):
        type("Sub", (TolvaneNative,), {})
    agent = TolvaneNative(MINIMAL_IR)
    with pytest.raises(AttributeError):
        agent.extra = 1
    assert not hasattr(agent, "__dict__")


def test_valid_ir_constructs_by_position_or_keyword():
    assert isinstance(TolvaneNative(MINIMAL_IR), TolvaneNative)
    assert isinstance(TolvaneNative(ir_json='["agent"]'), TolvaneNative)


@pytest.mark.parametrize(
    ("ir_json", "message"),
    [
        ("{}", "Failed to parse IR JSON: missing field `name` at line 1 column 2"),
        ("[]", "Failed to parse IR JSON: invalid length 0, expected struct AgentIR with 15 elements at line 1 column 2"),
        ("", "Failed to parse IR JSON: EOF while parsing a value at line 1 column 0"),
        ('{"name": "a"} x', "Failed to parse IR JSON: trailing characters at line 1 column 15"),
        ('{"name": "a", "tests": ' + "[" * 5000, "Failed to parse IR JSON: recursion limit exceeded at line 1 column 150"),
        ("[" * 5000, "Failed to parse IR JSON: invalid type: sequence, expected a string at line 1 column 1"),
    ],
)
def test_bad_ir_raises_value_error(ir_json, message):
    with pytest.raises(ValueError) as caught:
        TolvaneNative(ir_json)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "TolvaneNative.__new__() missing 1 required positional argument: 'ir_json'"),
        (("a", "b"), {}, "TolvaneNative.__new__() takes 1 positional arguments but 2 were given"),
        ((), {"ir": "x"}, "TolvaneNative.__new__() got an unexpected keyword argument 'ir'"),
        (("x",), {"ir_json": "x"}, "TolvaneNative.__new__() got multiple values for argument 'ir_json'"),
        ((5,), {}, "argument 'ir_json': 'int' object is not an instance of 'str'"),
        ((None,), {}, "argument 'ir_json': 'None' is not an instance of 'str'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        TolvaneNative(*args, **kwargs)
    assert str(caught.value) == message


def test_text_that_cannot_be_encoded_passes_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        TolvaneNative('{"name": "\ud800"}')


def test_import_is_clean_with_warnings_as_errors():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-W", "error", "-c", "import _tolvane_sdk"], capture_output=True)
    assert done.returncode == 0, done.stderr

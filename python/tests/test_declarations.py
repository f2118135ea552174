"""The package declares exactly the functions of the header, with the header's types, and
refuses a wrong call before the library sees it."""
import ast
import ctypes
import inspect
import os
import re
import subprocess
import sys

import pytest

import velkcom
from velkcom import _decls, _lib, raw

HEADER = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "include", "velkcom.h")
STUB = os.path.join(os.path.dirname(velkcom.__file__), "raw.pyi")

_BASE = {"int32_t": ctypes.c_int32, "int16_t": ctypes.c_int16, "uint8_t": ctypes.c_uint8,
         "char": ctypes.c_char}


def header_functions():
    """name -> (result type, [(C type, ctypes type, argument name)]) read from the header."""
    text = re.sub(r"/\*.*?\*/", "", open(HEADER).read(), flags=re.S)
    found = {}
    for result, name, params in re.findall(
            r"VELKCOM_API\s+(\w+)\s+VELKCOM_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        arguments = []
        for param in params.split(","):
            param = " ".join(param.split())
            if param == "void":
                continue
            match = re.fullmatch(r"(const )?(\w+)\s*(\*?)\s*(\w+)", param)
            assert match, "cannot read the parameter %r of %s" % (param, name)
            const, base, star, arg = match.groups()
            c_type = "%s%s%s" % (const or "", base, star)
            if star and base == "char":
                ctype = ctypes.c_char_p
            elif star:
                ctype = ctypes.POINTER(_BASE[base])
            else:
                ctype = _BASE[base]
            arguments.append((c_type, ctype, arg))
        found[name] = (result, arguments)
    return found


def test_the_package_declares_exactly_the_header_functions():
    header = header_functions()
    assert len(header) == 84
    assert sorted(_decls.FUNCTIONS) == sorted(header)
    assert sorted(raw.__all__) == sorted(header)


@pytest.mark.parametrize("name", sorted(header_functions()))
def test_each_declaration_has_the_header_types(name):
    result, arguments = header_functions()[name]
    declared = _decls.FUNCTIONS[name]
    assert result == _decls.RESULT_C_TYPE
    assert [arg for arg, _ in declared] == [arg for _, _, arg in arguments]
    assert [kind.c_type for _, kind in declared] == [c_type for c_type, _, _ in arguments]
    function = getattr(_lib.library(), name)
    assert function.restype is ctypes.c_int32
    assert list(function.argtypes) == [ctype for _, ctype, _ in arguments]
    # The checked form carries the C signature, as the header spells it.
    assert getattr(raw, name).__doc__.startswith("int32_t %s(" % name)


def stub_functions():
    """name -> [(argument, annotation as written)] of the stub's functions."""
    tree = ast.parse(open(STUB).read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert not node.args.args and not node.args.vararg, "%s: not positional only" % (
                node.name)
            assert ast.unparse(node.returns) == "int", node.name
            found[node.name] = [(arg.arg, ast.unparse(arg.annotation))
                                for arg in node.args.posonlyargs]
    return found


def test_the_stub_types_every_function_as_declared():
    stub = stub_functions()
    assert sorted(stub) == sorted(_decls.FUNCTIONS)
    for name, arguments in _decls.FUNCTIONS.items():
        declared = [(arg, kind.hint) for arg, kind in arguments]
        assert stub[name] == declared, name
        # help() and editors see the same, at run time.
        shown = inspect.signature(getattr(raw, name))
        assert [(p.name, p.annotation) for p in shown.parameters.values()] == declared, name


def test_the_package_version_is_the_header_version():
    numbers = dict(re.findall(r"#define VELKCOM_VERSION_(MAJOR|MINOR|PATCH) (\d+)",
                              open(HEADER).read()))
    assert velkcom.__version__ == "%s.%s.%s" % (numbers["MAJOR"], numbers["MINOR"],
                                                numbers["PATCH"])


def test_library_is_the_one_named_by_the_environment():
    assert os.path.realpath(velkcom.library_path()) == os.path.realpath(
        os.environ["VELKCOM_LIBRARY"])


def _i32(n):
    return (ctypes.c_int32 * n)()


def _u8(n):
    return (ctypes.c_uint8 * n)()


BAD_CALLS = [
    # (what, function, arguments, exception)
    ("status buffer of 3 bytes", raw.get_status, (0, _u8(3)), velkcom.ArgumentError),
    ("status buffer of int32", raw.get_status, (0, _i32(4)), velkcom.ArgumentTypeError),
    ("read-only status buffer", raw.get_status, (0, bytes(4)), velkcom.ArgumentTypeError),
    ("status of 3 in a bytearray", raw.dircmd_form1, ("n", 0, bytearray(3), ctypes.c_int32()),
     velkcom.ArgumentError),
    ("axis list of 15", raw.init_sio_zint, ("/dev/null", 20, 2, [-1] * 15),
     velkcom.ArgumentError),
    ("axis list of 17", raw.MultiAx_Stop, ([-1] * 17,), velkcom.ArgumentError),
    ("axis list that is written, as a list", raw.init_velk_config,
     ("/dev/null", 20, 2, 0, 0, [-1] * 16), velkcom.ArgumentTypeError),
    ("axis list array of 15", raw.init_velk_config, ("/dev/null", 20, 2, 0, 0, _i32(15)),
     velkcom.ArgumentError),
    ("axes table of int32", raw.get_axes, (_i32(16),), velkcom.ArgumentTypeError),
    ("positions of 15", raw.MultiAx_AbsMove, ([-1] * 16, [0] * 15), velkcom.ArgumentError),
    ("position out of range in a list", raw.MultiAx_AbsMove, ([-1] * 16, [0] * 15 + [1 << 31]),
     velkcom.ArgumentError),
    ("speed block of 127", raw.MultiAx_SetSpeed, ([-1] * 16, bytes(127)),
     velkcom.ArgumentError),
    ("monitor block of 127", raw.MultiAx_Monitor, ([-1] * 16, bytearray(127)),
     velkcom.ArgumentError),
    ("read-only monitor block", raw.MultiAx_Monitor, ([-1] * 16, bytes(128)),
     velkcom.ArgumentTypeError),
    ("table block of 63", raw.read_param, (0, _i32(63)), velkcom.ArgumentError),
    ("table block as a tuple of 63", raw.write_point, (0, 1, (0,) * 63), velkcom.ArgumentError),
    ("trace buffer of 15", raw.get_trx_buf, (bytearray(16), bytearray(15)),
     velkcom.ArgumentError),
    ("no output word", raw.read_svmem, (0, 0, None), velkcom.ArgumentTypeError),
    ("output word of the wrong type", raw.read_svmem, (0, 0, ctypes.c_int16()),
     velkcom.ArgumentTypeError),
    ("value as an array of none", raw.write_svmem, (0, 0, _i32(0)), velkcom.ArgumentError),
    ("position beyond 32 bits", raw.move_abs, (0, 1 << 31), velkcom.ArgumentError),
    ("position below 32 bits", raw.move_abs, (0, -(1 << 31) - 1), velkcom.ArgumentError),
    ("position as a float", raw.move_abs, (0, 1.5), velkcom.ArgumentTypeError),
    ("position as True", raw.move_abs, (0, True), velkcom.ArgumentTypeError),
    ("axis as False", raw.set_son, (False,), velkcom.ArgumentTypeError),
    ("axis as a text", raw.set_son, ("0",), velkcom.ArgumentTypeError),
    ("one argument too few", raw.move_abs, (0,), velkcom.ArgumentTypeError),
    ("one argument too many", raw.close_velk, (0,), velkcom.ArgumentTypeError),
    ("code of one character", raw.memcmd_form0, ("R", 0, 0, ctypes.c_int32(), ctypes.c_int32()),
     velkcom.ArgumentError),
    ("code of three characters", raw.memcmd_form3,
     ("V6x", 0, 0, 0, ctypes.c_int32(), ctypes.c_int32()), velkcom.ArgumentError),
    ("text of 10 characters", raw.cmd_unform,
     (0, 0, "n000000000", ctypes.c_int32(), ctypes.c_int32()), velkcom.ArgumentError),
    ("text with a zero byte", raw.cmd_unform,
     (0, 0, "n00000\0000", ctypes.c_int32(), ctypes.c_int32()), velkcom.ArgumentError),
    ("letter of two characters", raw.dircmd_form1, ("nn", 0, _u8(4), ctypes.c_int32()),
     velkcom.ArgumentError),
    ("letter beyond ASCII", raw.dircmd_form1, ("é", 0, _u8(4), ctypes.c_int32()),
     velkcom.ArgumentError),
    ("no port", raw.init_sio_zint, (None, 20, 2, [-1] * 16), velkcom.ArgumentTypeError),
    ("port with a zero byte", raw.init_sio_zint, ("/dev/tty\0S0", 20, 2, [-1] * 16),
     velkcom.ArgumentError),
]


@pytest.mark.parametrize("what,function,arguments,error", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_a_wrong_call_fails_in_python(what, function, arguments, error):
    with pytest.raises(error) as raised:
        function(*arguments)
    assert isinstance(raised.value, velkcom.Error)
    assert raised.value.call == function.__name__


def test_checked_calls_take_every_accepted_buffer_form():
    # Not bound to a link: the getters answer without touching a port.
    assert raw.get_trx_buf(bytearray(16), _u8(32)) == 1
    table = (ctypes.c_int16 * 16)()
    assert raw.get_axes(table) in (0, 1)
    word = ctypes.c_int32(7)
    assert raw.read_svmem(0, 0, word) == 0  # no link: refused, the word untouched
    assert word.value == 7
    status = bytearray(b"\x01\x02\x03\x04")
    assert raw.get_status(0, status) == 0
    assert status == b"\x01\x02\x03\x04"


def test_import_loads_no_library_and_reaches_every_name():
    # Loading the library claims a channel: an import alone must not. velkcom.sim comes on
    # first use, without an import of its own.
    code = ("import velkcom\n"
            "from velkcom import *\n"
            "assert velkcom._lib._loaded is None\n"
            "assert velkcom.sim.Bus and sim.fault('silent') == 'silent'\n"
            "assert velkcom._lib._loaded is None\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("named,found", [("file", True), ("directory", True),
                                         ("missing", False)])
def test_the_library_is_found_through_the_environment(named, found, tmp_path):
    library = os.environ["VELKCOM_LIBRARY"]
    value = {"file": library, "directory": os.path.dirname(library),
             "missing": str(tmp_path / "libvelkcom.so.1")}[named]
    code = ("import sys, velkcom\n"
            "try:\n"
            "    print(velkcom.library_path())\n"
            "except velkcom.LibraryNotFound as error:\n"
            "    print(error)\n"
            "    sys.exit(3)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, VELKCOM_LIBRARY=value))
    if found:
        assert done.returncode == 0, done.stderr
        assert os.path.dirname(os.path.realpath(done.stdout.strip())) == os.path.dirname(
            os.path.realpath(library))
    else:
        assert done.returncode == 3, done.stderr
        assert "VELKCOM_LIBRARY" in done.stdout and value in done.stdout

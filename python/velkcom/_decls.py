"""The library's functions: their C types, and the checks that keep a wrong call in Python.

Every argument is checked and converted before the call: integers for their 32-bit range,
characters and texts for their length, buffers for their element type and the number of
elements that the library reads or writes. A call that would make the library read or write
memory that is not there fails here with :class:`~velkcom.ArgumentError`.
"""
from __future__ import annotations

import ctypes
import math
import os
from typing import Any, Dict, Optional, Tuple, Type, Union

from .errors import ArgumentError, ArgumentTypeError

_INT32_MIN = -(1 << 31)
_INT32_MAX = (1 << 31) - 1
_RANGES = {
    ctypes.c_int32: (_INT32_MIN, _INT32_MAX),
    ctypes.c_int16: (-(1 << 15), (1 << 15) - 1),
    ctypes.c_uint8: (0, 255),
}
_C_NAMES = {ctypes.c_int32: "int32_t", ctypes.c_int16: "int16_t", ctypes.c_uint8: "uint8_t"}
# (element, written, one element) -> the hint of what Buffer.convert takes.
_BUFFER_HINTS = {
    (ctypes.c_int32, True, True): "_Int32Ref",
    (ctypes.c_int32, True, False): "_Int32Array",
    (ctypes.c_int32, False, True): "_Int32Value",
    (ctypes.c_int32, False, False): "_Int32In",
    (ctypes.c_int16, True, False): "_Int16Array",
    (ctypes.c_uint8, True, False): "_ByteArray",
    (ctypes.c_uint8, False, False): "_BytesIn",
}


def _refuse(call: str, name: str, what: str,
            kind: Type[ArgumentError] = ArgumentError) -> ArgumentError:
    return kind(call, None, "argument %r: %s" % (name, what))


def check_int32(call: str, name: str, value: Any, flag: bool = False) -> int:
    """Returns ``value`` when it is an integer in the range of int32_t, else raises.

    True and False are no numbers here (a position of True is a mistake), except for a
    ``flag``, which is a yes or no that the library takes as 1 or 0.
    """
    if isinstance(value, bool) and not flag:
        raise _refuse(call, name, "a number is needed, not %r" % value, ArgumentTypeError)
    if not isinstance(value, int):
        raise _refuse(call, name, "an integer is needed, not %s" % type(value).__name__,
                      ArgumentTypeError)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise _refuse(call, name, "%d is outside the range of a 32-bit integer" % value)
    return int(value)


def check_real(call: str, name: str, value: Any, low: float = 0.0,
               high: Optional[float] = None) -> float:
    """Returns ``value`` when it is a finite number from ``low`` up (to ``high``), else raises:
    a NaN would never compare as expired, an infinity never ends, and True is no number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _refuse(call, name, "a number is needed, not %r" % (value,), ArgumentTypeError)
    try:
        finite = math.isfinite(value)
    except OverflowError:  # an integer beyond any float: no number of seconds either
        finite = False
    if not finite:
        raise _refuse(call, name, "a finite number is needed, not %r" % (value,))
    if value < low:
        raise _refuse(call, name, "%r is below %g" % (value, low))
    if high is not None and value > high:
        raise _refuse(call, name, "%r is above %g" % (value, high))
    return value


# Each kind names its type hint, as the stub raw.pyi spells it (the aliases are the stub's).

class Int32:
    """A signed 32-bit integer passed by value; a ``flag`` also takes True and False."""
    ctype = ctypes.c_int32
    c_type = "int32_t"
    hint = "int"

    def __init__(self, flag: bool = False) -> None:
        self.flag = flag

    def convert(self, call: str, name: str, value: Any) -> int:
        return check_int32(call, name, value, self.flag)


class Char:
    """One character passed by value (a command letter)."""
    ctype = ctypes.c_char
    c_type = "char"
    hint = "_Letter"

    def convert(self, call: str, name: str, value: Any) -> bytes:
        if isinstance(value, str):
            if len(value) != 1 or ord(value) > 127:
                raise _refuse(call, name, "one ASCII character is needed, not %r" % value)
            return value.encode("ascii")
        if isinstance(value, (bytes, bytearray)):
            if len(value) != 1:
                raise _refuse(call, name, "one character is needed, not %r" % value)
            return bytes(value)
        if isinstance(value, int) and not isinstance(value, bool):
            if not 0 <= value <= 255:
                raise _refuse(call, name, "a character code is 0 to 255, not %d" % value)
            return bytes([value])
        raise _refuse(call, name, "a character is needed, not %s" % type(value).__name__,
                      ArgumentTypeError)


class Text:
    """A zero-terminated text read by the library.

    ``count``: the library reads exactly that many characters (a command code or text);
    None: any length (a port name, passed as a file-system path).
    """
    ctype = ctypes.c_char_p
    c_type = "const char*"

    def __init__(self, count: Optional[int] = None) -> None:
        self.count = count
        self.hint = "_Port" if count is None else "_Text"

    def convert(self, call: str, name: str, value: Any) -> bytes:
        if isinstance(value, str):
            try:
                data = value.encode("ascii") if self.count else os.fsencode(value)
            except UnicodeEncodeError:
                raise _refuse(call, name, "ASCII characters are needed, not %r" % value) from None
        elif isinstance(value, (bytes, bytearray)):
            data = bytes(value)
        elif isinstance(value, os.PathLike) and self.count is None:
            data = os.fsencode(value)
        else:
            raise _refuse(call, name, "a text is needed, not %s" % type(value).__name__,
                          ArgumentTypeError)
        if b"\0" in data:
            raise _refuse(call, name, "a text may not hold a zero byte")
        if self.count is not None and len(data) != self.count:
            raise _refuse(call, name, "%d characters are needed, not %d (%r)"
                          % (self.count, len(data), value))
        return data


class Buffer:
    """A pointer to ``count`` elements of ``ctype`` that the library reads (``writes``
    False, a const pointer) or reads and writes.

    Accepted: a ctypes array of that element type with at least ``count`` elements; a ctypes
    scalar of that type when ``count`` is 1; for bytes, a bytearray of at least ``count``
    bytes (and, read only, bytes). Read only, also a list or tuple of exactly ``count``
    integers, which is copied.
    """

    def __init__(self, ctype: Any, count: int, writes: bool) -> None:
        self.element = ctype
        self.count = count
        self.writes = writes
        self.ctype = ctypes.POINTER(ctype)
        self.c_type = ("%s*" if writes else "const %s*") % _C_NAMES[ctype]
        self.hint = _BUFFER_HINTS[ctype, writes, count == 1]

    def _what(self) -> str:
        return "%s %d %s" % ("a buffer of" if self.writes else "an array of", self.count,
                             _C_NAMES[self.element])

    def convert(self, call: str, name: str, value: Any) -> Any:
        element = self.element
        if isinstance(value, ctypes.Array):
            if value._type_ is not element:
                raise _refuse(call, name, "%s is needed, not an array of %s"
                              % (self._what(), value._type_.__name__), ArgumentTypeError)
            if len(value) < self.count:
                raise _refuse(call, name, "%s is needed, not %d elements"
                              % (self._what(), len(value)))
            return value
        if isinstance(value, element):
            if self.count != 1:
                raise _refuse(call, name, "%s is needed, not one" % self._what())
            return value
        if element is ctypes.c_uint8 and isinstance(value, (bytearray, bytes)):
            if len(value) < self.count:
                raise _refuse(call, name, "%s is needed, not %d bytes"
                              % (self._what(), len(value)))
            if isinstance(value, bytearray):
                return (ctypes.c_uint8 * len(value)).from_buffer(value)
            if not self.writes:
                return (ctypes.c_uint8 * len(value)).from_buffer_copy(value)
        if not self.writes and isinstance(value, (list, tuple)):
            if len(value) != self.count:
                raise _refuse(call, name, "%s is needed, not %d elements"
                              % (self._what(), len(value)))
            low, high = _RANGES[element]
            for item in value:
                if isinstance(item, bool) or not isinstance(item, int):
                    raise _refuse(call, name, "elements must be integers, not %s"
                                  % type(item).__name__, ArgumentTypeError)
                if not low <= item <= high:
                    raise _refuse(call, name, "element %d is outside %d to %d"
                                  % (item, low, high))
            return (element * self.count)(*value)
        raise _refuse(call, name, "%s is needed, not %s" % (self._what(), type(value).__name__),
                      ArgumentTypeError)


Kind = Union[Int32, Char, Text, Buffer]
Arguments = Tuple[Tuple[str, Kind], ...]

_I = Int32()
_FLAG = Int32(flag=True)
_C = Char()
_PORT = Text()
_CODE = Text(2)
_TEXT = Text(11)


def _out32(n: int = 1) -> Buffer:
    return Buffer(ctypes.c_int32, n, True)


def _in32(n: int = 1) -> Buffer:
    return Buffer(ctypes.c_int32, n, False)


def _out8(n: int) -> Buffer:
    return Buffer(ctypes.c_uint8, n, True)


def _in8(n: int) -> Buffer:
    return Buffer(ctypes.c_uint8, n, False)



_VALUE_ERROR: Arguments = (("value", _out32()), ("error", _out32()))
_STATUS_ERROR: Arguments = (("status", _out8(4)), ("error", _out32()))
_AXIS: Arguments = (("axis", _I),)
_LETTER_AXIS: Arguments = (("letter", _C), ("axis", _I))
_CODE_AXIS: Arguments = (("code", _CODE), ("axis", _I))


def _ints(*names: str) -> Arguments:
    return tuple((name, _I) for name in names)


#: name -> ((argument name, kind), ...); every function returns int32_t.
FUNCTIONS: Dict[str, Arguments] = {
    # Link control
    "init_velk": (),
    "init_sio": (),
    "init_velk_config": (("port", _PORT),) + _ints("baud_code", "retry_count") +
                        (("reset_on_error", _FLAG), ("auto_baud", _FLAG),
                         ("axis_list", _out32(16))),
    "init_sio_zint": (("port", _PORT),) + _ints("baud_code", "retry_count") +
                     (("axis_list", _in32(16)),),
    "close_velk": (),
    "close_velk_brk": (),
    "reopen_velk": (),
    "get_velk_state": (),
    "get_sio_error": (),
    "get_com_errlog": (),
    "get_current_baud": (),
    "get_axes": (("axes", Buffer(ctypes.c_int16, 16, True)),),
    "exchg_2axes": _ints("axis_a", "axis_b"),
    # Trace
    "get_trx_buf": (("rx_copy", _out8(16)), ("tx_copy", _out8(16))),
    # Raw command forms
    "memcmd_form0": _CODE_AXIS + _ints("operand") + _VALUE_ERROR,
    "memcmd_form1": _CODE_AXIS + _ints("selector", "number") + _STATUS_ERROR,
    "memcmd_form2": _CODE_AXIS + _ints("selector") + _STATUS_ERROR,
    "memcmd_form3": _CODE_AXIS + _ints("selector", "number") + _VALUE_ERROR,
    "hmemcmd_form1": _CODE_AXIS + _ints("selector", "number") + _STATUS_ERROR,
    "dircmd_form0": _LETTER_AXIS + _ints("operand") + _STATUS_ERROR,
    "dircmd_form1": _LETTER_AXIS + _STATUS_ERROR,
    "dircmd_form2": _LETTER_AXIS + _ints("first", "second") + _STATUS_ERROR,
    "dircmd_form3": _LETTER_AXIS + _ints("first", "second") + _STATUS_ERROR,
    "dircmd_form4": _LETTER_AXIS + _ints("first") + _STATUS_ERROR,
    "dircmd_form5": _LETTER_AXIS + _ints("first") + _STATUS_ERROR,
    "dircmd_form6": _LETTER_AXIS + _ints("first") + _STATUS_ERROR,
    "dircmd_form7": _LETTER_AXIS + _ints("first", "second", "third") + _STATUS_ERROR,
    "dircmd_form8": _LETTER_AXIS + _ints("first", "second") + _STATUS_ERROR,
    "hdircmd_form0": _LETTER_AXIS + _ints("operand") + _STATUS_ERROR,
    "hdircmd_form1": _LETTER_AXIS + _STATUS_ERROR,
    "hdircmd_form4": _LETTER_AXIS + _ints("first") + _STATUS_ERROR,
    "cmd_unform": _AXIS + _ints("mode") + (("text", _TEXT),) + _VALUE_ERROR,
    # Motion and control
    "move_abs": _ints("axis", "position"),
    "hmove_abs": _ints("axis", "position"),
    "move_inc": _ints("axis", "increment"),
    "hmove_inc": _ints("axis", "increment"),
    "move_jog": _ints("axis", "value"),
    "hmove_jog": _ints("axis", "value"),
    "move_org": _ints("axis", "value"),
    "hmove_org": _ints("axis", "value"),
    "follow_position": _AXIS,
    "hfollow_position": _AXIS,
    "start_preload_command": _AXIS,
    "clear_preload_command": _AXIS,
    "write_position": _ints("axis", "value"),
    "write_inpos": _ints("axis", "value"),
    "write_trqlim": _ints("axis", "first", "second"),
    "write_velocity": _ints("axis", "first", "second"),
    "move_rotate": _ints("axis", "flag", "first", "second"),
    "write_fzone": _ints("axis", "value"),
    "write_rzone": _ints("axis", "value"),
    "select_svparm": _ints("axis", "first", "second"),
    "set_son": _AXIS,
    "set_soff": _AXIS,
    "reset_alarm": _AXIS,
    "reset_memory": _AXIS,
    "config_pio": _ints("axis", "value"),
    # Status
    "check_status": _AXIS,
    "get_status": _AXIS + (("status", _out8(4)),),
    "check_run": _AXIS,
    "check_son": _AXIS,
    "check_org": _AXIS,
    "check_pfin": _AXIS,
    "check_alrm": _AXIS,
    "reset_stwrf": _AXIS,
    "check_stwrf": _AXIS,
    # Drive memory, parameter and point tables
    "read_svmem": _ints("axis", "address") + (("word", _out32()),),
    "write_svmem": _ints("axis", "address") + (("value", _in32()),),
    "get_write_count": _AXIS,
    "read_param": _AXIS + (("block", _out32(64)),),
    "read_point": _ints("axis", "point") + (("block", _out32(64)),),
    "write_param": _AXIS + (("block", _in32(64)),),
    "write_point": _ints("axis", "point") + (("block", _in32(64)),),
    "load_param": _AXIS,
    "save_param": _AXIS,
    "save_point": _ints("axis", "point"),
    "move_point": _ints("axis", "point"),
    "hmove_point": _ints("axis", "point"),
    # Several axes with one call
    "MultiAx_AbsMove": (("axis_list", _in32(16)), ("positions", _in32(16))),
    "MultiAx_IncMove": (("axis_list", _in32(16)), ("increments", _in32(16))),
    "MultiAx_Homing": (("axis_list", _in32(16)), ("value", _I)),
    "MultiAx_Stop": (("axis_list", _in32(16)),),
    "MultiAx_SetSpeed": (("axis_list", _in32(16)), ("speed_block", _in8(128))),
    "MultiAx_Monitor": (("axis_list", _in32(16)), ("monitor_block", _out8(128))),
}

RESULT_TYPE = ctypes.c_int32
RESULT_C_TYPE = "int32_t"

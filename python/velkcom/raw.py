"""The library's 84 functions under their own names, with every argument checked.

Each function takes the arguments of the C function, in its order, and returns its int32_t
result. Buffers are ctypes arrays (``(ctypes.c_int32 * 16)()``), bytearrays for byte buffers,
or, for what the library only reads, lists or tuples of the exact length. Nothing is
converted silently: a value out of range, a buffer too short or of the wrong element type
raises :class:`~velkcom.ArgumentError` before the library is called.

``close_velk``, ``close_velk_brk`` and ``reopen_velk`` also keep the record of the process's
channel that :class:`velkcom.Link` relies on. The types of every function are in the stub
beside this module (raw.pyi), made from the same declarations.
"""
from __future__ import annotations

import inspect
from typing import Any, Callable, Dict

from . import _lib
from ._decls import FUNCTIONS, Arguments
from .errors import ArgumentTypeError

__all__ = sorted(FUNCTIONS)


def _make(name: str, arguments: Arguments) -> Callable[..., int]:
    names = [arg for arg, _ in arguments]
    kinds = [kind for _, kind in arguments]
    count = len(arguments)

    def call(*args: Any) -> int:
        if len(args) != count:
            raise ArgumentTypeError(name, None, "%d arguments are needed (%s), not %d"
                                    % (count, ", ".join(names), len(args)))
        converted = [kind.convert(name, arg, value)
                     for kind, arg, value in zip(kinds, names, args)]
        return getattr(_lib.library(), name)(*converted)

    call.__name__ = call.__qualname__ = name
    call.__doc__ = "int32_t %s(%s)" % (name, ", ".join(
        "%s %s" % (kind.c_type, arg) for arg, kind in arguments) or "void")
    # What help() and editors show: the C names, positional only, as the stub has them.
    setattr(call, "__signature__", inspect.Signature(
        [inspect.Parameter(arg, inspect.Parameter.POSITIONAL_ONLY, annotation=kind.hint)
         for arg, kind in arguments], return_annotation="int"))
    return call


_checked: Dict[str, Callable[..., int]] = {name: _make(name, arguments)
                                           for name, arguments in FUNCTIONS.items()}
globals().update(_checked)


def _channel_call(name: str, closes: bool, doc: str) -> Callable[..., int]:
    checked = _checked[name]

    def call(*args: Any) -> int:
        with _lib.Channel.lock:
            result = checked(*args)
            _lib.Channel.closed = closes
            return result

    call.__name__ = call.__qualname__ = name
    call.__doc__ = "%s: %s" % (checked.__doc__, doc)
    setattr(call, "__signature__", getattr(checked, "__signature__"))
    return call


close_velk = _channel_call("close_velk", True, "stops the channel; a later link needs "
                           "reopen_velk.")
close_velk_brk = _channel_call("close_velk_brk", True, "a 200 ms break on the line, then as "
                               "close_velk.")
reopen_velk = _channel_call("reopen_velk", False, "claims a channel again after close_velk.")

"""The library's 84 functions under their own names, with every argument checked.

Each function takes the arguments of the C function, in its order, and returns its int32_t
result. Buffers are ctypes arrays (``(ctypes.c_int32 * 16)()``), bytearrays for byte buffers,
or, for what the library only reads, lists or tuples of the exact length. Nothing is
converted silently: a value out of range, a buffer too short or of the wrong element type
raises :class:`~velkcom.ArgumentError` before the library is called.

``close_velk``, ``close_velk_brk`` and ``reopen_velk`` also keep the record of the process's
channel that :class:`velkcom.Link` relies on.
"""
from . import _lib
from ._decls import FUNCTIONS

__all__ = sorted(FUNCTIONS)


def _make(name, arguments):
    names = [arg for arg, _ in arguments]
    kinds = [kind for _, kind in arguments]
    count = len(arguments)

    def call(*args):
        if len(args) != count:
            from .errors import ArgumentTypeError
            raise ArgumentTypeError(name, None, "%d arguments are needed (%s), not %d"
                                    % (count, ", ".join(names), len(args)))
        converted = [kind.convert(name, arg, value)
                     for kind, arg, value in zip(kinds, names, args)]
        return getattr(_lib.library(), name)(*converted)

    call.__name__ = call.__qualname__ = name
    call.__doc__ = "int32_t %s(%s)" % (name, ", ".join(
        "%s %s" % (kind.c_type, arg) for arg, kind in arguments) or "void")
    return call


for _name, _arguments in FUNCTIONS.items():
    globals()[_name] = _make(_name, _arguments)


def close_velk():
    """int32_t close_velk(void): stops the channel; a later link needs reopen_velk."""
    with _lib.Channel.lock:
        _lib.Channel.closed = True
        return _lib.function("close_velk")()


def close_velk_brk():
    """int32_t close_velk_brk(void): a 200 ms break on the line, then as close_velk."""
    with _lib.Channel.lock:
        _lib.Channel.closed = True
        return _lib.function("close_velk_brk")()


def reopen_velk():
    """int32_t reopen_velk(void): claims a channel again after close_velk."""
    with _lib.Channel.lock:
        _lib.Channel.closed = False
        return _lib.function("reopen_velk")()

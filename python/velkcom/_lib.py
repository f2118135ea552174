"""Finding and loading the shared library, and declaring its functions.

The library is loaded on first use, not on import: loading it claims one of the channels
of the user's processes and starts the library's server thread.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
import struct
import sys
import threading
import weakref
from typing import TYPE_CHECKING, Any, List, Optional

from ._decls import FUNCTIONS, RESULT_TYPE
from .errors import LibraryNotFound

if TYPE_CHECKING:
    from .link import Link

#: The environment variable that names the library file (or the directory that holds it).
LIBRARY_VARIABLE = "VELKCOM_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAME = "velkcom.dll"
else:
    LIBRARY_NAME = "libvelkcom.so.1"

_here = os.path.dirname(os.path.abspath(__file__))
_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_loaded_path: Optional[str] = None


def installed_dir(kind: str) -> Optional[str]:
    """Where the install put the library (``kind`` "LIBRARY_DIR") or the programs
    ("PROGRAM_DIR"), from the module it wrote beside the package; None out of an install."""
    try:
        location = importlib.import_module(__package__ + "._location")
    except ImportError:
        return None
    return os.path.normpath(os.path.join(_here, getattr(location, kind)))


def candidates() -> List[str]:
    """The places where the library is looked for, in order."""
    places = []
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        places.append(os.path.join(named, LIBRARY_NAME) if os.path.isdir(named) else named)
    places.append(os.path.join(_here, LIBRARY_NAME))
    installed = installed_dir("LIBRARY_DIR")
    if installed:
        places.append(os.path.join(installed, LIBRARY_NAME))
    found = ctypes.util.find_library("velkcom")
    places.append(found or LIBRARY_NAME)
    return places


def _open(path: str) -> ctypes.CDLL:
    # 32-bit Windows builds use __stdcall; everywhere else the C convention.
    if sys.platform == "win32" and struct.calcsize("P") == 4:
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _declare(lib: ctypes.CDLL) -> None:
    for name, arguments in FUNCTIONS.items():
        function = getattr(lib, name)
        function.argtypes = [kind.ctype for _, kind in arguments]
        function.restype = RESULT_TYPE


def library() -> ctypes.CDLL:
    """The loaded library with all of its functions declared (loaded on the first call)."""
    global _loaded, _loaded_path
    if _loaded is not None:
        return _loaded
    with _lock:
        if _loaded is not None:
            return _loaded
        tried = []
        named = os.environ.get(LIBRARY_VARIABLE)
        for index, place in enumerate(candidates()):
            # A path that was named but is not there is a mistake to report, not to skip.
            explicit = bool(named) and index == 0
            if os.sep in place and not os.path.exists(place) and not explicit:
                continue
            tried.append(place)
            try:
                lib = _open(place)
            except OSError as error:
                if explicit:
                    raise LibraryNotFound(tried, "%s names %s, which cannot be loaded: %s"
                                          % (LIBRARY_VARIABLE, place, error)) from None
                continue
            try:
                _declare(lib)
            except AttributeError as error:
                raise LibraryNotFound(tried, "%s lacks a function: %s" % (place, error)) from None
            _loaded, _loaded_path = lib, place
            return lib
        raise LibraryNotFound(tried, "%s not found (tried %s); set %s to its path"
                              % (LIBRARY_NAME, ", ".join(tried) or "nothing", LIBRARY_VARIABLE))


def library_path() -> str:
    """The file the library was loaded from (loads it when it is not yet loaded)."""
    library()
    assert _loaded_path is not None
    return _loaded_path


class Channel:
    """What this process has done with its one channel: the library claims one at load;
    after close_velk only reopen_velk claims one again.

    The open link is held by a weak reference, so that a link that its program dropped
    without closing it is freed (its finalizer gives the channel back). The lock is
    reentrant: that finalizer may run in any thread, in the middle of anything.
    """

    closed = False
    owner: Optional[weakref.ReferenceType[Link]] = None
    lock = threading.RLock()

    @classmethod
    def open_link(cls) -> Optional[Link]:
        """The link that holds the channel, if one does."""
        return cls.owner() if cls.owner is not None else None


def function(name: str) -> Any:
    """The declared ctypes function ``name``."""
    return getattr(library(), name)

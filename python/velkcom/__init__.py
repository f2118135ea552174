"""Drive up to sixteen servo drives on one serial line through the VELKCOM library.

    import velkcom

    with velkcom.Link("/dev/ttyUSB0", baud=115200, axes=[0, 1]) as link:
        x = link.axis(0)
        x.servo_on()
        x.move_abs(10000)
        x.wait_in_position(timeout=5)
        print(x.position())

:class:`Link` brings the link up and closes it; ``link.axis(n)`` gives an :class:`Axis` with
the motion, status and table calls; ``link.move_abs({...})`` and its kin drive several axes
with one call. Every failure raises a subclass of :class:`Error`; a link left through one
stops the axes it set moving. :mod:`velkcom.raw` holds the library's 84 functions under
their own names, with checked arguments, and :mod:`velkcom.sim` runs the drive simulator.

The shared library is found through the environment variable ``VELKCOM_LIBRARY``, next to
this package, where it was installed, or where the system keeps libraries; it is loaded on
first use.
"""
from __future__ import annotations

from typing import Any

from . import raw
from ._lib import library, library_path
from .errors import (AlarmError, ArgumentError, ArgumentTypeError, DriveError, Error,
                     LibraryNotFound, LinkError, NoAnswerError, NotReadyError, WaitTimeout)
from .link import POSITION_ADDRESS, Axis, Link
from .status import (BAUD_RATES, LINK_CLOSED, LINK_IDLE, LINK_INIT_FAILED, LINK_INITIALIZING,
                     LINK_READY, LINK_WAIT_INIT, SIO_ERR_BAUD, SIO_ERR_PORT_BUSY,
                     SIO_ERR_PORT_LOST, SIO_ERR_PORT_OPEN, SIO_ERR_PORT_STATE,
                     SIO_ERR_PORT_TIMEOUTS, FormResult, Monitor, Status, baud_code,
                     sio_error_name, state_name)

__version__ = "1.0.0"

__all__ = [
    "Link", "Axis", "Status", "Monitor", "FormResult", "raw", "sim", "library", "library_path",
    "Error", "LibraryNotFound", "ArgumentError", "ArgumentTypeError", "LinkError",
    "NotReadyError", "NoAnswerError", "DriveError", "AlarmError", "WaitTimeout",
    "BAUD_RATES", "baud_code", "state_name", "sio_error_name", "POSITION_ADDRESS",
    "LINK_IDLE", "LINK_WAIT_INIT", "LINK_INIT_FAILED", "LINK_INITIALIZING", "LINK_READY",
    "LINK_CLOSED",
    "SIO_ERR_PORT_BUSY", "SIO_ERR_PORT_OPEN", "SIO_ERR_PORT_STATE", "SIO_ERR_PORT_TIMEOUTS",
    "SIO_ERR_BAUD", "SIO_ERR_PORT_LOST",
]


def __getattr__(name: str) -> Any:
    # velkcom.sim without an import of its own; it pulls in subprocess, so only on use.
    if name == "sim":
        import importlib
        return importlib.import_module(".sim", __name__)
    raise AttributeError("module 'velkcom' has no attribute %r" % name)

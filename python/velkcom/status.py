"""Status words, link states, port errors and baud rates, as plain Python values."""
from __future__ import annotations

import ctypes
from typing import Any, Dict, NamedTuple, Optional, Sequence, Union

from .errors import ArgumentError, ArgumentTypeError

LINK_IDLE = 0
LINK_WAIT_INIT = 1
LINK_INIT_FAILED = 2
LINK_INITIALIZING = 3
LINK_READY = 4
#: What :attr:`velkcom.Link.state` says of a link that is not open (never opened, or
#: closed): the library's own state then belongs to no link.
LINK_CLOSED = -1

LINK_STATES: Dict[int, str] = {
    LINK_CLOSED: "closed",
    LINK_IDLE: "idle or not bound",
    LINK_WAIT_INIT: "waiting for init",
    LINK_INIT_FAILED: "initialisation failed",
    LINK_INITIALIZING: "initialising",
    LINK_READY: "ready",
}

SIO_ERR_PORT_BUSY = -1
SIO_ERR_PORT_OPEN = -12
SIO_ERR_PORT_STATE = -9
SIO_ERR_PORT_TIMEOUTS = -6
SIO_ERR_BAUD = -8
SIO_ERR_PORT_LOST = -13

SIO_ERRORS: Dict[int, str] = {
    0: "none",
    SIO_ERR_PORT_BUSY: "the port is held by another user",
    SIO_ERR_PORT_OPEN: "the port could not be opened (no such device, bad name)",
    SIO_ERR_PORT_STATE: "it is no serial port",
    SIO_ERR_PORT_TIMEOUTS: "the port's time-outs could not be read",
    SIO_ERR_BAUD: "the baud rate could not be applied",
    SIO_ERR_PORT_LOST: "the port went away under the link (adapter unplugged?)",
}

#: Baud code -> rate, as the library and the drives know them.
BAUD_RATES: Dict[int, int] = {4: 9600, 5: 19200, 6: 38400, 17: 14400, 19: 57600, 20: 115200}
_CODES = {rate: code for code, rate in BAUD_RATES.items()}


def state_name(state: int) -> str:
    """Words for a link state."""
    return LINK_STATES.get(state, "unknown state")


def sio_error_name(code: int) -> str:
    """Words for a port error code."""
    return SIO_ERRORS.get(code, "unknown port error")


def baud_code(baud: int) -> int:
    """The baud code for a rate (115200 -> 20); a code (4, 5, 6, 17, 19, 20) is kept."""
    if isinstance(baud, bool) or not isinstance(baud, int):
        raise ArgumentTypeError("baud", None, "a baud rate is an integer, not %s"
                                % type(baud).__name__)
    if baud in _CODES:
        return _CODES[baud]
    if baud in BAUD_RATES:
        return baud
    raise ArgumentError("baud", None, "no such baud rate or code: %d (rates: %s)"
                        % (baud, ", ".join(str(r) for r in sorted(_CODES))))


class Status(NamedTuple):
    """The four status bytes of an axis and the bits the library gives a meaning.

    ``raw`` holds the bytes as the library keeps them, least significant first
    (``raw[3]`` is the first byte on the wire).
    """

    running: bool
    servo_on: bool
    origin: bool
    in_position: bool
    alarm: bool
    raw: bytes

    @classmethod
    def from_bytes(cls, raw: Union[bytes, bytearray, Sequence[int], ctypes.Array[Any]]) -> Status:
        """The status of four bytes, least significant first."""
        raw = bytes(raw[:4])
        return cls(running=bool(raw[3] & 0x04), servo_on=bool(raw[3] & 0x02),
                   origin=bool(raw[0] & 0x20), in_position=bool(raw[0] & 0x10),
                   alarm=bool(raw[0] & 0x80), raw=raw)

    @property
    def word(self) -> int:
        """The 32-bit status word."""
        return int.from_bytes(self.raw, "little")

    @property
    def error_code(self) -> int:
        """The drive error code when the drive's error flag is set, else 0."""
        return self.raw[2] if self.raw[3] & 0x80 else 0


class Monitor(NamedTuple):
    """One axis of a multi-axis monitor: its status and the word at drive address 0x7400."""

    status: Status
    word: int


class FormResult(NamedTuple):
    """What a raw command form handed back: the drive error code, and the status or the
    value that the form decodes (the other is None)."""

    error: int
    status: Optional[Status] = None
    value: Optional[int] = None

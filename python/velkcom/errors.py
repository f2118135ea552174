"""The exceptions of the package. Every one derives from :class:`Error`."""
from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, List, Optional

if TYPE_CHECKING:
    from .status import Status


class Error(Exception):
    """A call into the library failed.

    ``call`` names the library function (or the package's operation), ``axis`` the axis it
    addressed (None when it addressed none) and ``reason`` says why, in words.
    """

    def __init__(self, call: Optional[str] = None, axis: Optional[int] = None,
                 reason: str = "failed") -> None:
        self.call = call
        self.axis = axis
        self.reason = reason
        super().__init__(self._text())

    def _text(self) -> str:
        where = self.call or "velkcom"
        if self.axis is not None:
            where += " on axis %s" % self.axis
        return "%s: %s" % (where, self.reason)


class LibraryNotFound(Error):
    """The shared library could not be found or loaded; ``tried`` lists where we looked."""

    def __init__(self, tried: Iterable[str], reason: str) -> None:
        self.tried: List[str] = list(tried)
        super().__init__("load", None, reason)


class ArgumentError(Error, ValueError):
    """An argument was refused before anything reached the library."""


class ArgumentTypeError(ArgumentError, TypeError):
    """An argument of the wrong type was refused before anything reached the library."""


class LinkError(Error):
    """The link did not come up.

    ``state`` is the link state, ``sio_error`` the port error code of the attempt (0: none),
    ``failed_axes`` the axes that did not answer and ``timed_out`` whether the time-out ran
    out first.
    """

    def __init__(self, call: str, reason: str, state: int = 0, sio_error: int = 0,
                 failed_axes: Iterable[int] = (), timed_out: bool = False) -> None:
        self.state = state
        self.sio_error = sio_error
        self.failed_axes: List[int] = list(failed_axes)
        self.timed_out = timed_out
        super().__init__(call, None, reason)


class NotReadyError(Error):
    """The link is not ready (not brought up, dropped, or closed): nothing was sent."""


class NoAnswerError(Error):
    """The drive did not answer in time, or the line stayed busy past the library's wait."""


class DriveError(Error):
    """The drive answered with its error flag set; ``code`` is the drive's error code."""

    def __init__(self, call: str, axis: Optional[int], code: int,
                 reason: Optional[str] = None) -> None:
        self.code = code
        super().__init__(call, axis, reason or "the drive refused it with error %d (0x%02X)"
                         % (code, code))


class AlarmError(Error):
    """The drive reported an alarm while we waited for it; ``status`` is its status."""

    def __init__(self, call: str, axis: Optional[int], status: Status) -> None:
        self.status = status
        super().__init__(call, axis, "the drive is in alarm (status 0x%08X)" % status.word)


class WaitTimeout(Error, TimeoutError):
    """A wait ran out of time; ``status`` is the last status seen (or None)."""

    def __init__(self, call: str, axis: Optional[int], timeout: float,
                 status: Optional[Status] = None) -> None:
        self.timeout = timeout
        self.status = status
        super().__init__(call, axis, "not in position after %.3g s" % timeout)

"""The drive simulator, for tests and trials without hardware.

``velkcom.sim.Bus(count=2)`` starts the ``velkcom-sim`` program as a context manager and hands
over the device path of its pseudo-terminal as ``.port``::

    with velkcom.sim.Bus(count=2, time_scale=10, servo_on=True) as bus:
        with velkcom.Link(bus.port, axes=[0, 1]) as link:
            link.axis(0).move_abs(1000)

The program is found through the environment variable ``VELKCOM_SIM``, next to the library
(in the same directory or in ``../bin``), or on the ``PATH``. It runs where ptys do: Linux
and other POSIX systems. It ends with the block, and also when the Python process that
started it ends in any other way (killed included), removing its private directory.
"""
from __future__ import annotations

import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import weakref
from types import TracebackType
from typing import IO, Iterable, List, Optional, Type

from . import _lib
from ._decls import check_real
from .errors import ArgumentError, ArgumentTypeError, Error

__all__ = ["Bus", "fault", "find_program", "SimError", "FAULT_KINDS", "PROGRAM_VARIABLE",
           "PROGRAM_NAME"]

#: The environment variable that names the simulator program.
PROGRAM_VARIABLE = "VELKCOM_SIM"
PROGRAM_NAME = "velkcom-sim.exe" if sys.platform == "win32" else "velkcom-sim"

#: The kinds of fault the simulator injects.
FAULT_KINDS = ("silent", "late", "bad_checksum", "wrong_axis", "lower_case", "short_frame",
               "garbage", "error_flag", "no_stx", "bad_u", "no_etx", "non_hex_axis",
               "non_hex_checksum")


class SimError(Error):
    """The simulator could not be found, started or stopped."""

    def __init__(self, reason: str) -> None:
        super().__init__("velkcom-sim", None, reason)


def _whole(call: str, name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentTypeError(call, None, "%s must be a whole number, not %r" % (name, value))
    return value


def fault(kind: str, axis: Optional[int] = None, count: Optional[int] = None,
          rate: Optional[float] = None, param: Optional[int] = None,
          seed: Optional[int] = None) -> str:
    """One fault for :class:`Bus`, e.g. ``fault("silent", axis=1)`` or
    ``fault("error_flag", axis=0, count=1, param=5)``.

    ``axis``: the drive (default: every drive); ``count``: the next that many answers;
    ``rate``: that share of answers (0 to 1); neither: every answer; ``param``: the kind's
    value (milliseconds for ``late``, bytes for ``short_frame`` and ``garbage``, the drive
    error code for ``error_flag``); ``seed``: of the random choice for ``rate``.
    """
    if kind not in FAULT_KINDS:
        raise ArgumentError("fault", None, "no such fault %r (kinds: %s)"
                            % (kind, ", ".join(FAULT_KINDS)))
    if count is not None and rate is not None:
        raise ArgumentError("fault", None, "give a count or a rate, not both")
    text = kind
    for key, value in (("axis", axis), ("count", count), ("rate", rate), ("param", param),
                       ("seed", seed)):
        if value is not None:
            if key == "rate":
                value = check_real("fault", key, value, 0.0, 1.0)
            else:
                value = _whole("fault", key, value)
            text += ",%s=%s" % (key, value)
    return text


def find_program() -> str:
    """The path of the simulator program, or raises :class:`SimError`."""
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise SimError("%s names %s, which is no program" % (PROGRAM_VARIABLE, named))
    places: List[str] = []
    for library in _lib.candidates():
        folder = os.path.dirname(library)
        if folder:
            places += [os.path.join(folder, PROGRAM_NAME),
                       os.path.join(folder, os.pardir, "bin", PROGRAM_NAME)]
    installed = _lib.installed_dir("PROGRAM_DIR")
    if installed:
        places.append(os.path.join(installed, PROGRAM_NAME))
    for place in places:
        if os.path.isfile(place) and os.access(place, os.X_OK):
            return os.path.normpath(place)
    found = shutil.which(PROGRAM_NAME)
    if found:
        return found
    raise SimError("%s not found (set %s to its path)" % (PROGRAM_NAME, PROGRAM_VARIABLE))


class Bus:
    """A simulated bus of drives behind a pseudo-terminal, run by the ``velkcom-sim``
    program for as long as the ``with`` block (or from :meth:`start` to :meth:`stop`).

    - ``count``: drives 0 to count-1 are present (1 to 16); or ``axes``: a list of drives.
    - ``faults``: faults to inject, each made by :func:`fault` (or its text form).
    - ``time_scale``: the drives' clock runs that many times as fast as real time.
    - ``servo_on``: every drive starts with its servo on; ``speed``: move and homing speed
      in units per second; ``delay``: every answer that many milliseconds late;
      ``open_code``: the drive error on every table opening; ``pacing``: answers take as
      long as on a real line; ``check_speed``: requests at the wrong rate are ignored.
    - ``log``: the program lists every frame it receives (see :meth:`output`).

    ``.port`` is the device path to open. The program puts it in a private directory below
    ``$TMPDIR`` and removes it when it ends; it ends when the bus stops, when the bus is
    dropped, and when this process ends, however it ends.
    """

    def __init__(self, count: int = 2, axes: Optional[Iterable[int]] = None,
                 faults: Iterable[str] = (), time_scale: Optional[float] = None,
                 servo_on: bool = False, speed: Optional[int] = None,
                 delay: Optional[int] = None, open_code: Optional[int] = None,
                 pacing: bool = False, check_speed: bool = False, log: bool = False,
                 program: Optional[str] = None, start_timeout: float = 10.0) -> None:
        self.options: List[str] = []
        if axes is not None:
            listed = list(axes)
            if not listed or any(isinstance(a, bool) or not isinstance(a, int) or
                                 not 0 <= a < 16 for a in listed):
                raise ArgumentError("Bus", None, "axes are a list of 0 to 15, not %r" % (axes,))
            self.options += ["--axes", ",".join(str(a) for a in sorted(set(listed)))]
        else:
            if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= 16:
                raise ArgumentError("Bus", None, "count is 1 to 16, not %r" % (count,))
            self.options += ["--count", str(count)]
        for text in faults:
            if not isinstance(text, str):
                raise ArgumentError("Bus", None, "a fault is made by velkcom.sim.fault(), not %r"
                                    % (text,))
            self.options += ["--fault", text]
        if time_scale is not None:
            self.options += ["--time-scale", repr(check_real("Bus", "time_scale", time_scale))]
        for option, value in (("--speed", speed), ("--delay", delay), ("--open-code", open_code)):
            if value is not None:
                self.options += [option, str(_whole("Bus", option[2:], value))]
        for option, flag in (("--servo-on", servo_on), ("--pacing", pacing),
                             ("--check-speed", check_speed), ("--log", log)):
            if flag:
                self.options.append(option)
        self.program = program
        self.start_timeout = check_real("Bus", "start_timeout", start_timeout)
        self.port: Optional[str] = None
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._errors: Optional[IO[bytes]] = None
        self._last_output = ""
        self._end: Optional[weakref.finalize] = None

    def __repr__(self) -> str:
        return "<velkcom.sim.Bus %s>" % (self.port or "stopped")

    def __enter__(self) -> Bus:
        return self.start()

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        """Whether the program still runs."""
        return self._process is not None and self._process.poll() is None

    def start(self) -> Bus:
        """Starts the program and waits for its device path. Returns the bus."""
        if self._process is not None:
            return self
        program = self.program or find_program()
        # What the program writes goes to a file without a name: nothing to remove, ever.
        self._errors = tempfile.TemporaryFile()
        try:
            # The program ends by itself once this process is no longer its parent.
            self._process = subprocess.Popen(
                [program] + self.options + ["--parent", str(os.getpid())],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._errors)
            self.port = self._read_port(self._process)
            # A bus dropped while it runs stops its program when it is freed.
            self._end = weakref.finalize(self, _end_program, self._process, self.port)
        except BaseException:
            self.stop()
            raise
        return self

    def _read_port(self, process: subprocess.Popen[bytes]) -> str:
        assert process.stdout is not None
        deadline = time.monotonic() + self.start_timeout
        line = b""
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    raise SimError("no device path within %.3g s" % self.start_timeout)
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    process.wait(5)
                    raise SimError("the program ended (%s): %s"
                                   % (process.returncode, self.output().strip()))
                line += chunk
        return line.decode().strip()

    def output(self) -> str:
        """What the program wrote on its standard error (with ``log``, the frames)."""
        if self._errors is None or self._errors.closed:
            return self._last_output
        # Read at offsets: the program writes through the same open file, at its own offset.
        fd = self._errors.fileno()
        chunks = []
        offset = 0
        while True:
            chunk = os.pread(fd, 1 << 16, offset)
            if not chunk:
                break
            chunks.append(chunk)
            offset += len(chunk)
        return b"".join(chunks).decode(errors="replace")

    def stop(self) -> None:
        """Stops the program; its private directory goes with it."""
        end, self._end = self._end, None
        process, self._process = self._process, None
        if end is not None:
            end()
        elif process is not None:
            _end_program(process, self.port)
        if self._errors is not None and not self._errors.closed:
            self._last_output = self.output()
            self._errors.close()
        self.port = None


def _end_program(process: subprocess.Popen[bytes], port: Optional[str]) -> None:
    """Stops the program (the finalizer of a bus that runs, which stop() calls too): SIGTERM,
    and a kill after 5 s. Only a killed program leaves its link and directory behind."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            if port is not None:
                for remove, path in ((os.unlink, port), (os.rmdir, os.path.dirname(port))):
                    try:
                        remove(path)
                    except OSError:
                        pass
    if process.stdout is not None:
        process.stdout.close()

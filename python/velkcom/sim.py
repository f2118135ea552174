"""The drive simulator, for tests and trials without hardware.

``velkcom.sim.Bus(count=2)`` starts the ``velkcom-sim`` program as a context manager and hands
over the device path of its pseudo-terminal as ``.port``::

    with velkcom.sim.Bus(count=2, time_scale=10, servo_on=True) as bus:
        with velkcom.Link(bus.port, axes=[0, 1]) as link:
            link.axis(0).move_abs(1000)

The program is found through the environment variable ``VELKCOM_SIM``, next to the library
(in the same directory or in ``../bin``), or on the ``PATH``. It runs where ptys do: Linux
and other POSIX systems.
"""
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import _lib
from .errors import ArgumentError, Error

#: The environment variable that names the simulator program.
PROGRAM_VARIABLE = "VELKCOM_SIM"
PROGRAM_NAME = "velkcom-sim.exe" if sys.platform == "win32" else "velkcom-sim"

#: The kinds of fault the simulator injects.
FAULT_KINDS = ("silent", "late", "bad_checksum", "wrong_axis", "lower_case", "short_frame",
               "garbage", "error_flag", "no_stx", "bad_u", "no_etx", "non_hex_axis",
               "non_hex_checksum")


class SimError(Error):
    """The simulator could not be found, started or stopped."""

    def __init__(self, reason):
        super().__init__("velkcom-sim", None, reason)


def fault(kind, axis=None, count=None, rate=None, param=None, seed=None):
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
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise ArgumentError("fault", None, "%s must be a number, not %r" % (key, value))
            text += ",%s=%s" % (key, value)
    return text


def find_program():
    """The path of the simulator program, or raises :class:`SimError`."""
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise SimError("%s names %s, which is no program" % (PROGRAM_VARIABLE, named))
    places = []
    for library in _lib.candidates():
        folder = os.path.dirname(library)
        if folder:
            places += [os.path.join(folder, PROGRAM_NAME),
                       os.path.join(folder, os.pardir, "bin", PROGRAM_NAME)]
    try:
        from . import _location
        places.append(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   _location.PROGRAM_DIR, PROGRAM_NAME))
    except ImportError:
        pass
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

    ``.port`` is the device path to open.
    """

    def __init__(self, count=2, axes=None, faults=(), time_scale=None, servo_on=False,
                 speed=None, delay=None, open_code=None, pacing=False, check_speed=False,
                 log=False, program=None, start_timeout=10.0):
        self.options = []
        if axes is not None:
            axes = list(axes)
            if not axes or any(isinstance(a, bool) or not isinstance(a, int) or not 0 <= a < 16
                               for a in axes):
                raise ArgumentError("Bus", None, "axes are a list of 0 to 15, not %r" % (axes,))
            self.options += ["--axes", ",".join(str(a) for a in sorted(set(axes)))]
        else:
            if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= 16:
                raise ArgumentError("Bus", None, "count is 1 to 16, not %r" % (count,))
            self.options += ["--count", str(count)]
        for text in faults:
            if not isinstance(text, str):
                raise ArgumentError("Bus", None, "a fault is made by velkcom.sim.fault(), not %r"
                                    % (text,))
            self.options += ["--fault", text]
        for option, value in (("--time-scale", time_scale), ("--speed", speed),
                              ("--delay", delay), ("--open-code", open_code)):
            if value is not None:
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    raise ArgumentError("Bus", None, "%s must be a number, not %r"
                                        % (option[2:], value))
                self.options += [option, str(value)]
        for option, flag in (("--servo-on", servo_on), ("--pacing", pacing),
                             ("--check-speed", check_speed), ("--log", log)):
            if flag:
                self.options.append(option)
        self.program = program
        self.start_timeout = start_timeout
        self.port = None
        self._process = None
        self._folder = None
        self._errors = None
        self._last_output = ""

    def __repr__(self):
        return "<velkcom.sim.Bus %s>" % (self.port or "stopped")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def running(self):
        """Whether the program still runs."""
        return self._process is not None and self._process.poll() is None

    def start(self):
        """Starts the program and waits for its device path. Returns the bus."""
        if self._process is not None:
            return self
        program = self.program or find_program()
        self._folder = tempfile.mkdtemp(prefix="velkcom-sim-")
        link = os.path.join(self._folder, "port")
        self._errors = open(os.path.join(self._folder, "output"), "w+b")
        try:
            self._process = subprocess.Popen(
                [program] + self.options + ["--link", link], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=self._errors)
            self.port = self._read_port()
        except BaseException:
            self.stop()
            raise
        return self

    def _read_port(self):
        deadline = time.monotonic() + self.start_timeout
        line = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self._process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    raise SimError("no device path within %.3g s" % self.start_timeout)
                chunk = os.read(self._process.stdout.fileno(), 4096)
                if not chunk:
                    self._process.wait(5)
                    raise SimError("the program ended (%s): %s"
                                   % (self._process.returncode, self.output().strip()))
                line += chunk
        return line.decode().strip()

    def output(self):
        """What the program wrote on its standard error (with ``log``, the frames)."""
        if self._errors is None or self._errors.closed:
            return self._last_output
        self._errors.flush()
        with open(self._errors.name, "rb") as text:
            return text.read().decode(errors="replace")

    def stop(self):
        """Stops the program and removes its temporary directory."""
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            process.stdout.close()
        if self._errors is not None and not self._errors.closed:
            self._last_output = self.output()
            self._errors.close()
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None
        self.port = None

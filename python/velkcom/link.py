"""The link to the drives, and its axes."""
from __future__ import annotations

import ctypes
import gc
import os
import re
import threading
import time
import weakref
from types import TracebackType
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence,
                    Set, Tuple, Type, Union)

from . import _halt, _lib
from ._decls import FUNCTIONS, check_int32, check_real
from ._interrupts import interrupt_once
from .errors import (AlarmError, ArgumentError, ArgumentTypeError, DriveError, Error, LinkError,
                     NoAnswerError, NotReadyError, WaitTimeout)
from .status import (BAUD_RATES, LINK_CLOSED, LINK_IDLE, LINK_INIT_FAILED, LINK_INITIALIZING,
                     LINK_READY, LINK_WAIT_INIT, FormResult, Monitor, Status, baud_code,
                     sio_error_name, state_name)

AXIS_COUNT = 16
TABLE_ENTRIES = 32
#: The drive word that holds the axis's position on the usual drives (the monitor reads it).
POSITION_ADDRESS = 0x7400
#: The library's calls that set an axis moving: they pass the link's motion gate.
_MOTION = frozenset([
    "move_abs", "hmove_abs", "move_inc", "hmove_inc", "move_jog", "hmove_jog", "move_org",
    "hmove_org", "move_rotate", "move_point", "hmove_point", "start_preload_command",
    "MultiAx_AbsMove", "MultiAx_IncMove", "MultiAx_Homing"])
_STX = 0x02
# A table opening answered with this drive error still opens the table.
_OPEN_TOLERATED = 248
# Spaced out, so that the library takes up one hand-over of the configuration before the next.
_INIT_CALL_GAP_S = 0.01
_POLL_S = 0.002
_FORM_NAME = re.compile(r"h?(mem|dir)cmd_form[0-9]")
# What a call without ``check`` returns for a value it could not read, and what the link says
# of a value it does not have. The type hints describe the checked calls on an open link,
# which return a value or raise.
_UNREAD: Any = None


Port = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Addresses = Union[int, Iterable[int]]


def _shown(port: Port) -> str:
    return port if isinstance(port, str) else os.fsdecode(port)


def _check_axis(call: str, axis: Any) -> int:
    if isinstance(axis, bool) or not isinstance(axis, int):
        raise ArgumentTypeError(call, None, "an axis is an integer, not %s" % type(axis).__name__)
    if not 0 <= axis < AXIS_COUNT:
        raise ArgumentError(call, None, "axis %d is outside 0 to 15" % axis)
    return axis


def _check_range(call: str, name: str, value: Any, low: int, high: int) -> int:
    value = check_int32(call, name, value)
    if not low <= value <= high:
        raise ArgumentError(call, None, "%s %d is outside %d to %d" % (name, value, low, high))
    return value


def _axis_list(call: str, axes: Iterable[int]) -> ctypes.Array[ctypes.c_int32]:
    listed = (ctypes.c_int32 * AXIS_COUNT)(*([-1] * AXIS_COUNT))
    for axis in axes:
        listed[_check_axis(call, axis)] = 0
    return listed


def _addresses(call: str, first: Addresses, count: int) -> List[int]:
    if isinstance(first, bool):
        raise ArgumentTypeError(call, None, "an address is a number, not %r" % first)
    if isinstance(first, int):
        _check_range(call, "count", count, 0, (1 << 31) - 1)
        addresses = [first + i for i in range(count)]
    else:
        if count != 1:
            raise ArgumentError(call, None, "give a first address and a count, or a list")
        addresses = list(first)
    for address in addresses:
        check_int32(call, "address", address)
        if address == -1:
            raise ArgumentError(call, None, "address -1 cannot be read or written (it marks "
                                "an unused table entry)")
    return addresses


def _last_frames(get_trx_buf: Callable[..., int]) -> Tuple[bytes, bytes]:
    """The last frame received and the last frame sent, 16 bytes each."""
    rx = (ctypes.c_uint8 * 16)()
    tx = (ctypes.c_uint8 * 16)()
    get_trx_buf(rx, tx)
    return bytes(rx), bytes(tx)


def _addressed_axis(tx: bytes) -> Optional[int]:
    """The axis that the frame ``tx`` went to, or None when it is no command frame."""
    if tx[0] == _STX and chr(tx[1]) in "0123456789ABCDEF":
        return int(chr(tx[1]), 16)
    return None


def _chunks(items: List[int]) -> Iterator[List[int]]:
    for start in range(0, len(items), TABLE_ENTRIES):
        yield items[start:start + TABLE_ENTRIES]


def _block(addresses: Sequence[int],
           values: Optional[Sequence[int]] = None) -> ctypes.Array[ctypes.c_int32]:
    block = (ctypes.c_int32 * (2 * TABLE_ENTRIES))(*([-1] * TABLE_ENTRIES + [0] * TABLE_ENTRIES))
    for i, address in enumerate(addresses):
        block[i] = address
        if values is not None:
            block[TABLE_ENTRIES + i] = values[i]
    return block


def _pairs(call: str, first: Union[Addresses, Mapping[int, int]],
           values: Optional[Iterable[int]]) -> Tuple[List[int], List[int]]:
    """(addresses, values) from a dict of address -> value, or a first address and a list."""
    if isinstance(first, dict):
        if values is not None:
            raise ArgumentError(call, None, "give a dict of address -> value, or a first "
                                "address and a list of values")
        addresses = list(first)
        listed = list(first.values())
    else:
        if values is None:
            raise ArgumentError(call, None, "no values to write")
        listed = list(values)
        addresses = _addresses(call, first, len(listed))
        if len(addresses) != len(listed):
            # Only a list of addresses can get here this way; a value without its address,
            # or an address without its value, would be lost or fail halfway through.
            raise ArgumentError(call, None, "%d addresses for %d values"
                                % (len(addresses), len(listed)))
    _addresses(call, addresses, 1)
    for value in listed:
        check_int32(call, "value", value)
    return addresses, listed


class Axis:
    """One axis of a :class:`Link`; ``link.axis(n)`` makes one.

    Every method makes its exchanges with the drive at once. With ``check`` (the default of
    the link), a failed call raises :class:`NotReadyError`, :class:`NoAnswerError` or
    :class:`DriveError`; without it, methods return the library's plain result (True or
    False, or None for a value that could not be read) and cost no extra call.

    Every command that sets the axis moving passes the link's motion gate: the link keeps
    the axes it moved, to stop them when it is left through an exception.
    """

    def __init__(self, link: Link, number: int, check: Optional[bool] = None) -> None:
        self.link = link
        self.number = _check_axis("axis", number)
        self.check = link.check if check is None else bool(check)

    def __repr__(self) -> str:
        return "<velkcom.Axis %d>" % self.number

    # ---- calling the library ------------------------------------------------------------

    def _functions(self, name: str) -> Optional[_Functions]:
        return self.link._library(name, self.number, self.check)

    def _call(self, name: str, *args: Any) -> bool:
        """Calls ``name`` (axis first), turning a failure into an exception when checking."""
        lib = self._functions(name)
        if lib is None:
            return False
        was_ready = self.check and lib["reset_stwrf"](self.number) == 1
        function = lib[name]
        if name in _MOTION:
            done = self.link._gated(name, [self.number], self.check,
                                    lambda: function(self.number, *args))
        else:
            done = function(self.number, *args)
        if done == 1:
            return True
        if not self.check:
            return False
        raise self.link._failure(name, self.number, dropped_here=was_ready)

    def _int(self, name: str, value: Any, low: Optional[int] = None,
             high: Optional[int] = None) -> int:
        if low is None or high is None:
            return check_int32(name, "value", value)
        return _check_range(name, "value", value, low, high)

    # ---- motion and control -------------------------------------------------------------

    def move_abs(self, position: int, preload: bool = False) -> bool:
        """Moves to ``position``; with ``preload`` the drive stores the move until a start."""
        return self._call("hmove_abs" if preload else "move_abs", self._int("move_abs", position))

    def move_rel(self, increment: int, preload: bool = False) -> bool:
        """Moves by ``increment``; with ``preload`` the drive stores the move."""
        return self._call("hmove_inc" if preload else "move_inc",
                          self._int("move_inc", increment))

    def jog(self, value: int, preload: bool = False) -> bool:
        """Jogs at ``value`` (0 stops the jog); with ``preload`` the drive stores it."""
        return self._call("hmove_jog" if preload else "move_jog", self._int("move_jog", value))

    def home(self, value: int = 0, preload: bool = False) -> bool:
        """Homes the axis; ``value`` (0 to 255) goes to the drive with the command."""
        return self._call("hmove_org" if preload else "move_org",
                          self._int("move_org", value, 0, 255))

    def stop(self, preload: bool = False) -> bool:
        """Stops where the axis is (the follow-position command)."""
        return self._call("hfollow_position" if preload else "follow_position")

    def start(self) -> bool:
        """Starts the preloaded commands (``preload=True`` moves) of the bus."""
        return self._call("start_preload_command")

    def clear_preload(self) -> bool:
        """Drops the command this drive has preloaded."""
        return self._call("clear_preload_command")

    def servo_on(self) -> bool:
        """Switches the servo on."""
        return self._call("set_son")

    def servo_off(self) -> bool:
        """Switches the servo off."""
        return self._call("set_soff")

    def reset_alarm(self) -> bool:
        """Clears the drive's alarm."""
        return self._call("reset_alarm")

    def reset_memory(self) -> bool:
        """Resets the drive's memory to what was last saved."""
        return self._call("reset_memory")

    def write_position(self, value: int) -> bool:
        """Presets the drive's position."""
        return self._call("write_position", self._int("write_position", value))

    def write_inpos(self, value: int) -> bool:
        """Sets the in-position window."""
        return self._call("write_inpos", self._int("write_inpos", value))

    def write_trqlim(self, first: int, second: int) -> bool:
        """Sets the two torque limits (0 to 255 each)."""
        return self._call("write_trqlim", self._int("write_trqlim", first, 0, 255),
                          self._int("write_trqlim", second, 0, 255))

    def set_speed(self, move: int, homing: int = 0) -> bool:
        """Sets the move speed and the homing speed (0 to 65535 each; homing 0: as move)."""
        return self._call("write_velocity", self._int("write_velocity", move, 0, 0xFFFF),
                          self._int("write_velocity", homing, 0, 0xFFFF))

    def rotate(self, forward: bool, first: int, second: int = 0) -> bool:
        """Turns continuously, forward or backward, at speed ``first`` (0 to 65535)."""
        return self._call("move_rotate", 1 if forward else 0,
                          self._int("move_rotate", first, 0, 0xFFFF),
                          self._int("move_rotate", second, 0, 0xFFFF))

    def write_fzone(self, value: int) -> bool:
        """Sets the forward zone limit."""
        return self._call("write_fzone", self._int("write_fzone", value))

    def write_rzone(self, value: int) -> bool:
        """Sets the reverse zone limit."""
        return self._call("write_rzone", self._int("write_rzone", value))

    def select_svparm(self, first: int, second: int) -> bool:
        """Selects servo parameters (``first`` 0 to 15, ``second`` 0 to 255)."""
        return self._call("select_svparm", self._int("select_svparm", first, 0, 15),
                          self._int("select_svparm", second, 0, 255))

    def config_pio(self, value: int) -> bool:
        """Configures the drive's I/O (0 to 255)."""
        return self._call("config_pio", self._int("config_pio", value, 0, 255))

    # ---- status ---------------------------------------------------------------------------

    def status(self, refresh: bool = True) -> Status:
        """The axis's :class:`Status`; asks the drive first unless ``refresh`` is False, when
        it is what the last answer left. None without ``check`` when it cannot be had."""
        if refresh and not self._call("check_status"):
            return _UNREAD
        lib = self._functions("get_status")
        raw = (ctypes.c_uint8 * 4)()
        if lib is None or lib["get_status"](self.number, raw) != 1:
            if not self.check:
                return _UNREAD
            raise self.link._failure("get_status", self.number)
        return Status.from_bytes(raw)

    def reset_status_written(self) -> bool:
        """Clears the flag that says a status arrived (see :meth:`status_written`)."""
        lib = self._functions("reset_stwrf")
        if lib is not None and lib["reset_stwrf"](self.number) == 1:
            return True
        if not self.check:
            return False
        raise self.link._failure("reset_stwrf", self.number)

    def status_written(self) -> bool:
        """Whether a status arrived since :meth:`reset_status_written`."""
        lib = self._functions("check_stwrf")
        return lib is not None and lib["check_stwrf"](self.number) == 1

    def wait_in_position(self, timeout: float = 10.0, poll: float = 0.01,
                         stop_on_timeout: bool = True) -> Status:
        """Waits until the axis stands in position and returns its :class:`Status`.

        Raises :class:`WaitTimeout` after ``timeout`` seconds and :class:`AlarmError` when
        the drive reports an alarm (whatever ``check`` says: a wait has no plain result).
        A wait that ends without the axis in position stops the axis first (the library's
        stop, confirmed by the drive's status), as a time-out does unless ``stop_on_timeout``
        is False; Ctrl-C (KeyboardInterrupt) always does.
        """
        timeout = check_real("wait_in_position", "timeout", timeout)
        poll = check_real("wait_in_position", "poll", poll)
        deadline = time.monotonic() + timeout
        checked = Axis(self.link, self.number, check=True)
        with interrupt_once():
            try:
                while True:
                    status = checked.status()
                    if status.alarm:
                        raise AlarmError("wait_in_position", self.number, status)
                    if status.in_position and not status.running:
                        return status
                    if time.monotonic() >= deadline:
                        raise WaitTimeout("wait_in_position", self.number, timeout, status)
                    time.sleep(poll)
            except BaseException as error:
                if stop_on_timeout or not isinstance(error, WaitTimeout):
                    self.link._stop_for(error, [self.number])
                raise

    def position(self) -> int:
        """The axis's position: the word at drive address 0x7400 (``POSITION_ADDRESS``),
        where the usual drives keep it (None without ``check`` when it cannot be read)."""
        return self.read_memory(POSITION_ADDRESS)

    # ---- drive memory, parameter and point tables -----------------------------------------

    def read_memory(self, address: int) -> int:
        """The 32-bit word at ``address`` (None without ``check`` when it cannot be read)."""
        word = ctypes.c_int32()
        if self._call("read_svmem", self._int("read_svmem", address), word):
            return word.value
        return _UNREAD

    def write_memory(self, address: int, value: int) -> bool:
        """Writes the 32-bit ``value`` at ``address``."""
        word = ctypes.c_int32(self._int("write_svmem", value))
        return self._call("write_svmem", self._int("write_svmem", address), word)

    def write_count(self) -> int:
        """The drive's write count (address 21)."""
        return self.read_memory(21)

    def _read_table(self, name: str, addresses: List[int],
                    point: Tuple[int, ...] = ()) -> List[int]:
        values = []
        for chunk in _chunks(addresses):
            block = _block(chunk)
            if not self._call(name, *point, block):
                return _UNREAD
            values.extend(block[TABLE_ENTRIES:TABLE_ENTRIES + len(chunk)])
        return values

    def _write_table(self, name: str, addresses: List[int], values: List[int],
                     point: Tuple[int, ...] = ()) -> bool:
        for chunk, listed in zip(_chunks(addresses), _chunks(values)):
            if not self._call(name, *point, _block(chunk, listed)):
                return False
        return True

    def read_params(self, first: Addresses, count: int = 1) -> List[int]:
        """The values of ``count`` parameters from address ``first`` (or of a list of
        addresses), as a list; 32 at a time, each group one table read."""
        return self._read_table("read_param", _addresses("read_param", first, count))

    def write_params(self, first: Union[Addresses, Mapping[int, int]],
                     values: Optional[Iterable[int]] = None) -> bool:
        """Writes parameters: ``write_params(first, [v0, v1, ...])`` or
        ``write_params({address: value, ...})``; 32 at a time, each group closed."""
        addresses, values = _pairs("write_param", first, values)
        return self._write_table("write_param", addresses, values)

    def read_point(self, point: int, first: Addresses = 0,
                   count: int = 1) -> List[int]:
        """The values of ``count`` entries of ``point`` from offset ``first`` (or of a list of
        offsets), as a list."""
        point = self._int("read_point", point, 0, 255)
        return self._read_table("read_point", _addresses("read_point", first, count), (point,))

    def write_point(self, point: int, first: Union[Addresses, Mapping[int, int]],
                    values: Optional[Iterable[int]] = None) -> bool:
        """Writes entries of ``point``: ``write_point(p, first, [v0, ...])`` or
        ``write_point(p, {offset: value, ...})``."""
        point = self._int("write_point", point, 0, 255)
        addresses, values = _pairs("write_point", first, values)
        return self._write_table("write_point", addresses, values, (point,))

    def load_params(self) -> bool:
        """Loads the saved parameter table."""
        return self._call("load_param")

    def save_params(self) -> bool:
        """Saves the parameter table."""
        return self._call("save_param")

    def save_point(self, point: int) -> bool:
        """Saves ``point``."""
        return self._call("save_point", self._int("save_point", point, 0, 255))

    def move_point(self, point: int, preload: bool = False) -> bool:
        """Moves to the stored ``point``; with ``preload`` the drive stores the move."""
        return self._call("hmove_point" if preload else "move_point",
                          self._int("move_point", point, 0, 255))

    # ---- raw command forms ----------------------------------------------------------------

    def form(self, name: str, code: Union[str, bytes, int],
             *operands: int) -> FormResult:
        """Sends one raw command form, e.g. ``axis.form("memcmd_form0", "R4", 21)``; returns
        a :class:`FormResult`. With ``check``, a drive error raises :class:`DriveError`."""
        if not _FORM_NAME.fullmatch(name):
            raise ArgumentError(name, self.number, "no such command form")
        arguments = FUNCTIONS[name]
        inputs = [arg for arg, _ in arguments if arg not in ("axis", "status", "value", "error")]
        if len(operands) != len(inputs) - 1:
            raise ArgumentTypeError(name, self.number, "%d operands are needed (%s), not %d"
                                    % (len(inputs) - 1, ", ".join(inputs[1:]), len(operands)))
        outputs = {"status": (ctypes.c_uint8 * 4)(), "value": ctypes.c_int32(),
                   "error": ctypes.c_int32()}
        given = iter((code,) + operands)
        args: List[Any] = []
        for arg, kind in arguments:
            if arg == "axis":
                args.append(self.number)
            elif arg in outputs:
                args.append(outputs[arg])
            else:
                args.append(kind.convert(name, arg, next(given)))
        return self._form_result(name, args, outputs, "status" in dict(arguments))

    def unform(self, text: Union[str, bytes], mode: int = 0) -> FormResult:
        """Sends 11 command characters unchanged (``cmd_unform``); mode 1 keeps the answer's
        status for :meth:`status`, any other mode decodes a value."""
        kinds = dict(FUNCTIONS["cmd_unform"])
        outputs = {"value": ctypes.c_int32(), "error": ctypes.c_int32()}
        args = [self.number, check_int32("cmd_unform", "mode", mode),
                kinds["text"].convert("cmd_unform", "text", text), outputs["value"],
                outputs["error"]]
        return self._form_result("cmd_unform", args, outputs, False, mode == 1)

    def _form_result(self, name: str, args: List[Any], outputs: Dict[str, Any],
                     has_status: bool, no_value: bool = False) -> FormResult:
        lib = self._functions(name)
        if lib is None:
            return _UNREAD
        # A raw form may carry any command, a motion too: it passes the motion gate.
        function = lib[name]
        if self.link._gated(name, [self.number], self.check, lambda: function(*args)) != 1:
            if not self.check:
                return _UNREAD
            raise self.link._failure(name, self.number, drive_errors=False)
        error = outputs["error"].value
        if self.check and error != 0:
            raise DriveError(name, self.number, error)
        if has_status:
            return FormResult(error, status=Status.from_bytes(outputs["status"]))
        return FormResult(error, value=None if no_value else outputs["value"].value)


class _Functions:
    """Declared functions of the loaded library by name, fetched once."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._lib = lib
        self._cache: Dict[str, Any] = {}

    def __getitem__(self, name: str) -> Any:
        function = self._cache.get(name)
        if function is None:
            function = self._cache[name] = getattr(self._lib, name)
        return function


class Link:
    """The link to the drives on one serial line.

    ``Link(port, baud=115200, axes=[0], retries=2, reset_on_error=False)``:

    - ``port``: the device path (``/dev/ttyUSB0``, or ``velkcom.sim.Bus().port``).
    - ``baud``: the working rate, 9600, 14400, 19200, 38400, 57600 or 115200 (the library's
      codes 4, 17, 5, 6, 19 and 20 are accepted too).
    - ``axes``: the axes on the bus, axis 0 alone by default (as the configuration file's
      default); None probes all sixteen and keeps those that answer.
    - ``retries``: repeats of a failed exchange; ``reset_on_error``: a failed exchange takes
      the link down; ``auto_baud``: the library picks the rate itself.
    - ``timeout``: seconds to wait for the link to come up.
    - ``check``: raise an exception when a call fails (default); False returns the
      library's plain results instead, for loops that cannot afford the extra calls.

    As a context manager it brings the link up on entering and closes it on leaving, also
    when the block raises. Left through an exception (KeyboardInterrupt, a
    :class:`WaitTimeout` and SystemExit included), it first stops every axis that it set
    moving, confirms each stop by the drive's status, and then lets the exception go on; an
    axis that could not be confirmed is named in a note on the exception. ``open()`` and
    ``close()`` bring it up and close it by hand, with no stop.

    The library serves one link per process at a time. After a link closed, the next one in
    the same process claims the library's channel again, so links may follow each other; a
    link that the program dropped without closing it is closed when it is freed. Do not
    close a link while other threads still call through it.
    """

    def __init__(self, port: Any, baud: int = 115200, axes: Optional[Iterable[int]] = (0,),
                 retries: int = 2, reset_on_error: bool = False, auto_baud: bool = False,
                 timeout: float = 10.0, check: bool = True) -> None:
        port = getattr(port, "port", port)  # a simulated bus hands over its port
        if not isinstance(port, (str, bytes, os.PathLike)):
            raise ArgumentTypeError("Link", None, "a port is a device path, not %s"
                                    % type(port).__name__)
        self.port: Port = port
        self.baud_code = baud_code(baud)
        self.requested_axes: Optional[List[int]] = None
        if axes is not None:
            self.requested_axes = sorted({_check_axis("Link", axis) for axis in axes})
            if not self.requested_axes:
                raise ArgumentError("Link", None, "no axes (None probes all sixteen)")
        self.retries = _check_range("Link", "retries", retries, 0, 9)
        self.reset_on_error = bool(reset_on_error)
        self.auto_baud = bool(auto_baud)
        self.timeout = check_real("Link", "timeout", timeout)
        self.check = bool(check)
        self.axes: List[int] = []
        self.up_seconds: float = _UNREAD  # seconds the link took to come up; None until then
        self._open = False
        self._fns: Optional[_Functions] = None
        self._give_back: Optional[weakref.finalize] = None
        # The motion gate: the axes set moving, and whether the link is stopping them.
        self._motion_lock = threading.Lock()
        self._moved: Set[int] = set()
        self._halting = False

    def __repr__(self) -> str:
        return "<velkcom.Link %s %s>" % (_shown(self.port), "open" if self._open else "closed")

    def __enter__(self) -> Link:
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        try:
            if error is not None:
                self._stop_moved(error)
        finally:
            self.close()

    @property
    def is_open(self) -> bool:
        """Whether this link is up and not closed."""
        return self._open

    # ---- bringing the link up and down ----------------------------------------------------

    def open(self) -> Link:
        """Brings the link up; raises :class:`LinkError` with the reason when it does not come
        up within ``timeout`` seconds. Returns the link."""
        if self._open:
            return self
        fns = _Functions(_lib.library())
        if _lib.Channel.open_link() not in (None, self):
            gc.collect()  # a link dropped in a reference cycle gives the channel back now
        with _lib.Channel.lock:
            owner = _lib.Channel.open_link()
            if owner is not None and owner is not self:
                raise LinkError("Link", "a link is already open in this process (%r); the "
                                "library serves one at a time" % owner)
            # A link brought up without a Link (through velkcom.raw) keeps its configuration
            # against every init call: start the channel afresh so that ours takes effect.
            if _lib.Channel.closed or fns["get_velk_state"]() in (LINK_INITIALIZING,
                                                                  LINK_READY):
                fns["reopen_velk"]()
                _lib.Channel.closed = False
            claim = weakref.ref(self)
            _lib.Channel.owner = claim
            # No reference to the link itself: a dropped link is freed, and frees the channel.
            self._give_back = weakref.finalize(self, _return_channel, fns, claim)
        try:
            self._bring_up(fns)
        except BaseException:
            self._give_back()
            raise
        with self._motion_lock:
            self._moved.clear()
            self._halting = False
        self._fns = fns
        self._open = True
        return self

    def _bring_up(self, fns: _Functions) -> None:
        listed = _axis_list("init_velk_config", self.requested_axes or ())
        port = dict(FUNCTIONS["init_velk_config"])["port"].convert("Link", "port", self.port)
        start = time.monotonic()
        deadline = start + self.timeout
        handed_from = None  # the state in which our configuration was handed over
        moved_on = False  # a state other than "failed" was seen since the hand-over
        next_call = start
        before = self._trace(fns)
        while True:
            # The state first: an init call after a failed attempt would start the next one.
            state = fns["get_velk_state"]()
            if handed_from is not None and state != LINK_INIT_FAILED:
                moved_on = True
            # A failure seen before our hand-over was taken up is an earlier one.
            if state == LINK_INIT_FAILED and handed_from is not None and (
                    handed_from != LINK_INIT_FAILED or moved_on):
                raise self._bring_up_failure(fns, state, False, before)
            now = time.monotonic()
            if now >= deadline:
                raise self._bring_up_failure(fns, state, True, before)
            if now >= next_call:
                if fns["init_velk_config"](port, self.baud_code, self.retries,
                                           int(self.reset_on_error), int(self.auto_baud),
                                           listed) == 1:
                    break
                # The call that binds the library (state 0 before it) hands over too.
                if handed_from is None and state in (LINK_IDLE, LINK_WAIT_INIT,
                                                     LINK_INIT_FAILED):
                    handed_from = state
                next_call = time.monotonic() + _INIT_CALL_GAP_S
            time.sleep(_POLL_S)
        self.up_seconds = time.monotonic() - start
        table = (ctypes.c_int16 * AXIS_COUNT)()
        fns["get_axes"](table)
        self.axes = [axis for axis in range(AXIS_COUNT) if table[axis] != -1]
        if not self.axes:
            raise LinkError("Link", "no drive answered the probe of all sixteen axes on %s"
                            % _shown(self.port), LINK_READY)

    @staticmethod
    def _trace(fns: _Functions) -> Tuple[int, bytes]:
        return fns["get_sio_error"](), _last_frames(fns["get_trx_buf"])[1]

    def _bring_up_failure(self, fns: _Functions, state: int, timed_out: bool,
                          before: Tuple[int, bytes]) -> LinkError:
        # The port error code stays from the first error on, and the trace keeps the last
        # frame sent: what changed since before our attempt tells a port that failed from
        # an axis that stayed silent (the initialisation stops at the first such axis, and
        # the last frame went to it).
        sio, tx = self._trace(fns)
        sio_before, tx_before = before
        axis = _addressed_axis(tx)
        failed = []
        if sio != 0 and (sio != sio_before or axis is None):
            reason = "port error %d: %s" % (sio, sio_error_name(sio))
        elif axis is not None and tx != tx_before:
            failed = [axis]
            reason = "axis %d did not answer" % axis
            sio = 0  # an earlier error's code, not this attempt's
        elif axis is not None and sio != 0:
            failed = [axis]
            reason = "axis %d did not answer, or the port failed again (port error %d: %s)" % (
                axis, sio, sio_error_name(sio))
        else:
            reason = "no answer"
        if timed_out and state == LINK_IDLE:
            reason = "not up after %.3g s: the library holds no channel (all sixteen of the " \
                     "user's in use?) or its server thread did not start" % self.timeout
        elif timed_out:
            reason = "not up after %.3g s (state %d: %s; %s)" % (
                self.timeout, state, state_name(state), reason if failed or sio else
                "no frame sent")
        return LinkError("Link", "%s: %s" % (_shown(self.port), reason), state, sio, failed,
                         timed_out)

    def close(self) -> None:
        """Closes the link (``close_velk``); the port gets its old settings back. Closing a
        closed link does nothing. Axes that still move go on: a move ends at its target, a
        jog runs until it is stopped."""
        self._open = False
        if self._give_back is not None:
            self._give_back()

    # ---- the motion gate, and stopping what the link moved --------------------------------

    def _gated(self, call: str, axes: List[int], check: bool, send: Callable[[], int]) -> int:
        """Sends a motion command to ``axes``: they are recorded before the first frame (a
        command whose answer was lost may still have been carried out), and nothing is sent
        once the link is stopping its axes (NotReadyError, or 0 without ``check``)."""
        with self._motion_lock:
            if self._halting:
                if check:
                    raise NotReadyError(call, axes[0] if len(axes) == 1 else None,
                                        "the link is stopping its axes: nothing was sent")
                return 0
            self._moved.update(axes)
            return send()

    def _stop_moved(self, error: BaseException) -> None:
        """On the way out through ``error``: no more motion through this link, then every
        axis it moved is stopped. Motion already under way in another thread is let finish
        first, so that no command of it can follow the stops."""
        with self._motion_lock:
            self._halting = True
            moved = sorted(self._moved)
        self._stop_for(error, moved)

    def _stop_for(self, error: BaseException, axes: Sequence[int]) -> None:
        """Stops ``axes`` because of ``error``; an axis not confirmed goes in a note on it."""
        if not axes:
            return
        if not self._open or self._fns is None:
            unstopped, reason = list(axes), "the link is closed"
        else:
            unstopped, reason = _halt.stop_axes(self._fns, axes,
                                                isinstance(error, KeyboardInterrupt))
        if unstopped:
            _halt.note(error, "velkcom: %s not confirmed stopped: %s" % (
                ", ".join("axis %d" % axis for axis in unstopped), reason))

    # ---- calling the library --------------------------------------------------------------

    def _library(self, call: str, axis: Optional[int],
                 check: Optional[bool] = None) -> Optional[_Functions]:
        """The library's functions; None without ``check`` when the link is not open."""
        if self._open:
            return self._fns
        if self.check if check is None else check:
            raise NotReadyError(call, axis, "the link is not open")
        return None

    def _failure(self, call: str, axis: Optional[int], drive_errors: bool = True,
                 dropped_here: bool = False) -> Error:
        """The exception for a call that the library failed on ``axis``; ``dropped_here``: the
        link was ready when the call began."""
        fns = self._fns
        if not self._open or fns is None:
            return NotReadyError(call, axis, "the link is not open")
        state = fns["get_velk_state"]()
        if dropped_here and self.reset_on_error and state == LINK_WAIT_INIT:
            # The call's own exchange got no answer, and with reset_on_error that dropped the link.
            return NoAnswerError(call, axis, "no answer within the library's wait; the link was "
                                 "dropped (reset_on_error)")
        if state != LINK_READY:
            return NotReadyError(call, axis, "the link is not ready (state %d: %s)"
                                 % (state, state_name(state)))
        raw = (ctypes.c_uint8 * 4)()
        if drive_errors and fns["check_stwrf"](axis) == 1 and fns["get_status"](axis, raw) == 1:
            status = Status.from_bytes(raw)
            code = status.error_code
            if status.raw[3] & 0x80 and code != _OPEN_TOLERATED:
                return DriveError(call, axis, code)
        return NoAnswerError(call, axis, "no answer within the library's wait (line errors "
                             "0x%08X)" % (fns["get_com_errlog"]() & 0xFFFFFFFF))

    # ---- link-wide information --------------------------------------------------------------

    def axis(self, number: int, check: Optional[bool] = None) -> Axis:
        """The :class:`Axis` ``number`` (0 to 15); ``check`` overrides the link's."""
        return Axis(self, number, check)

    @property
    def state(self) -> int:
        """The link state (``velkcom.LINK_READY`` and so on); ``velkcom.LINK_CLOSED`` while
        this link is not open (never opened, or closed), whatever the library says."""
        if not self._open:
            return LINK_CLOSED
        return _lib.function("get_velk_state")()

    @property
    def sio_error(self) -> int:
        """The port error code (0: none)."""
        return _lib.function("get_sio_error")()

    @property
    def line_errors(self) -> int:
        """The line-error mask of the last failed send or receive."""
        return _lib.function("get_com_errlog")() & 0xFFFFFFFF

    @property
    def baud(self) -> int:
        """The working rate in baud (None for a code the library does not know)."""
        return BAUD_RATES.get(_lib.function("get_current_baud")(), _UNREAD)

    def frames(self) -> Tuple[bytes, bytes]:
        """The last frame received and the last frame sent, 16 bytes each."""
        return _last_frames(_lib.function("get_trx_buf"))

    def exchange_axes(self, a: int, b: int) -> bool:
        """Swaps the library's data of axes ``a`` and ``b`` (nothing is sent)."""
        a = _check_axis("exchg_2axes", a)
        b = _check_axis("exchg_2axes", b)
        fns = self._library("exchg_2axes", None)
        if fns is not None and fns["exchg_2axes"](a, b) == 1:
            return True
        if not self.check:
            return False
        raise NoAnswerError("exchg_2axes", None, "the library stayed busy")

    # ---- several axes with one call ---------------------------------------------------------

    def _targets(self, call: str, targets: Union[Mapping[int, int], Iterable[int], None],
                 values: Union[int, Iterable[int], None]) -> Tuple[List[int], Dict[int, int]]:
        """(axes, values by axis) from a dict of axis -> value or a list of axes and values."""
        if isinstance(targets, dict):
            if values is not None:
                raise ArgumentError(call, None, "give a dict of axis -> value, or axes and values")
            axes = list(targets)
            by_axis = dict(targets)
        else:
            axes = list(self.axes if targets is None else targets)
            if values is None:
                raise ArgumentError(call, None, "no values for the axes")
            if isinstance(values, int):  # one value for every axis (True is refused)
                one = check_int32(call, "value", values)
                by_axis = {axis: one for axis in axes}
            else:
                listed = list(values)
                if len(listed) != len(axes):
                    raise ArgumentError(call, None, "%d axes but %d values"
                                        % (len(axes), len(listed)))
                by_axis = dict(zip(axes, listed))
        for axis in axes:
            _check_axis(call, axis)
        if not axes:
            raise ArgumentError(call, None, "no axes")
        for axis in axes:
            check_int32(call, "value", by_axis[axis])
        return sorted(set(axes)), by_axis

    def _axes(self, call: str, axes: Optional[Iterable[int]]) -> List[int]:
        axes = sorted(set(self.axes if axes is None else axes))
        for axis in axes:
            _check_axis(call, axis)
        if not axes:
            raise ArgumentError(call, None, "no axes")
        return axes

    def _multi(self, name: str, axes: List[int], *args: Any) -> bool:
        listed = _axis_list(name, axes)
        fns = self._library(name, None)
        if fns is None:
            return False
        if self.check:
            for axis in axes:
                fns["reset_stwrf"](axis)
        function = fns[name]
        if name in _MOTION:
            done = self._gated(name, axes, self.check, lambda: function(listed, *args))
        else:
            done = function(listed, *args)
        if done == 1:
            return True
        if not self.check:
            return False
        # The call stops at the first axis that fails: the last frame sent went to it.
        failed = _addressed_axis(self.frames()[1])
        raise self._failure(name, failed if failed in axes else axes[-1])

    def move_abs(self, targets: Union[Mapping[int, int], Iterable[int]],
                 positions: Union[int, Iterable[int], None] = None) -> bool:
        """Moves several axes together: ``move_abs({0: 1000, 1: 2000})`` or
        ``move_abs([0, 1], [1000, 2000])``; each drive preloads its move, one start follows."""
        axes, by_axis = self._targets("MultiAx_AbsMove", targets, positions)
        values = (ctypes.c_int32 * AXIS_COUNT)(*[by_axis.get(a, 0) for a in range(AXIS_COUNT)])
        return self._multi("MultiAx_AbsMove", axes, values)

    def move_rel(self, targets: Union[Mapping[int, int], Iterable[int]],
                 increments: Union[int, Iterable[int], None] = None) -> bool:
        """Moves several axes together by increments (as :meth:`move_abs`)."""
        axes, by_axis = self._targets("MultiAx_IncMove", targets, increments)
        values = (ctypes.c_int32 * AXIS_COUNT)(*[by_axis.get(a, 0) for a in range(AXIS_COUNT)])
        return self._multi("MultiAx_IncMove", axes, values)

    def home(self, axes: Optional[Iterable[int]] = None, value: int = 0) -> bool:
        """Homes several axes (default: all of the link's) together."""
        axes = self._axes("MultiAx_Homing", axes)
        return self._multi("MultiAx_Homing", axes, _check_range("MultiAx_Homing", "value",
                                                                value, 0, 255))

    def stop(self, axes: Optional[Iterable[int]] = None) -> bool:
        """Stops several axes (default: all of the link's)."""
        axes = self._axes("MultiAx_Stop", axes)
        return self._multi("MultiAx_Stop", axes)

    def set_speed(self, speeds: Union[Mapping[int, Union[int, Tuple[int, int]]], Iterable[int]],
                  values: Union[int, Tuple[int, int], None] = None) -> bool:
        """Sets the speeds of several axes: ``set_speed({0: (move, homing), 1: ...})`` or
        ``set_speed([0, 1], (move, homing))``; each speed -32768 to 32767."""
        axes = self._axes("MultiAx_SetSpeed", speeds)
        by_axis = dict(speeds) if isinstance(speeds, dict) else {axis: values for axis in axes}
        block = bytearray(128)
        for axis in axes:
            pair = by_axis[axis]
            if isinstance(pair, int):
                pair = (pair, 0)
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise ArgumentTypeError("MultiAx_SetSpeed", axis, "a speed is a number or a "
                                        "pair (move, homing), not %r" % (pair,))
            move, homing = pair
            for offset, speed in ((64, move), (96, homing)):
                _check_range("MultiAx_SetSpeed", "speed", speed, -(1 << 15), (1 << 15) - 1)
                block[offset + 2 * axis:offset + 2 * axis + 2] = speed.to_bytes(2, "little",
                                                                                signed=True)
        return self._multi("MultiAx_SetSpeed", axes, (ctypes.c_uint8 * 128).from_buffer(block))

    def monitor(self, axes: Optional[Iterable[int]] = None) -> Dict[int, Monitor]:
        """The status and the word at drive address 0x7400 of several axes (default: all of
        the link's), as a dict of axis -> :class:`Monitor` (None without ``check`` when the
        call failed)."""
        axes = self._axes("MultiAx_Monitor", axes)
        block = (ctypes.c_uint8 * 128)()
        if not self._multi("MultiAx_Monitor", axes, block):
            return _UNREAD
        data = bytes(block)
        result = {}
        for axis in axes:
            raw = bytes([data[112 + axis], data[96 + axis], data[80 + axis], data[64 + axis]])
            word = int.from_bytes(data[4 * axis:4 * axis + 4], "little", signed=True)
            result[axis] = Monitor(Status.from_bytes(raw), word)
        return result


def _return_channel(fns: _Functions, claim: weakref.ReferenceType[Link]) -> None:
    """Closes the channel if ``claim`` still holds it: the finalizer of an open link, which
    ``close()`` calls too (it runs once). The record first: a Ctrl-C that lands here leaves a
    channel that the next link starts afresh (reopen_velk stops a held one first)."""
    with _lib.Channel.lock:
        if _lib.Channel.owner is claim:
            _lib.Channel.owner = None
            _lib.Channel.closed = True
            fns["close_velk"]()

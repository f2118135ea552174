"""Holding Ctrl-C back while the package stops axes.

A user who sees an axis still moving presses Ctrl-C again; that second interrupt must not
cut short the stop it is waiting for. Only the main thread receives Python's signal handlers,
so only there is anything held.
"""
from __future__ import annotations

import contextlib
import signal
import threading
from typing import Any, Iterator, List


@contextlib.contextmanager
def interrupts_held(interrupted: bool) -> Iterator[None]:
    """Runs the block with SIGINT held back. A SIGINT that arrived meanwhile is delivered
    afterwards, to the handler that was in place, unless ``interrupted`` says that the block
    already runs because of one (a KeyboardInterrupt is on its way up)."""
    # A handler that was not installed from Python reads as None: it could not be put back.
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield
        return
    arrived: List[int] = []

    def hold(signum: int, frame: Any) -> None:
        arrived.append(signum)

    try:
        signal.signal(signal.SIGINT, hold)
    except (ValueError, OSError):  # no signals here (an embedded interpreter, say)
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if arrived and not interrupted:
            raise_signal = getattr(signal, "raise_signal", None)  # Python 3.8 on
            if raise_signal is not None:
                raise_signal(signal.SIGINT)
            elif callable(previous):
                previous(signal.SIGINT, None)


@contextlib.contextmanager
def interrupt_once() -> Iterator[None]:
    """Runs the block with Python's own Ctrl-C handler replaced by one that raises
    KeyboardInterrupt at the first SIGINT and drops the later ones until the block ends, so that
    no second press can come between the first one and the stop that it starts. Only in the
    main thread, and only in place of Python's default handler."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or (
            previous is not signal.default_int_handler):
        yield
        return
    pressed: List[int] = []

    def once(signum: int, frame: Any) -> None:
        if not pressed:
            pressed.append(signum)
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, once)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)

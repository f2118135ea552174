"""Stopping axes for good: the library's stop (follow_position) to each axis, confirmed by a
fresh status of the drive, tried again while the link stands, for a bounded time."""
from __future__ import annotations

import time
from typing import Any, Iterable, List, Tuple

from ._interrupts import interrupts_held
from .status import LINK_READY, state_name

#: After the first round, more rounds until every axis is confirmed, for this long at most.
RETRY_S = 2.0
_RETRY_GAP_S = 0.02


def _stands(fns: Any, axis: int) -> bool:
    # check_run answers 1 when no status can be had; only an answer without the error flag
    # and without the run bit counts (asking for the status also drops a preloaded command).
    return bool(fns["check_status"](axis) == 1 and fns["check_run"](axis) == 0)


def stop_axes(fns: Any, axes: Iterable[int], interrupted: bool) -> Tuple[List[int], str]:
    """Stops ``axes`` with the library's own functions ``fns`` and returns the axes that were
    not confirmed to stand, with the reason ('' when every one was). Ctrl-C is held back
    meanwhile; ``interrupted`` says that one is already on its way up."""
    pending = sorted(set(axes))
    deadline = None
    with interrupts_held(interrupted):
        while pending:
            for axis in pending:
                fns["follow_position"](axis)
            pending = [axis for axis in pending if not _stands(fns, axis)]
            if not pending:
                break
            state = fns["get_velk_state"]()
            if state != LINK_READY:
                return pending, "the link is down (state %d: %s)" % (state, state_name(state))
            now = time.monotonic()
            if deadline is None:
                deadline = now + RETRY_S
            elif now >= deadline:
                return pending, "no drive confirmed its stop within %.3g s" % RETRY_S
            time.sleep(_RETRY_GAP_S)
    return [], ""


def note(error: BaseException, text: str) -> None:
    """Adds a line to what the traceback of ``error`` shows (Python 3.11 shows notes)."""
    add_note = getattr(error, "add_note", None)
    if add_note is not None:
        add_note(text)
    else:
        setattr(error, "__notes__", getattr(error, "__notes__", []) + [text])

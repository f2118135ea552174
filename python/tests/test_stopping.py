"""A link left through an exception stops the axes it set moving, and Ctrl-C during a wait
stops the axis. Each case is judged on the simulated drives afterwards: the commands they
received, their status and their positions, read again through a new link."""
import re
import selectors
import signal
import subprocess
import sys
import threading
import time

import pytest

import velkcom
from velkcom.sim import Bus

FAR = 10 ** 7  # a target that takes the drives many minutes to reach
STOP = "d0000000000"
MOTION = re.compile(r"h?[amjovt]|h?Q3")


def commands(bus, axis):
    """The commands that drive ``axis`` received, from the simulator's frame log."""
    return re.findall(r"axis %-2d (\S+)" % axis, bus.output())


def stopped_after_moving(bus, axis):
    """Whether the drive received a stop after its last motion command."""
    received = commands(bus, axis)
    last_motion = max((i for i, c in enumerate(received) if MOTION.match(c)), default=-1)
    return last_motion >= 0 and STOP in received[last_motion + 1:]


def drives(port, axes):
    """axis -> (running, position, position a while later), read through a link of its own."""
    with velkcom.Link(port, axes=axes) as link:
        first = {axis: (link.axis(axis).status().running, link.axis(axis).position())
                 for axis in axes}
        time.sleep(0.2)  # 2000 units of model time at the buses' speed: motion shows
        return {axis: first[axis] + (link.axis(axis).position(),) for axis in axes}


def assert_standing(port, axes):
    for axis, (running, before, after) in drives(port, axes).items():
        assert not running and before == after, "axis %d still moves (%d, then %d)" % (
            axis, before, after)
        assert abs(before) < FAR // 10, "axis %d was not stopped: it is at %d" % (axis, before)


def stop_everything(port, axes):
    with velkcom.Link(port, axes=axes) as link:
        link.stop()


@pytest.fixture
def bus():
    with Bus(count=4, servo_on=True, time_scale=10, log=True) as bus:
        yield bus


# ---- leaving the block -------------------------------------------------------------------

def raise_error(link):
    raise RuntimeError("in the block")


def interrupt(link):
    raise KeyboardInterrupt


def exit_program(link):
    sys.exit(3)


def time_out(link):
    link.axis(0).wait_in_position(timeout=0.1, stop_on_timeout=False)


@pytest.mark.parametrize("leave,kind", [
    (raise_error, RuntimeError), (interrupt, KeyboardInterrupt), (exit_program, SystemExit),
    (time_out, velkcom.WaitTimeout),
], ids=["error", "KeyboardInterrupt", "SystemExit", "WaitTimeout"])
def test_leaving_the_block_through_an_exception_stops_every_axis_the_link_moved(bus, leave, kind):
    with pytest.raises(kind) as raised:
        with velkcom.Link(bus.port, axes=[0, 1, 2, 3]) as link:
            link.move_abs({0: FAR, 1: -FAR})
            link.axis(2).jog(800)
            assert all(link.axis(axis).status().running for axis in (0, 1, 2))
            leave(link)
    assert not getattr(raised.value, "__notes__", None)  # every stop was confirmed
    assert not link.is_open
    for axis in (0, 1, 2):
        assert stopped_after_moving(bus, axis), commands(bus, axis)
    assert STOP not in commands(bus, 3)  # axis 3 was never moved: it is left alone
    assert_standing(bus.port, [0, 1, 2])


def test_leaving_normally_leaves_the_moves_to_the_drives(bus):
    with velkcom.Link(bus.port, axes=[0]) as link:
        link.axis(0).move_abs(FAR)
    assert STOP not in commands(bus, 0)
    (running, before, after), = drives(bus.port, [0]).values()
    assert running and after != before
    stop_everything(bus.port, [0])


def test_a_preloaded_move_left_behind_does_not_start_later(bus):
    with pytest.raises(RuntimeError):
        with velkcom.Link(bus.port, axes=[0, 1]) as link:
            link.axis(1).move_abs(FAR, preload=True)
            raise RuntimeError("before the start")
    with velkcom.Link(bus.port, axes=[0, 1]) as link:
        link.axis(0).start()  # starts whatever the bus's drives hold
    assert_standing(bus.port, [1])


def test_a_stop_that_cannot_be_confirmed_is_named_on_the_exception(bus):
    # With reset_on_error, a call to an axis without a drive takes the link down: the stop
    # cannot be sent, and the exception says so.
    with pytest.raises(velkcom.NoAnswerError) as raised:
        with velkcom.Link(bus.port, axes=[0], reset_on_error=True) as link:
            link.axis(0).move_abs(FAR)
            link.axis(9).status()
    notes = getattr(raised.value, "__notes__", [])
    assert any("axis 0 not confirmed stopped: the link is down" in note for note in notes), notes
    (running, _, _), = drives(bus.port, [0]).values()
    assert running  # what software cannot reach keeps moving: the note is the warning
    stop_everything(bus.port, [0])


def test_motion_from_another_thread_never_follows_the_stops(bus):
    started = threading.Event()
    refused = []

    def keep_moving(axis):
        for step in range(5000):  # bounded: the link refuses long before
            try:
                axis.move_rel(100 if step % 2 else -100)
            except velkcom.NotReadyError as error:
                refused.append(error)
                return
            started.set()

    with pytest.raises(RuntimeError):
        with velkcom.Link(bus.port, axes=[0, 1]) as link:
            worker = threading.Thread(target=keep_moving, args=(link.axis(1),))
            worker.start()
            assert started.wait(10)
            link.axis(0).jog(500)
            raise RuntimeError("while the other thread moves axis 1")
    worker.join(30)
    assert not worker.is_alive() and refused
    for axis in (0, 1):
        assert stopped_after_moving(bus, axis), commands(bus, axis)
    assert_standing(bus.port, [0, 1])


# ---- waiting ------------------------------------------------------------------------------

def test_a_wait_that_times_out_stops_the_axis_unless_told_not_to(bus):
    with velkcom.Link(bus.port, axes=[0, 1]) as link:
        for axis, stop in ((0, True), (1, False)):
            link.axis(axis).move_abs(FAR)
            with pytest.raises(velkcom.WaitTimeout):
                link.axis(axis).wait_in_position(timeout=0.1, stop_on_timeout=stop)
        assert not link.axis(0).status().running
        assert link.axis(1).status().running
        link.axis(1).stop()
    assert stopped_after_moving(bus, 0)
    assert_standing(bus.port, [0, 1])


# A program that waits for a long move, with or without a with block.
WAITS = """
import sys
import velkcom
port, kind = sys.argv[1], sys.argv[2]
link = velkcom.Link(port, axes=[0])
def wait(link):
    link.axis(0).move_abs(%d)
    print("waiting", flush=True)
    link.axis(0).wait_in_position(timeout=60)
if kind == "with":
    with link:
        wait(link)
else:
    wait(link.open())
""" % FAR


@pytest.mark.parametrize("kind,presses", [("with", 1), ("open", 1), ("open", 20)],
                         ids=["in-a-with-block", "opened-by-hand", "Ctrl-C-pressed-20-times"])
def test_ctrl_c_during_a_wait_stops_the_axis(bus, kind, presses):
    child = subprocess.Popen([sys.executable, "-c", WAITS, bus.port, kind],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(child.stdout, selectors.EVENT_READ)
            assert selector.select(30), "the program did not start its wait"
        assert child.stdout.readline() == b"waiting\n"
        time.sleep(0.1)
        for _ in range(presses):
            if child.poll() is not None:
                break
            child.send_signal(signal.SIGINT)
            time.sleep(0.01)
        _, errors = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert b"KeyboardInterrupt" in errors, errors.decode(errors="replace")
    assert stopped_after_moving(bus, 0), commands(bus, 0)
    assert_standing(bus.port, [0])


def test_a_wait_refuses_times_that_never_end(link):
    for timeout in (float("nan"), float("inf"), -1.0, True, "5"):
        with pytest.raises(velkcom.ArgumentError):
            link.axis(0).wait_in_position(timeout=timeout)
    with pytest.raises(velkcom.ArgumentError):
        link.axis(0).wait_in_position(timeout=1, poll=float("nan"))

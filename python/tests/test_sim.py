"""velkcom.sim.Bus runs the simulator program for the length of a block and cleans up, also
when its program drops it and when its process is killed."""
import os
import signal
import stat
import subprocess
import sys
import time

import pytest

import velkcom
from velkcom.sim import Bus, SimError, fault


def test_the_bus_hands_over_a_pty_and_removes_everything_on_leaving():
    with Bus(count=3) as bus:
        assert bus.running
        assert stat.S_ISCHR(os.stat(bus.port).st_mode)
        folder = os.path.dirname(bus.port)
        process = bus._process
        with velkcom.Link(bus.port, axes=[0, 1, 2]) as link:
            assert link.axes == [0, 1, 2]
    assert process.poll() is not None
    assert not os.path.exists(folder)
    assert bus.port is None and not bus.running


def ended(pid):
    """Whether process ``pid`` has ended (gone, or a zombie nobody reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def soon(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


KEEPS_A_BUS = """
import time
import velkcom.sim
bus = velkcom.sim.Bus(count=1).start()
print(bus.port, bus._process.pid, flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_killed_process_takes_its_simulator_and_directory_along(how):
    child = subprocess.Popen([sys.executable, "-c", KEEPS_A_BUS], stdout=subprocess.PIPE)
    port, pid = child.stdout.readline().split()
    port, pid = port.decode(), int(pid)
    folder = os.path.dirname(port)
    try:
        assert os.path.exists(port) and not ended(pid)
        child.send_signal(how)
        child.wait(30)
        assert soon(lambda: ended(pid)), "the simulator outlived its process"
        assert soon(lambda: not os.path.exists(folder)), "its directory was left behind"
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        if not ended(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_bus_dropped_while_it_runs_stops_its_program():
    bus = Bus().start()
    process, folder = bus._process, os.path.dirname(bus.port)
    del bus
    assert process.poll() is not None
    assert not os.path.exists(folder)


def test_the_bus_stops_also_after_an_exception():
    with pytest.raises(KeyError):
        with Bus() as bus:
            folder = os.path.dirname(bus.port)
            raise KeyError("in the block")
    assert not os.path.exists(folder)


@pytest.mark.parametrize("options", [
    {"count": 0}, {"count": 17}, {"count": "2"}, {"axes": []}, {"axes": [16]},
    {"faults": [("silent",)]}, {"time_scale": "fast"}, {"delay": True},
    {"time_scale": float("nan")}, {"time_scale": float("inf")}, {"speed": 2.5},
    {"start_timeout": float("nan")}, {"count": True}])
def test_bad_options_are_refused_before_the_program_starts(options):
    with pytest.raises(velkcom.ArgumentError):
        Bus(**options)


@pytest.mark.parametrize("arguments,text", [
    (("silent",), "silent"),
    (("error_flag",), "error_flag"),
    (("error_flag", 1, 1, None, 5), "error_flag,axis=1,count=1,param=5"),
    (("late", None, None, 0.5, 200, 3), "late,rate=0.5,param=200,seed=3"),
])
def test_faults_are_written_as_the_program_reads_them(arguments, text):
    assert fault(*arguments) == text


@pytest.mark.parametrize("arguments", [("deafness",), ("silent", 0, 1, 0.5), ("late", "1"),
                                       ("late", None, None, float("nan")),
                                       ("late", None, None, 1.5), ("silent", True),
                                       ("late", None, None, None, float("inf"))])
def test_a_bad_fault_is_refused(arguments):
    with pytest.raises(velkcom.ArgumentError):
        fault(*arguments)


def test_a_program_that_refuses_its_options_says_why():
    with pytest.raises(SimError, match="bad --fault"):
        Bus(faults=["silent,axis=99"]).start()


def test_a_missing_program_is_named(monkeypatch, tmp_path):
    monkeypatch.setenv("VELKCOM_SIM", str(tmp_path / "no-such-program"))
    with pytest.raises(SimError, match="no-such-program"):
        Bus().start()


def test_the_module_exports_what_it_names():
    exported = {}
    exec("from velkcom.sim import *", exported)
    assert sorted(name for name in exported if name != "__builtins__") == sorted(
        velkcom.sim.__all__)
    assert {"Bus", "fault", "SimError", "find_program"} <= set(velkcom.sim.__all__)


def test_the_log_lists_the_frames_received():
    with Bus(count=1, log=True, servo_on=True) as bus:
        with velkcom.Link(bus.port, axes=[0]) as link:
            link.axis(0).move_abs(1000)
    assert "axis 0  a000003E800" in bus.output()

"""velkcom.sim.Bus runs the simulator program for the length of a block and cleans up."""
import os
import stat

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


def test_the_bus_stops_also_after_an_exception():
    with pytest.raises(KeyError):
        with Bus() as bus:
            folder = os.path.dirname(bus.port)
            raise KeyError("in the block")
    assert not os.path.exists(folder)


@pytest.mark.parametrize("options", [
    {"count": 0}, {"count": 17}, {"count": "2"}, {"axes": []}, {"axes": [16]},
    {"faults": [("silent",)]}, {"time_scale": "fast"}, {"delay": True}])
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


@pytest.mark.parametrize("arguments", [("deafness",), ("silent", 0, 1, 0.5), ("late", "1")])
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


def test_the_log_lists_the_frames_received():
    with Bus(count=1, log=True, servo_on=True) as bus:
        with velkcom.Link(bus.port, axes=[0]) as link:
            link.axis(0).move_abs(1000)
    assert "axis 0  a000003E800" in bus.output()

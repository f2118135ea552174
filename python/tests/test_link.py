"""The package against simulated drives on a pty: bringing the link up and down, motion,
status, tables, several axes at once, and the exceptions that say why a call failed."""
import ctypes
import gc
import re
import time
import weakref

import pytest

import velkcom
from velkcom import _lib, raw
from velkcom.sim import Bus, fault


def commands(bus, axis):
    """The commands that drive ``axis`` received, from the simulator's frame log."""
    return re.findall(r"axis %-2d (\S+)" % axis, bus.output())


# ---- bringing the link up ---------------------------------------------------------------

@pytest.mark.parametrize("baud,rate", [(115200, 115200), (20, 115200), (57600, 57600),
                                       (19, 57600), (9600, 9600), (14400, 14400)])
def test_link_comes_up_at_the_rate_given_by_number_or_code(baud, rate):
    with Bus(count=2) as bus, velkcom.Link(bus.port, baud=baud, axes=[0, 1]) as link:
        assert link.state == velkcom.LINK_READY
        assert link.baud == rate
        assert link.axes == [0, 1]
        assert 0 < link.up_seconds < 10


@pytest.mark.parametrize("baud", [115201, 0, 7, -20, 115200.0, "115200", True])
def test_an_unknown_rate_is_refused_before_the_library_is_called(baud):
    with pytest.raises(velkcom.ArgumentError):
        velkcom.Link("/dev/null", baud=baud)


def test_by_default_the_link_has_axis_0_alone_as_the_configuration_file_has():
    with Bus(count=2) as bus, velkcom.Link(bus.port) as link:
        assert link.axes == [0]


def test_without_axes_the_link_probes_and_keeps_the_drives_that_answer():
    with Bus(axes=[1, 3]) as bus, velkcom.Link(bus.port, axes=None) as link:
        assert link.axes == [1, 3]


@pytest.mark.parametrize("port,code", [("/dev/velkcom-no-such-port", velkcom.SIO_ERR_PORT_OPEN),
                                       ("/dev/null", velkcom.SIO_ERR_PORT_STATE)])
def test_a_port_that_fails_names_its_error(port, code):
    link = velkcom.Link(port, axes=[0], timeout=10)
    with pytest.raises(velkcom.LinkError) as raised:
        link.open()
    error = raised.value
    assert error.sio_error == code
    assert not error.timed_out
    assert str(code) in str(error) and velkcom.sio_error_name(code) in str(error)
    assert not link.is_open and _lib.Channel.owner is None


def test_a_silent_drive_fails_the_link_and_is_named():
    with Bus(count=2, faults=[fault("silent", axis=1)]) as bus:
        with pytest.raises(velkcom.LinkError) as raised:
            velkcom.Link(bus.port, axes=[0, 1]).open()
    assert raised.value.failed_axes == [1]
    assert raised.value.sio_error == 0
    assert "axis 1 did not answer" in str(raised.value)


def test_a_link_that_does_not_come_up_in_time_says_so():
    # 9600 baud with every answer late: the link is still initialising at the deadline.
    with Bus(count=1, delay=90) as bus:
        with pytest.raises(velkcom.LinkError) as raised:
            velkcom.Link(bus.port, axes=[0], timeout=0.3).open()
    assert raised.value.timed_out
    assert "not up after" in str(raised.value)


# ---- closing, and the process's one channel ---------------------------------------------

def test_the_link_closes_on_leaving_the_block_even_after_an_exception(fast_bus):
    with pytest.raises(RuntimeError, match="in the block"):
        with velkcom.Link(fast_bus.port) as link:
            assert link.axis(0).move_abs(10)
            raise RuntimeError("in the block")
    assert not link.is_open
    assert _lib.Channel.closed and _lib.Channel.owner is None
    # The library's channel is stopped: a command cannot take the lock any more.
    assert raw.check_status(0) == 0
    with pytest.raises(velkcom.NotReadyError, match="not open"):
        link.axis(0).move_abs(20)
    # And the next link in this process claims a channel again.
    with velkcom.Link(fast_bus.port) as again:
        assert again.axis(0).status().servo_on


def test_the_state_of_a_link_that_is_not_open_says_closed(fast_bus):
    link = velkcom.Link(fast_bus.port)
    assert link.state == velkcom.LINK_CLOSED
    with link:
        assert link.state == velkcom.LINK_READY
    assert link.state == velkcom.LINK_CLOSED == -1
    assert velkcom.state_name(link.state) == "closed"
    assert raw.get_velk_state() == velkcom.LINK_READY  # the library keeps its last word


def test_a_link_dropped_without_close_is_freed_and_the_next_one_comes_up(fast_bus):
    link = velkcom.Link(fast_bus.port).open()
    dropped = weakref.ref(link)
    del link
    assert dropped() is None and _lib.Channel.open_link() is None
    assert _lib.Channel.closed  # its finalizer gave the channel back
    with velkcom.Link(fast_bus.port) as again:
        assert again.axis(0).status().servo_on


def test_a_link_dropped_in_a_reference_cycle_gives_way_to_the_next(fast_bus):
    link = velkcom.Link(fast_bus.port).open()
    link.me = link  # only the cycle collector can free it
    del link
    with velkcom.Link(fast_bus.port) as again:
        assert again.axis(0).status().servo_on
    gc.collect()


def test_links_follow_each_other_and_only_one_is_open_at_a_time(fast_bus):
    for position in (100, 200, 300):
        with velkcom.Link(fast_bus.port) as link:
            with pytest.raises(velkcom.LinkError, match="already open"):
                velkcom.Link(fast_bus.port).open()
            link.axis(0).move_abs(position)
            assert link.axis(0).wait_in_position(10)
            assert link.axis(0).read_memory(0x7400) == position
    link.close()  # a second close does nothing


def raw_link_up(port, reset_on_error=0, auto_baud=0):
    """Brings the link up on axis 0 through velkcom.raw alone, as a program without Link does."""
    if _lib.Channel.closed:  # an earlier test's link closed the channel
        raw.reopen_velk()
    listed = (ctypes.c_int32 * 16)(*([0] + [-1] * 15))
    deadline = time.monotonic() + 10
    while raw.init_velk_config(port, 20, 2, reset_on_error, auto_baud, listed) != 1:
        assert time.monotonic() < deadline, "the raw calls did not bring the link up"
        time.sleep(0.01)


def test_a_link_brought_up_through_raw_calls_gives_way_to_the_configuration_of_a_link():
    with Bus(count=2) as bus:
        raw_link_up(bus.port)
        axes = (ctypes.c_int16 * 16)()
        raw.get_axes(axes)
        assert list(axes)[:2] == [0, -1]
        with velkcom.Link(bus.port, axes=[0, 1], baud=57600) as link:
            assert link.axes == [0, 1] and link.baud == 57600


# ---- motion and status -------------------------------------------------------------------

def test_moves_and_the_status_bits(link):
    x = link.axis(0)
    x.servo_off()
    assert not x.status().servo_on
    x.servo_on()
    assert x.status().servo_on
    x.move_abs(500)
    moving = x.status()
    assert moving.running and not moving.in_position
    done = x.wait_in_position(10)
    assert done.in_position and not done.running and not done.alarm
    x.move_rel(-200)
    x.wait_in_position(10)
    assert x.position() == x.read_memory(velkcom.POSITION_ADDRESS) == 300
    x.home()
    homed = x.wait_in_position(10)
    assert homed.origin and x.read_memory(0x7400) == 0


def test_jog_runs_until_stopped(link):
    x = link.axis(1)
    x.jog(500)
    assert x.status().running
    x.stop()
    assert not x.status().running
    assert x.read_memory(0x7400) != 0


def test_status_raw_bytes_match_the_bits(link):
    status = link.axis(0).status()
    assert len(status.raw) == 4
    assert status.word == int.from_bytes(status.raw, "little")
    assert status.servo_on == bool(status.word & (1 << 25))
    assert status.in_position == bool(status.word & (1 << 4))
    assert status.error_code == 0


def test_waiting_for_a_move_that_never_arrives_times_out():
    with Bus(count=1, servo_on=True, speed=0) as bus, velkcom.Link(bus.port, axes=[0]) as link:
        link.axis(0).move_abs(1000)
        with pytest.raises(velkcom.WaitTimeout) as raised:
            link.axis(0).wait_in_position(timeout=0.2)
    assert raised.value.axis == 0 and raised.value.status.running


def test_preloaded_moves_wait_for_the_start(link):
    x, y = link.axis(0), link.axis(1)
    x.move_abs(40, preload=True)
    y.move_abs(80, preload=True)
    assert not x.status(refresh=False).running
    y.start()
    x.wait_in_position(10)
    y.wait_in_position(10)
    assert (x.read_memory(0x7400), y.read_memory(0x7400)) == (40, 80)


# ---- failures and their exceptions ----------------------------------------------------------

def test_a_refused_command_raises_the_drive_error_code():
    with Bus(count=2, servo_on=True, faults=[fault("error_flag", axis=1, param=7)]) as bus:
        with velkcom.Link(bus.port) as link:
            assert link.axis(0).move_abs(10)
            with pytest.raises(velkcom.DriveError) as raised:
                link.axis(1).move_abs(10)
            error = raised.value
            assert (error.call, error.axis, error.code) == ("move_abs", 1, 7)
            assert "axis 1" in str(error) and "error 7" in str(error)
            # The memory calls decode values; an error answer raises all the same.
            with pytest.raises(velkcom.DriveError):
                link.axis(1).read_memory(3)
            with pytest.raises(velkcom.DriveError) as raised:
                link.move_abs({0: 20, 1: 20})
            assert raised.value.axis == 1 and raised.value.call == "MultiAx_AbsMove"


def test_a_move_with_the_servo_off_is_refused_by_the_drive():
    with Bus(count=1) as bus, velkcom.Link(bus.port, axes=[0]) as link:
        with pytest.raises(velkcom.DriveError) as raised:
            link.axis(0).move_abs(1000)
        assert raised.value.code != 0


def test_an_axis_without_a_drive_raises_no_answer(link):
    with pytest.raises(velkcom.NoAnswerError) as raised:
        link.axis(5).status()
    assert (raised.value.call, raised.value.axis) == ("check_status", 5)
    with pytest.raises(velkcom.NoAnswerError):
        link.axis(5).read_params(0, 2)
    with pytest.raises(velkcom.NoAnswerError) as raised:
        link.stop([0, 5])
    assert raised.value.axis == 5


def test_a_link_that_dropped_raises_not_ready(fast_bus):
    with velkcom.Link(fast_bus.port, reset_on_error=True) as link:
        with pytest.raises(velkcom.NoAnswerError):
            link.axis(5).status()
        with pytest.raises(velkcom.NotReadyError, match="not ready"):
            link.axis(0).status()


def test_without_check_calls_return_plain_results():
    with Bus(count=1) as bus, velkcom.Link(bus.port, axes=[0], check=False) as link:
        x = link.axis(0)
        assert x.move_abs(10) is False  # servo off: refused
        assert x.servo_on() is True
        assert x.move_abs(10) is True
        assert link.axis(5).read_memory(0) is None
        assert link.axis(5).status() is None
        assert link.axis(5).read_params(0, 1) is None
        assert link.stop([0, 5]) is False
        with pytest.raises(velkcom.NoAnswerError):
            link.axis(5, check=True).status()
    # Closed: the plain results of a link that is not up, and nothing raises.
    assert x.move_abs(10) is False and x.status() is None and x.status(refresh=False) is None
    assert link.monitor() is None and link.stop() is False and not x.status_written()
    assert x.form("dircmd_form1", "n") is None


@pytest.mark.parametrize("call", [
    lambda x: x.move_abs(1 << 31), lambda x: x.home(256), lambda x: x.set_speed(-1),
    lambda x: x.write_trqlim(0, 300), lambda x: x.select_svparm(16, 0),
    lambda x: x.read_params(0, 33 * 0 - 1), lambda x: x.read_params([5, -1]),
    lambda x: x.write_params(0, [1, 2.5]), lambda x: x.write_point(256, 0, [1]),
    lambda x: x.write_params([1, 2, 3], [5]),
    lambda x: x.write_params(list(range(40)), [5]),
    lambda x: x.form("memcmd_form0", "R4"), lambda x: x.form("move_abs", "a", 1),
    lambda x: x.unform("n00")])
def test_bad_arguments_are_refused_before_anything_is_sent(link, call):
    sent = link.frames()[1]
    with pytest.raises(velkcom.ArgumentError):
        call(link.axis(0))
    assert link.frames()[1] == sent


TRUE_OR_FALSE_FOR_A_NUMBER = [
    lambda x: x.move_abs(True), lambda x: x.jog(False), lambda x: x.set_speed(True),
    lambda x: x.write_memory(0x10, True), lambda x: x.read_memory(False),
    lambda x: x.read_params(True), lambda x: x.write_params(0, [True]),
    lambda x: x.link.move_abs([0, 1], True), lambda x: x.link.move_abs({0: False}),
    lambda x: x.link.set_speed([0], (True, 0)), lambda x: raw.move_abs(0, True),
    lambda x: raw.MultiAx_AbsMove([0] + [-1] * 15, [True] + [0] * 15)]


def test_true_and_false_are_no_positions_speeds_or_addresses(link):
    sent = link.frames()[1]
    for number, call in enumerate(TRUE_OR_FALSE_FOR_A_NUMBER):
        with pytest.raises(velkcom.ArgumentTypeError):
            call(link.axis(0))
            pytest.fail("case %d was taken" % number)
    assert link.frames()[1] == sent


@pytest.mark.parametrize("timeout", [float("nan"), float("inf"), -float("inf"), 10 ** 400, -1,
                                     True, "10"])
def test_a_link_time_out_is_a_finite_number_of_seconds(timeout):
    with pytest.raises(velkcom.ArgumentError):
        velkcom.Link("/dev/null", timeout=timeout)


def test_the_library_flags_take_true_and_false(fast_bus):
    raw_link_up(fast_bus.port, False, False)
    raw.close_velk()


def test_an_axis_outside_0_to_15_is_refused(link):
    for axis in (-1, 16):
        with pytest.raises(velkcom.ArgumentError):
            link.axis(axis)
    with pytest.raises(velkcom.ArgumentError):
        link.move_abs({16: 0})
    with pytest.raises(velkcom.ArgumentError):
        link.stop([])


# ---- drive memory, parameter and point tables -----------------------------------------------

def test_parameters_written_are_read_back_also_beyond_one_table_block(link):
    x = link.axis(0)
    values = [1000 + i for i in range(40)]  # two table blocks
    before = x.write_count()
    x.write_params(100, values)
    assert x.read_params(100, 40) == values
    assert x.write_count() == before + 40
    x.write_params({300: -5, 310: 7})
    assert x.read_params([310, 300]) == [7, -5]
    x.write_memory(400, 0x12345678)
    assert x.read_memory(400) == 0x12345678
    x.save_params()
    x.write_params(300, [99])
    x.load_params()
    assert x.read_params(300) == [-5]


def test_a_point_written_is_read_back_and_moved_to(link):
    x = link.axis(1)
    x.write_point(5, 0, [1234, 500])
    assert x.read_point(5, 0, 2) == [1234, 500]
    x.save_point(5)
    x.move_point(5)
    x.wait_in_position(10)
    assert x.read_memory(0x7400) == 1234


def test_a_table_opening_refused_by_the_drive_raises_but_248_opens():
    for code, fails in ((247, True), (248, False)):
        with Bus(count=1, open_code=code) as bus, velkcom.Link(bus.port, axes=[0]) as link:
            if fails:
                with pytest.raises(velkcom.DriveError) as raised:
                    link.axis(0).read_params(3, 2)
                assert raised.value.code == code
            else:
                assert len(link.axis(0).read_params(3, 2)) == 2


# ---- several axes with one call ----------------------------------------------------------------

def test_several_axes_move_together_from_dicts_or_lists(link):
    link.move_abs({0: 100, 1: 200})
    link.axis(0).wait_in_position(10)
    link.axis(1).wait_in_position(10)
    assert {a: m.word for a, m in link.monitor().items()} == {0: 100, 1: 200}
    link.move_rel([0, 1], [10, -10])
    link.axis(1).wait_in_position(10)
    link.axis(0).wait_in_position(10)
    monitor = link.monitor([0, 1])
    assert (monitor[0].word, monitor[1].word) == (110, 190)
    assert monitor[0].status.in_position and monitor[0].status.servo_on
    link.move_abs([0, 1], 0)
    link.axis(0).wait_in_position(10)
    link.home()
    link.axis(1).wait_in_position(10)
    assert all(m.status.origin for m in link.monitor().values())


def test_the_multi_axis_calls_send_their_commands():
    with Bus(axes=[0, 2], servo_on=True, time_scale=10, log=True) as bus:
        with velkcom.Link(bus.port, axes=[0, 2]) as link:
            link.set_speed({2: (300, 100)})
            link.move_abs({0: 1000, 2: -1})
            link.stop()
    # The stop reaches every drive at once and is started like the moves.
    assert commands(bus, 2)[-5:] == ["v2012C00640", "haFFFFFFFF0", "t0000000000", "d0000000000",
                                     "t0000000000"]
    assert commands(bus, 0)[-2:] == ["ha000003E80", "d0000000000"]


def test_monitor_reports_each_axis(link):
    link.axis(1).write_position(4321)
    monitor = link.monitor()
    assert sorted(monitor) == [0, 1]
    assert monitor[1].word == 4321
    assert monitor[0].status == link.axis(0).status()


# ---- raw forms and the rest ----------------------------------------------------------------

def test_raw_forms_return_their_value_or_status(link):
    x = link.axis(0)
    x.write_memory(50, 77)
    assert x.form("memcmd_form0", "R4", 50) == velkcom.FormResult(0, value=77)
    result = x.form("dircmd_form1", "n")
    assert result.error == 0 and result.status.servo_on
    assert x.unform("R4000000320").value == 77
    assert x.unform("n0000000000", mode=1).value is None
    _, tx = link.frames()
    assert tx[:1] == b"\x02" and tx[1:13] == b"0n0000000000"


def test_raw_functions_work_on_the_open_link(link):
    word = ctypes.c_int32()
    assert raw.read_svmem(0, 0x7402, word) == 1
    status = bytearray(4)
    assert raw.get_status(0, status) == 1
    assert word.value == int.from_bytes(status, "little")
    assert raw.MultiAx_Monitor([0, -1] + [-1] * 14, bytearray(128)) == 1
    assert link.exchange_axes(0, 1) and link.exchange_axes(0, 1)


def test_threads_share_one_link(link):
    # The library serialises the exchanges and the package keeps nothing that threads could
    # tear: every call of every thread gets its own answer. Memory of one axis is used from
    # one thread at a time, as the library asks; status from any.
    import threading
    errors = []

    def memory(axis):
        x = link.axis(axis)
        for i in range(40):
            x.write_memory(200, i * 10 + axis)
            assert x.read_memory(200) == i * 10 + axis

    def status(axis):
        x = link.axis(axis)
        for _ in range(40):
            assert x.status().servo_on

    def guarded(work, axis):
        try:
            work(axis)
        except Exception as error:  # handed to the test's thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(work, axis))
               for work in (memory, status) for axis in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors

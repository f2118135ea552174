"""Shared pieces of the package's tests: the library and simulator they run against, and a
check that no test leaves a link open."""
import os

import pytest

import velkcom
from velkcom import _lib


def pytest_configure(config):
    # Against the build, never against whatever else the machine has installed.
    for name in ("VELKCOM_LIBRARY", "VELKCOM_SIM"):
        if not os.environ.get(name):
            raise pytest.UsageError("%s must name the build's file (CTest sets it)" % name)


@pytest.fixture(autouse=True)
def no_link_left_open():
    yield
    owner = _lib.Channel.open_link()
    if owner is not None:
        owner.close()
        pytest.fail("a test left %r open" % owner)


@pytest.fixture
def fast_bus():
    """Two drives, servos on, on a clock ten times as fast."""
    with velkcom.sim.Bus(count=2, servo_on=True, time_scale=10) as bus:
        yield bus


@pytest.fixture
def link(fast_bus):
    with velkcom.Link(fast_bus.port, axes=[0, 1]) as link:
        yield link

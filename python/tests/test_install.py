"""The package as users get it: installed by cmake --install into a prefix's Python path, and
as a wheel built offline; either finds the library and the simulator on its own."""
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

PACKAGE_SOURCE = os.path.join(os.path.dirname(__file__), os.pardir)

TRY_A_LINK = """
import os, sys, velkcom
from velkcom.sim import Bus, find_program
expected = sys.argv[1]
assert velkcom.__file__.startswith(expected), velkcom.__file__
with Bus(count=1, servo_on=True) as bus, velkcom.Link(bus.port, axes=[0]) as link:
    link.axis(0).move_abs(5)
    print(velkcom.library_path(), find_program())
"""


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set (CTest sets it)" % name)
    return value


def run_python(code, *args, env):
    done = subprocess.run([sys.executable, "-c", code] + list(args), capture_output=True,
                          text=True, timeout=120, env=env, cwd="/")
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def plain_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELKCOM_LIBRARY", "VELKCOM_SIM", "PYTHONPATH")}
    env.update(extra)
    return env


def test_cmake_install_puts_a_package_that_finds_the_installed_library(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", setting("VELKCOM_BUILD_DIR"), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    site = prefix / setting("VELKCOM_PYTHON_INSTALL_DIR")
    assert (site / "velkcom" / "__init__.py").is_file()
    out = run_python(TRY_A_LINK, str(site / "velkcom"), env=plain_environment(
        PYTHONPATH=str(site), PATH="/usr/bin:/bin"))
    library, program = out.split()
    assert library.startswith(str(prefix)) and program.startswith(str(prefix))


def test_the_install_directory_is_on_the_interpreter_path_for_its_prefix():
    # What makes a plain "import velkcom" work after an install into the configured prefix.
    prefix = setting("VELKCOM_INSTALL_PREFIX")
    site = os.path.join(prefix, setting("VELKCOM_PYTHON_INSTALL_DIR"))
    debian = "deb_system" in sysconfig.get_scheme_names()
    if debian and prefix in ("/usr", "/usr/local"):
        assert site in sys.path
    else:
        assert site.endswith(("site-packages", "dist-packages"))


def test_a_wheel_builds_offline_and_runs(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns(
        "__pycache__", "tests", "build", "*.egg-info"))
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                    "--no-index", "--disable-pip-version-check", "-w", str(tmp_path / "dist"),
                    str(source)], check=True, capture_output=True, timeout=300,
                   env=plain_environment(PIP_NO_INPUT="1"))
    wheels = list((tmp_path / "dist").glob("velkcom-*-py3-none-any.whl"))
    assert len(wheels) == 1
    names = zipfile.ZipFile(wheels[0]).namelist()
    assert "velkcom/__init__.py" in names and "velkcom/sim.py" in names
    # A pure wheel imports straight from the archive; the library comes from the build.
    run_python(TRY_A_LINK, str(wheels[0]), env=plain_environment(
        PYTHONPATH=str(wheels[0]), VELKCOM_LIBRARY=setting("VELKCOM_LIBRARY"),
        VELKCOM_SIM=setting("VELKCOM_SIM")))

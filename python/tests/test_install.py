"""The package as users get it: installed by cmake --install into a prefix's Python path, and
as a wheel built offline with the README's command by a Python that has pip and nothing else;
either finds the library and the simulator on its own."""
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pip
import pytest

import velkcom

PACKAGE_SOURCE = os.path.join(os.path.dirname(__file__), os.pardir)
README = os.path.join(PACKAGE_SOURCE, "README.md")
LICENSE = os.path.join(PACKAGE_SOURCE, os.pardir, "LICENSE")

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
    for name in ("__init__.py", "raw.pyi", "py.typed"):
        assert (site / "velkcom" / name).is_file(), name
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


def python_with_pip_alone(tmp_path):
    """An interpreter that has pip and no other package (no setuptools, no wheel), as a Python
    that is not Debian's may be: a virtual environment of its own, with this pip lent to it."""
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True,
                   capture_output=True, timeout=120)
    lent = tmp_path / "pip-only"
    lent.mkdir()
    os.symlink(os.path.dirname(pip.__file__), lent / "pip")
    python = str(env / "bin" / "python")
    environment = plain_environment(PYTHONPATH=str(lent), PIP_NO_INPUT="1",
                                    PIP_DISABLE_PIP_VERSION_CHECK="1")
    missing = subprocess.run([python, "-c", "import setuptools"], env=environment,
                             capture_output=True, timeout=60)
    assert missing.returncode != 0, "the environment is not bare: it has setuptools"
    return python, environment


def documented_wheel_command():
    """The README's command that builds the wheel, as words."""
    commands = re.findall(r"^(python3 -m pip wheel .*)$", open(README).read(), flags=re.M)
    assert len(commands) == 1, "the README lost its wheel command"
    return shlex.split(commands[0])


def built_wheel(folder):
    wheels = list(folder.glob("velkcom-*-py3-none-any.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_the_documented_wheel_command_works_with_pip_alone(tmp_path):
    python, environment = python_with_pip_alone(tmp_path)
    tree = tmp_path / "tree"  # the source tree, as the command expects to be run in
    shutil.copytree(PACKAGE_SOURCE, tree / "python", ignore=shutil.ignore_patterns(
        "__pycache__", "tests", "bench"))
    command = documented_wheel_command()
    before = sorted(str(path) for path in (tree / "python").rglob("*"))
    subprocess.run([python] + command[1:], check=True, capture_output=True, timeout=300,
                   cwd=str(tree), env=environment)
    assert sorted(str(path) for path in (tree / "python").rglob("*")) == before, \
        "the build wrote into the source tree"
    wheel = built_wheel(tree / "dist")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        info = "velkcom-%s.dist-info/" % velkcom.__version__
        metadata = archive.read(info + "METADATA").decode()
        licence = archive.read(info + "LICENSE")
    for name in ("velkcom/__init__.py", "velkcom/sim.py", "velkcom/raw.pyi", "velkcom/py.typed"):
        assert name in names, name
    assert "License: MIT" in metadata.splitlines()
    assert "Classifier: License :: OSI Approved :: MIT License" in metadata.splitlines()
    assert licence == open(LICENSE, "rb").read()
    # Installed by that pip; its metadata as the interpreter reads it; a link through it.
    target = tmp_path / "installed"
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--target",
                    str(target), str(wheel)], check=True, capture_output=True, timeout=300,
                   env=environment)
    out = run_python("import importlib.metadata as m; print(m.metadata('velkcom')['License'])",
                     env=plain_environment(PYTHONPATH=str(target)))
    assert out.strip() == "MIT"
    run_python(TRY_A_LINK, str(target / "velkcom"), env=plain_environment(
        PYTHONPATH=str(target), VELKCOM_LIBRARY=setting("VELKCOM_LIBRARY"),
        VELKCOM_SIM=setting("VELKCOM_SIM")))


def test_the_wheel_builds_without_pip_and_from_the_source_archive(tmp_path):
    # The backend needs the standard library alone: run bare (-I -S), it builds the wheel.
    backend = os.path.join(PACKAGE_SOURCE, "build_backend", "velkcom_build.py")
    subprocess.run([sys.executable, "-I", "-S", backend, str(tmp_path / "direct")], check=True,
                   capture_output=True, timeout=120)
    direct = built_wheel(tmp_path / "direct")
    # The source archive holds what the wheel needs: pip alone builds the same wheel from it.
    found = importlib.util.spec_from_file_location("velkcom_build", backend)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sdist = tmp_path / module.build_sdist(str(tmp_path))
    with tarfile.open(sdist) as archive:
        assert "velkcom-%s/PKG-INFO" % velkcom.__version__ in archive.getnames()
    python, environment = python_with_pip_alone(tmp_path)
    subprocess.run([python, "-m", "pip", "wheel", "--no-deps", "--no-index", "-w",
                    str(tmp_path / "from-sdist"), str(sdist)], check=True, capture_output=True,
                   timeout=300, env=environment)
    assert built_wheel(tmp_path / "from-sdist").read_bytes() == direct.read_bytes()


def test_the_package_carries_the_project_licence():
    assert open(os.path.join(PACKAGE_SOURCE, "LICENSE"), "rb").read() == open(LICENSE,
                                                                              "rb").read()

"""The package's type hints hold: mypy in its strict mode passes on the package and on the
README's examples as a user writes them, and the stub of velkcom.raw matches the functions
that the module makes at run time."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

import velkcom

PACKAGE_ROOT = os.path.join(os.path.dirname(__file__), os.pardir)
CONFIG = os.path.join(PACKAGE_ROOT, "pyproject.toml")
README = os.path.join(PACKAGE_ROOT, "README.md")


def run_mypy(tool, *arguments, cache, config="--config-file"):
    if importlib.util.find_spec("mypy") is None:
        pytest.fail("the type checks need mypy for %s (Debian: apt-get install python3-mypy; "
                    "scripts/deps installs it)" % sys.executable)
    done = subprocess.run([sys.executable, "-m", tool, config, CONFIG] + list(arguments),
                          capture_output=True, text=True, timeout=240,
                          env=dict(os.environ, MYPYPATH=PACKAGE_ROOT, MYPY_CACHE_DIR=str(cache)))
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_package_says_it_is_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(velkcom.__file__), "py.typed"))


def test_the_package_passes_strict_type_checks(tmp_path):
    run_mypy("mypy", "-p", "velkcom", cache=tmp_path)


def test_the_readme_examples_pass_strict_type_checks(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", open(README).read(), flags=re.S)
    files = []
    for number, code in enumerate(blocks, 1):
        files.append(str(tmp_path / ("example_%d.py" % number)))
        with open(files[-1], "w") as example:
            example.write(code)
    run_mypy("mypy", *files, cache=tmp_path / "cache")


def test_the_raw_stub_matches_the_functions_at_run_time(tmp_path):
    run_mypy("mypy.stubtest", "velkcom.raw", cache=tmp_path, config="--mypy-config-file")

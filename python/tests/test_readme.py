"""The examples of the package's README run against the simulator as they stand."""
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")


def examples():
    blocks = re.findall(r"```python\n(.*?)```", open(README).read(), flags=re.S)
    assert len(blocks) >= 5, "the README lost its examples"
    return blocks


@pytest.mark.parametrize("number,code", list(enumerate(examples(), 1)))
def test_readme_example_runs(number, code):
    # Each in a process of its own, as a user would run it.
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, "example %d failed:\n%s%s" % (number, done.stdout, done.stderr)
    assert done.stdout.strip(), "example %d printed nothing" % number

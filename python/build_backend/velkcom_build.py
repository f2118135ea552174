"""Builds the package's wheel and source archive with Python's standard library alone.

So `pip wheel` works offline with any Python 3.7 or later that has pip: neither setuptools nor
the wheel package is needed. These are the hooks that pip and other front ends call (PEP 517,
and PEP 660 for editable installs). Run as a script, it writes the wheel into the directory
given, and needs not even pip: python3 build_backend/velkcom_build.py DIR
"""
import base64
import gzip
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "velkcom"
SUMMARY = "Drive up to sixteen servo drives on one serial line through the VELKCOM library"
REQUIRES_PYTHON = ">=3.7"
LICENSE = "MIT"
CLASSIFIERS = [
    "License :: OSI Approved :: MIT License",
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Typing :: Typed",
]
TAG = "py3-none-any"
# The package's own files; the module that an install writes beside them is not one.
_PACKAGE_FILE = re.compile(r".*\.pyi?|py\.typed")
_INSTALL_ONLY = {"_location.py"}


def version():
    """The package's version, from its __version__."""
    with open(os.path.join(ROOT, NAME, "__init__.py"), encoding="utf-8") as text:
        return re.search(r'^__version__ = "([^"]+)"$', text.read(), re.M).group(1)


def _read(name):
    with open(os.path.join(ROOT, name), "rb") as data:
        return data.read()


def metadata():
    """The core metadata (PKG-INFO, METADATA), with the README as the description."""
    fields = [("Metadata-Version", "2.1"), ("Name", NAME), ("Version", version()),
              ("Summary", SUMMARY), ("License", LICENSE), ("Requires-Python", REQUIRES_PYTHON)]
    fields += [("Classifier", classifier) for classifier in CLASSIFIERS]
    fields.append(("Description-Content-Type", "text/markdown"))
    head = "".join("%s: %s\n" % field for field in fields)
    return head.encode() + b"\n" + _read("README.md")


def _package_files():
    folder = os.path.join(ROOT, NAME)
    for name in sorted(os.listdir(folder)):
        if _PACKAGE_FILE.fullmatch(name) and name not in _INSTALL_ONLY:
            yield "%s/%s" % (NAME, name), _read(os.path.join(NAME, name))


def _timestamp():
    # SOURCE_DATE_EPOCH makes the archives reproducible; zip cannot go before 1980.
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)


def _digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(directory, files):
    """A wheel of ``files`` (archive path, bytes) and its .dist-info; returns its name."""
    info = "%s-%s.dist-info" % (NAME, version())
    files = list(files) + [
        (info + "/METADATA", metadata()),
        (info + "/LICENSE", _read("LICENSE")),
        (info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: velkcom_build\n"
                           "Root-Is-Purelib: true\nTag: %s\n" % TAG).encode()),
    ]
    record = "".join("%s,sha256=%s,%d\n" % (path, _digest(data), len(data))
                     for path, data in files) + info + "/RECORD,,\n"
    files.append((info + "/RECORD", record.encode()))
    name = "%s-%s-%s.whl" % (NAME, version(), TAG)
    stamp = time.gmtime(_timestamp())[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            entry = zipfile.ZipInfo(path, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


# ---- the hooks -------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on the path: edits take effect without a new install.
    return _write_wheel(wheel_directory, [(NAME + ".pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, version())
    files = [("PKG-INFO", metadata())]
    for name in ("pyproject.toml", "README.md", "LICENSE",
                 os.path.join("build_backend", os.path.basename(__file__))):
        files.append((name.replace(os.sep, "/"), _read(name)))
    files += list(_package_files())
    name = base + ".tar.gz"
    with open(os.path.join(sdist_directory, name), "wb") as raw, \
            gzip.GzipFile(fileobj=raw, mode="wb", mtime=_timestamp()) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for path, data in files:
            entry = tarfile.TarInfo("%s/%s" % (base, path))
            entry.size, entry.mtime, entry.mode = len(data), _timestamp(), 0o644
            archive.addfile(entry, io.BytesIO(data))
    return name


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s DIRECTORY (the wheel goes there)" % sys.argv[0])
    os.makedirs(sys.argv[1], exist_ok=True)
    print(os.path.join(sys.argv[1], build_wheel(sys.argv[1])))

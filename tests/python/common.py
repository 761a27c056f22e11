"""Shared set-up of the Python tests: skip cleanly without NumPy, find the
module, the converter and the test pictures."""
import os
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

try:
    import numpy  # noqa: F401
except ImportError:
    print("NumPy is not installed for %s: skipped" % sys.executable)
    sys.exit(SKIP)

import velmora  # noqa: E402  (PYTHONPATH points at the build's python folder)

SOURCE_DIR = os.environ["VELMORA_SOURCE_DIR"]
CONVERTER = os.environ["VELMORA_CONVERT"]
PHOTOS = [os.path.join(SOURCE_DIR, "assets", "chelsea.png"),
          os.path.join(SOURCE_DIR, "tests", "data", "samples", "coffee.png")]
RGBA_PNG = os.path.join(SOURCE_DIR, "tests", "data", "png", "valid", "basn6a08.png")


def run_converter(*args):
    """velmora-convert with the arguments; its exit status."""
    return subprocess.run([CONVERTER, "-q", *args], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True).returncode


def converted_by_converter(src, out_png, *args):
    """The pixels velmora-convert writes for `src` with the given options."""
    assert run_converter(src, "-o", out_png, *args) == 0, "velmora-convert failed on " + src
    return velmora.load(out_png)


def folder_listing(folder):
    """Every entry of a folder, hidden ones too (temporary files are hidden)."""
    return sorted(os.listdir(folder))

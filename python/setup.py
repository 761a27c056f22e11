"""Builds the velmora package with CMake (Debian's pybind11, no package index)
and installs it into the interpreter that runs pip:

    pip install --no-build-isolation ./python
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BuildWithCMake(build_py):
    """Builds the native module for this interpreter and adds it to the package."""

    def run(self):
        super().run()
        build = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp), "cmake")
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVELMORA_BUILD_TESTS=OFF", "-DVELMORA_BUILD_GUI=OFF",
                               "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build, "--target", "velmora_python",
                               "-j", str(os.cpu_count() or 1)])
        for module in glob.glob(os.path.join(build, "python", "velmora", "_velmora*.so")):
            shutil.copy2(module, os.path.join(self.build_lib, "velmora"))


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True


setup(
    name="velmora",
    version="0.1.0",
    description="Velmora's ten-layer conversion and looks on NumPy arrays",
    packages=["velmora"],
    package_dir={"": os.path.relpath(os.path.dirname(os.path.abspath(__file__)))},
    install_requires=["numpy"],
    cmdclass={"build_py": BuildWithCMake},
    distclass=BinaryDistribution,
)

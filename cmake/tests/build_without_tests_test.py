#!/usr/bin/python3
"""A build for installing (-DBUILD_TESTING=OFF), configured beside this one: it registers no test,
and every program and library its `all` makes is installed or needed to build or install what
is, so no test suite, test program or benchmark is built; the app, the processor, its producer
library and the camera extension are among what it installs, and everything its install takes
from the build folder is made by that build. Its every step is a step of this build, which has
run them all already, so it is not built again here.

usage: build_without_tests_test.py CMAKE BUILD-FOLDER SOURCE-FOLDER"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from install_checks import cache_value, check, report


def has_value(build, name):
    try:
        return cache_value(build, name) != ""
    except SystemExit:
        return False


def ninja(folder, *arguments):
    return subprocess.run(["ninja", "-C", folder, *arguments], capture_output=True, text=True, check=True,
                          timeout=120).stdout.splitlines()


def install_references(folder):
    """The paths inside `folder` that its install scripts take files from."""
    found = set()
    for parent, _, names in os.walk(folder):
        if "cmake_install.cmake" in names:
            with open(os.path.join(parent, "cmake_install.cmake"), encoding="utf-8") as script:
                for text in re.findall(r'"((?:[^"\\]|\\.)*)"', script.read()):
                    for path in text.split(";"):
                        literal = "$" not in path and not path.endswith("cmake_install.cmake")
                        if literal and path.startswith(folder + "/"):
                            found.add(os.path.normpath(path))
    return found


def main():
    cmake, build, source = sys.argv[1:4]
    build, source = os.path.realpath(build), os.path.realpath(source)
    work = os.path.realpath(tempfile.mkdtemp(prefix="vellumo-without-tests-"))
    try:
        settings = ["CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER"]
        same = [f"-D{name}={cache_value(build, name)}" for name in settings if has_value(build, name)]
        configured = subprocess.run([cmake, "-S", source, "-B", work, "-G", "Ninja", "-DBUILD_TESTING=OFF", *same],
                                    capture_output=True, text=True, timeout=300)
        if configured.returncode != 0:
            raise SystemExit(f"the configure failed:\n{configured.stdout}{configured.stderr}")
        check(not os.path.exists(os.path.join(work, "CTestTestfile.cmake")), "the build registers tests")

        rules = dict(line.rsplit(": ", 1) for line in ninja(work, "-t", "targets", "all"))
        outputs = {os.path.normpath(os.path.join(work, path)) for path in rules}
        linked = {os.path.normpath(os.path.join(work, path)) for path, rule in rules.items() if "_LINKER__" in rule}
        taken = install_references(work)

        # What the install takes: made by the build, or there once it is configured.
        for path in sorted(taken):
            made = path in outputs or any(output.startswith(path + "/") for output in outputs)
            check(made or os.path.lexists(path), f"the install takes {path[len(work):]}, which the build does not make")
        installed = {output for output in outputs if any(output == p or output.startswith(p + "/") for p in taken)}
        needed = set(installed)
        for path in ninja(work, "-t", "inputs", *sorted(os.path.relpath(p, work) for p in installed)):
            needed.add(os.path.normpath(os.path.join(work, path)))
        for path in sorted(linked - needed):
            check(False, f"{path[len(work):]} is built, but neither installed nor needed for what is")

        # Each step, in this build's folder, is one this build has taken: the same flags, and no
        # library the tests' part defines (it is no target there, so a link would ask the system).
        taken_here = set(ninja(build, "-t", "commands", "all"))
        strange = [c for c in ninja(work, "-t", "commands", "all") if c.replace(work, build) not in taken_here]
        for command in strange[:3]:
            check(False, f"a step of the build without tests ({len(strange)} in all) is not this build's: {command}")

        names = {os.path.basename(path) for path in installed & linked}
        for program in [os.path.basename(cache_value(build, "VELLUMO_APP_INSTALL_PATH")),
                        os.path.basename(cache_value(build, "VELLUMO_PROCESSOR_INSTALL_PATH")),
                        os.path.basename(cache_value(build, "VELLUMO_EXTENSION_INSTALL_PATH")),
                        "libvellumo_camera_producer.so"]:
            check(program in names, f"{program} is not built and installed")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    return report()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The install, staged under DESTDIR as a packager stages it, under the umask 002 many packagers
have: every file of the tree is there and real (no link into the checkout), no folder or file can
be written by group or others, the code-identity manifest names the final paths and the digests
of the staged files, the menu entry passes desktop-file-validate, no program has a run path into
the source or build folder, and the staged processor redacts the sample picture with its ONNX
Runtime found beside it and nothing loaded from the checkout. The Debian package of the same
install carries the app's version, no folder or file others can write, and the marker that leaves
its updates to the package manager, which the plain install lacks.

usage: staged_install_test.py CMAKE CPACK BUILD-FOLDER SOURCE-FOLDER"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from install_checks import cache_value, check, report

def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def png_size(path):
    with open(path, "rb") as file:
        head = file.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def writable_by_others(root):
    """The folders and files under `root` that group or others may write (links excepted)."""
    found = []
    for folder, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(folder, name)
            if not os.path.islink(path) and os.lstat(path).st_mode & 0o022:
                found.append(path[len(root):])
    return found


def app_version(source):
    with open(os.path.join(source, "shell", "src", "host", "app_config.h"), encoding="utf-8") as header:
        return re.search(r'kAppVersion = "([^"]+)"', header.read()).group(1)


def cpack_value(build, name):
    with open(os.path.join(build, "CPackConfig.cmake"), encoding="utf-8") as config:
        return re.search(rf'^set\({name} "([^"]*)"\)$', config.read(), re.MULTILINE).group(1)


def run_paths(path):
    shown = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [entry for line in shown.splitlines() if "(RPATH)" in line or "(RUNPATH)" in line
            for entry in re.search(r"\[(.*)\]", line).group(1).split(":")]


def main():
    cmake, cpack, build, source = sys.argv[1:5]
    os.umask(0o002)
    build, source = os.path.realpath(build), os.path.realpath(source)
    app = cache_value(build, "VELLUMO_APP_INSTALL_PATH")
    processor = cache_value(build, "VELLUMO_PROCESSOR_INSTALL_PATH")
    extension = cache_value(build, "VELLUMO_EXTENSION_INSTALL_PATH")
    manifest_path = cache_value(build, "VELLUMO_IDENTITY_MANIFEST_PATH")
    root = cache_value(build, "VELLUMO_INSTALL_ROOT")
    prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
    work = tempfile.mkdtemp(prefix="vellumo-staged-install-")
    try:
        stage = os.path.join(work, "stage")
        staged = lambda path: stage + path  # noqa: E731
        installed = subprocess.run([cmake, "--install", build], env={**os.environ, "DESTDIR": stage},
                                   capture_output=True, text=True, timeout=600)
        if installed.returncode != 0:
            raise SystemExit(f"cmake --install failed:\n{installed.stdout}{installed.stderr}")

        # The tree: every program, what they read, and the library the processor runs on.
        runtime = os.path.dirname(processor)
        engine = os.path.join(os.path.dirname(runtime), "engine", "veilcore", "assets")
        for path in [app, os.path.join(os.path.dirname(app), "vellumo-proxy-lookup"), processor,
                     os.path.join(runtime, "libvellumo_camera_producer.so"), os.path.join(runtime, "libonnxruntime.so.1"),
                     os.path.join(os.path.dirname(runtime), "processor-build.json"), extension,
                     os.path.join(os.path.dirname(extension), "Info.json"), manifest_path]:
            check(os.path.isfile(staged(path)), f"{path} is not installed")
        models = os.path.join(engine, "models", "onnx")
        check(os.path.isdir(staged(models)) and any(n.endswith(".enc") for n in os.listdir(staged(models))),
              f"{models} holds no model")
        for folder, folders, names in os.walk(staged(root)):
            for name in folders + names:
                path = os.path.join(folder, name)
                check(not os.path.islink(path), f"{path[len(stage):]} is a link, not a real file")
        for path in writable_by_others(stage):
            check(False, f"{path} can be written by group or others")
        marker = cpack_value(build, "CPACK_VELLUMO_PACKAGE_MARKER")
        check(not os.path.lexists(staged(marker)), f"the plain install has the package's {marker}")

        # The manifest: the final paths, the digests of what was staged.
        with open(staged(manifest_path), encoding="utf-8") as file:
            manifest = json.load(file)
        recorded = {entry["path"]: entry["sha256"] for entry in manifest["programs"]}
        check(sorted(recorded) == sorted([app, processor, extension]), f"the manifest names {sorted(recorded)}")
        for path, digest in recorded.items():
            check(os.path.isfile(staged(path)) and sha256(staged(path)) == digest, f"the manifest's digest of {path}")
        check(os.stat(staged(manifest_path)).st_mode & 0o022 == 0, "the manifest can be written by others")

        # The desktop: the menu entry, the icons in the hicolor theme, the command.
        entry = staged(os.path.join(prefix, "share", "applications", "vellumo.desktop"))
        if check(os.path.isfile(entry), "no menu entry"):
            validated = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            check(validated.returncode == 0 and validated.stdout.strip() == "",
                  f"desktop-file-validate: {validated.stdout}{validated.stderr}")
            with open(entry, encoding="utf-8") as file:
                keys = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
            check(keys.get("Exec") == app and keys.get("Name") == "Vellumo" and keys.get("Icon") == "vellumo",
                  f"the menu entry reads {keys}")
            check("AudioVideo" in keys.get("Categories", "").split(";"), "the menu entry is not in AudioVideo")
        for size in [16, 24, 32, 48, 64, 128, 256, 512]:
            icon = staged(os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", "vellumo.png"))
            check(os.path.isfile(icon) and png_size(icon) == (size, size), f"no {size}-pixel icon")
        command = staged(os.path.join(prefix, "bin", "vellumo"))
        check(os.path.islink(command) and os.readlink(command) == app, f"{command[len(stage):]} does not start {app}")

        # No program or library finds anything through the source or build folder.
        for folder, _, names in os.walk(stage):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not is_elf(path):
                    continue
                for entry_path in run_paths(path):
                    check(entry_path.startswith("$ORIGIN"), f"{path[len(stage):]} has the run path {entry_path}")
        libraries = subprocess.run(["ldd", staged(processor)], capture_output=True, text=True).stdout
        found = re.search(r"libonnxruntime\.so\.1 => (\S+)", libraries)
        check(found and found.group(1) == staged(os.path.join(runtime, "libonnxruntime.so.1")),
              f"the staged processor loads ONNX Runtime from {found.group(1) if found else 'nowhere'}")

        # The staged processor redacts the sample picture, as the app would start it.
        pictures = os.path.join(work, "pictures")
        os.makedirs(pictures)
        shutil.copy(os.path.join(source, "samples", "street.png"), pictures)
        environment = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        environment.update(VELLUMO_ENGINE_PATH=os.path.dirname(os.path.dirname(staged(engine))),
                           VELLUMO_USER_DATA_DIR=os.path.join(work, "data"))
        request = json.dumps({"operation": "redact_image", "input_path": os.path.join(pictures, "street.png")})
        redacted = subprocess.run([staged(processor), "--request", "-"], input=request, capture_output=True, text=True,
                                  env=environment, cwd=work, timeout=300)
        results = [json.loads(line) for line in redacted.stdout.splitlines() if line.startswith("{")]
        check(redacted.returncode == 0 and results and results[-1].get("status") == "complete"
              and results[-1].get("regions_processed", 0) > 0,
              f"the staged processor: {redacted.stdout[-2000:]}{redacted.stderr[-2000:]}")
        check(os.path.isfile(os.path.join(pictures, "street_blurred.png")), "no redacted picture")
        # What it loaded (its models among them, each logged by path) came from the staged tree.
        check(source not in redacted.stderr and build not in redacted.stderr,
              f"the staged processor reached into the checkout: {redacted.stderr[-2000:]}")

        # The package: the app's version, the marker, and nothing others can write.
        packaged = subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                                   "-B", os.path.join(work, "package")], capture_output=True, text=True, timeout=600)
        if packaged.returncode != 0:
            raise SystemExit(f"cpack failed:\n{packaged.stdout}{packaged.stderr}")
        packages = os.path.join(work, "package")
        [deb] = [os.path.join(packages, name) for name in os.listdir(packages) if name.endswith(".deb")]
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version"], capture_output=True, text=True,
                                check=True).stdout
        check(fields == f"Package: vellumo\nVersion: {app_version(source)}\n", f"the package says {fields!r}")
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        entries = {line.split()[5].split(" -> ")[0]: line.split()[0] for line in listing.splitlines()}
        check(f".{marker}" in entries, f"the package has no {marker}")
        for path, mode in entries.items():
            check(mode[0] == "l" or (mode[5] != "w" and mode[8] != "w"), f"the package's {path} is {mode}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    return report()


if __name__ == "__main__":
    sys.exit(main())

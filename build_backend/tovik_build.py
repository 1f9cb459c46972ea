"""The in-tree build backend: drives the CMake build of the Python modules
and writes the wheel with the standard library alone.

The wheel holds what the build lays out under <build>/python: the package
`tovik` with its extension module and the stand-in `zarnel` packages.

Config settings (pip: --config-settings=KEY=VALUE):
  build-dir  a directory to build in and keep (default: a temporary one)
The environment variable TOVIK_WHEEL_BUILD_DIR does the same as build-dir.
CMAKE_BUILD_PARALLEL_LEVEL sets how many compiles run at once (default: the
CPUs this process may run on).
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "tovik"
VERSION = "0.1.0"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ["tovik_native", "zarnel_vector_module", "zarnel_morsel_module", "python_packages"]
PACKAGES = ["tovik", "zarnel"]


def _tag():
    abi = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return abi, abi, platform


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Columnar files for the zarnel compute engine\nRequires-Python: ==3.13.*\n" % (NAME, VERSION))


def _wheel_file():
    return ("Wheel-Version: 1.0\nGenerator: tovik_build\nRoot-Is-Purelib: false\nTag: %s-%s-%s\n" % _tag())


def _dist_info():
    return "%s-%s.dist-info" % (NAME, VERSION)


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(_metadata())
    with open(os.path.join(info, "WHEEL"), "w") as f:
        f.write(_wheel_file())
    return _dist_info()


def _usable_cpus():
    """The CPUs this process may run on (its affinity, as taskset or a
    container's cpuset leaves it), not every CPU of the machine."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _build(build_dir):
    # A build tree that is already configured (a developer's own, or the one
    # the tests run in) is built as it stands: configuring it again would
    # change its options under its owner.
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure = ["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DBUILD_TESTING=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, stdout=sys.stderr)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(_usable_cpus())
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", *TARGETS], check=True, stdout=sys.stderr)
    tree = os.path.join(build_dir, "python")
    if not os.path.isfile(os.path.join(tree, "tovik", "__init__.py")):
        raise RuntimeError("the build laid out no Python tree at %s (is CPython 3.13 with its headers present?)"
                           % tree)
    return tree


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(tree, wheel_directory):
    filename = "%s-%s-%s-%s-%s.whl" % ((NAME, VERSION) + _tag())
    path = os.path.join(wheel_directory, filename)
    records = []
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        def add(name, data):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(_record_line(name, data))

        for package in PACKAGES:
            root = os.path.join(tree, package)
            for directory, dirs, files in os.walk(root):
                dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                for file in sorted(files):
                    if not (file.endswith(".py") or file.endswith(".so")):
                        continue
                    full = os.path.join(directory, file)
                    with open(full, "rb") as f:
                        add(os.path.relpath(full, tree).replace(os.sep, "/"), f.read())
        info = _dist_info()
        add(info + "/METADATA", _metadata().encode())
        add(info + "/WHEEL", _wheel_file().encode())
        records.append(info + "/RECORD,,")
        wheel.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = config_settings or {}
    build_dir = settings.get("build-dir") or os.environ.get("TOVIK_WHEEL_BUILD_DIR")
    if build_dir:
        os.makedirs(build_dir, exist_ok=True)
        return _write_wheel(_build(os.path.abspath(build_dir)), wheel_directory)
    with tempfile.TemporaryDirectory(prefix="tovik-wheel-") as temp:
        return _write_wheel(_build(temp), wheel_directory)


def build_sdist(sdist_directory, config_settings=None):
    raise NotImplementedError("tovik is installed from its checkout: pip install .")

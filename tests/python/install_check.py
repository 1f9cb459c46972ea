"""`pip install .` into a fresh virtual environment of this interpreter,
without a package index, then `import tovik.tovik_native` from another
directory and write and read a batch there.

Usage: install_check.py SOURCE_DIR WORK_DIR [BUILD_TREE]
The wheel is built in BUILD_TREE when given (a configured tree, such as the
one the tests run in, so nothing is compiled twice), else in WORK_DIR, kept
between runs; the environment is made afresh each time.
"""
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = """
import os, sys
import tovik.tovik_native as t
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector
assert os.path.dirname(t.__file__).startswith(sys.prefix), t.__file__
m = Morsel(["a"], [Vector.from_pylist("INT64", [1, 2, None])])
back = t.read_morsel(t.write_morsel(m, codec="zstd", zstd_level=1), 0)
print(back.to_pydict())
"""


def main():
    source, work = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(work, exist_ok=True)
    env_dir = os.path.join(work, "venv")
    shutil.rmtree(env_dir, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", env_dir], check=True)
    python = os.path.join(env_dir, "bin", "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    tree = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(work, "wheel-build")
    env["TOVIK_WHEEL_BUILD_DIR"] = tree
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                    "--disable-pip-version-check", "-q", source], check=True, env=env)
    with tempfile.TemporaryDirectory() as elsewhere:
        out = subprocess.run([python, "-c", CHECK], check=True, env=env, cwd=elsewhere, capture_output=True,
                             text=True).stdout
    if out.strip() != "{'a': [1, 2, None]}":
        sys.exit("unexpected output: %r" % out)
    print("installed and imported:", out.strip())


if __name__ == "__main__":
    main()

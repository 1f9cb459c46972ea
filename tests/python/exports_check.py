"""Checks what the built extension modules export.

usage: exports_check.py SOURCE_DIR TOVIK_ARCHIVE ZARNEL_ARCHIVE TOVIK_NATIVE OTHER_MODULE...

The Python module exports its init function and the door: the names the two
libraries compile visible (their export macros) that are the format library's
interface (tovik::) or the compute library's unmangled functions (zarnel_,
wexlorn_, simd_). Each of those must be exported, and nothing else; each
exported name must be one the installed headers declare. Every other module
(the stand-in zarnel packages, the test probe) exports its init function
alone. The installed headers are laid out by the install's own script
(cmake/public_headers.cmake), run by CMAKE_COMMAND (default: cmake).
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

UNMANGLED_PREFIXES = ("zarnel_", "wexlorn_", "simd_")
SPECIAL_PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def demangled(names):
    names = sorted(names)
    out = run("c++filt", *names).splitlines() if names else []
    return dict(zip(names, out))


def exported(module):
    names = set()
    for line in run("nm", "-D", "--defined-only", str(module)).splitlines():
        fields = line.split()
        if fields:
            names.add(fields[-1].split("@")[0])
    return names


def visible_in(archive):
    """Defined global names the archive's objects mark with default visibility."""
    names = set()
    for line in run("readelf", "-sW", str(archive)).splitlines():
        fields = line.split()
        if len(fields) == 8 and fields[0].endswith(":") and fields[0][:-1].isdigit():
            _, _, _, _, bind, vis, ndx, name = fields
            if bind in ("GLOBAL", "WEAK", "UNIQUE") and vis == "DEFAULT" and ndx != "UND":
                names.add(name)
    return names


def tovik_name(text):
    """The C++ name without the typeinfo/vtable words, when it is tovik's."""
    for prefix in SPECIAL_PREFIXES:
        if text.startswith(prefix):
            text = text[len(prefix):]
            break
    return text if text.startswith("tovik::") else None


def installed_headers(source):
    """Path under the include directory -> text, of every header the install ships."""
    script = pathlib.Path(source, "cmake", "public_headers.cmake")
    with tempfile.TemporaryDirectory() as include:
        run(os.environ.get("CMAKE_COMMAND", "cmake"), f"-DTOVIK_SOURCE_DIR={source}",
            f"-DTOVIK_INCLUDE_DESTINATION={include}", "-P", str(script))
        root = pathlib.Path(include)
        return {p.relative_to(root).as_posix(): p.read_text() for p in sorted(root.rglob("*.h"))}


def init_name(module):
    return "PyInit_" + pathlib.Path(module).name.split(".")[0]


def main():
    source, tovik_archive, zarnel_archive, tovik_native, *others = sys.argv[1:]
    failures = []

    for module in others:
        extra = sorted(exported(module) - {init_name(module)})
        if extra:
            failures.append(f"{module} exports more than its init function: {extra[:20]}")

    visible = visible_in(tovik_archive) | visible_in(zarnel_archive)
    names = demangled(visible)
    door = {n for n in visible if n.startswith(UNMANGLED_PREFIXES) or tovik_name(names[n])}
    module_names = exported(tovik_native)
    init = init_name(tovik_native)
    if init not in module_names:
        failures.append(f"{tovik_native} does not export {init}")
    shown = demangled(module_names)
    extra = sorted(shown[n] for n in module_names - door - {init})
    if extra:
        failures.append(f"{tovik_native} exports {len(extra)} names beside the door: {extra[:20]}")
    missing = sorted(names[n] for n in door - module_names)
    if missing:
        failures.append(f"{tovik_native} leaves out {len(missing)} names of the door: {missing[:20]}")

    installed = installed_headers(source)

    # Each exported unmangled function is one an installed header declares,
    # so that a program built against the package can call it.
    every_header = "\n".join(installed.values())
    unmangled = sorted(n for n in module_names & door if n.startswith(UNMANGLED_PREFIXES))
    undeclared = [n for n in unmangled if not re.search(rf"\b{re.escape(n)}\s*\(", every_header)]
    if undeclared:
        failures.append(f"{tovik_native} exports {len(undeclared)} unmangled functions no installed header "
                        f"declares: {undeclared[:20]}")

    # Each exported tovik:: name is a class or function the installed headers
    # declare, never a room's (tovik::v3::...) or a class's private state.
    headers = "\n".join(text for path, text in installed.items() if path.startswith("tovik/"))
    declared = set(re.findall(r"\b(?:class|struct|enum class|enum)\s+(?:\w+\s+)?(\w+)\s*[{:;]", headers))
    declared |= set(re.findall(r"\b(\w+)\s*\(", headers))
    undeclared = []
    for n in sorted(module_names & door):
        name = tovik_name(shown[n])
        if name is None:
            continue
        first = re.match(r"tovik::(\w+)", name).group(1)
        if first not in declared or "::Impl" in name:
            undeclared.append(name)
    if undeclared:
        failures.append(f"{tovik_native} exports {len(undeclared)} tovik:: names no installed header declares: "
                        f"{undeclared[:20]}")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"{tovik_native}: {init} and {len(module_names & door)} names of the door; "
          f"{len(others)} other module(s): their init function alone")


if __name__ == "__main__":
    main()

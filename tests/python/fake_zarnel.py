"""Writes fake zarnel packages in pure Python, for the module's import checks.

Instance sizes come from __slots__ (16 bytes of object header, 8 per slot), the
method tables and functions are capsules made through ctypes. Every knob of
`write_packages` defaults to what a well-formed host provides.
"""
import os
import textwrap

MORSEL_TO_CXX = ("std::shared_ptr<CxxMorsel>  "
                 "(struct __pyx_obj_6zarnel_7morsels_6morsel_Morsel *)")
CXX_TO_MORSEL = ("struct __pyx_obj_6zarnel_7morsels_6morsel_Morsel *"
                 "(std::shared_ptr<CxxMorsel> )")

_CAPSULES = '''
import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_keep = []

def capsule(name=None):
    """A capsule around a dummy pointer; `name` None gives an unnamed one."""
    target = ctypes.create_string_buffer(8)
    raw = None if name is None else ctypes.create_string_buffer(name.encode())
    _keep.extend([target, raw])
    return _new(ctypes.addressof(target), None if raw is None else ctypes.addressof(raw), None)
'''


def _class(name, base, slots, vtable):
    lines = [f"class {name}({base}):", f"    __slots__ = {tuple(f's{i}' for i in range(slots))!r}"]
    if vtable == "capsule":
        lines.append("    __pyx_vtable__ = capsule()")
    elif vtable == "int":
        lines.append("    __pyx_vtable__ = 7")
    return "\n".join(lines) + "\n"


def write_packages(root, *, vector_slots=3, vector_base="object", vector_vtable="capsule",
                   vector_is_type=True, morsel_slots=8, morsel_vtable="capsule",
                   capi=None, with_morsel_module=True):
    """Writes zarnel/, zarnel/vectors/vector.py and zarnel/morsels/morsel.py under root.

    capi maps function name to capsule name (None: the right names); a value
    of "not a capsule" stores an int instead.
    """
    if capi is None:
        capi = {"morsel_to_cxx": MORSEL_TO_CXX, "cxx_to_morsel": CXX_TO_MORSEL}
    for d in ("zarnel", "zarnel/vectors", "zarnel/morsels"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, d, "__init__.py"), "w"):
            pass
    if vector_base == "object" and vector_slots == 0:
        vector_source = "class Vector:\n    __pyx_vtable__ = capsule()\n"
    else:
        slots = vector_slots if vector_base == "object" else 0
        vector_source = _class("Vector", vector_base, slots, vector_vtable)
    if not vector_is_type:
        vector_source = "Vector = 42\n"
    with open(os.path.join(root, "zarnel/vectors/vector.py"), "w") as f:
        f.write(_CAPSULES + vector_source)
    if with_morsel_module:
        write_morsel(root, morsel_slots=morsel_slots, morsel_vtable=morsel_vtable, capi=capi)


def write_morsel(root, *, morsel_slots=8, morsel_vtable="capsule", capi=None):
    if capi is None:
        capi = {"morsel_to_cxx": MORSEL_TO_CXX, "cxx_to_morsel": CXX_TO_MORSEL}
    entries = []
    for fn, name in capi.items():
        value = "7" if name == "not a capsule" else f"capsule({name!r})"
        entries.append(f"    {fn!r}: {value},")
    source = (_CAPSULES + _class("Morsel", "object", morsel_slots, morsel_vtable)
              + "__pyx_capi__ = {\n" + "\n".join(entries) + "\n}\n")
    with open(os.path.join(root, "zarnel/morsels/morsel.py"), "w") as f:
        f.write(textwrap.dedent(source))

// The class TovikWriter: one file of one or more row groups, built in the
// object's own buffer (finish() returns it, write_to() stores it) or streamed
// to a path with sections staged in a scratch file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovik_native {

// Readies the class (once per process) and binds it as the module attribute
// TovikWriter; its methods are bound later by the module body. Returns 0, or
// -1 with an exception set.
int add_writer_type(PyObject* module);

}  // namespace tovik_native

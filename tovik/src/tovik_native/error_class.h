// The class TovikError: an Exception whose __init__ is one of the module's
// own callables, so that it carries an introspectable signature.
#pragma once

#include <Python.h>

namespace tovik_native {

// The class TovikError, created as the module body would define it: single
// base Exception, the given __module__, qualified name "TovikError", its
// docstring and __init__(self, code, message). New reference, or null with an
// exception set.
PyObject* make_tovik_error_class(PyObject* module_name);

}  // namespace tovik_native

// The class TovikError. Its __init__ is one of the module's introspectable
// callables (callable.h), whose call boundary translates C++ exceptions
// through exceptions.h; making the class here, above both, keeps that the
// only direction between them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovik_native {

// The class TovikError, created as the module body would define it: single
// base Exception, the given __module__, qualified name "TovikError", its
// docstring and __init__(self, code, message), an introspectable callable of
// the module, and a __reduce__ that rebuilds an instance from its code and
// message, so that it pickles (and crosses a process pool). New reference,
// or null with an exception set.
PyObject* make_tovik_error_class(PyObject* module_name);

}  // namespace tovik_native

// How failures reach Python: _CODE_NAMES, the status check that every native
// call of the module passes its Status through (raising TovikError, whose
// class error_class.h makes), and the one translation of C++ exceptions into
// Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

#include "tovik/status.h"

namespace tovik_native {

// The module whose namespace the status check consults at the moment of a
// failure (borrowed; the module outlives every call). Null while no module is
// initialised.
void set_error_namespace(PyObject* module);

// A new dict of the status-code names, codes 1 to 11 in ascending order.
PyObject* make_code_names();

// Returns 0 for a Status of code 0. Otherwise raises TovikError(name, text),
// with TovikError and _CODE_NAMES looked up at this moment in the module's
// namespace, then among the builtins; the name is _CODE_NAMES.get(code,
// str(code)) and the text the message decoded as UTF-8 with replacement.
// Returns -1 with the exception set. Needs the interpreter lock.
int check_status(const tovik::Status& status);

// Raises TovikError(code_name, message) through the name looked up now, for
// the misuses the module detects itself. Always returns -1.
int raise_tovik_error(const char* code_name, PyObject* message);

// Sets the Python exception for a caught C++ exception (MemoryError,
// TypeError, ValueError, OSError, IndexError, OverflowError, ArithmeticError,
// RuntimeError, with what() as the message; RuntimeError "Unknown exception"
// for a non-standard one). A Python exception that is already set stands.
// Needs the interpreter lock.
void translate_exception(std::exception_ptr error);

// Adds a traceback entry naming "tovik.tovik_native.<function>", with the
// function's qualified name (or, for module initialisation, the text given
// whole when `whole` is set).
void add_traceback_entry(const char* function, bool whole = false);

// Runs `work` with the interpreter lock released. A C++ exception never
// crosses the release: it is caught, the lock is taken back, and it is raised
// as the Python exception of the table above. Returns 0, or -1 with the
// exception set.
template <class Work>
int run_released(Work&& work) {
  std::exception_ptr error;
  Py_BEGIN_ALLOW_THREADS try { std::forward<Work>(work)(); } catch (...) {
    error = std::current_exception();
  }
  Py_END_ALLOW_THREADS if (!error) return 0;
  translate_exception(error);
  return -1;
}

}  // namespace tovik_native

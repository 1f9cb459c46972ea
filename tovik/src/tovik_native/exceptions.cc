/*
 * Turns failures into Python exceptions: a non-zero tovik Status becomes a TovikError, a caught
 * C++ exception becomes a built-in Python exception, and a synthetic frame adds a traceback line
 * naming the native function. TovikError and _CODE_NAMES are looked up by name at raise time,
 * first in the namespace given to set_error_namespace and then among the builtins.
 * set_error_namespace must therefore run before the first failing status, and rebinding those
 * module globals changes what is raised. make_code_names builds the dict that is bound as
 * _CODE_NAMES.
 */
#include "tovik/src/tovik_native/exceptions.h"

#include <frameobject.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace tovik_native {
namespace {

// Null until set_error_namespace runs, and again after a failed initialisation clears it.
PyObject* error_module = nullptr;  // borrowed

// A module global, then a builtin, as name lookup in the module's code finds
// it. New reference, or null with NameError set.
PyObject* lookup_global(const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return nullptr;
  PyObject* value = nullptr;
  // With no module registered, the lookup goes straight to the builtins.
  if (error_module != nullptr) {
    // PyDict_GetItemRef returns -1 on error, 0 with value left null when the key is absent, and 1
    // with a new reference.
    if (PyDict_GetItemRef(PyModule_GetDict(error_module), key, &value) < 0) {
      Py_DECREF(key);
      return nullptr;
    }
  }
  if (value == nullptr) {
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), key, &value) < 0) {
      Py_DECREF(key);
      return nullptr;
    }
  }
  // A name missing in both places raises NameError the way the interpreter would, e.g. "name
  // 'TovikError' is not defined".
  if (value == nullptr) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  Py_DECREF(key);
  return value;
}

// Raises whatever the class call returns under that object's own type, and returns -1 in every
// case; if the constructor fails, its own exception is the one left set.
int raise_with(PyObject* cls, PyObject* code, PyObject* text) {
  PyObject* error = PyObject_CallFunctionObjArgs(cls, code, text, nullptr);
  if (error == nullptr) return -1;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  return -1;
}

}  // namespace

void set_error_namespace(PyObject* module) { error_module = module; }

PyObject* make_code_names() {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The codes run from 1 without a gap; the first without a name ends them.
  for (int32_t code = 1; tovik::status_code_name(code) != nullptr; ++code) {
    // Keys are Python ints and values interned strs, so lookups by status.code in check_status
    // match.
    PyObject* key = PyLong_FromLong(code);
    PyObject* value = key != nullptr ? PyUnicode_InternFromString(tovik::status_code_name(code)) : nullptr;
    int rc = value != nullptr ? PyDict_SetItem(d, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

int check_status(const tovik::Status& status) {
  // Code 0 means success, so nothing is looked up and no exception is set.
  if (status.code == 0) return 0;
  PyObject* cls = lookup_global("TovikError");
  if (cls == nullptr) return -1;
  PyObject* names = lookup_global("_CODE_NAMES");
  if (names == nullptr) {
    Py_DECREF(cls);
    return -1;
  }
  PyObject* code = PyLong_FromLong(status.code);
  // The fallback is the decimal text, so a code absent from _CODE_NAMES, such as 42, is raised
  // with code "42".
  PyObject* fallback = code != nullptr ? PyObject_Str(code) : nullptr;
  // Calls the mapping's get method, so _CODE_NAMES can be any object that has get(key, default).
  PyObject* name = fallback != nullptr ? PyObject_CallMethod(names, "get", "OO", code, fallback) : nullptr;
  Py_DECREF(names);
  Py_XDECREF(code);
  Py_XDECREF(fallback);
  if (name == nullptr) {
    Py_DECREF(cls);
    return -1;
  }
  // With "replace", invalid UTF-8 bytes become U+FFFD instead of failing the raise.
  PyObject* text =
      status.message.empty()
          ? PyUnicode_FromStringAndSize("", 0)
          : PyUnicode_DecodeUTF8(status.message.data(), static_cast<Py_ssize_t>(status.message.size()), "replace");
  int rc = text != nullptr ? raise_with(cls, name, text) : -1;
  Py_DECREF(cls);
  Py_DECREF(name);
  Py_XDECREF(text);
  return rc;
}

int raise_tovik_error(const char* code_name, PyObject* message) {
  PyObject* cls = lookup_global("TovikError");
  if (cls == nullptr) return -1;
  PyObject* code = PyUnicode_InternFromString(code_name);
  // If interning fails, its MemoryError stays set and -1 is still returned.
  if (code != nullptr) raise_with(cls, code, message);
  Py_XDECREF(code);
  Py_DECREF(cls);
  return -1;
}

void translate_exception(std::exception_ptr error) {
  if (PyErr_Occurred()) return;  // the Python exception that is already set stands
  try {
    // The derived standard exceptions precede std::exception, which catches the remaining standard
    // ones; catch (...) covers anything else.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

void add_traceback_entry(const char* function, bool whole) {
  // The pending exception is taken out first so the calls that build the frame run with no error
  // set; any error they raise is cleared and the original restored, so a failure here only loses
  // the traceback line.
  PyObject* exc = PyErr_GetRaisedException();
  // Function "read_metadata" gives "tovik.tovik_native.read_metadata"; with whole set the text is
  // used as given, e.g. "init tovik.tovik_native".
  PyObject* name = whole ? PyUnicode_FromString(function) : PyUnicode_FromFormat("tovik.tovik_native.%s", function);
  PyObject* globals = PyDict_New();
  PyCodeObject* code = nullptr;
  // The code object's file name is "tovik_native.cc", its line is 0, and its name is the text
  // built above; PyUnicode_AsUTF8 points into name, which lives until the end.
  if (name != nullptr) code = PyCode_NewEmpty("tovik_native.cc", PyUnicode_AsUTF8(name), 0);
  PyFrameObject* frame =
      code != nullptr && globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  // PyTraceBack_Here adds the frame to the traceback of the exception restored just above.
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(reinterpret_cast<PyObject*>(code));
  Py_XDECREF(globals);
  Py_XDECREF(name);
}

}  // namespace tovik_native

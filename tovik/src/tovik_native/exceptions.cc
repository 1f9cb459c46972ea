#include "tovik/src/tovik_native/exceptions.h"

#include <frameobject.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "tovik/src/tovik_native/callable.h"

namespace tovik_native {
namespace {

PyObject* error_module = nullptr;  // borrowed

// A module global, then a builtin, as name lookup in the module's code finds
// it. New reference, or null with NameError set.
PyObject* lookup_global(const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return nullptr;
  PyObject* value = nullptr;
  if (error_module != nullptr) {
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
  if (value == nullptr) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  Py_DECREF(key);
  return value;
}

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
  if (status.code == 0) return 0;
  PyObject* cls = lookup_global("TovikError");
  if (cls == nullptr) return -1;
  PyObject* names = lookup_global("_CODE_NAMES");
  if (names == nullptr) {
    Py_DECREF(cls);
    return -1;
  }
  PyObject* code = PyLong_FromLong(status.code);
  PyObject* fallback = code != nullptr ? PyObject_Str(code) : nullptr;
  PyObject* name = fallback != nullptr ? PyObject_CallMethod(names, "get", "OO", code, fallback) : nullptr;
  Py_DECREF(names);
  Py_XDECREF(code);
  Py_XDECREF(fallback);
  if (name == nullptr) {
    Py_DECREF(cls);
    return -1;
  }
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
  if (code != nullptr) raise_with(cls, code, message);
  Py_XDECREF(code);
  Py_DECREF(cls);
  return -1;
}

void translate_exception(std::exception_ptr error) {
  if (PyErr_Occurred()) return;  // the Python exception that is already set stands
  try {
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
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* name = whole ? PyUnicode_FromString(function) : PyUnicode_FromFormat("tovik.tovik_native.%s", function);
  PyObject* globals = PyDict_New();
  PyCodeObject* code = nullptr;
  if (name != nullptr) code = PyCode_NewEmpty("tovik_native.cc", PyUnicode_AsUTF8(name), 0);
  PyFrameObject* frame =
      code != nullptr && globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(reinterpret_cast<PyObject*>(code));
  Py_XDECREF(globals);
  Py_XDECREF(name);
}

// ---------------------------------------------------------------------------
// TovikError
namespace {

PyObject* tovik_error_class = nullptr;  // the class __init__'s super() starts from

// TovikError.__init__(self, code, message)
PyObject* tovik_error_init(PyObject* const* args) {
  PyObject *self = args[0], *code = args[1], *message = args[2];
  if (PyObject_SetAttrString(self, "code", code) < 0) return nullptr;
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (empty == nullptr) return nullptr;
  PyObject* code_text = PyObject_Format(code, empty);
  PyObject* message_text = code_text != nullptr ? PyObject_Format(message, empty) : nullptr;
  Py_DECREF(empty);
  PyObject* text = nullptr;
  if (message_text != nullptr) {
    PyObject* head = PyUnicode_FromFormat("%U: ", code_text);
    if (head != nullptr) text = PyUnicode_Concat(head, message_text);
    Py_XDECREF(head);
  }
  Py_XDECREF(code_text);
  Py_XDECREF(message_text);
  if (text == nullptr) return nullptr;
  PyObject* result = nullptr;
  PyObject* super =
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), tovik_error_class, self, nullptr);
  if (super != nullptr) {
    PyObject* init = PyObject_GetAttrString(super, "__init__");
    if (init != nullptr) result = PyObject_CallOneArg(init, text);
    Py_XDECREF(init);
    Py_DECREF(super);
  }
  Py_DECREF(text);
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  Py_RETURN_NONE;
}

constexpr Param kInitParams[] = {{"self"}, {"code"}, {"message"}};
constexpr FunctionSpec kInitSpec = {"__init__", "TovikError.__init__", nullptr, kInitParams, 3, tovik_error_init};

}  // namespace

PyObject* make_tovik_error_class(PyObject* module_name) {
  if (ready_function_type() < 0) return nullptr;
  PyObject* init = new_function(kInitSpec, module_name);
  if (init == nullptr) return nullptr;
  PyObject* cls = nullptr;
  PyObject* body =
      Py_BuildValue("{s:O,s:s,s:s,s:O}", "__module__", module_name, "__qualname__", "TovikError", "__doc__",
                    "A tovik read or write failed. `code` is the Status code name.", "__init__", init);
  Py_DECREF(init);
  if (body != nullptr) {
    cls =
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "TovikError", PyExc_Exception, body);
    Py_DECREF(body);
  }
  if (cls != nullptr) Py_XSETREF(tovik_error_class, Py_NewRef(cls));
  return cls;
}

}  // namespace tovik_native

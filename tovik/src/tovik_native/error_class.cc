#include "tovik/src/tovik_native/error_class.h"

#include "tovik/src/tovik_native/callable.h"

namespace tovik_native {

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

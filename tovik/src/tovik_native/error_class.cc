/*
 * Builds the TovikError exception class at runtime by calling type() with Exception as its only
 * base and a body holding two native callables, __init__ and __reduce__. __init__ stores the code
 * as an attribute and passes the single text "<code>: <message>" to Exception. __reduce__ splits
 * that text back into code and message, so unpickling calls __init__ again. The class made is also
 * kept in a file-level pointer that __init__ hands to super(), so make_tovik_error_class must run
 * before any instance is constructed.
 */
#include "tovik/src/tovik_native/error_class.h"

#include "tovik/src/tovik_native/callable.h"

namespace tovik_native {

namespace {

PyObject* tovik_error_class = nullptr;  // the class __init__'s super() starts from

// TovikError.__init__(self, code, message)
PyObject* tovik_error_init(PyObject* const* args) {
  // Arguments arrive positionally in the order of kInitParams and are borrowed.
  PyObject *self = args[0], *code = args[1], *message = args[2];
  if (PyObject_SetAttrString(self, "code", code) < 0) return nullptr;
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (empty == nullptr) return nullptr;
  // Formatting with an empty spec is format(x, ""), which for plain objects equals str(x); code
  // "IO" and message "disk full" give the text "IO: disk full".
  PyObject* code_text = PyObject_Format(code, empty);
  // The message is formatted only if the code was; a failure leaves both null, text stays null,
  // and the function returns null with the first error set.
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
  // An explicit two-argument super(TovikError, self), because a native function has no __class__
  // cell; for a subclass instance the MRO still leads to Exception.__init__.
  PyObject* super =
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), tovik_error_class, self, nullptr);
  if (super != nullptr) {
    PyObject* init = PyObject_GetAttrString(super, "__init__");
    // Exception.__init__ gets only the combined text, so args becomes a one-element tuple and
    // str(error) is that text.
    if (init != nullptr) result = PyObject_CallOneArg(init, text);
    Py_XDECREF(init);
    Py_DECREF(super);
  }
  Py_DECREF(text);
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  Py_RETURN_NONE;
}

// TovikError.__reduce__(self): (class, (code, message), state), so that
// pickle, copy and process pools rebuild the error through __init__. The
// message is the text after the "<code>: " that __init__ put before it; the
// state is the instance's attributes (code, notes, a subclass's fields).
// Args that no longer hold that one text (reassigned, or a code changed
// since) travel in the state as well, so they come back as they were.
PyObject* tovik_error_reduce(PyObject* const* args) {
  PyObject* self = args[0];
  // Each step runs only if the one before produced a value; after a failure every later pointer
  // stays null, result is null, and the shared release block below frees whatever was made.
  PyObject* code = PyObject_GetAttrString(self, "code");
  PyObject* given = code != nullptr ? PyObject_GetAttrString(self, "args") : nullptr;
  PyObject* empty = given != nullptr ? PyUnicode_FromStringAndSize("", 0) : nullptr;
  PyObject* code_text = empty != nullptr ? PyObject_Format(code, empty) : nullptr;
  PyObject* head = code_text != nullptr ? PyUnicode_FromFormat("%U: ", code_text) : nullptr;
  // The instance dict is copied so that adding "args" below leaves the live instance unchanged.
  PyObject* dict = head != nullptr ? PyObject_GenericGetDict(self, nullptr) : nullptr;
  PyObject* state = dict != nullptr ? PyDict_Copy(dict) : nullptr;
  PyObject* message = nullptr;
  if (state != nullptr) {
    // Only an args tuple of exactly one str is parsed; anything else counts as lacking the prefix.
    PyObject* text = PyTuple_Check(given) && PyTuple_GET_SIZE(given) == 1 ? PyTuple_GET_ITEM(given, 0) : nullptr;
    const Py_ssize_t head_length = PyUnicode_GET_LENGTH(head);
    const Py_ssize_t starts =
        text != nullptr && PyUnicode_Check(text) ? PyUnicode_Tailmatch(text, head, 0, PY_SSIZE_T_MAX, -1) : 0;
    if (starts == 1) {
      // Code "IO" with args ("IO: disk full",) gives head "IO: " of length 4 and message "disk
      // full".
      message = PyUnicode_Substring(text, head_length, PyUnicode_GET_LENGTH(text));
    } else if (starts == 0) {
      // Without the prefix, __init__ is rebuilt with an empty message; BaseException's
      // __setstate__ then sets each state key as an attribute, so the saved args replace the ones
      // __init__ made.
      message = Py_NewRef(empty);
      if (PyDict_SetItemString(state, "args", given) < 0) Py_CLEAR(message);
    }
  }
  // Py_TYPE(self) rather than the stored class keeps a subclass's type in the rebuilt object.
  PyObject* result = message != nullptr ? Py_BuildValue("(O(OO)O)", Py_TYPE(self), code, message, state) : nullptr;
  Py_XDECREF(message);
  Py_XDECREF(state);
  Py_XDECREF(dict);
  Py_XDECREF(head);
  Py_XDECREF(code_text);
  Py_XDECREF(empty);
  Py_XDECREF(given);
  Py_XDECREF(code);
  return result;
}

constexpr Param kInitParams[] = {{"self"}, {"code"}, {"message"}};
constexpr FunctionSpec kInitSpec = {"__init__", "TovikError.__init__", nullptr, kInitParams, 3, tovik_error_init};
constexpr Param kReduceParams[] = {{"self"}};
constexpr FunctionSpec kReduceSpec = {
    "__reduce__", "TovikError.__reduce__", nullptr, kReduceParams, 1, tovik_error_reduce, true};

}  // namespace

PyObject* make_tovik_error_class(PyObject* module_name) {
  // The native function type must be ready before new_function makes its instances.
  if (ready_function_type() < 0) return nullptr;
  PyObject* init = new_function(kInitSpec, module_name);
  PyObject* reduce = init != nullptr ? new_function(kReduceSpec, module_name) : nullptr;
  PyObject* cls = nullptr;
  PyObject* body = reduce != nullptr
                       ? Py_BuildValue("{s:O,s:s,s:s,s:O,s:O}", "__module__", module_name, "__qualname__", "TovikError",
                                       "__doc__", "A tovik read or write failed. `code` is the Status code name.",
                                       "__init__", init, "__reduce__", reduce)
                       : nullptr;
  // The body dict holds its own references, so the locals are released whether or not it was
  // built.
  Py_XDECREF(init);
  Py_XDECREF(reduce);
  if (body != nullptr) {
    cls =
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "TovikError", PyExc_Exception, body);
    Py_DECREF(body);
  }
  // Py_XSETREF releases any class kept from an earlier call, so __init__'s super() refers to the
  // class made last.
  if (cls != nullptr) Py_XSETREF(tovik_error_class, Py_NewRef(cls));
  return cls;
}

}  // namespace tovik_native

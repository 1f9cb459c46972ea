/*
 * Imports and checks the zarnel Vector and Morsel types, their method tables and two conversion
 * functions, keeping them in one file-local record. import_zarnel_api fills a local record step by
 * step and copies it over the shared one only after every check passes, so a failure leaves the
 * previous record in place. zarnel_api and check_morsel_argument read that record. batch_of calls
 * its conversion function directly, so it must come after a successful import and a passed
 * check_morsel_argument.
 */
#include "tovik/src/tovik_native/zarnel_api.h"

namespace tovik_native {
namespace {

// After a successful import this holds one reference to each of the two types. The vtable and
// function pointers are raw pointers and own no reference.
ZarnelApi api;

// The type `cls` of `module_name`, checked against the instance size the
// module was built for: smaller fails, larger only warns. A variable-size
// type counts one item (at least 8 bytes) towards its size.
PyTypeObject* import_type(PyObject* module, const char* module_name, const char* cls, size_t expected) {
  // New reference, handed to the caller on success and released on every failure path below.
  PyObject* obj = PyObject_GetAttrString(module, cls);
  if (obj == nullptr) return nullptr;
  if (!PyType_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, cls);
    Py_DECREF(obj);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(obj);
  Py_ssize_t size = type->tp_basicsize;
  // Worked example: basicsize 32 with itemsize 4 gives 32 + 8 = 40, and itemsize 16 gives 48. A
  // fixed-size type counts only its basicsize.
  if (type->tp_itemsize != 0) size += type->tp_itemsize < 8 ? 8 : type->tp_itemsize;
  if (static_cast<size_t>(size) < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got "
                 "%zd from PyObject",
                 module_name, cls, static_cast<Py_ssize_t>(expected), size);
    Py_DECREF(obj);
    return nullptr;
  }
  // Only tp_basicsize is compared here, so the item allowance above affects the failure test but
  // not the warning. If the warnings filter turns the warning into an error, PyErr_WarnFormat
  // returns below 0 and the import fails.
  if (static_cast<size_t>(type->tp_basicsize) > expected &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                       "got %zd from PyObject",
                       module_name, cls, static_cast<Py_ssize_t>(expected), type->tp_basicsize) < 0) {
    Py_DECREF(obj);
    return nullptr;
  }
  return type;
}

// The `__pyx_vtable__` capsule of the type's own dictionary.
void* import_vtable(PyTypeObject* type) {
  // PyType_GetDict returns a new reference, which is released once the capsule has been fetched.
  PyObject* dict = PyType_GetDict(type);
  if (dict == nullptr) return nullptr;
  PyObject* key = PyUnicode_FromString(zarnel::capi::kVtable);
  PyObject* capsule = key != nullptr ? PyObject_GetItem(dict, key) : nullptr;  // KeyError when absent
  Py_XDECREF(key);
  Py_DECREF(dict);
  if (capsule == nullptr) return nullptr;
  // A null name asks for a capsule created without a name. The check below turns a null result
  // that arrives with no exception into a RuntimeError.
  void* table = PyCapsule_GetPointer(capsule, nullptr);
  Py_DECREF(capsule);
  if (table == nullptr && !PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  return table;
}

// One function of the capsule table, whose capsule must carry exactly the
// expected signature as its name.
void* import_function(PyObject* table, const char* module_name, const char* function, const char* signature) {
  PyObject* capsule = nullptr;
  if (PyDict_Check(table)) {
    // Returns 0 and leaves capsule null when the key is absent, so absence reaches the ImportError
    // below instead of raising here.
    if (PyDict_GetItemStringRef(table, function, &capsule) < 0) return nullptr;
  } else {
    capsule = PyMapping_GetItemString(table, function);
    if (capsule == nullptr) {
      // Only KeyError means absent; any other lookup error is passed on unchanged.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (capsule == nullptr) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name, function);
    return nullptr;
  }
  // PyCapsule_IsValid sets no exception. The name must equal the signature string exactly, so a
  // capsule exported with a different C signature is refused.
  if (!PyCapsule_IsValid(capsule, signature)) {
    // The found name is read before PyErr_Clear, so any error from PyCapsule_GetName is dropped
    // and the TypeError below is the only exception left.
    const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 module_name, function, signature, found != nullptr ? found : "(not a named capsule)");
    Py_DECREF(capsule);
    return nullptr;
  }
  void* fn = PyCapsule_GetPointer(capsule, signature);
  Py_DECREF(capsule);
  return fn;
}

}  // namespace

int import_zarnel_api() {
  using namespace zarnel::capi;
  ZarnelApi found;
  // Steps run in this order: Vector, its vtable, the morsel module, Morsel, its vtable, the
  // capsule table, then each function. The exception returned is that of the first step that
  // fails.
  PyObject* vectors = PyImport_ImportModule(kVectorModule);
  if (vectors == nullptr) return -1;
  found.vector_type = import_type(vectors, kVectorModule, "Vector", kVectorInstanceSize);
  // The module is released at once, because the type reference returned by import_type is all that
  // is kept.
  Py_DECREF(vectors);
  if (found.vector_type == nullptr) return -1;
  PyObject* morsels = nullptr;
  PyObject* table = nullptr;
  // Releases every reference taken so far. Py_XDECREF skips the fields that are still null, so
  // this one lambda serves every failure point.
  auto fail = [&]() {
    Py_XDECREF(found.vector_type);
    Py_XDECREF(found.morsel_type);
    Py_XDECREF(morsels);
    Py_XDECREF(table);
    return -1;
  };
  if ((found.vector_vtable = import_vtable(found.vector_type)) == nullptr) return fail();
  if ((morsels = PyImport_ImportModule(kMorselModule)) == nullptr) return fail();
  found.morsel_type = import_type(morsels, kMorselModule, "Morsel", kMorselInstanceSize);
  if (found.morsel_type == nullptr) return fail();
  if ((found.morsel_vtable = import_vtable(found.morsel_type)) == nullptr) return fail();
  if ((table = PyObject_GetAttrString(morsels, kCapiTable)) == nullptr) return fail();
  void* to_cxx = import_function(table, kMorselModule, kMorselToCxxName, kMorselToCxxSignature);
  if (to_cxx == nullptr) return fail();
  void* to_morsel = import_function(table, kMorselModule, kCxxToMorselName, kCxxToMorselSignature);
  if (to_morsel == nullptr) return fail();
  found.morsel_to_cxx = reinterpret_cast<MorselToCxxFn>(to_cxx);
  found.cxx_to_morsel = reinterpret_cast<CxxToMorselFn>(to_morsel);
  Py_DECREF(morsels);
  Py_DECREF(table);
  // Reached only when every step has passed. The previous record's type references are dropped
  // before the new record replaces it, so a second successful import swaps the record without
  // leaking.
  Py_XDECREF(api.vector_type);
  Py_XDECREF(api.morsel_type);
  api = found;
  return 0;
}

const ZarnelApi& zarnel_api() { return api; }

bool check_morsel_argument(PyObject* obj) {
  PyTypeObject* expected = api.morsel_type;
  // Subclass instances pass too, through PyObject_TypeCheck. Before a successful import expected
  // is null, so every object is refused and the message names Morsel as the expected type.
  if (expected != nullptr && PyObject_TypeCheck(obj, expected)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "morsel",
               expected != nullptr ? expected->tp_name : "Morsel", Py_TYPE(obj)->tp_name);
  return false;
}

std::shared_ptr<CxxMorsel> batch_of(PyObject* morsel) {
  // The error state is checked first, so an exception set by the conversion wins over whatever
  // pointer it returned.
  std::shared_ptr<CxxMorsel> batch = api.morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(morsel));
  if (PyErr_Occurred()) return nullptr;
  // A null batch with no exception set becomes SystemError, so a null return always comes with an
  // exception.
  if (batch == nullptr) PyErr_SetString(PyExc_SystemError, "morsel_to_cxx returned no batch");
  return batch;
}

}  // namespace tovik_native

// zarnel.vectors.vector: the stand-in's Vector type, one immutable column.

#include <new>
#include <stdexcept>

#include "host/src/objects.h"
#include "host/src/vector_values.h"

namespace zarnel_host {
namespace {

// Reads every row through column_to_pylist, passing the owner as well so ARRAY children and the
// logical type stay reachable. It is also the one entry of the method table that PyInit_vector
// publishes in a capsule.
PyObject* vector_to_pylist(VectorObject* self) {
  return column_to_pylist(self->column->vector, self->column->owner.get());
}

// Every Vector's vtab points at this single constant table. Its address is what PyInit_vector
// stores under zarnel::capi::kVtable in the type's dict.
const VectorMethods kVectorMethods = {vector_to_pylist};

extern PyTypeObject VectorType;

// Runs a constructor body; an allocation failure inside the C++ library
// becomes MemoryError instead of crossing into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) {
  // The body sets its own Python error whenever it returns null. Only C++ exceptions that escape
  // it are translated here: bad_alloc becomes MemoryError, and any other std::exception becomes
  // RuntimeError carrying its what() text.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// Wraps a finished owner: the column's view is the owner's, taken now that
// the owner is complete.
PyObject* wrap_owner(PyTypeObject* type, std::unique_ptr<VectorOwner> owner) {
  // A null owner means the builder has already set a Python error, so that error is passed through
  // unchanged.
  if (!owner) return nullptr;
  // The column field is raw storage until the placement new below constructs it. Both the success
  // path and the failure path construct it, so vector_dealloc can always destroy it.
  auto* self = reinterpret_cast<VectorObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->vtab = &kVectorMethods;
  try {
    auto column = std::make_shared<CxxColumn>();
    // The view is copied out of the owner before ownership moves. The column's view and the
    // owner's buffers therefore stay together for as long as the shared owner lives.
    column->vector = owner->vector;
    column->owner = std::shared_ptr<VectorOwner>(std::move(owner));
    new (&self->column) std::shared_ptr<const CxxColumn>(std::move(column));
  } catch (const std::bad_alloc&) {
    // A null shared_ptr is built in place so that Py_DECREF, which runs vector_dealloc, destroys a
    // valid object. The owner is freed either by the unique_ptr parameter or by the shared_ptr
    // constructor that failed.
    new (&self->column) std::shared_ptr<const CxxColumn>();
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

// The member is destroyed by hand because the instance memory is not a C++ object. The column, and
// the owner's buffers, are released when their last shared reference goes.
void vector_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<VectorObject*>(obj);
  self->column.~shared_ptr();
  Py_TYPE(obj)->tp_free(obj);
}

// The '$' in the format makes logical, child_type and child_logical keyword-only. All argument
// parsing happens outside guarded, so only the building step runs under the C++ exception guard.
PyObject* vector_from_pylist(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"type", "values", "logical", "child_type", "child_logical", nullptr};
  PyObject *type_obj, *values, *logical_obj = Py_None, *child_type_obj = Py_None, *child_logical_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:from_pylist", const_cast<char**>(kwlist), &type_obj, &values,
                                   &logical_obj, &child_type_obj, &child_logical_obj)) {
    return nullptr;
  }
  ZarnelType type;
  const LogicalType* logical = nullptr;
  ChildSpec child;
  if (!parse_type(type_obj, "type", &type) || !parse_logical(logical_obj, "logical", &logical)) return nullptr;
  if (child_type_obj != Py_None) {
    child.present = true;
    if (!parse_type(child_type_obj, "child_type", &child.type)) return nullptr;
  }
  if (!parse_logical(child_logical_obj, "child_logical", &child.logical)) return nullptr;
  // A child_logical given without child_type is rejected here, for example from_pylist("INT32",
  // [1], child_logical=(0, 0, 0, 0, 0, 1)).
  if (!child.present && child.logical != nullptr) {
    PyErr_SetString(PyExc_ValueError, "child_logical needs child_type");
    return nullptr;
  }
  return guarded(
      [&] { return wrap_owner(reinterpret_cast<PyTypeObject*>(cls), build_dense(type, logical, values, child)); });
}

// The "n" format reads length as Py_ssize_t. A negative or over-large length is not caught here;
// build_constant rejects it through check_rows.
PyObject* vector_constant(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"type", "value", "length", "logical", nullptr};
  PyObject *type_obj, *value, *logical_obj = Py_None;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn|$O:constant", const_cast<char**>(kwlist), &type_obj, &value,
                                   &length, &logical_obj)) {
    return nullptr;
  }
  ZarnelType type;
  const LogicalType* logical = nullptr;
  if (!parse_type(type_obj, "type", &type) || !parse_logical(logical_obj, "logical", &logical)) return nullptr;
  return guarded(
      [&] { return wrap_owner(reinterpret_cast<PyTypeObject*>(cls), build_constant(type, logical, value, length)); });
}

// When validity is left as None, no row bitmap is built, so every row is valid.
PyObject* vector_dictionary(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"type", "values", "codes", "validity", "logical", nullptr};
  PyObject *type_obj, *values, *codes, *validity = Py_None, *logical_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:dictionary", const_cast<char**>(kwlist), &type_obj, &values,
                                   &codes, &validity, &logical_obj)) {
    return nullptr;
  }
  ZarnelType type;
  const LogicalType* logical = nullptr;
  if (!parse_type(type_obj, "type", &type) || !parse_logical(logical_obj, "logical", &logical)) return nullptr;
  return guarded([&] {
    return wrap_owner(reinterpret_cast<PyTypeObject*>(cls), build_dictionary(type, logical, values, codes, validity));
  });
}

PyObject* vector_to_pylist_method(PyObject* self, PyObject*) {
  return vector_to_pylist(reinterpret_cast<VectorObject*>(self));
}

// The column is never null after construction, so the getters dereference it without a check.
const ZarnelVector& view_of(PyObject* self) { return reinterpret_cast<VectorObject*>(self)->column->vector; }

PyObject* get_type(PyObject* self, void*) { return PyLong_FromUnsignedLong(view_of(self).type); }
PyObject* get_length(PyObject* self, void*) { return PyLong_FromUnsignedLong(view_of(self).length); }
PyObject* get_data_length(PyObject* self, void*) { return PyLong_FromUnsignedLong(view_of(self).data_length); }
PyObject* get_flags(PyObject* self, void*) { return PyLong_FromUnsignedLong(view_of(self).flags); }
// A column without an owner, or an owner without a logical type, reports None.
PyObject* get_logical(PyObject* self, void*) {
  const VectorOwner* owner = reinterpret_cast<VectorObject*>(self)->column->owner.get();
  return logical_tuple(owner != nullptr ? owner->logical : nullptr);
}
// The tuple has one entry per logical row, and each entry is the physical index that row reads. A
// length of 0 gives an empty tuple.
PyObject* get_selection(PyObject* self, void*) {
  const ZarnelVector& v = view_of(self);
  PyObject* t = PyTuple_New(v.length);
  if (t == nullptr) return nullptr;
  for (uint32_t i = 0; i < v.length; ++i) {
    PyObject* x = PyLong_FromUnsignedLong(v.selection[i]);
    if (x == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, x);
  }
  return t;
}
PyObject* get_validity(PyObject* self, void*) {
  const ZarnelVector& v = view_of(self);
  if (v.validity == nullptr) Py_RETURN_NONE;
  // The bitmap takes (length + 7) / 8 bytes; for example, 10 rows give 2 bytes. Row i is bit i % 8
  // of byte i / 8.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.validity), (Py_ssize_t{v.length} + 7) / 8);
}

// A type number missing from the name table is shown as "?".
PyObject* vector_repr(PyObject* self) {
  const ZarnelVector& v = view_of(self);
  const char* name = type_name(v.type);
  return PyUnicode_FromFormat("<Vector %s length=%u data_length=%u>", name != nullptr ? name : "?", v.length,
                              v.data_length);
}

// METH_CLASS passes the class as the first argument. The double cast through void (*)() turns the
// three-argument functions into a PyCFunction. The "--" line in each docstring supplies the text
// signature.
PyMethodDef kVectorMethodDefs[] = {
    {"from_pylist", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_from_pylist)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_pylist(type, values, *, logical=None, child_type=None, child_logical=None)\n--\n\n"
     "A dense vector of the values (None for a null row)."},
    {"constant", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_constant)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "constant(type, value, length, *, logical=None)\n--\n\nOne value (None: null) repeated over length rows."},
    {"dictionary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_dictionary)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "dictionary(type, values, codes, *, validity=None, logical=None)\n--\n\n"
     "Row i reads values[codes[i]]; validity holds one truth value per row."},
    {"to_pylist", vector_to_pylist_method, METH_NOARGS, "to_pylist($self, /)\n--\n\nThe rows as a list."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute has a getter and no setter, which keeps the Vector read-only from Python.
PyGetSetDef kVectorGetSet[] = {
    {"type", get_type, nullptr, "The ZarnelType number.", nullptr},
    {"length", get_length, nullptr, "Logical rows.", nullptr},
    {"data_length", get_data_length, nullptr, "Physical values.", nullptr},
    {"flags", get_flags, nullptr, "The view's flags byte.", nullptr},
    {"logical", get_logical, nullptr, "(kind, unit, offset_minutes, precision, scale, dimension), or None.", nullptr},
    {"selection", get_selection, nullptr, "The physical index of every row.", nullptr},
    {"validity", get_validity, nullptr, "The validity bitmap as bytes, or None when every row is valid.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static type objects list only their leading fields; the rest are filled
// in before the type is readied.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject VectorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "zarnel.vectors.vector.Vector",  // tp_name
    sizeof(VectorObject),                                              // tp_basicsize
};
#pragma GCC diagnostic pop

// An m_size of -1 means the module keeps no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zarnel.vectors.vector",
    "Stand-in zarnel vectors: the Vector type.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zarnel_host

// The remaining slots are filled at run time before PyType_Ready, because the static initializer
// lists only the name and the size.
PyMODINIT_FUNC PyInit_vector() {
  using namespace zarnel_host;
  VectorType.tp_dealloc = vector_dealloc;
  VectorType.tp_repr = vector_repr;
  VectorType.tp_flags = Py_TPFLAGS_DEFAULT;
  VectorType.tp_doc = "An immutable column of a zarnel batch.";
  VectorType.tp_methods = kVectorMethodDefs;
  VectorType.tp_getset = kVectorGetSet;
  // tp_dict exists only after readying, so the capsule can be stored only after this call.
  if (PyType_Ready(&VectorType) < 0) return nullptr;
  PyObject* vtable = PyCapsule_New(const_cast<VectorMethods*>(&kVectorMethods), nullptr, nullptr);
  if (vtable == nullptr) return nullptr;
  int rc = PyDict_SetItemString(VectorType.tp_dict, zarnel::capi::kVtable, vtable);
  Py_DECREF(vtable);
  if (rc < 0) return nullptr;
  // The type dict was changed directly, so PyType_Modified is called to make the attribute cache
  // see the new entry.
  PyType_Modified(&VectorType);

  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // PyModule_AddObjectRef takes its own reference, so the static type object is not stolen.
  if (PyModule_AddObjectRef(module, "Vector", reinterpret_cast<PyObject*>(&VectorType)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

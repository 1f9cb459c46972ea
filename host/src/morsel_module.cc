// zarnel.morsels.morsel: the stand-in's Morsel type, a batch of named Vector
// columns, and the capsule table through which native modules convert
// between Morsels and CxxMorsels.

#include <new>
#include <stdexcept>
#include <string>

#include "host/src/objects.h"

namespace zarnel_host {
namespace {

// Declared ahead so morsel_to_cxx and cxx_to_morsel can name it; its slots are filled in by
// PyInit_morsel before PyType_Ready.
extern PyTypeObject MorselType;
// Both are set once by import_vector_type; new_vector and morsel_new's Vector check rely on that
// having succeeded.
PyTypeObject* vector_type = nullptr;         // zarnel.vectors.vector.Vector
const VectorMethods* vector_vtab = nullptr;  // its method table

// A name as Python sees it: str when it is UTF-8, else the bytes themselves.
PyObject* name_object(const std::string& name) {
  // A valid name such as "abc" becomes str; invalid UTF-8 clears the decode error and yields
  // bytes, and any other failure returns null with its error set.
  PyObject* s = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
  if (s != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
  PyErr_Clear();
  return PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// The inverse of name_object: str gives its UTF-8 encoding, or false with the error set when it
// cannot be encoded, and bytes are copied unchanged.
bool name_bytes(PyObject* obj, std::string* out) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return false;
    out->assign(s, static_cast<size_t>(n));
    return true;
  }
  if (PyBytes_Check(obj)) {
    out->assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  PyErr_Format(PyExc_TypeError, "a column name must be str or bytes, not %.200s", Py_TYPE(obj)->tp_name);
  return false;
}

// A new Vector holding one column of a batch.
PyObject* new_vector(const CxxColumn& column) {
  // tp_alloc returns zeroed raw memory, so the shared_ptr is built in place; make_shared may throw
  // std::bad_alloc, which the caller catches.
  auto* v = reinterpret_cast<VectorObject*>(vector_type->tp_alloc(vector_type, 0));
  if (v == nullptr) return nullptr;
  v->vtab = vector_vtab;
  new (&v->column) std::shared_ptr<const CxxColumn>(std::make_shared<CxxColumn>(column));
  return reinterpret_cast<PyObject*>(v);
}

// Fills a freshly allocated Morsel from name objects and Vector objects
// (both tuples, references stolen), checking every column's row count.
int fill_morsel(MorselObject* self, PyObject* names, PyObject* columns, uint32_t row_count) {
  // The tuples are stored before any check, so the Morsel owns them even when this fails and its
  // dealloc releases them.
  self->names = names;
  self->columns = columns;
  auto batch = std::make_shared<CxxMorsel>();
  const Py_ssize_t n = PyTuple_GET_SIZE(columns);
  batch->columns.reserve(static_cast<size_t>(n));
  batch->names.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string name;
    if (!name_bytes(PyTuple_GET_ITEM(names, i), &name)) return -1;
    // Every item is assumed to be a Vector already: morsel_new type-checks them and cxx_to_morsel
    // builds them with new_vector.
    const CxxColumn& column = *reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(columns, i))->column;
    // For example, columns of 3 and 4 rows under row_count 3 fail at column 1 with ValueError.
    if (column.vector.length != row_count) {
      PyErr_Format(PyExc_ValueError, "column %zd has %u rows, but the morsel has %u", i, column.vector.length,
                   row_count);
      return -1;
    }
    batch->columns.push_back(column);
    batch->names.push_back(std::move(name));
  }
  batch->row_count = row_count;
  // The batch is published only after every column has passed, so on failure self->batch stays
  // empty.
  self->batch = std::move(batch);
  return 0;
}

PyObject* alloc_morsel(PyTypeObject* type) {
  // The zeroed allocation leaves names, columns, dict and weakrefs null; the empty batch makes
  // morsel_dealloc's destructor call valid on every path, and vtab is left to the caller.
  auto* self = reinterpret_cast<MorselObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->vtab = nullptr;
  new (&self->batch) std::shared_ptr<const CxxMorsel>();
  return reinterpret_cast<PyObject*>(self);
}

// Copies the CxxMorsel value, so a native caller gets a mutable batch while the Morsel's own stays
// const; may throw std::bad_alloc.
std::shared_ptr<CxxMorsel> morsel_copy(MorselObject* self) { return std::make_shared<CxxMorsel>(*self->batch); }

// Installed as each Morsel's vtab and published through a capsule in the type's dict by
// PyInit_morsel.
const MorselMethods kMorselMethods = {morsel_copy};

PyObject* morsel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"names", "columns", "row_count", nullptr};
  PyObject *names_arg, *columns_arg, *row_count_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:Morsel", const_cast<char**>(kwlist), &names_arg, &columns_arg,
                                   &row_count_arg)) {
    return nullptr;
  }
  PyObject* given_names = PySequence_Tuple(names_arg);
  if (given_names == nullptr) return nullptr;
  PyObject* columns = PySequence_Tuple(columns_arg);
  const Py_ssize_t n = columns != nullptr ? PyTuple_GET_SIZE(columns) : 0;
  PyObject* names = columns != nullptr ? PyTuple_New(PyTuple_GET_SIZE(given_names)) : nullptr;
  // Releases whichever of the three tuples are still held; Py_XDECREF tolerates the ones cleared
  // or never made.
  auto fail = [&]() -> PyObject* {
    Py_XDECREF(given_names);
    Py_XDECREF(names);
    Py_XDECREF(columns);
    return nullptr;
  };
  // Null when columns could not become a tuple or PyTuple_New failed; either way an error is set
  // and fail releases what exists.
  if (names == nullptr) return fail();
  // The names tuple has one slot per given name, so two names for three columns raise "2 names for
  // 3 columns".
  if (PyTuple_GET_SIZE(names) != n) {
    PyErr_Format(PyExc_ValueError, "%zd names for %zd columns", PyTuple_GET_SIZE(names), n);
    return fail();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PyTuple_GET_ITEM(columns, i);
    if (!PyObject_TypeCheck(c, vector_type)) {
      PyErr_Format(PyExc_TypeError, "column %zd must be a zarnel Vector, not %.200s", i, Py_TYPE(c)->tp_name);
      return fail();
    }
    // Names are kept as str when they are UTF-8, so a batch that comes back
    // from native code compares equal to the one that went in.
    PyObject* name = PyTuple_GET_ITEM(given_names, i);
    // Bytes names pass through name_object, so b"id" is stored as "id" while a non-UTF-8 name
    // stays bytes.
    if (PyBytes_Check(name)) {
      std::string bytes(PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name)));
      PyObject* normal = name_object(bytes);
      if (normal == nullptr) return fail();
      PyTuple_SET_ITEM(names, i, normal);
    } else if (PyUnicode_Check(name)) {
      PyTuple_SET_ITEM(names, i, Py_NewRef(name));
    } else {
      PyErr_Format(PyExc_TypeError, "a column name must be str or bytes, not %.200s", Py_TYPE(name)->tp_name);
      return fail();
    }
  }
  Py_CLEAR(given_names);
  uint32_t row_count = 0;
  if (row_count_arg != Py_None) {
    if (!PyLong_Check(row_count_arg)) {
      PyErr_Format(PyExc_TypeError, "row_count must be int or None, not %.200s", Py_TYPE(row_count_arg)->tp_name);
      return fail();
    }
    unsigned long long x = PyLong_AsUnsignedLongLong(row_count_arg);
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail();
    // A negative int already raised OverflowError in the conversion; anything past uint32_t, such
    // as 4294967296, is refused here rather than wrapped to 0.
    if (x > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "row_count is above 4294967295");
      return fail();
    }
    row_count = static_cast<uint32_t>(x);
  } else if (n > 0) {
    // With row_count omitted it is the first column's length, which fill_morsel then requires of
    // every other column; with no columns it stays 0.
    row_count = reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(columns, 0))->column->vector.length;
  }
  PyObject* self = alloc_morsel(type);
  if (self == nullptr) {
    Py_DECREF(names);
    Py_DECREF(columns);
    return nullptr;
  }
  auto* m = reinterpret_cast<MorselObject*>(self);
  m->vtab = &kMorselMethods;
  int rc;
  try {
    // From here the Morsel owns names and columns, so on failure dropping self releases them
    // through morsel_dealloc.
    rc = fill_morsel(m, names, columns, row_count);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    rc = -1;
  }
  if (rc < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

int morsel_init(PyObject*, PyObject*, PyObject*) { return 0; }

// Visits the type as well, since instances of heap subclasses hold a reference to it.
int morsel_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<MorselObject*>(obj);
  Py_VISIT(self->names);
  Py_VISIT(self->columns);
  Py_VISIT(self->dict);
  Py_VISIT(Py_TYPE(obj));
  return 0;
}

// Only dict is cleared: names and columns stay set because the getters, repr and to_pydict use
// them without a null check.
int morsel_clear(PyObject* obj) {
  auto* self = reinterpret_cast<MorselObject*>(obj);
  Py_CLEAR(self->dict);
  return 0;
}

// Untracks first so the collector never traverses a half-torn object, runs the batch's destructor
// by hand since tp_free only releases memory, and drops a heap type's reference after tp_free.
void morsel_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<MorselObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  Py_CLEAR(self->names);
  Py_CLEAR(self->columns);
  Py_CLEAR(self->dict);
  self->batch.~shared_ptr();
  type->tp_free(obj);
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
}

// The getters rely on batch and the tuples being set, which holds for any Morsel returned by
// morsel_new or cxx_to_morsel, since both return one only after fill_morsel succeeds.
PyObject* get_names(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<MorselObject*>(self)->names); }
PyObject* get_columns(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<MorselObject*>(self)->columns); }
PyObject* get_row_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<MorselObject*>(self)->batch->row_count);
}

Py_ssize_t morsel_length(PyObject* self) { return reinterpret_cast<MorselObject*>(self)->batch->row_count; }

// Each column is converted by its Vector's to_pylist; when two columns share a name, the later one
// overwrites the earlier in the dict.
PyObject* morsel_to_pydict(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<MorselObject*>(obj);
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self->columns); ++i) {
    auto* v = reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(self->columns, i));
    PyObject* values = v->vtab->to_pylist(v);
    if (values == nullptr || PyDict_SetItem(d, PyTuple_GET_ITEM(self->names, i), values) < 0) {
      Py_XDECREF(values);
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(values);
  }
  return d;
}

PyObject* morsel_repr(PyObject* obj) {
  auto* self = reinterpret_cast<MorselObject*>(obj);
  return PyUnicode_FromFormat("<%s rows=%u columns=%R>", Py_TYPE(obj)->tp_name, self->batch->row_count, self->names);
}

// The capsule functions.

std::shared_ptr<CxxMorsel> morsel_to_cxx(ZarnelMorselObject* obj) {
  // Accepts subclasses too; the caller gets a copy, so changes to it never reach the Morsel, and
  // failure is a null result with a Python error set.
  auto* o = reinterpret_cast<PyObject*>(obj);
  if (o == nullptr || !PyObject_TypeCheck(o, &MorselType)) {
    PyErr_Format(PyExc_TypeError, "a zarnel Morsel is required, not %.200s", o ? Py_TYPE(o)->tp_name : "NULL");
    return nullptr;
  }
  try {
    return morsel_copy(reinterpret_cast<MorselObject*>(o));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

ZarnelMorselObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> batch) {
  // Every check runs before any Python object is built, so a rejected batch leaves nothing to
  // release.
  if (!batch) {
    PyErr_SetString(PyExc_ValueError, "cxx_to_morsel: no batch");
    return nullptr;
  }
  const size_t n = batch->columns.size();
  if (batch->names.size() != n) {
    PyErr_Format(PyExc_ValueError, "cxx_to_morsel: %zu names for %zu columns", batch->names.size(), n);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    const CxxColumn& c = batch->columns[i];
    // A column needs an owner, and a selection unless it has no rows.
    if (!c.owner || (c.vector.selection == nullptr && c.vector.length > 0)) {
      PyErr_Format(PyExc_ValueError, "cxx_to_morsel: column %zu has no owner or no selection", i);
      return nullptr;
    }
  }
  PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(n));
  PyObject* columns = PyTuple_New(static_cast<Py_ssize_t>(n));
  PyObject* self = nullptr;
  try {
    // std::bad_alloc becomes MemoryError unless an error is pending; the empty runtime_error only
    // unwinds to the cleanup once a Python call has set its error.
    if (names == nullptr || columns == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i) {
      PyObject* name = name_object(batch->names[i]);
      if (name == nullptr) throw std::runtime_error("");
      PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
      PyObject* column = new_vector(batch->columns[i]);
      if (column == nullptr) throw std::runtime_error("");
      PyTuple_SET_ITEM(columns, static_cast<Py_ssize_t>(i), column);
    }
    self = alloc_morsel(&MorselType);
    if (self == nullptr) throw std::runtime_error("");
    auto* m = reinterpret_cast<MorselObject*>(self);
    m->vtab = &kMorselMethods;
    // Ownership of both tuples passes to the Morsel here; nulling the locals keeps the cleanup
    // below from releasing them a second time.
    PyObject* stolen_names = names;
    PyObject* stolen_columns = columns;
    names = columns = nullptr;
    // A batch with columns takes its row count from its first column (the
    // reader leaves row_count 0 then); only a batch without columns says it.
    const uint32_t rows = n > 0 ? batch->columns[0].vector.length : batch->row_count;
    if (fill_morsel(m, stolen_names, stolen_columns, rows) < 0) throw std::runtime_error("");
    return reinterpret_cast<ZarnelMorselObject*>(self);
  } catch (const std::bad_alloc&) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
  } catch (const std::exception&) {
    // The Python error is already set.
  }
  // Partly filled tuples can be released, as tuple deallocation skips empty slots; self, if made,
  // releases whatever it already owns.
  Py_XDECREF(names);
  Py_XDECREF(columns);
  Py_XDECREF(self);
  return nullptr;
}

PyMethodDef kMorselMethodDefs[] = {
    {"to_pydict", morsel_to_pydict, METH_NOARGS, "to_pydict($self, /)\n--\n\nEvery column's rows, keyed by name."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kMorselGetSet[] = {
    {"names", get_names, nullptr, "Column names: str, or bytes for a name that is not UTF-8.", nullptr},
    {"columns", get_columns, nullptr, "The Vector of each column.", nullptr},
    {"row_count", get_row_count, nullptr, "Rows of every column.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods kMorselSequence = {morsel_length, nullptr, nullptr, nullptr, nullptr,
                                     nullptr,       nullptr, nullptr, nullptr, nullptr};

// Static type objects list only their leading fields; the rest are filled
// in before the type is readied.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MorselType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "zarnel.morsels.morsel.Morsel",  // tp_name
    sizeof(MorselObject),                                              // tp_basicsize
};
#pragma GCC diagnostic pop

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zarnel.morsels.morsel",
    "Stand-in zarnel morsels: the Morsel type and its capsules.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The capsule is named with the signature string, so a consumer must ask for that name to get the
// pointer; the dict keeps its own reference.
int add_capsule(PyObject* table, const char* name, void* fn, const char* signature) {
  PyObject* capsule = PyCapsule_New(fn, signature, nullptr);
  if (capsule == nullptr) return -1;
  int rc = PyDict_SetItemString(table, name, capsule);
  Py_DECREF(capsule);
  return rc;
}

// The size check matters because new_vector and fill_morsel read and write VectorObject fields
// directly in the imported type's instances.
bool import_vector_type() {
  PyObject* module = PyImport_ImportModule(zarnel::capi::kVectorModule);
  if (module == nullptr) return false;
  PyObject* type = PyObject_GetAttrString(module, "Vector");
  Py_DECREF(module);
  if (type == nullptr) return false;
  if (!PyType_Check(type) ||
      reinterpret_cast<PyTypeObject*>(type)->tp_basicsize != static_cast<Py_ssize_t>(sizeof(VectorObject))) {
    Py_DECREF(type);
    PyErr_SetString(PyExc_ImportError, "zarnel.vectors.vector.Vector is not the Vector this module was built with");
    return false;
  }
  // The borrowed entry stays alive because the type is kept; PyCapsule_GetPointer with a null name
  // accepts only an unnamed capsule.
  PyObject* vtable = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, zarnel::capi::kVtable);
  void* methods = vtable != nullptr ? PyCapsule_GetPointer(vtable, nullptr) : nullptr;
  if (methods == nullptr) {
    Py_DECREF(type);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "zarnel.vectors.vector.Vector has no method table");
    return false;
  }
  vector_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  vector_vtab = static_cast<const VectorMethods*>(methods);
  return true;
}

}  // namespace
}  // namespace zarnel_host

PyMODINIT_FUNC PyInit_morsel() {
  using namespace zarnel_host;
  if (vector_type == nullptr && !import_vector_type()) return nullptr;
  MorselType.tp_dealloc = morsel_dealloc;
  MorselType.tp_repr = morsel_repr;
  MorselType.tp_as_sequence = &kMorselSequence;
  // HAVE_GC goes with the traverse and clear slots; BASETYPE allows subclasses, which is why
  // morsel_dealloc drops a heap type's reference.
  MorselType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  MorselType.tp_doc = "Morsel(names, columns, row_count=None)\n--\n\nA batch of rows: named zarnel Vector columns.";
  MorselType.tp_traverse = morsel_traverse;
  MorselType.tp_clear = morsel_clear;
  MorselType.tp_methods = kMorselMethodDefs;
  MorselType.tp_getset = kMorselGetSet;
  MorselType.tp_dictoffset = offsetof(MorselObject, dict);
  MorselType.tp_weaklistoffset = offsetof(MorselObject, weakrefs);
  MorselType.tp_new = morsel_new;
  MorselType.tp_init = morsel_init;
  if (PyType_Ready(&MorselType) < 0) return nullptr;
  // The capsule in tp_dict lets native code find kMorselMethods; PyType_Modified follows because
  // tp_dict changed after PyType_Ready.
  PyObject* vtable = PyCapsule_New(const_cast<MorselMethods*>(&kMorselMethods), nullptr, nullptr);
  if (vtable == nullptr) return nullptr;
  int rc = PyDict_SetItemString(MorselType.tp_dict, zarnel::capi::kVtable, vtable);
  Py_DECREF(vtable);
  if (rc < 0) return nullptr;
  PyType_Modified(&MorselType);

  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject* table = PyDict_New();
  MorselToCxxFn to_cxx = morsel_to_cxx;
  CxxToMorselFn to_morsel = cxx_to_morsel;
  // The chain stops at the first failure; PyModule_AddObjectRef does not steal, so table is
  // released on both paths and lives on through the module.
  if (table == nullptr ||
      add_capsule(table, zarnel::capi::kMorselToCxxName, reinterpret_cast<void*>(to_cxx),
                  zarnel::capi::kMorselToCxxSignature) < 0 ||
      add_capsule(table, zarnel::capi::kCxxToMorselName, reinterpret_cast<void*>(to_morsel),
                  zarnel::capi::kCxxToMorselSignature) < 0 ||
      PyModule_AddObjectRef(module, zarnel::capi::kCapiTable, table) < 0 ||
      PyModule_AddObjectRef(module, "Morsel", reinterpret_cast<PyObject*>(&MorselType)) < 0) {
    Py_XDECREF(table);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(table);
  return module;
}

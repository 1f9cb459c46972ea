// tovik.tovik_native: module creation and initialisation.
//
// The module exists once per process: its state is process-wide, a second
// import in the same interpreter (after the module was removed from
// sys.modules) returns the same object, and another interpreter is refused.

#include <cstdint>

#include "tovik/src/tovik_native/callable.h"
#include "tovik/src/tovik_native/error_class.h"
#include "tovik/src/tovik_native/exceptions.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/writer_object.h"
#include "tovik/src/tovik_native/zarnel_api.h"

namespace tovik_native {
namespace {

constexpr char kFullName[] = "tovik.tovik_native";
// The module's docstring, set by the module body (the definition carries
// none).
constexpr char kModuleDoc[] =
    "Read and write tovik columnar files.\n\n"
    "Reads take a file's bytes (bytes, bytearray, memoryview, mmap), never a path:\n"
    "probe_version(head) and footer_extent(tail, file_bytes) locate a file's\n"
    "version and footer; read_metadata(file) parses the footer (schema, row\n"
    "groups, statistics); read_row_group_metadata(file, row_group) describes one\n"
    "row group's columns and their indexes; and\n"
    "read_morsel(file, row_group, columns=None) reads one row group as a Morsel.\n"
    "write_morsel(morsel, ...) writes one Morsel as a whole file, TovikWriter writes\n"
    "several row groups into bytes or to a path, and migrate(file, ...) rewrites a\n"
    "version-2 file as version 3. Every failure of the library raises TovikError,\n"
    "whose code names the kind.\n";
constexpr int kBuiltMajor = 3;
constexpr int kBuiltMinor = 13;

// What the module body binds after TovikError and _CODE_NAMES, in order: a
// module function (no owner), or a method set on the class that the module
// attribute `owner` names (a class that accepts new attributes). The list ends
// with a null spec.
struct BodyEntry {
  const FunctionSpec* spec;
  const char* owner;
};
const BodyEntry kModuleBody[] = {
    {&kProbeVersionSpec, nullptr},
    {&kFooterExtentSpec, nullptr},
    {&kReadMetadataSpec, nullptr},
    {&kReadRowGroupMetadataSpec, nullptr},
    {&kReadMorselSpec, nullptr},
    {&kAddRowGroupSpec, "TovikWriter"},
    {&kFinishSpec, "TovikWriter"},
    {&kWriteToSpec, "TovikWriter"},
    {&kWriteMorselSpec, nullptr},
    {&kMigrateSpec, nullptr},
    {nullptr, nullptr},
};

int bind_entry(PyObject* module, const BodyEntry& entry, PyObject* module_name) {
  PyObject* fn = new_function(*entry.spec, module_name);
  if (fn == nullptr) return -1;
  int rc;
  if (entry.owner == nullptr) {
    rc = PyModule_AddObjectRef(module, entry.spec->name, fn);
  } else {
    // The class is a native type, closed to attribute assignment: the
    // method goes straight into its dictionary.
    PyObject* cls = PyObject_GetAttrString(module, entry.owner);
    rc = -1;
    if (cls != nullptr && PyType_Check(cls)) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls);
      PyObject* dict = PyType_GetDict(type);
      if (dict != nullptr) rc = PyDict_SetItemString(dict, entry.spec->name, fn);
      Py_XDECREF(dict);
      if (rc == 0) PyType_Modified(type);
    } else if (cls != nullptr) {
      rc = PyObject_SetAttrString(cls, entry.spec->name, fn);
    }
    Py_XDECREF(cls);
  }
  Py_DECREF(fn);
  return rc;
}

PyObject* module_object = nullptr;  // set while initialised
int64_t first_interpreter = -1;     // never cleared

int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int rc = 0;
  if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
  Py_DECREF(value);
  return rc;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (first_interpreter == -1) {
    first_interpreter = id;
  } else if (id != first_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (module_object != nullptr) return Py_NewRef(module_object);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

int check_runtime_version() {
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == kBuiltMajor && minor == kBuiltMinor) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", kBuiltMajor,
                          kBuiltMinor, kFullName, "does not match", major, minor);
}

int add_to_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* existing = nullptr;
  if (PyDict_GetItemStringRef(modules, kFullName, &existing) < 0) return -1;
  if (existing != nullptr) {
    Py_DECREF(existing);
    return 0;
  }
  return PyDict_SetItemString(modules, kFullName, module);
}

// The module body: the error class, the code names, every function, then
// the docstring.
int run_module_body(PyObject* module) {
  PyObject* module_name = PyUnicode_InternFromString(kFullName);
  if (module_name == nullptr) return -1;
  int rc = -1;
  PyObject* error_class = make_tovik_error_class(module_name);
  if (error_class != nullptr && PyModule_AddObjectRef(module, "TovikError", error_class) == 0) {
    PyObject* names = make_code_names();
    rc = names != nullptr ? PyModule_AddObjectRef(module, "_CODE_NAMES", names) : -1;
    Py_XDECREF(names);
  }
  Py_XDECREF(error_class);
  for (const BodyEntry* e = kModuleBody; rc == 0 && e->spec != nullptr; ++e) rc = bind_entry(module, *e, module_name);
  Py_DECREF(module_name);
  if (rc == 0) rc = PyModule_SetDocString(module, kModuleDoc);
  return rc;
}

int module_exec(PyObject* module) {
  if (module_object != nullptr) {
    if (module_object == module) return 0;  // a reload changes nothing
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tovik_native' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  module_object = Py_NewRef(module);
  set_error_namespace(module);
  PyObject* builtins = PyImport_AddModuleRef("builtins");
  int rc = builtins != nullptr ? PyModule_AddObjectRef(module, "__builtins__", builtins) : -1;
  Py_XDECREF(builtins);
  if (rc == 0) rc = check_runtime_version();
  if (rc == 0) rc = ready_function_type();
  if (rc == 0) rc = add_to_sys_modules(module);
  if (rc == 0) rc = add_writer_type(module);
  if (rc == 0) rc = import_zarnel_api();
  if (rc == 0) rc = run_module_body(module);
  if (rc == 0) return 0;

  if (PyErr_Occurred()) {
    add_traceback_entry("init tovik.tovik_native", true);
  } else {
    PyErr_SetString(PyExc_ImportError, "init tovik.tovik_native");
  }
  set_error_namespace(nullptr);
  Py_CLEAR(module_object);
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tovik_native",  // m_name
    nullptr,         // m_doc
    0,               // m_size: all state is process-wide
    nullptr,         // m_methods: the module body adds every function
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tovik_native

PyMODINIT_FUNC PyInit_tovik_native() { return PyModuleDef_Init(&tovik_native::kModuleDef); }

/*
 * Defines one Python callable type whose instances wrap a static FunctionSpec, and binds call
 * arguments for it. ready_function_type must run before new_function, because the type slots are
 * only filled in there. new_function interns the names once and turns each spec default into a
 * Python object once. A call enters function_vectorcall, which binds positional and keyword
 * arguments into a fixed array of kMaxParams slots, fills the gaps with the stored defaults, calls
 * spec.impl and turns escaping C++ exceptions into Python errors. The getters report the same spec
 * and defaults to introspection, and the signature is built only when first asked for.
 */
#include "tovik/src/tovik_native/callable.h"

#include <cstring>

#include "tovik/src/tovik_native/exceptions.h"

namespace tovik_native {
namespace {

// The interpreter finds the vectorcall field through tp_vectorcall_offset. spec is borrowed, so
// the FunctionSpec must outlive every object made from it.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* name;                  // str
  PyObject* qualname;              // str
  PyObject* module;                // any object
  PyObject* doc;                   // str or None
  PyObject* param_names;           // tuple of interned str, parallel to spec->params
  // Slots at or past param_count stay null from the memset in new_function.
  PyObject* defaults[kMaxParams];  // null for a required parameter
  PyObject* signature;             // inspect.Signature, built on first request
};

// Returns a new reference, or null for kRequired (new_function never asks for that) or on a failed
// allocation. String defaults are interned like the parameter names.
PyObject* default_object(const Default& d) {
  switch (d.kind) {
    case Default::Kind::kRequired: return nullptr;
    case Default::Kind::kNone: Py_RETURN_NONE;
    case Default::Kind::kBool: return PyBool_FromLong(static_cast<long>(d.int_value));
    case Default::Kind::kInt: return PyLong_FromLongLong(d.int_value);
    case Default::Kind::kFloat: return PyFloat_FromDouble(d.float_value);
    case Default::Kind::kString: {
      PyObject* s = PyUnicode_FromString(d.string_value);
      if (s != nullptr) PyUnicode_InternInPlace(&s);
      return s;
    }
  }
  return nullptr;
}

// Counts the leading parameters before the first keyword-only one; for (a, b=1, *, c) it gives 2.
// This relies on the FunctionSpec ordering rule.
size_t positional_count(const FunctionSpec& spec) {
  size_t n = 0;
  while (n < spec.param_count && !spec.params[n].keyword_only) ++n;
  return n;
}

// Stops at the first default or the first keyword-only parameter; for (a, b=1, *, c) it gives 1.
// Required keyword-only parameters are never counted.
size_t required_count(const FunctionSpec& spec) {
  size_t n = 0;
  while (n < spec.param_count && !spec.params[n].keyword_only && spec.params[n].value.kind == Default::Kind::kRequired)
    ++n;
  return n;
}

// The wording of the argument-count error of compiled Python modules.
void raise_count_error(const FunctionObject* f, Py_ssize_t given) {
  // Example: a method with (self, x, y=0) called with 4 positionals gives min 2, max 3. After
  // dropping self these are 1, 2 and 3 given, which yields "takes at most 2 positional arguments
  // (3 given)".
  auto min = static_cast<Py_ssize_t>(required_count(*f->spec));
  auto max = static_cast<Py_ssize_t>(positional_count(*f->spec));
  if (f->spec->method) {
    if (given == 0) {
      PyErr_Format(PyExc_TypeError, "unbound method %.200s() needs an argument", f->spec->qualname);
      return;
    }
    --min;
    --max;
    --given;
  }
  const char* how = min == max ? "exactly" : given < min ? "at least" : "at most";
  // Below the minimum the message quotes min; otherwise it quotes max.
  const Py_ssize_t expected = given < min ? min : max;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->spec->name, how,
               expected, expected == 1 ? "" : "s", given);
}

// Returns the parameter index, -1 when the name is unknown, or -2 when a comparison raised.
Py_ssize_t find_param(const FunctionObject* f, PyObject* key) {
  const Py_ssize_t n = PyTuple_GET_SIZE(f->param_names);
  // Names from call sites are usually interned too, so a pointer match settles most lookups
  // without comparing text.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyTuple_GET_ITEM(f->param_names, i) == key) return i;  // interned: the common case
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->param_names, i), key);
    // PyUnicode_Compare returns -1 for both "less than" and an error, so only a pending exception
    // means failure.
    if (eq == -1 && PyErr_Occurred()) return -2;
    if (eq == 0) return i;
  }
  return -1;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const FunctionSpec& spec = *f->spec;
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  const auto positional = static_cast<Py_ssize_t>(positional_count(spec));
  // Surplus positionals are refused before any binding, since keyword-only parameters can never
  // take a positional value.
  if (given > positional) {
    raise_count_error(f, given);
    return nullptr;
  }
  // A null slot means unbound. This is how a keyword naming a slot already filled by a positional,
  // or by an earlier keyword, is caught as a duplicate.
  PyObject* bound[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < given; ++i) bound[i] = args[i];
  const Py_ssize_t kw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < kw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = find_param(f, key);
    if (i == -2) return nullptr;
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", spec.name, key);
      return nullptr;
    }
    if (bound[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", spec.name, key);
      return nullptr;
    }
    // Vectorcall places the keyword values right after the positional ones, in kwnames order.
    bound[i] = args[given + k];
  }
  for (size_t i = 0; i < spec.param_count; ++i) {
    if (bound[i] != nullptr) continue;
    if (f->defaults[i] == nullptr) {
      raise_count_error(f, given);
      return nullptr;
    }
    // These are borrowed from f, which the caller keeps alive for the duration of the call.
    bound[i] = f->defaults[i];
  }
  PyObject* result = nullptr;
  // No C++ exception may cross into the interpreter, so every one is translated here.
  try {
    result = spec.impl(bound);
  } catch (...) {
    translate_exception(std::current_exception());
    result = nullptr;
  }
  if (result == nullptr) {
    // A null result with no exception set would corrupt the interpreter's error state, so a
    // SystemError stands in for the missing one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // Failures from impl or the binding above gain a frame named by the qualified name; binding
    // errors return earlier and get none.
    add_traceback_entry(spec.qualname);
  }
  return result;
}

// Callers going through tp_call with a tuple and a dict are converted to the vectorcall path, so
// both routes bind arguments identically.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(callable, args, kwargs);
}

void function_dealloc(PyObject* obj) {
  auto* f = reinterpret_cast<FunctionObject*>(obj);
  Py_XDECREF(f->name);
  Py_XDECREF(f->qualname);
  Py_XDECREF(f->module);
  Py_XDECREF(f->doc);
  Py_XDECREF(f->param_names);
  // Slots of required parameters are null, which Py_CLEAR tolerates.
  for (PyObject*& d : f->defaults) Py_CLEAR(d);
  Py_XDECREF(f->signature);
  Py_TYPE(obj)->tp_free(obj);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class (obj null or None), the function returns itself. Looked up on an
  // instance, it becomes a bound method whose first argument is that instance.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->doc); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__module__ cannot be deleted");
    return -1;
  }
  // Py_SETREF drops the old module only after the new one is stored.
  Py_SETREF(reinterpret_cast<FunctionObject*>(self)->module, Py_NewRef(value));
  return 0;
}

// For (a, b=1, c=2, *, d=3): required is 1 and positional is 3, so the result is (1, 2). It is
// None when no positional parameter has a default.
PyObject* get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const size_t positional = positional_count(*f->spec), required = required_count(*f->spec);
  if (positional == required) Py_RETURN_NONE;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(positional - required));
  if (t == nullptr) return nullptr;
  for (size_t i = required; i < positional; ++i)
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i - required), Py_NewRef(f->defaults[i]));
  return t;
}

// Maps each keyword-only parameter name to its default. It is None when there are no keyword-only
// parameters.
PyObject* get_kwdefaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const size_t positional = positional_count(*f->spec);
  if (positional == f->spec->param_count) Py_RETURN_NONE;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (size_t i = positional; i < f->spec->param_count; ++i) {
    if (PyDict_SetItem(d, PyTuple_GET_ITEM(f->param_names, static_cast<Py_ssize_t>(i)), f->defaults[i]) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// inspect.Signature of the parameters, built on first request (importing
// inspect then, never at module import).
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Only a successful build is cached, so a failed one is retried on the next request.
  if (f->signature != nullptr) return Py_NewRef(f->signature);
  PyObject* inspect = PyImport_ImportModule("inspect");
  if (inspect == nullptr) return nullptr;
  PyObject* parameter = PyObject_GetAttrString(inspect, "Parameter");
  PyObject* signature_type = PyObject_GetAttrString(inspect, "Signature");
  Py_DECREF(inspect);
  PyObject* positional_kind = parameter ? PyObject_GetAttrString(parameter, "POSITIONAL_OR_KEYWORD") : nullptr;
  PyObject* keyword_kind = parameter ? PyObject_GetAttrString(parameter, "KEYWORD_ONLY") : nullptr;
  PyObject* empty = parameter ? PyObject_GetAttrString(parameter, "empty") : nullptr;
  PyObject* params = PyList_New(0);
  PyObject* result = nullptr;
  // Any failed lookup above leaves its exception pending and result null. The cleanup below then
  // runs either way.
  if (signature_type != nullptr && positional_kind != nullptr && keyword_kind != nullptr && empty != nullptr &&
      params != nullptr) {
    bool ok = true;
    for (size_t i = 0; ok && i < f->spec->param_count; ++i) {
      // Required parameters carry Parameter.empty, which is how inspect marks "no default".
      PyObject* kwargs = Py_BuildValue("{s:O}", "default", f->defaults[i] != nullptr ? f->defaults[i] : empty);
      PyObject* posargs = Py_BuildValue("(OO)", PyTuple_GET_ITEM(f->param_names, static_cast<Py_ssize_t>(i)),
                                        f->spec->params[i].keyword_only ? keyword_kind : positional_kind);
      PyObject* p = kwargs && posargs ? PyObject_Call(parameter, posargs, kwargs) : nullptr;
      Py_XDECREF(kwargs);
      Py_XDECREF(posargs);
      ok = p != nullptr && PyList_Append(params, p) == 0;
      Py_XDECREF(p);
    }
    if (ok) result = PyObject_CallOneArg(signature_type, params);
  }
  Py_XDECREF(params);
  Py_XDECREF(empty);
  Py_XDECREF(keyword_kind);
  Py_XDECREF(positional_kind);
  Py_XDECREF(signature_type);
  Py_XDECREF(parameter);
  // The cache keeps its own reference, and the caller receives result.
  if (result != nullptr) f->signature = Py_NewRef(result);
  return result;
}

// Only __module__ has a setter; it refuses deletion but accepts any object.
PyGetSetDef kGetSet[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static type objects list only their leading fields; the rest are filled
// in before the type is readied.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tovik_native.function",  // tp_name
    sizeof(FunctionObject),                                     // tp_basicsize
};
#pragma GCC diagnostic pop

}  // namespace

int ready_function_type() {
  // The READY flag makes repeat module initialisations return at once, without touching the slots
  // again.
  if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  FunctionType.tp_repr = function_repr;
  FunctionType.tp_call = function_call;
  // METHOD_DESCRIPTOR lets the interpreter call the function with the instance as args[0] without
  // creating a bound method first.
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  FunctionType.tp_getset = kGetSet;
  FunctionType.tp_descr_get = function_descr_get;
  return PyType_Ready(&FunctionType);
}

PyObject* new_function(const FunctionSpec& spec, PyObject* module_name) {
  // The bound and defaults arrays hold kMaxParams entries, so a larger spec would overrun them.
  if (spec.param_count > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s: more than %zu parameters", spec.name, kMaxParams);
    return nullptr;
  }
  auto* f = PyObject_New(FunctionObject, &FunctionType);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  f->name = PyUnicode_InternFromString(spec.name);
  f->qualname = PyUnicode_InternFromString(spec.qualname);
  f->module = Py_NewRef(module_name);
  f->doc = spec.doc != nullptr ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  f->param_names = PyTuple_New(static_cast<Py_ssize_t>(spec.param_count));
  // defaults and signature are cleared before the first failure check, so the dealloc on an early
  // return only releases what was actually set.
  std::memset(f->defaults, 0, sizeof f->defaults);
  f->signature = nullptr;
  auto* obj = reinterpret_cast<PyObject*>(f);
  // Any of these may be null after a failed allocation; function_dealloc releases them with
  // Py_XDECREF.
  if (f->name == nullptr || f->qualname == nullptr || f->doc == nullptr || f->param_names == nullptr) {
    Py_DECREF(obj);
    return nullptr;
  }
  for (size_t i = 0; i < spec.param_count; ++i) {
    PyObject* pname = PyUnicode_InternFromString(spec.params[i].name);
    if (pname == nullptr) {
      Py_DECREF(obj);
      return nullptr;
    }
    // A later failure leaves the remaining tuple slots null, and the object is released as a
    // whole.
    PyTuple_SET_ITEM(f->param_names, static_cast<Py_ssize_t>(i), pname);
    if (spec.params[i].value.kind != Default::Kind::kRequired) {
      f->defaults[i] = default_object(spec.params[i].value);
      if (f->defaults[i] == nullptr) {
        Py_DECREF(obj);
        return nullptr;
      }
    }
  }
  return obj;
}

}  // namespace tovik_native

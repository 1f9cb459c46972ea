// Module functions and methods as Python sees them. CPython's own builtin
// functions cannot report keyword-only defaults or a qualified name of our
// choosing, so the module defines one small callable type: each instance
// carries its name, qualified name, module, docstring and parameter list,
// reports them to introspection (`__signature__`, `__defaults__`,
// `__kwdefaults__`), binds call arguments to the parameters itself, and binds
// as a method when stored in a class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tovik_native {

// A parameter's default, as a constant the module creates once.
struct Default {
  enum class Kind : uint8_t { kRequired, kNone, kBool, kInt, kFloat, kString };
  Kind kind = Kind::kRequired;
  long long int_value = 0;  // kBool, kInt
  double float_value = 0;
  const char* string_value = nullptr;
};

inline constexpr Default kRequired{};
inline constexpr Default default_none() { return {Default::Kind::kNone, 0, 0, nullptr}; }
inline constexpr Default default_bool(bool b) { return {Default::Kind::kBool, b ? 1 : 0, 0, nullptr}; }
inline constexpr Default default_int(long long v) { return {Default::Kind::kInt, v, 0, nullptr}; }
inline constexpr Default default_float(double v) { return {Default::Kind::kFloat, 0, v, nullptr}; }
inline constexpr Default default_string(const char* s) { return {Default::Kind::kString, 0, 0, s}; }

struct Param {
  const char* name;
  bool keyword_only = false;
  Default value = kRequired;
};

// The implementation receives one argument per parameter, in parameter order,
// defaults filled in (borrowed references; for a method, args[0] is the
// instance). It returns a new reference, or null with a Python exception set.
// A C++ exception that escapes it is translated (exceptions.h) at the call
// boundary and never crosses into the interpreter.
using NativeImpl = PyObject* (*)(PyObject* const* args);

// Positional-or-keyword parameters come first, keyword-only ones after; only
// trailing positional parameters have defaults.
struct FunctionSpec {
  const char* name;
  const char* qualname;
  const char* doc;  // null: no docstring
  const Param* params;
  size_t param_count;
  NativeImpl impl;
  // A method of a native class: params[0] is the instance, and the counts
  // of the argument-count error leave it out.
  bool method = false;
};

inline constexpr size_t kMaxParams = 16;

// Readies the callable type; called once per initialisation of a module that
// uses it. Returns 0, or -1 with an exception set.
int ready_function_type();

// A new function object for `spec` (which must outlive it), with `__module__`
// set to `module_name`. Failure: null with an exception set.
PyObject* new_function(const FunctionSpec& spec, PyObject* module_name);

}  // namespace tovik_native

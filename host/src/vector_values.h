// Python values to and from the buffers of one column, for the stand-in's
// Vector type. Every buffer comes from the traced allocator and ends up in a
// VectorOwner. Functions that return a pointer return null with a Python
// exception set on failure; none throws.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "zarnel/vector.h"

namespace zarnel_host {

// The name of an assigned type ("INT64"), or null.
const char* type_name(uint32_t type);

// A type given as its number or its name. TypeError for any other object,
// ValueError for an unassigned number or an unknown name.
bool parse_type(PyObject* obj, const char* argument, ZarnelType* out);

// None, or a 6-tuple (kind, unit, offset_minutes, precision, scale,
// dimension), to an interned descriptor (null for None).
bool parse_logical(PyObject* obj, const char* argument, const LogicalType** out);
// The 6-tuple of a descriptor, or None for null.
PyObject* logical_tuple(const LogicalType* logical);

// The element type of an ARRAY built from Python lists.
struct ChildSpec {
  bool present = false;
  ZarnelType type{};
  const LogicalType* logical = nullptr;
};

// A dense column of len(values) rows; None is a null row.
std::unique_ptr<VectorOwner> build_dense(ZarnelType type, const LogicalType* logical, PyObject* values,
                                         const ChildSpec& child);
// One value (None for a null one) repeated over `length` rows.
std::unique_ptr<VectorOwner> build_constant(ZarnelType type, const LogicalType* logical, PyObject* value,
                                            Py_ssize_t length);
// len(codes) rows reading values[codes[i]]; `validity` is None or one truth
// value per row.
std::unique_ptr<VectorOwner> build_dictionary(ZarnelType type, const LogicalType* logical, PyObject* values,
                                              PyObject* codes, PyObject* validity);

// The rows of a column as a list (None for a null row). ARRAY rows become
// lists of the child's values. Selection entries, string slots and ARRAY
// offsets are checked against what the buffers hold (ValueError).
PyObject* column_to_pylist(const ZarnelVector& view, const VectorOwner* owner);

}  // namespace zarnel_host

// The format library's metadata records as plain Python values: dictionaries
// with fixed keys in a fixed order, lists, tuples, ints, bytes, str, bool and
// None. Names are decoded as strict UTF-8 (a bad name fails the conversion);
// the writer tag with replacement. Every function needs the interpreter lock
// and returns a new reference, or null with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tovik/metadata.h"

namespace tovik_native {

PyObject* file_metadata_to_dict(const tovik::FileMetadata& m);
PyObject* row_group_metadata_to_dict(const tovik::RowGroupMetadata& m);

PyObject* schema_to_dict(const tovik::ColumnSchema& s);
PyObject* column_to_dict(const tovik::ColumnMetadata& c);
// The statistics dictionary of one stored 56-byte image.
PyObject* statistics_to_dict(const uint8_t* image);

}  // namespace tovik_native

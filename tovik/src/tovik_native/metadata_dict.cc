/*
 * Converts the format library's metadata records into nested Python dicts and lists for the
 * module's read functions. Each converter makes a dict and fills it through put, which takes
 * ownership of a new value and reports failure; the puts are chained with && so the first failure
 * stops the chain and the partial dict is released. Nested records reuse the same helpers: list_of
 * maps a vector through a converter, schemas and columns recurse into their children, and a
 * statistics image is decoded into a record before conversion. On failure the result is null, with
 * the failing call's exception left set.
 */
#include "tovik/src/tovik_native/metadata_dict.h"

#include <cstring>

#include "tovik/src/format/column_statistics.h"

namespace tovik_native {
namespace {

// Bits of the decoded statistics flags: without kNdvPresent both "ndv" and "ndv_exact" are None;
// with it, "ndv_exact" says whether kNdvExact is also set.
constexpr uint32_t kNdvPresent = 0x40;
constexpr uint32_t kNdvExact = 0x80;

// Stores `value` (a new reference, stolen) under `key`. False on failure,
// with `value` released.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its constructor already failed with an exception set; returning false lets
  // callers chain puts with && and stop there.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Strict decoding makes a name with invalid UTF-8 fail with UnicodeDecodeError, unlike the writer
// tag.
PyObject* strict_name(const std::string& name) {
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
}

PyObject* logical_to_dict(const LogicalType& l) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // Python dicts keep insertion order, so the key order written here is the order callers see.
  if (put(d, "kind", PyLong_FromUnsignedLong(l.kind)) && put(d, "unit", PyLong_FromUnsignedLong(l.unit)) &&
      put(d, "offset_minutes", PyLong_FromLong(l.offset_minutes)) &&
      put(d, "precision", PyLong_FromUnsignedLong(l.precision)) && put(d, "scale", PyLong_FromUnsignedLong(l.scale)) &&
      put(d, "dimension", PyLong_FromUnsignedLong(l.dimension))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

// The exact signed 128-bit value hi * 2^64 + lo.
PyObject* sum_to_int(int64_t hi, uint64_t lo) {
  // Python integers keep the full range: hi = -1, lo = 2^64 - 1 gives -2^64 + 2^64 - 1 = -1.
  PyObject* high = PyLong_FromLongLong(hi);
  PyObject* shift = PyLong_FromLong(64);
  PyObject* shifted = high != nullptr && shift != nullptr ? PyNumber_Lshift(high, shift) : nullptr;
  PyObject* low = shifted != nullptr ? PyLong_FromUnsignedLongLong(lo) : nullptr;
  PyObject* sum = low != nullptr ? PyNumber_Add(shifted, low) : nullptr;
  Py_XDECREF(high);
  Py_XDECREF(shift);
  Py_XDECREF(shifted);
  Py_XDECREF(low);
  return sum;
}

// Appends convert(item) for every item of `items` to a new list.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert convert) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& item : items) {
    PyObject* x = convert(item);
    // The list takes its own reference, so x is released either way; a null from convert or a
    // failed append discards the whole list.
    const bool ok = x != nullptr && PyList_Append(list, x) == 0;
    Py_XDECREF(x);
    if (!ok) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* sketch_to_dict(const tovik::ColumnSketch& s) {
  // A slot of kSketchNone becomes None, so each element of the sketches vector yields one list
  // entry.
  if (s.hash_family == tovik::kSketchNone) Py_RETURN_NONE;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (put(d, "hash_family", PyLong_FromUnsignedLong(s.hash_family)) && put(d, "k", PyLong_FromUnsignedLong(s.k)) &&
      put(d, "hashes", list_of(s.hashes, [](uint64_t h) { return PyLong_FromUnsignedLongLong(h); }))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

PyObject* slot_to_object(const tovik::StatisticsSlot& slot) {
  // An absent slot becomes None, so column_statistics keeps one entry per slot.
  if (slot.present == 0) Py_RETURN_NONE;
  return statistics_to_dict(slot.image);
}

PyObject* row_group_to_dict(const tovik::RowGroupInfo& rg) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The list is stored in d before it is filled, so the appends below land in the dict's list; the
  // local reference is dropped after the loop.
  PyObject* stats = PyList_New(0);
  bool ok = stats != nullptr && put(d, "row_count", PyLong_FromUnsignedLongLong(rg.row_count)) &&
            put(d, "first_row", PyLong_FromUnsignedLongLong(rg.first_row)) &&
            PyDict_SetItemString(d, "column_statistics", stats) == 0;
  for (size_t i = 0; ok && i < rg.column_statistics.size(); ++i) {
    PyObject* s = slot_to_object(rg.column_statistics[i]);
    ok = s != nullptr && PyList_Append(stats, s) == 0;
    Py_XDECREF(s);
  }
  Py_XDECREF(stats);
  if (ok) return d;
  Py_DECREF(d);
  return nullptr;
}

// The keys shared by the schema and column dictionaries, up to "logical",
// which starts as None and is replaced in place.
bool put_identity(PyObject* d, const std::string& name, uint32_t field_id, uint32_t type, bool has_logical,
                  const LogicalType& logical) {
  // "logical" is stored as None first and overwritten only when has_logical is set, so the key
  // keeps its place ahead of later keys either way.
  return put(d, "name", strict_name(name)) && put(d, "field_id", PyLong_FromUnsignedLong(field_id)) &&
         put(d, "type", PyLong_FromUnsignedLong(type)) && put(d, "logical", Py_NewRef(Py_None)) &&
         (!has_logical || put(d, "logical", logical_to_dict(logical)));
}

PyObject* zone_map_to_object(const tovik::ZoneMap& z) {
  // A zone map with zero chunk_rows or no chunks becomes None rather than an empty dict.
  if (z.chunk_rows == 0 || z.chunks.empty()) Py_RETURN_NONE;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (put(d, "chunk_rows", PyLong_FromUnsignedLong(z.chunk_rows)) &&
      put(d, "chunks", list_of(z.chunks, [](const std::pair<int64_t, int64_t>& zone) {
            // Each chunk pair becomes a two-int tuple (first, second).
            return Py_BuildValue("(LL)", static_cast<long long>(zone.first), static_cast<long long>(zone.second));
          }))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

}  // namespace

PyObject* statistics_to_dict(const uint8_t* image) {
  // The stored image is decoded into a ColumnStatistics record, whose fields are then read.
  const tovik::ColumnStatistics s = tovik::decode_statistics(image);
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool has_ndv = (s.flags & kNdvPresent) != 0;
  if (put(d, "flags", PyLong_FromUnsignedLong(s.flags)) && put(d, "min_ordinal", PyLong_FromLongLong(s.min_ordinal)) &&
      put(d, "max_ordinal", PyLong_FromLongLong(s.max_ordinal)) &&
      put(d, "null_count", PyLong_FromUnsignedLongLong(s.null_count)) &&
      put(d, "sum", sum_to_int(s.sum_hi, s.sum_lo)) &&
      put(d, "ndv", has_ndv ? PyLong_FromUnsignedLongLong(s.ndv) : Py_NewRef(Py_None)) &&
      put(d, "ndv_exact", has_ndv ? PyBool_FromLong((s.flags & kNdvExact) != 0) : Py_NewRef(Py_None))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

PyObject* schema_to_dict(const tovik::ColumnSchema& s) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (put_identity(d, s.name, s.field_id, s.type, s.has_logical, s.logical) &&
      put(d, "children", list_of(s.children, schema_to_dict))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

PyObject* column_to_dict(const tovik::ColumnMetadata& c) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool ok = put_identity(d, c.name, c.field_id, c.type, c.has_logical, c.logical) &&
                  put(d, "length", PyLong_FromUnsignedLong(c.length)) &&
                  put(d, "data_length", PyLong_FromUnsignedLong(c.data_length)) &&
                  put(d, "vector_flags", PyLong_FromUnsignedLong(c.vector_flags)) &&
                  put(d, "selection_kind", PyLong_FromUnsignedLong(c.selection_kind)) &&
                  put(d, "value_order", PyLong_FromUnsignedLong(c.value_order)) &&
                  put(d, "byte_offset", PyLong_FromUnsignedLongLong(c.byte_offset)) &&
                  put(d, "byte_bytes", PyLong_FromUnsignedLongLong(c.byte_bytes)) &&
                  put(d, "statistics", Py_NewRef(Py_None)) && put(d, "zone_map", Py_NewRef(Py_None)) &&
                  put(d, "has_bloom", PyBool_FromLong(!c.bloom.empty())) && put(d, "children", PyList_New(0)) &&
                  (c.statistics.present == 0 || put(d, "statistics", statistics_to_dict(c.statistics.image))) &&
                  put(d, "zone_map", zone_map_to_object(c.zone_map));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  // Children are converted depth first into the list already stored.
  PyObject* children = PyDict_GetItemString(d, "children");  // borrowed
  // A child that fails to convert discards the whole column dict.
  for (const tovik::ColumnMetadata& child : c.children) {
    PyObject* x = column_to_dict(child);
    const bool appended = x != nullptr && PyList_Append(children, x) == 0;
    Py_XDECREF(x);
    if (!appended) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

PyObject* file_metadata_to_dict(const tovik::FileMetadata& m) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool ok =
      put(d, "version", PyLong_FromUnsignedLong(m.version)) &&
      put(d, "row_count", PyLong_FromUnsignedLongLong(m.row_count)) &&
      put(d, "file_uuid",
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.file_uuid.data()),
                                    static_cast<Py_ssize_t>(m.file_uuid.size()))) &&
      put(d, "created_at_unix_us", PyLong_FromUnsignedLongLong(m.created_at_unix_us)) &&
      put(d, "writer_tag",
          PyUnicode_DecodeUTF8(m.writer_tag.data(), static_cast<Py_ssize_t>(m.writer_tag.size()), "replace")) &&
      put(d, "columns", list_of(m.columns, schema_to_dict)) &&
      put(d, "row_groups", list_of(m.row_groups, row_group_to_dict)) &&
      put(d, "block_row_groups", PyLong_FromUnsignedLong(m.block_row_groups)) &&
      put(d, "sketches", list_of(m.sketches, sketch_to_dict));
  if (ok) return d;
  Py_DECREF(d);
  return nullptr;
}

PyObject* row_group_metadata_to_dict(const tovik::RowGroupMetadata& m) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // Column dicts here carry statistics, zone maps and children, unlike the schema dicts of the
  // file metadata.
  if (put(d, "row_count", PyLong_FromUnsignedLongLong(m.row_count)) &&
      put(d, "columns", list_of(m.columns, column_to_dict))) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

}  // namespace tovik_native

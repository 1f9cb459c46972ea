/*
 * Converts between Python values and zarnel column buffers in both directions. The build_*
 * functions validate a type and an optional logical type, then turn a Python sequence, a single
 * value, or values plus codes into traced buffers through fill_values and store_fixed. They hand
 * those buffers to a VectorOwner together with the zarnel view built over them. column_to_pylist
 * goes the other way: for each logical row it checks validity, follows the selection to a physical
 * index, and decodes that value, recursing into the child owner for ARRAY. Every failure sets a
 * Python exception and returns null or false, and smart pointers hold each buffer until it moves
 * into the owner.
 */
#include "host/src/vector_values.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "host/src/logical_registry.h"
#include "zarnel/alloc.h"
#include "zarnel/tables.h"

namespace zarnel_host {
namespace {

struct TypeName {
  ZarnelType type;
  const char* name;
};

// Both type_name and parse_type search this table linearly. A type missing from it therefore has
// no name and cannot be given by name.
constexpr TypeName kTypeNames[] = {
    {INT8, "INT8"},
    {INT16, "INT16"},
    {INT32, "INT32"},
    {INT64, "INT64"},
    {INT64_T5, "INT64_T5"},
    {FLOAT32, "FLOAT32"},
    {FLOAT64, "FLOAT64"},
    {INT32_T30, "INT32_T30"},
    {INT64_T40, "INT64_T40"},
    {INT32_T41, "INT32_T41"},
    {INT64_T42, "INT64_T42"},
    {INTERVAL, "INTERVAL"},
    {BOOL, "BOOL"},
    {VARCHAR, "VARCHAR"},
    {STRING_T63, "STRING_T63"},
    {VARBINARY, "VARBINARY"},
    {STRING_T65, "STRING_T65"},
    {ARRAY, "ARRAY"},
    {NULL_T101, "NULL_T101"},
    {FIXED2N_T102, "FIXED2N_T102"},
    {INT128_T103, "INT128_T103"},
    {UINT8, "UINT8"},
    {UINT16, "UINT16"},
    {UINT32, "UINT32"},
    {UINT64, "UINT64"},
};

// The cap is 2^31 = 2147483648 rows, the figure quoted by check_rows. Any count that passes still
// fits the uint32_t that row counts are later narrowed to.
constexpr uint64_t kMaxRows = uint64_t{1} << 31;

// This classification decides how store_fixed range-checks a value and how physical_value
// sign-extends it.
bool is_signed_int(uint32_t t) {
  return t == INT8 || t == INT16 || t == INT32 || t == INT64 || t == INT64_T5 || t == INT32_T30 || t == INT64_T40 ||
         t == INT32_T41 || t == INT64_T42;
}
bool is_unsigned_int(uint32_t t) { return t == UINT8 || t == UINT16 || t == UINT32 || t == UINT64; }

// Bits are packed least significant first; for example, row 10 is bit 2 of byte 1. A null bitmap
// means every row is valid.
bool valid_bit(const uint8_t* validity, uint64_t row) {
  return validity == nullptr || ((validity[row / 8] >> (row % 8)) & 1u) != 0;
}

// Bytes per physical value of the types stored as fixed-width items.
uint64_t item_width(uint32_t type, const LogicalType* logical) {
  // The width is 2 bytes per dimension, so dimension 3 gives 6 bytes. Without a logical type the
  // width is 0, which fill_values reports as a type with no values.
  if (type == FIXED2N_T102) return logical == nullptr ? 0 : uint64_t{2} * logical->dimension;
  return fixed_item_width(type);
}

void* traced_alloc(uint64_t bytes) {
  // Never ask for 0 bytes: a column of no rows still gets a non-null buffer.
  void* p = zarnel_traced_malloc(bytes == 0 ? 8 : static_cast<size_t>(bytes));
  // MemoryError is set here, so callers only test for null.
  if (p == nullptr) PyErr_NoMemory();
  return p;
}

ZarnelBytes zeroed_bytes(uint64_t bytes) {
  ZarnelBytes out(static_cast<uint8_t*>(traced_alloc(bytes)));
  // The memset uses the same 8-byte substitute as traced_alloc, so a zero-byte request still has
  // its whole block zeroed.
  if (out) std::memset(out.get(), 0, bytes == 0 ? 8 : bytes);
  return out;
}

// The bytes of a str (as UTF-8) or a bytes-like value of a string column.
bool string_bytes(PyObject* v, uint32_t type, std::string_view* out) {
  // A str is accepted for every string type except VARBINARY, while bytes and bytearray are
  // accepted for all of them. The resulting view points into the object's own buffer, so it is
  // usable only while that object is alive and unchanged.
  if (PyUnicode_Check(v) && type != VARBINARY) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s == nullptr) return false;
    *out = std::string_view(s, static_cast<size_t>(n));
  } else if (PyBytes_Check(v)) {
    *out = std::string_view(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  } else if (PyByteArray_Check(v)) {
    *out = std::string_view(PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v)));
  } else {
    PyErr_Format(PyExc_TypeError, "a %s value must be %s, not %.200s", type_name(type),
                 type == VARBINARY ? "bytes" : "str or bytes", Py_TYPE(v)->tp_name);
    return false;
  }
  // A string's length must fit in 32 bits.
  if (out->size() > 0xFFFFFFFFu) {
    PyErr_Format(PyExc_OverflowError, "a %s value of %zu bytes is longer than 4294967295 bytes", type_name(type),
                 out->size());
    return false;
  }
  return true;
}

bool require_int(PyObject* v, uint32_t type) {
  if (PyLong_Check(v)) return true;
  PyErr_Format(PyExc_TypeError, "a %s value must be int, not %.200s", type_name(type), Py_TYPE(v)->tp_name);
  return false;
}

bool signed_in_range(PyObject* v, uint32_t type, int64_t lo, int64_t hi, int64_t* out) {
  if (!require_int(v, type)) return false;
  int overflow = 0;
  // Out-of-range values come back through the overflow flag rather than as an exception. Both
  // overflow and a value outside [lo, hi] therefore end in the same OverflowError message.
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || x < lo || x > hi) {
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", v, type_name(type));
    return false;
  }
  *out = x;
  return true;
}

bool unsigned_in_range(PyObject* v, uint32_t type, uint64_t hi, uint64_t* out) {
  if (!require_int(v, type)) return false;
  // Negative values are refused first, so they get this function's message instead of a generic
  // conversion error.
  if (_PyLong_Sign(v) < 0) {
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", v, type_name(type));
    return false;
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(v);
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only an OverflowError is replaced with the range message; any other error propagates
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", v, type_name(type));
    return false;
  }
  if (x > hi) {
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", v, type_name(type));
    return false;
  }
  *out = x;
  return true;
}

// Stores one non-null value of a fixed-width type at dst (item_width bytes).
bool store_fixed(PyObject* v, uint32_t type, const LogicalType* logical, uint8_t* dst) {
  const uint64_t width = item_width(type, logical);
  if (is_signed_int(type)) {
    // For a width of w bytes the range is [-2^(8w-1), 2^(8w-1) - 1]; a width of 2 gives [-32768,
    // 32767]. Width 8 is special-cased because 1 << 63 does not fit int64_t.
    const int64_t hi = width == 8 ? INT64_MAX : (int64_t{1} << (8 * width - 1)) - 1;
    int64_t x = 0;
    if (!signed_in_range(v, type, -hi - 1, hi, &x)) return false;
    std::memcpy(dst, &x, width);  // little-endian: the low bytes
    return true;
  }
  if (is_unsigned_int(type)) {
    // An unsigned value of width w may be up to 2^(8w) - 1, so a width of 1 gives 255. Width 8 is
    // special-cased to avoid shifting by 64.
    const uint64_t hi = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
    uint64_t x = 0;
    if (!unsigned_in_range(v, type, hi, &x)) return false;
    std::memcpy(dst, &x, width);
    return true;
  }
  switch (type) {
    case FLOAT32:
    case FLOAT64: {
      // An int is accepted and converted through PyFloat_AsDouble. For FLOAT32 the double is then
      // narrowed to float, so precision is lost without any error.
      if (!PyFloat_Check(v) && !PyLong_Check(v)) {
        PyErr_Format(PyExc_TypeError, "a %s value must be float or int, not %.200s", type_name(type),
                     Py_TYPE(v)->tp_name);
        return false;
      }
      double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) return false;
      if (type == FLOAT64) {
        std::memcpy(dst, &d, 8);
      } else {
        float f = static_cast<float>(d);
        std::memcpy(dst, &f, 4);
      }
      return true;
    }
    case INTERVAL: {
      // The value takes 16 bytes: months in the first 8 and micros in the next 8. Each part is
      // checked against the full int64 range, and errors name INT64.
      if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 2) {
        PyErr_Format(PyExc_TypeError, "an INTERVAL value must be a (months, micros) tuple, not %.200s",
                     Py_TYPE(v)->tp_name);
        return false;
      }
      int64_t months = 0, micros = 0;
      if (!signed_in_range(PyTuple_GET_ITEM(v, 0), INT64, INT64_MIN, INT64_MAX, &months)) return false;
      if (!signed_in_range(PyTuple_GET_ITEM(v, 1), INT64, INT64_MIN, INT64_MAX, &micros)) return false;
      std::memcpy(dst, &months, 8);
      std::memcpy(dst + 8, &micros, 8);
      return true;
    }
    case INT128_T103: {
      if (!require_int(v, type)) return false;
      // The return value is the number of bytes the value needs. Anything above 16 means the value
      // does not fit, even though the low 16 bytes have already been written to dst.
      Py_ssize_t need = PyLong_AsNativeBytes(v, dst, 16, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
      if (need < 0) return false;
      if (need > 16) {
        PyErr_Format(PyExc_OverflowError, "%R is out of range for INT128_T103", v);
        return false;
      }
      return true;
    }
    case FIXED2N_T102: {
      if (!PyBytes_Check(v)) {
        PyErr_Format(PyExc_TypeError, "a FIXED2N_T102 value must be bytes, not %.200s", Py_TYPE(v)->tp_name);
        return false;
      }
      // The length must match exactly; for example, dimension 4 requires exactly 8 bytes.
      if (static_cast<uint64_t>(PyBytes_GET_SIZE(v)) != width) {
        PyErr_Format(PyExc_ValueError, "a FIXED2N_T102 value of dimension %u must be %llu bytes, not %zd",
                     logical->dimension, static_cast<unsigned long long>(width), PyBytes_GET_SIZE(v));
        return false;
      }
      std::memcpy(dst, PyBytes_AS_STRING(v), width);
      return true;
    }
    default: PyErr_Format(PyExc_ValueError, "type %u has no fixed-width values", type); return false;
  }
}

// The values buffer and validity of `count` values (items[i] may be None
// when allow_none, giving a null row and a zeroed value).
struct Values {
  ZarnelBlock data;      // null for NULL_T101
  ZarnelBytes validity;  // null when every value is present
};

// A first pass finds any None before anything is allocated, which lets the dictionary path, where
// allow_none is false, fail early. NULL_T101 keeps neither data nor validity. For every other
// type, validity is built only when at least one None is present.
bool fill_values(ZarnelType type, const LogicalType* logical, PyObject* const* items, uint64_t count, bool allow_none,
                 Values* out) {
  bool any_none = false;
  for (uint64_t i = 0; i < count; ++i) {
    if (items[i] != Py_None) continue;
    if (!allow_none) {
      PyErr_SetString(PyExc_ValueError, "dictionary values cannot be None; mark null rows through validity");
      return false;
    }
    any_none = true;
  }
  if (type == NULL_T101) {
    for (uint64_t i = 0; i < count; ++i) {
      if (items[i] != Py_None) {
        PyErr_Format(PyExc_ValueError, "every NULL_T101 value must be None, not %.200s", Py_TYPE(items[i])->tp_name);
        return false;
      }
    }
    return true;
  }
  // Only present values get a set bit; for example, [1, None, 3] gives the byte 0b101.
  if (any_none) {
    out->validity = zeroed_bytes((count + 7) / 8);
    if (!out->validity) return false;
    for (uint64_t i = 0; i < count; ++i)
      if (items[i] != Py_None) out->validity.get()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }

  // The block holds a header, then one 16-byte slot per value (room for one slot when count is 0),
  // then an arena. The arena holds the bytes of strings longer than kInlineMax, while shorter
  // strings live inside their slot. A None leaves an empty view, so its slot has length 0.
  if (is_string_type(type)) {
    std::vector<std::string_view> bytes(count);
    uint64_t arena = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (items[i] == Py_None) continue;
      if (!string_bytes(items[i], type, &bytes[i])) return false;
      if (bytes[i].size() > StringSlot::kInlineMax) arena += bytes[i].size();
    }
    // Arena offsets are stored in slots as 32-bit values, so the arena's total size must fit 32
    // bits.
    if (arena > 0xFFFFFFFFu) {
      PyErr_Format(PyExc_OverflowError, "%llu bytes of long strings do not fit one arena",
                   static_cast<unsigned long long>(arena));
      return false;
    }
    const uint64_t block_bytes = string_data_block_size(count, arena);
    out->data.reset(traced_alloc(block_bytes));
    if (!out->data) return false;
    std::memset(out->data.get(), 0, block_bytes);
    auto* sd = static_cast<StringData*>(out->data.get());
    auto* base = static_cast<uint8_t*>(out->data.get());
    sd->slots = reinterpret_cast<StringSlot*>(base + kStringDataHeader);
    sd->arena = arena == 0 ? nullptr : base + kStringDataHeader + 16 * (count == 0 ? 1 : count);
    sd->slot_count = count;
    sd->arena_used = arena;
    sd->arena_length = arena;
    // The block shares the validity bitmap that build_dense later moves into the same owner.
    sd->validity = out->validity.get();
    sd->type = type;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const std::string_view b = bytes[i];
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      const auto len = static_cast<uint32_t>(b.size());
      if (len > StringSlot::kInlineMax) {
        // Long strings are laid out back to back. For example, if both strings exceed kInlineMax
        // and are 20 and 30 bytes long, the arena is 50 bytes and the second string's offset is
        // 20.
        std::memcpy(sd->arena + offset, p, len);
        sd->slots[i] = make_string_slot(p, len, static_cast<uint32_t>(offset));
        offset += len;
      } else {
        sd->slots[i] = make_string_slot(p, len, 0);
      }
    }
    return true;
  }

  // One bit per value, in the same layout as validity. Only real bools are accepted, so 0 and 1
  // are refused, and a None row leaves its bit at 0.
  if (type == BOOL) {
    ZarnelBytes bits = zeroed_bytes((count + 7) / 8);
    if (!bits) return false;
    for (uint64_t i = 0; i < count; ++i) {
      PyObject* v = items[i];
      if (v == Py_None) continue;
      if (!PyBool_Check(v)) {
        PyErr_Format(PyExc_TypeError, "a BOOL value must be bool, not %.200s", Py_TYPE(v)->tp_name);
        return false;
      }
      if (v == Py_True) bits.get()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    out->data.reset(bits.release());
    return true;
  }

  const uint64_t width = item_width(type, logical);
  if (width == 0) {
    PyErr_Format(PyExc_ValueError, "type %s has no values of its own", type_name(type));
    return false;
  }
  // Value i is written at byte i * width, and null rows keep zeroed bytes.
  ZarnelBytes data = zeroed_bytes(width * count);
  if (!data) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (items[i] == Py_None) continue;
    if (!store_fixed(items[i], type, logical, data.get() + i * width)) return false;
  }
  out->data.reset(data.release());
  return true;
}

bool check_logical(ZarnelType type, const LogicalType* logical) {
  if (needs_logical_type(type) && logical == nullptr) {
    PyErr_Format(PyExc_ValueError, "type %s needs a logical type", type_name(type));
    return false;
  }
  if (type == FIXED2N_T102 && logical->dimension == 0) {
    PyErr_SetString(PyExc_ValueError, "FIXED2N_T102 needs a logical type of dimension 1 or more");
    return false;
  }
  return true;
}

bool check_rows(Py_ssize_t n, const char* what) {
  // Negative counts are caught here too, which covers the length argument of constant.
  if (n < 0 || static_cast<uint64_t>(n) > kMaxRows) {
    PyErr_Format(PyExc_OverflowError, "%s: %zd rows, but a vector holds at most 2147483648", what, n);
    return false;
  }
  return true;
}

// Takes a sequence as a list or tuple of its items (a new reference).
PyObject* as_sequence(PyObject* obj, const char* argument) {
  // str, bytes and bytearray are sequences, but they are refused so that a value like "abc" is not
  // taken as three values. PySequence_Fast then yields a list or tuple that the caller must
  // release.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of values, not %.200s", argument, Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return PySequence_Fast(obj, "a sequence of values is required");
}

std::unique_ptr<VectorOwner> new_owner() {
  // A nothrow new turns allocation failure into MemoryError without raising a C++ exception.
  auto owner = std::unique_ptr<VectorOwner>(new (std::nothrow) VectorOwner());
  if (!owner) PyErr_NoMemory();
  return owner;
}

// Rows are flattened into one child column. Row i spans offs[i] up to offs[i + 1] in that child,
// so there are n + 1 offsets. For example, [[1, 2], None, [3]] gives offsets 0, 2, 2, 3, validity
// 0b101 and the child [1, 2, 3].
std::unique_ptr<VectorOwner> build_array(const LogicalType* logical, PyObject* seq, const ChildSpec& child) {
  if (!child.present) {
    PyErr_SetString(PyExc_ValueError, "an ARRAY vector needs child_type");
    return nullptr;
  }
  if (child.type == ARRAY) {
    PyErr_SetString(PyExc_ValueError, "from_pylist builds one level of ARRAY: child_type cannot be ARRAY");
    return nullptr;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject* const* items = PySequence_Fast_ITEMS(seq);
  ZarnelBytes offsets(static_cast<uint8_t*>(traced_alloc(4 * (static_cast<uint64_t>(n) + 1))));
  if (!offsets) return nullptr;
  ZarnelBytes validity;
  PyObject* flat = PyList_New(0);
  if (flat == nullptr) return nullptr;
  auto* offs = reinterpret_cast<uint32_t*>(offsets.get());
  offs[0] = 0;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* row = items[i];
    if (row == Py_None) {
      // The bitmap is created on the first None, and every earlier row is then marked valid
      // retroactively.
      if (!validity) {
        validity = zeroed_bytes((static_cast<uint64_t>(n) + 7) / 8);
        if (!validity) {
          ok = false;
          break;
        }
        for (Py_ssize_t j = 0; j < i; ++j) validity.get()[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
      }
    } else {
      if (validity) validity.get()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      // Only lists and tuples are accepted, because the PySequence_Fast_ macros read their items
      // directly.
      if (!PyList_Check(row) && !PyTuple_Check(row)) {
        PyErr_Format(PyExc_TypeError, "an ARRAY value must be a list, not %.200s", Py_TYPE(row)->tp_name);
        ok = false;
        break;
      }
      const Py_ssize_t m = PySequence_Fast_GET_SIZE(row);
      PyObject* const* elems = PySequence_Fast_ITEMS(row);
      for (Py_ssize_t j = 0; ok && j < m; ++j) ok = PyList_Append(flat, elems[j]) == 0;
    }
    // The flattened size is checked after every row, so no offset exceeds 2^31 before it is
    // narrowed to uint32_t.
    if (ok && PyList_GET_SIZE(flat) > static_cast<Py_ssize_t>(kMaxRows)) {
      check_rows(PyList_GET_SIZE(flat), "the ARRAY's child");
      ok = false;
    }
    if (ok) offs[i + 1] = static_cast<uint32_t>(PyList_GET_SIZE(flat));
  }
  std::unique_ptr<VectorOwner> child_owner;
  // The child is built with an empty ChildSpec, so any None among its elements becomes a null in
  // the child itself.
  if (ok) child_owner = build_dense(child.type, child.logical, flat, ChildSpec{});
  Py_DECREF(flat);
  // child_owner is null both when the loop failed and when the child build failed, and each case
  // has already set an error. flat has been released on every path.
  if (!child_owner) return nullptr;
  auto owner = new_owner();
  if (!owner) return nullptr;
  // The view points into the offsets buffer. That pointer stays valid after release() moves the
  // buffer into the owner on the next line.
  owner->vector = zarnel_vector_from_dense(offsets.get(), static_cast<uint32_t>(n), ARRAY, validity.get());
  owner->values.reset(offsets.release());
  owner->validity = std::move(validity);
  owner->logical = logical;
  owner->child = std::move(child_owner);
  return owner;
}

}  // namespace

// Returns null for any number missing from kTypeNames.
const char* type_name(uint32_t type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return nullptr;
}

// A name must match a table entry exactly, case included. A number must lie between 1 and
// kMaxZarnelType and be assigned. A bool is refused even though it is an int.
bool parse_type(PyObject* obj, const char* argument, ZarnelType* out) {
  if (PyUnicode_Check(obj)) {
    const char* s = PyUnicode_AsUTF8(obj);
    if (s == nullptr) return false;
    for (const TypeName& t : kTypeNames) {
      if (std::strcmp(t.name, s) == 0) {
        *out = t.type;
        return true;
      }
    }
    PyErr_Format(PyExc_ValueError, "%s: unknown type name %R", argument, obj);
    return false;
  }
  if (PyLong_Check(obj) && !PyBool_Check(obj)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow == 0 && x > 0 && x <= kMaxZarnelType && is_assigned_type(static_cast<uint32_t>(x))) {
      *out = static_cast<ZarnelType>(x);
      return true;
    }
    PyErr_Format(PyExc_ValueError, "%s: %R is not an assigned type number", argument, obj);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a type number or name, not %.200s", argument, Py_TYPE(obj)->tp_name);
  return false;
}

// Expects the six fields in the order kind, unit, offset_minutes, precision, scale, dimension,
// each range-checked. For example, offset_minutes 40000 raises OverflowError. The checked
// descriptor is passed to intern_logical, and any exception it throws becomes MemoryError.
bool parse_logical(PyObject* obj, const char* argument, const LogicalType** out) {
  if (obj == Py_None) {
    *out = nullptr;
    return true;
  }
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 6) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be None or a tuple (kind, unit, offset_minutes, precision, scale, dimension), not %.200s",
                 argument, Py_TYPE(obj)->tp_name);
    return false;
  }
  struct Field {
    const char* name;
    int64_t lo;
    int64_t hi;
  };
  static constexpr Field kFields[6] = {{"kind", 0, 255},      {"unit", 0, 255},  {"offset_minutes", -32768, 32767},
                                       {"precision", 0, 255}, {"scale", 0, 255}, {"dimension", 0, 0xFFFFFFFF}};
  int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    PyObject* item = PyTuple_GET_ITEM(obj, i);
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s: %s must be int, not %.200s", argument, kFields[i].name,
                   Py_TYPE(item)->tp_name);
      return false;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || x < kFields[i].lo || x > kFields[i].hi) {
      PyErr_Format(PyExc_OverflowError, "%s: %s %R is out of range [%lld, %lld]", argument, kFields[i].name, item,
                   static_cast<long long>(kFields[i].lo), static_cast<long long>(kFields[i].hi));
      return false;
    }
    v[i] = x;
  }
  LogicalType d{};
  d.kind = static_cast<uint8_t>(v[0]);
  d.unit = static_cast<uint8_t>(v[1]);
  d.offset_minutes = static_cast<int16_t>(v[2]);
  d.precision = static_cast<uint8_t>(v[3]);
  d.scale = static_cast<uint8_t>(v[4]);
  d.dimension = static_cast<uint32_t>(v[5]);
  try {
    *out = intern_logical(d);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return false;
  }
  return true;
}

// Produces the fields in the same order that parse_logical accepts. Dimension uses "k", an
// unsigned long, so the full 32-bit range survives.
PyObject* logical_tuple(const LogicalType* l) {
  if (l == nullptr) Py_RETURN_NONE;
  return Py_BuildValue("(iiiiik)", l->kind, l->unit, l->offset_minutes, l->precision, l->scale,
                       static_cast<unsigned long>(l->dimension));
}

// seq is released on every path. On failure the function returns null with an error set, either
// from check_rows, build_array, fill_values or new_owner.
std::unique_ptr<VectorOwner> build_dense(ZarnelType type, const LogicalType* logical, PyObject* values,
                                         const ChildSpec& child) {
  if (!check_logical(type, logical)) return nullptr;
  if (type != ARRAY && child.present) {
    PyErr_SetString(PyExc_ValueError, "child_type is only given for an ARRAY vector");
    return nullptr;
  }
  PyObject* seq = as_sequence(values, "values");
  if (seq == nullptr) return nullptr;
  std::unique_ptr<VectorOwner> owner;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (check_rows(n, "values")) {
    if (type == ARRAY) {
      owner = build_array(logical, seq, child);
    } else {
      Values v;
      if (fill_values(type, logical, PySequence_Fast_ITEMS(seq), static_cast<uint64_t>(n), true, &v) &&
          (owner = new_owner())) {
        // The view is built over the buffers before they move into the owner. Moving a unique
        // pointer does not move its memory, so the view's pointers stay valid.
        owner->vector = zarnel_vector_from_dense(v.data.get(), static_cast<uint32_t>(n), type, v.validity.get());
        owner->values = std::move(v.data);
        owner->validity = std::move(v.validity);
        owner->logical = logical;
      }
    }
  }
  Py_DECREF(seq);
  return owner;
}

// One value is stored once and repeated over length rows. A non-null value gets no bitmap, so
// every row is valid. A null value gets an all-zero bitmap of length bits, while NULL_T101 needs
// neither.
std::unique_ptr<VectorOwner> build_constant(ZarnelType type, const LogicalType* logical, PyObject* value,
                                            Py_ssize_t length) {
  if (!check_logical(type, logical) || !check_rows(length, "length")) return nullptr;
  if (type == ARRAY) {
    PyErr_SetString(PyExc_ValueError, "Vector.constant does not build ARRAY vectors; use from_pylist");
    return nullptr;
  }
  Values v;
  PyObject* items[1] = {value};
  // For a None value, fill_values also builds a one-bit validity in v. That bitmap is dropped when
  // v goes out of scope, and the length-sized bitmap below replaces it.
  if (!fill_values(type, logical, items, 1, true, &v)) return nullptr;
  ZarnelBytes validity;
  if (value == Py_None && type != NULL_T101) {
    // A null constant: every row is null, and the value's bytes are zeros.
    validity = zeroed_bytes((static_cast<uint64_t>(length) + 7) / 8);
    if (!validity) return nullptr;
    // For string types the block must point at the new bitmap, because otherwise it would keep
    // pointing at v's one-bit bitmap, which is freed when this function returns.
    if (is_string_type(type)) static_cast<StringData*>(v.data.get())->validity = validity.get();
  }
  auto owner = new_owner();
  if (!owner) return nullptr;
  owner->vector = zarnel_vector_from_constant(v.data.get(), static_cast<uint32_t>(length), type, validity.get());
  owner->values = std::move(v.data);
  owner->validity = std::move(validity);
  owner->logical = logical;
  return owner;
}

// Row i reads values[codes[i]], and validity is a per-row sequence read for truth. Dictionary
// values themselves cannot be None. For example, values ["a", "b"], codes [1, 0, 1] and validity
// [1, 0, 1] give selection 1, 0, 1 and bitmap 0b101. Every exit goes through done so the sequences
// are released.
std::unique_ptr<VectorOwner> build_dictionary(ZarnelType type, const LogicalType* logical, PyObject* values,
                                              PyObject* codes, PyObject* validity) {
  if (!check_logical(type, logical)) return nullptr;
  if (type == ARRAY || type == NULL_T101) {
    PyErr_Format(PyExc_ValueError, "Vector.dictionary does not build %s vectors; use from_pylist", type_name(type));
    return nullptr;
  }
  PyObject* value_seq = as_sequence(values, "values");
  if (value_seq == nullptr) return nullptr;
  PyObject* code_seq = as_sequence(codes, "codes");
  PyObject* valid_seq = nullptr;
  std::unique_ptr<VectorOwner> owner;
  Values v;
  ZarnelBytes selection, bitmap;
  const Py_ssize_t d = PySequence_Fast_GET_SIZE(value_seq);
  Py_ssize_t n = 0;
  if (code_seq == nullptr) goto done;
  n = PySequence_Fast_GET_SIZE(code_seq);
  if (!check_rows(n, "codes") || !check_rows(d, "values")) goto done;
  // With no dictionary values, every code would be out of range. A column of zero rows is still
  // allowed.
  if (n > 0 && d == 0) {
    PyErr_SetString(PyExc_ValueError, "codes need at least one dictionary value");
    goto done;
  }
  if (validity != Py_None) {
    valid_seq = as_sequence(validity, "validity");
    if (valid_seq == nullptr) goto done;
    if (PySequence_Fast_GET_SIZE(valid_seq) != n) {
      PyErr_Format(PyExc_ValueError, "validity has %zd entries for %zd rows", PySequence_Fast_GET_SIZE(valid_seq), n);
      goto done;
    }
    bitmap = zeroed_bytes((static_cast<uint64_t>(n) + 7) / 8);
    if (!bitmap) goto done;
    for (Py_ssize_t i = 0; i < n; ++i) {
      int t = PyObject_IsTrue(PySequence_Fast_GET_ITEM(valid_seq, i));
      if (t < 0) goto done;
      if (t) bitmap.get()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  // The selection takes 4 bytes per row. A column of zero rows still gets a non-null buffer from
  // traced_alloc.
  selection.reset(static_cast<uint8_t*>(traced_alloc(4 * static_cast<uint64_t>(n))));
  if (!selection) goto done;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PySequence_Fast_GET_ITEM(code_seq, i);
    if (!PyLong_Check(c)) {
      PyErr_Format(PyExc_TypeError, "a code must be int, not %.200s", Py_TYPE(c)->tp_name);
      goto done;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(c, &overflow);
    if (x == -1 && PyErr_Occurred()) goto done;
    // Codes must lie in [0, d).
    if (overflow != 0 || x < 0 || x >= d) {
      PyErr_Format(PyExc_ValueError, "code %R of row %zd is outside the %zd dictionary values", c, i, d);
      goto done;
    }
    reinterpret_cast<uint32_t*>(selection.get())[i] = static_cast<uint32_t>(x);
  }
  if (!fill_values(type, logical, PySequence_Fast_ITEMS(value_seq), static_cast<uint64_t>(d), false, &v)) goto done;
  owner = new_owner();
  if (!owner) goto done;
  // fill_values left the block's validity null because None is refused here. The per-row bitmap of
  // n bits takes its place.
  if (is_string_type(type)) static_cast<StringData*>(v.data.get())->validity = bitmap.get();
  owner->vector = zarnel_vector_from_dict(v.data.get(), static_cast<uint32_t>(d),
                                          reinterpret_cast<const uint32_t*>(selection.get()), static_cast<uint32_t>(n),
                                          type, bitmap.get());
  owner->values = std::move(v.data);
  owner->validity = std::move(bitmap);
  owner->selection.reset(selection.release());
  owner->logical = logical;
done:
  Py_XDECREF(valid_seq);
  Py_XDECREF(code_seq);
  Py_DECREF(value_seq);
  return owner;
}

namespace {

// Declared ahead because physical_value recurses into value_at for the rows of an ARRAY child.
PyObject* value_at(const ZarnelVector& view, const VectorOwner* owner, uint64_t row);

// Decodes the value at physical index s, ignoring validity. Reads go through memcpy so buffer
// alignment does not matter. Narrower signed values are sign-extended by reading them as their own
// width.
PyObject* physical_value(const ZarnelVector& view, const VectorOwner* owner, uint32_t s) {
  const uint32_t type = view.type;
  const LogicalType* logical = owner != nullptr ? owner->logical : nullptr;
  const auto* data = static_cast<const uint8_t*>(view.data);
  if (data == nullptr) return PyErr_Format(PyExc_ValueError, "a %s vector without values", type_name(type));
  if (is_signed_int(type)) {
    int64_t x = 0;
    switch (fixed_item_width(type)) {
      case 1: x = reinterpret_cast<const int8_t*>(data)[s]; break;
      case 2: {
        int16_t y;
        std::memcpy(&y, data + 2 * uint64_t{s}, 2);
        x = y;
        break;
      }
      case 4: {
        int32_t y;
        std::memcpy(&y, data + 4 * uint64_t{s}, 4);
        x = y;
        break;
      }
      default: std::memcpy(&x, data + 8 * uint64_t{s}, 8); break;
    }
    return PyLong_FromLongLong(x);
  }
  if (is_unsigned_int(type)) {
    const uint32_t w = fixed_item_width(type);
    uint64_t x = 0;
    // Copying w bytes into a zeroed uint64_t undoes store_fixed, which copied the low bytes.
    std::memcpy(&x, data + uint64_t{w} * s, w);
    return PyLong_FromUnsignedLongLong(x);
  }
  switch (type) {
    case FLOAT32: {
      float f;
      std::memcpy(&f, data + 4 * uint64_t{s}, 4);
      return PyFloat_FromDouble(f);
    }
    case FLOAT64: {
      double f;
      std::memcpy(&f, data + 8 * uint64_t{s}, 8);
      return PyFloat_FromDouble(f);
    }
    case INTERVAL: {
      int64_t m, u;
      std::memcpy(&m, data + 16 * uint64_t{s}, 8);
      std::memcpy(&u, data + 16 * uint64_t{s} + 8, 8);
      return Py_BuildValue("(LL)", static_cast<long long>(m), static_cast<long long>(u));
    }
    case INT128_T103: return PyLong_FromNativeBytes(data + 16 * uint64_t{s}, 16, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
    case FIXED2N_T102: {
      if (logical == nullptr) return PyErr_Format(PyExc_ValueError, "a FIXED2N_T102 vector without a logical type");
      const uint64_t w = uint64_t{2} * logical->dimension;
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + w * s), static_cast<Py_ssize_t>(w));
    }
    case BOOL: return PyBool_FromLong((data[s / 8] >> (s % 8)) & 1u);
    case VARCHAR:
    case STRING_T63:
    case VARBINARY:
    case STRING_T65: {
      const auto* sd = static_cast<const StringData*>(view.data);
      // The index is checked against the block's own slot count before its slot is read.
      if (s >= sd->slot_count) {
        return PyErr_Format(PyExc_ValueError, "string slot %u is beyond the block's %llu slots", s,
                            static_cast<unsigned long long>(sd->slot_count));
      }
      const StringSlot& slot = sd->slots[s];
      const uint32_t len = slot.length();
      const uint8_t* bytes = nullptr;
      // Short strings are read from the slot itself. The others are read from the arena at the
      // slot's offset, and their bounds are checked against arena_used.
      if (slot.is_inline()) {
        bytes = slot.inline_bytes();
      } else if (slot.offset() == StringSlot::kElidedOffset) {
        return PyErr_Format(PyExc_ValueError, "the payload of a %u-byte string is elided: only its length is known",
                            len);
      } else if (uint64_t{slot.offset()} + len > sd->arena_used || sd->arena == nullptr) {
        return PyErr_Format(PyExc_ValueError, "string slot %u reaches beyond the arena", s);
      } else {
        bytes = sd->arena + slot.offset();
      }
      const char* chars = reinterpret_cast<const char*>(bytes);
      // Any type other than VARBINARY is decoded strictly as UTF-8. Bytes that are not UTF-8 come
      // back as bytes, and any other error propagates.
      if (type != VARBINARY) {
        PyObject* text = PyUnicode_DecodeUTF8(chars, len, "strict");
        if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
        PyErr_Clear();  // not UTF-8: the bytes themselves
      }
      return PyBytes_FromStringAndSize(chars, len);
    }
    case ARRAY: {
      if (owner == nullptr || !owner->child) return PyErr_Format(PyExc_ValueError, "an ARRAY vector without a child");
      const auto* offs = reinterpret_cast<const uint32_t*>(data);
      // Row s uses offsets s and s + 1 out of the n + 1 offsets.
      const uint32_t begin = offs[s], end = offs[uint64_t{s} + 1];
      const ZarnelVector& child = owner->child->vector;
      if (begin > end || end > child.length) {
        return PyErr_Format(PyExc_ValueError, "ARRAY offsets [%u, %u) do not fit the child's %u rows", begin, end,
                            child.length);
      }
      PyObject* list = PyList_New(end - begin);
      if (list == nullptr) return nullptr;
      for (uint32_t j = begin; j < end; ++j) {
        // Child rows go through value_at, so child nulls become None inside the list.
        PyObject* item = value_at(child, owner->child.get(), j);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, j - begin, item);
      }
      return list;
    }
    default: return PyErr_Format(PyExc_ValueError, "unknown physical type %u", type);
  }
}

PyObject* value_at(const ZarnelVector& view, const VectorOwner* owner, uint64_t row) {
  // Validity is checked before the selection. NULL_T101 rows are always None, since that type has
  // no data.
  if (!valid_bit(view.validity, row) || view.type == NULL_T101) Py_RETURN_NONE;
  const uint32_t s = view.selection[row];
  // The selection maps a logical row to a physical index, which must be below data_length.
  if (s >= view.data_length) {
    return PyErr_Format(PyExc_ValueError, "row %llu selects value %u of %u", static_cast<unsigned long long>(row), s,
                        view.data_length);
  }
  return physical_value(view, owner, s);
}

}  // namespace

PyObject* column_to_pylist(const ZarnelVector& view, const VectorOwner* owner) {
  // A selection is required whenever the column has rows. On a failed row, the partially filled
  // list is released, and its unset slots are still null.
  if (view.selection == nullptr && view.length > 0) return PyErr_Format(PyExc_ValueError, "a vector without selection");
  PyObject* list = PyList_New(view.length);
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < view.length; ++i) {
    PyObject* item = value_at(view, owner, i);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

}  // namespace zarnel_host

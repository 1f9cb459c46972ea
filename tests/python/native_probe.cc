// _tovik_native_probe: a test-only module that reaches what Python code
// cannot: the capsule functions of the zarnel packages (with the interpreter
// lock released while the batch is read), the module's status check and its
// translation of C++ exceptions, and the callable type's argument binding.
// It builds its own TovikError and _CODE_NAMES from the module's code.

#include <chrono>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "tovik/reader.h"
#include "tovik/src/encoding/checksum.h"
#ifdef TOVIK_PROBE_VERSION_TWO
#include "tests/support/v2_builder.h"
#include "tovik/rewrite.h"
#endif
#include "tovik/src/tovik_native/callable.h"
#include "tovik/src/tovik_native/convert.h"
#include "tovik/src/tovik_native/error_class.h"
#include "tovik/src/tovik_native/exceptions.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/metadata_dict.h"
#include "tovik/src/tovik_native/zarnel_api.h"
#include "tovik/writer.h"

namespace {

using namespace tovik_native;

// Reads every byte a batch's views can reach, as a writer would: catches a
// buffer that does not outlive the Morsel.
uint64_t touch_column(const ZarnelVector& v, const VectorOwner* owner) {
  uint64_t sum = v.length;
  for (uint32_t i = 0; i < v.length; ++i) sum += v.selection[i];
  if (v.validity != nullptr)
    for (uint32_t i = 0; i < (v.length + 7) / 8; ++i) sum += v.validity[i];
  if (v.data != nullptr && is_string_type(v.type)) {
    const auto* sd = static_cast<const StringData*>(v.data);
    for (uint64_t i = 0; i < sd->slot_count; ++i) sum += sd->slots[i].lane[0] + sd->slots[i].lane[1];
    for (uint64_t i = 0; i < sd->arena_used; ++i) sum += sd->arena[i];
  } else if (v.data != nullptr && fixed_item_width(v.type) != 0) {
    const auto* b = static_cast<const uint8_t*>(v.data);
    for (uint64_t i = 0; i < uint64_t{v.data_length} * fixed_item_width(v.type); ++i) sum += b[i];
  }
  if (owner != nullptr && owner->child) sum += touch_column(owner->child->vector, owner->child.get());
  return sum;
}

// roundtrip(morsel): cxx_to_morsel(morsel_to_cxx(morsel)), the batch read in
// between with the lock released.
PyObject* roundtrip(PyObject* const* args) {
  if (zarnel_api().morsel_to_cxx == nullptr && import_zarnel_api() < 0) return nullptr;
  std::shared_ptr<CxxMorsel> batch = zarnel_api().morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(args[0]));
  if (PyErr_Occurred()) return nullptr;
  uint64_t sum = 0;
  if (run_released([&] {
        for (const CxxColumn& c : batch->columns) sum += touch_column(c.vector, c.owner.get());
      }) < 0) {
    return nullptr;
  }
  (void)sum;
  return reinterpret_cast<PyObject*>(zarnel_api().cxx_to_morsel(batch));
}

// through_file(morsel, read_acceleration=False, length_only=False): writes
// the morsel as a one-row-group file and reads it back, so the batch that
// reaches cxx_to_morsel is one the reader built. With length_only, string
// columns are read for their lengths only (long payloads elided).
PyObject* through_file(PyObject* const* args) {
  if (zarnel_api().morsel_to_cxx == nullptr && import_zarnel_api() < 0) return nullptr;
  const int acceleration = PyObject_IsTrue(args[1]);
  const int length_only = PyObject_IsTrue(args[2]);
  if (acceleration < 0 || length_only < 0) return nullptr;
  std::shared_ptr<CxxMorsel> batch = zarnel_api().morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(args[0]));
  if (PyErr_Occurred()) return nullptr;
  auto read = std::make_shared<CxxMorsel>();
  tovik::Status status;
  if (run_released([&] {
        tovik::WriteOptions options;
        options.read_acceleration = acceleration != 0;
        std::vector<uint8_t> file;
        status = tovik::write_morsel(*batch, options, &file);
        if (!status.ok()) return;
        tovik::ReadOptions read_options;
        if (length_only) {
          read_options.columns = batch->names;
          read_options.length_only.assign(batch->names.size(), 1);
        }
        status = tovik::read_morsel(file.data(), file.size(), 0, read_options, read.get());
      }) < 0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(zarnel_api().cxx_to_morsel(read));
}

// hold(morsel) keeps only the batch of morsel_to_cxx; take_held() turns it
// back into a Morsel, so a test can drop every Python reference in between.
std::shared_ptr<CxxMorsel> held;

PyObject* hold(PyObject* const* args) {
  if (zarnel_api().morsel_to_cxx == nullptr && import_zarnel_api() < 0) return nullptr;
  held = zarnel_api().morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(args[0]));
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* take_held(PyObject* const*) {
  std::shared_ptr<CxxMorsel> batch = std::move(held);
  uint64_t sum = 0;
  if (run_released([&] {
        for (const CxxColumn& c : batch->columns) sum += touch_column(c.vector, c.owner.get());
      }) < 0) {
    return nullptr;
  }
  (void)sum;
  return reinterpret_cast<PyObject*>(zarnel_api().cxx_to_morsel(std::move(batch)));
}

// morsel_to_cxx(obj): calls the capsule function on any object; returns the
// row count of the batch it gives.
PyObject* to_cxx(PyObject* const* args) {
  if (zarnel_api().morsel_to_cxx == nullptr && import_zarnel_api() < 0) return nullptr;
  std::shared_ptr<CxxMorsel> batch = zarnel_api().morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(args[0]));
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLong(batch->row_count);
}

// check(code, message): the module's status check on Status(code, message).
PyObject* check(PyObject* const* args) {
  long code = PyLong_AsLong(args[0]);
  if (code == -1 && PyErr_Occurred()) return nullptr;
  char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(args[1], &bytes, &n) < 0) return nullptr;
  tovik::Status status(static_cast<int32_t>(code), std::string(bytes, static_cast<size_t>(n)));
  if (check_status(status) < 0) return nullptr;
  Py_RETURN_NONE;
}

[[noreturn]] void throw_kind(const std::string& kind, const char* what) {
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "bad_cast") throw std::bad_cast();
  if (kind == "bad_typeid") throw std::bad_typeid();
  if (kind == "domain_error") throw std::domain_error(what);
  if (kind == "invalid_argument") throw std::invalid_argument(what);
  if (kind == "ios_base_failure") throw std::ios_base::failure(what);
  if (kind == "out_of_range") throw std::out_of_range(what);
  if (kind == "overflow_error") throw std::overflow_error(what);
  if (kind == "range_error") throw std::range_error(what);
  if (kind == "underflow_error") throw std::underflow_error(what);
  if (kind == "length_error") throw std::length_error(what);
  if (kind == "runtime_error") throw std::runtime_error(what);
  throw 42;
}

// throw_released(kind, what, pending): throws the named exception with the
// lock released; with `pending` true a Python exception is set first.
PyObject* throw_released(PyObject* const* args) {
  const char* kind = PyUnicode_AsUTF8(args[0]);
  const char* what = kind != nullptr ? PyUnicode_AsUTF8(args[1]) : nullptr;
  if (what == nullptr) return nullptr;
  if (PyObject_IsTrue(args[2])) PyErr_SetString(PyExc_KeyError, "already set");
  std::string k = kind, w = what;
  PyObject* pending = PyErr_GetRaisedException();
  int rc = run_released([&] { throw_kind(k, w.c_str()); });
  if (pending != nullptr) {
    // Put back the exception that was set before the call: it must stand.
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    translate_exception(std::make_exception_ptr(std::runtime_error("dropped")));
    return nullptr;
  }
  if (rc == 0) Py_RETURN_NONE;
  return nullptr;
}

// throw_direct(kind, what): throws out of the implementation itself; the
// callable's boundary translates it.
PyObject* throw_direct(PyObject* const* args) {
  const char* kind = PyUnicode_AsUTF8(args[0]);
  const char* what = kind != nullptr ? PyUnicode_AsUTF8(args[1]) : nullptr;
  if (what == nullptr) return nullptr;
  throw_kind(kind, what);
}

// convert(data, row_group, file_bytes): the three converters in the order a
// read function runs them (buffers, then integers, then the None check);
// returns (bytes of data, row_group, file_bytes).
PyObject* convert(PyObject* const* args) {
  ByteInput data;
  uint32_t row_group = 0;
  uint64_t file_bytes = 0;
  if (!data.convert(args[0], "data") || !to_uint32(args[1], &row_group) || !to_uint64(args[2], &file_bytes) ||
      !data.require()) {
    return nullptr;
  }
  return Py_BuildValue("(y#kK)", reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()),
                       static_cast<unsigned long>(row_group), static_cast<unsigned long long>(file_bytes));
}

// bind(a, b=None, *, flag=False, codec="none", level=0, rate=0.05): the
// arguments as bound.
PyObject* bind(PyObject* const* args) { return PyTuple_Pack(6, args[0], args[1], args[2], args[3], args[4], args[5]); }

// statistics_dict(image): the statistics dictionary of a 56-byte image.
PyObject* statistics_dict(PyObject* const* args) {
  char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(args[0], &bytes, &n) < 0) return nullptr;
  if (n != static_cast<Py_ssize_t>(tovik::kColumnStatisticsBytes)) {
    PyErr_SetString(PyExc_ValueError, "a statistics image is 56 bytes");
    return nullptr;
  }
  return statistics_to_dict(reinterpret_cast<const uint8_t*>(bytes));
}

// schema_dict(name, logical): the schema dictionary of a column named by the
// bytes `name`, with a logical descriptor from the 12 bytes `logical` (or
// None), holding one child "element" of type 4.
PyObject* schema_dict(PyObject* const* args) {
  char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(args[0], &bytes, &n) < 0) return nullptr;
  tovik::ColumnSchema s;
  s.name.assign(bytes, static_cast<size_t>(n));
  s.field_id = 0xFFFFFFFFu;
  s.type = 100;
  if (args[1] != Py_None) {
    if (PyBytes_AsStringAndSize(args[1], &bytes, &n) < 0) return nullptr;
    if (n != static_cast<Py_ssize_t>(sizeof(LogicalType))) {
      PyErr_SetString(PyExc_ValueError, "a logical descriptor is 12 bytes");
      return nullptr;
    }
    s.has_logical = true;
    std::memcpy(&s.logical, bytes, sizeof(LogicalType));
  }
  tovik::ColumnSchema child;
  child.name = "element";
  child.type = 4;
  s.children.push_back(child);
  return schema_to_dict(s);
}

// file_dict(tag): the file dictionary of a record with that writer tag, one
// column, two row groups (the second without statistics) and two sketches
// (the first of hash family 0).
PyObject* file_dict(PyObject* const* args) {
  char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(args[0], &bytes, &n) < 0) return nullptr;
  tovik::FileMetadata m;
  m.version = 2;
  m.row_count = 0xFFFFFFFFFFFFFFFFull;
  m.file_uuid[0] = 0xAB;
  m.file_uuid[15] = 0xCD;
  m.created_at_unix_us = 17;
  m.writer_tag.assign(bytes, static_cast<size_t>(n));
  tovik::ColumnSchema c;
  c.name = "c";
  c.type = 4;
  m.columns.push_back(c);
  tovik::RowGroupInfo rg;
  rg.row_count = 5;
  rg.column_statistics.resize(2);
  rg.column_statistics[1].present = 1;
  rg.column_statistics[1].image[0] = 0x40;
  m.row_groups.push_back(rg);
  rg.first_row = 5;
  rg.column_statistics[1].present = 0;
  m.row_groups.push_back(rg);
  m.sketches.resize(2);
  m.sketches[0].k = 9;
  m.sketches[1] = {1, 4, {3, 0xFFFFFFFFFFFFFFFFull}};
  return file_metadata_to_dict(m);
}

// zone_map_dict(chunk_rows, zones): the "zone_map" entry of a column
// dictionary whose zone map has `zones` zones of (-i, i).
PyObject* zone_map_dict(PyObject* const* args) {
  tovik::ColumnMetadata c;
  c.zone_map.chunk_rows = static_cast<uint32_t>(PyLong_AsUnsignedLong(args[0]));
  const long zones = PyLong_AsLong(args[1]);
  if (PyErr_Occurred()) return nullptr;
  for (long i = 0; i < zones; ++i) c.zone_map.chunks.push_back({i == 0 ? INT64_MIN : -i, i == 0 ? INT64_MAX : i});
  PyObject* d = column_to_dict(c);
  if (d == nullptr) return nullptr;
  PyObject* z = PyDict_GetItemString(d, "zone_map");
  Py_XINCREF(z);
  Py_DECREF(d);
  return z;
}

// The format library's own time for the work of write_morsel, TovikWriter
// and read_morsel, so a benchmark can set the module's cost beside it in one
// process. Each returns the seconds of one native call, lock released.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool options_from(PyObject* accel, PyObject* codec, PyObject* level, tovik::WriteOptions* o) {
  const int a = PyObject_IsTrue(accel);
  const long c = PyLong_AsLong(codec), l = PyLong_AsLong(level);
  if (a < 0 || PyErr_Occurred()) return false;
  o->read_acceleration = a != 0;
  o->codec = static_cast<tovik::Codec>(c);
  o->zstd_level = static_cast<int32_t>(l);
  return true;
}

// native_write(morsels, read_acceleration, codec, zstd_level): one morsel is
// written by tovik::write_morsel, several by one FileWriter into a buffer.
PyObject* native_write(PyObject* const* args) {
  if (zarnel_api().morsel_to_cxx == nullptr && import_zarnel_api() < 0) return nullptr;
  tovik::WriteOptions options;
  if (!options_from(args[1], args[2], args[3], &options)) return nullptr;
  PyObject* seq = PySequence_Fast(args[0], "morsels must be a sequence");
  if (seq == nullptr) return nullptr;
  std::vector<std::shared_ptr<CxxMorsel>> batches;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    batches.push_back(
        zarnel_api().morsel_to_cxx(reinterpret_cast<ZarnelMorselObject*>(PySequence_Fast_GET_ITEM(seq, i))));
    if (PyErr_Occurred()) {
      Py_DECREF(seq);
      return nullptr;
    }
  }
  Py_DECREF(seq);
  tovik::Status status;
  double seconds = 0;
  if (run_released([&] {
        // The output and the writer are freed inside the timed span, as the
        // Python call frees its own and as the C++ benchmark's loop does.
        const auto t = std::chrono::steady_clock::now();
        {
          std::vector<uint8_t> out;
          if (batches.size() == 1) {
            status = tovik::write_morsel(*batches[0], options, &out);
          } else {
            tovik::FileWriter w;
            status = w.begin(options, &out);
            for (const auto& b : batches)
              if (status.ok()) status = w.add_row_group(*b);
            if (status.ok()) status = w.finish();
          }
        }
        seconds = seconds_since(t);
      }) < 0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  return PyFloat_FromDouble(seconds);
}

// native_read(data, row_group): the whole-buffer tovik::read_morsel.
PyObject* native_read(PyObject* const* args) {
  ByteInput data;
  uint32_t row_group = 0;
  if (!data.convert(args[0], "data") || !to_uint32(args[1], &row_group) || !data.require()) return nullptr;
  tovik::Status status;
  double seconds = 0;
  if (run_released([&] {
        const auto t = std::chrono::steady_clock::now();
        {
          CxxMorsel out;
          status = tovik::read_morsel(data.data(), data.size(), row_group, tovik::ReadOptions{}, &out);
        }
        seconds = seconds_since(t);
      }) < 0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  return PyFloat_FromDouble(seconds);
}

// The checksums this probe's own copy of the library takes, watched over
// one buffer: how many, how many over bytes inside the buffer, and byte
// `at` of the buffer flipped just after checksum `after` (0: never) and
// flipped back just after the next one.
class ChecksumWatch : public tovik::ChecksumObserver {
 public:
  void hashed(const void* data, size_t size) override {
    ++hashes;
    const auto lo = reinterpret_cast<uintptr_t>(buffer);
    const auto p = reinterpret_cast<uintptr_t>(data);
    if (size > 0 && p < lo + length && lo < p + size) ++in_place;
    if (after != 0 && (hashes == after || (flipped && hashes == after + 1))) flip();
  }
  void flip() {
    buffer[at] ^= 0x5A;
    flipped = !flipped;
  }
  uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t at = 0;
  uint64_t after = 0;
  uint64_t hashes = 0;
  uint64_t in_place = 0;
  bool flipped = false;
};

ChecksumWatch watch;

// watched_read(data, at=0, after=0, entry="read_morsel"): the module's
// function `entry` run by this probe's copy of it under the watch, on `data`
// with its other arguments at their defaults (row group 0, every column, and
// for migrate the accelerated posture with no codec); returns (result or the
// exception raised, checksums, checksums over data's own bytes). The flip
// writes data's memory directly, whatever the buffer's exporter allows.
PyObject* watched_read(PyObject* const* args) {
  ByteInput data;
  uint64_t at = 0, after = 0;
  if (!data.convert(args[0], "data") || !to_uint64(args[1], &at) || !to_uint64(args[2], &after) || !data.require())
    return nullptr;
  if (at >= data.size()) return PyErr_Format(PyExc_ValueError, "at is past the data");
  const char* entry = PyUnicode_AsUTF8(args[3]);
  if (entry == nullptr) return nullptr;
  const FunctionSpec* spec = nullptr;
  for (const FunctionSpec* s : {&kReadMorselSpec, &kReadMetadataSpec, &kReadRowGroupMetadataSpec, &kMigrateSpec}) {
    if (std::strcmp(s->name, entry) == 0) spec = s;
  }
  if (spec == nullptr) return PyErr_Format(PyExc_ValueError, "no entry point %s", entry);
  if (zarnel_api().cxx_to_morsel == nullptr && import_zarnel_api() < 0) return nullptr;
  watch = ChecksumWatch{};
  watch.buffer = const_cast<uint8_t*>(data.data());
  watch.length = data.size();
  watch.at = static_cast<size_t>(at);
  watch.after = after;
  PyObject* zero = PyLong_FromLong(0);
  PyObject* none = zero != nullptr ? PyUnicode_FromString("none") : nullptr;
  if (none == nullptr) {
    Py_XDECREF(zero);
    return nullptr;
  }
  // read_morsel(file, row_group, columns), read_metadata(file),
  // read_row_group_metadata(file, row_group),
  // migrate(file, read_acceleration, codec, zstd_level).
  PyObject* const read_args[4] = {args[0], spec == &kMigrateSpec ? Py_True : zero,
                                  spec == &kMigrateSpec ? none : Py_None, zero};
  tovik::set_checksum_observer(&watch);
  PyObject* result = spec->impl(read_args);
  tovik::set_checksum_observer(nullptr);
  if (watch.flipped) watch.flip();
  Py_DECREF(zero);
  Py_DECREF(none);
  if (result == nullptr) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    result = value;
  }
  return Py_BuildValue("(NKK)", result, static_cast<unsigned long long>(watch.hashes),
                       static_cast<unsigned long long>(watch.in_place));
}

// foreign_bytes(owner, memory): an exporter such as a C extension may write,
// whose buffers name the bytes object `owner` as their object but lie in the
// storage of the bytearray `memory`. Its type claims nothing its memory is.
struct ForeignBytes {
  PyObject ob_base;
  PyObject* owner;
  PyObject* memory;
};

PyTypeObject* foreign_bytes_type = nullptr;

int foreign_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* f = reinterpret_cast<ForeignBytes*>(self);
  return PyBuffer_FillInfo(view, f->owner, PyByteArray_AS_STRING(f->memory), PyByteArray_GET_SIZE(f->memory), 1, flags);
}

void foreign_bytes_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<ForeignBytes*>(self);
  Py_XDECREF(f->owner);
  Py_XDECREF(f->memory);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kForeignBytesSlots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(foreign_bytes_getbuffer)},
                                    {Py_tp_dealloc, reinterpret_cast<void*>(foreign_bytes_dealloc)},
                                    {0, nullptr}};
PyType_Spec kForeignBytesSpec = {"_tovik_native_probe.ForeignBytes", sizeof(ForeignBytes), 0, Py_TPFLAGS_DEFAULT,
                                 kForeignBytesSlots};

PyObject* foreign_bytes(PyObject* const* args) {
  if (!PyBytes_Check(args[0]) || !PyByteArray_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "foreign_bytes(bytes, bytearray)");
    return nullptr;
  }
  auto* f = PyObject_New(ForeignBytes, foreign_bytes_type);
  if (f == nullptr) return nullptr;
  f->owner = Py_NewRef(args[0]);
  f->memory = Py_NewRef(args[1]);
  return reinterpret_cast<PyObject*>(f);
}

#ifdef TOVIK_PROBE_VERSION_TWO
// A small version-2 file of one row group: a dense INT64, a dictionary-shaped
// VARCHAR with a long value, and a constant FLOAT64.
PyObject* version_two_file(PyObject* const*) {
  namespace b = tovik::test::v2;
  const std::vector<b::ColumnData> columns = {
      b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3, 4, 5}), 5),
      b::dict_strings(VARCHAR, {"b", "a", "a string longer than twelve"}, {0, 1, 2, 1, 0}),
      b::constant_data(FLOAT64, b::le_bytes<double>({2.5}), 5),
  };
  const std::vector<uint8_t> file = b::build_file({"id", "s", "x"}, {columns});
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(file.data()), static_cast<Py_ssize_t>(file.size()));
}

// version_two_strings(row_groups, rows): a version-2 file of `row_groups` row
// groups of `rows` rows each, an INT64 key and a VARCHAR of values distinct
// across the file (every third longer than 12 bytes), so that a rewrite's
// bloom filters, and with enough row groups its blocks, depend on the
// posture it was written under.
PyObject* version_two_strings(PyObject* const* args) {
  namespace b = tovik::test::v2;
  uint32_t groups = 0, rows = 0;
  if (!to_uint32(args[0], &groups) || !to_uint32(args[1], &rows)) return nullptr;
  std::vector<std::vector<b::ColumnData>> data;
  for (uint32_t g = 0; g < groups; ++g) {
    std::vector<int64_t> keys(rows);
    std::vector<std::string> words(rows);
    for (uint32_t i = 0; i < rows; ++i) {
      const uint64_t n = uint64_t{g} * rows + i;
      keys[i] = static_cast<int64_t>(n * 7919 % 100003);
      words[i] = "w" + std::to_string(n * 2654435761u % 1000003) + (n % 3 == 0 ? "-a-longer-tail" : "");
    }
    data.push_back({b::dense_data(INT64, b::le_bytes(keys), rows), b::dense_strings(VARCHAR, words)});
  }
  const std::vector<uint8_t> file = b::build_file({"key", "word"}, data);
  return bytes_from(file);
}

// library_migrate(file, read_acceleration, codec, zstd_level): the format
// library's tovik::migrate_file under the posture the module's migrate
// promises: the three given, no bloom column names, false-positive rate
// 0.05, 4 row groups per block, nothing else set.
PyObject* library_migrate(PyObject* const* args) {
  ByteInput file;
  if (!file.convert(args[0], "file") || !file.require()) return nullptr;
  tovik::WriteOptions options;
  if (!options_from(args[1], args[2], args[3], &options)) return nullptr;
  options.bloom_columns.clear();
  options.bloom_false_positive_rate = 0.05;
  options.block_row_groups = 4;
  std::vector<uint8_t> out;
  tovik::Status status;
  if (run_released([&] { status = tovik::migrate_file(file.data(), file.size(), options, &out); }) < 0) return nullptr;
  if (check_status(status) < 0) return nullptr;
  return bytes_from(out);
}
#endif

constexpr Param kOneParam[] = {{"morsel"}};
constexpr Param kNativeWriteParams[] = {{"morsels"}, {"read_acceleration"}, {"codec"}, {"zstd_level"}};
constexpr Param kNativeReadParams[] = {{"data"}, {"row_group"}};
constexpr Param kVersionTwoStringsParams[] = {{"row_groups"}, {"rows"}};
constexpr Param kWatchedReadParams[] = {{"data"},
                                        {"at", false, default_int(0)},
                                        {"after", false, default_int(0)},
                                        {"entry", false, default_string("read_morsel")}};
constexpr Param kImageParam[] = {{"image"}};
constexpr Param kSchemaParams[] = {{"name"}, {"logical"}};
constexpr Param kTagParam[] = {{"tag"}};
constexpr Param kZoneParams[] = {{"chunk_rows"}, {"zones"}};
constexpr Param kForeignBytesParams[] = {{"owner"}, {"memory"}};
constexpr Param kThroughFileParams[] = {
    {"morsel"}, {"read_acceleration", false, default_bool(false)}, {"length_only", false, default_bool(false)}};
constexpr Param kConvertParams[] = {
    {"data"}, {"row_group", false, default_int(0)}, {"file_bytes", false, default_int(0)}};
constexpr Param kCheckParams[] = {{"code"}, {"message"}};
constexpr Param kThrowParams[] = {{"kind"}, {"what"}, {"pending", false, default_bool(false)}};
constexpr Param kThrowDirectParams[] = {{"kind"}, {"what"}};
constexpr Param kBindParams[] = {{"a"},
                                 {"b", false, default_none()},
                                 {"flag", true, default_bool(false)},
                                 {"codec", true, default_string("none")},
                                 {"level", true, default_int(0)},
                                 {"rate", true, default_float(0.05)}};

constexpr FunctionSpec kFunctions[] = {
    {"roundtrip", "roundtrip", nullptr, kOneParam, 1, roundtrip},
#ifdef TOVIK_PROBE_VERSION_TWO
    {"version_two_file", "version_two_file", nullptr, nullptr, 0, version_two_file},
    {"version_two_strings", "version_two_strings", nullptr, kVersionTwoStringsParams, 2, version_two_strings},
    {"library_migrate", "library_migrate", nullptr, kNativeWriteParams, 4, library_migrate},
#endif
    {"to_cxx", "to_cxx", nullptr, kOneParam, 1, to_cxx},
    {"hold", "hold", nullptr, kOneParam, 1, hold},
    {"take_held", "take_held", nullptr, nullptr, 0, take_held},
    {"through_file", "through_file", nullptr, kThroughFileParams, 3, through_file},
    {"check", "check", nullptr, kCheckParams, 2, check},
    {"convert", "convert", nullptr, kConvertParams, 3, convert},
    {"throw_released", "throw_released", nullptr, kThrowParams, 3, throw_released},
    {"throw_direct", "throw_direct", nullptr, kThrowDirectParams, 2, throw_direct},
    {"bind", "bind", "Binds its arguments.", kBindParams, 6, bind},
    {"statistics_dict", "statistics_dict", nullptr, kImageParam, 1, statistics_dict},
    {"schema_dict", "schema_dict", nullptr, kSchemaParams, 2, schema_dict},
    {"file_dict", "file_dict", nullptr, kTagParam, 1, file_dict},
    {"zone_map_dict", "zone_map_dict", nullptr, kZoneParams, 2, zone_map_dict},
    {"native_write", "native_write", nullptr, kNativeWriteParams, 4, native_write},
    {"native_read", "native_read", nullptr, kNativeReadParams, 2, native_read},
    {"watched_read", "watched_read", nullptr, kWatchedReadParams, 4, watched_read},
    {"foreign_bytes", "foreign_bytes", nullptr, kForeignBytesParams, 2, foreign_bytes},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_tovik_native_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tovik_native_probe() {
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject* name = PyUnicode_FromString("_tovik_native_probe");
  if (foreign_bytes_type == nullptr)
    foreign_bytes_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kForeignBytesSpec));
  bool ok = name != nullptr && foreign_bytes_type != nullptr && ready_function_type() == 0;
  if (ok) {
    PyObject* cls = make_tovik_error_class(name);
    PyObject* names = make_code_names();
    ok = cls != nullptr && names != nullptr && PyModule_AddObjectRef(module, "TovikError", cls) == 0 &&
         PyModule_AddObjectRef(module, "_CODE_NAMES", names) == 0;
    Py_XDECREF(cls);
    Py_XDECREF(names);
  }
  for (const FunctionSpec& spec : kFunctions) {
    if (!ok) break;
    PyObject* fn = new_function(spec, name);
    ok = fn != nullptr && PyModule_AddObjectRef(module, spec.name, fn) == 0;
    Py_XDECREF(fn);
  }
  Py_XDECREF(name);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  set_error_namespace(module);
  return module;
}

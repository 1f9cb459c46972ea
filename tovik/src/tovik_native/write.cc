// write_morsel: one batch as a whole file of one row group, returned as
// bytes; migrate: a version-2 file rewritten as version 3, returned as bytes.

#include <vector>

#include "tovik/rewrite.h"
#include "tovik/src/tovik_native/convert.h"
#include "tovik/src/tovik_native/exceptions.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/zarnel_api.h"
#include "tovik/writer.h"

namespace tovik_native {
namespace {

PyObject* write_morsel(PyObject* const* args) {
  if (!check_morsel_argument(args[0])) return nullptr;
  tovik::WriteOptions options;
  if (!fill_write_options(&options, {args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8]}))
    return nullptr;
  std::shared_ptr<CxxMorsel> batch = batch_of(args[0]);
  if (batch == nullptr) return nullptr;
  // The file is built in the bytes object returned.
  BytesOutput out;
  tovik::Status status;
  if (run_released([&] { status = tovik::write_morsel(*batch, options, out.callback()); }) < 0) return nullptr;
  if (out.failed() || check_status(status) < 0) return nullptr;
  return out.take();
}

PyObject* migrate(PyObject* const* args) {
  ByteInput file;
  if (!file.convert(args[0], "file") || !file.require()) return nullptr;
  // The fixed options go through the same conversion as write_morsel's, so
  // that one function decides what every posture holds. An empty buffer is
  // not refused here: the library's version probe speaks for it.
  PyObject* rate = PyFloat_FromDouble(0.05);
  PyObject* zero = PyLong_FromLong(0);
  PyObject* tag = PyUnicode_FromString("");
  tovik::WriteOptions options;
  const bool filled = rate != nullptr && zero != nullptr && tag != nullptr &&
                      fill_write_options(&options, {args[1], args[2], args[3], Py_None, rate, Py_None, zero, tag});
  Py_XDECREF(rate);
  Py_XDECREF(zero);
  Py_XDECREF(tag);
  if (!filled) return nullptr;
  std::vector<uint8_t> out;
  tovik::Status status;
  const bool may_change = !file.nothing_can_change();
  if (run_released([&] {
        // Migration reads every byte of the file: bytes that anything may
        // change are copied once first, and the file read is that copy.
        std::vector<uint8_t> copy;
        if (may_change) copy.assign(file.data(), file.data() + file.size());
        status = tovik::migrate_file(may_change ? copy.data() : file.data(), file.size(), options, &out);
      }) < 0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  return bytes_from(out);
}

constexpr Param kMigrateParams[] = {
    {"file"},
    {"read_acceleration", true, default_bool(true)},
    {"codec", true, default_string("none")},
    {"zstd_level", true, default_int(0)},
};

constexpr Param kWriteMorselParams[] = {
    {"morsel"},
    {"read_acceleration", true, default_bool(false)},
    {"codec", true, default_string("none")},
    {"zstd_level", true, default_int(0)},
    {"bloom_columns", true, default_none()},
    {"bloom_false_positive_rate", true, default_float(0.05)},
    {"field_ids", true, default_none()},
    {"created_at_unix_us", true, default_int(0)},
    {"writer_tag", true, default_string("")},
};

}  // namespace

const FunctionSpec kWriteMorselSpec = {
    "write_morsel",
    "write_morsel",
    "Write ONE Morsel as a whole version-3 file of one row group; return its\n"
    "    bytes.\n\n"
    "    read_acceleration selects the for_storage posture (ordered values,\n"
    "    statistics, zone maps, bloom filters, sketches) over the spill posture;\n"
    "    codec is 'none', 'zstd' or 'lz4', and zstd_level (1 to 22) goes with 'zstd'\n"
    "    only; bloom_columns lists the names of the filtered columns (None or an\n"
    "    empty list: every string column); field_ids gives one id per column or\n"
    "    none; created_at_unix_us and writer_tag are recorded in the footer.\n\n"
    "    Several row groups, or a file written straight to disk: TovikWriter.\n    ",
    kWriteMorselParams,
    9,
    write_morsel};
const FunctionSpec kMigrateSpec = {"migrate",
                                   "migrate",
                                   "Rewrite a version-2 file as version 3; return the new image as bytes.\n\n"
                                   "    `file` is the whole source file. The rewrite takes the for_storage\n"
                                   "    posture unless read_acceleration=False, and keeps the source's row\n"
                                   "    groups, file identity, creation time, writer tag and field ids. A file\n"
                                   "    that is already version 3 is refused (Malformed) rather than copied.\n    ",
                                   kMigrateParams,
                                   4,
                                   migrate};

}  // namespace tovik_native

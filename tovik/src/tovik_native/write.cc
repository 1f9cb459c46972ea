// write_morsel: one batch as a whole file of one row group, returned as bytes.

#include <vector>

#include "tovik/src/tovik_native/convert.h"
#include "tovik/src/tovik_native/errors.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/zarnel_api.h"
#include "tovik/src/write/writer.h"

namespace tovik_native {
namespace {

PyObject* write_morsel(PyObject* const* args) {
  if (!check_morsel_argument(args[0])) return nullptr;
  tovik::WriteOptions options;
  if (!fill_write_options(&options, {args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8]}))
    return nullptr;
  std::shared_ptr<CxxMorsel> batch = batch_of(args[0]);
  if (batch == nullptr) return nullptr;
  std::vector<uint8_t> out;
  tovik::Status status;
  if (run_released([&] { status = tovik::write_morsel(*batch, options, &out); }) < 0) return nullptr;
  if (check_status(status) < 0) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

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

const FunctionSpec kWriteMorselSpec = {"write_morsel", "write_morsel", nullptr, kWriteMorselParams, 9, write_morsel};

}  // namespace tovik_native

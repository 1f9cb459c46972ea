// The read functions: probe_version, footer_extent, read_metadata,
// read_row_group_metadata and read_morsel. Each converts every argument
// first (buffers, then integers), refuses a None byte input only then, and
// hands the caller's bytes to the format library where they lie. Only the
// bytes of a bytes object are hashed and used there; any other buffer is
// marked as one whose bytes may change during the call, so the library
// hashes and uses them only in copies. read_metadata needs no mark: it
// copies the footer, all it hashes, whatever the buffer.

#include <memory>

#include "tovik/file.h"
#include "tovik/reader.h"
#include "tovik/src/tovik_native/convert.h"
#include "tovik/src/tovik_native/exceptions.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/metadata_dict.h"
#include "tovik/src/tovik_native/zarnel_api.h"

namespace tovik_native {
namespace {

// TovikError("Truncated", "empty buffer") for an empty byte input, raised
// before any native call. True when the input may go on.
bool refuse_empty(const ByteInput& input) {
  // A non-empty input returns at once, so the cost of creating the message falls only on the
  // refused case.
  if (input.size() != 0) return true;
  PyObject* message = PyUnicode_InternFromString("empty buffer");
  // If interning fails, its MemoryError is left pending instead of the TovikError, and false is
  // still returned, so callers only ever check the bool.
  if (message != nullptr) {
    raise_tovik_error("Truncated", message);
    Py_DECREF(message);
  }
  return false;
}

PyObject* probe_version(PyObject* const* args) {
  ByteInput head;
  // The checks short-circuit left to right, and each one that fails leaves its own exception set,
  // so the function just returns null. Inputs of 1 to 7 bytes pass refuse_empty and are judged by
  // the library's probe, which the docstring says needs at least 8.
  if (!head.convert(args[0], "head") || !head.require() || !refuse_empty(head)) return nullptr;
  uint16_t version = 0;
  // A negative result from check_status means the library status has become a pending Python
  // exception. version is zero-initialised, so nothing uninitialised can be read on that path.
  if (check_status(tovik::probe_version(head.data(), head.size(), &version)) < 0) return nullptr;
  // The probe writes a uint16_t, so the value always fits in an unsigned long.
  return PyLong_FromUnsignedLong(version);
}

PyObject* footer_extent(PyObject* const* args) {
  ByteInput tail;
  uint64_t file_bytes = 0;
  // file_bytes is converted before tail.require(). A bad size argument is therefore reported
  // before a None tail is refused.
  if (!tail.convert(args[0], "tail") || !to_uint64(args[1], &file_bytes) || !tail.require() || !refuse_empty(tail))
    return nullptr;
  uint64_t offset = 0, length = 0;
  if (check_status(tovik::footer_extent(tail.data(), tail.size(), file_bytes, &offset, &length)) < 0) return nullptr;
  // The "K" format reads an unsigned long long from the varargs, and uint64_t need not be that
  // exact type, so both values are cast.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
}

PyObject* read_metadata(PyObject* const* args) {
  ByteInput file;
  if (!file.convert(args[0], "file") || !file.require() || !refuse_empty(file)) return nullptr;
  tovik::FileMetadata metadata;
  tovik::Status status;
  // The lambda records the library status by reference. It is turned into an exception by
  // check_status only after run_released has returned, and a negative return from run_released
  // already carries its own exception.
  if (run_released([&] { status = tovik::read_metadata(file.data(), file.size(), &metadata); }) < 0) return nullptr;
  if (check_status(status) < 0) return nullptr;
  return file_metadata_to_dict(metadata);
}

PyObject* read_row_group_metadata(PyObject* const* args) {
  ByteInput file;
  uint32_t row_group = 0;
  if (!file.convert(args[0], "file") || !to_uint32(args[1], &row_group) || !file.require() || !refuse_empty(file))
    return nullptr;
  tovik::ReadOptions options;
  // nothing_can_change() holds only for a bytes object. Every other buffer makes the library hash
  // and use copies.
  options.bytes_may_change = !file.nothing_can_change();
  tovik::RowGroupMetadata metadata;
  tovik::Status status;
  if (run_released([&] {
        status = tovik::read_row_group_metadata(file.data(), file.size(), row_group, options, &metadata);
      }) < 0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  return row_group_metadata_to_dict(metadata);
}

PyObject* read_morsel(PyObject* const* args) {
  ByteInput file;
  uint32_t row_group = 0;
  if (!file.convert(args[0], "file") || !to_uint32(args[1], &row_group) || !file.require()) return nullptr;
  // The morsel storage is created before the empty check. If the input is refused, the shared_ptr
  // frees it on return.
  auto batch = std::make_shared<CxxMorsel>();
  if (!refuse_empty(file)) return nullptr;
  tovik::ReadOptions options;
  // A columns value of None leaves options.columns empty, which reads every column. Otherwise each
  // name is appended, and a conversion failure returns with its exception set.
  if (args[2] != Py_None && !append_names(args[2], "columns", &options.columns)) return nullptr;
  options.bytes_may_change = !file.nothing_can_change();
  tovik::Status status;
  if (run_released([&] { status = tovik::read_morsel(file.data(), file.size(), row_group, options, batch.get()); }) <
      0) {
    return nullptr;
  }
  if (check_status(status) < 0) return nullptr;
  // The shared_ptr itself goes to cxx_to_morsel, so the Morsel can keep the native batch alive
  // after this frame's reference is dropped.
  return reinterpret_cast<PyObject*>(zarnel_api().cxx_to_morsel(batch));
}

constexpr Param kHead[] = {{"head"}};
constexpr Param kTailAndSize[] = {{"tail"}, {"file_bytes"}};
constexpr Param kFile[] = {{"file"}};
constexpr Param kFileAndRowGroup[] = {{"file"}, {"row_group"}};
// columns is the only parameter here with a default, None, which read_morsel maps to reading all
// columns.
constexpr Param kReadMorselParams[] = {{"file"}, {"row_group"}, {"columns", false, default_none()}};

}  // namespace

// Each spec gives the exposed name twice, then the docstring, the parameter table, its length and
// the implementation. The length must match the table, here 1 for kHead.
const FunctionSpec kProbeVersionSpec = {
    "probe_version",
    "probe_version",
    "Format/version probe on the first bytes of a file (needs >= 8 bytes).\n\n"
    "    Succeeds for versions this build cannot read \u2014 dispatch on the result.\n"
    "    Raises TovikError(NotTovik) when the bytes are not a tovik file.\n    ",
    kHead,
    1,
    probe_version};

// The 2 matches kTailAndSize. The returned tuple is (offset, length) as computed by
// tovik::footer_extent from the tail and file_bytes.
const FunctionSpec kFooterExtentSpec = {
    "footer_extent",
    "footer_extent",
    "Given the last 24 bytes of an object (or more) and its total size, return\n"
    "    (offset, nbytes) of the footer \u2014 the tail-then-footer remote read path.",
    kTailAndSize,
    2,
    footer_extent};

const FunctionSpec kReadMetadataSpec = {
    "read_metadata",
    "read_metadata",
    "Parse the FILE footer only \u2014 cheap; touches no data region and no row\n"
    "    group footer.\n\n"
    "    Returns a dict: version, row_count (the file TOTAL), file_uuid,\n"
    "    created_at_unix_us, writer_tag, columns (the schema: identity and type),\n"
    "    block_row_groups (v3; 0 for v2, which recorded none), sketches (one per\n"
    "    column node, depth first \u2014 whole-file KMV with its hash family, or None),\n"
    "    and row_groups \u2014 each carrying its row count and its per-column\n"
    "    statistics.\n\n"
    "    Those statistics are what makes this the pruning call: a reader decides\n"
    "    which row groups it wants from this one read, then pays for only their\n"
    "    directories via read_row_group_metadata().\n    ",
    kFile,
    1,
    read_metadata};

// Unlike read_metadata, this path sets bytes_may_change, because the library reads the row group's
// directory straight from the caller's buffer.
const FunctionSpec kReadRowGroupMetadataSpec = {
    "read_row_group_metadata",
    "read_row_group_metadata",
    "Parse ONE row group's own footer: per-column lengths, encoding shape,\n"
    "    byte extents, zone maps and blooms.\n\n"
    "    Separate from read_metadata() because it is the expensive half \u2014 a row group\n"
    "    directory is tens of kilobytes on a wide schema, and a pruning reader should\n"
    "    never pay it for a row group it has already excluded.\n    ",
    kFileAndRowGroup,
    2,
    read_row_group_metadata};

// The 3 matches kReadMorselParams, whose last entry, columns, is optional.
const FunctionSpec kReadMorselSpec = {"read_morsel",
                                      "read_morsel",
                                      "Reconstruct ONE row group as a Morsel. `columns` narrows to those\n"
                                      "    identities (a missing name is an error, not a silently absent column).\n\n"
                                      "    `row_group` is required and has no default: a default of 0 would silently\n"
                                      "    read one row group of a packed file and hand back a perfectly well-formed\n"
                                      "    morsel holding a fraction of the data.\n    ",
                                      kReadMorselParams,
                                      3,
                                      read_morsel};

}  // namespace tovik_native

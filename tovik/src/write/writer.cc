#include "tovik/writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/file_io.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/v3_footer.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/write/chunk_encoder.h"
#include "tovik/src/write/schema_nodes.h"
#include "tovik/src/write/stage_and_sink.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/huge_pages.h"
#include "zarnel/tables.h"

namespace tovik {

namespace {

// A cluster key's value at the last row of the previous non-empty row group.
struct LastKeyValue {
  bool set = false;
  bool null = false;
  int64_t ordinal = 0;
  bool has_bytes = false;
  std::string bytes;  // a string key's value
};

// add_row_group's view of one cluster key's column.
struct ClusterKeyColumn {
  const ZarnelVector* vector = nullptr;
  const LogicalType* logical = nullptr;
  bool string = false;
};

// The batch's column vectors already checked, by column ordinal: the cluster
// keys', checked before their rows are compared, so that staging does not
// check them again.
using CheckedColumns = std::vector<std::optional<CheckedVector>>;

// finish's plan for one column node.
struct NodeLayout {
  uint64_t directory_offset = 0;
  uint32_t directory_length = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint64_t directory_checksum = 0;
  std::vector<uint64_t> section_offsets;  // one per entry of the node's section list
  struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Extent> block_extents;  // one per block
};

// finish's plan for the whole file.
struct FilePlan {
  uint32_t row_groups = 0;
  uint32_t block_row_groups = 0;
  uint32_t blocks = 0;
  std::vector<NodeLayout> nodes;                  // one per column node
  std::vector<std::vector<uint8_t>> directories;  // one encoded directory block per column node
  uint64_t lead_data_start = 0;                   // stream output only: where the lead node's data begins
  uint64_t footer_offset = 0;
};

}  // namespace

struct FileWriter::Impl {
  WriteOptions options;
  bool began = false;
  bool finished = false;
  bool failed = false;
  Stage stage;
  Sink sink;
  std::vector<uint8_t>* prefix = nullptr;  // stream output only; not owned
  std::vector<v3::RowGroupEntry> row_groups;
  uint64_t total_rows = 0;
  std::vector<SchemaNode> schema;
  std::deque<StagedNode> staged;
  std::vector<LastKeyValue> last_keys;
  CompressScratch compress_scratch;  // reused by every section this writer compresses
  std::string path;                  // path output: the path begin was given
  // The output the file goes to was opened. A path begin that failed to open
  // the scratch file or the temporary output leaves the writer begun with
  // nothing to write to.
  bool output_opened = false;
  // The public call running (add_row_group or finish), or null. The caller's
  // stream and buffer callback run inside those calls; a call back into the
  // writer from there would find its state half changed, so it is refused.
  const char* busy_in = nullptr;

  Status add_row_group(const CxxMorsel& batch);
  Status finish(const OutputBuffer* buffer);
  Status lay_out_and_write(const OutputBuffer* buffer);

  // The steps of add_row_group, in order.
  Status check_calling_order() const;
  Status check_batch_shape(const CxxMorsel& batch, uint64_t* rows) const;
  Status find_key_columns(const CxxMorsel& batch, std::vector<ClusterKeyColumn>* out, CheckedColumns* checked) const;
  Status check_declared_order(const CxxMorsel& batch, const std::vector<ClusterKeyColumn>& key_columns, uint64_t rows);
  Status stage_batch(const CxxMorsel& batch, const CheckedColumns& checked, uint32_t* node_count,
                     std::vector<StagedColumn>* staged_columns);
  Status check_one_schema(uint32_t node_count, const std::vector<StagedColumn>& staged_columns);

  // The steps of lay_out_and_write, in order.
  Status plan_file(FilePlan* plan);
  Status plan_node_data(size_t t, FilePlan* plan, uint64_t* h);
  Status plan_index(FilePlan* plan, uint64_t* h);
  void encode_directory(size_t t, const NodeLayout& layout, std::vector<uint8_t>* directory) const;
  Status encode_directories(FilePlan* plan) const;
  void fill_footer(const FilePlan& plan, v3::Footer* footer);
  void fill_footer_node(size_t t, const FilePlan& plan, v3::FooterNode* out);
  Status open_output(uint64_t file_bytes, const OutputBuffer* buffer);
  Status write_directories_and_data(const FilePlan& plan);
  Status write_index(const FilePlan& plan);
  Status write_footer_and_commit(const std::vector<uint8_t>& footer, uint64_t file_bytes);
};

namespace {

constexpr uint64_t kMaxDirectoryBytes = 0xFFFFFFFFull;

Status writer_refusal(const char* message) { return malformed_status(message); }

void head_bytes(uint8_t out[kFileHeadBytes]) {
  FileHead head;
  std::memcpy(head.magic, kFileMagic, kFileMagicBytes);
  head.version = kWriteVersion;
  head.endianness = kLittleEndian;
  head.checksum_algorithm = kChecksumXxh3;
  encode_file_head(head, out);
}

Status write_head(Sink* sink) {
  uint8_t head[kFileHeadBytes];
  head_bytes(head);
  return sink->write(head, sizeof head);
}

// ---------------------------------------------------------------------------
// Cluster keys

// One row's value on one key. bytes is set for a valid row of a string key.
struct KeyValue {
  bool null = false;
  int64_t ordinal = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

bool key_value_at(const ClusterKeyColumn& key, uint32_t row, KeyValue* out) {
  const ZarnelVector& v = *key.vector;
  if (v.validity != nullptr && ((v.validity[row >> 3] >> (row & 7)) & 1) == 0) {
    *out = KeyValue{true, 0, nullptr, 0};
    return true;
  }
  const uint32_t pos = v.selection[row];
  int64_t ordinal;
  if (!column_ordinal_at(v, key.logical, pos, &ordinal)) return false;
  *out = KeyValue{false, ordinal, nullptr, 0};
  if (key.string) {
    const auto* block = static_cast<const StringData*>(v.data);
    const StringSlot& slot = block->slots[pos];
    out->length = slot.length();
    out->bytes = slot.payload(block->arena);
  }
  return true;
}

// Three-way order of two values of one key in ascending terms: a null is
// smallest (first when ascending, last when descending), then the ordinals,
// then, for strings, the bytes with a proper prefix first.
int compare_key(const KeyValue& a, const KeyValue& b) {
  if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal ? -1 : 1;
  if (a.bytes == nullptr || b.bytes == nullptr) return 0;
  const uint32_t common = std::min(a.length, b.length);
  const int c = common == 0 ? 0 : std::memcmp(a.bytes, b.bytes, common);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return 0;
}

enum class PairOrder { kInOrder, kOutOfOrder };

// Decides a pair of rows by the first key on which they differ; *key_out
// names that key when the pair is out of order.
PairOrder compare_rows(const std::vector<SortKey>& keys, const std::vector<KeyValue>& a, const std::vector<KeyValue>& b,
                       size_t* key_out) {
  for (size_t k = 0; k < keys.size(); ++k) {
    const int c = compare_key(a[k], b[k]);
    if (c == 0) continue;
    const bool descending = keys[k].descending != 0;
    if ((c < 0) != descending) return PairOrder::kInOrder;
    *key_out = k;
    return PairOrder::kOutOfOrder;
  }
  return PairOrder::kInOrder;
}

// ---------------------------------------------------------------------------
// Layout helpers

bool align_up(uint64_t h, uint64_t* out) { return v3::align_section(h, out); }

Status layout_overflow() { return writer_refusal("internal: the file layout passes 2^64 bytes"); }

Status misplaced_slice(size_t node) {
  return format_writer_status(StatusCode::Malformed,
                              "internal: column node %zu has a chunk whose sections lie outside its list", node);
}

// Zero fill up to a planned offset; the output is never past it.
Status pad_to(Sink* sink, uint64_t offset) {
  if (sink->position > offset) {
    return format_writer_status(
        StatusCode::Malformed, "internal: the output is at %llu, past the section planned at %llu",
        static_cast<unsigned long long>(sink->position), static_cast<unsigned long long>(offset));
  }
  return sink->zeros(offset - sink->position);
}

bool slice_within(uint32_t first, uint32_t count, size_t size) { return uint64_t{first} + count <= size; }

// Marks the writer failed when it goes out of scope before done(): once
// staging or the layout has begun, a failure of any kind, returned or thrown
// (an allocation failure), leaves staged state or output that describes no
// file.
class FailUnlessDone {
 public:
  explicit FailUnlessDone(bool* failed) : failed_(failed) {}
  ~FailUnlessDone() {
    if (failed_ != nullptr) *failed_ = true;
  }
  FailUnlessDone(const FailUnlessDone&) = delete;
  FailUnlessDone& operator=(const FailUnlessDone&) = delete;
  void done() { failed_ = nullptr; }

 private:
  bool* failed_;
};

// Holds the writer busy for the length of one public call that can run the
// caller's code, and frees it however the call ends, a throw included.
class BusyScope {
 public:
  BusyScope(const char** busy_in, const char* call) : busy_in_(busy_in) { *busy_in_ = call; }
  ~BusyScope() { *busy_in_ = nullptr; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  const char** busy_in_;
};

// A call made while add_row_group or finish is running, from the caller's
// stream or buffer callback.
Status busy_refusal(const char* call, const char* busy_in) {
  return format_writer_status(StatusCode::Malformed,
                              "FileWriter::%s refused: the writer is busy in %s, whose output called back into it",
                              call, busy_in);
}

// Runs `run`, the public call `call`, with the writer held busy, unless it
// is busy already.
template <class Run>
Status run_busy(const char** busy_in, const char* call, const Run& run) {
  if (*busy_in != nullptr) return busy_refusal(call, *busy_in);
  BusyScope busy(busy_in, call);
  return run();
}

}  // namespace

// The option checks shared by the three begin operations.
static Status check_write_options(const WriteOptions& options) {
  for (size_t k = 0; k < options.cluster_keys.size(); ++k) {
    const SortKey& key = options.cluster_keys[k];
    if (key.reserved != 0) {
      return format_writer_status(StatusCode::Malformed, "cluster key %zu: reserved bytes are %u, not 0", k,
                                  static_cast<unsigned>(key.reserved));
    }
    if ((key.descending == 0) != (key.nulls_first != 0)) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster key %zu: nulls_first=%u with descending=%u violates zarnel's sort rule "
                                  "(NULLS FIRST ascending, LAST descending)",
                                  k, static_cast<unsigned>(key.nulls_first), static_cast<unsigned>(key.descending));
    }
  }
  if (options.block_row_groups == 0) {
    return writer_refusal("block_row_groups is 0 — a block holds at least one row group");
  }
  switch (options.codec) {
    case Codec::kZstd:
      if (options.zstd_level < 1 || options.zstd_level > 22) {
        return format_writer_status(StatusCode::Malformed,
                                    "codec is zstd but zstd_level is %d — zstd levels run 1 to 22", options.zstd_level);
      }
      break;
    case Codec::kNone:
    case Codec::kLz4:
      if (options.zstd_level != 0) {
        return format_writer_status(StatusCode::Malformed,
                                    "zstd_level is %d but the selected codec is not zstd — the level would be ignored",
                                    options.zstd_level);
      }
      break;
    default:
      return format_writer_status(StatusCode::Malformed, "unknown section codec %u",
                                  static_cast<unsigned>(options.codec));
  }
  return Status();
}

FileWriter::FileWriter() : impl_(std::make_unique<Impl>()) {}
FileWriter::~FileWriter() = default;

Status FileWriter::begin(const WriteOptions& options, std::vector<uint8_t>* out) {
  Impl& w = *impl_;
  if (w.busy_in != nullptr) return busy_refusal("begin", w.busy_in);
  if (out == nullptr) return writer_refusal("FileWriter::begin: out is null");
  if (w.began) return writer_refusal("FileWriter::begin called twice");
  TOVIK_RETURN_IF_ERROR(check_write_options(options));
  if (!options.scratch_path.empty()) {
    return writer_refusal(
        "scratch_path is set but the output is a buffer — buffer output stages in memory; a scratch file is for path "
        "output");
  }
  w.options = options;
  w.began = true;
  out->clear();
  w.stage.open_memory();
  w.sink.open_memory(out);
  w.output_opened = true;
  return write_head(&w.sink);
}

Status FileWriter::begin(const WriteOptions& options, const std::string& path) {
  Impl& w = *impl_;
  if (w.busy_in != nullptr) return busy_refusal("begin", w.busy_in);
  if (w.began) return writer_refusal("FileWriter::begin called twice");
  TOVIK_RETURN_IF_ERROR(check_write_options(options));
  if (options.scratch_path.empty()) {
    return writer_refusal(
        "writing to a path stages sections in a scratch file, and scratch_path names none — say where the writer may "
        "stage");
  }
  if (options.scratch_path == path) {
    return format_writer_status(StatusCode::Malformed, "scratch_path and the output path are both '%s'", path.c_str());
  }
  // Refused before the scratch file or the temporary output exists: the
  // final rename would replace a directory, device, FIFO or socket.
  TOVIK_RETURN_IF_ERROR(check_write_destination(path));
  w.options = options;
  w.began = true;
  w.path = path;
  TOVIK_RETURN_IF_ERROR(w.stage.open_file(options.scratch_path));
  TOVIK_RETURN_IF_ERROR(w.sink.open_file(path));
  w.output_opened = true;
  return write_head(&w.sink);
}

Status FileWriter::begin(const WriteOptions& options, OutputStream* body, std::vector<uint8_t>* prefix) {
  Impl& w = *impl_;
  if (w.busy_in != nullptr) return busy_refusal("begin", w.busy_in);
  if (body == nullptr || prefix == nullptr)
    return writer_refusal("FileWriter::begin: body and prefix are both required");
  if (w.began) return writer_refusal("FileWriter::begin called twice");
  TOVIK_RETURN_IF_ERROR(check_write_options(options));
  if (!options.scratch_path.empty()) {
    return writer_refusal(
        "scratch_path is set but the output is a stream — a stream writes its lead column directly and stages the rest "
        "in memory");
  }
  w.options = options;
  w.began = true;
  w.prefix = prefix;
  prefix->clear();
  w.sink.open_stream(body);
  w.stage.open_lead_stream(&w.sink);
  w.output_opened = true;
  return Status();
}

Status FileWriter::add_row_group(const CxxMorsel& batch) {
  return run_busy(&impl_->busy_in, "add_row_group", [&] { return impl_->add_row_group(batch); });
}

Status FileWriter::finish() {
  return run_busy(&impl_->busy_in, "finish", [&] { return impl_->finish(nullptr); });
}

Status FileWriter::finish(const OutputBuffer& buffer) {
  return run_busy(&impl_->busy_in, "finish", [&] { return impl_->finish(&buffer); });
}

// The two queries only read a count, so they answer from inside the writer's
// own output too.
uint32_t FileWriter::row_group_count() const { return static_cast<uint32_t>(impl_->row_groups.size()); }

uint64_t FileWriter::staged_bytes() const { return impl_->stage.staged_bytes; }

Status FileWriter::Impl::check_calling_order() const {
  if (!began) return writer_refusal("FileWriter::add_row_group before begin()");
  if (finished) return writer_refusal("FileWriter::add_row_group after finish()");
  if (failed) {
    return writer_refusal(
        "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no longer describes a "
        "file");
  }
  return Status();
}

// Names, field ids and row counts agree, and the rows fit one row group.
Status FileWriter::Impl::check_batch_shape(const CxxMorsel& batch, uint64_t* rows_out) const {
  const std::vector<CxxColumn>& columns = batch.columns;
  const size_t column_count = columns.size();
  const auto rg = static_cast<uint32_t>(row_groups.size());
  if (column_count != batch.names.size()) {
    return format_writer_status(StatusCode::Malformed, "%zu columns but %zu names", column_count, batch.names.size());
  }
  if (!options.field_ids.empty() && options.field_ids.size() != column_count) {
    return format_writer_status(StatusCode::Malformed,
                                "%zu field_ids for %zu columns — a partially assigned schema is worse than an "
                                "unassigned one",
                                options.field_ids.size(), column_count);
  }
  const uint64_t rows = column_count > 0 ? columns[0].vector.length : batch.row_count;
  for (size_t j = 0; j < column_count; ++j) {
    if (columns[j].vector.length != rows) {
      return format_writer_status(StatusCode::Malformed,
                                  "column '%s' has %u rows but the row group has %llu — every column of a row group "
                                  "holds the same rows",
                                  batch.names[j].c_str(), columns[j].vector.length,
                                  static_cast<unsigned long long>(rows));
    }
  }
  if (rows > zarnel::kMaxVectorRows) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u has %llu rows; a row group holds at most 2147483648", rg,
                                static_cast<unsigned long long>(rows));
  }
  *rows_out = rows;
  return Status();
}

// Each cluster key names a column whose values have an order and can be read.
Status FileWriter::Impl::find_key_columns(const CxxMorsel& batch, std::vector<ClusterKeyColumn>* out,
                                          CheckedColumns* checked) const {
  const std::vector<SortKey>& keys = options.cluster_keys;
  const size_t column_count = batch.columns.size();
  std::vector<ClusterKeyColumn> key_columns(keys.size());
  checked->assign(column_count, std::nullopt);
  for (size_t k = 0; k < keys.size(); ++k) {
    const uint32_t ordinal = keys[k].column;
    if (ordinal >= column_count) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster key %zu names column ordinal %u but the morsel has %zu columns", k, ordinal,
                                  column_count);
    }
    const CxxColumn& column = batch.columns[ordinal];
    const std::string& name = batch.names[ordinal];
    const ZarnelType type = column.vector.type;
    if (!type_has_min_max(type)) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster key %zu ('%s') has physical type %u, which has no defined order — it cannot "
                                  "be a cluster key",
                                  k, name.c_str(), static_cast<uint32_t>(type));
    }
    const bool string = is_string_type(type);
    if (string) {
      const auto* block = static_cast<const StringData*>(column.vector.data);
      if (block == nullptr || block->payloads_elided != 0) {
        return format_writer_status(StatusCode::Malformed,
                                    "cluster key %zu ('%s') is a length-only string column; its values cannot be "
                                    "compared",
                                    k, name.c_str());
      }
    }
    const LogicalType* logical = column.owner != nullptr ? column.owner->logical : nullptr;
    std::optional<CheckedVector>& checked_column = (*checked)[ordinal];
    if (!checked_column) {
      TOVIK_RETURN_IF_ERROR(check_column_vector(column.vector, column.owner.get(), logical, name, &checked_column));
    }
    key_columns[k] = ClusterKeyColumn{&column.vector, logical, string};
  }
  out->swap(key_columns);
  return Status();
}

namespace {

Status load_key_row(const std::vector<ClusterKeyColumn>& key_columns, uint32_t row, std::vector<KeyValue>* out) {
  for (size_t k = 0; k < key_columns.size(); ++k) {
    if (!key_value_at(key_columns[k], row, &(*out)[k])) {
      return format_writer_status(StatusCode::Malformed, "cluster key %zu: no ordinal for row %u", k, row);
    }
  }
  return Status();
}

std::vector<KeyValue> key_values_of(const std::vector<LastKeyValue>& last_keys) {
  std::vector<KeyValue> values(last_keys.size());
  for (size_t k = 0; k < last_keys.size(); ++k) {
    const LastKeyValue& last = last_keys[k];
    values[k] = KeyValue{last.null, last.ordinal, nullptr, 0};
    if (last.has_bytes) {
      values[k].bytes = reinterpret_cast<const uint8_t*>(last.bytes.data());
      values[k].length = static_cast<uint32_t>(last.bytes.size());
    }
  }
  return values;
}

// The values of the last row, copied out of the batch.
std::vector<LastKeyValue> last_key_values(const std::vector<ClusterKeyColumn>& key_columns,
                                          const std::vector<KeyValue>& row) {
  std::vector<LastKeyValue> next(key_columns.size());
  for (size_t k = 0; k < key_columns.size(); ++k) {
    LastKeyValue& last = next[k];
    const KeyValue& value = row[k];
    last.set = true;
    last.null = value.null;
    if (!value.null) {
      last.ordinal = value.ordinal;
      if (key_columns[k].string) {
        last.has_bytes = true;
        last.bytes.assign(reinterpret_cast<const char*>(value.bytes), value.length);
      }
    }
  }
  return next;
}

}  // namespace

// The declared order, across the row-group boundary and within; on success
// the batch's last row becomes the one the next row group is held to.
Status FileWriter::Impl::check_declared_order(const CxxMorsel& batch, const std::vector<ClusterKeyColumn>& key_columns,
                                              uint64_t rows) {
  const std::vector<SortKey>& keys = options.cluster_keys;
  if (keys.empty() || rows == 0) return Status();
  const auto rg = static_cast<uint32_t>(row_groups.size());
  std::vector<KeyValue> previous(keys.size()), current(keys.size());
  TOVIK_RETURN_IF_ERROR(load_key_row(key_columns, 0, &current));
  if (!last_keys.empty() && last_keys[0].set) {
    previous = key_values_of(last_keys);
    size_t key = 0;
    if (compare_rows(keys, previous, current, &key) == PairOrder::kOutOfOrder) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster_keys declares an order the rows do not have: row group %u row 0 sorts "
                                  "before the previous row group's last row on key %zu ('%s')",
                                  rg, key, batch.names[keys[key].column].c_str());
    }
  }
  for (uint32_t i = 0; i + 1 < rows; ++i) {
    previous.swap(current);
    TOVIK_RETURN_IF_ERROR(load_key_row(key_columns, i + 1, &current));
    size_t key = 0;
    if (compare_rows(keys, previous, current, &key) == PairOrder::kOutOfOrder) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster_keys declares an order the rows do not have: row group %u rows %u and %u "
                                  "are out of order on key %zu ('%s')",
                                  rg, i, i + 1, key, batch.names[keys[key].column].c_str());
    }
  }
  // current now holds the last row. Built aside, so that an allocation
  // failure leaves the previous row group's values whole.
  std::vector<LastKeyValue> next = last_key_values(key_columns, current);
  last_keys.swap(next);
  return Status();
}

// Stages every column of the batch, each column node in schema order.
Status FileWriter::Impl::stage_batch(const CxxMorsel& batch, const CheckedColumns& checked, uint32_t* node_count,
                                     std::vector<StagedColumn>* staged_columns) {
  const size_t column_count = batch.columns.size();
  SectionWriter section_writer;
  section_writer.stage = &stage;
  section_writer.codec = options.codec;
  section_writer.zstd_level = options.zstd_level;
  section_writer.scratch = &compress_scratch;
  NodeCursor cursor;
  cursor.nodes = &staged;
  cursor.next_node = 0;
  cursor.first_row_group = row_groups.empty();
  cursor.row_group = static_cast<uint32_t>(row_groups.size());
  staged_columns->resize(column_count);
  for (size_t j = 0; j < column_count; ++j) {
    const uint32_t field_id = options.field_ids.empty() ? 0 : options.field_ids[j];
    const CheckedVector* checked_vector = checked[j] ? &*checked[j] : nullptr;
    TOVIK_RETURN_IF_ERROR(stage_column(section_writer, &cursor, batch.columns[j], batch.names[j], field_id, options,
                                       true, &(*staged_columns)[j], checked_vector));
  }
  *node_count = cursor.next_node;
  return Status();
}

// The first row group fixes the file's schema; every later one must match it.
Status FileWriter::Impl::check_one_schema(uint32_t node_count, const std::vector<StagedColumn>& staged_columns) {
  const size_t column_count = staged_columns.size();
  const auto rg = static_cast<uint32_t>(row_groups.size());
  if (node_count != staged.size()) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u has %u column nodes but the file's schema has %zu — every row group in a "
                                "file must share one schema",
                                rg, node_count, staged.size());
  }
  if (row_groups.empty()) {
    schema.clear();
    schema.reserve(column_count);
    for (const StagedColumn& column : staged_columns) schema.push_back(schema_node_from_column(column));
    return Status();
  }
  if (column_count != schema.size()) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u has %zu columns but the file's schema has %zu — every row group in a "
                                "file must share one schema",
                                rg, column_count, schema.size());
  }
  for (size_t j = 0; j < column_count; ++j) TOVIK_RETURN_IF_ERROR(check_schema_node(schema[j], staged_columns[j], rg));
  return Status();
}

Status FileWriter::Impl::add_row_group(const CxxMorsel& batch) {
  TOVIK_RETURN_IF_ERROR(check_calling_order());
  uint64_t rows = 0;
  TOVIK_RETURN_IF_ERROR(check_batch_shape(batch, &rows));
  std::vector<ClusterKeyColumn> key_columns;
  CheckedColumns checked;
  TOVIK_RETURN_IF_ERROR(find_key_columns(batch, &key_columns, &checked));
  TOVIK_RETURN_IF_ERROR(check_declared_order(batch, key_columns, rows));

  // From here a failure leaves sections that no chunk describes.
  FailUnlessDone guard(&failed);
  uint32_t node_count = 0;
  std::vector<StagedColumn> staged_columns;
  TOVIK_RETURN_IF_ERROR(stage_batch(batch, checked, &node_count, &staged_columns));
  TOVIK_RETURN_IF_ERROR(check_one_schema(node_count, staged_columns));

  for (const StagedColumn& column : staged_columns) column.record_chunk(&staged);
  v3::RowGroupEntry entry;
  entry.rows = rows;
  entry.first_row = total_rows;
  row_groups.push_back(entry);
  total_rows += rows;
  guard.done();
  return Status();
}

Status FileWriter::Impl::finish(const OutputBuffer* buffer) {
  if (!began) return writer_refusal("FileWriter::finish before begin()");
  if (finished) return writer_refusal("FileWriter::finish called twice");
  if (buffer != nullptr && sink.memory_target == nullptr) {
    return writer_refusal("FileWriter::finish into a caller's memory needs a buffer output");
  }
  if (buffer != nullptr && !*buffer) return writer_refusal("FileWriter::finish: the output buffer callback is empty");
  if (failed) {
    return writer_refusal(
        "FileWriter::finish after a row group failed; refusing to write a file its staged state does not describe");
  }
  if (row_groups.empty()) {
    return writer_refusal(
        "FileWriter::finish with no row groups — a .tovik file with nothing in it describes no data and would read "
        "back "
        "as a schema-less object");
  }
  if (!output_opened) {
    // Nothing was opened, so there is nothing to write to, close or remove.
    return Status(StatusCode::Malformed, "FileWriter::finish: the output '" + shown_path(path) +
                                             "' could not be opened when the writer began, so the file cannot be "
                                             "written");
  }
  // Past this point a failure leaves output that describes no file: the
  // writer refuses everything after it and commits nothing.
  FailUnlessDone guard(&failed);
  TOVIK_RETURN_IF_ERROR(lay_out_and_write(buffer));
  guard.done();
  finished = true;
  return Status();
}

// Places one node's directory block and required sections. A streamed lead
// node keeps the offsets its sections were given as they went out.
Status FileWriter::Impl::plan_node_data(size_t t, FilePlan* plan, uint64_t* h) {
  const StagedNode& node = staged[t];
  NodeLayout& layout = plan->nodes[t];
  const uint32_t R = plan->row_groups;
  if (node.chunks.size() != R) {
    return format_writer_status(StatusCode::Malformed,
                                "internal: column node %zu has %zu chunk records for %u row groups", t,
                                node.chunks.size(), R);
  }
  const uint64_t directory_length = 16 + uint64_t{64} * R + uint64_t{48} * node.sections.size();
  if (directory_length > kMaxDirectoryBytes) {
    return format_writer_status(StatusCode::Malformed,
                                "column node %zu's directory block is %llu bytes, which exceeds the 32-bit "
                                "directory_bytes field",
                                t, static_cast<unsigned long long>(directory_length));
  }
  layout.directory_length = static_cast<uint32_t>(directory_length);
  layout.section_offsets.assign(node.sections.size(), 0);
  layout.block_extents.assign(plan->blocks, NodeLayout::Extent{});

  const bool streamed = prefix != nullptr && t == 0;
  uint64_t previous_end = 0;
  if (streamed) {
    layout.directory_offset = kFileHeadBytes;
    if (!align_up(kFileHeadBytes + directory_length, &plan->lead_data_start)) return layout_overflow();
    previous_end = plan->lead_data_start;
  } else {
    layout.directory_offset = *h;
    if (!checked_add(*h, directory_length, h)) return layout_overflow();
  }
  bool any = false;
  uint64_t data_end = 0;
  for (uint32_t g = 0; g < R; ++g) {
    const ChunkRecord& chunk = node.chunks[g];
    if (!slice_within(chunk.required_first, chunk.required_count, node.sections.size())) return misplaced_slice(t);
    NodeLayout::Extent& block = layout.block_extents[g / plan->block_row_groups];
    for (uint32_t i = chunk.required_first; i < chunk.required_first + chunk.required_count; ++i) {
      const SectionEntry& entry = node.sections[i];
      uint64_t offset;
      if (streamed) {
        if (!checked_add(plan->lead_data_start, entry.offset, &offset)) return layout_overflow();
        if (offset % v3::kSectionAlignment != 0 || offset < previous_end) {
          return format_writer_status(StatusCode::Malformed,
                                      "internal: streamed section %u of the lead node is misplaced", i);
        }
      } else if (!align_up(*h, &offset)) {
        return layout_overflow();
      }
      uint64_t end;
      if (!checked_add(offset, entry.stored, &end)) return layout_overflow();
      layout.section_offsets[i] = offset;
      previous_end = end;
      if (!streamed) *h = end;
      if (!any) layout.data_offset = offset;
      any = true;
      data_end = end;
      if (entry.stored > 0) {
        if (block.length == 0) block.offset = offset;
        block.length = end - block.offset;
      }
    }
  }
  if (any) {
    layout.data_length = data_end - layout.data_offset;
  } else {
    layout.data_offset = layout.directory_offset + directory_length;
    layout.data_length = 0;
  }
  if (streamed) {
    // From here the Sink counts file offsets: the prefix comes first.
    sink.position += plan->lead_data_start;
    *h = sink.position;
  }
  return Status();
}

// Places every node's index sections, one run after the data region.
Status FileWriter::Impl::plan_index(FilePlan* plan, uint64_t* h) {
  for (size_t t = 0; t < staged.size(); ++t) {
    const StagedNode& node = staged[t];
    NodeLayout& layout = plan->nodes[t];
    bool any = false;
    uint64_t end = 0;
    for (uint32_t g = 0; g < plan->row_groups; ++g) {
      const ChunkRecord& chunk = node.chunks[g];
      if (!slice_within(chunk.index_first, chunk.index_count, node.sections.size())) return misplaced_slice(t);
      for (uint32_t i = chunk.index_first; i < chunk.index_first + chunk.index_count; ++i) {
        uint64_t offset;
        if (!align_up(*h, &offset) || !checked_add(offset, node.sections[i].stored, &end)) return layout_overflow();
        layout.section_offsets[i] = offset;
        if (!any) layout.index_offset = offset;
        any = true;
        *h = end;
      }
    }
    if (any) layout.index_length = end - layout.index_offset;
  }
  return Status();
}

// The layout pass: every directory block and section gets its final offset.
Status FileWriter::Impl::plan_file(FilePlan* plan) {
  plan->row_groups = static_cast<uint32_t>(row_groups.size());
  plan->block_row_groups = options.block_row_groups;
  plan->blocks = v3::block_count(plan->row_groups, plan->block_row_groups);
  plan->nodes.assign(staged.size(), NodeLayout{});
  uint64_t h = sink.position;
  for (size_t t = 0; t < staged.size(); ++t) TOVIK_RETURN_IF_ERROR(plan_node_data(t, plan, &h));
  if (prefix != nullptr && staged.empty()) {
    // A file without columns still opens with its head, in the prefix.
    sink.position += kFileHeadBytes;
    h = sink.position;
  }
  TOVIK_RETURN_IF_ERROR(plan_index(plan, &h));
  plan->footer_offset = h;
  return Status();
}

// One node's directory block: header, chunk records, then its section list
// with the planned offsets.
void FileWriter::Impl::encode_directory(size_t t, const NodeLayout& layout, std::vector<uint8_t>* directory) const {
  const StagedNode& node = staged[t];
  v3::encode_directory(static_cast<uint32_t>(t), node.chunks, node.sections, layout.section_offsets, directory);
}

// Every node's directory block and its checksum, which the footer holds:
// encoded ahead of the write pass, so that the footer, and with it the file's
// size, is known before the first section is copied.
Status FileWriter::Impl::encode_directories(FilePlan* plan) const {
  plan->directories.resize(staged.size());
  for (size_t t = 0; t < staged.size(); ++t) {
    NodeLayout& layout = plan->nodes[t];
    std::vector<uint8_t>& directory = plan->directories[t];
    encode_directory(t, layout, &directory);
    if (directory.size() != layout.directory_length) {
      return format_writer_status(StatusCode::Malformed,
                                  "internal: column node %zu's directory block does not land where the layout put it",
                                  t);
    }
    layout.directory_checksum = checksum_xxh3_64(directory.data(), directory.size());
  }
  return Status();
}

// Readies the output for a file of file_bytes bytes: a buffer output gets
// room for all of it at once, so that each staged byte is copied exactly once
// and nothing is moved, or else moves into the caller's memory.
Status FileWriter::Impl::open_output(uint64_t file_bytes, const OutputBuffer* buffer) {
  std::vector<uint8_t>* target = sink.memory_target;
  if (target == nullptr) return Status();
  if (file_bytes > SIZE_MAX || file_bytes < target->size()) return layout_overflow();
  const auto bytes = static_cast<size_t>(file_bytes);
  if (buffer != nullptr) {
    uint8_t* memory = (*buffer)(bytes);
    if (memory == nullptr) {
      return format_writer_status(StatusCode::OutOfMemory, "cannot have the %zu bytes the file takes", bytes);
    }
    // What the output holds so far, the head, moves along.
    std::memcpy(memory, target->data(), target->size());
    sink.open_fixed(memory, bytes);
    return Status();
  }
  const size_t before = target->capacity();
  target->reserve(bytes);
  // Freshly mapped: the copy below is its first touch.
  if (target->capacity() != before) zarnel::advise_huge_pages(target->data(), target->capacity());
  return Status();
}

// The write pass: each node's directory block and data sections as one run.
// The streamed lead node's block goes to the prefix; its data is out already.
Status FileWriter::Impl::write_directories_and_data(const FilePlan& plan) {
  const bool stream = prefix != nullptr;
  for (size_t t = 0; t < staged.size(); ++t) {
    const StagedNode& node = staged[t];
    const NodeLayout& layout = plan.nodes[t];
    const std::vector<uint8_t>& directory = plan.directories[t];
    const bool streamed = stream && t == 0;
    if (!streamed && sink.position != layout.directory_offset) {
      return format_writer_status(StatusCode::Malformed,
                                  "internal: column node %zu's directory block does not land where the layout put it",
                                  t);
    }
    if (streamed) {
      Sink lead_prefix;
      lead_prefix.open_memory(prefix);
      TOVIK_RETURN_IF_ERROR(write_head(&lead_prefix));
      TOVIK_RETURN_IF_ERROR(lead_prefix.write(directory.data(), directory.size()));
      TOVIK_RETURN_IF_ERROR(lead_prefix.zeros(plan.lead_data_start - lead_prefix.position));
      continue;
    }
    TOVIK_RETURN_IF_ERROR(sink.write(directory.data(), directory.size()));
    for (const ChunkRecord& chunk : node.chunks) {
      for (uint32_t i = chunk.required_first; i < chunk.required_first + chunk.required_count; ++i) {
        const SectionEntry& entry = node.sections[i];
        TOVIK_RETURN_IF_ERROR(pad_to(&sink, layout.section_offsets[i]));
        TOVIK_RETURN_IF_ERROR(stage.copy_to(static_cast<uint32_t>(t), false, entry.offset, entry.stored, &sink));
        // Sections go out in staging order: what lies behind this one is
        // in the output now, so its memory can go before the next is copied.
        stage.release_before(static_cast<uint32_t>(t), false, entry.offset + entry.stored);
      }
    }
    stage.release(static_cast<uint32_t>(t), false);
  }
  if (stream && staged.empty()) {
    Sink lead_prefix;
    lead_prefix.open_memory(prefix);
    TOVIK_RETURN_IF_ERROR(write_head(&lead_prefix));
  }
  return Status();
}

// Every node's index sections, behind the data region; the output then ends
// where the layout put the footer.
Status FileWriter::Impl::write_index(const FilePlan& plan) {
  for (size_t t = 0; t < staged.size(); ++t) {
    const StagedNode& node = staged[t];
    const NodeLayout& layout = plan.nodes[t];
    for (const ChunkRecord& chunk : node.chunks) {
      for (uint32_t i = chunk.index_first; i < chunk.index_first + chunk.index_count; ++i) {
        const SectionEntry& entry = node.sections[i];
        TOVIK_RETURN_IF_ERROR(pad_to(&sink, layout.section_offsets[i]));
        TOVIK_RETURN_IF_ERROR(stage.copy_to(static_cast<uint32_t>(t), true, entry.offset, entry.stored, &sink));
        stage.release_before(static_cast<uint32_t>(t), true, entry.offset + entry.stored);
      }
    }
    stage.release(static_cast<uint32_t>(t), true);
  }
  if (sink.position != plan.footer_offset) {
    return format_writer_status(
        StatusCode::Malformed, "internal: the data and index regions end at %llu but the layout put the footer at %llu",
        static_cast<unsigned long long>(sink.position), static_cast<unsigned long long>(plan.footer_offset));
  }
  return Status();
}

// The footer model of the planned file. The staged statistics and sketches
// move into it: nothing reads them once the footer is built.
void FileWriter::Impl::fill_footer(const FilePlan& plan, v3::Footer* footer) {
  v3::FooterHeader& header = footer->header;
  header.row_count = total_rows;
  header.file_uuid = options.file_uuid;
  header.created_at_unix_us = options.created_at_unix_us;
  header.block_row_groups = plan.block_row_groups;
  header.data_region_length = plan.footer_offset - v3::kDataRegionStart;
  footer->writer_tag = options.writer_tag;
  footer->row_groups = row_groups;
  footer->schema.reserve(schema.size());
  for (const SchemaNode& node : schema) footer->schema.push_back(schema_tree(node));
  footer->cluster_keys = options.cluster_keys;
  footer->nodes.resize(staged.size());
  for (size_t t = 0; t < staged.size(); ++t) fill_footer_node(t, plan, &footer->nodes[t]);
}

// One node's summary, block extents, sketch and statistics.
void FileWriter::Impl::fill_footer_node(size_t t, const FilePlan& plan, v3::FooterNode* out) {
  StagedNode& node = staged[t];
  const NodeLayout& layout = plan.nodes[t];
  v3::ColumnSummary& summary = out->summary;
  summary.directory_offset = layout.directory_offset;
  summary.directory_length = layout.directory_length;
  summary.directory_checksum = layout.directory_checksum;
  summary.data_offset = layout.data_offset;
  summary.data_length = layout.data_length;
  summary.index_offset = layout.index_offset;
  summary.index_length = layout.index_length;
  out->blocks.reserve(layout.block_extents.size());
  for (const NodeLayout::Extent& extent : layout.block_extents) {
    out->blocks.push_back(v3::BlockExtent{extent.offset, extent.length});
  }
  if (options.read_acceleration && node.no_sketch == 0 && !node.sketch.hashes.empty()) {
    out->sketch.hash_family = static_cast<uint8_t>(zarnel::KmvHashFamily::kRowHash);
    out->sketch.k = static_cast<uint16_t>(zarnel::kRowHashSketchK);
    out->sketch.hashes = std::move(node.sketch.hashes);
  }
  out->statistics = std::move(node.statistics);
}

// The footer, the tail, the commit, and the staged bytes' end.
Status FileWriter::Impl::write_footer_and_commit(const std::vector<uint8_t>& footer, uint64_t file_bytes) {
  FileTail tail;
  tail.footer_length = static_cast<uint32_t>(footer.size());
  tail.footer_checksum = checksum_xxh3_64(footer.data(), footer.size());
  tail.version = kWriteVersion;
  tail.endianness = kLittleEndian;
  tail.checksum_algorithm = kChecksumXxh3;
  std::memcpy(tail.magic, kFileMagic, kFileMagicBytes);
  uint8_t tail_bytes[kFileTailBytes];
  encode_file_tail(tail, tail_bytes);
  TOVIK_RETURN_IF_ERROR(sink.write(footer.data(), footer.size()));
  TOVIK_RETURN_IF_ERROR(sink.write(tail_bytes, sizeof tail_bytes));
  if (sink.position != file_bytes) {
    return format_writer_status(StatusCode::Malformed, "internal: the file ends at %llu, not at the planned %llu",
                                static_cast<unsigned long long>(sink.position),
                                static_cast<unsigned long long>(file_bytes));
  }
  TOVIK_RETURN_IF_ERROR(sink.commit());
  stage.close();
  compress_scratch = CompressScratch{};
  return Status();
}

// Lays the file out in two passes over the staged nodes: first where every
// directory block and section goes, then one copy of the staged bytes into
// the output, followed by the footer and the tail.
Status FileWriter::Impl::lay_out_and_write(const OutputBuffer* buffer) {
  FilePlan plan;
  TOVIK_RETURN_IF_ERROR(plan_file(&plan));
  TOVIK_RETURN_IF_ERROR(encode_directories(&plan));
  v3::Footer model;
  fill_footer(plan, &model);
  std::vector<uint8_t> footer;
  TOVIK_RETURN_IF_ERROR(v3::encode_footer(model, &footer));
  uint64_t file_bytes = 0;
  if (!checked_add(plan.footer_offset, footer.size() + kFileTailBytes, &file_bytes)) return layout_overflow();
  TOVIK_RETURN_IF_ERROR(open_output(file_bytes, buffer));
  TOVIK_RETURN_IF_ERROR(write_directories_and_data(plan));
  TOVIK_RETURN_IF_ERROR(write_index(plan));
  return write_footer_and_commit(footer, file_bytes);
}

Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, std::vector<uint8_t>* out) {
  FileWriter writer;
  Status st = writer.begin(options, out);
  if (st.ok()) st = writer.add_row_group(batch);
  if (st.ok()) st = writer.finish();
  return st;
}

Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, const OutputBuffer& buffer) {
  std::vector<uint8_t> head;
  FileWriter writer;
  Status st = writer.begin(options, &head);
  if (st.ok()) st = writer.add_row_group(batch);
  if (st.ok()) st = writer.finish(buffer);
  return st;
}

}  // namespace tovik

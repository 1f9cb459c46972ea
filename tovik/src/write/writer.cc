#include "tovik/writer.h"

#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tovik/src/format/file_io.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/write/chunk_encoder.h"
#include "tovik/src/write/cluster_keys.h"
#include "tovik/src/write/file_layout.h"
#include "tovik/src/write/schema_nodes.h"
#include "tovik/src/write/stage_and_sink.h"
#include "zarnel/kept_memory.h"
#include "zarnel/tables.h"

namespace tovik {

namespace {
enum class BeginFailure : uint8_t { kNone, kRanOutOfMemory, kUnopened };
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
  // How a begin failed once the writer was begun. Such a writer stays begun
  // with nowhere to stage or write to (a path output's partial file is given
  // up at once), so add_row_group and finish refuse, naming the failure:
  // memory that ran out, or what a path begin could not open ("scratch
  // file" or "output") and its path.
  BeginFailure begin_failure = BeginFailure::kNone;
  const char* unopened = nullptr;
  std::string unopened_path;
  // The process that began a path output. Its scratch file and partial file
  // are that process's: in a process forked from it, every call but the
  // queries is refused while the writer holds either, and destruction only
  // closes this process's descriptors.
  pid_t owner = 0;
  // The public call running (add_row_group or finish), or null. The caller's
  // stream and buffer callback run inside those calls; a call back into the
  // writer from there would find its state half changed, so it is refused.
  const char* busy_in = nullptr;

  Status add_row_group(const CxxMorsel& batch);
  Status finish(const OutputBuffer* buffer);

  // Code 7 when this writer holds a file that another process began (this
  // process was forked from it); nothing for a writer that holds none.
  Status check_owner() const;
  // The steps of add_row_group, in order.
  Status check_calling_order() const;
  Status check_batch_shape(const CxxMorsel& batch, uint64_t* rows) const;
  Status stage_batch(const CxxMorsel& batch, const CheckedColumns& checked, uint32_t* node_count,
                     std::vector<StagedColumn>* staged_columns);
  Status check_one_schema(uint32_t node_count, const std::vector<StagedColumn>& staged_columns);
};

namespace {

Status writer_refusal(const char* message) { return malformed_status(message); }

// Marks the writer failed when it goes out of scope before done(): once
// staging or the layout has begun, a failure of any kind, returned or thrown
// (an allocation failure), leaves staged state or output that describes no
// file. A failed writer can never commit, so it gives up a path output's
// partial file at once: a new write of the path may begin while the failed
// writer still exists (a caller that retries often still holds it).
class FailUnlessDone {
 public:
  FailUnlessDone(bool* failed, Sink* sink) : failed_(failed), sink_(sink) {}
  ~FailUnlessDone() {
    if (failed_ == nullptr) return;
    *failed_ = true;
    sink_->abandon();
  }
  FailUnlessDone(const FailUnlessDone&) = delete;
  FailUnlessDone& operator=(const FailUnlessDone&) = delete;
  void done() { failed_ = nullptr; }

 private:
  bool* failed_;
  Sink* sink_;
};

// Marks a begin failed for memory until done(): once the writer is begun,
// running out of memory is the only failure a begin throws, so the mark
// names any failure that no returned status names otherwise. However the
// begin fails, a path output's partial file is given up at once, as a failed
// writer gives it up, so that a new write of the path may begin while this
// writer still exists.
class BeginUnlessDone {
 public:
  BeginUnlessDone(BeginFailure* failure, Sink* sink) : failure_(failure), sink_(sink) {
    *failure_ = BeginFailure::kRanOutOfMemory;
  }
  ~BeginUnlessDone() {
    if (failure_ != nullptr) sink_->abandon();
  }
  BeginUnlessDone(const BeginUnlessDone&) = delete;
  BeginUnlessDone& operator=(const BeginUnlessDone&) = delete;
  void done() {
    *failure_ = BeginFailure::kNone;
    failure_ = nullptr;
  }

 private:
  BeginFailure* failure_;
  Sink* sink_;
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

// add_row_group or finish after a begin that failed once the writer was
// begun: memory ran out, or a path begin could not open the scratch file or
// the output (`what`, at `path`).
Status failed_begin_refusal(const char* call, BeginFailure failure, const char* what, const std::string& path) {
  if (failure == BeginFailure::kRanOutOfMemory) {
    return format_writer_status(StatusCode::Malformed,
                                "FileWriter::%s: memory ran out while the writer began, so the file cannot be written",
                                call);
  }
  return Status(StatusCode::Malformed, std::string("FileWriter::") + call + ": the " + what + " '" + shown_path(path) +
                                           "' could not be opened when the writer began, so the file cannot be "
                                           "written");
}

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
  BeginUnlessDone begin(&w.begin_failure, &w.sink);
  TOVIK_RETURN_IF_ERROR(write_file_head(&w.sink));
  begin.done();
  return Status();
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
  // final rename would replace a directory, device, FIFO or socket. The
  // output's folder is fixed here, for the rest of the write.
  TOVIK_RETURN_IF_ERROR(w.sink.file.locate(path));
  w.options = options;
  w.began = true;
  w.owner = ::getpid();
  BeginUnlessDone begin(&w.begin_failure, &w.sink);
  // The path is kept before each opening, so that an opening that fails
  // only sets what the writer could not open.
  w.unopened_path = options.scratch_path;
  if (Status s = w.stage.open_file(options.scratch_path); !s.ok()) {
    w.begin_failure = BeginFailure::kUnopened;
    w.unopened = "scratch file";
    return s;
  }
  w.unopened_path = path;
  if (Status s = w.sink.open_file(path); !s.ok()) {
    w.begin_failure = BeginFailure::kUnopened;
    w.unopened = "output";
    return s;
  }
  w.unopened_path.clear();
  // Into the stream buffer reserved above: it fails only by throwing.
  TOVIK_RETURN_IF_ERROR(write_file_head(&w.sink));
  begin.done();
  return Status();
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
  BeginUnlessDone begin(&w.begin_failure, &w.sink);
  w.sink.open_stream(body);
  w.stage.open_lead_stream(&w.sink);
  begin.done();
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

uint64_t FileWriter::file_bytes() const { return impl_->finished ? impl_->sink.position : 0; }

Status FileWriter::Impl::check_owner() const {
  if (stage.fd < 0 && sink.file.fd() < 0) return Status();
  if (owner == ::getpid()) return Status();
  return begun_by_another_process(sink.file.path());
}

Status FileWriter::Impl::check_calling_order() const {
  if (!began) return writer_refusal("FileWriter::add_row_group before begin()");
  if (finished) return writer_refusal("FileWriter::add_row_group after finish()");
  if (failed) {
    return writer_refusal(
        "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no longer describes a "
        "file");
  }
  // Nothing is staged: it could never be written, and a scratch file that
  // could not be opened would leave every batch in memory.
  if (begin_failure != BeginFailure::kNone) {
    return failed_begin_refusal("add_row_group", begin_failure, unopened, unopened_path);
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
  TOVIK_RETURN_IF_ERROR(check_owner());
  TOVIK_RETURN_IF_ERROR(check_calling_order());
  uint64_t rows = 0;
  TOVIK_RETURN_IF_ERROR(check_batch_shape(batch, &rows));
  std::vector<ClusterKeyColumn> key_columns;
  CheckedColumns checked;
  TOVIK_RETURN_IF_ERROR(find_key_columns(options.cluster_keys, batch, &key_columns, &checked));
  TOVIK_RETURN_IF_ERROR(check_declared_order(options.cluster_keys, static_cast<uint32_t>(row_groups.size()), batch,
                                             key_columns, rows, &last_keys));

  // From here a failure leaves sections that no chunk describes.
  FailUnlessDone guard(&failed, &sink);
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
  TOVIK_RETURN_IF_ERROR(check_owner());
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
  // Ahead of the row-group count: such a writer can never take a row group.
  // It holds no output, so there is nothing to write to, close or remove.
  if (begin_failure != BeginFailure::kNone) {
    return failed_begin_refusal("finish", begin_failure, unopened, unopened_path);
  }
  if (row_groups.empty()) {
    return writer_refusal(
        "FileWriter::finish with no row groups — a .tovik file with nothing in it describes no data and would read "
        "back "
        "as a schema-less object");
  }
  // Past this point a failure leaves output that describes no file: the
  // writer refuses everything after it and commits nothing.
  FailUnlessDone guard(&failed, &sink);
  TOVIK_RETURN_IF_ERROR(
      lay_out_and_write(StagedFile{options, row_groups, total_rows, schema, staged, stage, sink, prefix}, buffer));
  // Committed: the compression buffers go the way of the staged bytes.
  compress_scratch = CompressScratch{};
  guard.done();
  finished = true;
  return Status();
}

// A write of one batch changes nothing but *out, which begin clears, and its
// own writer, gone before the next try: so one that runs out of memory while
// memory is kept between calls is written once more after all of it went
// back (zarnel/kept_memory.h).
Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, std::vector<uint8_t>* out) {
  return zarnel::run_or_release(
      [&] {
        FileWriter writer;
        Status st = writer.begin(options, out);
        if (st.ok()) st = writer.add_row_group(batch);
        if (st.ok()) st = writer.finish();
        return st;
      },
      ran_out_of_memory);
}

// The caller's memory is asked for once, in finish: the staging before it
// runs once more on running out as above, and finish itself follows the rule
// at its own allocations.
Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, const OutputBuffer& buffer) {
  std::vector<uint8_t> head;
  std::optional<FileWriter> writer;
  Status st = zarnel::run_or_release(
      [&] {
        // A writer that failed goes, and its memory with it, before the
        // kept memory is given back.
        try {
          writer.emplace();
          Status s = writer->begin(options, &head);
          if (s.ok()) s = writer->add_row_group(batch);
          if (!s.ok()) writer.reset();
          return s;
        } catch (...) {
          writer.reset();
          throw;
        }
      },
      ran_out_of_memory);
  if (st.ok()) st = writer->finish(buffer);
  return st;
}

}  // namespace tovik

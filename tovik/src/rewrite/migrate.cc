#include "tovik/rewrite.h"

#include <algorithm>
#include <new>
#include <string>

#include "tovik/src/format/envelope.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"
#include "zarnel/vector.h"

namespace tovik {
namespace {

constexpr uint16_t kSourceVersion = 2;

// The provenance fields belong to the source file; a posture that sets one
// would silently lose it or (field ids) attach it to the wrong columns.
Status check_posture(const WriteOptions& posture) {
  const bool uuid_set =
      std::any_of(posture.file_uuid.begin(), posture.file_uuid.end(), [](uint8_t b) { return b != 0; });
  if (uuid_set || posture.created_at_unix_us != 0 || !posture.writer_tag.empty()) {
    return Status(StatusCode::Malformed,
                  "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from the source file; leave "
                  "them unset on the posture");
  }
  if (!posture.field_ids.empty()) {
    return Status(StatusCode::Malformed,
                  "migrate_file: field_ids are carried from the source file's schema; leave them unset on the posture");
  }
  return Status();
}

// The field ids come from the file footer's schema, column by column; a row
// group whose own columns are named otherwise, or ordered otherwise, would
// have them attached to the wrong columns.
Status check_row_group_columns(const CxxMorsel& batch, const std::vector<ColumnSchema>& schema, uint32_t row_group) {
  if (batch.names.size() != schema.size()) {
    return format_status(StatusCode::Malformed,
                         "migrate_file: row group %u has %zu top-level columns but the file footer's schema has %zu "
                         "\u2014 the footer's field ids cannot be matched to its columns",
                         row_group, batch.names.size(), schema.size());
  }
  for (size_t j = 0; j < schema.size(); ++j) {
    if (batch.names[j] != schema[j].name) {
      return format_status(StatusCode::Malformed,
                           "migrate_file: row group %u column %zu is '%s' but the file footer's schema names '%s' "
                           "\u2014 the footer's field ids cannot be matched to its columns",
                           row_group, j, batch.names[j].c_str(), schema[j].name.c_str());
    }
  }
  return Status();
}

Status migrate(const uint8_t* file, size_t length, const WriteOptions& posture, std::vector<uint8_t>* out) {
  Status st = check_posture(posture);
  if (!st.ok()) return st;

  uint16_t version = 0;
  st = probe_version(file, std::min(length, kProbeBytes), &version);
  if (!st.ok()) return st;
  if (version == kWriteVersion) {
    return format_status(StatusCode::Malformed, "file is already version %u; there is nothing to migrate",
                         unsigned{version});
  }
  if (version != kSourceVersion) return unsupported_version_status(version);

  FileReader reader;
  st = open_reader(file, length, &reader);
  if (!st.ok()) return st;
  const FileMetadata& source = reader.metadata();

  WriteOptions options = posture;
  options.file_uuid = source.file_uuid;
  options.created_at_unix_us = source.created_at_unix_us;
  options.writer_tag = source.writer_tag;
  options.field_ids.reserve(source.columns.size());
  for (const ColumnSchema& column : source.columns) options.field_ids.push_back(column.field_id);

  FileWriter writer;
  st = writer.begin(options, out);
  if (!st.ok()) return st;
  const auto row_groups = static_cast<uint32_t>(source.row_groups.size());
  for (uint32_t rg = 0; rg < row_groups; ++rg) {
    // Scoped to the iteration: only one row group is ever held decoded.
    CxxMorsel batch;
    st = read_morsel(reader, rg, ReadOptions{}, &batch);
    if (!st.ok()) return st;
    st = check_row_group_columns(batch, source.columns, rg);
    if (!st.ok()) return st;
    st = writer.add_row_group(batch);
    if (!st.ok()) return st;
  }
  return writer.finish();
}

}  // namespace

Status migrate_file(const uint8_t* file, size_t length, const WriteOptions& posture, std::vector<uint8_t>* out) {
  if (out == nullptr) return Status(StatusCode::Malformed, "migrate_file: out is null");
  // The writer clears *out first: a migration that ran out of memory while
  // memory was kept between calls runs once more after all of it went back
  // (zarnel/kept_memory.h).
  return zarnel::run_or_release(
      [&] {
        try {
          return migrate(file, length, posture, out);
        } catch (const std::bad_alloc&) {
          return Status(StatusCode::OutOfMemory, "migrate_file: out of memory");
        }
      },
      ran_out_of_memory);
}

}  // namespace tovik

// The version-3 file writer.
//
// A FileWriter writes one file from a sequence of batches, one row group per
// batch. begin() fixes the options and the output (a caller's byte vector, a
// path written through "<path>.tovik-partial" and a rename, or a caller's
// OutputStream); each add_row_group() checks the batch against the options,
// the file's schema and its cluster keys and stages every column node's
// sections; finish() lays the file out column by column in two passes (where
// every directory block and section goes, then one copy of the staged bytes
// into the output between the directory blocks, followed by the index
// sections, the footer and the tail) and commits the output.
//
// Calling order: one begin, any number of add_row_group, one finish. Misuse
// of that order is reported as a status (code 7). A batch refused before
// staging began leaves the writer usable; once staging or finish failed
// part-way, the writer refuses every later call and commits nothing, and its
// destruction removes any temporary or scratch file. A path output never
// appears at its final name before the rename succeeded.
//
// One thread at a time per writer; separate writers share nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovik/src/metadata.h"
#include "tovik/src/write/stage.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

struct WriteOptions {
  // On (for_storage): ordering, statistics, sketches, zone maps and bloom
  // filters. Off (spill): none of these.
  bool read_acceleration = false;
  uint8_t codec = 0;       // Codec: 0 none, 1 zstd, 2 LZ4
  int32_t zstd_level = 0;  // 1 to 22 with zstd, else 0
  // With read acceleration, the column nodes (by full name, an element node
  // being "<parent>.element") that get a bloom filter; empty means every
  // node. Only string columns ever get one.
  std::vector<std::string> bloom_columns;
  double bloom_false_positive_rate = 0.05;
  std::vector<uint32_t> field_ids;  // one per top-level column, or empty (every id 0)
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<SortKey> cluster_keys;  // the declared row order, checked on every row group
  uint32_t block_row_groups = 4;      // row groups per block of the block extents
  std::string scratch_path;           // path output only: where sections are staged
};

// The option checks shared by the three begin operations.
Status check_write_options(const WriteOptions& options);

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

class TOVIK_EXPORT FileWriter {
 public:
  FileWriter();
  // Abandons an uncommitted path output, removes the scratch file and frees
  // every staged byte.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Buffer output: the file is built in *out, which is cleared first.
  Status begin(const WriteOptions& options, std::vector<uint8_t>* out);
  // Path output: sections are staged in a scratch file at
  // options.scratch_path, the file is written to "<path>.tovik-partial" and
  // renamed onto path by finish.
  Status begin(const WriteOptions& options, const std::string& path);
  // Stream output: the file is *prefix (head, the first column's directory
  // block, zeros up to a multiple of 64; filled by finish) followed by the
  // bytes written to *body. The first column's data goes to body as it is
  // staged; the rest waits in memory.
  Status begin(const WriteOptions& options, OutputStream* body, std::vector<uint8_t>* prefix);

  Status add_row_group(const CxxMorsel& batch);
  Status finish();

  // Row groups accepted so far.
  uint32_t row_group_count() const;
  // Bytes handed to the stage so far, those of a failed row group included.
  uint64_t staged_bytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes one batch as a whole file of one row group into *out.
TOVIK_EXPORT Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, std::vector<uint8_t>* out);

}  // namespace tovik

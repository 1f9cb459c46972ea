// Reading a file held whole in memory: tovik::read_metadata,
// tovik::open_reader and the tovik::FileReader it opens, tovik::read_morsel
// (one row group as a batch), tovik::read_row_group_metadata,
// tovik::footer_extent and tovik::bloom_may_contain.
//
// Each entry point checks its output pointer first, then runs the envelope
// checks, and then dispatches by the file's version to the version-2 or the
// version-3 reader. None writes its output on failure, and none throws
// std::bad_alloc: running out of memory (a consistent file may declare more
// rows than memory holds) is code 11, "<entry point>: out of memory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/status.h"
#include "zarnel/vector.h"

namespace tovik {

// An opened file. A default-constructed reader was never opened: size 0,
// version 0, empty metadata. Copies share the opened state; the file's bytes
// must stay alive and unchanged as long as the reader or any copy is used.
class TOVIK_EXPORT FileReader {
 public:
  // 0 until opened, else 2 or 3.
  uint16_t version() const;
  // The file's (or, for a ranged reader, the object's) byte count.
  uint64_t size() const;
  // The file's metadata, complete once opened.
  const FileMetadata& metadata() const;

 private:
  // The library's side of an opened reader, complete only inside the
  // library, which reaches it through its friend.
  struct TOVIK_HIDDEN Impl;
  friend struct FileReaderAccess;
  std::shared_ptr<Impl> impl_;
};

// Where the footer of an object lies, from its last tail_length bytes (at
// least 24; only the last 24 are read) and its total size.
TOVIK_EXPORT Status footer_extent(const uint8_t* tail, size_t tail_length, uint64_t object_size, uint64_t* out_offset,
                                  uint64_t* out_length);

// The file's metadata from its footer alone; no directory block is read.
TOVIK_EXPORT Status read_metadata(const uint8_t* file, size_t length, FileMetadata* out);

// A reader over a whole file in memory, every version-3 directory block
// attached. On failure *out is left exactly as it was.
TOVIK_EXPORT Status open_reader(const uint8_t* file, size_t length, FileReader* out);

// One row group of a whole file, through a reader opened for this call: each
// call parses the whole footer and attaches every directory block again, a
// cost that grows with the file's row groups and columns. A caller who reads
// more than one row group of a file opens it once with open_reader and reads
// through that FileReader instead (reading 1,000 row groups this way costs
// many times more than through one reader).
TOVIK_EXPORT Status read_morsel(const uint8_t* file, size_t length, uint32_t row_group, const ReadOptions& options,
                                CxxMorsel* out);

// One row group through an opened whole-file reader. Several threads may
// read through one reader or its copies at once.
TOVIK_EXPORT Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                                CxxMorsel* out);

// The metadata of every top-level column of one row group.
TOVIK_EXPORT Status read_row_group_metadata(const uint8_t* file, size_t length, uint32_t row_group,
                                            RowGroupMetadata* out);

// The same for bytes that may change during the call: with
// options.bytes_may_change set, the bloom filters and zone maps are hashed
// and parsed only from private copies. The options' choice of columns does
// not apply here: every top-level column is described.
TOVIK_EXPORT Status read_row_group_metadata(const uint8_t* file, size_t length, uint32_t row_group,
                                            const ReadOptions& options, RowGroupMetadata* out);

// Whether the column's bloom filter may contain the value's bytes; a column
// without a filter may contain anything. False means certainly absent.
TOVIK_EXPORT Status bloom_may_contain(const ColumnMetadata& column, const uint8_t* value, uint32_t value_length,
                                      bool* maybe);

}  // namespace tovik

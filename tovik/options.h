// How to read (tovik::ReadOptions) and how to write (tovik::WriteOptions:
// the posture, the codec, bloom filters, the file's identity fields and its
// declared row order).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/metadata.h"

namespace tovik {

// The caller's choice of columns.
struct ReadOptions {
  std::vector<std::string> columns;  // top-level names in the order wanted; empty = all
  std::vector<uint8_t> length_only;  // positional with columns; empty = none
  // Set when the file's bytes may be written during the read (memory that
  // another thread, another mapping or another process can write, whether
  // or not this caller's view of it is read-only): every checksummed run of
  // bytes is then copied out before it is hashed and used only from that
  // copy, so no value that failed its checksum is ever returned; the read
  // costs more. Left unset, the bytes are hashed and used where they are,
  // and must stay unchanged for the call. Of these options,
  // read_row_group_metadata reads this flag only.
  bool bytes_may_change = false;
};

// The compression a section's stored bytes went through.
enum class Codec : uint8_t {
  kNone = 0,
  kZstd = 1,
  kLz4 = 2,
};

struct WriteOptions {
  // On (for_storage): ordering, statistics, sketches, zone maps and bloom
  // filters. Off (spill): none of these.
  bool read_acceleration = false;
  Codec codec = Codec::kNone;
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

}  // namespace tovik

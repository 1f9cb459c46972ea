// The file layout at finish: where each column node's directory block and
// sections go in the output, and the one pass that copies them there.
//
// A version-3 file is laid out column by column: the head, then per column
// node its directory block followed by its data sections of every row group
// as one run, then every node's index sections, then the footer and the
// tail; each section starts at a multiple of 64. Everything is placed before
// anything is written, so that the footer, and with it the file's size, is
// known before the first section is copied. Each staged section is then
// copied into the output exactly once, and each node's staged memory is freed
// as soon as the node is out.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "tovik/options.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/status.h"
#include "tovik/src/write/schema_nodes.h"
#include "tovik/src/write/stage_and_sink.h"
#include "tovik/writer.h"

namespace tovik {

// What a writer hands the layout at finish: its options, row groups and
// schema, its staged nodes (whose statistics and sketches move into the
// footer), the Stage that holds their sections and the Sink that takes the
// file.
struct StagedFile {
  const WriteOptions& options;
  const std::vector<v3::RowGroupEntry>& row_groups;
  uint64_t total_rows;
  const std::vector<SchemaNode>& schema;
  std::deque<StagedNode>& staged;
  Stage& stage;
  Sink& sink;
  std::vector<uint8_t>* prefix;  // stream output: the caller's prefix, not owned; else null
};

// The 16-byte head every file opens with, through *sink.
Status write_file_head(Sink* sink);

// Lays the staged file out and writes it into its Sink: the directory blocks
// and data sections, the index sections, the footer and the tail; then
// commits the output and closes the Stage. buffer, for a buffer output only,
// hands out the memory the file is built in; null builds it in the Sink's
// vector. The first failure is returned at once, with the output holding
// what was written so far and nothing committed.
Status lay_out_and_write(const StagedFile& file, const OutputBuffer* buffer);

}  // namespace tovik

#include "tovik/src/write/file_layout.h"

#include <cstring>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/v3_footer.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"
#include "zarnel/kmv.h"

namespace tovik {

namespace {

constexpr uint64_t kMaxDirectoryBytes = 0xFFFFFFFFull;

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

void head_bytes(uint8_t out[kFileHeadBytes]) {
  FileHead head;
  std::memcpy(head.magic, kFileMagic, kFileMagicBytes);
  head.version = kWriteVersion;
  head.endianness = kLittleEndian;
  head.checksum_algorithm = kChecksumXxh3;
  encode_file_head(head, out);
}

bool align_up(uint64_t h, uint64_t* out) { return v3::align_section(h, out); }

Status layout_overflow() { return malformed_status("internal: the file layout passes 2^64 bytes"); }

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

// One file's layout and write, over a writer's staged state (whose
// references it holds, as StagedFile names them).
class FileLayout : private StagedFile {
 public:
  explicit FileLayout(const StagedFile& file) : StagedFile(file) {}

  Status lay_out_and_write(const OutputBuffer* buffer);

 private:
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

}  // namespace

Status write_file_head(Sink* sink) {
  uint8_t head[kFileHeadBytes];
  head_bytes(head);
  return sink->write(head, sizeof head);
}

// Places one node's directory block and required sections. A streamed lead
// node keeps the offsets its sections were given as they went out.
Status FileLayout::plan_node_data(size_t t, FilePlan* plan, uint64_t* h) {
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
Status FileLayout::plan_index(FilePlan* plan, uint64_t* h) {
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
Status FileLayout::plan_file(FilePlan* plan) {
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
void FileLayout::encode_directory(size_t t, const NodeLayout& layout, std::vector<uint8_t>* directory) const {
  const StagedNode& node = staged[t];
  v3::encode_directory(static_cast<uint32_t>(t), node.chunks, node.sections, layout.section_offsets, directory);
}

// Every node's directory block and its checksum, which the footer holds:
// encoded ahead of the write pass, so that the footer, and with it the file's
// size, is known before the first section is copied.
Status FileLayout::encode_directories(FilePlan* plan) const {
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
Status FileLayout::open_output(uint64_t file_bytes, const OutputBuffer* buffer) {
  std::vector<uint8_t>* target = sink.memory_target;
  if (target == nullptr) return Status();
  if (file_bytes > SIZE_MAX || file_bytes < target->size()) return layout_overflow();
  const auto bytes = static_cast<size_t>(file_bytes);
  if (buffer != nullptr) {
    uint8_t* memory = (*buffer)(bytes);
    // The caller's memory may come from where the memory kept between calls
    // lies: a refusal while some is kept is asked once more after all of it
    // went back (zarnel/kept_memory.h).
    if (memory == nullptr && zarnel::release_kept()) memory = (*buffer)(bytes);
    if (memory == nullptr) {
      return format_writer_status(StatusCode::OutOfMemory, "cannot have the %zu bytes the file takes", bytes);
    }
    // What the output holds so far, the head, moves along.
    std::memcpy(memory, target->data(), target->size());
    sink.open_fixed(memory, bytes);
    return Status();
  }
  const size_t before = target->capacity();
  // Changes nothing when refused, so it is tried once more after the memory
  // kept between calls went back (zarnel/kept_memory.h).
  zarnel::run_or_release([&] { target->reserve(bytes); });
  // Freshly mapped: the copy below is its first touch.
  if (target->capacity() != before) zarnel::advise_huge_pages(target->data(), target->capacity());
  return Status();
}

// The write pass: each node's directory block and data sections as one run.
// The streamed lead node's block goes to the prefix; its data is out already.
Status FileLayout::write_directories_and_data(const FilePlan& plan) {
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
      TOVIK_RETURN_IF_ERROR(write_file_head(&lead_prefix));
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
    TOVIK_RETURN_IF_ERROR(write_file_head(&lead_prefix));
  }
  return Status();
}

// Every node's index sections, behind the data region; the output then ends
// where the layout put the footer.
Status FileLayout::write_index(const FilePlan& plan) {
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
void FileLayout::fill_footer(const FilePlan& plan, v3::Footer* footer) {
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
void FileLayout::fill_footer_node(size_t t, const FilePlan& plan, v3::FooterNode* out) {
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
Status FileLayout::write_footer_and_commit(const std::vector<uint8_t>& footer, uint64_t file_bytes) {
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
  return Status();
}

// Lays the file out in two passes over the staged nodes: first where every
// directory block and section goes, then one copy of the staged bytes into
// the output, followed by the footer and the tail.
Status FileLayout::lay_out_and_write(const OutputBuffer* buffer) {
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

Status lay_out_and_write(const StagedFile& file, const OutputBuffer* buffer) {
  return FileLayout(file).lay_out_and_write(buffer);
}

}  // namespace tovik

/*
 * Plans and serves reads of a version-3 file that is fetched piece by piece instead of held whole.
 * A caller opens a reader from the file's tail and footer. It plans the directory ranges of the
 * columns it wants with plan_directory_fetch, fetches them and hands them to attach_directories.
 * Then, for each set of row groups, it plans the section ranges with plan_fetch, fetches those and
 * decodes one row group with read_morsel. Every plan runs through coalesce_ranges, and each node
 * of the shared v3::ReaderState turns from detached to attached as its directory arrives, which
 * plan_chunks requires.
 */
#include "tovik/src/read/ranged.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/entry_guard.h"
#include "tovik/src/read/v3_directory.h"
#include "tovik/src/read/v3_reader.h"

namespace tovik {

namespace {

using ull = unsigned long long;

// Open and every later call compare against this footer version, the only one whose directory
// metadata ranged planning reads.
constexpr uint16_t kRangedVersion = 3;

// The end of [offset, offset + length), held at the largest offset rather
// than wrapping. Plans never come near it; the guard keeps coalescing sound
// for any ranges a caller hands it.
uint64_t range_end(uint64_t offset, uint64_t length) {
  // room is how far offset can still grow: for offset max - 4 and length 100 it is 4, so the end
  // is the largest offset and the range reads as 4 bytes long.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - offset;
  return offset + std::min(length, room);
}

// The checks every ranged operation runs on its reader, after its own
// output check: opened, and version 3.
Status check_ranged_reader(const FileReader& reader, const char* operation) {
  // Callers make their own null-output check before this one, so a null out is reported before a
  // never-opened or v2 reader.
  TOVIK_RETURN_IF_ERROR(require_opened(reader, operation));
  const ReaderImpl* impl = reader_impl(reader);
  // A version-3 reader without a ReaderState is refused too, since every later step dereferences
  // v3_state.
  if (impl->version != kRangedVersion || impl->v3_state == nullptr) {
    return format_status(StatusCode::UnsupportedVersion,
                         "%s needs a v3 file; this one is v%u, whose decode metadata lives in per-row-group footers",
                         operation, unsigned{impl->version});
  }
  return Status();
}

}  // namespace

void coalesce_ranges(std::vector<ByteRange>* ranges, const FetchPolicy& policy, std::vector<ByteRange>* out) {
  out->clear();
  if (ranges->empty()) return;
  // Sorts the caller's vector in place; std::sort is not stable, so ranges with equal offsets keep
  // no set order.
  std::sort(ranges->begin(), ranges->end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });

  uint64_t start = (*ranges)[0].offset;
  uint64_t end = range_end(start, (*ranges)[0].length);
  // Planned bytes and gap bytes accumulated over the current range, as
  // doubles: the comparison is made in doubles and neither can wrap.
  double useful = static_cast<double>((*ranges)[0].length);
  double gap = 0;
  // With ratio 0.5 and no cap, {0,100} then {150,100} gives useful 200 and gap 50, and 50 <= 100
  // merges them into {0,250}. With {0,100} then {201,100} the gap of 101 exceeds 100, and two
  // ranges come out.
  for (size_t i = 1; i < ranges->size(); ++i) {
    const uint64_t offset = (*ranges)[i].offset;
    const uint64_t length = (*ranges)[i].length;
    const uint64_t next_end = range_end(offset, length);
    // The candidate's own length counts before the test, so its bytes weigh against the gap it
    // would add.
    useful += static_cast<double>(length);
    const uint64_t merged_end = std::max(end, next_end);
    const uint64_t merged = merged_end - start;
    // The cap is measured on the merged span, gap included: {0,10} and {20,10} under a cap of 25
    // span 30 and stay apart.
    const bool fits = policy.max_range_bytes == 0 || merged <= policy.max_range_bytes;
    bool merge;
    // Gaps from earlier merges still count. With ratio 0.1, {0,100}, {110,10} and {130,10} merge
    // the first two (gap 10, within 11) but not the third (gap 20, over 12).
    if (offset > end) {
      gap += static_cast<double>(offset - end);
      // A NaN or negative ratio makes the comparison false: no merge.
      merge = fits && gap <= useful * policy.max_gap_ratio;
    } else {
      // Touching or overlapping ranges merge under the cap whatever the ratio, so a zero, negative
      // or NaN ratio still joins them. A range lying wholly inside the current one merges even
      // over the cap, since it adds no bytes.
      merge = fits || next_end <= end;
    }
    // On a merge, end only grows and start stays an input offset, so output ranges come out in
    // ascending order of offset.
    if (merge) {
      end = merged_end;
      continue;
    }
    // The closed range is emitted, and the next one starts afresh with only its own length as
    // planned bytes and no gap.
    out->push_back(ByteRange{start, end - start});
    start = offset;
    end = next_end;
    useful = static_cast<double>(length);
    gap = 0;
  }
  // The last open range is emitted here, so a non-empty input always yields at least one output
  // range.
  out->push_back(ByteRange{start, end - start});
}

namespace v3 {

void plan_directories(const ReaderState& state, const std::vector<uint32_t>& nodes, bool include_first_block,
                      const FetchPolicy& policy, std::vector<ByteRange>* out) {
  std::vector<ByteRange> planned;
  planned.reserve(nodes.size());
  for (uint32_t ordinal : nodes) {
    const ColumnNode& node = state.nodes[ordinal];
    // Attached nodes are skipped, so planning again after attach_directories yields nothing for
    // them.
    if (node.attached) continue;
    // The footer checks put the block and block 0 inside the data region,
    // so neither end can wrap.
    const uint64_t offset = node.summary.directory_offset;
    uint64_t end = offset + node.summary.directory_length;
    // Running on to the end of block 0 lets one fetch carry both the directory and the first
    // block. max keeps the directory's end when block 0 ends before it, and an empty block 0
    // changes nothing.
    if (include_first_block && !node.blocks.empty() && node.blocks[0].length != 0) {
      end = std::max(end, node.blocks[0].offset + node.blocks[0].length);
    }
    planned.push_back(ByteRange{offset, end - offset});
  }
  // Directory ranges are merged under the same policy as the chunk plans.
  coalesce_ranges(&planned, policy, out);
}

namespace {

Status check_row_groups(const ReaderState& state, const std::vector<uint32_t>& row_groups) {
  const size_t count = state.row_groups.size();
  // Each entry is bounds-checked before its order is, so in {3, 9, 1} the 9 is reported rather
  // than the descent to 1. An empty list passes.
  for (size_t i = 0; i < row_groups.size(); ++i) {
    const uint32_t r = row_groups[i];
    if (r >= count) {
      return format_status(StatusCode::Malformed, "row group %u was requested but this file has %u", r,
                           static_cast<unsigned>(count));
    }
    // The order must be strictly ascending: a repeat such as {1, 1} is refused as well as a
    // descent.
    if (i > 0 && r <= row_groups[i - 1]) {
      return Status(StatusCode::Malformed, "plan_fetch: row groups must be ascending and distinct");
    }
  }
  return Status();
}

// The span of the required sections with stored bytes of row groups
// [first, last] of an attached node; false when none holds bytes. Attaching
// bounded every slice by the node's entries and every section by its data
// extent, so no index or end can run past what it names.
bool run_span(const ColumnNode& node, uint32_t first, uint32_t last, ByteRange* out) {
  // lo starts at the largest value and hi at 0. A section with stored bytes always ends past 0, so
  // hi still at 0 marks a run with no bytes, as for an empty row group.
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (uint32_t r = first; r <= last; ++r) {
    const ChunkRecord& chunk = node.chunks[r];
    for (uint32_t k = 0; k < chunk.required_count; ++k) {
      // Widening to size_t keeps required_first + k from wrapping in 32 bits.
      const SectionEntry& entry = node.sections[size_t{chunk.required_first} + k];
      // Sections with nothing stored are not fetched, so they neither start nor widen a span.
      if (entry.stored == 0) continue;
      lo = std::min(lo, entry.offset);
      hi = std::max(hi, entry.offset + entry.stored);
    }
  }
  if (hi == 0) return false;
  *out = ByteRange{lo, hi - lo};
  return true;
}

}  // namespace

Status plan_chunks(const ReaderState& state, const std::vector<uint32_t>& nodes,
                   const std::vector<uint32_t>& row_groups, const FetchPolicy& policy, std::vector<ByteRange>* out) {
  // The row-group list is checked before any node, so a bad list is reported even when nodes are
  // detached.
  TOVIK_RETURN_IF_ERROR(check_row_groups(state, row_groups));
  std::vector<ByteRange> planned;
  for (uint32_t ordinal : nodes) {
    // run_span reads the node's chunks and sections, so each node must be attached; one detached
    // node refuses the whole plan.
    TOVIK_RETURN_IF_ERROR(check_attached(state, ordinal));
    const ColumnNode& node = state.nodes[ordinal];
    // A column's consecutive row groups are contiguous in the file: one
    // range per run of consecutive row groups.
    for (size_t i = 0; i < row_groups.size();) {
      size_t j = i;
      while (j + 1 < row_groups.size() && row_groups[j + 1] == row_groups[j] + 1) ++j;
      ByteRange span;
      if (run_span(node, row_groups[i], row_groups[j], &span)) planned.push_back(span);
      i = j + 1;
    }
  }
  // The plan is built in a local and moved into *out only after every check has passed, so a
  // refused plan leaves *out as it was.
  std::vector<ByteRange> merged;
  coalesce_ranges(&planned, policy, &merged);
  *out = std::move(merged);
  return Status();
}

}  // namespace v3

static Status open_reader_ranged_unguarded(const uint8_t* tail, size_t tail_length, const uint8_t* footer,
                                           size_t footer_length, uint64_t footer_offset, uint64_t object_size,
                                           FileReader* out) {
  // Argument checks come before any buffer is read, so a null out is reported before a short tail.
  if (out == nullptr) return Status(StatusCode::Malformed, "open_reader_ranged: out is null");
  if (tail == nullptr || footer == nullptr || tail_length < kFileTailBytes) {
    return format_status(StatusCode::Truncated, "open_reader_ranged: need the last %zu bytes and the footer",
                         kFileTailBytes);
  }
  if (object_size < kMinFileBytes) {
    return format_status(StatusCode::Truncated, "object is %llu bytes; the smallest well-formed .tovik file is %zu",
                         static_cast<ull>(object_size), kMinFileBytes);
  }
  // One copy of the tail: every check and field below reads the same bytes.
  uint8_t last[kFileTailBytes];
  // Only the last kFileTailBytes of the tail buffer are read, so a longer buffer that ends at the
  // object's end works as well.
  std::memcpy(last, tail + (tail_length - kFileTailBytes), kFileTailBytes);
  uint64_t located_offset = 0;
  // check_tail works out from the tail and object_size where the footer must start. A wrong object
  // size therefore shows up as the offset mismatch below.
  TOVIK_RETURN_IF_ERROR(check_tail(last, object_size, &located_offset));
  const FileTail fields = decode_file_tail(last);
  // The footer the caller fetched must be exactly the one the tail names, in both offset and
  // length.
  if (footer_offset != located_offset || footer_length != fields.footer_length) {
    return format_status(StatusCode::Malformed,
                         "open_reader_ranged: handed a footer at [%llu, +%zu) but the tail locates it at [%llu, +%u)",
                         static_cast<ull>(footer_offset), footer_length, static_cast<ull>(located_offset),
                         fields.footer_length);
  }
  // The version is checked before the checksum, so a v2 file gets the version message.
  if (fields.version != kRangedVersion) {
    return format_status(StatusCode::UnsupportedVersion,
                         "file is v%u; a ranged read needs v3, because a v%u file keeps its decode metadata in "
                         "per-row-group footers. Read it whole, or migrate it to v3.",
                         unsigned{fields.version}, unsigned{fields.version});
  }
  // The footer is copied once; the checksum and the parse read the copy, so
  // a buffer that changes underneath cannot change what is parsed.
  const std::vector<uint8_t> copy(footer, footer + footer_length);
  const uint64_t computed = checksum_xxh3_64(copy.data(), copy.size());
  if (computed != fields.footer_checksum) {
    return format_status(StatusCode::ChecksumMismatch,
                         "footer checksum mismatch: recorded %llu, computed %llu \u2014 the directory is corrupt and "
                         "every offset in it is suspect",
                         static_cast<ull>(fields.footer_checksum), static_cast<ull>(computed));
  }
  // The reader is assembled in a fresh ReaderImpl and set into *out only at the end. Every failure
  // above therefore leaves *out, and any reader it already held, untouched.
  auto opened = std::make_shared<ReaderImpl>();
  ReaderImpl& reader = *opened;
  auto state = std::make_shared<v3::ReaderState>();
  TOVIK_RETURN_IF_ERROR(v3::parse_footer(copy.data(), copy.size(), footer_offset, &reader.metadata, state.get()));
  // There is no whole-file buffer: bytes is null and size is the object's size, so every read must
  // come from fetched ranges.
  reader.bytes = nullptr;
  reader.size = object_size;
  reader.version = kRangedVersion;
  reader.v3_state = std::move(state);
  FileReaderAccess::set(out, std::move(opened));
  return Status();
}

Status plan_directory_fetch(const FileReader& reader, const std::vector<std::string>& columns, bool include_first_block,
                            const FetchPolicy& policy, std::vector<ByteRange>* out) {
  if (out == nullptr) return Status(StatusCode::Malformed, "plan_directory_fetch: out is null");
  TOVIK_RETURN_IF_ERROR(check_ranged_reader(reader, "plan_directory_fetch"));
  std::vector<uint32_t> top_level;
  std::vector<uint32_t> all_nodes;
  // resolve_columns yields the requested top-level nodes and every node under them. Planning uses
  // all of them, so a nested column's child directories are fetched too.
  TOVIK_RETURN_IF_ERROR(v3::resolve_columns(*reader_impl(reader)->v3_state, columns, &top_level, &all_nodes));
  std::vector<ByteRange> plan;
  v3::plan_directories(*reader_impl(reader)->v3_state, all_nodes, include_first_block, policy, &plan);
  *out = std::move(plan);
  return Status();
}

static Status attach_directories_unguarded(FileReader* reader, const std::vector<std::string>& columns,
                                           const std::vector<FetchedRange>& fetched) {
  if (reader == nullptr) return Status(StatusCode::Malformed, "attach_directories: null reader");
  TOVIK_RETURN_IF_ERROR(check_ranged_reader(*reader, "attach_directories"));
  v3::ReaderState* state = reader_impl(*reader)->v3_state.get();
  std::vector<uint32_t> top_level;
  std::vector<uint32_t> all_nodes;
  TOVIK_RETURN_IF_ERROR(v3::resolve_columns(*state, columns, &top_level, &all_nodes));
  // find returns bytes only when a directory block lies whole inside one fetched range.
  const chunk::ByteSource source(fetched);
  for (uint32_t ordinal : all_nodes) {
    const v3::ColumnNode& node = state->nodes[ordinal];
    // Already attached nodes are skipped, so a call that failed part way can be repeated with the
    // missing bytes.
    if (node.attached) continue;
    const uint64_t offset = node.summary.directory_offset;
    const uint32_t length = node.summary.directory_length;
    const uint8_t* bytes = source.find(offset, length);
    if (bytes == nullptr) {
      return format_status(StatusCode::Malformed,
                           "attach_directories: column '%s''s directory block [%llu, +%u) lies in no fetched range",
                           node.name.c_str(), static_cast<ull>(offset), length);
    }
    // Nodes attach one by one in resolve order. An error here leaves earlier nodes attached and
    // this node and later ones detached.
    TOVIK_RETURN_IF_ERROR(v3::attach_directory(state, ordinal, bytes, length));
  }
  return Status();
}

static Status plan_fetch_unguarded(const FileReader& reader, const std::vector<std::string>& columns,
                                   const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                                   std::vector<ByteRange>* out) {
  if (out == nullptr) return Status(StatusCode::Malformed, "plan_fetch: out is null");
  TOVIK_RETURN_IF_ERROR(check_ranged_reader(reader, "plan_fetch"));
  std::vector<uint32_t> top_level;
  std::vector<uint32_t> all_nodes;
  TOVIK_RETURN_IF_ERROR(v3::resolve_columns(*reader_impl(reader)->v3_state, columns, &top_level, &all_nodes));
  // plan_chunks itself refuses detached nodes and bad row-group lists.
  return v3::plan_chunks(*reader_impl(reader)->v3_state, all_nodes, row_groups, policy, out);
}

static Status read_morsel_unguarded(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                                    const std::vector<FetchedRange>& fetched, CxxMorsel* out) {
  if (out == nullptr) return Status(StatusCode::Malformed, "read_morsel: out is null");
  TOVIK_RETURN_IF_ERROR(check_ranged_reader(reader, "read_morsel (ranged)"));
  // Unlike attach_directories, this source also takes options.bytes_may_change from the read
  // options.
  const chunk::ByteSource source(fetched, options.bytes_may_change);
  return v3::read_row_group(*reader_impl(reader)->v3_state, source, row_group, options, out);
}

// The entry points: an allocation that fails while a consistent file is
// read is code 11, as for the whole-file reader.
Status open_reader_ranged(const uint8_t* tail, size_t tail_length, const uint8_t* footer, size_t footer_length,
                          uint64_t footer_offset, uint64_t object_size, FileReader* out) {
  return out_of_memory_as_status("open_reader_ranged", [&] {
    return open_reader_ranged_unguarded(tail, tail_length, footer, footer_length, footer_offset, object_size, out);
  });
}

Status attach_directories(FileReader* reader, const std::vector<std::string>& columns,
                          const std::vector<FetchedRange>& fetched) {
  return out_of_memory_as_status("attach_directories",
                                 [&] { return attach_directories_unguarded(reader, columns, fetched); });
}

Status plan_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                  const std::vector<uint32_t>& row_groups, const FetchPolicy& policy, std::vector<ByteRange>* out) {
  return out_of_memory_as_status("plan_fetch",
                                 [&] { return plan_fetch_unguarded(reader, columns, row_groups, policy, out); });
}

Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                   const std::vector<FetchedRange>& fetched, CxxMorsel* out) {
  return out_of_memory_as_status("read_morsel (ranged)",
                                 [&] { return read_morsel_unguarded(reader, row_group, options, fetched, out); });
}

}  // namespace tovik

/*
 * Recomputes the checksums of a version-2 or version-3 image from the inside out. reseal finds the
 * footer through the length stored at the tail and picks a walker by the 16-bit version at byte 4;
 * after that walker returns, it writes the footer checksum. Each walker moves a bounded Walk over
 * the footer and reads every count or length only after the bytes holding it have been taken. A
 * record whose checksum cannot be rewritten is skipped, and the walk keeps going wherever later
 * records can still be found.
 */
#include "tests/support/reseal.h"

#include <cstddef>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/v3_layout.h"

namespace tovik::test {
namespace {

// A position in the image that refuses to move past `end`.
struct Walk {
  // Cursor and limit as absolute image offsets; `at` never passes `end`.
  uint64_t at;
  uint64_t end;
  bool take(uint64_t n) {
    // Comparing against end - at instead of at + n means a huge damaged length cannot wrap around.
    // For example, at=10, end=16, take(8) fails and leaves at at 10.
    if (n > end - at) return false;
    at += n;
    return true;
  }
};

bool inside(const std::vector<uint8_t>& image, uint64_t offset, uint64_t length) {
  return range_within(offset, length, image.size());
}

// Rewrites the checksums of `count` 48-byte section entries at `entries`.
void reseal_sections(std::vector<uint8_t>* image, uint64_t entries, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // Callers bound `count` so that every entry lies inside the image.
    uint8_t* e = image->data() + entries + i * SectionEntry::kBytes;
    const SectionEntry entry = SectionEntry::decode(e);
    // A section whose data lies outside the image keeps its old checksum.
    if (!inside(*image, entry.offset, entry.stored)) continue;
    store_u64(e + offsetof(SectionEntry, checksum),
              checksum_xxh3_64(image->data() + entry.offset, static_cast<size_t>(entry.stored)));
  }
}

// Skips one schema tree of `entry_bytes`-byte entries (name length at 4,
// has_logical at `logical_at`, child count at `children_at`), counting its
// nodes. Depth is bounded so that a cyclic-looking count cannot recurse far.
bool skip_tree(const std::vector<uint8_t>& image, Walk* w, size_t entry_bytes, size_t logical_at, size_t children_at,
               int depth, uint64_t* nodes) {
  // Deeper nesting returns false, and the caller then stops walking that footer.
  if (depth > 40) return false;
  const uint64_t entry = w->at;
  if (!w->take(entry_bytes)) return false;
  // These reads are covered by the take above: the entry's fixed fields lie in its first
  // entry_bytes bytes.
  const uint32_t name_length = load_u32(&image[entry + 4]);
  const bool logical = image[entry + logical_at] != 0;
  const uint32_t children = load_u32(&image[entry + children_at]);
  if (!w->take(name_length)) return false;
  // An entry has its name bytes next, then a logical-type record only when the flag is set.
  if (logical && !w->take(LogicalTypeLayout::kBytes)) return false;
  // Counts every node, children included; the version-3 walk expects one column summary per node.
  ++*nodes;
  for (uint32_t c = 0; c < children; ++c) {
    if (!skip_tree(image, w, entry_bytes, logical_at, children_at, depth + 1, nodes)) return false;
  }
  return true;
}

// Version 3: sections inside each directory block, the block's checksum in
// its column summary.
void reseal_v3_footer(std::vector<uint8_t>* image, uint64_t footer, uint64_t footer_end) {
  std::vector<uint8_t>& b = *image;
  Walk w{footer, footer_end};
  if (!w.take(v3::FooterHeader::kBytes)) return;
  const uint32_t row_groups = load_u32(&b[footer + v3::FooterHeaderLayout::offset_of(&v3::FooterHeader::row_groups)]);
  const uint32_t columns = load_u32(&b[footer + v3::FooterHeaderLayout::offset_of(&v3::FooterHeader::columns)]);
  if (!w.take(load_u32(&b[footer + v3::FooterHeaderLayout::offset_of(&v3::FooterHeader::writer_tag_length)]))) return;
  uint64_t table;
  // The row-group table is skipped whole; when checked_mul fails, the walk stops here.
  if (!checked_mul(row_groups, v3::RowGroupEntry::kBytes, &table) || !w.take(table)) return;
  uint64_t nodes = 0;
  for (uint32_t c = 0; c < columns; ++c) {
    if (!skip_tree(b, &w, v3::SchemaEntry::kBytes, v3::SchemaEntryLayout::offset_of(&v3::SchemaEntry::has_logical),
                   v3::SchemaEntryLayout::offset_of(&v3::SchemaEntry::child_count), 0, &nodes)) {
      return;
    }
  }
  const uint64_t cluster = w.at;
  if (!w.take(v3::kClusterSpecHeaderBytes)) return;
  // The number of sort keys comes from the first 32-bit field of the cluster spec header.
  if (!w.take(uint64_t{v3::cluster_spec_key_count(load_u32(&b[cluster]))} * SortKeyLayout::kBytes)) return;
  // Each summary is followed by its block extents and then a sketch header with its hashes, all of
  // which must be taken to reach the next summary.
  for (uint64_t n = 0; n < nodes; ++n) {
    const uint64_t summary = w.at;
    if (!w.take(v3::ColumnSummary::kBytes)) return;
    const uint64_t blocks = load_u32(&b[summary + v3::ColumnSummaryLayout::offset_of(&v3::ColumnSummary::blocks)]);
    if (!w.take(blocks * v3::BlockExtent::kBytes)) return;
    const uint64_t sketch = w.at;
    if (!w.take(v3::SketchHeader::kBytes)) return;
    if (!w.take(uint64_t{load_u32(&b[sketch + v3::SketchHeaderLayout::offset_of(&v3::SketchHeader::count)])} *
                v3::kSketchHashBytes))
      return;

    const uint64_t dir =
        load_u64(&b[summary + v3::ColumnSummaryLayout::offset_of(&v3::ColumnSummary::directory_offset)]);
    const uint64_t dir_length =
        load_u32(&b[summary + v3::ColumnSummaryLayout::offset_of(&v3::ColumnSummary::directory_length)]);
    // The walk has already moved past this summary's extents and sketch, so skipping a bad
    // directory still leaves the next summary findable.
    if (!inside(b, dir, dir_length) || dir_length < v3::DirectoryHeader::kBytes) continue;
    const uint64_t chunks = load_u32(&b[dir + v3::DirectoryHeaderLayout::offset_of(&v3::DirectoryHeader::chunks)]);
    const uint64_t sections = load_u32(&b[dir + v3::DirectoryHeaderLayout::offset_of(&v3::DirectoryHeader::sections)]);
    // Section entries start after the directory header and the chunk records. Both counts are
    // 32-bit, so this sum cannot overflow 64 bits.
    const uint64_t entries = v3::DirectoryHeader::kBytes + chunks * ChunkRecord::kBytes;
    // Resealing happens only when all section entries fit inside the directory. The directory
    // checksum below is rewritten either way.
    if (entries <= dir_length && sections <= (dir_length - entries) / SectionEntry::kBytes) {
      reseal_sections(image, dir + entries, sections);
    }
    // Written after the sections so that it covers their new checksums.
    store_u64(&b[summary + v3::ColumnSummaryLayout::offset_of(&v3::ColumnSummary::directory_checksum)],
              checksum_xxh3_64(&b[dir], static_cast<size_t>(dir_length)));
  }
}

// Version 2: sections inside each row group's footer, the footer's checksum
// in its directory entry.
void reseal_v2_footer(std::vector<uint8_t>* image, uint64_t footer, uint64_t footer_end) {
  // Fixed version-2 offsets and sizes: footer header and row-group directory entry, row-group
  // footer header, and schema entry.
  constexpr size_t kHeader = 56, kEntry = 56, kEntryFooterOffset = 32, kEntryChecksum = 40, kEntryLength = 48;
  constexpr size_t kRgHeader = 48, kRgColumns = 8, kRgSections = 12, kRgTag = 40;
  constexpr size_t kColumnEntry = 80, kColumnLogical = 13, kColumnChildren = 24;
  std::vector<uint8_t>& b = *image;
  Walk w{footer, footer_end};
  if (!w.take(kHeader)) return;
  const uint32_t row_groups = load_u32(&b[footer + 16]);
  if (!w.take(load_u32(&b[footer + 48]))) return;
  for (uint32_t r = 0; r < row_groups; ++r) {
    const uint64_t entry = w.at;
    if (!w.take(kEntry)) return;
    const uint64_t rg = load_u64(&b[entry + kEntryFooterOffset]);
    const uint64_t rg_length = load_u32(&b[entry + kEntryLength]);
    // A row-group footer outside the image gets no checksum at all; the outer walk has already
    // passed its entry.
    if (!inside(b, rg, rg_length)) continue;
    // A second cursor bounded by the row-group footer's own bytes.
    Walk rw{rg, rg + rg_length};
    if (rw.take(kRgHeader) && rw.take(load_u32(&b[rg + kRgTag]))) {
      const uint32_t columns = load_u32(&b[rg + kRgColumns]);
      const uint64_t sections = load_u32(&b[rg + kRgSections]);
      uint64_t nodes = 0;
      bool trees = true;
      for (uint32_t c = 0; c < columns && trees; ++c) {
        trees = skip_tree(b, &rw, kColumnEntry, kColumnLogical, kColumnChildren, 0, &nodes);
      }
      // Section entries follow the schema trees directly, so they are resealed only when every
      // tree was walked and the count fits in the bytes that remain.
      if (trees && sections <= (rw.end - rw.at) / SectionEntry::kBytes) reseal_sections(image, rw.at, sections);
    }
    // Rewritten even when the trees or sections could not be walked.
    store_u64(&b[entry + kEntryChecksum], checksum_xxh3_64(&b[rg], static_cast<size_t>(rg_length)));
  }
}

}  // namespace

bool reseal(std::vector<uint8_t>* image) {
  std::vector<uint8_t>& b = *image;
  if (b.size() < kEnvelopeBytes) return false;
  // The tail holds a 32-bit footer length at its start and the 64-bit footer checksum 4 bytes
  // later.
  const uint64_t tail = b.size() - kFileTailBytes;
  const uint32_t footer_length = load_u32(&b[tail]);
  // The footer lies directly before the tail. For example, tail=900 and footer_length=300 put the
  // footer at 600.
  if (footer_length > tail) return false;
  const uint64_t footer = tail - footer_length;
  const uint16_t version = load_u16(&b[4]);
  if (version == 3) reseal_v3_footer(image, footer, tail);
  if (version == 2) reseal_v2_footer(image, footer, tail);
  // For any other version, this footer checksum is still the only one written, and true is still
  // returned.
  store_u64(&b[tail + 4], checksum_xxh3_64(&b[footer], footer_length));
  return true;
}

}  // namespace tovik::test

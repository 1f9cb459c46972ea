#include "tovik/src/write/chunk_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/encoding/codecs.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/records.h"
#include "tovik/src/write/ordering.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/hash.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"
#include "zarnel/kernels/row_hash.h"
#include "zarnel/kmv.h"
#include "zarnel/selection_scan.h"
#include "zarnel/tables.h"

namespace tovik {

namespace {

constexpr uint16_t kPlain = static_cast<uint16_t>(Encoding::PLAIN);
constexpr uint16_t kBitpack = static_cast<uint16_t>(Encoding::BITPACK);
constexpr uint16_t kDeltaBitpack = static_cast<uint16_t>(Encoding::DELTA_BITPACK);

constexpr uint16_t kind_value(SectionKind k) { return section_kind_value(k); }

// Compresses with the writer's codec into *out; false when the codec is
// none, unknown, or declines (its output would not be smaller, or not within
// `limit` bytes).
bool compress(Codec codec, int32_t level, const void* bytes, uint64_t length, CompressBuffer* out,
              uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  switch (codec) {
    case Codec::kZstd: return zstd_encode_within(bytes, length, level, limit, out);
    case Codec::kLz4: return lz4_encode_within(bytes, length, limit, out);
    default: out->size = 0; return false;
  }
}

// The keep rule: a plain section keeps any saving; an encoded one only a
// saving of at least 15 percent.
bool keep_compressed(uint16_t encoding, uint64_t compressed, uint64_t length) {
  if (encoding == kPlain) return true;
  return compressed * 100 <= length * kEncodedKeepPercent;
}

bool all_valid(const uint8_t* bitmap, uint32_t rows) { return zarnel::all_bits_set(bitmap, rows); }
bool is_identity(const uint32_t* codes, uint32_t rows) { return zarnel::is_identity_codes(codes, rows); }
bool all_zero(const uint32_t* codes, uint32_t rows) { return zarnel::all_zero_codes(codes, rows); }

inline bool row_valid(const uint8_t* bitmap, uint32_t row) {
  return bitmap == nullptr || ((bitmap[row >> 3] >> (row & 7)) & 1) != 0;
}

// Bytes of a validity bitmap for `rows` rows, in whole 64-bit words as the
// shared tables hand them out, so that word-wise readers stay inside it.
uint64_t validity_bytes_padded(uint64_t rows) { return ((rows + 7) / 8 + 7) & ~uint64_t{7}; }

}  // namespace

Status append_section(const SectionWriter& w, uint16_t kind, uint16_t encoding, Codec codec, const void* stored,
                      uint64_t stored_length, uint64_t encoded_length, uint64_t plain_length) {
  static const uint8_t kNothing = 0;
  if (stored == nullptr) stored = &kNothing;  // only ever with length 0
  SectionEntry entry;
  entry.kind = kind;
  entry.encoding = static_cast<uint8_t>(encoding);
  entry.codec = static_cast<uint8_t>(codec);
  entry.stored = stored_length;
  entry.encoded = encoded_length;
  entry.plain = plain_length;
  entry.checksum = checksum_xxh3_64(stored, stored_length);
  TOVIK_RETURN_IF_ERROR(w.stage->append(w.node, w.index_region, stored, stored_length, &entry.offset));
  w.sections->push_back(entry);
  return Status();
}

Status stage_section(const SectionWriter& w, uint16_t kind, uint16_t encoding, const void* bytes, uint64_t length,
                     uint64_t plain_length) {
  const bool try_codec = w.codec != Codec::kNone && length >= kCompressMinBytes &&
                         kind != kind_value(SectionKind::kBloomFilter) && kind != 257;
  if (try_codec) {
    CompressScratch own;
    CompressBuffer& compressed = w.scratch != nullptr ? w.scratch->trial : own.trial;
    if (compress(w.codec, w.zstd_level, bytes, length, &compressed) &&
        keep_compressed(encoding, compressed.size, length)) {
      return append_section(w, kind, encoding, w.codec, compressed.data.get(), compressed.size, length, plain_length);
    }
  }
  return append_section(w, kind, encoding, Codec::kNone, bytes, length, length, plain_length);
}

Status stage_u32_plane(const SectionWriter& w, uint16_t kind, const uint32_t* plane, uint32_t count) {
  const uint64_t plain_length = uint64_t{count} * 4;

  struct Candidate {
    uint16_t encoding = 0;
    EncodedBytes encoded;  // empty for PLAIN, which is the plane itself
    const void* bytes() const { return encoding == kPlain ? static_cast<const void*>(encoded_plane) : encoded.data(); }
    uint64_t size() const { return encoding == kPlain ? plain_size : encoded.size(); }
    const uint32_t* encoded_plane = nullptr;
    uint64_t plain_size = 0;
  };
  Candidate candidates[3];
  size_t n = 0;
  candidates[n].encoded_plane = plane;
  candidates[n].plain_size = plain_length;
  candidates[n++].encoding = kPlain;
  if (delta_bitpack_encode(plane, count, 4, &candidates[n].encoded)) candidates[n++].encoding = kDeltaBitpack;
  if (bitpack_encode_u32(plane, count, &candidates[n].encoded)) candidates[n++].encoding = kBitpack;

  // The smallest stored size wins, the earlier candidate on a tie. The
  // compressed form of the best so far stays in `best`; each other candidate
  // is compressed into `trial`, and the two swap when it wins. Candidates are
  // tried smallest first, the likely winner, and each later one may only
  // compress to a size that still wins: one byte less than the best when it
  // comes after the best in tie order, the best's size when it comes before.
  // A compression that cannot get there stops early and loses, as its full
  // result would have (and its uncompressed size is larger still).
  size_t order[3] = {0, 1, 2};
  std::stable_sort(order, order + n, [&](size_t a, size_t b) { return candidates[a].size() < candidates[b].size(); });
  CompressScratch own;
  CompressScratch& scratch = w.scratch != nullptr ? *w.scratch : own;
  size_t best = 0;
  bool best_compressed = false;
  bool any = false;
  uint64_t best_size = std::numeric_limits<uint64_t>::max();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k];
    const Candidate& c = candidates[i];
    const uint64_t own_size = c.size();
    const bool wins_ties = !any || i < best;
    uint64_t size = own_size;
    bool compressed = false;
    if (w.codec != Codec::kNone && own_size >= kCompressMinBytes && (wins_ties || best_size > 0)) {
      const uint64_t limit = wins_ties ? best_size : best_size - 1;
      if (compress(w.codec, w.zstd_level, c.bytes(), own_size, &scratch.trial, limit) &&
          keep_compressed(c.encoding, scratch.trial.size, own_size)) {
        size = scratch.trial.size;
        compressed = true;
      }
    }
    if (!any || size < best_size || (size == best_size && i < best)) {
      best = i;
      best_size = size;
      best_compressed = compressed;
      any = true;
      if (compressed) std::swap(scratch.best, scratch.trial);
    }
  }

  const Candidate& win = candidates[best];
  if (best_compressed) {
    return append_section(w, kind, win.encoding, w.codec, scratch.best.data.get(), scratch.best.size, win.size(),
                          plain_length);
  }
  return append_section(w, kind, win.encoding, Codec::kNone, win.bytes(), win.size(), win.size(), plain_length);
}

Status stage_string_slots(const SectionWriter& w, const StringSlot* slots, uint64_t count) {
  // One pass over the slots fills all four lanes, into one buffer that the
  // pass overwrites whole (so it is never zeroed first). The Stage lends it,
  // so that writing batch after batch reuses one warm block.
  const size_t lane_values = static_cast<size_t>(count);
  Stage::Block block = w.stage->take_scratch((lane_values * 4 + 1) * sizeof(uint32_t));
  auto* planes = reinterpret_cast<uint32_t*>(block.data());
  zarnel::advise_huge_pages(planes, lane_values * 16);
  uint32_t* lane_at[4];
  for (uint32_t lane = 0; lane < 4; ++lane) lane_at[lane] = planes + lane_values * lane;
  for (uint64_t k = 0; k < count; ++k) {
    const StringSlot& slot = slots[k];
    lane_at[0][k] = slot.lane[0];
    lane_at[1][k] = slot.lane[1];
    lane_at[2][k] = slot.lane[2];
    lane_at[3][k] = slot.lane[3];
  }
  Status st;
  for (uint32_t lane = 0; lane < 4 && st.ok(); ++lane) {
    st = stage_u32_plane(w, static_cast<uint16_t>(kind_value(SectionKind::kSlotLane0) + lane), lane_at[lane],
                         static_cast<uint32_t>(count));
  }
  w.stage->drop_scratch(&block);
  return st;
}

bool sketch_supported(const ZarnelVector& v) { return zarnel::row_hash_supported(v); }

Status sketch_add_rows(const ZarnelVector& v, zarnel::RowHashSketch* sketch) {
  if (!sketch_supported(v)) {
    return Status(StatusCode::UnsupportedType,
                  "sketch_add_rows: this column's type has no Vector.hash() kernel or its string payloads are elided");
  }
  zarnel::sketch_rows(v, sketch);
  return Status();
}

namespace {

// Sizes *out for the zone map of `rows` rows and writes its header; returns
// the number of zones.
uint32_t begin_zone_map(uint32_t rows, std::vector<uint8_t>* out) {
  const uint32_t zones = rows / kZoneRows + (rows % kZoneRows != 0 ? 1u : 0u);
  out->assign(8 + size_t{16} * zones, 0);
  store_u32(out->data(), kZoneRows);
  store_u32(out->data() + 4, zones);
  return zones;
}

// Builds the zone map of v into *out: 8192 rows per zone, the minimum and
// maximum value ordinal of the valid rows of each zone. False when a valid
// row has no ordinal; then the chunk gets none.

bool build_zone_map(const ZarnelVector& v, std::vector<uint8_t>* out) {
  const uint32_t rows = v.length;
  const uint32_t zones = begin_zone_map(rows, out);
  uint8_t* p = out->data();
  for (uint32_t z = 0; z < zones; ++z) {
    int64_t lo = 0;
    int64_t hi = 0;
    const uint32_t first = z * kZoneRows;
    const uint32_t end = std::min(rows, first + kZoneRows);
    if (!ordinal_range(v, first, end, &lo, &hi)) return false;
    store_i64(p + 8 + size_t{16} * z, lo);
    store_i64(p + 16 + size_t{16} * z, hi);
  }
  return true;
}

// How an ARRAY is stored: always in IDENTITY form, one offset per row and one
// past the end, with an element chunk that holds exactly the element rows
// those offsets address. A vector already in that form is stored as it is.
// Any other (a constant, dictionary-shaped or permuted ARRAY, one whose
// offsets leave element rows unaddressed) gets offsets built row by row
// through its selection, and its element column is viewed through a
// selection that lists, row by row, the element rows of each row's value:
// no element value is copied, only codes and validity bits, and a nested
// ARRAY element is expanded the same way when it is staged in turn.
struct ArrayPlan {
  const void* offsets = nullptr;  // rows + 1 offsets to store
  ZarnelVector element{};         // the element view to stage
  std::vector<int32_t> built_offsets;
  std::vector<uint32_t> element_selection;
  std::vector<uint8_t> element_validity;
};

Status plan_array(const ZarnelVector& v, const VectorOwner& owner, const std::string& name, ArrayPlan* plan) {
  static const int32_t kZeroOffset[2] = {};
  const ZarnelVector& child = owner.child->vector;
  const uint32_t rows = v.length;
  const auto* offsets = static_cast<const int32_t*>(v.data != nullptr ? v.data : kZeroOffset);
  if (is_identity(v.selection, rows) && int64_t{offsets[rows]} == int64_t{child.length}) {
    plan->offsets = offsets;
    plan->element = child;
    return Status();
  }

  // The element rows are read below, so they pass their checks first.
  const std::string element_name = name + ".element";
  TOVIK_RETURN_IF_ERROR(check_column_vector(child, owner.child.get(), owner.child->logical, element_name));
  uint64_t total = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t value = v.selection[i];
    total += static_cast<uint64_t>(int64_t{offsets[value + 1]} - offsets[value]);
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': the ARRAY's rows span %llu element rows; its offsets address at most "
                                "2147483647",
                                name.c_str(), static_cast<unsigned long long>(total));
  }

  zarnel::run_or_release([&] {
    plan->built_offsets.resize(uint64_t{rows} + 1);
    plan->element_selection.resize(total);
    if (child.validity != nullptr) plan->element_validity.assign(validity_bytes_padded(total), 0);
  });
  uint32_t next = 0;
  plan->built_offsets[0] = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t value = v.selection[i];
    const auto end = static_cast<uint32_t>(offsets[value + 1]);
    for (auto row = static_cast<uint32_t>(offsets[value]); row < end; ++row, ++next) {
      plan->element_selection[next] = child.selection[row];
      if (child.validity != nullptr && row_valid(child.validity, row)) {
        plan->element_validity[next >> 3] |= static_cast<uint8_t>(1u << (next & 7));
      }
    }
    plan->built_offsets[i + 1] = static_cast<int32_t>(next);
  }
  plan->offsets = plan->built_offsets.data();

  ZarnelVector element = child;
  element.length = next;
  element.selection = next > 0 ? plan->element_selection.data() : zarnel_identity_sel(0);
  element.validity = child.validity != nullptr ? plan->element_validity.data() : nullptr;
  const bool identity = element.data_length == next && is_identity(element.selection, next);
  element.flags = identity ? static_cast<uint8_t>(SEL_IDENTITY | SEL_PERMUTATION) : 0;
  plan->element = element;
  return Status();
}

bool wants_bloom(const WriteOptions& options, const std::string& name) {
  if (options.bloom_columns.empty()) return true;
  return std::find(options.bloom_columns.begin(), options.bloom_columns.end(), name) != options.bloom_columns.end();
}

// The selection shape of the codes now in force over data_length d. A
// selection that merely looks like the identity or a constant but leaves
// values unreachable is stored as it is, so every batch can be written.
chunk::SelectionKind selection_shape(const uint32_t* codes, uint32_t rows, uint32_t d) {
  if (rows == 0) return chunk::SelectionKind::IDENTITY;
  if (is_identity(codes, rows)) return d == rows ? chunk::SelectionKind::IDENTITY : chunk::SelectionKind::STORED;
  if (all_zero(codes, rows)) return d == 1 ? chunk::SelectionKind::CONSTANT : chunk::SelectionKind::STORED;
  return chunk::SelectionKind::STORED;
}

// What stage_column settles about one column before it stages its sections.
struct ColumnPlan {
  const ZarnelVector* v = nullptr;
  const LogicalType* logical = nullptr;
  bool is_string = false;
  OrderedColumn ordered;         // with read acceleration, for a top-level column
  StringData ordered_strings{};  // the block of ordered's slots, for an ordered string column
  ArrayPlan array;               // ARRAY only
  uint32_t rows = 0;
  uint32_t d = 0;                   // the values the chunk keeps
  const uint32_t* codes = nullptr;  // the selection in force over them
  chunk::SelectionKind shape = chunk::SelectionKind::IDENTITY;
};

// The node's ordinal; the first row group creates the staged nodes.
Status claim_node(NodeCursor* cursor, const char* n, StagedColumn* s, StagedNode** out) {
  std::deque<StagedNode>& nodes = *cursor->nodes;
  const uint32_t ordinal = cursor->next_node;
  if (ordinal >= nodes.size()) {
    if (!cursor->first_row_group) {
      return format_writer_status(StatusCode::Malformed,
                                  "row group %u has more column nodes than the file's schema (at column '%s') — every "
                                  "row group in a file must share one schema",
                                  cursor->row_group, n);
    }
    nodes.emplace_back();
  }
  cursor->next_node = ordinal + 1;
  s->node = ordinal;
  *out = &nodes[ordinal];
  return Status();
}

// The column's record as the vector gives it, and its type descriptor.
Status describe_column(const ColumnPlan& plan, const std::string& name, uint32_t field_id, StagedColumn* s) {
  const ZarnelVector& v = *plan.v;
  s->name = name;
  s->field_id = field_id;
  s->type = v.type;
  s->vector_flags = v.flags;
  s->length = v.length;
  s->data_length = v.data_length;
  s->value_order = 0;
  if (plan.logical != nullptr) {
    s->has_logical = 1;
    s->logical = logical_image(*plan.logical);
  } else if (needs_logical_type(v.type)) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': physical type %u requires a LogicalType descriptor and has none — the "
                                "stored bits would be uninterpretable",
                                name.c_str(), static_cast<uint32_t>(v.type));
  }
  return Status();
}

// The sketch of an ordered column's rows, from its distinct values: a row's
// hash depends on its value's bytes only, and equal values have equal bytes
// (a long string's offset aside, which its hash ignores), so the rows hash
// to the values' hashes plus, when a row is null, the null row's hash.
void sketch_ordered(const ZarnelVector& v, const void* values, uint32_t distinct, uint64_t null_rows,
                    zarnel::RowHashSketch* sketch) {
  ZarnelVector dense;
  dense.data = values;
  dense.selection = zarnel_identity_sel(distinct);
  dense.data_length = distinct;
  dense.length = distinct;
  dense.type = v.type;
  dense.flags = SEL_IDENTITY | SEL_PERMUTATION;
  zarnel::sketch_rows(dense, sketch);
  if (null_rows == 0) return;
  uint64_t null_hash = 0;
  simd_hash_i64(&zarnel::kNullRowKey, &null_hash, 1);
  sketch->add(null_hash);
}

// With read acceleration: ordering (top-level columns only), statistics with
// the distinct count, and the node's sketch from the batch's own rows.
Status accelerate_column(const std::string& name, bool top_level, const CheckedVector& checked, ColumnPlan* plan,
                         StagedNode* staged, StagedColumn* s) {
  const ZarnelVector& v = *plan->v;
  OrderedColumn& ordered = plan->ordered;
  if (top_level) {
    TOVIK_RETURN_IF_ERROR(order_column(checked, plan->logical, name, &ordered));
    if (ordered.ok) {
      s->value_order = 1;
      s->vector_flags = ordered.flags;
      s->data_length = ordered.distinct;
    }
  }
  const void* ordered_values = nullptr;
  if (ordered.ok && plan->is_string) {
    StringData& block = plan->ordered_strings;
    block.slots = reinterpret_cast<StringSlot*>(ordered.values.get());
    block.arena = ordered.arena.get();
    block.slot_count = ordered.value_count;
    block.arena_used = ordered.arena_bytes;
    block.arena_length = ordered.arena_bytes;
    block.type = v.type;
    ordered_values = &block;
  } else if (ordered.ok) {
    ordered_values = ordered.values.get();
  }
  if (ordered.ok && plan->is_string) {
    TOVIK_RETURN_IF_ERROR(
        compute_ordered_string_statistics(checked, name, &s->statistics, plan->ordered_strings, ordered.distinct));
  } else {
    TOVIK_RETURN_IF_ERROR(compute_statistics(checked, plan->logical, name, &s->statistics, ordered_values,
                                             ordered_values != nullptr ? ordered.distinct : 0));
  }
  s->statistics_computed = 1;
  if (ordered.ok) {
    s->statistics.ndv = ordered.distinct;
    s->statistics.flags |= kStatsNdv | kStatsNdvExact;
  } else if (ordered.estimate > 0) {
    s->statistics.ndv = static_cast<uint64_t>(ordered.estimate + 0.5);
    s->statistics.flags |= kStatsNdv;
  }
  if (!sketch_supported(v)) {
    staged->no_sketch = 1;
  } else if (ordered_values != nullptr) {
    sketch_ordered(v, ordered_values, ordered.distinct, s->statistics.null_count, &staged->sketch);
  } else {
    TOVIK_RETURN_IF_ERROR(sketch_add_rows(v, &staged->sketch));
  }
  return Status();
}

// The selection shape. A vector without rows keeps no values at all; an
// ARRAY is always stored in IDENTITY form.
Status plan_selection(const VectorOwner* owner, const std::string& name, ColumnPlan* plan, StagedColumn* s) {
  const ZarnelVector& v = *plan->v;
  plan->rows = v.length;
  if (v.type == ARRAY) {
    TOVIK_RETURN_IF_ERROR(plan_array(v, *owner, name, &plan->array));
    s->data_length = plan->rows;
    s->vector_flags |= SEL_IDENTITY | SEL_PERMUTATION;
  }
  if (plan->rows == 0) s->data_length = 0;
  plan->d = s->data_length;
  plan->codes = plan->ordered.ok ? plan->ordered.codes.data() : v.selection;
  plan->shape = v.type == ARRAY ? chunk::SelectionKind::IDENTITY : selection_shape(plan->codes, plan->rows, plan->d);
  s->selection_kind = static_cast<uint8_t>(plan->shape);
  return Status();
}

// A string column's slots, as four lane planes, then its arena when used.
Status stage_strings(const SectionWriter& nw, const ColumnPlan& plan, StagedColumn* s) {
  const OrderedColumn& ordered = plan.ordered;
  const StringSlot* slots;
  const uint8_t* arena;
  if (ordered.ok) {
    s->payloads_elided = 0;
    s->slot_count = ordered.value_count;
    s->arena_used = s->arena_bytes = ordered.arena_bytes;
    slots = reinterpret_cast<const StringSlot*>(ordered.values.get());
    arena = ordered.arena.get();
  } else {
    const auto* block = static_cast<const StringData*>(plan.v->data);
    s->payloads_elided = block->payloads_elided != 0 ? 1 : 0;
    if (plan.rows > 0) {
      s->slot_count = block->slot_count;
      s->arena_used = block->arena_used;
      s->arena_bytes = block->arena_length;
    }
    slots = block->slots;
    arena = block->arena;
  }
  TOVIK_RETURN_IF_ERROR(stage_string_slots(nw, slots, s->slot_count));
  if (s->arena_used == 0) return Status();
  return stage_section(nw, kind_value(SectionKind::kArena), kPlain, arena, s->arena_used, s->arena_used);
}

// The values section of a fixed-width column: plain, or the ordered values,
// delta-packed when the type allows.
Status stage_fixed_values(const SectionWriter& nw, const ColumnPlan& plan, const char* n) {
  const ZarnelVector& v = *plan.v;
  const uint16_t data_kind = kind_value(SectionKind::kData);
  const uint64_t width = value_width(v.type, plan.logical);
  if (width == 0) {
    return format_writer_status(StatusCode::UnsupportedType, "column '%s': no fixed item width for physical type %u", n,
                                static_cast<uint32_t>(v.type));
  }
  const uint64_t bytes = uint64_t{plan.d} * width;  // fits: checked with the vector
  if (!plan.ordered.ok) return stage_section(nw, data_kind, kPlain, v.data, bytes, bytes);
  EncodedBytes delta;
  if (type_supports_delta(v.type) && delta_bitpack_encode(plan.ordered.values.get(), plan.d, width, &delta)) {
    return stage_section(nw, data_kind, kDeltaBitpack, delta.data(), delta.size(), bytes);
  }
  return stage_section(nw, data_kind, kPlain, plan.ordered.values.get(), bytes, bytes);
}

// The required sections by type, then validity when some row is null, then
// a stored selection.
Status stage_required_sections(const SectionWriter& nw, const ColumnPlan& plan, const char* n, StagedColumn* s) {
  const ZarnelVector& v = *plan.v;
  const uint32_t rows = plan.rows;
  if (v.type == BOOL) {
    const uint64_t bytes = (uint64_t{plan.d} + 7) / 8;
    TOVIK_RETURN_IF_ERROR(stage_section(nw, kind_value(SectionKind::kData), kPlain, v.data, bytes, bytes));
  } else if (plan.is_string) {
    TOVIK_RETURN_IF_ERROR(stage_strings(nw, plan, s));
  } else if (v.type == ARRAY) {
    const uint64_t bytes = (uint64_t{rows} + 1) * 4;
    TOVIK_RETURN_IF_ERROR(stage_section(nw, kind_value(SectionKind::kData), kPlain, plan.array.offsets, bytes, bytes));
  } else if (v.type != NULL_T101) {
    TOVIK_RETURN_IF_ERROR(stage_fixed_values(nw, plan, n));
  }
  if (v.validity != nullptr && v.type != NULL_T101 && !all_valid(v.validity, rows)) {
    const uint64_t bytes = (uint64_t{rows} + 7) / 8;
    TOVIK_RETURN_IF_ERROR(stage_section(nw, kind_value(SectionKind::kValidity), kPlain, v.validity, bytes, bytes));
  }
  if (plan.shape != chunk::SelectionKind::STORED) return Status();
  const uint64_t plain = uint64_t{rows} * 4;
  EncodedBytes packed;
  if (bitpack_encode_codes(plan.codes, rows, plan.d, &packed)) {
    return stage_section(nw, kind_value(SectionKind::kSelection), kBitpack, packed.data(), packed.size(), plain);
  }
  return stage_section(nw, kind_value(SectionKind::kSelection), kPlain, plan.codes, plain, plain);
}

// The zone map of an ordered column, the same as build_zone_map's: a valid
// row's ordinal is that of its code's ordered value, which equals its own, so
// each value's ordinal is taken once and every row looks its code up.
bool build_ordered_zone_map(const ColumnPlan& plan, std::vector<uint8_t>* out) {
  const ZarnelVector& v = *plan.v;
  const OrderedColumn& ordered = plan.ordered;
  const void* values = plan.is_string ? static_cast<const void*>(&plan.ordered_strings) : ordered.values.get();
  std::vector<int64_t> ordinals(ordered.distinct);
  for (uint32_t k = 0; k < ordered.distinct; ++k) {
    if (!value_ordinal(values, v.type, k, &ordinals[k])) return build_zone_map(v, out);
  }
  const uint32_t rows = v.length;
  const uint32_t zones = begin_zone_map(rows, out);
  uint8_t* p = out->data();
  const uint32_t* codes = ordered.codes.data();
  const int64_t* ordinal = ordinals.data();
  for (uint32_t z = 0; z < zones; ++z) {
    int64_t lo = std::numeric_limits<int64_t>::max();
    int64_t hi = std::numeric_limits<int64_t>::min();
    const uint32_t first = z * kZoneRows;
    const uint32_t end = std::min(rows, first + kZoneRows);
    for (uint32_t i = first; i < end; ++i) {
      if (!row_valid(v.validity, i)) continue;
      const int64_t o = ordinal[codes[i]];
      lo = o < lo ? o : lo;
      hi = o > hi ? o : hi;
    }
    store_i64(p + 8 + size_t{16} * z, lo);
    store_i64(p + 16 + size_t{16} * z, hi);
  }
  return true;
}

// With read acceleration: the zone map, then the bloom filter, held as
// pending index sections. Both grow with the data (a value ordinal for each
// distinct value, a set of the distinct hashes) and each build starts afresh
// into its own section, so one that runs out of memory while memory is kept
// between calls is built once more after all of it went back
// (zarnel/kept_memory.h).
void build_index_sections(const WriteOptions& options, const std::string& name, const ColumnPlan& plan,
                          StagedColumn* s) {
  const ZarnelVector& v = *plan.v;
  const OrderedColumn& ordered = plan.ordered;
  if (plan.rows > kZoneRows && type_has_min_max(v.type)) {
    PendingIndexSection zone{kind_value(SectionKind::kZoneMap), {}};
    const bool built = zarnel::run_or_release(
        [&] { return ordered.ok ? build_ordered_zone_map(plan, &zone.bytes) : build_zone_map(v, &zone.bytes); });
    if (built) s->pending_index.push_back(std::move(zone));
  }
  if (!wants_bloom(options, name)) return;
  // The filter describes the values the chunk holds: the staged ones, none
  // for a vector without rows, the ordered slots when ordered.
  ZarnelVector source = v;
  source.data_length = s->data_length;
  if (ordered.ok && plan.is_string) {
    source.data = &plan.ordered_strings;
  } else if (ordered.ok) {
    source.data = ordered.values.get();
  }
  PendingIndexSection bloom{kind_value(SectionKind::kBloomFilter), {}};
  if (zarnel::run_or_release([&] { return bloom_build(source, options.bloom_false_positive_rate, &bloom.bytes); }))
    s->pending_index.push_back(std::move(bloom));
}

// Stages the pending index sections behind the required ones; the counts
// cover what was staged even when one fails.
Status stage_index_sections(const SectionWriter& nw, const StagedNode& staged, StagedColumn* s) {
  s->index_first = static_cast<uint32_t>(staged.sections.size());
  SectionWriter iw = nw;
  iw.index_region = true;
  Status st;
  for (const PendingIndexSection& p : s->pending_index) {
    st = stage_section(iw, p.kind, kPlain, p.bytes.data(), p.bytes.size(), p.bytes.size());
    if (!st.ok()) break;
  }
  s->index_count = static_cast<uint32_t>(staged.sections.size()) - s->index_first;
  s->pending_index.clear();
  s->pending_index.shrink_to_fit();
  return st;
}

}  // namespace

Status stage_column(const SectionWriter& w, NodeCursor* cursor, const CxxColumn& column, const std::string& name,
                    uint32_t field_id, const WriteOptions& options, bool top_level, StagedColumn* s,
                    const CheckedVector* checked, uint32_t depth) {
  const char* n = name.c_str();
  if (depth > kMaxNestingDepth) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': nesting exceeds %u levels; refusing to recurse further", n,
                                kMaxNestingDepth);
  }
  const ZarnelVector& v = column.vector;
  const VectorOwner* owner = column.owner.get();
  StagedNode* staged = nullptr;
  TOVIK_RETURN_IF_ERROR(claim_node(cursor, n, s, &staged));
  SectionWriter nw = w;
  nw.node = s->node;
  nw.index_region = false;
  nw.sections = &staged->sections;

  ColumnPlan plan;
  plan.v = &v;
  plan.logical = owner != nullptr ? owner->logical : nullptr;
  plan.is_string = is_string_type(v.type);
  TOVIK_RETURN_IF_ERROR(describe_column(plan, name, field_id, s));
  // Nothing of the vector is read before it passes its checks, made here
  // unless the caller made them already.
  std::optional<CheckedVector> checked_here;
  if (checked == nullptr) {
    TOVIK_RETURN_IF_ERROR(check_column_vector(v, owner, plan.logical, name, &checked_here));
    checked = &*checked_here;
  }
  const bool accelerate = options.read_acceleration;
  if (accelerate) TOVIK_RETURN_IF_ERROR(accelerate_column(name, top_level, *checked, &plan, staged, s));
  TOVIK_RETURN_IF_ERROR(plan_selection(owner, name, &plan, s));

  s->required_first = static_cast<uint32_t>(staged->sections.size());
  TOVIK_RETURN_IF_ERROR(stage_required_sections(nw, plan, n, s));
  if (accelerate) build_index_sections(options, name, plan, s);
  s->required_count = static_cast<uint32_t>(staged->sections.size()) - s->required_first;
  TOVIK_RETURN_IF_ERROR(stage_index_sections(nw, *staged, s));

  if (v.type == ARRAY) {
    CxxColumn element{plan.array.element, std::shared_ptr<VectorOwner>(column.owner, owner->child.get())};
    s->children.emplace_back();
    return stage_column(w, cursor, element, name + ".element", field_id, options, false, &s->children.back(), nullptr,
                        depth + 1);
  }
  return Status();
}

}  // namespace tovik

#include "tovik/src/read/build.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "tovik/src/bytes.h"
#include "tovik/src/read/decode.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/string_block.h"
#include "zarnel/logical_type.h"
#include "zarnel/selection_scan.h"
#include "zarnel/tables.h"

namespace tovik {

namespace chunk {

namespace {

using ull = unsigned long long;

// One row limit for every vector the reader builds.
constexpr uint64_t kMaxRows = zarnel::kMaxVectorRows;

// A CONSTANT chunk without a value still gets one zeroed value, so that the
// view's value 0 is readable. Wider stand-ins than this are refused: the
// chunk holds no byte that could justify the allocation.
constexpr uint64_t kMaxStandInBytes = uint64_t{1} << 24;

// Buffers of decoded sections are rounded up to whole 64-bit words, so that
// word-wise readers stay inside them; every byte the decoder does not write
// is zeroed.
constexpr size_t kBufferAlignment = 8;

bool is_length_only_type(uint32_t type) { return type == VARCHAR || type == VARBINARY; }

// check_section_backed, then a buffer of `bytes` bytes, zeroed past the
// section's plain bytes, then the section decoded straight into it. `count` and `item_width` are the decoded
// form's (0 and 0 for plain bytes); `bytes` is the buffer size, at least the
// section's plain bytes.
Status decode_section(const SectionRef& ref, const char* column, uint32_t count, size_t item_width, uint64_t bytes,
                      ZarnelBytes* out) {
  // A section whose checksum is pending is reported as damaged, when it is,
  // before anything else; its copy checks it on the way.
  SectionRef pending = ref;
  TOVIK_RETURN_IF_ERROR(settle_pending(&pending, column, check_section_backed(ref, column, count, item_width)));
  ZarnelBytes buffer;
  TOVIK_RETURN_IF_ERROR(settle_pending(
      &pending, column,
      allocate_buffer(static_cast<size_t>(bytes), kBufferAlignment, &buffer, static_cast<size_t>(ref.plain))));
  TOVIK_RETURN_IF_ERROR(decode_into(ref, column, count, item_width, buffer.get()));
  *out = std::move(buffer);
  return Status();
}

// The first row whose code is not below data_length, or length when every
// code is. The common case, every code in range, is one pass that keeps the
// largest code eight lanes at a time.
uint32_t first_code_out_of_range(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  if (length == 0 || zarnel::max_code(codes, length) < data_length) return length;
  for (uint32_t row = 0; row < length; ++row) {
    if (codes[row] >= data_length) return row;
  }
  return length;
}

// Checks the length + 1 signed offsets of an ARRAY over `child_rows` element
// rows: non-negative, non-decreasing, at most child_rows. The first faulty
// index is reported with the first rule it breaks.
Status check_array_offsets(const char* column, const int32_t* offsets, uint32_t length, uint32_t child_rows) {
  // Fast path: non-decreasing from a non-negative start to an end within the
  // child implies every offset is in range. Eight neighbours at a time.
  const uint64_t count = uint64_t{length} + 1;
  __m256i descending = _mm256_setzero_si256();
  uint64_t i = 1;
  for (; i + 8 <= count; i += 8) {
    const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + i));
    const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + i - 1));
    descending = _mm256_or_si256(descending, _mm256_cmpgt_epi32(previous, current));
  }
  bool ordered = _mm256_testz_si256(descending, descending) != 0;
  for (; i < count; ++i) ordered &= offsets[i] >= offsets[i - 1];
  if (ordered && offsets[0] >= 0 && int64_t{offsets[length]} <= int64_t{child_rows}) return Status();

  for (uint64_t k = 0; k < count; ++k) {
    const int32_t offset = offsets[k];
    const unsigned index = static_cast<unsigned>(k);
    if (offset < 0) {
      return format_status(StatusCode::Malformed, "column '%s': array offset[%u] is negative (%d)", column, index,
                           offset);
    }
    if (k > 0 && offset < offsets[k - 1]) {
      return format_status(StatusCode::Malformed,
                           "column '%s': array offsets are not monotonic (offset[%u] == %d follows %d)", column, index,
                           offset, offsets[k - 1]);
    }
    if (int64_t{offset} > int64_t{child_rows}) {
      return format_status(StatusCode::Malformed,
                           "column '%s': array offset[%u] == %d addresses past the %u child elements", column, index,
                           offset, child_rows);
    }
  }
  return Status();
}

// The values of a non-string type other than NULL_T101: the data section's
// required plain size, the width handed to its decoder and the bytes of one
// value.
struct DataShape {
  uint64_t required = 0;
  uint64_t decode_width = 0;
  uint64_t value_bytes = 0;
};

Status data_shape(const ChunkHead& head, const char* column, const LogicalType* logical, DataShape* out) {
  const uint32_t type = head.type;
  const uint64_t data_length = head.data_length;
  DataShape shape;
  if (type == BOOL) {
    shape.required = (data_length + 7) / 8;
    shape.value_bytes = 1;
  } else if (type == ARRAY) {
    // Physical value j is [offset[j], offset[j + 1]) and only length + 1
    // offsets are stored: a stored selection addressing more values than
    // rows would send readers past them.
    if (head.selection_kind == static_cast<uint8_t>(SelectionKind::STORED) && head.data_length > head.length) {
      return format_status(StatusCode::Malformed,
                           "column '%s': ARRAY selection addresses %u values but offsets are stored for %u rows",
                           column, head.data_length, head.length);
    }
    shape.required = uint64_t{head.length} * 4 + 4;
    shape.value_bytes = 8;  // two offsets
  } else {
    uint64_t width = fixed_item_width(type);
    if (type == FIXED2N_T102) width = logical != nullptr ? uint64_t{logical->dimension} * 2 : 0;
    if (width == 0) {
      return format_status(StatusCode::UnsupportedType, "column '%s': no fixed item width for physical type %u", column,
                           type);
    }
    if (!checked_mul(data_length, width, &shape.required)) {
      return format_status(StatusCode::Malformed, "column '%s': %llu values of %llu bytes each overflow a 64-bit size",
                           column, static_cast<ull>(data_length), static_cast<ull>(width));
    }
    shape.decode_width = width;
    shape.value_bytes = width;
  }
  *out = shape;
  return Status();
}

// What a head must satisfy before anything is allocated for it.
Status check_head(const ChunkNode& node, bool length_only) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  const uint32_t type = head.type;
  if (length_only && !is_length_only_type(type)) {
    return format_status(StatusCode::UnsupportedType,
                         "column '%s': length-only decode was requested but physical type %u is not VARCHAR or "
                         "VARBINARY \xE2\x80\x94 only those answer every read from the stored length",
                         name, type);
  }
  TOVIK_RETURN_IF_ERROR(validate_head_consistency(node));
  // Nothing is allocated for a vector that no view could address.
  if (head.length > kMaxRows) {
    return format_status(StatusCode::Malformed, "column '%s': length %u passes the limit of %llu rows per vector", name,
                         head.length, static_cast<ull>(kMaxRows));
  }
  if (head.data_length > kMaxRows) {
    return format_status(StatusCode::Malformed,
                         "column '%s': data_length %u passes the limit of %llu values per vector", name,
                         head.data_length, static_cast<ull>(kMaxRows));
  }
  if (node.resolver == nullptr) {
    return format_status(StatusCode::Malformed, "column '%s' has no section resolver", name);
  }
  return node.resolver->check_kinds(head, name);
}

// The validity bitmap, when the chunk stores one.
Status read_validity(const ChunkNode& node, ZarnelBytes* validity) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  SectionRef ref;
  TOVIK_RETURN_IF_ERROR(node.resolver->find(head, name, SectionKind::kValidity, &ref));
  if (!ref.present) return Status();
  const uint64_t need = (uint64_t{head.length} + 7) / 8;
  if (ref.plain != need) {
    return format_status(StatusCode::Malformed, "column '%s': validity is %llu bytes but %u rows require %llu", name,
                         static_cast<ull>(ref.plain), head.length, static_cast<ull>(need));
  }
  return decode_section(ref, name, 0, 0, need, validity);
}

// The data section of a type other than the strings and NULL, sized for the
// view that reads it.
Status read_values(const ChunkNode& node, const LogicalType* logical, ZarnelBlock* values) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  DataShape shape;
  TOVIK_RETURN_IF_ERROR(data_shape(head, name, logical, &shape));
  SectionRef ref;
  TOVIK_RETURN_IF_ERROR(node.resolver->find_unverified(head, name, SectionKind::kData, &ref));
  if (!ref.present) return format_status(StatusCode::Malformed, "column '%s' has no data section", name);
  if (ref.plain != shape.required) {
    return settle_pending(
        &ref, name,
        format_status(StatusCode::Malformed,
                      "column '%s': data section decodes to %llu bytes but the declared shape requires %llu", name,
                      static_cast<ull>(ref.plain), static_cast<ull>(shape.required)));
  }
  uint64_t bytes = shape.required;
  // A constant view always exposes value 0, even over no rows; for an
  // ARRAY of no rows that takes a second offset beyond the stored one.
  if (head.type == ARRAY) bytes = std::max(bytes, shape.value_bytes);
  if (head.selection_kind == static_cast<uint8_t>(SelectionKind::CONSTANT) && head.data_length == 0) {
    if (shape.value_bytes > kMaxStandInBytes) {
      return settle_pending(
          &ref, name,
          format_status(StatusCode::Malformed,
                        "column '%s': CONSTANT chunk holds no value, and a zeroed value of %llu "
                        "bytes passes the %llu-byte limit for one",
                        name, static_cast<ull>(shape.value_bytes), static_cast<ull>(kMaxStandInBytes)));
    }
    bytes = std::max(bytes, shape.value_bytes);
  }
  ZarnelBytes data;
  TOVIK_RETURN_IF_ERROR(decode_section(ref, name, head.data_length, shape.decode_width, bytes, &data));
  values->reset(data.release());
  return Status();
}

// The view over the values: through a stored selection (every code checked
// against data_length), as a constant, or dense.
Status read_view(const ChunkNode& node, const ZarnelBlock& values, const ZarnelBytes& validity, ZarnelBytes* selection,
                 ZarnelVector* view) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  const ZarnelType view_type = static_cast<ZarnelType>(head.type);
  SectionRef ref;
  TOVIK_RETURN_IF_ERROR(node.resolver->find(head, name, SectionKind::kSelection, &ref));
  if (head.selection_kind == static_cast<uint8_t>(SelectionKind::STORED)) {
    if (!ref.present) {
      return format_status(StatusCode::Malformed,
                           "column '%s': selection_kind is STORED but there is no selection section", name);
    }
    const uint64_t need = uint64_t{head.length} * 4;
    if (ref.plain != need) {
      return format_status(StatusCode::Malformed,
                           "column '%s': selection decodes to %llu bytes but %u rows require %llu", name,
                           static_cast<ull>(ref.plain), head.length, static_cast<ull>(need));
    }
    TOVIK_RETURN_IF_ERROR(decode_section(ref, name, head.length, 4, need, selection));
    const uint32_t* codes = reinterpret_cast<const uint32_t*>(selection->get());
    const uint32_t row = first_code_out_of_range(codes, head.length, head.data_length);
    if (row != head.length) {
      return format_status(StatusCode::Malformed, "column '%s': selection[%u] == %u is out of range for data_length %u",
                           name, row, codes[row], head.data_length);
    }
    *view = zarnel_vector_from_dict(values.get(), head.data_length, codes, head.length, view_type, validity.get());
  } else {
    if (ref.present) {
      return format_status(StatusCode::Malformed,
                           "column '%s': selection_kind is %u, which stores no selection section, but one is present",
                           name, unsigned{head.selection_kind});
    }
    *view = head.selection_kind == static_cast<uint8_t>(SelectionKind::CONSTANT)
                ? zarnel_vector_from_constant(values.get(), head.length, view_type, validity.get())
                : zarnel_vector_from_dense(values.get(), head.length, view_type, validity.get());
  }
  view->flags = head.vector_flags;
  return Status();
}

Status build_owner(const ChunkNode& node, bool length_only, VectorOwner* owner);

// An ARRAY's element column, once the offsets are known to address exactly
// the element chunk's rows.
Status build_element(const ChunkNode& node, const ZarnelBlock& values, std::unique_ptr<VectorOwner>* child) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  if (node.children.size() != 1) {
    return format_status(StatusCode::Malformed, "column '%s': ARRAY with %zu children", name, node.children.size());
  }
  // The element chunk's declared rows are checked against the offsets
  // before anything is sized from them: an element chunk holds exactly
  // the rows its parent's offsets address.
  const ChunkNode& element = node.children[0];
  const uint32_t element_rows = element.head.length;
  int32_t* offsets = static_cast<int32_t*>(values.get());
  TOVIK_RETURN_IF_ERROR(check_array_offsets(name, offsets, head.length, element_rows));
  if (int64_t{element_rows} != int64_t{offsets[head.length]}) {
    return format_status(StatusCode::Malformed,
                         "column '%s': element chunk declares %u rows but the array offsets address %d", name,
                         element_rows, offsets[head.length]);
  }
  // Value 0 of a chunk without rows is the empty array at its one offset,
  // never a span that ends before it starts.
  if (head.length == 0) offsets[1] = offsets[0];
  *child = std::make_unique<VectorOwner>();
  return build_owner(element, false, child->get());
}

// Everything of build_column except the final shared owner, so that an
// ARRAY's element column can be built into the owner its parent keeps.
// Fills *owner only on success; a failure releases what was allocated.
Status build_owner(const ChunkNode& node, bool length_only, VectorOwner* owner) {
  TOVIK_RETURN_IF_ERROR(check_head(node, length_only));
  const ChunkHead head = node.head;
  const uint32_t type = head.type;
  const LogicalType* logical = head.has_logical != 0 ? logical_type_intern(node.logical) : nullptr;

  ZarnelBytes validity;
  TOVIK_RETURN_IF_ERROR(read_validity(node, &validity));
  ZarnelBlock values;
  if (is_string_type(type)) {
    TOVIK_RETURN_IF_ERROR(build_string_data(node, length_only, &values));
    static_cast<StringData*>(values.get())->validity = validity.get();
  } else if (type != NULL_T101) {
    TOVIK_RETURN_IF_ERROR(read_values(node, logical, &values));
  }
  ZarnelBytes selection;
  ZarnelVector view;
  TOVIK_RETURN_IF_ERROR(read_view(node, values, validity, &selection, &view));
  std::unique_ptr<VectorOwner> child;
  if (type == ARRAY) TOVIK_RETURN_IF_ERROR(build_element(node, values, &child));

  owner->vector = view;
  owner->values = std::move(values);
  owner->validity = std::move(validity);
  owner->selection.reset(selection.release());
  owner->logical = logical;
  owner->child = std::move(child);
  return Status();
}

}  // namespace

Status build_column(const ChunkNode& node, bool length_only, CxxColumn* out) {
  VectorOwner built;
  TOVIK_RETURN_IF_ERROR(build_owner(node, length_only, &built));
  // One allocation for the owner and its reference count.
  std::shared_ptr<VectorOwner> owner = std::make_shared<VectorOwner>(std::move(built));
  out->vector = owner->vector;
  out->owner = std::move(owner);
  return Status();
}

Status check_length_only(const ReadOptions& options) {
  const std::vector<std::string>& requested = options.columns;
  const std::vector<uint8_t>& length_only = options.length_only;
  if (!length_only.empty() && requested.empty()) {
    return malformed_status("read_morsel: length_only was given without an explicit column list to index");
  }
  if (!length_only.empty() && length_only.size() != requested.size()) {
    return format_status(StatusCode::Malformed,
                         "read_morsel: length_only has %zu entries but %zu columns were requested \xE2\x80\x94 the two "
                         "are positional",
                         length_only.size(), requested.size());
  }
  return Status();
}

Status plan_columns(const std::vector<ChunkNode>& nodes, const ReadOptions& options, ColumnPlan* out) {
  TOVIK_RETURN_IF_ERROR(check_length_only(options));
  ColumnPlan plan;
  if (options.columns.empty()) {
    for (const ChunkNode& node : nodes) plan.columns.push_back(&node);
  } else {
    for (const std::string& name : options.columns) {
      auto found = std::find_if(nodes.begin(), nodes.end(), [&](const ChunkNode& n) { return n.name == name; });
      if (found == nodes.end()) {
        return format_status(StatusCode::Malformed, "requested column '%s' is not in this file", name.c_str());
      }
      plan.columns.push_back(&*found);
    }
  }
  plan.length_only = options.length_only;
  *out = std::move(plan);
  return Status();
}

Status build_row_group(const ColumnPlan& plan, uint64_t rows, CxxMorsel* out) {
  const std::vector<const ChunkNode*>& selected = plan.columns;
  const std::vector<uint8_t>& length_only = plan.length_only;
  if (rows > kMaxRows) {
    return format_status(StatusCode::Malformed, "row group of %llu rows passes the limit of %llu rows per vector",
                         static_cast<ull>(rows), static_cast<ull>(kMaxRows));
  }

  std::vector<CxxColumn> columns(selected.size());
  std::vector<std::string> names(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const ChunkNode& node = *selected[i];
    const bool lengths = i < length_only.size() && length_only[i] != 0;
    // Checked before the column is built: nothing is sized from a row count
    // that contradicts the row group.
    if (node.head.length != rows) {
      return format_status(StatusCode::Malformed, "column '%s' has %u rows but the file declares %llu",
                           node.name.c_str(), node.head.length, static_cast<ull>(rows));
    }
    TOVIK_RETURN_IF_ERROR(build_column(node, lengths, &columns[i]));
    names[i] = node.name;
  }

  out->columns = std::move(columns);
  out->names = std::move(names);
  // A batch with columns takes its row count from its first column.
  out->row_count = selected.empty() ? static_cast<uint32_t>(rows) : 0;
  return Status();
}

}  // namespace chunk
}  // namespace tovik

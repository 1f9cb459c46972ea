/*
 * Checks a column vector before the writer reads any of its values. The generic checks come first:
 * the row limits, the selection codes and the selection flags. Then one type-specific check runs:
 * the string block, the ARRAY offsets, or the presence of a fixed-width value buffer. Each failure
 * returns a Malformed status that names the column. The second overload runs the same checks and
 * builds a CheckedVector, whose constructor is private to that overload, only on success.
 * value_width gives the per-value byte count used here and by the fixed-width staging code.
 */
#include "tovik/src/write/checked_vector.h"

#include <cstdint>

#include "tovik/src/bytes.h"
#include "zarnel/selection_scan.h"
#include "zarnel/tables.h"

namespace tovik {

namespace {

// The checks run in order: null block, data_length within slot_count, slot_count addressable by
// 32-bit codes, slot array present, then arena bounds or elision. Each later check relies on the
// earlier ones, for example the slot loops dereference slots only after the null check.
Status check_string_block(const ZarnelVector& v, const std::string& name) {
  const char* n = name.c_str();
  const auto* block = static_cast<const StringData*>(v.data);
  if (block == nullptr)
    return format_writer_status(StatusCode::Malformed, "column '%s': string vector has null data", n);
  const uint64_t slot_count = block->slot_count;
  const uint64_t arena_used = block->arena_used;
  if (v.data_length > slot_count) {
    return format_writer_status(StatusCode::Malformed, "column '%s': data_length %u exceeds slot count %llu", n,
                                v.data_length, static_cast<unsigned long long>(slot_count));
  }
  // Selection codes are uint32_t, so a slot beyond 0xFFFFFFFF could never be selected.
  if (slot_count > 0xFFFFFFFFull) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': %llu slots exceed the 32-bit code space that addresses them", n,
                                static_cast<unsigned long long>(slot_count));
  }
  const StringSlot* slots = block->slots;
  if (slot_count > 0 && slots == nullptr) {
    return format_writer_status(StatusCode::Malformed, "column '%s': %llu slots but null slot array", n,
                                static_cast<unsigned long long>(slot_count));
  }
  // Only slots longer than kInlineMax keep their payload in the arena, with the length in lane[0]
  // and the offset in lane[3]. The bulk test runs first, and the loop only searches for the first
  // offending slot to report.
  if (block->payloads_elided == 0 && !long_slots_within_arena(slots, slot_count, arena_used)) {
    for (uint64_t k = 0; k < slot_count; ++k) {
      const uint32_t length = slots[k].lane[0];
      if (length <= StringSlot::kInlineMax) continue;
      const uint32_t offset = slots[k].lane[3];
      // The end is summed in 64 bits so that a large offset cannot wrap. For example, offset 100
      // with length 40 gives end 140, which against arena_used 120 is rejected.
      const uint64_t end = uint64_t{offset} + length;
      if (end > arena_used) {
        return format_writer_status(StatusCode::Malformed,
                                    "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu bytes are used",
                                    n, static_cast<unsigned long long>(k), offset, static_cast<unsigned long long>(end),
                                    static_cast<unsigned long long>(arena_used));
      }
    }
  } else if (block->payloads_elided != 0) {
    // With elided payloads, every long slot must carry kElidedOffset, and the arena must be empty.
    for (uint64_t k = 0; k < slot_count; ++k) {
      const uint32_t length = slots[k].lane[0];
      const uint32_t offset = slots[k].lane[3];
      if (length > StringSlot::kInlineMax && offset != StringSlot::kElidedOffset) {
        return format_writer_status(
            StatusCode::Malformed,
            "column '%s': payloads_elided is set but slot %llu carries arena offset %u, not the "
            "elided trap value",
            n, static_cast<unsigned long long>(k), offset);
      }
    }
    if (arena_used > 0) {
      return format_writer_status(StatusCode::Malformed, "column '%s': payloads_elided is set but arena_used is %llu",
                                  n, static_cast<unsigned long long>(arena_used));
    }
  }
  // This holds in both branches, including when the bulk bounds test passed.
  if (arena_used > 0 && block->arena == nullptr) {
    return format_writer_status(StatusCode::Malformed, "column '%s': arena_used is %llu but the arena is null", n,
                                static_cast<unsigned long long>(arena_used));
  }
  return Status();
}

// ARRAY: data_length + 1 non-negative, non-decreasing offsets (physical
// value j spans the child rows [offset[j], offset[j + 1])), none past the
// child's rows.
Status check_array(const ZarnelVector& v, const VectorOwner* owner, const std::string& name) {
  const char* n = name.c_str();
  // The elements live in owner->child, so an ARRAY without that child cannot be checked or staged.
  if (owner == nullptr || owner->child == nullptr) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': ARRAY column has no child owner; its elements are unreachable", n);
  }
  if (v.data == nullptr) {
    // Zero rows with null offsets is accepted.
    if (v.length == 0) return Status();  // staged as the single offset 0
    return format_writer_status(StatusCode::Malformed, "column '%s': ARRAY offsets are null but %u values need %llu", n,
                                v.data_length, static_cast<unsigned long long>(uint64_t{v.data_length} + 1));
  }
  const uint32_t child_rows = owner->child->vector.length;
  const auto* offsets = static_cast<const uint8_t*>(v.data);
  int32_t previous = 0;
  // The loop reads data_length + 1 offsets, 4 little-endian bytes each, through load_le. For
  // example, [0,2,2,5] over 5 child rows passes, while [0,3,2] fails at offset[2].
  for (uint64_t i = 0; i <= v.data_length; ++i) {
    const int32_t offset = load_le<int32_t>(offsets + 4 * i);
    const auto index = static_cast<uint32_t>(i);
    if (offset < 0) {
      return format_writer_status(StatusCode::Malformed, "column '%s': array offset[%u] is negative (%d)", n, index,
                                  offset);
    }
    if (i > 0 && offset < previous) {
      return format_writer_status(StatusCode::Malformed,
                                  "column '%s': array offsets are not monotonic (offset[%u] == %d follows %d)", n,
                                  index, offset, previous);
    }
    // The unsigned cast is sound only because negative offsets were rejected just above.
    if (static_cast<uint32_t>(offset) > child_rows) {
      return format_writer_status(StatusCode::Malformed,
                                  "column '%s': array offset[%u] == %d addresses past the %u child elements", n, index,
                                  offset, child_rows);
    }
    previous = offset;
  }
  return Status();
}

}  // namespace

uint64_t value_width(uint32_t type, const LogicalType* logical) {
  // FIXED2N_T102 takes 2 bytes per dimension, so dimension 8 gives 16. Without a descriptor it
  // returns 0, which callers treat as no fixed width.
  if (type == FIXED2N_T102) return logical == nullptr ? 0 : uint64_t{2} * logical->dimension;
  return fixed_item_width(type);
}

Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                           const std::string& name) {
  const char* n = name.c_str();
  // Both counts are bounded before any loop indexes the selection with uint32_t.
  if (v.length > zarnel::kMaxVectorRows || v.data_length > zarnel::kMaxVectorRows) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': %u rows over %u values exceed the 2147483648-row limit of a vector", n,
                                v.length, v.data_length);
  }
  // A vector with no rows may have a null selection.
  if (v.length > 0 && v.selection == nullptr) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': selection is null; the unified vector model guarantees it is never null",
                                n);
  }
  const uint32_t* selection = v.selection;
  const uint32_t data_length = v.data_length;
  const uint32_t rows = v.length;
  // Reductions first (they vectorise); the offending row is looked for only
  // once one is known to exist.
  if (rows > 0 && zarnel::max_code(selection, rows) >= data_length) {
    for (uint32_t i = 0; i < rows; ++i) {
      const uint32_t code = selection[i];
      if (code >= data_length) {
        return format_writer_status(StatusCode::Malformed,
                                    "column '%s': selection[%u] == %u is out of range for data_length %u", n, i, code,
                                    data_length);
      }
    }
  }
  const bool identity_flag = (v.flags & SEL_IDENTITY) != 0;
  if (identity_flag && v.data_length != v.length) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': SEL_IDENTITY is set but data_length (%u) != length (%u)", n,
                                v.data_length, v.length);
  }
  if ((v.flags & SEL_PERMUTATION) != 0 && v.data_length != v.length) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': SEL_PERMUTATION is set but data_length (%u) != length (%u)", n,
                                v.data_length, v.length);
  }
  // As above, the bulk test gates the loop that locates the first non-identity code.
  if (identity_flag && !zarnel::is_identity_codes(selection, rows)) {
    for (uint32_t i = 0; i < rows; ++i) {
      if (selection[i] != i) {
        return format_writer_status(StatusCode::Malformed,
                                    "column '%s': SEL_IDENTITY is set but selection[%u] == %u is not the identity", n,
                                    i, selection[i]);
      }
    }
  }
  // Strings, ARRAY and NULL have no fixed item width, so they are dispatched before value_width.
  if (is_string_type(v.type)) return check_string_block(v, name);
  if (v.type == ARRAY) return check_array(v, owner, name);
  if (v.type == NULL_T101) return Status();
  const uint64_t width = value_width(v.type, logical);
  // A type with no width passes here; stage_fixed_values refuses it as UnsupportedType.
  if (width == 0 && v.type != BOOL) return Status();  // refused as unsupported when staged
  uint64_t bytes = 0;
  // BOOL is multiplied by 1, so bytes is non-zero exactly when data_length is. For FIXED2N, a
  // large dimension can overflow 64 bits.
  if (!checked_mul(data_length, v.type == BOOL ? 1 : width, &bytes)) {
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': %u values of %llu bytes each overflow a 64-bit size", n, data_length,
                                static_cast<unsigned long long>(width));
  }
  // Null data is allowed only when no value bytes are needed, for example when data_length is 0.
  if (bytes > 0 && v.data == nullptr) {
    return format_writer_status(StatusCode::Malformed, "column '%s': data is null but %u values are needed", n,
                                data_length);
  }
  return Status();
}

Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                           const std::string& name, std::optional<CheckedVector>* checked) {
  TOVIK_RETURN_IF_ERROR(check_column_vector(v, owner, logical, name));
  // *checked is filled only after every check passed, so it stays empty on failure.
  checked->emplace(CheckedVector(v));
  return Status();
}

}  // namespace tovik

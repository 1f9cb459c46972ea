// Test-only builders of owned columns and batches for the writer's tests,
// and a row-by-row comparison of two vectors by their logical values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace tovik::test {

inline ZarnelBlock traced_copy(const void* data, size_t bytes) {
  void* p = zarnel_traced_malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes != 0) std::memcpy(p, data, bytes);
  return ZarnelBlock(p);
}

// A column described by its physical parts. An empty selection is the
// identity over data_length rows; an empty valid list means no bitmap.
struct ColumnParts {
  ZarnelType type = INT64;
  std::vector<uint8_t> values;  // item bytes, the BOOL bitmap, or ARRAY offsets
  uint32_t data_length = 0;
  std::vector<uint32_t> selection;
  bool identity = true;        // the selection is the identity: set SEL_IDENTITY | SEL_PERMUTATION
  std::vector<uint8_t> valid;  // one 0/1 per row
  const LogicalType* logical = nullptr;
  std::unique_ptr<VectorOwner> child;  // ARRAY
};

inline CxxColumn make_column(ColumnParts parts) {
  auto owner = std::make_shared<VectorOwner>();
  ZarnelVector& v = owner->vector;
  v.type = parts.type;
  v.data_length = parts.data_length;
  if (parts.selection.empty() && parts.identity) {
    for (uint32_t i = 0; i < parts.data_length; ++i) parts.selection.push_back(i);
  }
  v.length = static_cast<uint32_t>(parts.selection.size());
  if (!parts.values.empty()) {
    owner->values = traced_copy(parts.values.data(), parts.values.size());
    v.data = owner->values.get();
  }
  owner->selection = traced_copy(parts.selection.data(), parts.selection.size() * 4);
  v.selection = static_cast<const uint32_t*>(owner->selection.get());
  if (!parts.valid.empty()) {
    std::vector<uint8_t> bits((parts.valid.size() + 7) / 8 + 8, 0);
    for (size_t i = 0; i < parts.valid.size(); ++i) {
      if (parts.valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    ZarnelBlock block = traced_copy(bits.data(), bits.size());
    owner->validity = ZarnelBytes(static_cast<uint8_t*>(block.release()));
    v.validity = owner->validity.get();
  }
  v.flags = parts.identity ? static_cast<uint8_t>(SEL_IDENTITY | SEL_PERMUTATION) : 0;
  owner->logical = parts.logical;
  owner->child = std::move(parts.child);
  return CxxColumn{v, owner};
}

template <typename T>
std::vector<uint8_t> value_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

template <typename T>
CxxColumn fixed_column(ZarnelType type, const std::vector<T>& values, std::vector<uint8_t> valid = {}) {
  ColumnParts p;
  p.type = type;
  p.values = value_bytes(values);
  p.data_length = static_cast<uint32_t>(values.size());
  p.valid = std::move(valid);
  return make_column(std::move(p));
}

inline CxxColumn int64_column(const std::vector<int64_t>& values, std::vector<uint8_t> valid = {}) {
  return fixed_column(INT64, values, std::move(valid));
}

// A dictionary-shaped or stored-selection column: values picked by codes.
template <typename T>
CxxColumn dict_column(ZarnelType type, const std::vector<T>& values, const std::vector<uint32_t>& codes,
                      std::vector<uint8_t> valid = {}) {
  ColumnParts p;
  p.type = type;
  p.values = value_bytes(values);
  p.data_length = static_cast<uint32_t>(values.size());
  p.selection = codes;
  p.identity = false;
  p.valid = std::move(valid);
  return make_column(std::move(p));
}

inline CxxColumn string_column(const std::vector<std::string>& values, std::vector<uint8_t> valid = {},
                               ZarnelType type = VARCHAR, bool elide = false) {
  ColumnParts p;
  p.type = type;
  p.data_length = static_cast<uint32_t>(values.size());
  p.valid = std::move(valid);
  CxxColumn c = make_column(std::move(p));
  c.owner->values = zarnel::testing::string_block(values, elide);
  auto* block = static_cast<StringData*>(c.owner->values.get());
  block->type = type;
  block->validity = c.owner->vector.validity;
  c.owner->vector.data = block;
  c.vector.data = block;
  return c;
}

// An ARRAY column of offsets over a child column.
inline CxxColumn array_column(const std::vector<int32_t>& offsets, CxxColumn child, std::vector<uint8_t> valid = {}) {
  ColumnParts p;
  p.type = ARRAY;
  p.values = value_bytes(offsets);
  p.data_length = static_cast<uint32_t>(offsets.size() - 1);
  p.valid = std::move(valid);
  auto child_owner = std::make_unique<VectorOwner>();
  // The child's buffers move into an owner held exclusively by the parent.
  VectorOwner& from = *child.owner;
  child_owner->vector = child.vector;
  child_owner->values = std::move(from.values);
  child_owner->validity = std::move(from.validity);
  child_owner->selection = std::move(from.selection);
  child_owner->logical = from.logical;
  child_owner->child = std::move(from.child);
  p.child = std::move(child_owner);
  return make_column(std::move(p));
}

inline CxxMorsel morsel(std::vector<std::pair<std::string, CxxColumn>> columns) {
  CxxMorsel m;
  for (auto& [name, column] : columns) {
    m.names.push_back(name);
    m.columns.push_back(std::move(column));
  }
  m.row_count = m.columns.empty() ? 0 : m.columns[0].vector.length;
  return m;
}

inline bool row_is_valid(const ZarnelVector& v, uint32_t row) {
  return v.validity == nullptr || ((v.validity[row / 8] >> (row % 8)) & 1) != 0;
}

inline std::vector<uint8_t> physical_value(const ZarnelVector& v, const LogicalType* logical, uint32_t row) {
  const uint32_t pos = v.selection[row];
  if (is_string_type(v.type)) {
    const auto* block = static_cast<const StringData*>(v.data);
    const StringSlot& slot = block->slots[pos];
    const uint8_t* p = slot.payload(block->arena);
    return std::vector<uint8_t>(p, p + slot.length());
  }
  if (v.type == BOOL) return {static_cast<uint8_t>((static_cast<const uint8_t*>(v.data)[pos / 8] >> (pos % 8)) & 1)};
  if (v.type == NULL_T101) return {};
  size_t width = fixed_item_width(v.type);
  if (v.type == FIXED2N_T102) width = 2 * logical->dimension;
  if (v.type == ARRAY) width = 4;  // the row's start offset; the child is compared on its own
  const auto* base = static_cast<const uint8_t*>(v.data) + size_t{pos} * width;
  return std::vector<uint8_t>(base, base + width);
}

// What one logical row of an ARRAY holds, as text: "null", or its element
// rows in order, each as its validity and value bytes (a nested ARRAY
// recursively). Two ARRAYs stored differently (a selection over shared
// element rows, or identity offsets over copies) give the same text for the
// same row.
inline std::string array_row_image(const ZarnelVector& v, const VectorOwner* owner, uint32_t row) {
  if (!row_is_valid(v, row)) return "null";
  const auto* p = static_cast<const uint8_t*>(v.data);
  const uint32_t pos = v.selection[row];
  int32_t lo, hi;
  std::memcpy(&lo, p + 4 * size_t{pos}, 4);
  std::memcpy(&hi, p + 4 * size_t{pos} + 4, 4);
  EXPECT_TRUE(owner != nullptr && owner->child != nullptr) << "ARRAY without its element column";
  if (owner == nullptr || owner->child == nullptr) return "?";
  const VectorOwner* element = owner->child.get();
  const ZarnelVector& e = element->vector;
  std::string out = "[";
  for (int32_t k = lo; k < hi; ++k) {
    const auto r = static_cast<uint32_t>(k);
    if (e.type == ARRAY) {
      out += array_row_image(e, element, r);
    } else if (!row_is_valid(e, r) || e.type == NULL_T101) {
      out += "null";
    } else {
      const std::vector<uint8_t> bytes = physical_value(e, element->logical, r);
      out += std::to_string(bytes.size()) + ":" + std::string(bytes.begin(), bytes.end());
    }
    out += ",";
  }
  return out + "]";
}

// Compares two columns row by row by what each logical row means: its
// validity and, for a valid row, its value's bytes (ARRAY: the element rows
// it spans, recursively).
inline void expect_same_rows(const CxxColumn& a, const CxxColumn& b, const std::string& what) {
  const ZarnelVector& va = a.vector;
  const ZarnelVector& vb = b.vector;
  ASSERT_EQ(va.type, vb.type) << what;
  ASSERT_EQ(va.length, vb.length) << what;
  const LogicalType* la = a.owner ? a.owner->logical : nullptr;
  const LogicalType* lb = b.owner ? b.owner->logical : nullptr;
  for (uint32_t i = 0; i < va.length; ++i) {
    const bool valid = row_is_valid(va, i) && va.type != NULL_T101;
    ASSERT_EQ(valid, row_is_valid(vb, i) && vb.type != NULL_T101) << what << " row " << i;
    if (!valid) continue;
    if (va.type == ARRAY) {
      ASSERT_EQ(array_row_image(va, a.owner.get(), i), array_row_image(vb, b.owner.get(), i)) << what << " row " << i;
      continue;
    }
    ASSERT_EQ(physical_value(va, la, i), physical_value(vb, lb, i)) << what << " row " << i;
  }
}

}  // namespace tovik::test

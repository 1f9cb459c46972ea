// Test-only: columns built by hand from owned std::vectors, with a
// ZarnelVector view onto them. Dense columns carry their own identity
// selection, so the tests need nothing beyond zarnel/vector.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "zarnel/vector.h"

namespace tovik::testing_columns {

struct Pair64 {  // INTERVAL (months, micros) and INT128_T103 (low, high)
  int64_t a;
  int64_t b;
};

// A hand-built column: owned buffers and a view onto them. Dense columns get
// their own identity selection.
struct Column {
  ZarnelType type{};
  std::vector<uint8_t> values;
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;  // empty: every row valid
  // Number of values in the buffers; the view's length comes from the selection instead.
  uint32_t data_length = 0;
  uint8_t flags = 0;
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  StringData block{};
  // When set, a non-string view gets a null data pointer.
  bool null_data = false;

  // The view points into this Column's vectors and into its `block` member. It goes stale if the
  // Column is changed, copied or moved, so call nulls() first and keep the Column alive.
  ZarnelVector view() {
    ZarnelVector v;
    v.type = type;
    v.selection = selection.data();
    v.length = static_cast<uint32_t>(selection.size());
    v.data_length = data_length;
    v.validity = validity.empty() ? nullptr : validity.data();
    v.flags = flags;
    if (is_string_type(type)) {
      block.slots = slots.data();
      block.slot_count = slots.size();
      block.arena = arena.empty() ? nullptr : arena.data();
      // The arena is always reported as fully used.
      block.arena_used = block.arena_length = arena.size();
      block.validity = v.validity;
      block.type = type;
      v.data = &block;
    } else {
      v.data = null_data ? nullptr : values.data();
    }
    return v;
  }

  // Rows listed become null.
  Column& nulls(std::initializer_list<uint32_t> rows) {
    // One bit per selected row, plus a spare byte; for example, 10 rows give 3 bytes. A listed row
    // clears bit r%8 of byte r/8, so rows must stay below the selection's size.
    validity.assign((selection.size() + 7) / 8 + 1, 0xFF);
    for (uint32_t r : rows) validity[r / 8] &= static_cast<uint8_t>(~(1u << (r % 8)));
    return *this;
  }
  Column& all_null() {
    validity.assign((selection.size() + 7) / 8 + 1, 0);
    return *this;
  }
};

inline std::vector<uint32_t> identity(size_t n) {
  std::vector<uint32_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint32_t>(i);
  return s;
}

// Fixed-width values; an empty selection means the identity.
template <typename T>
Column fixed(ZarnelType type, const std::vector<T>& vals, std::vector<uint32_t> sel = {}) {
  Column c;
  c.type = type;
  c.values.resize(vals.size() * sizeof(T));
  if (!vals.empty()) std::memcpy(c.values.data(), vals.data(), c.values.size());
  c.data_length = static_cast<uint32_t>(vals.size());
  // Only the generated identity selection is flagged; a given selection gets no flags.
  c.flags = sel.empty() ? (SEL_IDENTITY | SEL_PERMUTATION) : 0;
  c.selection = sel.empty() ? identity(vals.size()) : std::move(sel);
  return c;
}

inline Column bools(const std::vector<bool>& bits) {
  Column c;
  c.type = BOOL;
  // Bits are packed from the lowest bit of each byte, with one spare byte. The column keeps flags
  // 0.
  c.values.assign((bits.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) c.values[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  c.data_length = static_cast<uint32_t>(bits.size());
  c.selection = identity(bits.size());
  return c;
}

inline StringSlot make_slot(const std::string& s, std::vector<uint8_t>* arena) {
  StringSlot slot{};
  // lane[0] holds the length. A string longer than kInlineMax stores its first 4 bytes big-endian
  // in lane[1] and its arena offset in lane[3]; for "abcd…", lane[1] is 0x61626364.
  slot.lane[0] = static_cast<uint32_t>(s.size());
  if (s.size() <= StringSlot::kInlineMax) {
    std::memcpy(slot.inline_bytes(), s.data(), s.size());
  } else {
    uint8_t b[4];
    std::memcpy(b, s.data(), 4);
    slot.lane[1] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    slot.lane[3] = static_cast<uint32_t>(arena->size());
    arena->insert(arena->end(), s.begin(), s.end());
  }
  return slot;
}

inline Column strings(const std::vector<std::string>& vals, ZarnelType type = VARCHAR) {
  Column c;
  c.type = type;
  // Offsets rather than pointers are stored, so the arena may reallocate while it grows.
  for (const std::string& s : vals) c.slots.push_back(make_slot(s, &c.arena));
  c.data_length = static_cast<uint32_t>(vals.size());
  c.selection = identity(vals.size());
  return c;
}

// Copies the object's bytes in host byte order.
template <typename T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

}  // namespace tovik::testing_columns

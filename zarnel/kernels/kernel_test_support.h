// Test and benchmark helpers for the kernels: owned inputs in every vector
// shape. Header-only, so that nothing of it reaches the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace zarnel::testing {

// A validity bitmap (or BOOL values) from one flag per row, padded with zero
// bytes so that word-wise readers stay inside it.
inline std::vector<uint8_t> bitmap(const std::vector<bool>& bits) {
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// A StringData block holding `values` in order. With `elide`, long strings
// keep only their length and prefix, as a length-only read leaves them.
inline ZarnelBlock string_block(const std::vector<std::string>& values, bool elide = false) {
  uint64_t arena_bytes = 0;
  if (!elide) {
    for (const std::string& s : values) {
      if (s.size() > StringSlot::kInlineMax) arena_bytes += s.size();
    }
  }
  const uint64_t size = string_data_block_size(values.size(), arena_bytes);
  ZarnelBlock block(zarnel_traced_malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block.get(), 0, size);
  auto* header = static_cast<StringData*>(block.get());
  auto* base = static_cast<uint8_t*>(block.get());
  header->slots = reinterpret_cast<StringSlot*>(base + kStringDataHeader);
  header->arena = arena_bytes == 0 ? nullptr : base + kStringDataHeader + 16 * (values.empty() ? 1 : values.size());
  header->slot_count = values.size();
  header->arena_used = arena_bytes;
  header->arena_length = arena_bytes;
  header->payloads_elided = elide ? 1 : 0;
  header->type = VARCHAR;
  uint32_t offset = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& s = values[i];
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<uint32_t>(s.size());
    header->slots[i] = make_string_slot(b, length, elide ? StringSlot::kElidedOffset : offset);
    if (length > StringSlot::kInlineMax && !elide) {
      std::memcpy(header->arena + offset, b, length);
      offset += length;
    }
  }
  return block;
}

// How the logical rows of a test vector reach its physical values.
enum class Shape : uint8_t {
  kDense,            // identity selection, flags SEL_IDENTITY | SEL_PERMUTATION
  kConstant,         // one value, the zero selection
  kDictionary,       // a few values, random codes
  kStoredSelection,  // as many values as rows, random codes with repeats
};

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kDense: return "dense";
    case Shape::kConstant: return "constant";
    case Shape::kDictionary: return "dictionary";
    case Shape::kStoredSelection: return "stored selection";
  }
  return "?";
}

inline constexpr Shape kAllShapes[] = {Shape::kDense, Shape::kConstant, Shape::kDictionary,
                                       Shape::kStoredSelection};

// The selection of a vector of `rows` rows in one shape.
struct Selection {
  std::vector<uint32_t> codes;
  uint32_t data_length = 0;
  uint8_t flags = 0;
};

inline Selection make_selection(Shape shape, uint32_t rows, std::mt19937_64& rng) {
  Selection s;
  s.codes.resize(rows);
  switch (shape) {
    case Shape::kDense:
      for (uint32_t i = 0; i < rows; ++i) s.codes[i] = i;
      s.data_length = rows;
      s.flags = SEL_IDENTITY | SEL_PERMUTATION;
      break;
    case Shape::kConstant:
      s.data_length = 1;
      break;
    case Shape::kDictionary:
      s.data_length = rows < 14 ? 1 : 7;
      for (uint32_t& c : s.codes) c = static_cast<uint32_t>(rng() % s.data_length);
      break;
    case Shape::kStoredSelection:
      s.data_length = rows == 0 ? 1 : rows;
      for (uint32_t& c : s.codes) c = static_cast<uint32_t>(rng() % s.data_length);
      break;
  }
  return s;
}

// Every third row null, and a run of nulls across a byte boundary.
inline std::vector<bool> some_nulls(uint32_t rows) {
  std::vector<bool> valid(rows);
  for (uint32_t i = 0; i < rows; ++i) valid[i] = i % 3 != 1 && !(i >= 13 && i < 22);
  return valid;
}

}  // namespace zarnel::testing

// The standard data set shared by the format benchmarks and the Python
// module's benchmark (bench/python_bench.py): `id` INT64 sequential, `x`
// FLOAT64 random in [0, 1), `s` VARCHAR drawn from 1,000 words of 5 to 15
// letters. The values come from the same 64-bit LCG as the Python script's,
// so both sides write the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/tables.h"
#include "zarnel/vector.h"

namespace standard_data {

inline constexpr uint32_t kRowGroupRows = 1000000;

struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  }
};

inline CxxColumn dense_column(ZarnelType type, const void* values, size_t bytes, uint32_t rows) {
  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(bytes ? bytes : 1));
  std::memcpy(owner->values.get(), values, bytes);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, type, nullptr);
  return CxxColumn{owner->vector, owner};
}

inline CxxColumn string_column(const std::vector<const std::string*>& values) {
  uint64_t arena = 0;
  for (const std::string* s : values)
    if (s->size() > StringSlot::kInlineMax) arena += s->size();
  const uint64_t slots = values.size();
  const uint64_t bytes = string_data_block_size(slots, arena);
  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(bytes));
  std::memset(owner->values.get(), 0, bytes);
  auto* block = static_cast<StringData*>(owner->values.get());
  block->slots = reinterpret_cast<StringSlot*>(reinterpret_cast<uint8_t*>(block) + kStringDataHeader);
  block->arena = arena ? reinterpret_cast<uint8_t*>(block->slots + (slots ? slots : 1)) : nullptr;
  block->slot_count = slots;
  block->arena_used = block->arena_length = arena;
  block->type = VARCHAR;
  uint32_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& s = *values[i];
    const auto length = static_cast<uint32_t>(s.size());
    block->slots[i] = make_string_slot(reinterpret_cast<const uint8_t*>(s.data()), length, at);
    if (length > StringSlot::kInlineMax) {
      std::memcpy(block->arena + at, s.data(), length);
      at += length;
    }
  }
  owner->vector = zarnel_vector_from_dense(block, static_cast<uint32_t>(slots), VARCHAR, nullptr);
  return CxxColumn{owner->vector, owner};
}

// Row group k of the data set: ids from k * rows; x and s are the same in
// every row group. *string_bytes, when given, receives the bytes of s.
inline CxxMorsel standard_batch(uint32_t k, uint32_t rows = kRowGroupRows, uint64_t* string_bytes = nullptr) {
  Lcg lcg;
  std::vector<std::string> words(1000);
  for (std::string& w : words) {
    w.resize(5 + lcg.next() % 11);
    for (char& c : w) c = static_cast<char>('a' + lcg.next() % 26);
  }
  std::vector<int64_t> ids(rows);
  std::vector<double> xs(rows);
  std::vector<const std::string*> ss(rows);
  uint64_t text = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<int64_t>(uint64_t{k} * rows + i);
    xs[i] = static_cast<double>(lcg.next()) / 9007199254740992.0;
    ss[i] = &words[lcg.next() % words.size()];
    text += ss[i]->size();
  }
  if (string_bytes != nullptr) *string_bytes = text;
  CxxMorsel m;
  m.names = {"id", "x", "s"};
  m.columns.push_back(dense_column(INT64, ids.data(), ids.size() * 8, rows));
  m.columns.push_back(dense_column(FLOAT64, xs.data(), xs.size() * 8, rows));
  m.columns.push_back(string_column(ss));
  m.row_count = rows;
  return m;
}

}  // namespace standard_data

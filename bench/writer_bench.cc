// Writing a few-column batch into a memory buffer, in both postures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace {

// Owns every buffer the morsel's vectors point into. Each inner vector keeps its heap buffer when
// the outer one grows, so the data and selection pointers already handed out stay valid.
struct Batch {
  CxxMorsel morsel;
  std::vector<std::vector<uint32_t>> selections;
  std::vector<std::vector<uint8_t>> values;
  std::vector<ZarnelBlock> blocks;
};

// int64 ids, a low-cardinality int32, a float64 and a string column.
std::unique_ptr<Batch> make_batch(uint32_t rows) {
  auto b = std::make_unique<Batch>();
  // Each column gets its own selection 0..rows-1, pushed into the batch so it lives as long as the
  // morsel.
  auto identity = [&]() -> const uint32_t* {
    b->selections.emplace_back(rows);
    for (uint32_t i = 0; i < rows; ++i) b->selections.back()[i] = i;
    return b->selections.back().data();
  };
  auto add = [&](const std::string& name, ZarnelType type, const void* data) {
    ZarnelVector v;
    v.data = data;
    v.selection = identity();
    v.data_length = rows;
    v.length = rows;
    v.type = type;
    // These flags match the identity selection just built.
    v.flags = SEL_IDENTITY | SEL_PERMUTATION;
    b->morsel.columns.push_back(CxxColumn{v, nullptr});
    b->morsel.names.push_back(name);
  };
  b->values.emplace_back(size_t{rows} * 8);
  for (uint32_t i = 0; i < rows; ++i) {
    const int64_t id = 1000000 + i;
    std::memcpy(b->values.back().data() + 8 * size_t{i}, &id, 8);
  }
  add("id", INT64, b->values.back().data());
  b->values.emplace_back(size_t{rows} * 4);
  for (uint32_t i = 0; i < rows; ++i) {
    // The product wraps modulo 2^32 before the remainder, giving kinds 0-96; row 1 gives
    // 2654435761 % 97 = 12.
    const int32_t k = static_cast<int32_t>(i * 2654435761u % 97);
    std::memcpy(b->values.back().data() + 4 * size_t{i}, &k, 4);
  }
  add("kind", INT32, b->values.back().data());
  b->values.emplace_back(size_t{rows} * 8);
  for (uint32_t i = 0; i < rows; ++i) {
    const double x = i * 0.25;
    std::memcpy(b->values.back().data() + 8 * size_t{i}, &x, 8);
  }
  add("x", FLOAT64, b->values.back().data());
  // Strings: short codes, every fourth one long.
  uint64_t arena = 0;
  // There are twenty arena bytes for each row divisible by four: 65,536 rows give 16,384 long
  // strings and 327,680 bytes.
  for (uint32_t i = 0; i < rows; i += 4) arena += 20;
  const uint64_t bytes = string_data_block_size(rows, arena);
  auto* base = static_cast<uint8_t*>(zarnel_traced_malloc(bytes));
  std::memset(base, 0, bytes);
  auto* block = reinterpret_cast<StringData*>(base);
  block->slots = reinterpret_cast<StringSlot*>(base + kStringDataHeader);
  // The arena follows the header and 16 bytes per slot.
  block->arena = base + kStringDataHeader + 16 * size_t{rows};
  block->slot_count = rows;
  block->arena_used = block->arena_length = arena;
  block->type = VARCHAR;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    StringSlot& slot = block->slots[i];
    // On long rows, "customer-" plus an 11-digit number is exactly 20 bytes and goes into the
    // arena at offset. Lane 0 holds the length, lane 1 is built from its first four letters, lane
    // 2 copies bytes 4-7, and lane 3 holds the offset.
    if (i % 4 == 0) {
      char text[21];
      std::snprintf(text, sizeof text, "customer-%011u", i % 5000);
      std::memcpy(block->arena + offset, text, 20);
      slot.lane[0] = 20;
      slot.lane[1] = (uint32_t{'c'} << 24) | (uint32_t{'u'} << 16) | (uint32_t{'s'} << 8) | 't';
      std::memcpy(&slot.lane[2], text + 4, 4);
      slot.lane[3] = offset;
      offset += 20;
    } else {
      char text[13];
      // Short rows fit inline: row 301 gives "c1", so n = 2.
      const int n = std::snprintf(text, sizeof text, "c%u", i % 300);
      slot.lane[0] = static_cast<uint32_t>(n);
      std::memcpy(slot.inline_bytes(), text, static_cast<size_t>(n));
    }
  }
  b->blocks.emplace_back(base);
  add("name", VARCHAR, base);
  b->morsel.row_count = rows;
  return b;
}

void BM_WriteMorsel(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  tovik::WriteOptions options;
  options.read_acceleration = state.range(1) != 0;
  options.codec = static_cast<tovik::Codec>(state.range(2));
  // A level is set only when the codec is zstd.
  options.zstd_level = options.codec == tovik::Codec::kZstd ? 1 : 0;
  // The batch is built once outside the timed loop, so only write_morsel is measured, and out is
  // reused across iterations.
  auto batch = make_batch(rows);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    tovik::Status st = tovik::write_morsel(batch->morsel, options, &out);
    if (!st.ok()) state.SkipWithError(st.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
  // This is out's size after the last iteration, to compare postures.
  state.counters["file_bytes"] = static_cast<double>(out.size());
}

// rows, read acceleration, codec (0 none, 1 zstd level 1, 2 LZ4)
BENCHMARK(BM_WriteMorsel)
    ->ArgNames({"rows", "accel", "codec"})
    ->Args({65536, 0, 0})
    ->Args({65536, 0, 2})
    ->Args({65536, 0, 1})
    ->Args({65536, 1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

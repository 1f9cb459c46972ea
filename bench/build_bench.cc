// Column building from checked sections: the reader's hot path once the
// bytes are in memory (checksum, decode into the final buffer, shape checks).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/build.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/string_block.h"

namespace {

using namespace tovik;
using namespace tovik::chunk;

// PLAIN sections laid back to back, one resolver over them, one chunk node.
struct Chunk {
  // Sections are laid out back to back in bytes, and entries holds one descriptor per section at
  // that section's offset.
  std::vector<uint8_t> bytes;
  std::vector<SectionEntry> entries;
  ByteSource source;
  std::unique_ptr<SectionResolver> resolver;
  ChunkNode node;

  // Each section is recorded as PLAIN: its stored, encoded and plain sizes are equal, its offset
  // is the buffer size before the append, and its checksum covers exactly the appended bytes.
  void add(uint16_t kind, const void* data, size_t size) {
    SectionEntry e;
    e.kind = kind;
    e.offset = bytes.size();
    e.stored = e.encoded = e.plain = size;
    e.checksum = checksum_xxh3_64(data, size);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    entries.push_back(e);
  }
  // seal must follow the last add. ByteSource and the resolver take bytes.data() and a pointer to
  // entries, and a later insert could move both. required_count is set to the number of sections
  // added.
  void seal() {
    source = ByteSource({{0, bytes.size(), bytes.data()}});
    resolver = std::make_unique<SectionResolver>(&source, &entries, Extent{0, bytes.size()}, Extent{0, 0},
                                                 "column 'c''s extent", 3);
    node.name = "c";
    node.head.required_count = static_cast<uint32_t>(entries.size());
    node.resolver = resolver.get();
  }
};

void BM_BuildInt64Stored(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  Chunk c;
  std::vector<int64_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 7);
  std::vector<uint32_t> codes(rows);
  // 31 and 1000 share no factor, so the first 1000 codes visit every dictionary entry once. For
  // example, row 33 gives 1023 % 1000 = 23.
  for (uint32_t i = 0; i < rows; ++i) codes[i] = (i * 31) % 1000;
  c.add(1, values.data(), values.size() * 8);
  c.add(2, codes.data(), codes.size() * 4);
  c.node.head.type = INT64;
  c.node.head.selection_kind = 2;
  c.node.head.length = rows;
  c.node.head.data_length = 1000;
  // Every head field is set before seal, so the node is complete when the resolver is attached.
  c.seal();
  for (auto _ : state) {
    // out is constructed inside the loop, so its destruction at the end of each iteration is timed
    // too.
    CxxColumn out;
    benchmark::DoNotOptimize(build_column(c.node, false, &out));
  }
  // Only the code bytes, rows * 4, are counted; the 8000 bytes of values are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows * 4);
}
BENCHMARK(BM_BuildInt64Stored)->Arg(1 << 12)->Arg(1 << 20);

void BM_BuildStrings(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  // Arg 1 passes the length_only flag to build_column.
  const bool length_only = state.range(1) != 0;
  std::vector<uint32_t> lanes[4];
  std::vector<uint8_t> arena;
  for (uint32_t i = 0; i < rows; ++i) {
    // Every third row (i % 3 == 0) gets a string longer than 12 bytes. The other rows hold decimal
    // numbers of at most 7 digits, 1048575 being the largest.
    const std::string s = i % 3 == 0 ? "a string longer than twelve, " + std::to_string(i) : std::to_string(i);
    // Word 0 of a slot holds the length. A short string's bytes fill words 1 to 3, 12 bytes in
    // all; a long string stores its arena offset in word 3 and leaves words 1 and 2 zero.
    uint32_t slot[4] = {static_cast<uint32_t>(s.size()), 0, 0, 0};
    if (s.size() <= 12) {
      std::memcpy(&slot[1], s.data(), s.size());
    } else {
      slot[3] = static_cast<uint32_t>(arena.size());
      arena.insert(arena.end(), s.begin(), s.end());
    }
    // The slots are split into four lanes, so lane k holds word k of every slot in row order.
    for (int k = 0; k < 4; ++k) lanes[k].push_back(slot[k]);
  }
  Chunk c;
  // The four lane sections get kinds 6 to 9, in lane order, and the arena is added last as kind 5.
  for (int k = 0; k < 4; ++k) c.add(static_cast<uint16_t>(6 + k), lanes[k].data(), lanes[k].size() * 4);
  c.add(5, arena.data(), arena.size());
  c.node.head.type = VARCHAR;
  c.node.head.selection_kind = 1;
  c.node.head.length = c.node.head.data_length = rows;
  c.node.head.slot_count = rows;
  // arena_used equals the arena's full size, since every long string was appended to it.
  c.node.head.arena_used = arena.size();
  c.seal();
  for (auto _ : state) {
    CxxColumn out;
    benchmark::DoNotOptimize(build_column(c.node, length_only, &out));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}
BENCHMARK(BM_BuildStrings)->Args({1 << 16, 0})->Args({1 << 16, 1})->Args({1 << 20, 0})->Args({1 << 20, 1});

void BM_AssembleSlots(benchmark::State& state) {
  const uint64_t count = 1 << 16;
  std::vector<uint32_t> planes[4];
  // Every lane word is 17, so both paths assemble the same input and only their speed differs.
  for (auto& p : planes) p.assign(count, 17);
  const uint32_t* const lanes[4] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
  std::vector<StringSlot> out(count);
  // Arg 0 chooses between assemble_string_slots and assemble_string_slots_scalar over the same
  // lanes.
  const bool simd = state.range(0) != 0;
  for (auto _ : state) {
    if (simd) {
      assemble_string_slots(lanes, count, true, out.data());
    } else {
      assemble_string_slots_scalar(lanes, count, true, out.data());
    }
    benchmark::ClobberMemory();
  }
  // Each iteration counts 65,536 items, one per slot.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_AssembleSlots)->Arg(0)->Arg(1);

}  // namespace

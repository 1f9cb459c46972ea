/*
 * Builds a StringData block from strings in two passes. The first pass sums the bytes of the long
 * values (those over kInlineMax) to size the arena, and gives up on any value or total past 32
 * bits. The second pass allocates and zeroes one block, lays out the header, the slots and then
 * the arena, and copies each long value's bytes into the arena in value order. The vector overload
 * only makes views and delegates.
 */
#include "zarnel/string_builder.h"

#include <cstdint>
#include <cstring>
#include <limits>

ZarnelBlock string_data_from(std::span<const std::string_view> values, ZarnelType type, bool elide_payloads) {
  constexpr uint64_t kMaxArena = std::numeric_limits<uint32_t>::max();
  uint64_t arena_bytes = 0;
  for (std::string_view s : values) {
    if (s.size() > kMaxArena) return nullptr;
    // Elided payloads keep no bytes, so they add nothing to the arena.
    if (s.size() > StringSlot::kInlineMax && !elide_payloads) arena_bytes += s.size();
    if (arena_bytes > kMaxArena) return nullptr;
  }
  const uint64_t size = string_data_block_size(values.size(), arena_bytes);
  // string_data_block_size returns 0 when its sum overflows; the second test covers hosts whose
  // size_t is narrower than 64 bits.
  if (size == 0 || size > std::numeric_limits<size_t>::max()) return nullptr;
  ZarnelBlock block(zarnel_traced_malloc(static_cast<size_t>(size)));
  if (block == nullptr) return nullptr;
  // Zeroing leaves every header field not set below at zero, and also the single slot kept for an
  // empty list.
  std::memset(block.get(), 0, static_cast<size_t>(size));

  auto* base = static_cast<uint8_t*>(block.get());
  auto* header = static_cast<StringData*>(block.get());
  header->slots = reinterpret_cast<StringSlot*>(base + kStringDataHeader);
  // One slot of room when there are no values, the same count string_data_block_size reserves, so
  // the arena address agrees with the size.
  const size_t slot_room = values.empty() ? 1 : values.size();
  header->arena = arena_bytes == 0 ? nullptr : base + kStringDataHeader + sizeof(StringSlot) * slot_room;
  header->slot_count = values.size();
  header->arena_used = arena_bytes;
  header->arena_length = arena_bytes;
  header->payloads_elided = elide_payloads ? 1 : 0;
  header->type = type;

  // This cannot wrap, because arena_bytes was capped at 2^32 - 1 above. For example, {"p", 300
  // bytes, 12 bytes, 40 bytes} gives offsets 0 and 300 to the two long values, for an arena of
  // 340.
  uint32_t offset = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values[i].data());
    const auto length = static_cast<uint32_t>(values[i].size());
    header->slots[i] = make_string_slot(bytes, length, elide_payloads ? StringSlot::kElidedOffset : offset);
    if (length > StringSlot::kInlineMax && !elide_payloads) {
      std::memcpy(header->arena + offset, bytes, length);
      offset += length;
    }
  }
  return block;
}

ZarnelBlock string_data_from(const std::vector<std::string>& values, ZarnelType type, bool elide_payloads) {
  const std::vector<std::string_view> views(values.begin(), values.end());
  return string_data_from(std::span<const std::string_view>(views), type, elide_payloads);
}

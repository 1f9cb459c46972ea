// The in-memory currency of the compute library, the format library and the
// Python module: ZarnelVector views, the owners of their buffers, string
// blocks, columns and batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/export.h"

// Physical type of a vector and the row index of the kernel table. Values
// not listed are unassigned; values above 107 are invalid everywhere.
enum ZarnelType : uint32_t {
  INT8 = 1,
  INT16 = 2,
  INT32 = 3,
  INT64 = 4,
  INT64_T5 = 5,
  FLOAT32 = 20,
  FLOAT64 = 21,
  INT32_T30 = 30,
  INT64_T40 = 40,
  INT32_T41 = 41,
  INT64_T42 = 42,
  INTERVAL = 43,
  BOOL = 50,
  VARCHAR = 60,
  STRING_T63 = 63,
  VARBINARY = 64,
  STRING_T65 = 65,
  ARRAY = 80,
  NULL_T101 = 101,
  FIXED2N_T102 = 102,
  INT128_T103 = 103,
  UINT8 = 104,
  UINT16 = 105,
  UINT32 = 106,
  UINT64 = 107,
};

inline constexpr uint32_t kMaxZarnelType = 107;

// ZarnelVector.flags
inline constexpr uint8_t SEL_IDENTITY = 1u << 0;
inline constexpr uint8_t SEL_PERMUTATION = 1u << 1;
// Bits 2 and 3 together: the physical values are sorted and distinct over the
// valid rows, so the first is the minimum and the last the maximum. Producers
// set both or neither.
inline constexpr uint8_t ORDERED_VALUES = (1u << 2) | (1u << 3);
// Bits 4 and 5 are carried by statistics and ordering, never interpreted.
inline constexpr uint8_t CARRIED_BIT4 = 1u << 4;
inline constexpr uint8_t CARRIED_BIT5 = 1u << 5;
inline constexpr uint8_t CARRIED_BITS = CARRIED_BIT4 | CARRIED_BIT5;

inline constexpr bool is_string_type(uint32_t t) {
  return t == VARCHAR || t == STRING_T63 || t == VARBINARY || t == STRING_T65;
}

// True for the types that need an interned LogicalType descriptor.
inline constexpr bool needs_logical_type(uint32_t t) {
  return t == INT64_T5 || t == INT64_T40 || t == INT32_T41 || t == INT64_T42 || t == FIXED2N_T102 || t == INT128_T103;
}

// True for the 25 assigned type values.
ZARNEL_CXX_EXPORT bool is_assigned_type(uint32_t t);

// Bytes per physical value of the fixed-width types; 0 for every other type,
// including values outside 1..107.
ZARNEL_CXX_EXPORT uint32_t fixed_item_width(uint32_t type);

// A non-owning view of one column.
struct ZarnelVector {
  const void* data = nullptr;           // values; a StringData* for strings; null for NULL_T101
  const uint32_t* selection = nullptr;  // `length` entries, each below data_length; never null
  uint32_t data_length = 0;             // physical values
  uint32_t length = 0;                  // logical rows
  const uint8_t* validity = nullptr;    // 1 bit per row, LSB first, 1 = valid; null = all valid
  ZarnelType type = static_cast<ZarnelType>(0);
  uint8_t flags = 0;
};

// 16 bytes, four 32-bit lanes. Lane 0 is the byte length. Up to 12 bytes lie
// inline in lanes 1..3, zero past the length. A longer string keeps its first
// four bytes big-endian in lane 1 (so lanes compare like bytes), a lane that
// is carried unchanged in lane 2 and its arena offset in lane 3 (0xFFFFFFFF
// when payloads are elided).
struct StringSlot {
  uint32_t lane[4];

  static constexpr uint32_t kInlineMax = 12;
  static constexpr uint32_t kElidedOffset = 0xFFFFFFFFu;

  uint32_t length() const { return lane[0]; }
  bool is_inline() const { return lane[0] <= kInlineMax; }
  const uint8_t* inline_bytes() const { return reinterpret_cast<const uint8_t*>(&lane[1]); }
  uint8_t* inline_bytes() { return reinterpret_cast<uint8_t*>(&lane[1]); }
  uint32_t prefix() const { return lane[1]; }
  uint32_t offset() const { return lane[3]; }
  // The payload: inline bytes, or arena + offset for a long slot.
  const uint8_t* payload(const uint8_t* arena) const { return is_inline() ? inline_bytes() : arena + lane[3]; }
};
static_assert(sizeof(StringSlot) == 16);

// One traced block: this header, slot_count slots, then the arena. A block of
// zero slots still reserves one zeroed slot.
struct StringData {
  StringSlot* slots;  // directly after the header
  uint8_t* arena;     // directly after the slots; null when arena_used is 0
  uint64_t slot_count;
  uint64_t arena_used;
  uint64_t arena_length;    // equal to arena_used in every producer
  const uint8_t* validity;  // the view's bitmap, or null
  uint8_t reserved;         // always 0
  uint8_t payloads_elided;  // 1: long slots carry only length and prefix
  uint8_t pad[2];
  ZarnelType type;
};
static_assert(sizeof(StringData) == 56);
static_assert(offsetof(StringData, slots) == 0);
static_assert(offsetof(StringData, arena) == 8);
static_assert(offsetof(StringData, slot_count) == 16);
static_assert(offsetof(StringData, arena_used) == 24);
static_assert(offsetof(StringData, arena_length) == 32);
static_assert(offsetof(StringData, validity) == 40);
static_assert(offsetof(StringData, reserved) == 48);
static_assert(offsetof(StringData, payloads_elided) == 49);
static_assert(offsetof(StringData, type) == 52);

inline constexpr size_t kStringDataHeader = sizeof(StringData);

// Bytes of a block with `slots` slots and `arena` arena bytes, or 0 when the
// size does not fit 64 bits. A block of zero slots reserves one slot.
ZARNEL_CXX_EXPORT uint64_t string_data_block_size(uint64_t slots, uint64_t arena);

// Interned descriptor: equal descriptors share one process-wide address.
struct LogicalType {
  uint8_t kind;
  uint8_t unit;
  int16_t offset_minutes;
  uint8_t precision;
  uint8_t scale;
  uint8_t reserved[2];
  uint32_t dimension;  // row width of FIXED2N_T102 is 2 * dimension bytes
};
static_assert(sizeof(LogicalType) == 12);
static_assert(offsetof(LogicalType, dimension) == 8);

// Owner of one column's buffers. Members are declared so that destruction
// runs keep_alive, spare1, child, spare0, selection, validity, values.
struct VectorOwner {
  ZarnelVector vector{};
  ZarnelBlock values;
  ZarnelBytes validity;
  ZarnelBlock selection;
  ZarnelBlock spare0;
  const LogicalType* logical = nullptr;  // interned; never released
  std::unique_ptr<VectorOwner> child;    // ARRAY element column
  ZarnelBlock spare1;
  std::shared_ptr<void> keep_alive;
};

struct CxxColumn {
  ZarnelVector vector{};
  std::shared_ptr<VectorOwner> owner;
};

struct CxxMorsel {
  std::vector<CxxColumn> columns;
  std::vector<std::string> names;  // parallel to columns
  // The rows of a batch without columns only. A batch with columns holds its
  // rows in each column's vector.length: the reader leaves row_count 0 on
  // every batch it returns with columns, and the writer does not read it.
  uint32_t row_count = 0;
};

// The slot of a string of `length` bytes: inline up to 12 bytes (zero past
// the length), else the big-endian first four bytes and `arena_offset`
// (kElidedOffset when the payload is not stored).
ZARNEL_CXX_EXPORT StringSlot make_string_slot(const uint8_t* bytes, uint32_t length, uint32_t arena_offset);

// True when every long slot (length above kInlineMax) of the `count` at
// `slots` keeps its payload inside the first arena_used bytes of the arena:
// offset + length, summed in 64 bits, at most arena_used. Inline slots are
// not looked at. An elided offset is taken as any other, so it lies inside
// only an arena past 4 GiB.
ZARNEL_CXX_EXPORT bool long_slots_within_arena(const StringSlot* slots, uint64_t count, uint64_t arena_used);

// The order of strings: unsigned bytes, lexicographic, a proper prefix first.
// Only the sign of the result is meaningful. Payloads of long slots must be
// present in their arenas.
ZARNEL_CXX_EXPORT int str_slot_compare(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b,
                                       const uint8_t* arena_b);

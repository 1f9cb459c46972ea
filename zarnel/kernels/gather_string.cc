#include "zarnel/kernels/gather_string.h"

#include "zarnel/xxh3.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/string_order.h"
#include "zarnel/tables.h"

namespace zarnel {
namespace {

constexpr uint64_t kMaxArena = 0xFFFFFFFFu;
constexpr uint32_t kElided = StringSlot::kElidedOffset;

const StringData& string_data(const ZarnelVector& v) { return *static_cast<const StringData*>(v.data); }

// A long slot whose payload is not in the arena: a length-only read marks the
// slot, or the whole block.
bool is_elided(const StringData& in, const StringSlot& s) { return in.payloads_elided != 0 || s.lane[3] == kElided; }

void check_arena(uint64_t total, const char* kernel) {
  if (total > kMaxArena) throw std::overflow_error(std::string(kernel) + ": arena exceeds 4 GB");
}

// A fresh result block: header and slot area zeroed, the arena left for the
// payload copies. A caller that writes every slot itself, a null row's zero
// slot included, may leave the slot area to it. The validity pointer is set
// by finish().
struct Block {
  ZarnelBytes bytes;
  StringData* header = nullptr;
  StringSlot* slots = nullptr;
  uint8_t* arena = nullptr;

  Block(uint64_t slot_count, uint64_t arena_bytes, bool zero_slots = true) {
    const uint64_t head = string_data_block_size(slot_count, 0);
    bytes = alloc_buffer(head + arena_bytes);
    std::memset(bytes.get(), 0, zero_slots || slot_count == 0 ? head : kStringDataHeader);
    header = reinterpret_cast<StringData*>(bytes.get());
    slots = reinterpret_cast<StringSlot*>(bytes.get() + kStringDataHeader);
    arena = arena_bytes == 0 ? nullptr : bytes.get() + head;
    header->slots = slots;
    header->arena = arena;
    header->slot_count = slot_count;
    header->arena_used = arena_bytes;
    header->arena_length = arena_bytes;
    header->type = VARCHAR;
  }

  ZarnelBytes finish(const ZarnelBytes& validity, bool elided) {
    header->validity = validity.get();
    header->payloads_elided = elided ? 1 : 0;
    return std::move(bytes);
  }
};

// Per physical value met by a non-elided long row, its offset in the new
// arena. FlatOffsets keeps one word per physical value, the offset plus one
// so that 0 marks a value not met yet (an offset is below 0xFFFFFFFF, a
// payload being at least 13 bytes long); MapOffsets keeps only the values
// met, for takes that touch few of them.
class FlatOffsets {
 public:
  explicit FlatOffsets(uint32_t data_length) : slot_(data_length, 0) {}
  // Records `offset` for p unless p was met before; true when it was new.
  bool insert(uint32_t p, uint32_t offset) {
    if (slot_[p] != 0) return false;
    slot_[p] = offset + 1;
    return true;
  }
  uint32_t at(uint32_t p) const { return slot_[p] - 1; }
  void prefetch(uint32_t p) const { __builtin_prefetch(&slot_[p]); }

 private:
  std::vector<uint32_t> slot_;
};

class MapOffsets {
 public:
  explicit MapOffsets(uint32_t rows) { map_.reserve(rows); }
  bool insert(uint32_t p, uint32_t offset) { return map_.emplace(p, offset).second; }
  uint32_t at(uint32_t p) const { return map_.find(p)->second; }
  void prefetch(uint32_t) const {}

 private:
  std::unordered_map<uint32_t, uint32_t> map_;
};

// Rows are looked up this many rows ahead of their turn, so that the random
// reads of slots, offsets and payloads overlap instead of waiting in turn.
constexpr uint32_t kAhead = 16;

// Copies a payload whose source and destination have at least 16 (or 32)
// readable and writable bytes as one or two fixed 16-byte moves; the bytes
// written past the payload lie in the part of the arena that the next
// payloads fill.
inline void copy_payload(uint8_t* to, uint64_t to_room, const uint8_t* from, uint64_t from_room, uint32_t length) {
  const uint64_t room = to_room < from_room ? to_room : from_room;
  if (length <= 16 && room >= 16) {
    std::memcpy(to, from, 16);
  } else if (length <= 32 && room >= 32) {
    std::memcpy(to, from, 32);
  } else {
    std::memcpy(to, from, length);
  }
}

// The dense gather of str_take and of the merging slice: row i of the result
// is logical row row_at(i) of v. Each referenced long payload is stored once,
// in first-use order; a null row is an all-zero slot.
template <class Offsets, class RowAt>
KernelResult gather_dense(const char* kernel, const ZarnelVector& v, uint32_t n, Offsets& store, RowAt row_at) {
  const StringData& in = string_data(v);
  const StringSlot* in_slots = in.slots;
  const uint8_t* in_arena = in.arena;
  const bool all_elided = in.payloads_elided != 0;
  const uint32_t* sel = v.selection;
  const uint8_t* in_valid = v.validity;
  // The physical value of every row, resolved once for both passes (a null
  // row's entry names a stored value too).
  std::unique_ptr<uint32_t[]> phys(new uint32_t[n == 0 ? 1 : n]);
  const uint32_t lead = n < kAhead ? n : kAhead;
  for (uint32_t i = 0; i < lead; ++i) phys[i] = sel[row_at(i)];
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const uint32_t q = sel[row_at(i + kAhead)];
      phys[i + kAhead] = q;
      __builtin_prefetch(&in_slots[q]);
      store.prefetch(q);
    }
    if (i + 2 * kAhead < n) __builtin_prefetch(&sel[row_at(i + 2 * kAhead)]);
    if (in_valid != nullptr && !bit_at(in_valid, row_at(i))) continue;
    const uint32_t p = phys[i];
    const StringSlot& s = in_slots[p];
    // An elided slot keeps its marker offset and adds nothing to the arena.
    if (s.is_inline() || all_elided || s.lane[3] == kElided) continue;
    if (store.insert(p, static_cast<uint32_t>(total))) total += s.length();
  }
  check_arena(total, kernel);
  Block block(n, total, false);
  ZarnelBytes validity;
  if (in_valid != nullptr && n > 0) validity = bitmap_alloc_zeroed(n);
  uint8_t* out_valid = validity.get();
  StringSlot* out = block.slots;
  const uint64_t in_room = in.arena_used;
  bool elided = false;
  // The rows meet the values in the sizing pass's order, and offsets grow
  // with first use (every payload is at least 13 bytes): a value's offset
  // equals the bytes copied so far exactly at its first use, and only then
  // is its payload copied.
  uint64_t copied = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      __builtin_prefetch(&in_slots[phys[i + kAhead]]);
      store.prefetch(phys[i + kAhead]);
    }
    if (i + kAhead / 2 < n && in_arena != nullptr && !all_elided) {
      const StringSlot& t = in_slots[phys[i + kAhead / 2]];
      if (!t.is_inline() && t.lane[3] < in_room) __builtin_prefetch(in_arena + t.lane[3]);
    }
    if (in_valid != nullptr && !bit_at(in_valid, row_at(i))) {
      out[i] = StringSlot{};
      continue;
    }
    if (out_valid != nullptr) out_valid[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    const uint32_t p = phys[i];
    StringSlot s = in_slots[p];
    if (!s.is_inline()) {
      if (all_elided || s.lane[3] == kElided) {
        s.lane[3] = kElided;
        elided = true;
      } else {
        const uint32_t at = store.at(p);
        if (at == copied) {
          copy_payload(block.arena + at, total - at, in_arena + s.offset(), in_room - s.offset(), s.length());
          copied += s.length();
        }
        s.lane[3] = at;
      }
    }
    out[i] = s;
  }
  validity = drop_if_all_valid(std::move(validity), n);
  ZarnelBytes values = block.finish(validity, elided);
  return dense_result(std::move(values), std::move(validity), n, VARCHAR);
}

// The store of a dense gather: flat when the rows number at least 1/32 of
// the physical values, a map sized for the rows otherwise.
template <class RowAt>
KernelResult gather_dense(const char* kernel, const ZarnelVector& v, uint32_t n, RowAt row_at) {
  if (n > 0 && 32 * uint64_t{n} >= v.data_length) {
    FlatOffsets store(v.data_length);
    return gather_dense(kernel, v, n, store, row_at);
  }
  MapOffsets store(n);
  return gather_dense(kernel, v, n, store, row_at);
}

// The block of a dictionary-keeping result: the input's slots and arena, as
// two block copies. The offsets stay valid, so no arena limit applies.
Block copy_dictionary(const ZarnelVector& v, bool& elided) {
  const StringData& in = string_data(v);
  const uint32_t d = v.data_length;
  const uint64_t arena_bytes = in.arena_used;
  Block block(d, arena_bytes);
  std::memcpy(block.slots, in.slots, uint64_t{d == 0 ? 1u : d} * sizeof(StringSlot));
  if (arena_bytes > 0) std::memcpy(block.arena, in.arena, arena_bytes);
  elided = false;
  for (uint32_t j = 0; j < d; ++j) {
    const StringSlot& s = block.slots[j];
    if (!s.is_inline() && is_elided(in, s)) {
      block.slots[j].lane[3] = kElided;
      elided = true;
    }
  }
  return block;
}

ZarnelBytes alloc_codes(uint32_t n) { return alloc_buffer(uint64_t{n == 0 ? 1u : n} * sizeof(uint32_t)); }

// Codes and validity of a dictionary-keeping take or slice over the rows
// row_at(0 .. n). A null row's code is 0 when `zero_null_codes`, else its
// selection entry.
template <class RowAt>
KernelResult keep_dictionary(const ZarnelVector& v, uint32_t n, bool zero_null_codes, RowAt row_at) {
  bool elided = false;
  Block block = copy_dictionary(v, elided);
  ZarnelBytes codes = alloc_codes(n);
  uint32_t* c = reinterpret_cast<uint32_t*>(codes.get());
  const uint32_t* sel = v.selection;
  const uint8_t* in_valid = v.validity;
  ZarnelBytes validity;
  if (in_valid == nullptr || n == 0) {
    for (uint32_t i = 0; i < n; ++i) c[i] = sel[row_at(i)];
  } else {
    validity = bitmap_alloc_zeroed(n);
    uint8_t* out_valid = validity.get();
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t r = row_at(i);
      const bool valid = bit_at(in_valid, r);
      c[i] = valid || !zero_null_codes ? sel[r] : 0;
      out_valid[i / 8] |= static_cast<uint8_t>(uint32_t{valid} << (i % 8));
    }
    validity = drop_if_all_valid(std::move(validity), n);
  }
  ZarnelBytes values = block.finish(validity, elided);
  return owned_selection_result(std::move(values), std::move(validity), std::move(codes), v.data_length, n, VARCHAR, 0);
}

KernelResult slice_in_row_order(const ZarnelVector& v, uint32_t start, uint32_t count) {
  const StringData& in = string_data(v);
  const uint8_t* in_valid = v.validity;
  const StringSlot* src = in.slots + start;
  uint64_t total = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const StringSlot& s = src[j];
    if (s.is_inline() || is_elided(in, s)) continue;
    if (in_valid != nullptr && !bit_at(in_valid, uint64_t{start} + j)) continue;
    total += s.length();
  }
  check_arena(total, "str_slice(dense)");
  Block block(count, total);
  ZarnelBytes validity;
  if (in_valid != nullptr && count > 0) validity = bitmap_alloc_zeroed(count);
  uint8_t* out_valid = validity.get();
  uint64_t used = 0;
  bool elided = false;
  for (uint32_t j = 0; j < count; ++j) {
    if (in_valid != nullptr && !bit_at(in_valid, uint64_t{start} + j)) continue;
    if (out_valid != nullptr) out_valid[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    StringSlot s = src[j];
    if (!s.is_inline()) {
      if (is_elided(in, s)) {
        s.lane[3] = kElided;
        elided = true;
      } else {
        std::memcpy(block.arena + used, in.arena + s.offset(), s.length());
        s.lane[3] = static_cast<uint32_t>(used);
        used += s.length();
      }
    }
    block.slots[j] = s;
  }
  validity = drop_if_all_valid(std::move(validity), count);
  ZarnelBytes values = block.finish(validity, elided);
  return dense_result(std::move(values), std::move(validity), count, VARCHAR);
}

}  // namespace

KernelResult str_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  check_row_count("str_take", v.length);
  check_row_count("str_take", n);
  const auto row_at = [rows](uint32_t i) { return rows[i]; };
  if (n >= v.data_length) return keep_dictionary(v, n, true, row_at);
  return gather_dense("str_take", v, n, row_at);
}

KernelResult str_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  check_row_count("str_slice", v.length);
  check_row_count("str_slice", count);
  if (v.data_length == v.length && (v.flags & SEL_IDENTITY) != 0) return slice_in_row_order(v, start, count);
  const auto row_at = [start](uint32_t j) { return start + j; };
  if (count < v.data_length) return gather_dense("str_slice", v, count, row_at);
  return keep_dictionary(v, count, false, row_at);
}

KernelResult str_materialize(const ZarnelVector& v) {
  check_row_count("str_materialize", v.length);
  const StringData& in = string_data(v);
  const uint32_t d = v.data_length;
  const uint32_t n = v.length;
  std::vector<uint32_t> offset(d, 0);
  uint64_t total = 0;
  bool elided = false;
  for (uint32_t p = 0; p < d; ++p) {
    const StringSlot& s = in.slots[p];
    if (s.is_inline()) continue;
    if (is_elided(in, s)) {
      offset[p] = kElided;
      elided = true;
    } else {
      offset[p] = static_cast<uint32_t>(total);
      total += s.length();
    }
  }
  check_arena(total, "str_materialize");
  Block block(n, total);
  for (uint32_t p = 0; p < d; ++p) {
    const StringSlot& s = in.slots[p];
    if (!s.is_inline() && offset[p] != kElided) {
      std::memcpy(block.arena + offset[p], in.arena + s.offset(), s.length());
    }
  }
  const uint32_t* sel = v.selection;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = sel[i];
    StringSlot s = in.slots[p];
    if (!s.is_inline()) s.lane[3] = offset[p];
    block.slots[i] = s;
  }
  ZarnelBytes validity;
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  ZarnelBytes values = block.finish(validity, elided);
  return dense_result(std::move(values), std::move(validity), n, VARCHAR);
}

namespace {

struct DedupEntry {
  uint64_t key;
  uint32_t code_plus_one;  // 0: empty
  uint32_t unused;
};
static_assert(sizeof(DedupEntry) == 16);

uint64_t value_key(const StringSlot& s, const uint8_t* arena) {
  if (s.is_inline()) {
    const uint64_t lo = load_value<uint64_t>(&s, 0);
    const uint64_t hi = load_value<uint64_t>(&s, 1);
    return lo + hi * 0x9E3779B97F4A7C15ull;
  }
  return XXH3_64bits(arena + s.offset(), s.length());
}

uint64_t home_of(uint64_t k, uint64_t capacity) {
  uint64_t x = k ^ (k >> 33);
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 29;
  return x & (capacity - 1);
}

bool same_value(const StringSlot& a, const StringSlot& b, const uint8_t* arena) {
  if (load_value<uint64_t>(&a, 0) != load_value<uint64_t>(&b, 0)) return false;
  if (a.is_inline()) return load_value<uint64_t>(&a, 1) == load_value<uint64_t>(&b, 1);
  return std::memcmp(arena + a.offset(), arena + b.offset(), a.length()) == 0;
}

// The open-addressing table of value keys: linear probing, at most half full.
class DedupTable {
 public:
  explicit DedupTable(uint32_t n) {
    const uint64_t want = 2 * uint64_t{n < 512 ? n : 512u};
    capacity_ = 64;
    while (capacity_ < want) capacity_ *= 2;
    table_ = alloc_table(capacity_);
  }

  // Makes room for one more value before a probe: doubles the table when
  // `distinct` + 1 values would pass half of it.
  void reserve_one(uint32_t distinct) {
    if (uint64_t{distinct} + 1 <= capacity_ / 2) return;
    if (capacity_ > (uint64_t{1} << 30)) {
      throw std::overflow_error("str_dictionary_encode: dedup table exceeds 2^31 entries");
    }
    const uint64_t bigger = capacity_ * 2;
    ZarnelBytes grown = alloc_table(bigger);
    auto* to = reinterpret_cast<DedupEntry*>(grown.get());
    const DedupEntry* from = entries();
    for (uint64_t e = 0; e < capacity_; ++e) {
      if (from[e].code_plus_one == 0) continue;
      uint64_t h = home_of(from[e].key, bigger);
      while (to[h].code_plus_one != 0) h = (h + 1) & (bigger - 1);
      to[h] = from[e];
    }
    table_ = std::move(grown);
    capacity_ = bigger;
  }

  DedupEntry* entries() { return reinterpret_cast<DedupEntry*>(table_.get()); }
  uint64_t capacity() const { return capacity_; }

 private:
  static ZarnelBytes alloc_table(uint64_t capacity) {
    ZarnelBytes t = alloc_buffer(capacity * sizeof(DedupEntry));
    std::memset(t.get(), 0, capacity * sizeof(DedupEntry));
    return t;
  }

  uint64_t capacity_ = 0;
  ZarnelBytes table_;
};

}  // namespace

KernelResult str_dictionary_encode(const ZarnelVector& v) {
  check_row_count("str_dictionary_encode", v.length);
  const uint32_t n = v.length;
  if (n == 0) {
    Block block(0, 0);
    ZarnelBytes values = block.finish(ZarnelBytes(), false);
    return shared_selection_result(std::move(values), ZarnelBytes(), zarnel_identity_sel(0), 0, 0, VARCHAR, 0);
  }
  const StringData& in = string_data(v);
  const uint32_t* sel = v.selection;
  // Keys and comparisons read payloads: refuse before reading any.
  if (has_elided_payloads(v)) throw std::invalid_argument("str_dictionary_encode: string payloads are elided");

  const uint8_t* in_valid = v.validity;
  const uint8_t* arena = in.arena;
  DedupTable table(n);
  std::vector<uint32_t> first_use;
  std::vector<uint32_t> temp_codes(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    if (in_valid != nullptr && !bit_at(in_valid, i)) continue;
    const uint32_t p = sel[i];
    const StringSlot& s = in.slots[p];
    const uint64_t k = value_key(s, arena);
    const auto distinct = static_cast<uint32_t>(first_use.size());
    table.reserve_one(distinct);
    DedupEntry* e = table.entries();
    const uint64_t mask = table.capacity() - 1;
    for (uint64_t h = home_of(k, table.capacity());; h = (h + 1) & mask) {
      if (e[h].code_plus_one == 0) {
        e[h].key = k;
        e[h].code_plus_one = distinct + 1;
        first_use.push_back(p);
        temp_codes[i] = distinct;
        break;
      }
      if (e[h].key == k && same_value(s, in.slots[first_use[e[h].code_plus_one - 1]], arena)) {
        temp_codes[i] = e[h].code_plus_one - 1;
        break;
      }
    }
  }

  if (first_use.empty()) {
    // Every row null: one empty string under the zero selection.
    Block block(1, 0);
    ZarnelBytes validity = bitmap_copy(in_valid, n);
    ZarnelBytes values = block.finish(validity, false);
    return shared_selection_result(std::move(values), std::move(validity), zarnel_zero_sel(n), 1, n, VARCHAR, 0);
  }

  const auto distinct = static_cast<uint32_t>(first_use.size());
  std::vector<uint32_t> offset(distinct, 0);
  uint64_t total = 0;
  for (uint32_t j = 0; j < distinct; ++j) {
    const StringSlot& s = in.slots[first_use[j]];
    if (s.is_inline()) continue;
    offset[j] = static_cast<uint32_t>(total);
    total += s.length();
  }
  check_arena(total, "str_dictionary_encode");
  Block block(distinct, total);
  ZarnelBytes codes = alloc_codes(n);
  for (uint32_t j = 0; j < distinct; ++j) {
    StringSlot s = in.slots[first_use[j]];
    if (!s.is_inline()) {
      std::memcpy(block.arena + offset[j], arena + s.offset(), s.length());
      s.lane[3] = offset[j];
    }
    block.slots[j] = s;
  }
  std::memcpy(codes.get(), temp_codes.data(), uint64_t{n} * sizeof(uint32_t));
  ZarnelBytes validity;
  if (in_valid != nullptr) validity = bitmap_copy(in_valid, n);
  ZarnelBytes values = block.finish(validity, false);
  return owned_selection_result(std::move(values), std::move(validity), std::move(codes), distinct, n, VARCHAR, 0);
}

// Slots 15 to 18 of the four string types: one set of kernels for all.
void register_gather_string_kernels(KernelTable& table) {
  for (ZarnelType t : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    table[t].take = &str_take;
    table[t].slice = &str_slice;
    table[t].materialize = &str_materialize;
    table[t].dictionary_encode = &str_dictionary_encode;
  }
}

}  // namespace zarnel

/*
 * Dictionary-encodes fixed-width vectors: each distinct value among the valid rows gets a code in
 * first-seen order, and the result holds the distinct values plus one code per row. encode makes
 * two passes through an EncodeMap: find_or_insert collects the values and assigns codes, then find
 * looks each row's code up again to fill the code block. The key types choose the hash and whether
 * equal hashes alone prove equal values. INTERVAL is instead compacted: its valid rows are copied
 * densely and the validity is dropped. register_dictionary_encode_kernels installs these in slot
 * 18 of each type.
 */
#include "zarnel/kernels/dictionary_encode.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/tables.h"

namespace zarnel {
namespace {

// Keys of the dictionary map. For integers and floats the 64-bit hash is
// one-to-one on the values, so equal hashes mean equal keys and the map
// compares hashes only; INT128's hash folds 16 bytes into 8, so its entries
// are compared by value as well.
template <class C>
struct IntKey {
  static constexpr bool kHashIsKey = true;
  // Signed values are sign-extended and unsigned ones zero-extended to 64 bits, so every distinct
  // value of a width up to 64 bits maps to a distinct hash. For example, int8 -1 becomes all ones.
  static uint64_t hash(C x) {
    if constexpr (std::is_signed_v<C>) {
      return static_cast<uint64_t>(static_cast<int64_t>(x));
    } else {
      return static_cast<uint64_t>(x);
    }
  }
};

template <class C>
struct FloatKey {
  using Bits = std::conditional_t<sizeof(C) == 4, uint32_t, uint64_t>;
  static constexpr bool kHashIsKey = true;
  // Hashes the raw bit pattern, so 0.0 and -0.0 get different codes, and NaNs with identical bits
  // share one.
  static uint64_t hash(C x) { return static_cast<uint64_t>(std::bit_cast<Bits>(x)); }
};

struct Int128Key {
  static constexpr bool kHashIsKey = false;
  static uint64_t hash(__int128 x) {
    const auto u = static_cast<unsigned __int128>(x);
    const auto lo = static_cast<uint64_t>(u);
    const auto hi = static_cast<uint64_t>(u >> 64);
    // Folds the high half into the low, so distinct 128-bit values can share a hash; hence the
    // value is also compared on a hash match.
    return lo ^ (hi * 0x100000001b3ull);
  }
};

// The map from key to code together with the list of distinct values (an
// entry's index in the list is its code), both from the traced allocator and
// freed with the map. Open addressing with linear probing over a power of
// two of slots, kept at most half full; the slot of a hash is chosen by a
// multiplicative spread of it, so that keys that differ only in their high
// bits do not collide.
template <class C, class Key>
class EncodeMap {
 public:
  // The slot count is a power of two, at least 16, and at least twice reserve_keys: 256 keys give
  // 512 slots. The list keeps room for at least one value, so grow_list's doubling never starts
  // from 0.
  explicit EncodeMap(uint32_t reserve_keys) {
    uint64_t slots = 16;
    while (slots < uint64_t{reserve_keys} * 2) slots *= 2;
    resize_slots(slots);
    list_capacity_ = reserve_keys == 0 ? 1 : reserve_keys;
    list_ = alloc_buffer(list_capacity_ * sizeof(C));
  }

  // The code of x, inserted (with the next code) when it is new.
  uint32_t find_or_insert(C x) {
    const uint64_t h = Key::hash(x);
    uint64_t s = slot_of(h);
    while (true) {
      Slot& slot = slots()[s];
      // An empty slot ends the probe: x is new and s is where it goes unless the table is resized.
      if (slot.code_plus_one == 0) break;
      if (slot.hash == h && (Key::kHashIsKey || same(list()[slot.code_plus_one - 1], x))) return slot.code_plus_one - 1;
      s = (s + 1) & mask_;
    }
    // Both possible allocations happen before anything is written. If either throws, the map still
    // holds its old keys and codes.
    if (size_ == list_capacity_) grow_list();
    // Keeps the table at most half full after this insert. At 16 slots with 8 keys, (8 + 1) * 2 =
    // 18 > 16, so the table grows to 32. The probe is then redone because the slot positions
    // change with the size.
    if ((uint64_t{size_} + 1) * 2 > mask_ + 1) {
      resize_slots((mask_ + 1) * 2);
      s = slot_of(h);
      while (slots()[s].code_plus_one != 0) s = (s + 1) & mask_;
    }
    const uint32_t code = size_;
    list()[code] = x;
    slots()[s] = Slot{h, code + 1};
    ++size_;
    return code;
  }

  // The code of x, which the map holds.
  uint32_t find(C x) const {
    // The probe has no stop at an empty slot, so x must already have been inserted by
    // find_or_insert.
    const uint64_t h = Key::hash(x);
    uint64_t s = slot_of(h);
    while (true) {
      const Slot& slot = slots()[s];
      if (slot.hash == h && (Key::kHashIsKey || same(values()[slot.code_plus_one - 1], x)))
        return slot.code_plus_one - 1;
      s = (s + 1) & mask_;
    }
  }

  uint32_t size() const { return size_; }
  const C* values() const { return reinterpret_cast<const C*>(list_.get()); }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t code_plus_one;  // 0: empty
  };

  static bool same(C a, C b) { return std::memcmp(&a, &b, sizeof(C)) == 0; }

  Slot* slots() { return reinterpret_cast<Slot*>(slots_.get()); }
  const Slot* slots() const { return reinterpret_cast<const Slot*>(slots_.get()); }
  C* list() { return reinterpret_cast<C*>(list_.get()); }

  // Multiplies the hash and keeps its top bits, as many as log2 of the slot count: 16 slots give a
  // shift of 60, keeping the top 4 bits.
  uint64_t slot_of(uint64_t h) const { return (h * 0x9E3779B97F4A7C15ull) >> shift_; }

  // Reinserts each occupied slot by its stored hash, so values are never rehashed. The old table
  // is replaced only after the new one is filled, so a failed allocation leaves the map unchanged.
  void resize_slots(uint64_t count) {
    ZarnelBytes fresh = alloc_buffer(count * sizeof(Slot));
    std::memset(fresh.get(), 0, count * sizeof(Slot));
    Slot* to = reinterpret_cast<Slot*>(fresh.get());
    const uint64_t new_mask = count - 1;
    const int new_shift = 64 - std::countr_zero(count);
    if (slots_ != nullptr) {
      for (uint64_t i = 0; i <= mask_; ++i) {
        const Slot& from = slots()[i];
        if (from.code_plus_one == 0) continue;
        uint64_t s = (from.hash * 0x9E3779B97F4A7C15ull) >> new_shift;
        while (to[s].code_plus_one != 0) s = (s + 1) & new_mask;
        to[s] = from;
      }
    }
    slots_ = std::move(fresh);
    mask_ = new_mask;
    shift_ = new_shift;
  }

  // Doubles the list and copies only the size_ values already coded.
  void grow_list() {
    const uint64_t capacity = list_capacity_ * 2;
    ZarnelBytes fresh = alloc_buffer(capacity * sizeof(C));
    std::memcpy(fresh.get(), list_.get(), uint64_t{size_} * sizeof(C));
    list_ = std::move(fresh);
    list_capacity_ = capacity;
  }

  ZarnelBytes slots_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  ZarnelBytes list_;
  uint64_t list_capacity_ = 0;
  uint32_t size_ = 0;
};

// Copies the bitmap bytes that row_bitmap_bytes gives for n rows; no validity stays no validity.
ZarnelBytes copy_validity_bytes(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return ZarnelBytes();
  const uint64_t bytes = row_bitmap_bytes(n);
  ZarnelBytes out = alloc_buffer(bytes);
  std::memcpy(out.get(), validity, bytes);
  return out;
}

// A single zeroed value, used where a values block would otherwise be empty.
template <class C>
ZarnelBytes zero_value() {
  ZarnelBytes b = alloc_buffer(sizeof(C));
  std::memset(b.get(), 0, sizeof(C));
  return b;
}

template <class C, class Key>
KernelResult encode(const char* kernel, ZarnelType type, const ZarnelVector& v) {
  // The row count is checked before the map or any block is allocated.
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  if (n == 0) return shared_selection_result(zero_value<C>(), ZarnelBytes(), zarnel_identity_sel(0), 0, 0, type, 0);
  const void* data = v.data;
  const uint32_t* sel = v.selection;
  const uint8_t* validity = v.validity;
  // The map starts sized for at most 256 keys and grows past that as new values arrive.
  EncodeMap<C, Key> map(n < 256 ? n : 256);
  if (validity == nullptr) {
    // Codes follow the first appearance of each value among the valid rows; null rows never enter
    // the map.
    for (uint32_t i = 0; i < n; ++i) map.find_or_insert(load_value<C>(data, sel[i]));
  } else {
    for_each_valid_row(validity, n, [&](uint32_t i) { map.find_or_insert(load_value<C>(data, sel[i])); });
  }
  const uint32_t d = map.size();
  // With n > 0, d is 0 only when a validity marks every row null. The result then has one zero
  // value, a selection with every row at 0, and a copy of the validity.
  if (d == 0) {
    ZarnelBytes values = zero_value<C>();
    ZarnelBytes valid = copy_validity_bytes(validity, n);
    return shared_selection_result(std::move(values), std::move(valid), zarnel_zero_sel(n), 1, n, type, 0);
  }
  ZarnelBytes values = alloc_buffer(uint64_t{d} * sizeof(C));
  std::memcpy(values.get(), map.values(), uint64_t{d} * sizeof(C));
  ZarnelBytes codes_block = alloc_buffer(uint64_t{n} * sizeof(uint32_t));
  uint32_t* codes = reinterpret_cast<uint32_t*>(codes_block.get());
  if (validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) codes[i] = map.find(load_value<C>(data, sel[i]));
  } else {
    // Null rows get code 0, which is in range because d >= 1 here.
    std::memset(codes, 0, uint64_t{n} * sizeof(uint32_t));
    for_each_valid_row(validity, n, [&](uint32_t i) { codes[i] = map.find(load_value<C>(data, sel[i])); });
  }
  ZarnelBytes valid = copy_validity_bytes(validity, n);
  return owned_selection_result(std::move(values), std::move(valid), std::move(codes_block), d, n, type, 0);
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_dictionary_encode(const ZarnelVector& v) {
  using C = physical_t<T>;
  return encode<C, IntKey<C>>("fixed_int_dictionary_encode", T, v);
}

template <ZarnelType T>
KernelResult float_dictionary_encode(const ZarnelVector& v) {
  using C = physical_t<T>;
  return encode<C, FloatKey<C>>("float_dictionary_encode", T, v);
}

KernelResult i64_dictionary_encode(const ZarnelVector& v) {
  return encode<int64_t, IntKey<int64_t>>("i64_dictionary_encode", INT64, v);
}

KernelResult int128_dictionary_encode(const ZarnelVector& v) {
  return encode<__int128, Int128Key>("int128_dictionary_encode", INT128_T103, v);
}

KernelResult interval_compact(const ZarnelVector& v) {
  using C = IntervalValue;
  check_row_count("interval_compact", v.length);
  const uint32_t n = v.length;
  if (n == 0) return shared_selection_result(zero_value<C>(), ZarnelBytes(), zarnel_identity_sel(0), 0, 0, INTERVAL, 0);
  const uint8_t* validity = v.validity;
  // The output has one value per valid row. With no validity every row counts, so c = n.
  const uint32_t c = validity == nullptr ? n : count_set_bits(validity, n);
  // At least one value is allocated even when every row is null.
  ZarnelBytes values = alloc_buffer(uint64_t{c == 0 ? 1u : c} * sizeof(C));
  C* out = reinterpret_cast<C*>(values.get());
  const uint32_t* sel = v.selection;
  if (validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = load_value<C>(v.data, sel[i]);
  } else {
    uint32_t k = 0;
    // k advances only for valid rows, packing them in order. For example, validity 0b1011 over 4
    // rows gives rows 0, 1 and 3 at positions 0, 1 and 2.
    for_each_valid_row(validity, n, [&](uint32_t i) { out[k++] = load_value<C>(v.data, sel[i]); });
  }
  // The result has c rows and no validity, so its length shrinks by the number of null rows.
  return dense_result(std::move(values), ZarnelBytes(), c, INTERVAL);
}

// Slot 18 of the fixed-width types; INTERVAL's is its compaction.
void register_dictionary_encode_kernels(KernelTable& table) {
  // Each listed integer type gets its own instantiation; INT64, INT128_T103 and INTERVAL are set
  // one by one below.
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>(
      [&]<ZarnelType T>() { table[T].dictionary_encode = &fixed_int_dictionary_encode<T>; });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() { table[T].dictionary_encode = &float_dictionary_encode<T>; });
  table[INT64].dictionary_encode = &i64_dictionary_encode;
  table[INT128_T103].dictionary_encode = &int128_dictionary_encode;
  table[INTERVAL].dictionary_encode = &interval_compact;
}

}  // namespace zarnel

#include "zarnel/kernels/isin.h"

#include "zarnel/xxh3.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/string_order.h"

namespace zarnel {
namespace {

// Keys per block: the keys and their hashes live in two stack arrays (16 KiB
// in all), and one simd_hash_i64 call mixes a whole block.
constexpr uint32_t kBlockKeys = 1024;

// Whether the dense path may key a null row.
enum class NullRows : uint8_t {
  kKey,   // the key reads only the stored value: null rows are keyed with
          // their block (and never probed), so the gather does not branch
  kSkip,  // the key may read payloads: a null row's value is not read
};

bool probe_found(const DovrinSet& set, uint64_t hash) { return DovrinSet::probe(set, hash).found; }

uint64_t hash_one(uint64_t key) {
  uint64_t hash;
  simd_hash_i64(&key, &hash, 1);
  return hash;
}

// The rows of 64-row word w that take part: the valid rows below n.
inline uint64_t live_rows(const uint8_t* validity, uint32_t w, uint32_t n) {
  if (validity != nullptr) return validity_word(validity, w, n);
  const uint32_t rows = n - 64 * w;
  return rows >= 64 ? ~uint64_t{0} : (uint64_t{1} << rows) - 1;
}

// The dense path: row r's key is key_of(selection[r]). Blocks start at
// multiples of 1024 rows, so each 64-row word of the bitmap is built whole and
// stored once (the bitmap block is whole words).
template <NullRows Nulls, class KeyOf>
KernelResult isin_dense(const ZarnelVector& v, const DovrinSet& set, const KeyOf& key_of_arg,
                        bool validity_without_rows) {
  const KeyOf key_of = key_of_arg;
  const uint32_t n = v.length;
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr && (n != 0 || validity_without_rows)) validity = bitmap_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  const uint8_t* row_validity = v.validity;
  const bool identity = reads_identity(v);
  alignas(32) uint64_t keys[kBlockKeys];
  alignas(32) uint64_t hashes[kBlockKeys];
  for (uint32_t start = 0; start < n; start += kBlockKeys) {
    const uint32_t count = std::min(kBlockKeys, n - start);
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t row = start + j;
      const uint32_t p = identity ? row : sel[row];
      if constexpr (Nulls == NullRows::kKey) {
        keys[j] = key_of(p);
      } else {
        keys[j] = row_validity == nullptr || bit_at(row_validity, row) ? key_of(p) : 0;
      }
    }
    simd_hash_i64(keys, hashes, count);
    for (uint32_t w = start / 64; w < (start + count + 63) / 64; ++w) {
      const uint64_t* word_hashes = hashes + (64 * w - start);
      uint64_t found = 0;
      for (uint64_t live = live_rows(row_validity, w, n); live != 0; live &= live - 1) {
        const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(live));
        found |= static_cast<uint64_t>(probe_found(set, word_hashes[j])) << j;
      }
      std::memcpy(bits.get() + 8 * uint64_t{w}, &found, sizeof(found));
    }
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// The three shapes of fixed_int_isin and str_isin.
template <NullRows Nulls, class KeyOf>
KernelResult isin_by_shape(const ZarnelVector& v, const DovrinSet& set, const KeyOf& key_of) {
  const uint32_t n = v.length;
  switch (operand_shape(v)) {
    case OperandShape::kConstant: return bool_result_constant(probe_found(set, hash_one(key_of(0))), v.validity, n);
    case OperandShape::kDictionary: {
      const uint32_t d = v.data_length;
      ZarnelBytes map = alloc_buffer(d);
      uint8_t* m = map.get();
      alignas(32) uint64_t keys[kBlockKeys];
      alignas(32) uint64_t hashes[kBlockKeys];
      for (uint32_t start = 0; start < d; start += kBlockKeys) {
        const uint32_t count = std::min(kBlockKeys, d - start);
        for (uint32_t j = 0; j < count; ++j) keys[j] = key_of(start + j);
        simd_hash_i64(keys, hashes, count);
        for (uint32_t j = 0; j < count; ++j) m[start + j] = static_cast<uint8_t>(probe_found(set, hashes[j]));
      }
      return bool_result_from_physical(m, v);
    }
    case OperandShape::kDense: break;
  }
  return isin_dense<Nulls>(v, set, key_of, true);
}

[[noreturn]] void throw_str_elided() { throw std::invalid_argument("str_isin: string payloads are elided"); }

// The key of a string slot, as the row hash forms it. The vector was refused
// before if any long slot's payload is elided.
inline uint64_t str_key(const StringSlot& s, const uint8_t* arena) {
  if (s.lane[0] <= StringSlot::kInlineMax) return slot_head(s) + slot_tail(s) * kGoldenRatio64;
  return XXH3_64bits(arena + s.lane[3], s.lane[0]);
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_isin(const ZarnelVector& v, const DovrinSet& set) {
  using C = physical_t<T>;
  static_assert(std::is_integral_v<C>);
  check_row_count("fixed_int_isin", v.length);
  // The conversion sign-extends a signed value and zero-extends an unsigned one.
  return isin_by_shape<NullRows::kKey>(
      v, set, [data = v.data](uint32_t p) { return static_cast<uint64_t>(load_value<C>(data, p)); });
}

template <ZarnelType T>
KernelResult float_isin(const ZarnelVector& v, const DovrinSet& set) {
  using Bits = std::conditional_t<sizeof(physical_t<T>) == 4, uint32_t, uint64_t>;
  check_row_count("float_isin", v.length);
  return isin_dense<NullRows::kKey>(
      v, set, [data = v.data](uint32_t p) { return static_cast<uint64_t>(load_value<Bits>(data, p)); }, true);
}

KernelResult interval_isin(const ZarnelVector& v, const DovrinSet& set) {
  check_row_count("interval_isin", v.length);
  return isin_dense<NullRows::kSkip>(
      v, set,
      [data = v.data](uint32_t p) {
        const uint64_t months = load_value<uint64_t>(data, uint64_t{p} * 2);
        const uint64_t micros = load_value<uint64_t>(data, uint64_t{p} * 2 + 1);
        return months * 2592000000000ull + micros;
      },
      false);
}

KernelResult str_isin(const ZarnelVector& v, const DovrinSet& set) {
  check_row_count("str_isin", v.length);
  const auto* block = static_cast<const StringData*>(v.data);
  if (has_elided_payloads(v)) throw_str_elided();
  const StringSlot* slots = block->slots;
  const uint8_t* arena = block->arena;
  return isin_by_shape<NullRows::kSkip>(v, set, [slots, arena](uint32_t p) { return str_key(slots[p], arena); });
}

// Slot 22: every integer type, the floats, INTERVAL and the strings. The
// narrow and float kernels reach their slot through an adapter but stay
// callable by name.
void register_isin_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>([&]<ZarnelType T>() {
    keep_out_of_line<&fixed_int_isin<T>>();
    table[T].isin = &fixed_int_isin_entry<T>;
  });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    keep_out_of_line<&float_isin<T>>();
    table[T].isin = &float_isin_entry<T>;
  });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>([&]<ZarnelType T>() { table[T].isin = &str_isin; });
  table[INT64].isin = &fixed_int_isin<INT64>;
  table[INTERVAL].isin = &interval_isin;
}

}  // namespace zarnel

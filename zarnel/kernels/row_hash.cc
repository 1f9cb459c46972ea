#include "zarnel/kernels/row_hash.h"

#include "zarnel/xxh3.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "zarnel/alloc.h"
#include "zarnel/hash.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/string_order.h"

namespace zarnel {
namespace {

// Rows per block: the keys of one block live on the stack and are mixed with
// one call, so the mix runs over a contiguous array with 256-bit steps.
constexpr uint32_t kBlockRows = 1024;

// How a kernel's key function may be called.
enum class KeyAccess : uint8_t {
  kAnyRow,     // cheap and safe for every physical value: computed for null
               // rows too and discarded, so that no branch depends on validity
  kValidOnly,  // reads payloads: called for valid rows only
};

// Hashes rows [0, n): each row's key is the null key or key_of(its physical
// index), a block at a time.
template <KeyAccess Access, bool Identity, bool HasValidity, class KeyOf>
void hash_blocks(const ZarnelVector& v, uint64_t* out, uint32_t n, const KeyOf& key_of) {
  alignas(32) uint64_t keys[kBlockRows];
  for (uint32_t start = 0; start < n; start += kBlockRows) {
    const uint32_t count = std::min(kBlockRows, n - start);
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t row = start + j;
      const uint32_t physical = Identity ? row : v.selection[row];
      if constexpr (!HasValidity) {
        keys[j] = key_of(physical);
      } else if constexpr (Access == KeyAccess::kAnyRow) {
        const uint64_t valid = uint64_t{0} - static_cast<uint64_t>(bit_at(v.validity, row));
        keys[j] = (key_of(physical) & valid) | (kNullRowKey & ~valid);
      } else {
        keys[j] = bit_at(v.validity, row) ? key_of(physical) : kNullRowKey;
      }
    }
    simd_hash_i64(keys, out + start, count);
  }
}

// The one body behind every kernel: picks the loop for the vector's shape.
// Reading value i for row i instead of selection[i] gives the same keys and
// saves a load per row.
template <KeyAccess Access = KeyAccess::kAnyRow, class KeyOf>
void hash_rows_by_key(const ZarnelVector& v, uint64_t* out, uint32_t n, const KeyOf& key_of) {
  const bool identity = reads_identity(v);
  if (v.validity != nullptr) {
    if (identity) {
      hash_blocks<Access, true, true>(v, out, n, key_of);
    } else {
      hash_blocks<Access, false, true>(v, out, n, key_of);
    }
  } else if (identity) {
    hash_blocks<Access, true, false>(v, out, n, key_of);
  } else {
    hash_blocks<Access, false, false>(v, out, n, key_of);
  }
}

[[noreturn]] void throw_payloads_elided() { throw std::invalid_argument("str_hash_rows: string payloads are elided"); }

// A short slot is keyed from all 16 of its bytes, which is why producers
// zero the inline bytes past the length. A long slot's payload is there: the
// vector was refused before if any was elided.
uint64_t string_key(const StringSlot& s, const uint8_t* arena) {
  if (s.is_inline()) {
    const uint64_t a = static_cast<uint64_t>(s.lane[0]) | static_cast<uint64_t>(s.lane[1]) << 32;
    const uint64_t b = static_cast<uint64_t>(s.lane[2]) | static_cast<uint64_t>(s.lane[3]) << 32;
    return a + b * kGoldenRatio64;
  }
  return XXH3_64bits(arena + s.offset(), s.length());
}

}  // namespace

template <ZarnelType T>
void fixed_int_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  using C = physical_t<T>;
  static_assert(std::is_integral_v<C>);
  // The conversion sign-extends a signed value and zero-extends an unsigned one.
  hash_rows_by_key(v, out, n, [data = v.data](uint32_t p) { return static_cast<uint64_t>(load_value<C>(data, p)); });
}

void i64_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  // Dense without nulls: the values are the keys.
  if (v.validity == nullptr && reads_identity(v)) {
    simd_hash_i64(static_cast<const uint64_t*>(v.data), out, n);
    return;
  }
  fixed_int_hash_rows<INT64>(v, out, n);
}

template <ZarnelType T>
void float_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  // The bit pattern as an unsigned integer of the same width: no
  // canonicalisation of -0.0 or NaN.
  using Bits = std::conditional_t<sizeof(physical_t<T>) == 4, uint32_t, uint64_t>;
  hash_rows_by_key(v, out, n, [data = v.data](uint32_t p) { return static_cast<uint64_t>(load_value<Bits>(data, p)); });
}

void bool_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  const auto* bits = static_cast<const uint8_t*>(v.data);
  hash_rows_by_key(v, out, n, [bits](uint32_t p) { return static_cast<uint64_t>(bit_at(bits, p)); });
}

void interval_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  // Months, then microseconds; unsigned arithmetic wraps modulo 2^64.
  hash_rows_by_key(v, out, n, [data = v.data](uint32_t p) {
    const uint64_t months = load_value<uint64_t>(data, uint64_t{p} * 2);
    const uint64_t micros = load_value<uint64_t>(data, uint64_t{p} * 2 + 1);
    return months * kMicrosPerMonth + micros;
  });
}

void int128_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  // A value that fits 64 bits keys as that INT64 value.
  hash_rows_by_key(v, out, n, [data = v.data](uint32_t p) {
    const uint64_t lo = load_value<uint64_t>(data, uint64_t{p} * 2);
    const uint64_t hi = load_value<uint64_t>(data, uint64_t{p} * 2 + 1);
    const uint64_t sign = static_cast<uint64_t>(static_cast<int64_t>(lo) >> 63);
    return hi == sign ? lo : lo ^ (hi * kGoldenRatio64);
  });
}

void str_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  if (n == 0) return;
  // Every value is checked, so that the refusal comes before anything is
  // hashed or allocated whichever rows are valid or hashed.
  if (has_elided_payloads(v)) throw_payloads_elided();
  const auto* block = static_cast<const StringData*>(v.data);
  const StringSlot* slots = block->slots;
  const uint8_t* arena = block->arena;

  // Fewer physical values than rows (constants, dictionaries): key each
  // value once. Without memory for the keys, fall back to keying every row.
  if (v.data_length < v.length) {
    const uint32_t values = v.data_length;
    std::unique_ptr<uint64_t, ZarnelFree> keys(
        static_cast<uint64_t*>(zarnel_traced_malloc(size_t{values} * sizeof(uint64_t))));
    if (keys != nullptr) {
      uint64_t* value_keys = keys.get();
      for (uint32_t p = 0; p < values; ++p) value_keys[p] = string_key(slots[p], arena);
      hash_rows_by_key(v, out, n, [value_keys](uint32_t p) { return value_keys[p]; });
      return;
    }
  }
  hash_rows_by_key<KeyAccess::kValidOnly>(v, out, n,
                                          [slots, arena](uint32_t p) { return string_key(slots[p], arena); });
}

// Slot 0.
void register_row_hash_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>(
      [&]<ZarnelType T>() { table[T].hash_rows = &fixed_int_hash_rows<T>; });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() { table[T].hash_rows = &float_hash_rows<T>; });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>(
      [&]<ZarnelType T>() { table[T].hash_rows = &str_hash_rows; });
  table[INT64].hash_rows = &i64_hash_rows;
  table[INTERVAL].hash_rows = &interval_hash_rows;
  table[BOOL].hash_rows = &bool_hash_rows;
  table[INT128_T103].hash_rows = &int128_hash_rows;
}

}  // namespace zarnel

#include "zarnel/kernels/order_key.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/string_order.h"

namespace zarnel {
namespace {

// How a key function may be called.
enum class NullRows : uint8_t {
  kRead,  // cheap and safe for every stored value: computed for null rows too
          // and replaced by a select, so the loop does not branch on validity
  kSkip,  // may read payloads: called for valid rows only
};

// Rows [0, n) with a validity, eight rows to a validity byte: a null row's
// key is replaced by a select (kRead) or never computed (kSkip).
template <NullRows Nulls, bool Identity, class KeyOf>
void key_valid_rows(const uint32_t* sel, const uint8_t* validity, int64_t* __restrict out, uint32_t n,
                    const KeyOf& key_of) {
  const auto one = [&](uint32_t i, uint32_t valid) {
    const uint32_t p = Identity ? i : sel[i];
    if constexpr (Nulls == NullRows::kRead) {
      const uint64_t keep = uint64_t{0} - valid;
      out[i] = static_cast<int64_t>((static_cast<uint64_t>(key_of(p)) & keep) |
                                    (static_cast<uint64_t>(kNullOrderKey) & ~keep));
    } else {
      out[i] = valid != 0 ? key_of(p) : kNullOrderKey;
    }
  };
  const uint32_t groups = n / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t byte = validity[g];
#pragma GCC unroll 8
    for (uint32_t k = 0; k < 8; ++k) one(8 * g + k, (byte >> k) & 1u);
  }
  for (uint32_t i = 8 * groups; i < n; ++i) one(i, (validity[i / 8] >> (i % 8)) & 1u);
}

// The one walk. The validity test and the identity test are made once per
// call; with the identity trusted, row i reads value i, the value its
// selection entry names.
template <NullRows Nulls, class KeyOf>
void key_rows(const ZarnelVector& v, int64_t* __restrict out, uint32_t n, const KeyOf& key_of_arg) {
  const KeyOf key_of = key_of_arg;  // a local copy: the stores cannot alias its captures
  const uint32_t* sel = v.selection;
  const uint8_t* validity = v.validity;
  const bool identity = reads_identity(v);
  if (validity == nullptr) {
    if (identity) {
      for (uint32_t i = 0; i < n; ++i) out[i] = key_of(i);
    } else {
      for (uint32_t i = 0; i < n; ++i) out[i] = key_of(sel[i]);
    }
  } else if (identity) {
    key_valid_rows<Nulls, true>(sel, validity, out, n, key_of);
  } else {
    key_valid_rows<Nulls, false>(sel, validity, out, n, key_of);
  }
}

// An integer as its key: sign- or zero-extension does the order, except
// for UINT64, whose order moves down by 2^63.
template <class C>
constexpr int64_t integer_key(C x) {
  if constexpr (std::is_same_v<C, uint64_t>) {
    return static_cast<int64_t>(x ^ (uint64_t{1} << 63));
  } else {
    return static_cast<int64_t>(x);
  }
}

// The masks that keep the first min(length, 8) bytes of a big-endian word.
constexpr std::array<uint64_t, 9> kLeadingBytes = [] {
  std::array<uint64_t, 9> m{};
  for (uint32_t b = 1; b <= 8; ++b) m[b] = ~uint64_t{0} << (64 - 8 * b);
  return m;
}();

// The prefix key of a string from its first eight bytes, for a slot whose
// payload is at hand. `elided` is set when a long slot has none; its key is
// then one of four bytes, and the caller keys the vector again.
inline int64_t eight_byte_key(const StringSlot& s, const uint8_t* arena, bool& elided) {
  const uint32_t length = s.lane[0];
  uint64_t word;
  if (length <= StringSlot::kInlineMax) {
    word = __builtin_bswap64(load_value<uint64_t>(s.inline_bytes(), 0)) & kLeadingBytes[std::min(length, 8u)];
  } else if (s.lane[3] == StringSlot::kElidedOffset) {
    elided = true;
    word = uint64_t{s.lane[1]} << 32;
  } else {
    word = __builtin_bswap64(load_value<uint64_t>(arena + s.lane[3], 0));
  }
  return static_cast<int64_t>(word >> 1);
}

// The prefix key from the first min(length, 4) bytes only, which every slot
// holds (a long slot in lane 1).
inline int64_t four_byte_key(const StringSlot& s) {
  return static_cast<int64_t>((uint64_t{str_prefix_key(s)} << 32) >> 1);
}

}  // namespace

template <ZarnelType T>
void order_key(const ZarnelVector& v, int64_t* out, uint32_t n) {
  if constexpr (T == BOOL) {
    const auto* bits = static_cast<const uint8_t*>(v.data);
    key_rows<NullRows::kRead>(v, out, n, [bits](uint32_t p) { return static_cast<int64_t>(bit_at(bits, p)); });
  } else if constexpr (T == FLOAT32) {
    // The widening is exact; a signalling NaN arrives quiet, as IEEE
    // conversion gives it.
    key_rows<NullRows::kRead>(v, out, n, [data = v.data](uint32_t p) {
      return float64_order_key_of(std::bit_cast<uint64_t>(static_cast<double>(load_value<float>(data, p))));
    });
  } else if constexpr (T == FLOAT64) {
    key_rows<NullRows::kRead>(
        v, out, n, [data = v.data](uint32_t p) { return float64_order_key_of(load_value<uint64_t>(data, p)); });
  } else {
    using C = physical_t<T>;
    key_rows<NullRows::kRead>(v, out, n, [data = v.data](uint32_t p) { return integer_key(load_value<C>(data, p)); });
  }
}

void interval_order_key(const ZarnelVector& v, int64_t* out, uint32_t n) {
  key_rows<NullRows::kRead>(v, out, n, [data = v.data](uint32_t p) {
    const uint64_t months = load_value<uint64_t>(data, uint64_t{p} * 2);
    const uint64_t micros = load_value<uint64_t>(data, uint64_t{p} * 2 + 1);
    return static_cast<int64_t>(months * 2592000000000ull + micros);
  });
}

void str_order_key(const ZarnelVector& v, int64_t* out, uint32_t n) {
  if (n == 0) return;
  const auto* block = static_cast<const StringData*>(v.data);
  const StringSlot* slots = block->slots;
  const uint8_t* arena = block->arena;
  // Rows are keyed by their first eight bytes while every payload is at
  // hand. Once one elided long slot is met (it holds only four bytes), every
  // row is keyed again by its first four: keys of eight bytes beside keys of
  // four would contradict the order (a string sharing the elided one's first
  // four bytes could key below it yet sort above it).
  if (block->payloads_elided == 0) {
    bool elided = false;
    key_rows<NullRows::kSkip>(v, out, n,
                              [slots, arena, &elided](uint32_t p) { return eight_byte_key(slots[p], arena, elided); });
    if (!elided) return;
  }
  key_rows<NullRows::kSkip>(v, out, n, [slots](uint32_t p) { return four_byte_key(slots[p]); });
}

void null_order_key(const ZarnelVector&, int64_t* out, uint32_t n) { std::fill(out, out + n, kNullOrderKey); }

// Slot 41: every type with an order; INT128_T103 has none.
void register_order_key_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, INT64, UINT8, UINT16, UINT32, UINT64, FLOAT32, FLOAT64, BOOL>(
      [&]<ZarnelType T>() { table[T].order_key = &order_key<T>; });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>(
      [&]<ZarnelType T>() { table[T].order_key = &str_order_key; });
  table[INTERVAL].order_key = &interval_order_key;
  table[NULL_T101].order_key = &null_order_key;
}

}  // namespace zarnel

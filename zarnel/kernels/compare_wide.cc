#include "zarnel/kernels/compare_wide.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "zarnel/kernels/between.h"
#include "zarnel/kernels/compare_scalar_body.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/scalar_predicate.h"

namespace zarnel {
namespace {

using ScalarBody = KernelResult (*)(const ZarnelVector&, int64_t);

ScalarBody scalar_body(CompareOp op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return &compare_scalar_eq;
    case 1: return &compare_scalar_ne;
    case 2: return &compare_scalar_gt;
    case 3: return &compare_scalar_ge;
    case 4: return &compare_scalar_lt;
    default: return &compare_scalar_le;
  }
}

// The bits of two INT64 operands read in place (row r is value r of each)
// into `bits`, a bitmap block for n rows whose content is all overwritten
// (so it need not be zeroed first): 64 rows to a word in four-lane compares,
// each word ANDed with the validity word when there is one (a bitmap block,
// so whole words may be read) and stored whole; the rest of the block is
// zeroed and the last n % 64 rows set one at a time, null rows unread, so
// every bit past row n - 1 is 0.
template <class Cmp>
void in_place_bits(uint8_t* bits, const void* left, const void* right, const uint8_t* validity, uint32_t n, Cmp cmp) {
  const auto* a = static_cast<const uint8_t*>(left);
  const auto* b = static_cast<const uint8_t*>(right);
  const uint32_t words = n / 64;
  for (uint32_t w = 0; w < words; ++w) {
    const uint64_t first = uint64_t{w} * 64 * sizeof(int64_t);
    uint64_t word = 0;
#pragma GCC unroll 16
    for (uint32_t q = 0; q < 16; ++q) {
      const uint64_t at = first + q * 4 * sizeof(int64_t);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
      const auto lanes = static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(lanes_cmp(cmp, x, y))));
      word |= lanes << (q * 4);
    }
    if (validity != nullptr) word &= load_value<uint64_t>(validity, w);
    std::memcpy(bits + uint64_t{w} * 8, &word, sizeof(word));
  }
  std::memset(bits + uint64_t{words} * 8, 0, bitmap_block_bytes(n) - uint64_t{words} * 8);
  for (uint32_t r = words * 64; r < n; ++r) {
    if (validity != nullptr && !bit_at(validity, r)) continue;
    if (cmp(load_value<int64_t>(left, r), load_value<int64_t>(right, r))) {
      bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    }
  }
}

// The validity of an interval compare: none for no rows or when neither
// operand has one; otherwise the rows valid in both, masked to n rows and
// kept even when every row is valid.
ZarnelBytes interval_validity(const uint8_t* left, const uint8_t* right, uint32_t n) {
  if (n == 0 || (left == nullptr && right == nullptr)) return ZarnelBytes();
  ZarnelBytes out = bitmap_copy(left != nullptr ? left : right, n);
  if (left != nullptr && right != nullptr) {
    uint8_t* dst = out.get();
    const uint64_t whole = (uint64_t{n} + 7) / 8;
    for (uint64_t k = 0; k < whole; ++k) dst[k] = static_cast<uint8_t>(dst[k] & right[k]);
  }
  return out;
}

// The order keys of an operand's rows: row r is interval r when the identity
// is trusted, else the interval its selection entry names (an entry at or
// past data_length reads interval 0, for a row that is null by contract).
struct DenseKeys {
  const int64_t* data;
  int64_t operator[](uint32_t r) const {
    return interval_order_key_of(load_value<int64_t>(data, uint64_t{r} * 2),
                                 load_value<int64_t>(data, uint64_t{r} * 2 + 1));
  }
};
struct SelectedKeys {
  const int64_t* data;
  const uint32_t* selection;
  uint32_t data_length;
  int64_t operator[](uint32_t r) const {
    const uint32_t s = selection[r];
    return DenseKeys{data}[s < data_length ? s : 0];
  }
};
struct ScalarKey {
  int64_t key;
  int64_t operator[](uint32_t) const { return key; }
};

template <class F>
decltype(auto) with_keys(const ZarnelVector& v, F&& f) {
  const auto* data = static_cast<const int64_t*>(v.data);
  if (reads_identity(v)) return f(DenseKeys{data});
  return f(SelectedKeys{data, v.selection, v.data_length});
}

// The interval compare of n rows: the operator is resolved once, and an
// unknown code is reported only when some row is valid in both operands (a
// row the comparison would reach). The bits are packed eight rows to a byte
// and ANDed with the validity, so a null row never sets its bit; with no
// values behind an operand every row is null and nothing is read.
template <class LeftKeys, class RightKeys>
KernelResult interval_rows(const char* kernel, uint32_t n, ZarnelBytes validity, CompareOp op, bool readable,
                           LeftKeys left, RightKeys right) {
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  if (static_cast<uint32_t>(op) > 5) {
    const uint8_t* valid = validity.get();
    bool reached = n != 0 && valid == nullptr;
    for (uint64_t k = 0; valid != nullptr && k < (uint64_t{n} + 7) / 8 && !reached; ++k) reached = valid[k] != 0;
    if (reached) throw std::invalid_argument(std::string(kernel) + ": unknown op code");
    return make_bool_result(std::move(bits), std::move(validity), n);
  }
  if (readable) {
    with_compare_op(op, [&](auto cmp) {
      pack_row_bits(bits.get(), n, validity.get(), [left, right, cmp](uint32_t r) { return cmp(left[r], right[r]); });
    });
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace

KernelResult compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op) { return scalar_body(op)(v, scalar); }

KernelResult compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  if (left.length != right.length) throw std::invalid_argument("compare_vector: operand lengths must match");
  check_row_count("compare_vector", left.length);
  const uint32_t n = left.length;
  const uint32_t na = left.data_length;
  const uint32_t nb = right.data_length;
  if (na == 1 && nb == 1) {
    const ZarnelBytes validity = validity_and(left.validity, right.validity, n);
    const int64_t a = load_value<int64_t>(left.data, 0);
    const int64_t b = load_value<int64_t>(right.data, 0);
    return bool_result_constant(with_compare_op(op, [&](auto cmp) { return cmp(a, b); }), validity.get(), n);
  }
  if (na == 1 && left.validity == nullptr) {
    return scalar_body(mirror_compare_op(op))(right, load_value<int64_t>(left.data, 0));
  }
  if (nb == 1 && right.validity == nullptr) return scalar_body(op)(left, load_value<int64_t>(right.data, 0));
  return with_compare_op(op, [&](auto cmp) {
    const void* ld = left.data;
    const void* rd = right.data;
    if (reads_identity(left) && reads_identity(right)) {
      ZarnelBytes validity = validity_and(left.validity, right.validity, n);
      ZarnelBytes bits = alloc_buffer(bitmap_block_bytes(n));
      in_place_bits(bits.get(), ld, rd, validity.get(), n, cmp);
      return make_bool_result(std::move(bits), std::move(validity), n);
    }
    if (na > 1 && na < n && nb > 1 && nb < n && uint64_t{na} * nb <= n) {
      ZarnelBytes table = alloc_buffer(uint64_t{na} * nb);
      uint8_t* t = table.get();
      for (uint64_t j = 0; j < na; ++j) {
        const int64_t a = load_value<int64_t>(ld, j);
        for (uint64_t k = 0; k < nb; ++k) t[j * nb + k] = cmp(a, load_value<int64_t>(rd, k)) ? 1 : 0;
      }
      ZarnelBytes validity = validity_and(left.validity, right.validity, n);
      ZarnelBytes bits = bitmap_alloc_zeroed(n);
      bool_bits_from_pair_table(t, nb, left.selection, right.selection, validity.get(), bits.get(), n);
      return make_bool_result(std::move(bits), std::move(validity), n);
    }
    const uint32_t* ls = left.selection;
    const uint32_t* rs = right.selection;
    return bool_result_from_rows(validity_and(left.validity, right.validity, n), n, [ld, rd, ls, rs, cmp](uint32_t r) {
      return cmp(load_value<int64_t>(ld, ls[r]), load_value<int64_t>(rd, rs[r]));
    });
  });
}

KernelResult interval_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op) {
  check_row_count("interval_compare_scalar", v.length);
  ZarnelBytes validity = interval_validity(v.validity, nullptr, v.length);
  return with_keys(v, [&](auto keys) {
    return interval_rows("interval_compare_scalar", v.length, std::move(validity), op, v.data_length != 0, keys,
                         ScalarKey{scalar});
  });
}

KernelResult interval_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  if (left.length != right.length) throw std::invalid_argument("interval_compare_vector: length mismatch");
  check_row_count("interval_compare_vector", left.length);
  ZarnelBytes validity = interval_validity(left.validity, right.validity, left.length);
  const bool readable = left.data_length != 0 && right.data_length != 0;
  return with_keys(left, [&](auto l) {
    return with_keys(right, [&](auto r) {
      return interval_rows("interval_compare_vector", left.length, std::move(validity), op, readable, l, r);
    });
  });
}

// Slots 19 and 20 of INT64 and INTERVAL.
void register_compare_wide_kernels(KernelTable& table) {
  table[INT64].compare_scalar = &compare_scalar;
  table[INT64].compare_vector = &compare_vector;
  table[INTERVAL].compare_scalar = &interval_compare_scalar;
  table[INTERVAL].compare_vector = &interval_compare_vector;
}

}  // namespace zarnel

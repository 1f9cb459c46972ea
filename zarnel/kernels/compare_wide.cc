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

int64_t key_at(const ZarnelVector& v, uint32_t row) {
  const IntervalValue x = load_value<IntervalValue>(v.data, v.selection[row]);
  return interval_order_key_of(x.months, x.micros);
}

// The bits of two INT64 operands read in place (row r is value r of each)
// into `bits`, a bitmap block for n rows whose content is all overwritten
// (so it need not be zeroed first): 64 rows to a word in four-lane compares,
// each word ANDed with the validity word when there is one (a bitmap block,
// so whole words may be read) and stored whole; the rest of the block is
// zeroed and the last n % 64 rows set one at a time, null rows unread, so
// every bit past row n - 1 is 0.
template <class Cmp>
void in_place_bits(uint8_t* bits, const void* left, const void* right, const uint8_t* validity, uint32_t n,
                   Cmp cmp) {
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

// The interval row loop: rows null in any operand are skipped unread; the
// operator is resolved at the first row evaluated.
template <class KeyOf>
KernelResult interval_rows(const char* kernel, uint32_t n, const uint8_t* left_validity,
                           const uint8_t* right_validity, CompareOp op, const KeyOf& key_of) {
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (n != 0 && (left_validity != nullptr || right_validity != nullptr)) validity = bitmap_alloc_zeroed(n);
  uint8_t* b = bits.get();
  uint8_t* valid = validity.get();
  for (uint32_t r = 0; r < n; ++r) {
    if (left_validity != nullptr && !bit_at(left_validity, r)) continue;
    if (right_validity != nullptr && !bit_at(right_validity, r)) continue;
    if (static_cast<uint32_t>(op) > 5) throw std::invalid_argument(std::string(kernel) + ": unknown op code");
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one.
    const auto key = key_of(r);
    const bool outcome = with_compare_op(op, [&](auto cmp) { return cmp(std::get<0>(key), std::get<1>(key)); });
    if (outcome) b[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    if (valid != nullptr) valid[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace

KernelResult compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op) {
  return scalar_body(op)(v, scalar);
}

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
  return interval_rows("interval_compare_scalar", v.length, v.validity, nullptr, op,
                       [&](uint32_t r) { return std::pair<int64_t, int64_t>(key_at(v, r), scalar); });
}

KernelResult interval_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  if (left.length != right.length) throw std::invalid_argument("interval_compare_vector: length mismatch");
  check_row_count("interval_compare_vector", left.length);
  return interval_rows("interval_compare_vector", left.length, left.validity, right.validity, op,
                       [&](uint32_t r) { return std::pair<int64_t, int64_t>(key_at(left, r), key_at(right, r)); });
}

// Slots 19 and 20 of INT64 and INTERVAL.
void register_compare_wide_kernels(KernelTable& table) {
  table[INT64].compare_scalar = &compare_scalar;
  table[INT64].compare_vector = &compare_vector;
  table[INTERVAL].compare_scalar = &interval_compare_scalar;
  table[INTERVAL].compare_vector = &interval_compare_vector;
}

}  // namespace zarnel

// The frame that every arithmetic kernel (slots 4 to 14) runs in: the checks
// before anything is allocated, the two passes over the rows, the result
// validity and the dense result record. A family supplies only an operation
// functor; the frame owns allocation, the failure flag, the choice of the
// row that reports, and the order of releases.
//
// Row i of an operand is data[selection[i]] whatever its shape; a vector
// whose identity flag is trusted (reads_identity) is read as data[i], which
// gives the same rows. Validity bit i (LSB first, 1 = valid) of an absent
// bitmap is 1.
//
// The two passes. The first pass computes and stores every row, null rows
// included, and only ORs a per-row failure test into one flag; it never
// reads validity. Only when the flag is set does a re-check pass walk the
// rows from 0 and raise for the first row that fails and is valid (in both
// operands, for two vectors). When every failing row is null, nothing is
// raised and those rows keep what the first pass stored: the low bits of the
// exact result, or 0 for a zero divisor.
//
// Ownership. The values buffer is held by an RAII owner until the result
// takes it; a report is raised through a thrower that is handed the buffer
// and releases it first. The validity buffer is allocated only after the
// values have passed their checks, so a kernel that raises a report holds
// exactly one block, and an allocation failure at any point leaves nothing
// behind. Every byte count is computed in 64 bits.
//
// The operation functors:
//
//   binary:  struct { using In = ...; using Out = ...;
//                     Out value(In l, In r) const;
//                     bool fails(In l, In r) const;
//                     [[noreturn]] void raise(void* values, In l, In r) const; };
//   unary:   the same with one operand x.
//
// value gives what is stored for a row, fails whether the row fails (an
// exact result outside the result type, a zero divisor); both are pure, so
// the compiler shares their work. raise is called at most once, with the
// operands of the first failing valid row, and must release `values` (with
// zarnel_traced_free) before it throws. A functor whose rows never fail
// returns a constant false, and the re-check pass folds away.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "zarnel/alloc.h"
#include "zarnel/errors.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kernel_result.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/tables.h"
#include "zarnel/vector.h"

namespace zarnel::arith {

// Refuses a vector of more than 2^31 rows before anything is allocated:
// std::length_error "<kernel>: row count above 2147483648".
inline void check_row_count(uint32_t n, const char* kernel) {
  if (uint64_t{n} > kMaxVectorRows) {
    throw std::length_error(std::string(kernel) + ": row count above " + std::to_string(kMaxVectorRows));
  }
}

// The two-vector length check: std::invalid_argument "<kernel>: length
// mismatch" when the operands' row counts differ. Only the lengths are
// compared; data_length may differ.
inline void check_same_length(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  if (left.length != right.length) throw std::invalid_argument(std::string(kernel) + ": length mismatch");
}

// Validity bit of row i; an absent bitmap marks every row valid.
inline bool row_valid(const uint8_t* validity, uint64_t i) { return validity == nullptr || bit_at(validity, i); }

// Bytes of a bitmap of n rows, ceil(n / 8).
inline constexpr uint64_t bitmap_bytes(uint64_t n) { return (n + 7) / 8; }

// True when any of the bits of rows 0 .. n-1 is set; the bits past n - 1 do
// not count. Stops at the first byte with a valid row.
inline bool any_bit_set(const uint8_t* bits, uint32_t n) {
  const uint64_t whole = n / 8;
  for (uint64_t k = 0; k < whole; ++k) {
    if (bits[k] != 0) return true;
  }
  return n % 8 != 0 && (bits[whole] & ((1u << (n % 8)) - 1)) != 0;
}

// The values buffer: n values of Out, or one unset value when n is 0.
// A large one is advised for huge pages: written whole right away, it costs
// a TLB miss and, when fresh, a page fault every 4 KiB on small pages.
template <class Out>
ZarnelBytes alloc_values(uint32_t n) {
  const uint64_t bytes = (n == 0 ? uint64_t{1} : uint64_t{n}) * sizeof(Out);
  ZarnelBytes values = alloc_buffer(bytes);
  advise_huge_pages(values.get(), bytes);
  return values;
}

// Two readers of an operand's rows, the same rows either way: through the
// selection, or straight from the values when the identity is trusted.
template <class C>
struct SelectedRows {
  const void* data;
  const uint32_t* selection;
  C operator[](uint64_t i) const { return load_value<C>(data, selection[i]); }
};

template <class C>
struct DenseRows {
  const void* data;
  C operator[](uint64_t i) const { return load_value<C>(data, i); }
};

// Calls f with the fastest reader of v's rows.
template <class C, class F>
decltype(auto) with_rows(const ZarnelVector& v, F&& f) {
  if (reads_identity(v)) return f(DenseRows<C>{v.data});
  return f(SelectedRows<C>{v.data, v.selection});
}

// The validity of a two-vector result over n rows, b = ceil(n / 8) bytes:
// none when neither operand has one; otherwise the AND of both (or the copy
// of the one present) over whole bytes, the bits past row n - 1 included.
// The buffer is dropped when n is 0, and when every row is valid: bytes
// 0 .. b-2 all 0xFF and the last byte exactly the mask of its rows, so a last
// byte with a bit set past row n - 1 keeps the validity.
inline ZarnelBytes and_validity(const uint8_t* left, const uint8_t* right, uint32_t n) {
  if (left == nullptr && right == nullptr) return nullptr;
  const uint64_t b = bitmap_bytes(n);
  ZarnelBytes out = alloc_buffer(b == 0 ? 1 : b);
  uint8_t* dst = out.get();
  if (left != nullptr && right != nullptr) {
    for (uint64_t k = 0; k < b; ++k) dst[k] = static_cast<uint8_t>(left[k] & right[k]);
  } else if (b != 0) {
    std::memcpy(dst, left != nullptr ? left : right, b);
  }
  if (n == 0) return nullptr;
  for (uint64_t k = 0; k + 1 < b; ++k) {
    if (dst[k] != 0xFF) return out;
  }
  const uint8_t last_mask = n % 8 == 0 ? uint8_t{0xFF} : static_cast<uint8_t>((1u << (n % 8)) - 1);
  if (dst[b - 1] != last_mask) return out;
  return nullptr;
}

// The validity of a one-vector result: none when v has none; otherwise a
// byte-for-byte copy of its first ceil(n / 8) bytes (stray bits past row
// n - 1 included) in a buffer of at least one byte, never reduced. For n = 0
// the one byte describes no row and is zeroed.
inline ZarnelBytes copy_validity(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return nullptr;
  const uint64_t b = bitmap_bytes(n);
  ZarnelBytes out = alloc_buffer(b == 0 ? 1 : b);
  if (b == 0) {
    out.get()[0] = 0;
  } else {
    std::memcpy(out.get(), validity, b);
  }
  return out;
}

// The dense result record (gather.h): n values, identity selection, flags
// SEL_IDENTITY | SEL_PERMUTATION, the result type stamped.
using ::zarnel::dense_result;

// The first pass of a two-vector operation over rows 0 .. n-1; returns the
// OR of the rows' failure tests.
//
// Rows go in blocks of a fixed count and then a tail: a loop of known trip
// count over a buffer that aliases nothing, ORing its failures into an
// integer (the vectoriser does not reduce a bool), is one the compiler turns
// into vector code on the dense path. The integer is as wide as an operand,
// so that the vector code ORs whole lanes instead of narrowing each test.
inline constexpr uint32_t kPassBlock = 64;

template <class In>
using FailWord = std::conditional_t<sizeof(In) == 8, uint64_t, uint32_t>;

template <class Op, class L, class R>
bool binary_pass(const Op& op, L left, R right, typename Op::Out* __restrict out, uint32_t n) {
  bool any_fails = false;
  uint64_t i = 0;
  for (; i + kPassBlock <= n; i += kPassBlock) {
    FailWord<typename Op::In> block_fails = 0;
    for (uint32_t j = 0; j < kPassBlock; ++j) {
      const auto l = left[i + j];
      const auto r = right[i + j];
      out[i + j] = op.value(l, r);
      block_fails |= static_cast<FailWord<typename Op::In>>(op.fails(l, r));
    }
    any_fails |= block_fails != 0;
  }
  for (; i < n; ++i) {
    const auto l = left[i];
    const auto r = right[i];
    out[i] = op.value(l, r);
    any_fails |= op.fails(l, r);
  }
  return any_fails;
}

// A dictionary of at most eight 4-byte values fits one register, and its
// rows are then looked up eight at a time with one lane permute, instead of
// a load per row, which leaves a row loop bound by its loads (the processor's
// own gather is slower still). register_dictionary says whether v is one.
inline constexpr uint32_t kRegisterValues = 8;

template <class C>
bool register_dictionary(const ZarnelVector& v) {
  return sizeof(C) == 4 && !reads_identity(v) && v.data_length > 0 && v.data_length <= kRegisterValues;
}

// Three readers of an operand's rows eight at a time, into one register:
// loaded when the identity is trusted, looked up by the permute when
// register_dictionary holds, else read through the selection row by row.
struct DenseLanes {
  const uint8_t* data;
  __m256i operator()(uint64_t start) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + start * 4));
  }
};

struct RegisterLanes {
  __m256i table;
  const uint32_t* selection;
  __m256i operator()(uint64_t start) const {
    return _mm256_permutevar8x32_epi32(table, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(selection + start)));
  }
};

struct SelectedLanes {
  const uint8_t* data;
  const uint32_t* selection;
  __m256i operator()(uint64_t start) const {
    const uint32_t* sel = selection + start;
    const auto at = [&](int k) { return load_value<int32_t>(data, sel[k]); };
    return _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
  }
};

// Calls f with the fastest eight-row reader of v's 4-byte rows.
template <class F>
decltype(auto) with_lanes(const ZarnelVector& v, F&& f) {
  if (reads_identity(v)) return f(DenseLanes{static_cast<const uint8_t*>(v.data)});
  if (register_dictionary<uint32_t>(v)) {
    uint32_t table[kRegisterValues] = {};
    std::memcpy(table, v.data, uint64_t{v.data_length} * sizeof(uint32_t));
    return f(RegisterLanes{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table)), v.selection});
  }
  return f(SelectedLanes{static_cast<const uint8_t*>(v.data), v.selection});
}

// The first pass of a two-vector operation over 4-byte operands when one is
// a register_dictionary: each eight rows are read into registers and
// combined in the same step, so that no looked-up value is stored and read
// back. The lanes pass through arrays only in the source: where the
// operation vectorises, the compiler keeps them in registers. The rows past
// the last whole eight go as binary_pass reads them.
template <class Op, class L, class R>
bool lane_binary_pass(const Op& op, L left, R right, const ZarnelVector& lv, const ZarnelVector& rv,
                      typename Op::Out* __restrict out, uint32_t n) {
  using In = typename Op::In;
  using Word = FailWord<In>;
  static_assert(sizeof(In) == 4);
  Word fails = 0;
  uint64_t i = 0;
  for (; i + kRegisterValues <= n; i += kRegisterValues) {
    alignas(32) In a[kRegisterValues];
    alignas(32) In b[kRegisterValues];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), left(i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), right(i));
    for (uint32_t k = 0; k < kRegisterValues; ++k) {
      out[i + k] = op.value(a[k], b[k]);
      fails |= static_cast<Word>(op.fails(a[k], b[k]));
    }
  }
  const SelectedRows<In> lt{lv.data, lv.selection + i};
  const SelectedRows<In> rt{rv.data, rv.selection + i};
  return (fails != 0) | binary_pass(op, lt, rt, out + i, static_cast<uint32_t>(n - i));
}

// A two-vector kernel: length and row-count checks, the values, the
// re-check pass when some row failed, then the validity by and_validity.
template <class Op>
KernelResult binary_arith(const ZarnelVector& left, const ZarnelVector& right, ZarnelType result_type,
                          const char* kernel, const Op& op) {
  using In = typename Op::In;
  using Out = typename Op::Out;
  check_same_length(left, right, kernel);
  const uint32_t n = left.length;
  check_row_count(n, kernel);
  ZarnelBytes values = alloc_values<Out>(n);
  Out* out = reinterpret_cast<Out*>(values.get());
  const bool any_fails = [&] {
    if constexpr (sizeof(In) == 4) {
      if (register_dictionary<In>(left) || register_dictionary<In>(right)) {
        return with_lanes(left, [&](auto l) {
          return with_lanes(right, [&](auto r) { return lane_binary_pass(op, l, r, left, right, out, n); });
        });
      }
    }
    return with_rows<In>(
        left, [&](auto l) { return with_rows<In>(right, [&](auto r) { return binary_pass(op, l, r, out, n); }); });
  }();
  if (any_fails) {
    const SelectedRows<In> l{left.data, left.selection};
    const SelectedRows<In> r{right.data, right.selection};
    for (uint64_t i = 0; i < n; ++i) {
      if (row_valid(left.validity, i) && row_valid(right.validity, i) && op.fails(l[i], r[i])) {
        op.raise(values.release(), l[i], r[i]);
      }
    }
  }
  ZarnelBytes validity = and_validity(left.validity, right.validity, n);
  return dense_result(std::move(values), std::move(validity), n, result_type);
}

// The first pass of a one-vector operation, blocked as binary_pass.
template <class Op, class V>
bool unary_pass(const Op& op, V v, typename Op::Out* __restrict out, uint32_t n) {
  bool any_fails = false;
  uint64_t i = 0;
  for (; i + kPassBlock <= n; i += kPassBlock) {
    FailWord<typename Op::In> block_fails = 0;
    for (uint32_t j = 0; j < kPassBlock; ++j) {
      const auto x = v[i + j];
      out[i + j] = op.value(x);
      block_fails |= static_cast<FailWord<typename Op::In>>(op.fails(x));
    }
    any_fails |= block_fails != 0;
  }
  for (; i < n; ++i) {
    const auto x = v[i];
    out[i] = op.value(x);
    any_fails |= op.fails(x);
  }
  return any_fails;
}

// A one-vector kernel (with a scalar, or negation): the values, the
// re-check pass over v's own validity when some row failed, then the copied
// validity.
template <class Op>
KernelResult unary_arith(const ZarnelVector& v, ZarnelType result_type, const char* kernel, const Op& op) {
  using In = typename Op::In;
  using Out = typename Op::Out;
  const uint32_t n = v.length;
  check_row_count(n, kernel);
  ZarnelBytes values = alloc_values<Out>(n);
  Out* out = reinterpret_cast<Out*>(values.get());
  const bool any_fails = with_rows<In>(v, [&](auto rows) { return unary_pass(op, rows, out, n); });
  if (any_fails) {
    const SelectedRows<In> rows{v.data, v.selection};
    for (uint64_t i = 0; i < n; ++i) {
      if (row_valid(v.validity, i) && op.fails(rows[i])) op.raise(values.release(), rows[i]);
    }
  }
  ZarnelBytes validity = copy_validity(v.validity, n);
  return dense_result(std::move(values), std::move(validity), n, result_type);
}

// A one-vector kernel whose every row is a constant `fill` without reading
// the values (a zero scalar divisor, modulo by -1). Unless `raise` is
// nullptr, any valid row among rows 0 .. n-1 (any row at all without a validity)
// fails: raise gets the values buffer, releases it and throws. Bits past row
// n - 1 do not count.
template <class Out, class Raise>
KernelResult fill_arith(const ZarnelVector& v, ZarnelType result_type, const char* kernel, Out fill,
                        const Raise& raise) {
  const uint32_t n = v.length;
  check_row_count(n, kernel);
  ZarnelBytes values = alloc_values<Out>(n);
  Out* out = reinterpret_cast<Out*>(values.get());
  for (uint64_t i = 0; i < n; ++i) out[i] = fill;
  if constexpr (!std::is_same_v<Raise, std::nullptr_t>) {
    if (n != 0 && (v.validity == nullptr || any_bit_set(v.validity, n))) raise(values.release());
  }
  ZarnelBytes validity = copy_validity(v.validity, n);
  return dense_result(std::move(values), std::move(validity), n, result_type);
}

}  // namespace zarnel::arith

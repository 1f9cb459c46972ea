/*
 * Implements the compare kernels for the narrow integers, UINT64 and BOOL, and puts them in the
 * kernel table's compare slots. Each kernel first rejects bad input (mismatched lengths, too many
 * rows, a BOOL scalar other than 0 or 1). It then lets with_compare_op turn the runtime operator
 * into a comparator and builds a BOOL result bitmap. The narrow kernels leave shape handling to
 * the predicate helpers. The UINT64 and BOOL kernels allocate a zeroed bitmap and fill it through
 * set_row_bits or a row loop that skips null rows.
 */
#include "zarnel/kernels/compare_int.h"

#include <stdexcept>

#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

// Only the logical lengths are compared, so data_length and shape may differ; the throw comes
// before any allocation.
void check_lengths(const char* message, const ZarnelVector& left, const ZarnelVector& right) {
  if (left.length != right.length) throw std::invalid_argument(message);
}

// Rows [0, n) in ascending order into a zeroed bitmap: a row null in
// `validity` costs one bit test and reads neither its selection entry nor its
// value. Outcomes gather in a register and each byte is stored once.
template <class RowTest>
void set_row_bits(uint8_t* bits, uint32_t n, const uint8_t* validity, const RowTest& row_test) {
  // With no validity every row is tested, so the shared packer does the whole job.
  if (validity == nullptr) {
    pack_row_bits(bits, n, nullptr, row_test);
    return;
  }
  const RowTest test = row_test;
  // Full groups of eight: one validity byte is read per group, and only rows whose bit is set call
  // the test. Each bits byte is then written once, replacing its zero.
  for (uint32_t g = 0; g < n / 8; ++g) {
    const uint32_t valid = validity[g];
    uint32_t byte = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      if ((valid >> i) & 1u) byte |= static_cast<uint32_t>(test(g * 8 + i)) << i;
    }
    bits[g] = static_cast<uint8_t>(byte);
  }
  // The tail rows, from n - n % 8 to n - 1, are ORed in one at a time; for n = 13 these are rows 8
  // to 12.
  for (uint32_t r = n / 8 * 8; r < n; ++r) {
    if (bit_at(validity, r) && test(r)) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

}  // namespace

template <ZarnelType T>
KernelResult fi_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op) {
  using C = physical_t<T>;
  // data is copied out of v so that the by-value capture below holds a plain pointer rather than a
  // reference into v.
  const void* data = v.data;
  // with_compare_op hands the lambda a comparator cmp for op, and the kernel returns whatever the
  // lambda returns.
  return with_compare_op(op, [&](auto cmp) {
    // Captured by value: the bitmap stores may alias anything reached by
    // reference, which would reload the scalar on every row.
    return predicate_by_shape("fi_compare_scalar", v, [data, scalar, cmp](uint32_t j) {
      return cmp(static_cast<int64_t>(load_value<C>(data, j)), scalar);
    });
  });
}

template <ZarnelType T>
KernelResult fi_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  using C = physical_t<T>;
  // Lengths are checked before the row limit, so a length mismatch is reported first even when
  // both vectors are too long.
  check_lengths("fi_compare_vector: operand lengths must match", left, right);
  check_row_count("fi_compare_vector", left.length);
  const uint32_t n = left.length;
  return with_compare_op(op, [&](auto cmp) {
    // Two constants: one comparison decides every row, and only the combined validity says which
    // rows are null.
    if (left.data_length == 1 && right.data_length == 1) {
      const ZarnelBytes validity = validity_and(left.validity, right.validity, n);
      const bool outcome = cmp(load_value<C>(left.data, 0), load_value<C>(right.data, 0));
      return bool_result_constant(outcome, validity.get(), n);
    }
    const void* ld = left.data;
    const void* rd = right.data;
    const uint32_t* ls = left.selection;
    const uint32_t* rs = right.selection;
    // Each row reads both values through its selection entries at the type's own width, without
    // widening, so signedness follows the type.
    return bool_result_from_rows(validity_and(left.validity, right.validity, n), n, [ld, rd, ls, rs, cmp](uint32_t r) {
      return cmp(load_value<C>(ld, ls[r]), load_value<C>(rd, rs[r]));
    });
  });
}

KernelResult u64_compare_scalar(const ZarnelVector& v, uint64_t scalar, CompareOp op) {
  check_row_count("u64_compare_scalar", v.length);
  const uint32_t n = v.length;
  return with_compare_op(op, [&](auto cmp) {
    // The bitmap starts zeroed because set_row_bits only ever sets bits.
    ZarnelBytes bits = bitmap_alloc_zeroed(n);
    ZarnelBytes validity;
    // The result gets its own copy of v's validity, while v's pointer is what set_row_bits
    // consults.
    if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
    const void* data = v.data;
    const uint32_t* sel = v.selection;
    set_row_bits(bits.get(), n, v.validity,
                 [&](uint32_t r) { return cmp(load_value<uint64_t>(data, sel[r]), scalar); });
    return make_bool_result(std::move(bits), std::move(validity), n);
  });
}

KernelResult u64_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  check_lengths("u64_compare_vector: operand lengths must match", left, right);
  check_row_count("u64_compare_vector", left.length);
  const uint32_t n = left.length;
  return with_compare_op(op, [&](auto cmp) {
    // The combined validity is built first and is also what set_row_bits skips by, so a row null
    // on either side is never read.
    ZarnelBytes validity = validity_and_masked(left.validity, right.validity, n);
    ZarnelBytes bits = bitmap_alloc_zeroed(n);
    const void* ld = left.data;
    const void* rd = right.data;
    const uint32_t* ls = left.selection;
    const uint32_t* rs = right.selection;
    set_row_bits(bits.get(), n, validity.get(),
                 [&](uint32_t r) { return cmp(load_value<uint64_t>(ld, ls[r]), load_value<uint64_t>(rd, rs[r])); });
    return make_bool_result(std::move(bits), std::move(validity), n);
  });
}

KernelResult bool_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op) {
  // Taken as unsigned, any negative scalar is huge: -1 becomes 2^64 - 1 and is refused, as is
  // 2^32.
  if (static_cast<uint64_t>(scalar) > 1) {
    throw std::invalid_argument("bool_compare_scalar: BOOL column requires a boolean literal (scalar must be 0 or 1)");
  }
  check_row_count("bool_compare_scalar", v.length);
  const uint32_t n = v.length;
  const bool m = scalar == 1;
  return with_compare_op(op, [&](auto cmp) {
    ZarnelBytes bits = bitmap_alloc_zeroed(n);
    const auto* data = static_cast<const uint8_t*>(v.data);
    const uint32_t* sel = v.selection;
    // Row r's value is bit sel[r] of the data bitmap.
    const auto test = [&](uint32_t r) { return cmp(bit_at(data, sel[r]), m); };
    if (v.validity == nullptr) {
      set_row_bits(bits.get(), n, nullptr, test);
      return make_bool_result(std::move(bits), ZarnelBytes(), n);
    }
    // The validity is rebuilt from the valid rows while they are tested, so null rows never reach
    // test.
    ZarnelBytes rebuilt = bitmap_alloc_zeroed(n);
    uint32_t valid_rows = 0;
    for (uint32_t r = 0; r < n; ++r) {
      if (!bit_at(v.validity, r)) continue;
      ++valid_rows;
      rebuilt.get()[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
      bits.get()[r / 8] |= static_cast<uint8_t>(static_cast<uint32_t>(test(r)) << (r % 8));
    }
    if (valid_rows == n) rebuilt.reset();  // every row valid, or no rows
    return make_bool_result(std::move(bits), std::move(rebuilt), n);
  });
}

// Slots 19 and 20 of the narrow integers, UINT64 and BOOL.
void register_compare_int_kernels(KernelTable& table) {
  // The six narrow types share one template, instantiated once per type.
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    table[T].compare_scalar = &fi_compare_scalar<T>;
    table[T].compare_vector = &fi_compare_vector<T>;
  });
  // UINT64's scalar slot goes through the entry that passes the signed scalar's bits on as
  // unsigned; no BOOL vector kernel is registered here.
  table[UINT64].compare_scalar = &u64_compare_scalar_entry;
  table[UINT64].compare_vector = &u64_compare_vector;
  table[BOOL].compare_scalar = &bool_compare_scalar;
}

}  // namespace zarnel

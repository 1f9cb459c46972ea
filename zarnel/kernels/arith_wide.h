// Exact 64-bit arithmetic: slots 4 to 14 of INT64 (shared by types 40 and
// 42; type 5 has none) and slots 4 to 13 of UINT64. The signed and unsigned
// kernels are one implementation over a signedness policy.
//
// Every valid row gets the exact result or the kernel raises: an exact
// result outside the 64-bit range, or a zero divisor, on a row valid (in both
// operands, for two vectors) goes to the thrower of zarnel/errors.h. A null
// row that fails keeps the wrapped value (the low 64 bits of the exact
// result), or 0 for a zero divisor; INT64_MIN / -1 keeps INT64_MIN. Signed
// division truncates toward zero, a remainder takes the sign of the dividend,
// and x mod -1 is 0.
//
// Results take one of two forms:
//  - row-wise: dense, identity selection, flags 3, the validity AND of the
//    operands (dropped when every row is valid);
//  - shape-keeping: one value per physical value of the shape operand, whose
//    data_length, length and selection it keeps (the shared identity table
//    when its identity flag holds for all its rows, the shared zero table
//    when it has one value, else an owned copy of its n entries), a verbatim
//    copy of its first ceil(n / 8) validity bytes (none when it has none),
//    and its flags AND 0x0b for INT64, all eight bits for UINT64.
// The result type is INT64 (also for types 40 and 42) or UINT64.
//
// Two vectors (slots 4 to 8): the lengths must match ("i64_add: length
// mismatch", ...), checked first. An operand that is a constant without
// validity is taken as a scalar (left first, unless both are), computed once
// per physical value of the other operand on its own side; if any such value
// fails, the kernel falls back to the row-wise path, which alone decides
// about errors. Otherwise the result keeps the other operand's shape.
//
// With a scalar (slots 9 to 13, the vector on the left) and negation (slot
// 14, INT64 only): one operation per physical value, the shape-keeping
// result. A failing value raises only when a valid row references it; a
// zero divisor raises when some row is valid and the vector has a value.
//
// A vector of more than 2^31 rows is refused with std::length_error before
// anything is allocated; allocation failure is std::bad_alloc; on any
// exception every buffer has been released.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

KernelResult i64_add(const ZarnelVector& left, const ZarnelVector& right);
KernelResult i64_sub(const ZarnelVector& left, const ZarnelVector& right);
KernelResult i64_mul(const ZarnelVector& left, const ZarnelVector& right);
KernelResult i64_div(const ZarnelVector& left, const ZarnelVector& right);
KernelResult i64_mod(const ZarnelVector& left, const ZarnelVector& right);
KernelResult i64_add_scalar(const ZarnelVector& v, int64_t s);
KernelResult i64_sub_scalar(const ZarnelVector& v, int64_t s);
KernelResult i64_mul_scalar(const ZarnelVector& v, int64_t s);
KernelResult i64_div_scalar(const ZarnelVector& v, int64_t s);
KernelResult i64_mod_scalar(const ZarnelVector& v, int64_t s);
KernelResult i64_neg(const ZarnelVector& v);

KernelResult u64_add(const ZarnelVector& left, const ZarnelVector& right);
KernelResult u64_sub(const ZarnelVector& left, const ZarnelVector& right);
KernelResult u64_mul(const ZarnelVector& left, const ZarnelVector& right);
KernelResult u64_div(const ZarnelVector& left, const ZarnelVector& right);
KernelResult u64_mod(const ZarnelVector& left, const ZarnelVector& right);
KernelResult u64_add_scalar(const ZarnelVector& v, uint64_t s);
KernelResult u64_sub_scalar(const ZarnelVector& v, uint64_t s);
KernelResult u64_mul_scalar(const ZarnelVector& v, uint64_t s);
KernelResult u64_div_scalar(const ZarnelVector& v, uint64_t s);
KernelResult u64_mod_scalar(const ZarnelVector& v, uint64_t s);

// The UINT64 scalar kernels as slots 9 to 13 hold them: the slot's signed
// scalar is passed on bit for bit.
template <KernelResult (*Kernel)(const ZarnelVector&, uint64_t)>
KernelResult u64_scalar_entry(const ZarnelVector& v, int64_t s) {
  return Kernel(v, static_cast<uint64_t>(s));
}

}  // namespace zarnel

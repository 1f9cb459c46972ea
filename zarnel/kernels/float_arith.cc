/*
 * Supplies the FLOAT32 and FLOAT64 arithmetic and negation kernels by wrapping the per-row
 * operations in functor structs that the shared arithmetic frame drives. Each binary kernel passes
 * a BinaryOp that calls fp_arith to binary_arith with its kernel name, and float_neg passes NegOp
 * to unary_arith. The registration function then stores every instantiation in both types' table
 * slots.
 */
#include "zarnel/kernels/float_arith.h"

#include <cstdint>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

// The operations in the frame's functor form: no row ever fails, so the
// frame's re-check pass folds away.
template <class C, ArithOp A>
struct BinaryOp {
  using In = C;
  using Out = C;
  C value(C l, C r) const { return fp_arith<A>(l, r); }
  // Floating-point results never fail, because IEEE 754 yields infinity or NaN instead, so this
  // constant false lets the frame drop its failure path.
  bool fails(C, C) const { return false; }
  // Unreachable because fails always returns false, so the frame never calls it.
  [[noreturn]] void raise(void*, C, C) const { __builtin_unreachable(); }
};

template <class C>
struct NegOp {
  using In = C;
  using Out = C;
  // Canonicalising the negated value makes -(+0) come out as +0, and turns any NaN into the one
  // quiet NaN instead of a NaN with its sign flipped.
  C value(C x) const { return fp_canonicalize(-x); }
  bool fails(C) const { return false; }
  [[noreturn]] void raise(void*, C) const { __builtin_unreachable(); }
};

template <ZarnelType T, ArithOp A>
KernelResult binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  // The functor's element type comes from T's physical type, so one template serves both widths.
  return arith::binary_arith(left, right, T, kernel, BinaryOp<physical_t<T>, A>{});
}

}  // namespace

template <ZarnelType T>
KernelResult float_add(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, ArithOp::kAddition>(left, right, "float_add");
}
template <ZarnelType T>
KernelResult float_sub(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, ArithOp::kSubtraction>(left, right, "float_sub");
}
template <ZarnelType T>
KernelResult float_mul(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, ArithOp::kMultiplication>(left, right, "float_mul");
}
template <ZarnelType T>
KernelResult float_div(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, ArithOp::kDivision>(left, right, "float_div");
}
template <ZarnelType T>
KernelResult float_mod(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, ArithOp::kModulo>(left, right, "float_mod");
}
template <ZarnelType T>
KernelResult float_neg(const ZarnelVector& v) {
  return arith::unary_arith(v, T, "float_neg", NegOp<physical_t<T>>{});
}

// Slots 4 to 8 and 14 of FLOAT32 and FLOAT64.
void register_float_arith_kernels(KernelTable& table) {
  // The templated lambda is instantiated once for each of FLOAT32 and FLOAT64, so each type's
  // slots point at kernels of its own width.
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.add = &float_add<T>;
    k.sub = &float_sub<T>;
    k.mul = &float_mul<T>;
    k.div = &float_div<T>;
    k.mod = &float_mod<T>;
    k.neg = &float_neg<T>;
  });
}

}  // namespace zarnel

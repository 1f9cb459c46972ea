#include "zarnel/kernels/float_arith.h"

#include <cstdint>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/physical.h"

namespace zarnel {
namespace {

// The operations in the frame's functor form: no row ever fails, so the
// frame's re-check pass folds away.
template <class C, FloatArith A>
struct BinaryOp {
  using In = C;
  using Out = C;
  C value(C l, C r) const { return fp_arith<A>(l, r); }
  bool fails(C, C) const { return false; }
  [[noreturn]] void raise(void*, C, C) const { __builtin_unreachable(); }
};

template <class C>
struct NegOp {
  using In = C;
  using Out = C;
  C value(C x) const { return fp_canonicalize(-x); }
  bool fails(C) const { return false; }
  [[noreturn]] void raise(void*, C) const { __builtin_unreachable(); }
};

template <ZarnelType T, FloatArith A>
KernelResult binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  return arith::binary_arith(left, right, T, kernel, BinaryOp<physical_t<T>, A>{});
}

}  // namespace

template <ZarnelType T>
KernelResult float_add(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, FloatArith::kAdd>(left, right, "float_add");
}
template <ZarnelType T>
KernelResult float_sub(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, FloatArith::kSub>(left, right, "float_sub");
}
template <ZarnelType T>
KernelResult float_mul(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, FloatArith::kMul>(left, right, "float_mul");
}
template <ZarnelType T>
KernelResult float_div(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, FloatArith::kDiv>(left, right, "float_div");
}
template <ZarnelType T>
KernelResult float_mod(const ZarnelVector& left, const ZarnelVector& right) {
  return binary<T, FloatArith::kMod>(left, right, "float_mod");
}
template <ZarnelType T>
KernelResult float_neg(const ZarnelVector& v) {
  return arith::unary_arith(v, T, "float_neg", NegOp<physical_t<T>>{});
}

#define ZARNEL_INSTANTIATE_FLOAT_ARITH(T)                                               \
  template KernelResult float_add<T>(const ZarnelVector&, const ZarnelVector&);         \
  template KernelResult float_sub<T>(const ZarnelVector&, const ZarnelVector&);         \
  template KernelResult float_mul<T>(const ZarnelVector&, const ZarnelVector&);         \
  template KernelResult float_div<T>(const ZarnelVector&, const ZarnelVector&);         \
  template KernelResult float_mod<T>(const ZarnelVector&, const ZarnelVector&);         \
  template KernelResult float_neg<T>(const ZarnelVector&);
ZARNEL_INSTANTIATE_FLOAT_ARITH(FLOAT32)
ZARNEL_INSTANTIATE_FLOAT_ARITH(FLOAT64)
#undef ZARNEL_INSTANTIATE_FLOAT_ARITH

}  // namespace zarnel

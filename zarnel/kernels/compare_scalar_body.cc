/*
 * Defines the six INT64 compare-with-scalar bodies. Each is a thin wrapper that instantiates one
 * shared template with its comparator type and its own name, and that name becomes the prefix of
 * any error it raises. All row handling goes to scalar_predicate with the word-walk dense pass.
 */
#include "zarnel/kernels/compare_scalar_body.h"

#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/scalar_predicate.h"

namespace zarnel {
namespace {

template <class Cmp>
KernelResult compare_body(const char* kernel, const ZarnelVector& v, int64_t scalar) {
  // The kernel name is passed through so that errors read "compare_scalar_<op>: ...", as the
  // oversized-vector test expects, and ScalarTest<Cmp> carries the scalar into every row test.
  return scalar_predicate<DensePass::kWordWalk, int64_t>(kernel, v, ScalarTest<Cmp>{scalar});
}

}  // namespace

KernelResult compare_scalar_eq(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpEq>("compare_scalar_eq", v, scalar);
}

KernelResult compare_scalar_ne(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpNe>("compare_scalar_ne", v, scalar);
}

KernelResult compare_scalar_gt(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpGt>("compare_scalar_gt", v, scalar);
}

KernelResult compare_scalar_ge(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpGe>("compare_scalar_ge", v, scalar);
}

KernelResult compare_scalar_lt(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpLt>("compare_scalar_lt", v, scalar);
}

KernelResult compare_scalar_le(const ZarnelVector& v, int64_t scalar) {
  return compare_body<CmpLe>("compare_scalar_le", v, scalar);
}

}  // namespace zarnel

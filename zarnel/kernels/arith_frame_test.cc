#include "zarnel/kernels/arith_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/kernel_table.h"

namespace {

// Every arithmetic, scalar-arithmetic and bitwise kernel of the table takes
// exactly 2^31 rows and refuses one more. Neither count is materialised: the
// operands are constants over one value (their selection a short table that
// nothing before the first allocation reads), and every allocation is
// refused, so a kernel that passed its row check stops at its first
// allocation with std::bad_alloc, and one that refused says so before any.
TEST(ArithFrame, RowCountBoundIsExactlyTwoToTheThirtyOne) {
  alignas(16) static const uint8_t kValue[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint32_t kZeros[8] = {};
  const auto constant = [](ZarnelType type, uint32_t rows) {
    return ZarnelVector{kValue, kZeros, 1, rows, nullptr, type, 0};
  };
  const std::string refusal = ": row count above 2147483648";
  int kernels = 0;
  for (uint32_t t = 1; t < zarnel::kKernelTableSize; ++t) {
    const zarnel::TypeKernels& k = zarnel::kernel_table()[t];
    const auto type = static_cast<ZarnelType>(t);
    for (uint32_t rows : {uint32_t{1} << 31, (uint32_t{1} << 31) + 1}) {
      const ZarnelVector v = constant(type, rows);
      std::vector<std::pair<std::string, std::function<KernelResult()>>> calls;
      const std::pair<const char*, zarnel::BinaryKernel> binary[] = {
          {"add", k.add},         {"sub", k.sub},       {"mul", k.mul},         {"div", k.div}, {"mod", k.mod},
          {"bit_and", k.bit_and}, {"bit_or", k.bit_or}, {"bit_xor", k.bit_xor}, {"shl", k.shl}, {"shr", k.shr},
      };
      // Each lambda copies f by an init-capture: clang 14 captures no
      // structured binding by name.
      for (const auto& [name, f] : binary) {
        if (f != nullptr) calls.push_back({name, [f = f, v] { return f(v, v); }});
      }
      const std::pair<const char*, zarnel::ScalarArithKernel> scalar[] = {
          {"add_scalar", k.add_scalar}, {"sub_scalar", k.sub_scalar}, {"mul_scalar", k.mul_scalar},
          {"div_scalar", k.div_scalar}, {"mod_scalar", k.mod_scalar},
      };
      for (const auto& [name, f] : scalar) {
        if (f == nullptr) continue;
        // 0 and -1 take the divisions' filled and negated paths.
        for (int64_t s : {int64_t{3}, int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
          calls.push_back({std::string(name) + " " + std::to_string(s), [f = f, v, s] { return f(v, s); }});
        }
      }
      const std::pair<const char*, zarnel::UnaryKernel> unary[] = {{"neg", k.neg}, {"bit_not", k.bit_not}};
      for (const auto& [name, f] : unary) {
        if (f != nullptr) calls.push_back({name, [f = f, v] { return f(v); }});
      }
      const std::pair<const char*, zarnel::FloatScalarArithKernel> float_scalar[] = {
          {"float_add_scalar", k.float_add_scalar}, {"float_sub_scalar", k.float_sub_scalar},
          {"float_mul_scalar", k.float_mul_scalar}, {"float_div_scalar", k.float_div_scalar},
          {"float_mod_scalar", k.float_mod_scalar},
      };
      for (const auto& [name, f] : float_scalar) {
        if (f != nullptr) calls.push_back({name, [f = f, v] { return f(v, 2.0); }});
      }
      for (const auto& [name, run] : calls) {
        const std::string outcome = zarnel::testing::outcome_without_memory(run);
        const std::string where = "type " + std::to_string(t) + ", " + name + ", " + std::to_string(rows) + " rows";
        if (rows == uint32_t{1} << 31) {
          ++kernels;
          EXPECT_EQ(outcome, "refused allocation") << where;
        } else {
          const bool refused = outcome.size() > refusal.size() &&
                               outcome.compare(outcome.size() - refusal.size(), refusal.size(), refusal) == 0;
          EXPECT_TRUE(refused) << where << ": " << outcome;
        }
      }
    }
  }
  // Every integer, float, INT128 and INTERVAL family is among them.
  EXPECT_GT(kernels, 300);
}

}  // namespace

/*
 * Checks every arithmetic thrower against the exact exception class and the full message text. The
 * same table also verifies that the thrower releases the traced block it is given. expect_report
 * runs one thrower and compares typeid and what() with the expected values. The table test runs
 * every case twice, once with a fresh block and once with null. Two smaller tests pin the dash's
 * UTF-8 bytes and check that throw_bad_alloc throws a plain std::bad_alloc.
 */
#include "zarnel/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "zarnel/alloc.h"

namespace {

using zarnel::ArithOp;

// Runs `thrower` on a fresh traced block (or on null) and checks the exact
// exception type and message. The block must be released by the thrower:
// the sanitizer build reports a leak if it is not and a double free if the
// test's own cleanup ran too, so the test never frees it.
void expect_report(const std::function<void(void*)>& thrower, bool with_buffer, const std::type_info& type,
                   const std::string& message, const std::string& what) {
  // Any block size would do, because the throwers only release the block and never read it.
  void* buffer = with_buffer ? zarnel_traced_malloc(64) : nullptr;
  // Stops this check before the thrower runs when a wanted block could not be allocated, so a null
  // result is never tested as a buffer case.
  ASSERT_TRUE(!with_buffer || buffer != nullptr);
  try {
    thrower(buffer);
    // This line is reached only when the thrower returns instead of throwing.
    ADD_FAILURE() << what << ": returned";
  } catch (const std::exception& e) {
    // typeid on the caught reference yields the dynamic type, so both a subclass and a base class
    // fail the comparison. An exception that does not derive from std::exception escapes the catch
    // and fails the test.
    EXPECT_EQ(typeid(e), type) << what << ": threw " << typeid(e).name();
    // The message is compared byte for byte, so the dash and every fixed piece of the report must
    // match.
    EXPECT_EQ(std::string(e.what()), message) << what;
  }
}

TEST(ArithmeticReports, ThrowersReleaseThenThrowExactReports) {
  // Copied into the [=] lambdas that need INT64_MIN as an argument.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::type_info& overflow = typeid(std::overflow_error);
  const std::type_info& domain = typeid(std::domain_error);
  // type refers to a typeid result, which lives for the whole program, so the reference held in
  // each case stays valid.
  struct Case {
    const char* what;
    std::function<void(void*)> thrower;
    const std::type_info& type;
    const char* message;
  };
  // Full messages are spelled out so that a change to any piece of a report is caught. The 0 - 42
  // case shows that the negation text formats whatever right value it is given. The division by 7
  // shows that every non-zero divisor takes the overflow report.
  const Case cases[] = {
      {"i64 add", [](void* b) { zarnel::throw_i64_add_overflow(b); }, overflow,
       "INT64 addition overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 mul", [](void* b) { zarnel::throw_i64_mul_overflow(b); }, overflow,
       "INT64 multiplication overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 sub 1 - MIN", [=](void* b) { zarnel::throw_i64_sub_overflow(b, 1, kMin); }, overflow,
       "INT64 subtraction overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 sub -2 - MAX", [](void* b) { zarnel::throw_i64_sub_overflow(b, -2, INT64_MAX); }, overflow,
       "INT64 subtraction overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 sub 0 - MIN", [=](void* b) { zarnel::throw_i64_sub_overflow(b, 0, kMin); }, overflow,
       "INT64 negation overflow: -(-9223372036854775808) does not fit INT64 — fail loud, never a wrapped answer"},
      {"i64 sub 0 - 42 (a positive right value prints without sign)",
       [](void* b) { zarnel::throw_i64_sub_overflow(b, 0, 42); }, overflow,
       "INT64 negation overflow: -(42) does not fit INT64 — fail loud, never a wrapped answer"},
      {"i64 div by zero", [](void* b) { zarnel::throw_i64_div_error(b, 0); }, domain,
       "INT64 division by zero: the divisor is 0 — fail loud, never a silent 0"},
      {"i64 div MIN / -1", [](void* b) { zarnel::throw_i64_div_error(b, -1); }, overflow,
       "INT64 division overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 div other divisor", [](void* b) { zarnel::throw_i64_div_error(b, 7); }, overflow,
       "INT64 division overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"i64 mod by zero", [](void* b) { zarnel::throw_i64_mod_by_zero(b); }, domain,
       "INT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0"},
      {"u64 add", [](void* b) { zarnel::throw_u64_add_overflow(b); }, overflow,
       "UINT64 addition overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer"},
      {"u64 mul", [](void* b) { zarnel::throw_u64_mul_overflow(b); }, overflow,
       "UINT64 multiplication overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer"},
      {"u64 div by zero", [](void* b) { zarnel::throw_u64_div_by_zero(b); }, domain,
       "UINT64 division by zero: the divisor is 0 — fail loud, never a silent 0"},
      {"u64 mod by zero", [](void* b) { zarnel::throw_u64_mod_by_zero(b); }, domain,
       "UINT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0"},
      {"uint sub 16", [](void* b) { zarnel::throw_uint_sub_overflow(b, 16); }, overflow,
       "UINT16 subtraction overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer"},
      {"uint sub 32", [](void* b) { zarnel::throw_uint_sub_overflow(b, 32); }, overflow,
       "UINT32 subtraction overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer"},
      {"uint sub 64", [](void* b) { zarnel::throw_uint_sub_overflow(b, 64); }, overflow,
       "UINT64 subtraction overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer"},
      // The generic throwers serve the narrow kernels, which name the widened
      // result type.
      {"INT8 mod by zero reports INT16", [](void* b) { zarnel::throw_arith_zero_divisor(b, INT16, ArithOp::kModulo); },
       domain, "INT16 modulo by zero: the divisor is 0 — fail loud, never a silent 0"},
      {"INT16 add scalar", [](void* b) { zarnel::throw_arith_overflow(b, INT32, ArithOp::kAddition); }, overflow,
       "INT32 addition overflow: exact integer result exceeds INT32 — fail loud, never a wrapped answer"},
      {"INT64 negation", [](void* b) { zarnel::throw_arith_overflow(b, INT64, ArithOp::kNegation); }, overflow,
       "INT64 negation overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer"},
      {"UINT8 div scalar", [](void* b) { zarnel::throw_arith_overflow(b, UINT16, ArithOp::kDivision); }, overflow,
       "UINT16 division overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer"},
      {"UINT16 mul scalar", [](void* b) { zarnel::throw_arith_overflow(b, UINT32, ArithOp::kMultiplication); },
       overflow,
       "UINT32 multiplication overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer"},
      {"UINT32 div by zero", [](void* b) { zarnel::throw_arith_zero_divisor(b, UINT64, ArithOp::kDivision); }, domain,
       "UINT64 division by zero: the divisor is 0 — fail loud, never a silent 0"},
  };
  // Every case runs with a block and with null; the null run appends " (null)" to its label so a
  // failure names which run broke.
  for (const Case& c : cases) {
    for (bool with_buffer : {true, false}) {
      expect_report(c.thrower, with_buffer, c.type, c.message, std::string(c.what) + (with_buffer ? "" : " (null)"));
    }
  }
}

// \xE2\x80\x94 is the UTF-8 encoding of U+2014, so this ties the source's escape to the exact
// bytes a reader of the message receives.
TEST(ArithmeticReports, DashIsEmDashInUtf8) {
  const std::string report = zarnel::arith_zero_divisor_report(INT32, ArithOp::kDivision);
  EXPECT_EQ(report, "INT32 division by zero: the divisor is 0 \xE2\x80\x94 fail loud, never a silent 0");
}

// Catching std::exception and comparing the exact typeid confirms a plain std::bad_alloc, not a
// derived class.
TEST(ArithmeticReports, BadAllocIsPlainStdBadAlloc) {
  try {
    zarnel::throw_bad_alloc();
    ADD_FAILURE() << "returned";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(std::bad_alloc));
  }
}

}  // namespace

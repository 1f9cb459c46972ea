/*
 * Builds the texts of exact-arithmetic errors and throws them after the caller's buffer is
 * released. type_name and op_word turn a result type and an operation into words. overflow_report
 * and arith_zero_divisor_report join those words with a fixed tail. The public throwers choose
 * std::overflow_error or std::domain_error. Most throwers only fix the type and operation;
 * subtraction with a zero left operand and division by a non-zero divisor each pick a different
 * report.
 */
#include "zarnel/errors.h"

#include <new>
#include <stdexcept>

#include "zarnel/alloc.h"

namespace zarnel {

namespace {

constexpr const char* kWrappedTail = " \u2014 fail loud, never a wrapped answer";
constexpr const char* kZeroDivisorTail = " by zero: the divisor is 0 \u2014 fail loud, never a silent 0";

// The null check lets every thrower accept a kernel that has no partial buffer.
void release(void* buffer) noexcept {
  if (buffer != nullptr) zarnel_traced_free(buffer);
}

// The switch names every enumerator; the final return serves only a value outside them.
const char* op_word(ArithOp op) {
  switch (op) {
    case ArithOp::kAddition: return "addition";
    case ArithOp::kSubtraction: return "subtraction";
    case ArithOp::kMultiplication: return "multiplication";
    case ArithOp::kDivision: return "division";
    case ArithOp::kModulo: return "modulo";
    case ArithOp::kNegation: return "negation";
  }
  return "operation";
}

// Both range checks rely on each family's enumerators being contiguous in ZarnelType.
bool is_unsigned_int(ZarnelType t) { return t >= UINT8 && t <= UINT64; }
bool is_signed_int(ZarnelType t) { return t >= INT8 && t <= INT64; }

std::string width_name(bool is_unsigned, unsigned width) {
  return (is_unsigned ? "UINT" : "INT") + std::to_string(width);
}

std::string type_name(ZarnelType t) {
  // fixed_item_width times 8 gives the width in bits, so INT32 is named "INT32"; any type that is
  // not an integer falls back to its number, e.g. "type 7".
  if (is_signed_int(t) || is_unsigned_int(t)) return width_name(is_unsigned_int(t), fixed_item_width(t) * 8);
  return "type " + std::to_string(static_cast<uint32_t>(t));
}

// Takes the type name as a string, so throw_uint_sub_overflow can pass a name built from a bit
// width rather than from a ZarnelType.
std::string overflow_report(const std::string& t, bool is_unsigned, ArithOp op) {
  return t + " " + op_word(op) +
         (is_unsigned ? " overflow: exact integer result is outside " : " overflow: exact integer result exceeds ") +
         t + kWrappedTail;
}

}  // namespace

std::string arith_overflow_report(ZarnelType result_type, ArithOp op) {
  return overflow_report(type_name(result_type), is_unsigned_int(result_type), op);
}

std::string arith_zero_divisor_report(ZarnelType result_type, ArithOp op) {
  return type_name(result_type) + " " + op_word(op) + kZeroDivisorTail;
}

void throw_bad_alloc() { throw std::bad_alloc(); }

// The buffer is released before the message is built, so a bad_alloc thrown while joining the text
// cannot leak the buffer.
void throw_arith_overflow(void* buffer, ZarnelType result_type, ArithOp op) {
  release(buffer);
  throw std::overflow_error(arith_overflow_report(result_type, op));
}

void throw_arith_zero_divisor(void* buffer, ZarnelType result_type, ArithOp op) {
  release(buffer);
  throw std::domain_error(arith_zero_divisor_report(result_type, op));
}

void throw_i64_add_overflow(void* buffer) { throw_arith_overflow(buffer, INT64, ArithOp::kAddition); }

void throw_i64_mul_overflow(void* buffer) { throw_arith_overflow(buffer, INT64, ArithOp::kMultiplication); }

// Only left == 0 gives the negation text that names the right value; for right = INT64_MIN that
// text reads "-(-9223372036854775808)".
void throw_i64_sub_overflow(void* buffer, int64_t left, int64_t right) {
  release(buffer);
  if (left != 0) throw std::overflow_error(arith_overflow_report(INT64, ArithOp::kSubtraction));
  // std::to_string prints INT64_MIN's magnitude correctly, with its sign.
  throw std::overflow_error("INT64 negation overflow: -(" + std::to_string(right) + ") does not fit INT64" +
                            kWrappedTail);
}

// Divisor 0 raises domain_error; every other divisor, such as -1, raises the overflow report.
void throw_i64_div_error(void* buffer, int64_t divisor) {
  if (divisor == 0) throw_arith_zero_divisor(buffer, INT64, ArithOp::kDivision);
  throw_arith_overflow(buffer, INT64, ArithOp::kDivision);
}

void throw_i64_mod_by_zero(void* buffer) { throw_arith_zero_divisor(buffer, INT64, ArithOp::kModulo); }

void throw_u64_add_overflow(void* buffer) { throw_arith_overflow(buffer, UINT64, ArithOp::kAddition); }

void throw_u64_mul_overflow(void* buffer) { throw_arith_overflow(buffer, UINT64, ArithOp::kMultiplication); }

void throw_u64_div_by_zero(void* buffer) { throw_arith_zero_divisor(buffer, UINT64, ArithOp::kDivision); }

void throw_u64_mod_by_zero(void* buffer) { throw_arith_zero_divisor(buffer, UINT64, ArithOp::kModulo); }

// The name comes from the bit width alone: 32 gives "UINT32" with the unsigned "is outside"
// wording.
void throw_uint_sub_overflow(void* buffer, unsigned width) {
  release(buffer);
  throw std::overflow_error(overflow_report(width_name(true, width), true, ArithOp::kSubtraction));
}

}  // namespace zarnel

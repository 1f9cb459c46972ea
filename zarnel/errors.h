// The error reports of exact integer arithmetic. The arithmetic kernels
// return the exact result or raise; they never wrap and never answer 0 for a
// zero divisor. Every report is joined from the same pieces:
//
//   overflow      "<T> <op> overflow: exact integer result exceeds <T> — fail loud, never a wrapped answer"
//                 (unsigned T: "... exact integer result is outside <T> — ...")      std::overflow_error
//   zero divisor  "<T> <op> by zero: the divisor is 0 — fail loud, never a silent 0"  std::domain_error
//
// where T names the result type (never the operand type): "INT" or "UINT"
// followed by its width in bits. The dash is U+2014. No report names a row or
// a value, except the INT64 negation that a subtraction 0 - r raises.
//
// Every thrower takes the kernel's partial values buffer (a block of
// zarnel_traced_malloc, or null) first and releases it with
// zarnel_traced_free before anything else, so a kernel that raises through
// one leaks nothing. Should building the message itself run out of memory,
// std::bad_alloc propagates instead; the buffer is released by then.
// The throwers live out of line so that they cost nothing on the kernels'
// normal path.
#pragma once

#include <cstdint>
#include <string>

#include "zarnel/vector.h"

namespace zarnel {

// The operation word of a report.
enum class ArithOp : uint8_t { kAddition, kSubtraction, kMultiplication, kDivision, kModulo, kNegation };

// The report texts. `result_type` is one of INT16, INT32, INT64, UINT16,
// UINT32, UINT64 (INT8 and UINT8 are named alike, though no kernel produces
// them); any other type is named by its number.
std::string arith_overflow_report(ZarnelType result_type, ArithOp op);
std::string arith_zero_divisor_report(ZarnelType result_type, ArithOp op);

// Throws std::bad_alloc without a message: the answer to a null block from
// zarnel_traced_malloc.
[[noreturn]] void throw_bad_alloc();

// Release `buffer` (when not null), then throw the overflow report
// (std::overflow_error) or the zero-divisor report (std::domain_error). The
// kernels whose report has no dedicated thrower below raise through these.
[[noreturn]] void throw_arith_overflow(void* buffer, ZarnelType result_type, ArithOp op);
[[noreturn]] void throw_arith_zero_divisor(void* buffer, ZarnelType result_type, ArithOp op);

// The throwers of the 64-bit kernels and of unsigned subtraction. Each
// releases `buffer` (when not null), then throws.
[[noreturn]] void throw_i64_add_overflow(void* buffer);
[[noreturn]] void throw_i64_mul_overflow(void* buffer);
// A subtraction l - r outside INT64. With l = 0 the subtraction is a negation
// (only r = INT64_MIN overflows), reported as
// "INT64 negation overflow: -(<r>) does not fit INT64 — fail loud, never a wrapped answer";
// otherwise the INT64 subtraction overflow report.
[[noreturn]] void throw_i64_sub_overflow(void* buffer, int64_t left, int64_t right);
// Divisor 0: the INT64 division-by-zero report (std::domain_error); any other
// divisor (the kernels pass -1, for INT64_MIN / -1): the INT64 division
// overflow report (std::overflow_error).
[[noreturn]] void throw_i64_div_error(void* buffer, int64_t divisor);
[[noreturn]] void throw_i64_mod_by_zero(void* buffer);
[[noreturn]] void throw_u64_add_overflow(void* buffer);
[[noreturn]] void throw_u64_mul_overflow(void* buffer);
[[noreturn]] void throw_u64_div_by_zero(void* buffer);
[[noreturn]] void throw_u64_mod_by_zero(void* buffer);
// An unsigned subtraction below zero; `width` is the result width in bits
// (16 for UINT8 operands, 32 for UINT16, 64 for UINT32 and UINT64).
[[noreturn]] void throw_uint_sub_overflow(void* buffer, unsigned width);

}  // namespace zarnel

/*
 * String comparison kernels: a string vector against a scalar, against a range of two bounds, or
 * against a second string vector, each giving a boolean result with its own validity. Every public
 * kernel first checks its row count and refuses elided payloads in all operands. It then runs its
 * body inside under_name, so an ElidedPayload raised deep in the order is rethrown under the
 * kernel's name. Work then splits by operand shape: a constant is tested once; a dictionary tests
 * each entry once and expands the entry results through the selection; dense rows go through the
 * row walk of string_order.h or pack_row_bits. For two vectors, a constant side without validity
 * is turned into the scalar path, two small dictionaries share a table of entry pairs, and the
 * rest are tested row by row.
 */
#include "zarnel/kernels/string_predicates.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/string_order.h"

namespace zarnel {

// Raises the bare ElidedPayload from the order code; under_name is what turns it into a message
// that carries a kernel's name.
void throw_elided_payload() { throw ElidedPayload(); }

bool str_payload_equal(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  // Reached through str_slot_tail_equal only after the head words matched, so both slots are long
  // and of equal length, and their first four bytes already agree through the key. Lane 3 is used
  // as the arena offset. For two 20-byte strings, 16 bytes are compared from offset + 4. The
  // elision check stays here because row bodies can call the order without the kernels' up-front
  // refusal.
  if (is_elided_slot(a) || is_elided_slot(b)) throw_elided_payload();
  // The heads matched: same length, same key, so the first four bytes agree.
  return std::memcmp(arena_a + a.lane[3] + 4, arena_b + b.lane[3] + 4, a.lane[0] - 4) == 0;
}

namespace {

const StringData& string_block(const ZarnelVector& v) { return *static_cast<const StringData*>(v.data); }

// The message is the kernel name followed by the fixed text, for example "str_between: string
// payloads are elided".
[[noreturn]] void throw_elided(const char* kernel) {
  throw std::invalid_argument(std::string(kernel) + ": string payloads are elided");
}

// Looks at every physical value, so the refusal happens before any result buffer is allocated and
// does not depend on which rows are reached.
void refuse_elided_payloads(const char* kernel, const ZarnelVector& v) {
  if (has_elided_payloads(v)) throw_elided(kernel);
}

void refuse_elided_slot(const char* kernel, const StringSlot* s) {
  if (is_elided_slot(*s)) throw_elided(kernel);
}

// Runs a kernel body, renaming a refusal that the order raised deep inside.
template <class Body>
KernelResult under_name(const char* kernel, Body&& body) {
  // Only ElidedPayload is renamed; any other exception passes through unchanged. throw_elided
  // never returns, so the catch needs no return value.
  try {
    return body();
  } catch (const ElidedPayload&) {
    throw_elided(kernel);
  }
}

// Row test of one string against a fixed one under Cmp.
template <class Cmp>
inline bool test_against(const StringSlot& row, const uint8_t* arena, const FixedString& q) {
  // EQ and NE use the head-and-tail equality and never the three-way order; every other Cmp goes
  // through the prefix-key order.
  if constexpr (std::is_same_v<Cmp, CmpEq>) {
    return str_equal(row, arena, q);
  } else if constexpr (std::is_same_v<Cmp, CmpNe>) {
    return !str_equal(row, arena, q);
  } else {
    return str_ordered<Cmp>(row, arena, q);
  }
}

// The pairwise twin of test_against: both strings are read from slots, each with its own arena.
template <class Cmp>
inline bool test_pair(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  if constexpr (std::is_same_v<Cmp, CmpEq>) {
    return str_equal(a, arena_a, b, arena_b);
  } else if constexpr (std::is_same_v<Cmp, CmpNe>) {
    return !str_equal(a, arena_a, b, arena_b);
  } else {
    return str_ordered<Cmp>(a, arena_a, b, arena_b);
  }
}

// The scalar's key, head word and tie word are formed once for the whole loop. Output bit r
// belongs to logical row r, whose slot is found through selection[r]. `out` must arrive zeroed, as
// walk_rows_by_words requires.
template <class Cmp>
void scalar_rows(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena, const StringSlot* scalar,
                 const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out, uint32_t n) {
  const FixedString q(scalar, scalar_arena);
  walk_rows_by_words(out, validity, n, [&](uint32_t r) { return test_against<Cmp>(slots[selection[r]], arena, q); });
}

// The row test of a range: LoCmp against lo (CmpGe or CmpGt), HiCmp against
// hi (CmpLe or CmpLt). The row's key is formed once; when it ties with
// neither bound both tests are made on keys and combined without a branch
// (a row fails either test at random on real data).
template <class LoCmp, class HiCmp>
struct RangeTest {
  // Both bounds are FixedStrings, so their keys and tie words are built once per kernel call, not
  // once per row.
  FixedString lo, hi;
  bool operator()(const StringSlot& s, const uint8_t* arena) const {
    // Example: a row "m" has key 0x6D000000, lo "a" has 0x61000000 and hi "z" has 0x7A000000.
    // Neither key ties, so the row passes because 1 & 1 from the two key tests. On a tie with
    // either bound, both full ordered tests are made, and the && skips the hi test once lo fails.
    const uint32_t k = str_prefix_key(s);
    if (k != lo.key && k != hi.key) [[likely]]
      return static_cast<int>(LoCmp{}(k, lo.key)) & static_cast<int>(HiCmp{}(k, hi.key));
    return str_ordered<LoCmp>(s, arena, lo) && str_ordered<HiCmp>(s, arena, hi);
  }
};

template <class LoCmp, class HiCmp>
void between_rows(const StringSlot* slots, const uint8_t* arena, const uint32_t* selection, const StringSlot* lo,
                  const uint8_t* lo_arena, const StringSlot* hi, const uint8_t* hi_arena, const uint8_t* validity,
                  uint8_t* out, uint32_t count) {
  const RangeTest<LoCmp, HiCmp> test{FixedString(lo, lo_arena), FixedString(hi, hi_arena)};
  // Each row's slot is read through the selection; the RangeTest is captured by reference and
  // shared by every row.
  pack_row_bits(out, count, validity, [&](uint32_t r) { return test(slots[selection[r]], arena); });
}

// Each side has its own selection; `validity` is the combined validity the caller formed, so rows
// that are null on either side are skipped by the walk.
template <class Cmp>
void vector_rows(const StringSlot* left_slots, const uint32_t* left_sel, const uint8_t* left_arena,
                 const StringSlot* right_slots, const uint32_t* right_sel, const uint8_t* right_arena,
                 const uint8_t* validity, uint8_t* out, uint32_t n) {
  walk_rows_by_words(out, validity, n, [&](uint32_t r) {
    return test_pair<Cmp>(left_slots[left_sel[r]], left_arena, right_slots[right_sel[r]], right_arena);
  });
}

// The operand's shape picks the amount of work. A constant is tested once, a dictionary is tested
// once per entry into a byte predicate, and only dense input allocates the bitmaps here. GT, GE
// and LT go through the exported bodies; every other operator calls scalar_rows directly. Both
// routes reach scalar_rows<Cmp>.
template <class Cmp>
KernelResult compare_scalar_with(const ZarnelVector& v, const StringSlot* scalar, const uint8_t* scalar_arena) {
  const uint32_t n = v.length;
  const StringData& block = string_block(v);
  const StringSlot* slots = block.slots;
  const uint8_t* arena = block.arena;
  switch (operand_shape(v)) {
    case OperandShape::kConstant:
      // The single physical value decides every row; the input's validity is handed on for the
      // null rows.
      return bool_result_constant(test_against<Cmp>(slots[0], arena, FixedString(scalar, scalar_arena)), v.validity, n);
    case OperandShape::kDictionary: {
      const uint32_t d = v.data_length;
      // One byte per dictionary entry (d of them). With d much smaller than n, most rows cost only
      // a lookup.
      ZarnelBytes predicate = alloc_buffer(d);
      uint8_t* p = predicate.get();
      const FixedString q(scalar, scalar_arena);
      for (uint32_t j = 0; j < d; ++j) p[j] = static_cast<uint8_t>(test_against<Cmp>(slots[j], arena, q));
      return bool_from_entry_predicate(p, v);
    }
    case OperandShape::kDense: break;
  }
  ZarnelBytes validity;
  // The output keeps the input's nulls as a copy of its validity; the walk still reads the input's
  // own bitmap to skip null rows.
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  // Zeroed because the walk skips null-only words and ORs in the bits of the partial last byte.
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  const auto run = [&](auto body) { body(slots, v.selection, arena, scalar, scalar_arena, v.validity, bits.get(), n); };
  if constexpr (std::is_same_v<Cmp, CmpGt>) {
    run(str_compare_scalar_gt);
  } else if constexpr (std::is_same_v<Cmp, CmpGe>) {
    run(str_compare_scalar_ge);
  } else if constexpr (std::is_same_v<Cmp, CmpLt>) {
    run(str_compare_scalar_lt);
  } else {
    run(scalar_rows<Cmp>);
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// Body is the exported range body for this pair of comparisons. The RangeTest built here serves
// only the constant and dictionary arms; the dense arm hands the raw bounds to Body, which builds
// its own.
template <class LoCmp, class HiCmp, auto Body>
KernelResult between_arm(const ZarnelVector& v, const StringSlot* lo, const uint8_t* lo_arena, const StringSlot* hi,
                         const uint8_t* hi_arena) {
  const uint32_t n = v.length;
  const StringData& block = string_block(v);
  const StringSlot* slots = block.slots;
  const uint8_t* arena = block.arena;
  const RangeTest<LoCmp, HiCmp> test{FixedString(lo, lo_arena), FixedString(hi, hi_arena)};
  switch (operand_shape(v)) {
    case OperandShape::kConstant: return bool_result_constant(test(slots[0], arena), v.validity, n);
    case OperandShape::kDictionary: {
      const uint32_t d = v.data_length;
      ZarnelBytes map = alloc_buffer(d);
      uint8_t* m = map.get();
      for (uint32_t j = 0; j < d; ++j) m[j] = static_cast<uint8_t>(test(slots[j], arena));
      return bool_from_entry_predicate(m, v);
    }
    case OperandShape::kDense: break;
  }
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  Body(slots, arena, v.selection, lo, lo_arena, hi, hi_arena, v.validity, bits.get(), n);
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// Both operands constant, both with validity: one comparison, the rows'
// validity the AND of both (dropped when every row is valid).
template <class Cmp>
KernelResult both_constant(const ZarnelVector& left, const ZarnelVector& right) {
  const uint32_t n = left.length;
  const StringData& lb = string_block(left);
  const StringData& rb = string_block(right);
  const bool outcome = test_pair<Cmp>(lb.slots[0], lb.arena, rb.slots[0], rb.arena);
  // validity_and gives the combined validity, which may be null when every row is valid; the
  // single outcome is spread over n rows under it.
  const ZarnelBytes validity = validity_and(left.validity, right.validity, n);
  return bool_result_constant(outcome, validity.get(), n);
}

// Tests every left entry against every right entry once. Table byte i * nb + j holds the result
// for entry i against entry j, and each row then looks up its pair through both selections. The
// product and the row offsets are widened to 64 bits; the caller keeps na * nb <= n, so the table
// never has more cells than there are rows.
template <class Cmp>
KernelResult pair_table(const ZarnelVector& left, const ZarnelVector& right) {
  const uint32_t n = left.length;
  const uint32_t na = left.data_length;
  const uint32_t nb = right.data_length;
  const StringData& lb = string_block(left);
  const StringData& rb = string_block(right);
  ZarnelBytes table = alloc_buffer(uint64_t{na} * nb);
  uint8_t* t = table.get();
  for (uint32_t i = 0; i < na; ++i) {
    uint8_t* row = t + uint64_t{i} * nb;
    for (uint32_t j = 0; j < nb; ++j) {
      row[j] = static_cast<uint8_t>(test_pair<Cmp>(lb.slots[i], lb.arena, rb.slots[j], rb.arena));
    }
  }
  ZarnelBytes validity = validity_and(left.validity, right.validity, n);
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  bool_bits_from_pair_table(t, nb, left.selection, right.selection, validity.get(), bits.get(), n);
  return make_bool_result(std::move(bits), std::move(validity), n);
}

template <class Cmp>
KernelResult vector_rows_way(const ZarnelVector& left, const ZarnelVector& right) {
  const uint32_t n = left.length;
  const StringData& lb = string_block(left);
  const StringData& rb = string_block(right);
  // The combined validity is formed before the walk and passed to the body, so rows null on either
  // side are never tested, and it also becomes the result's validity.
  ZarnelBytes validity = validity_and(left.validity, right.validity, n);
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  const auto run = [&](auto body) {
    body(lb.slots, left.selection, lb.arena, rb.slots, right.selection, rb.arena, validity.get(), bits.get(), n);
  };
  if constexpr (std::is_same_v<Cmp, CmpGt>) {
    run(str_compare_vector_gt);
  } else if constexpr (std::is_same_v<Cmp, CmpGe>) {
    run(str_compare_vector_ge);
  } else if constexpr (std::is_same_v<Cmp, CmpLt>) {
    run(str_compare_vector_lt);
  } else if constexpr (std::is_same_v<Cmp, CmpLe>) {
    run(str_compare_vector_le);
  } else {
    run(vector_rows<Cmp>);
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// str_compare_scalar past its checks; an elided payload met on the way is
// left for the caller to name.
KernelResult compare_scalar_unnamed(const ZarnelVector& v, const StringSlot* scalar, const uint8_t* scalar_arena,
                                    CompareOp op) {
  // with_compare_op hands over a functor object whose type stands for op; only its type is used,
  // to instantiate the matching compare_scalar_with.
  return with_compare_op(op, [&](auto cmp) { return compare_scalar_with<decltype(cmp)>(v, scalar, scalar_arena); });
}

}  // namespace

// predicate holds one byte per dictionary entry. Row r takes predicate[selection[r]], and any
// nonzero byte sets the bit because pack_eight_rows converts it to bool.
void expand_entry_predicate(const uint8_t* predicate, const uint32_t* selection, const uint8_t* validity, uint8_t* out,
                            uint32_t n) {
  walk_rows_by_words(out, validity, n, [&](uint32_t r) { return predicate[selection[r]]; });
}

// Shared by the scalar and range kernels for the dictionary case: the output keeps the input's
// validity, and the bits come from the entry bytes.
KernelResult bool_from_entry_predicate(const uint8_t* predicate, const ZarnelVector& v) {
  const uint32_t n = v.length;
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  expand_entry_predicate(predicate, v.selection, v.validity, bits.get(), n);
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// The exported scalar bodies fix the comparison at compile time and all run scalar_rows.
void str_compare_scalar_gt(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n) {
  scalar_rows<CmpGt>(slots, selection, arena, scalar, scalar_arena, validity, out, n);
}

void str_compare_scalar_ge(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n) {
  scalar_rows<CmpGe>(slots, selection, arena, scalar, scalar_arena, validity, out, n);
}

void str_compare_scalar_lt(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n) {
  scalar_rows<CmpLt>(slots, selection, arena, scalar, scalar_arena, validity, out, n);
}

KernelResult str_compare_scalar(const ZarnelVector& v, const StringSlot* scalar, const uint8_t* scalar_arena,
                                CompareOp op) {
  static constexpr const char* kName = "str_compare_scalar";
  // The checks run before any allocation. The vector and then the scalar are refused while nothing
  // has been read past their slots.
  check_row_count(kName, v.length);
  refuse_elided_payloads(kName, v);
  refuse_elided_slot(kName, scalar);
  return under_name(kName, [&] { return compare_scalar_unnamed(v, scalar, scalar_arena, op); });
}

// Declares one exported range body per pairing of an inclusive or exclusive lower bound with an
// inclusive or exclusive upper bound.
#define ZARNEL_STR_BETWEEN_BODY(name, LoCmp, HiCmp)                                                          \
  void name(const StringSlot* slots, const uint8_t* arena, const uint32_t* selection, const StringSlot* lo,  \
            const uint8_t* lo_arena, const StringSlot* hi, const uint8_t* hi_arena, const uint8_t* validity, \
            uint8_t* out, uint32_t count) {                                                                  \
    between_rows<LoCmp, HiCmp>(slots, arena, selection, lo, lo_arena, hi, hi_arena, validity, out, count);   \
  }
ZARNEL_STR_BETWEEN_BODY(str_between_closed, CmpGe, CmpLe)
ZARNEL_STR_BETWEEN_BODY(str_between_closed_open, CmpGe, CmpLt)
ZARNEL_STR_BETWEEN_BODY(str_between_open_closed, CmpGt, CmpLe)
ZARNEL_STR_BETWEEN_BODY(str_between_open, CmpGt, CmpLt)
#undef ZARNEL_STR_BETWEEN_BODY

KernelResult str_between(const ZarnelVector& v, const StringSlot* lo, const uint8_t* lo_arena, const StringSlot* hi,
                         const uint8_t* hi_arena, bool lo_inclusive, bool hi_inclusive) {
  static constexpr const char* kName = "str_between";
  check_row_count(kName, v.length);
  refuse_elided_payloads(kName, v);
  refuse_elided_slot(kName, lo);
  refuse_elided_slot(kName, hi);
  return under_name(kName, [&] {
    // An inclusive lo takes CmpGe and an exclusive one CmpGt; hi takes CmpLe or CmpLt the same
    // way. The four arms cover all flag combinations.
    if (lo_inclusive && hi_inclusive)
      return between_arm<CmpGe, CmpLe, str_between_closed>(v, lo, lo_arena, hi, hi_arena);
    if (lo_inclusive) return between_arm<CmpGe, CmpLt, str_between_closed_open>(v, lo, lo_arena, hi, hi_arena);
    if (hi_inclusive) return between_arm<CmpGt, CmpLe, str_between_open_closed>(v, lo, lo_arena, hi, hi_arena);
    return between_arm<CmpGt, CmpLt, str_between_open>(v, lo, lo_arena, hi, hi_arena);
  });
}

#define ZARNEL_STR_COMPARE_VECTOR_BODY(name, Cmp)                                                              \
  void name(const StringSlot* left_slots, const uint32_t* left_sel, const uint8_t* left_arena,                 \
            const StringSlot* right_slots, const uint32_t* right_sel, const uint8_t* right_arena,              \
            const uint8_t* validity, uint8_t* out, uint32_t n) {                                               \
    vector_rows<Cmp>(left_slots, left_sel, left_arena, right_slots, right_sel, right_arena, validity, out, n); \
  }
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_gt, CmpGt)
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_ge, CmpGe)
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_lt, CmpLt)
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_le, CmpLe)
#undef ZARNEL_STR_COMPARE_VECTOR_BODY

KernelResult str_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  static constexpr const char* kName = "str_compare_vector";
  // A length mismatch is refused before the row-count check and the elision scans.
  if (left.length != right.length) throw std::invalid_argument("str_compare_vector: operand lengths must match");
  check_row_count(kName, left.length);
  refuse_elided_payloads(kName, left);
  refuse_elided_payloads(kName, right);
  const uint32_t n = left.length;
  const StringData& lb = string_block(left);
  const StringData& rb = string_block(right);
  // A side with exactly one physical value counts as a constant.
  const bool left_constant = left.data_length == 1;
  const bool right_constant = right.data_length == 1;
  // A constant without validity stands in for a scalar.
  if (right_constant && right.validity == nullptr) {
    // The right constant has no nulls of its own, so the left vector's validity alone decides
    // nulls, as on the scalar path.
    return under_name(kName, [&] { return compare_scalar_unnamed(left, &rb.slots[0], rb.arena, op); });
  }
  // The scalar path always puts the row on the left. With the constant here on the left, the
  // operator is mirrored so that constant op row keeps its meaning.
  if (left_constant && left.validity == nullptr) {
    return under_name(kName,
                      [&] { return compare_scalar_unnamed(right, &lb.slots[0], lb.arena, mirror_compare_op(op)); });
  }
  return under_name(kName, [&] {
    return with_compare_op(op, [&](auto cmp) {
      using Cmp = decltype(cmp);
      // Only reached when both constants carry validity, since a constant without validity was
      // turned into the scalar path above.
      if (left_constant && right_constant) return both_constant<Cmp>(left, right);
      const uint32_t na = left.data_length;
      const uint32_t nb = right.data_length;
      // Example: n = 1000, na = 10, nb = 50 gives a 500-cell table, so 500 tests replace 1000.
      // With na = nb = 40 the product of 1600 exceeds n, and the rows are walked instead.
      if (!left_constant && !right_constant && na > 1 && na < n && nb > 1 && nb < n && uint64_t{na} * nb <= n) {
        return pair_table<Cmp>(left, right);
      }
      return vector_rows_way<Cmp>(left, right);
    });
  });
}

// Slots 20, 23 and 24 of the strings; VARBINARY and STRING_T65 have no
// range test.
void register_string_predicate_kernels(KernelTable& table) {
  // All four string types get vector and scalar comparison; the range test is registered only for
  // the two types listed next.
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>([&]<ZarnelType T>() {
    table[T].compare_vector = &str_compare_vector;
    table[T].str_compare_scalar = &str_compare_scalar;
  });
  for_each_type<VARCHAR, STRING_T63>([&]<ZarnelType T>() { table[T].str_between = &str_between; });
}

}  // namespace zarnel

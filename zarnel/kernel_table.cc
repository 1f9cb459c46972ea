// The one registration point of the kernel table. Each kernel family is
// stored for the types that own kernels (INT8 to INT64, the unsigned and
// floating-point types, INTERVAL, BOOL, the strings, NULL_T101 and
// INT128_T103); the alias types are copied from INT32 and INT64 last, so
// that they share every function pointer of the families registered before.
#include "zarnel/kernel_table.h"

#include <type_traits>

#include "zarnel/kernels/aggregate.h"
#include "zarnel/kernels/arith_int.h"
#include "zarnel/kernels/arith_wide.h"
#include "zarnel/kernels/between.h"
#include "zarnel/kernels/bitwise.h"
#include "zarnel/kernels/compare_int.h"
#include "zarnel/kernels/compare_wide.h"
#include "zarnel/kernels/dictionary_encode.h"
#include "zarnel/kernels/float_arith.h"
#include "zarnel/kernels/float_kernels.h"
#include "zarnel/kernels/gather_fixed.h"
#include "zarnel/kernels/gather_string.h"
#include "zarnel/kernels/interval_arith.h"
#include "zarnel/kernels/isin.h"
#include "zarnel/kernels/order_key.h"
#include "zarnel/kernels/row_hash.h"
#include "zarnel/kernels/string_predicates.h"

namespace zarnel {
namespace {

// Calls f.operator()<T>() for each type of the list, in order.
template <ZarnelType... Types, class F>
void for_each_type(F&& f) {
  (f.template operator()<Types>(), ...);
}

// An aggregate as slots 1 to 3 hold it: a kernel with an unsigned result
// goes through its bit-for-bit adapter.
template <auto Kernel>
constexpr AggregateKernel aggregate_slot() {
  if constexpr (std::is_same_v<decltype(Kernel), AggregateKernel>) {
    return Kernel;
  } else {
    return &aggregate_entry<Kernel>;
  }
}

// Slot 0.
void add_row_hash_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>(
      [&]<ZarnelType T>() { table[T].hash_rows = &fixed_int_hash_rows<T>; });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() { table[T].hash_rows = &float_hash_rows<T>; });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>(
      [&]<ZarnelType T>() { table[T].hash_rows = &str_hash_rows; });
  table[INT64].hash_rows = &i64_hash_rows;
  table[INTERVAL].hash_rows = &interval_hash_rows;
  table[BOOL].hash_rows = &bool_hash_rows;
  table[INT128_T103].hash_rows = &int128_hash_rows;
}

// Slots 1 to 3.
void add_aggregate_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    table[T].sum = aggregate_slot<&fixed_int_sum<T>>();
    table[T].min = aggregate_slot<&fixed_int_min<T>>();
    table[T].max = aggregate_slot<&fixed_int_max<T>>();
  });
  table[INT64].sum = aggregate_slot<&i64_sum>();
  table[INT64].min = aggregate_slot<&i64_min>();
  table[INT64].max = aggregate_slot<&i64_max>();
  table[UINT64].sum = aggregate_slot<&u64_sum>();
  table[UINT64].min = aggregate_slot<&u64_min>();
  table[UINT64].max = aggregate_slot<&u64_max>();
}

// Slots 19 and 20 of the narrow integers, UINT64 and BOOL.
void add_compare_narrow_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    table[T].compare_scalar = &fi_compare_scalar<T>;
    table[T].compare_vector = &fi_compare_vector<T>;
  });
  table[UINT64].compare_scalar = &u64_compare_scalar_entry;
  table[UINT64].compare_vector = &u64_compare_vector;
  table[BOOL].compare_scalar = &bool_compare_scalar;
}

// Slots 4 to 14 of the narrow integers; the unsigned types have no negation.
void add_narrow_arith_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.add = &fixed_int_add<T>;
    k.sub = &fixed_int_sub<T>;
    k.mul = &fixed_int_mul<T>;
    k.div = &fixed_int_div<T>;
    k.mod = &fixed_int_mod<T>;
    k.add_scalar = &fixed_int_add_scalar<T>;
    k.sub_scalar = &fixed_int_sub_scalar<T>;
    k.mul_scalar = &fixed_int_mul_scalar<T>;
    k.div_scalar = &fixed_int_div_scalar<T>;
    k.mod_scalar = &fixed_int_mod_scalar<T>;
  });
  for_each_type<INT8, INT16, INT32>([&]<ZarnelType T>() { table[T].neg = &fixed_int_neg<T>; });
}

// Slot 21 of the integer types and INTERVAL.
void add_between_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>(
      [&]<ZarnelType T>() { table[T].between = &fixed_int_between<T>; });
  table[INT64].between = &i64_between;
  table[UINT64].between = &u64_between_entry;
  table[INTERVAL].between = &interval_between;
}

// Slots 15 to 18 of the fixed-width types; slot 18 of INTERVAL is its
// compaction.
void add_gather_fixed_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>([&]<ZarnelType T>() {
    table[T].take = &fixed_int_take<T>;
    table[T].slice = &fixed_int_slice<T>;
    table[T].materialize = &fixed_int_materialize<T>;
    table[T].dictionary_encode = &fixed_int_dictionary_encode<T>;
  });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    table[T].take = &float_take<T>;
    table[T].slice = &float_slice<T>;
    table[T].materialize = &float_materialize<T>;
    table[T].dictionary_encode = &float_dictionary_encode<T>;
  });
  table[INT64].take = &i64_take;
  table[INT64].slice = &i64_slice;
  table[INT64].materialize = &i64_materialize;
  table[INT64].dictionary_encode = &i64_dictionary_encode;
  table[INT128_T103].take = &int128_take;
  table[INT128_T103].slice = &int128_slice;
  table[INT128_T103].materialize = &int128_materialize;
  table[INT128_T103].dictionary_encode = &int128_dictionary_encode;
  table[INTERVAL].take = &interval_take;
  table[INTERVAL].slice = &interval_slice;
  table[INTERVAL].materialize = &interval_materialize;
  table[INTERVAL].dictionary_encode = &interval_compact;
}

// Slots 20, 23 and 24 of the strings; VARBINARY and STRING_T65 have no
// range test.
void add_string_kernels(KernelTable& table) {
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>([&]<ZarnelType T>() {
    table[T].compare_vector = &str_compare_vector;
    table[T].str_compare_scalar = &str_compare_scalar;
  });
  for_each_type<VARCHAR, STRING_T63>([&]<ZarnelType T>() { table[T].str_between = &str_between; });
}

// Slots 20 and 25 to 34 of FLOAT32 and FLOAT64.
void add_float_kernels(KernelTable& table) {
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.compare_vector = &fp_compare_vector<T>;
    k.float_sum = &float_sum<T>;
    k.float_min = &float_min<T>;
    k.float_max = &float_max<T>;
    k.float_add_scalar = &float_add_scalar<T>;
    k.float_sub_scalar = &float_sub_scalar<T>;
    k.float_mul_scalar = &float_mul_scalar<T>;
    k.float_div_scalar = &float_div_scalar<T>;
    k.float_mod_scalar = &float_mod_scalar<T>;
    k.float_compare_scalar = &fp_compare_scalar<T>;
    k.float_between = &float_between<T>;
  });
}

// Slots 15 to 18 of the four string types: one set of kernels for all.
void add_string_gather_kernels(KernelTable& table) {
  for (ZarnelType t : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    table[t].take = &str_take;
    table[t].slice = &str_slice;
    table[t].materialize = &str_materialize;
    table[t].dictionary_encode = &str_dictionary_encode;
  }
}

// Slots 4 to 14 of INT64 and 4 to 13 of UINT64.
void add_wide_arith_kernels(KernelTable& table) {
  TypeKernels& i = table[INT64];
  i.add = &i64_add;
  i.sub = &i64_sub;
  i.mul = &i64_mul;
  i.div = &i64_div;
  i.mod = &i64_mod;
  i.add_scalar = &i64_add_scalar;
  i.sub_scalar = &i64_sub_scalar;
  i.mul_scalar = &i64_mul_scalar;
  i.div_scalar = &i64_div_scalar;
  i.mod_scalar = &i64_mod_scalar;
  i.neg = &i64_neg;
  TypeKernels& u = table[UINT64];
  u.add = &u64_add;
  u.sub = &u64_sub;
  u.mul = &u64_mul;
  u.div = &u64_div;
  u.mod = &u64_mod;
  u.add_scalar = &u64_scalar_entry<&u64_add_scalar>;
  u.sub_scalar = &u64_scalar_entry<&u64_sub_scalar>;
  u.mul_scalar = &u64_scalar_entry<&u64_mul_scalar>;
  u.div_scalar = &u64_scalar_entry<&u64_div_scalar>;
  u.mod_scalar = &u64_scalar_entry<&u64_mod_scalar>;
}

// Slots 19 and 20 of INT64 and INTERVAL.
void add_compare_wide_kernels(KernelTable& table) {
  table[INT64].compare_scalar = &compare_scalar;
  table[INT64].compare_vector = &compare_vector;
  table[INTERVAL].compare_scalar = &interval_compare_scalar;
  table[INTERVAL].compare_vector = &interval_compare_vector;
}

// Slots 4, 5 and 14 of INTERVAL.
void add_interval_arith_kernels(KernelTable& table) {
  table[INTERVAL].add = &interval_add;
  table[INTERVAL].sub = &interval_sub;
  table[INTERVAL].neg = &interval_neg;
}

// Slots 4 to 8 and 14 of FLOAT32 and FLOAT64.
void add_float_arith_kernels(KernelTable& table) {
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

// Slot 22: every integer type, the floats, INTERVAL and the strings.
void add_isin_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>(
      [&]<ZarnelType T>() { table[T].isin = &fixed_int_isin_entry<T>; });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() { table[T].isin = &float_isin_entry<T>; });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>([&]<ZarnelType T>() { table[T].isin = &str_isin; });
  table[INT64].isin = &fixed_int_isin<INT64>;
  table[INTERVAL].isin = &interval_isin;
}

// Slot 41: every type with an order; INT128_T103 has none.
void add_order_key_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, INT64, UINT8, UINT16, UINT32, UINT64, FLOAT32, FLOAT64, BOOL>(
      [&]<ZarnelType T>() { table[T].order_key = &order_key<T>; });
  for_each_type<VARCHAR, STRING_T63, VARBINARY, STRING_T65>(
      [&]<ZarnelType T>() { table[T].order_key = &str_order_key; });
  table[INTERVAL].order_key = &interval_order_key;
  table[NULL_T101].order_key = &null_order_key;
}

// Slots 35 to 40 of the four signed integer widths.
void add_bitwise_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, INT64>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.bit_and = &bi_and_tmpl<T>;
    k.bit_or = &bi_or_tmpl<T>;
    k.bit_xor = &bi_xor_tmpl<T>;
    k.bit_not = &bitwise_not<T>;
    k.shl = &bitwise_shl<T>;
    k.shr = &bitwise_shr<T>;
  });
}

// Types 30 and 41 run INT32's kernels, types 5, 40 and 42 INT64's, except
// the bitwise slots; type 5 has no arithmetic either.
void add_alias_entries(KernelTable& table) {
  const auto without_bitwise = [](TypeKernels k) {
    k.bit_and = nullptr;
    k.bit_or = nullptr;
    k.bit_xor = nullptr;
    k.bit_not = nullptr;
    k.shl = nullptr;
    k.shr = nullptr;
    return k;
  };
  table[INT32_T30] = without_bitwise(table[INT32]);
  table[INT32_T41] = without_bitwise(table[INT32]);
  table[INT64_T40] = without_bitwise(table[INT64]);
  table[INT64_T42] = without_bitwise(table[INT64]);

  TypeKernels t5 = without_bitwise(table[INT64]);
  t5.add = t5.sub = t5.mul = t5.div = t5.mod = nullptr;
  t5.add_scalar = t5.sub_scalar = t5.mul_scalar = t5.div_scalar = t5.mod_scalar = nullptr;
  t5.neg = nullptr;
  table[INT64_T5] = t5;
}

KernelTable build_kernel_table() {
  KernelTable table{};  // every slot null
  add_row_hash_kernels(table);
  add_aggregate_kernels(table);
  add_compare_narrow_kernels(table);
  add_narrow_arith_kernels(table);
  add_between_kernels(table);
  add_gather_fixed_kernels(table);
  add_string_kernels(table);
  add_float_kernels(table);
  add_string_gather_kernels(table);
  add_wide_arith_kernels(table);
  add_compare_wide_kernels(table);
  add_interval_arith_kernels(table);
  add_float_arith_kernels(table);
  add_isin_kernels(table);
  add_order_key_kernels(table);
  add_bitwise_kernels(table);
  add_alias_entries(table);
  return table;
}

}  // namespace

const KernelTable& kernel_table() {
  static const KernelTable table = build_kernel_table();
  return table;
}

}  // namespace zarnel

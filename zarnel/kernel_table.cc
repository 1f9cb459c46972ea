// The kernel table: the slot order lives in kernel_table.h, each kernel
// family enters its own kernels (zarnel/kernels/registration.h), and the
// alias types are copied from INT32 and INT64 last, so that they share every
// function pointer the families registered.
#include "zarnel/kernel_table.h"

#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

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
  // In the order of the families' first slots.
  register_row_hash_kernels(table);
  register_aggregate_kernels(table);
  register_arith_int_kernels(table);
  register_arith_wide_kernels(table);
  register_interval_arith_kernels(table);
  register_float_arith_kernels(table);
  register_gather_fixed_kernels(table);
  register_gather_string_kernels(table);
  register_dictionary_encode_kernels(table);
  register_compare_int_kernels(table);
  register_compare_wide_kernels(table);
  register_between_kernels(table);
  register_isin_kernels(table);
  register_string_predicate_kernels(table);
  register_float_kernels(table);
  register_bitwise_kernels(table);
  register_order_key_kernels(table);
  add_alias_entries(table);
  return table;
}

}  // namespace

const KernelTable& kernel_table() {
  static const KernelTable table = build_kernel_table();
  return table;
}

}  // namespace zarnel

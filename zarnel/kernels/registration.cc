// The families' entries in the table, in the order of their first slots.
// kernel_table.cc declares add_family_kernels and calls it once, so that the
// table's own files include nothing of the families.
#include "zarnel/kernels/registration.h"

namespace zarnel {

void add_family_kernels(KernelTable& table) {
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
}

}  // namespace zarnel

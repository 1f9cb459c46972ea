// The kernel table: the slot order lives in kernel_table.h, each kernel
// family enters its own kernels, and the alias types are copied from INT32
// and INT64 last, so that they share every function pointer the families
// registered.
#include "zarnel/kernel_table.h"

namespace zarnel {

// The families' entries, defined beside their registration functions
// (kernels/registration.cc), which reach the table only through its header:
// the table knows the families by this one function.
void add_family_kernels(KernelTable& table);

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
  add_family_kernels(table);
  add_alias_entries(table);
  return table;
}

}  // namespace

const KernelTable& kernel_table() {
  static const KernelTable table = build_kernel_table();
  return table;
}

}  // namespace zarnel

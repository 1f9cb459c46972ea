// How a kernel family enters its kernels into the table. Each family file
// defines one register_*_kernels function that stores its kernels into the
// slots of the types it serves; add_family_kernels (registration.cc) calls
// them all for kernel_table.cc, which then copies the alias types' rows.
// Taking the address of a kernel template's specialization in its family's
// function is what instantiates it, so the list of types a kernel serves is
// written once, where it is registered.
#pragma once

#include "zarnel/kernel_table.h"

namespace zarnel {

// Calls f.operator()<T>() for each type of the list, in order.
template <ZarnelType... Types, class F>
void for_each_type(F&& f) {
  (f.template operator()<Types>(), ...);
}

// Instantiates kernels that no slot holds itself (a slot holds their
// adapter, or a dispatcher that calls them) and keeps their bodies out of
// line for the callers that name them directly.
template <auto... Kernels>
void keep_out_of_line() {
  const auto keep = [](auto kernel) { asm volatile("" : : "r"(kernel)); };
  (keep(Kernels), ...);
}

void register_row_hash_kernels(KernelTable& table);
void register_aggregate_kernels(KernelTable& table);
void register_arith_int_kernels(KernelTable& table);
void register_arith_wide_kernels(KernelTable& table);
void register_interval_arith_kernels(KernelTable& table);
void register_float_arith_kernels(KernelTable& table);
void register_gather_fixed_kernels(KernelTable& table);
void register_gather_string_kernels(KernelTable& table);
void register_dictionary_encode_kernels(KernelTable& table);
void register_compare_int_kernels(KernelTable& table);
void register_compare_wide_kernels(KernelTable& table);
void register_between_kernels(KernelTable& table);
void register_isin_kernels(KernelTable& table);
void register_string_predicate_kernels(KernelTable& table);
void register_float_kernels(KernelTable& table);
void register_bitwise_kernels(KernelTable& table);
void register_order_key_kernels(KernelTable& table);

}  // namespace zarnel

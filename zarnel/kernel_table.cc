// The kernel table: the slot order lives in kernel_table.h, each kernel
// family enters its own kernels, and the alias types are copied from INT32
// and INT64 last, so that they share every function pointer the families
// registered.
#include "zarnel/kernel_table.h"

#include <atomic>

#include "zarnel/kernel_table_testing.h"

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

// The table, built on the first call and then published for every later
// one. Not a function-local static: its one-time guard is a lock that no
// fork handler takes, and a fork while another thread was building would
// leave the child's first call waiting for good. Two first callers may both
// build; one publishes its table, and the other frees its own and uses that
// one.
constinit std::atomic<const KernelTable*> g_table{nullptr};
// Test seam: called once by the next first call, between building and
// publishing.
constinit std::atomic<void (*)()> g_build_pause{nullptr};

[[gnu::noinline, gnu::cold]] const KernelTable& build_and_publish() {
  auto* mine = new KernelTable(build_kernel_table());
  if (void (*pause)() = g_build_pause.exchange(nullptr)) pause();
  const KernelTable* published = nullptr;
  if (g_table.compare_exchange_strong(published, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *published;
}

}  // namespace

const KernelTable& kernel_table() {
  const KernelTable* table = g_table.load(std::memory_order_acquire);
  return table != nullptr ? *table : build_and_publish();
}

}  // namespace zarnel

namespace zarnel::kernel_table_testing {

void forget_table() { delete g_table.exchange(nullptr, std::memory_order_acq_rel); }
void pause_build(void (*pause)()) { g_build_pause.store(pause, std::memory_order_release); }

}  // namespace zarnel::kernel_table_testing

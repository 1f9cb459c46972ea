#include "zarnel/logical_type.h"

#include <deque>
#include <mutex>

#include "zarnel/fork_locks.h"

namespace {

// Guards every lookup in and append to the registry.
constinit std::mutex registry_mutex;
[[maybe_unused]] const bool g_registry_held_across_fork =
    zarnel::hold_across_fork(zarnel::ForkLock::kLogicalTypes, &registry_mutex);

// Grow-only; a deque never moves its elements on push_back, so interned
// pointers stay valid. Created on first use, under registry_mutex (not under
// a function-local static's one-time guard, a lock that no fork handler
// takes), and never destroyed, so that pointers held by objects destroyed at
// exit stay valid too.
constinit std::deque<LogicalType>* g_entries = nullptr;

std::deque<LogicalType>& registry() {
  if (g_entries == nullptr) g_entries = new std::deque<LogicalType>();
  return *g_entries;
}

bool same_descriptor(const LogicalType& a, const LogicalType& b) {
  return a.kind == b.kind && a.unit == b.unit && a.offset_minutes == b.offset_minutes && a.precision == b.precision &&
         a.scale == b.scale && a.dimension == b.dimension;
}

}  // namespace

const LogicalType* logical_type_intern(const LogicalType& descriptor) {
  const LogicalType wanted = descriptor;
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::deque<LogicalType>& entries = registry();
  for (const LogicalType& entry : entries) {
    if (same_descriptor(entry, wanted)) return &entry;
  }
  entries.push_back(wanted);
  return &entries.back();
}

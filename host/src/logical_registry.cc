/*
 * Interns LogicalType descriptors: under one mutex, each call compares all fields but reserved
 * against a process-lifetime deque and returns the match's address, else stores a copy with
 * reserved zeroed.
 */
#include "host/src/logical_registry.h"

#include <deque>
#include <mutex>

namespace zarnel_host {
namespace {

bool same(const LogicalType& a, const LogicalType& b) {
  return a.kind == b.kind && a.unit == b.unit && a.offset_minutes == b.offset_minutes && a.precision == b.precision &&
         a.scale == b.scale && a.dimension == b.dimension;
}

}  // namespace

const LogicalType* intern_logical(const LogicalType& descriptor) {
  // Never destroyed: descriptors are referenced by batches until the process ends.
  static auto* mutex = new std::mutex;
  // A deque keeps earlier entries' addresses valid as it grows.
  static auto* entries = new std::deque<LogicalType>;
  std::lock_guard<std::mutex> lock(*mutex);
  for (const LogicalType& e : *entries)
    if (same(e, descriptor)) return &e;
  LogicalType copy = descriptor;
  copy.reserved[0] = copy.reserved[1] = 0;
  entries->push_back(copy);
  return &entries->back();
}

}  // namespace zarnel_host

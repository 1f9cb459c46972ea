// The schedule the unit tests' replaced operator new follows on each thread
// (defined, with the replacement, in tests/write_memory_failure_test.cc):
// while `counting`, calls are counted (only those of `only_size` bytes when
// it is not 0, and of at least `min_size` bytes), and those with an index in
// [fail_from, fail_to) throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace new_schedule {

struct NewSchedule {
  bool counting = false;
  int64_t calls = 0;
  int64_t fail_from = 0;
  int64_t fail_to = 0;
  size_t only_size = 0;
  size_t min_size = 0;
};
extern thread_local NewSchedule t_new;

}  // namespace new_schedule

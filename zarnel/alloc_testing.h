// Test switches for the failure paths of the traced allocator (alloc.h) and
// the memory kept between calls (kept_memory.h), and for the first read of
// the allocator's trace settings. They are process-wide and off by default;
// a test arms one, runs one operation, and disarms it. Only code linked with
// the library reaches them: no shared object exports them and no installed
// header declares them.
#pragma once

#include <cstdint>

namespace zarnel::alloc_testing {

// While armed, zarnel_traced_malloc behaves as if malloc had failed (returns
// null) for the allocations the switches select; everything else is
// unchanged.
//
// The next `successes` allocations succeed and every one after them fails,
// until disarm(). A negative count disarms this switch.
void fail_after(int64_t successes);
// Every single allocation above `max_bytes` fails, until disarm(); 0 disarms
// this switch.
void fail_above(uint64_t max_bytes);
// Turns every switch off.
void disarm();
// Blocks handed out by zarnel_traced_malloc and not yet freed, counted
// always, so a test can check that a failed operation freed what it took.
int64_t live_blocks();
// How many allocations the switches have refused since the last disarm().
int64_t refused();
// The next `count` calls the kept memory makes to the C library's malloc,
// or to mmap, fail as if memory had run out, until disarm(); 0 or a negative
// count disarms the switch. Unlike the switches above they act beneath the
// kept blocks, so a request a kept block serves still succeeds, and
// refused() does not count these failures.
void fail_c_mallocs(int64_t count);
void fail_mappings(int64_t count);
// Requests the kept memory has made to the system (mallocs and mappings
// alike), counted always; and a switch under which, after `skip` more of
// them, the next `count` fail, until disarm(). A count of 0 or less disarms
// it.
int64_t system_requests();
void fail_system_requests(int64_t skip, int64_t count);
// Makes the next allocation or release read the trace settings again, as
// the first one of the process does; only while no other thread allocates.
void forget_trace_settings();
// The next first read of the trace settings calls `pause` once, after
// reading the environment and before publishing what it read, so that a
// test can fork while another thread is inside it. Null disarms it.
void pause_trace_settings_read(void (*pause)());

}  // namespace zarnel::alloc_testing

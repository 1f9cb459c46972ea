// What every fuzz target shares: a registry of named targets (one per
// libFuzzer executable, all of them in the replay executable), the two forms
// in which a whole-file target reads each input, and the record of what the
// library answered.
//
// A target is a function of the input's bytes that calls one entry point of
// the library in every way a host does and ignores the statuses, except that
// it hands them to note(): the only failures are the sanitizers' reports, an
// escaped exception, an abort, or an allocation above the bound that the
// library did not answer with code 11.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovik/src/status.h"

namespace tovik::fuzz {

using TargetBody = void (*)(const uint8_t* data, size_t size);

struct Target {
  const char* name;
  TargetBody body;
};

// Adds a target; returns its index. Called from static initializers only.
int register_target(const char* name, TargetBody body);
const std::vector<Target>& targets();

// Records a status a target received; code 11 (out of memory) answers an
// allocation the bound refused.
void note(const Status& status);
// How many code-11 answers were noted since the last reset.
int64_t out_of_memory_answers();
void reset_answers();

// Runs `body` over the input as given, then over a copy with every checksum
// recomputed (tests/support/reseal.h), each in an allocation of exactly its size so
// that a read past the end is a sanitizer report.
void as_given_and_resealed(const uint8_t* data, size_t size, void (*body)(const uint8_t*, size_t));

// Opens a file a rewrite produced (it must open) and reads its first row
// groups; with `must_read` they must read too, unless memory runs out.
void read_rewritten(const std::vector<uint8_t>& file, bool must_read);

// The single-allocation bound of an input of `size` bytes: 64 times its size
// plus 64 MiB.
uint64_t allocation_bound(size_t size);

}  // namespace tovik::fuzz

#define TOVIK_FUZZ_TARGET(name)                                                                        \
  static void name##_body(const uint8_t* data, size_t size);                                           \
  [[maybe_unused]] static const int name##_index = ::tovik::fuzz::register_target(#name, name##_body); \
  static void name##_body(const uint8_t* data, size_t size)

// What a reader that holds no file shows, apart from the reader so that it
// can be built for any x86-64 processor (TOVIK_BASELINE_FLAGS in
// CMakeLists.txt): it is made while the program loads, before a host could
// ask whether the processor has AVX2, and clang sets its strings and vectors
// up with vector instructions where it may.

#include "tovik/src/read/reader.h"

namespace tovik {
namespace {

// Made at start-up, not on first use: a function-local static's one-time
// guard is a lock that no fork handler takes. Not constinit: a std::string
// member is no constant initializer for every compiler and standard library.
// Never destroyed, so that no code of it runs at exit either.
union NoMetadata {
  FileMetadata metadata;
  NoMetadata() : metadata() {}
  ~NoMetadata() {}
};
const NoMetadata g_no_metadata;

}  // namespace

const FileMetadata& no_metadata() { return g_no_metadata.metadata; }

}  // namespace tovik

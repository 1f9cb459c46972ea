/*
 * Sizes a directory block from its counts, widening to 64 bits before multiplying.
 */
#include "tovik/src/format/v3_layout.h"

namespace tovik {

namespace v3 {

uint64_t directory_bytes(uint32_t chunks, uint32_t sections) {
  return DirectoryHeader::kBytes + uint64_t{ChunkRecord::kBytes} * chunks + uint64_t{SectionEntry::kBytes} * sections;
}

}  // namespace v3
}  // namespace tovik

// The reader's side of tovik::FileReader (tovik/reader.h): what an opened
// reader holds, and the one way the reader's rooms reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "tovik/reader.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/status.h"

namespace tovik {

namespace v2 {
struct ReaderState;
}
namespace v3 {
struct ReaderState;
}

// Built whole before it is handed to a FileReader and never changed after,
// except for the version-3 state's directory attachment (tovik/ranged.h).
struct FileReader::Impl {
  const uint8_t* bytes = nullptr;  // not owned; null for a reader opened from a tail and footer
  uint64_t size = 0;               // the file's (or the object's) byte count
  uint16_t version = 0;            // 2 or 3
  FileMetadata metadata;
  std::shared_ptr<v2::ReaderState> v2_state;  // version 2 only
  std::shared_ptr<v3::ReaderState> v3_state;  // version 3 only
};

// The metadata of a reader that holds no file: empty, the same object for
// the whole process (no_metadata.cc).
const FileMetadata& no_metadata();

// FileReader's friend: the one way the reader's rooms name its state.
struct FileReaderAccess {
  using Impl = FileReader::Impl;
  static const Impl* impl(const FileReader& reader) { return reader.impl_.get(); }
  static void set(FileReader* reader, std::shared_ptr<Impl> impl) { reader->impl_ = std::move(impl); }
};

// An opened reader's state, as the reader's rooms name it.
using ReaderImpl = FileReaderAccess::Impl;

// The state behind `reader`; null for a reader never opened.
inline const ReaderImpl* reader_impl(const FileReader& reader) { return FileReaderAccess::impl(reader); }

}  // namespace tovik

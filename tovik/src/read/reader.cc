/*
 * Whole-buffer entry points of the reader: each verifies the file's envelope once, keeps a private
 * copy of the footer, and dispatches on the version, 2 or 3, to that version's parser. open_reader
 * builds a shared ReaderImpl aside and installs it into the FileReader only on success, so copies
 * of one FileReader share a single state that no later call changes. read_morsel on an opened
 * reader needs the bytes it was opened over; version 2 reads them directly, and version 3 reads
 * them through a one-range byte source. The one-shot read_morsel, and read_row_group_metadata for
 * version 3, open a temporary reader per call. The buffer entry points run inside
 * out_of_memory_as_status, so an allocation failure comes back as a Status.
 */
#include "tovik/src/read/reader.h"

#include <cstring>
#include <new>
#include <utility>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/entry_guard.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v2_reader.h"
#include "tovik/src/read/v3_directory.h"
#include "tovik/src/read/v3_reader.h"

namespace tovik {

namespace {

using ull = unsigned long long;

// The two envelope versions this build parses; any other version, even one with an intact
// envelope, gets unsupported_version_status.
constexpr uint16_t kV2 = 2;
constexpr uint16_t kV3 = 3;

// The file's version, where the envelope check found the footer, and the
// verified copy of the footer that every parse reads instead of the caller's
// buffer.
struct Envelope {
  // As read by the envelope check; both head and tail carry it.
  uint16_t version = 0;
  // Byte position of the footer in the file, handed to the version parsers with the footer copy.
  uint64_t footer_offset = 0;
  // Filled by check_envelope_copy_footer; parsing reads only this copy, so later writes to the
  // caller's buffer cannot change what the footer checks saw.
  std::vector<uint8_t> footer;

  const uint8_t* footer_bytes() const { return footer.data(); }
  // Narrowed to the 32-bit length the version parsers take.
  uint32_t footer_length() const { return static_cast<uint32_t>(footer.size()); }
};

// Runs the envelope check over the whole buffer: head and tail magic, the minimum size, the
// footer's extent and its checksum, as the tests exercise, and on success fills every field of e.
Status check_whole_file(const uint8_t* file, size_t length, Envelope* e) {
  return check_envelope_copy_footer(file, length, &e->version, &e->footer_offset, &e->footer);
}

// The one range of a whole file in memory.
chunk::ByteSource whole_file(const uint8_t* file, uint64_t size, bool bytes_may_change) {
  // A single FetchedRange starting at offset 0 and covering size bytes at file, carrying the
  // caller's bytes_may_change to the version-3 read path.
  return chunk::ByteSource({FetchedRange{0, size, file}}, bytes_may_change);
}

}  // namespace

// A FileReader that was never opened, or whose open failed, reports version 0.
uint16_t FileReader::version() const { return impl_ ? impl_->version : 0; }

uint64_t FileReader::size() const { return impl_ ? impl_->size : 0; }

// A never-opened reader returns the process-wide empty no_metadata, so the returned reference is
// valid in every case.
const FileMetadata& FileReader::metadata() const { return impl_ ? impl_->metadata : no_metadata(); }

// A version number alone does not count as opened: the state for that same version must also be
// present. A ReaderImpl with version 2 and no v2_state is refused.
Status require_opened(const FileReader& opened, const char* operation) {
  const ReaderImpl* reader = reader_impl(opened);
  const bool has_state = reader != nullptr && ((reader->version == kV2 && reader->v2_state != nullptr) ||
                                               (reader->version == kV3 && reader->v3_state != nullptr));
  if (has_state) return Status();
  return format_status(StatusCode::Malformed,
                       "%s: the FileReader was never opened (open_reader failed or was not called)", operation);
}

// Locates the footer from only the end of an object, for reading by ranges. tail may be longer
// than kFileTailBytes; only its last kFileTailBytes count. The outputs are written only after
// every check passes, so any failure leaves them as they were.
Status footer_extent(const uint8_t* tail, size_t tail_length, uint64_t object_size, uint64_t* out_offset,
                     uint64_t* out_length) {
  if (out_offset == nullptr || out_length == nullptr) {
    return Status(StatusCode::Malformed, "footer_extent: null output");
  }
  // A null tail takes this branch too, and the message then reports the tail_length the caller
  // passed.
  if (tail == nullptr || tail_length < kFileTailBytes) {
    return format_status(StatusCode::Truncated, "footer_extent: need the last %zu bytes, got %zu", kFileTailBytes,
                         tail_length);
  }
  // Checked before the tail is read, so an object too small to be a file fails on its size and
  // never on its tail contents.
  if (object_size < kMinFileBytes) {
    return format_status(StatusCode::Truncated,
                         "footer_extent: object is %llu bytes; the smallest well-formed .tovik file is %zu",
                         static_cast<ull>(object_size), kMinFileBytes);
  }
  // One copy of the tail: the check and the length read the same bytes.
  uint8_t last[kFileTailBytes];
  std::memcpy(last, tail + (tail_length - kFileTailBytes), kFileTailBytes);
  uint64_t offset = 0;
  // check_tail also tests the recorded footer length against the room object_size leaves: a
  // 104-byte object has 64 bytes between head and tail, so any longer footer is Truncated.
  TOVIK_RETURN_IF_ERROR(check_tail(last, object_size, &offset));
  *out_offset = offset;
  *out_length = decode_file_tail(last).footer_length;
  return Status();
}

// For version 2, parsing writes straight into out. For version 3, the state is a local that is
// discarded.
Status read_metadata(const uint8_t* file, size_t length, FileMetadata* out) {
  return out_of_memory_as_status("read_metadata", [&]() -> Status {
    if (out == nullptr) return Status(StatusCode::Malformed, "read_metadata: out is null");
    Envelope e;
    TOVIK_RETURN_IF_ERROR(check_whole_file(file, length, &e));
    // A null state asks the version-2 parser for the metadata alone.
    if (e.version == kV2) return v2::read_metadata(e.footer_bytes(), e.footer_length(), e.footer_offset, out, nullptr);
    if (e.version == kV3) {
      // Throwaway state, and no directory blocks are attached, so a corrupt directory block does
      // not fail this call, although it fails open_reader.
      v3::ReaderState state;
      return v3::parse_footer(e.footer_bytes(), e.footer_length(), e.footer_offset, out, &state);
    }
    return unsupported_version_status(e.version);
  });
}

namespace {

// Opens a reader over a file whose envelope has been checked into `e`.
Status open_checked(const uint8_t* file, size_t length, const Envelope& e, FileReader* out) {
  Status st;
  // Built aside so that a failure leaves *out as it was.
  auto opened = std::make_shared<ReaderImpl>();
  ReaderImpl& reader = *opened;
  // Each branch parses into a fresh state and moves it into reader only after its parse succeeded.
  if (e.version == kV2) {
    auto state = std::make_shared<v2::ReaderState>();
    TOVIK_RETURN_IF_ERROR(
        v2::read_metadata(e.footer_bytes(), e.footer_length(), e.footer_offset, &reader.metadata, state.get()));
    reader.v2_state = std::move(state);
  } else if (e.version == kV3) {
    auto state = std::make_shared<v3::ReaderState>();
    TOVIK_RETURN_IF_ERROR(
        v3::parse_footer(e.footer_bytes(), e.footer_length(), e.footer_offset, &reader.metadata, state.get()));
    // The footer checks put every directory block inside the data region.
    for (uint32_t node = 0; node < state->nodes.size(); ++node) {
      const v3::ColumnSummary& summary = state->nodes[node].summary;
      // Each node's directory block is read from the caller's buffer at the offset and length in
      // its summary; one failing block fails the whole open.
      TOVIK_RETURN_IF_ERROR(
          v3::attach_directory(state.get(), node, file + summary.directory_offset, summary.directory_length));
    }
    reader.v3_state = std::move(state);
  } else {
    return unsupported_version_status(e.version);
  }
  // The bytes are not owned: the caller's buffer must outlive every copy of this reader that still
  // reads morsels.
  reader.bytes = file;
  reader.size = length;
  reader.version = e.version;
  // Reached only on success. It replaces any state the FileReader held, of either version, and the
  // earlier state is freed once no other copy holds it.
  FileReaderAccess::set(out, std::move(opened));
  return Status();
}

}  // namespace

Status open_reader(const uint8_t* file, size_t length, FileReader* out) {
  return out_of_memory_as_status("open_reader", [&]() -> Status {
    if (out == nullptr) return Status(StatusCode::Malformed, "open_reader: out is null");
    Envelope e;
    TOVIK_RETURN_IF_ERROR(check_whole_file(file, length, &e));
    return open_checked(file, length, e, out);
  });
}

// Opens a temporary reader on every call, so for version 3 every directory block is attached and
// checked, even those of columns the options leave out.
Status read_morsel(const uint8_t* file, size_t length, uint32_t row_group, const ReadOptions& options, CxxMorsel* out) {
  return out_of_memory_as_status("read_morsel", [&]() -> Status {
    if (out == nullptr) return Status(StatusCode::Malformed, "read_morsel: out is null");
    FileReader reader;
    TOVIK_RETURN_IF_ERROR(open_reader(file, length, &reader));
    return read_morsel(reader, row_group, options, out);
  });
}

Status read_morsel(const FileReader& opened, uint32_t row_group, const ReadOptions& options, CxxMorsel* out) {
  return out_of_memory_as_status("read_morsel", [&]() -> Status {
    if (out == nullptr) return Status(StatusCode::Malformed, "read_morsel: out is null");
    TOVIK_RETURN_IF_ERROR(require_opened(opened, "read_morsel"));
    const ReaderImpl& reader = *reader_impl(opened);
    // Null only for a reader opened from a tail and footer; such a reader can read only through
    // fetched ranges.
    if (reader.bytes == nullptr) {
      return Status(
          StatusCode::Malformed,
          "read_morsel: this reader was opened ranged and holds no file bytes \u2014 pass the fetched ranges");
    }
    // Version 2 reads from the raw pointer. Past here the version is 3, because require_opened
    // admitted only 2 or 3 with its state.
    if (reader.version == kV2) return v2::read_morsel_at(reader.bytes, *reader.v2_state, row_group, options, out);
    // Version-3 reads go through a ByteSource of fetched ranges; here that is one range covering
    // the whole file.
    const chunk::ByteSource source = whole_file(reader.bytes, reader.size, options.bytes_may_change);
    return v3::read_row_group(*reader.v3_state, source, row_group, options, out);
  });
}

Status read_row_group_metadata(const uint8_t* file, size_t length, uint32_t row_group, RowGroupMetadata* out) {
  // Forwards with default ReadOptions, so bytes_may_change takes its default.
  return read_row_group_metadata(file, length, row_group, ReadOptions{}, out);
}

Status read_row_group_metadata(const uint8_t* file, size_t length, uint32_t row_group, const ReadOptions& options,
                               RowGroupMetadata* out) {
  const bool bytes_may_change = options.bytes_may_change;
  return out_of_memory_as_status("read_row_group_metadata", [&]() -> Status {
    if (out == nullptr) return Status(StatusCode::Malformed, "read_row_group_metadata: out is null");
    Envelope e;
    TOVIK_RETURN_IF_ERROR(check_whole_file(file, length, &e));

    Status st;
    // Filled in a local and moved into out only on success, so a failed call, such as one for a
    // row group past the end, leaves out as it was.
    RowGroupMetadata metadata;
    if (e.version == kV2) {
      st = v2::read_row_group_metadata(file, e.footer_bytes(), e.footer_length(), e.footer_offset, row_group,
                                       bytes_may_change, &metadata);
    } else if (e.version == kV3) {
      FileReader reader;
      // Version 3 needs an opened state for the row-group footers, so this opens a reader and
      // attaches every directory block; a corrupt block therefore fails this call too.
      TOVIK_RETURN_IF_ERROR(open_checked(file, length, e, &reader));
      const chunk::ByteSource source = whole_file(file, length, bytes_may_change);
      st = v3::read_row_group_metadata(*reader_impl(reader)->v3_state, source, row_group, &metadata);
    } else {
      return unsupported_version_status(e.version);
    }
    if (!st.ok()) return st;
    *out = std::move(metadata);
    return Status();
  });
}

// An empty bloom vector means the column has no filter: the answer is then maybe, which is never a
// false negative. Otherwise bloom_probe validates the filter bytes first; a filter too small for
// its header, or one whose header gives 0 blocks, is refused, and maybe stays unset.
Status bloom_may_contain(const ColumnMetadata& column, const uint8_t* value, uint32_t value_length, bool* maybe) {
  if (maybe == nullptr) return Status(StatusCode::Malformed, "bloom_may_contain: null output");
  if (column.bloom.empty()) {
    *maybe = true;
    return Status();
  }
  return bloom_probe(column.bloom.data(), column.bloom.size(), value, value_length, maybe);
}

}  // namespace tovik

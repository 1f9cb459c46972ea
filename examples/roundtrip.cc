// Writes one batch of three columns into an in-memory tovik file, reads the
// file's metadata and its row group back, and prints them.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tovik/metadata.h"
#include "tovik/reader.h"
#include "tovik/writer.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"

namespace {

// A dense column whose buffers its owner keeps.
CxxColumn dense_column(ZarnelType type, const void* values, size_t bytes, uint32_t rows) {
  // The shared owner travels in the CxxColumn, so the copied buffer lives as long as any copy of
  // the column.
  auto owner = std::make_shared<VectorOwner>();
  // At least one byte is allocated, so an empty column still gets a buffer; the vector then points
  // at this copy, not at the caller's array.
  owner->values.reset(zarnel_traced_malloc(bytes ? bytes : 1));
  std::memcpy(owner->values.get(), values, bytes);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, type, nullptr);
  return CxxColumn{owner->vector, owner};
}

// A dense VARCHAR column over a StringData block of slots and arena.
CxxColumn string_column(const std::vector<std::string>& values) {
  auto owner = std::make_shared<VectorOwner>();
  owner->values = string_data_from(values);
  // A null block from string_data_from is turned into std::bad_alloc.
  if (owner->values == nullptr) throw std::bad_alloc();
  owner->vector = zarnel_vector_from_dense(owner->values.get(), static_cast<uint32_t>(values.size()), VARCHAR, nullptr);
  return CxxColumn{owner->vector, owner};
}

// Prints the failing step with the status message and code; callers return 1 when this returns
// false.
bool check(const tovik::Status& s, const char* what) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s failed: %s (code %d)\n", what, s.message.c_str(), s.code);
  return false;
}

void print_row(const CxxMorsel& m, uint32_t row) {
  for (size_t c = 0; c < m.columns.size(); ++c) {
    const ZarnelVector& v = m.columns[c].vector;
    // The selection maps a logical row to its position in the data.
    const uint32_t at = v.selection[row];
    std::printf("  %s=", m.names[c].c_str());
    switch (v.type) {
      case INT64: std::printf("%lld", static_cast<long long>(static_cast<const int64_t*>(v.data)[at])); break;
      case FLOAT64: std::printf("%g", static_cast<const double*>(v.data)[at]); break;
      case VARCHAR: {
        const auto* block = static_cast<const StringData*>(v.data);
        const StringSlot& slot = block->slots[at];
        // Prints exactly slot.length() bytes of the payload, so the empty string shows as "".
        std::printf("\"%.*s\"", static_cast<int>(slot.length()),
                    reinterpret_cast<const char*>(slot.payload(block->arena)));
        break;
      }
      // Any other type prints as ?.
      default: std::printf("?"); break;
    }
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const int64_t ids[] = {101, 102, 103, 104};
  const double prices[] = {9.5, 12.25, 0.75, 1e6};
  CxxMorsel batch;  // its rows are its columns' vector.length
  batch.names = {"id", "price", "name"};
  // Three columns of four rows each; the strings mix short, long and empty values.
  batch.columns = {dense_column(INT64, ids, sizeof ids, 4), dense_column(FLOAT64, prices, sizeof prices, 4),
                   string_column({"ant", "a considerably longer name", "", "bee"})};

  tovik::WriteOptions options;
  // Read acceleration is on, with zstd at level 3; the tag is printed from the metadata below.
  options.read_acceleration = true;
  options.codec = tovik::Codec::kZstd;
  options.zstd_level = 3;
  options.writer_tag = "tovik example";
  std::vector<uint8_t> file;
  if (!check(tovik::write_morsel(batch, options, &file), "write_morsel")) return 1;
  std::printf("wrote %zu bytes\n", file.size());

  tovik::FileMetadata metadata;
  // Parses the file's metadata from the in-memory bytes before any row group is read.
  if (!check(tovik::read_metadata(file.data(), file.size(), &metadata), "read_metadata")) return 1;
  std::printf("version %u, %llu rows in %zu row group(s), writer \"%s\"\n", metadata.version,
              static_cast<unsigned long long>(metadata.row_count), metadata.row_groups.size(),
              metadata.writer_tag.c_str());

  CxxMorsel read;
  // Reads row group 0 with default read options into a fresh batch.
  if (!check(tovik::read_morsel(file.data(), file.size(), 0, tovik::ReadOptions{}, &read), "read_morsel")) return 1;
  // A batch with columns takes its row count from its first column.
  const uint32_t rows = read.columns.empty() ? read.row_count : read.columns[0].vector.length;
  // Prints one line per row, each column as name=value.
  for (uint32_t row = 0; row < rows; ++row) print_row(read, row);
  return 0;
}

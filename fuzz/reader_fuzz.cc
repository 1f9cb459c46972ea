// Every row group of a whole file: an opened reader, each row group with all
// columns and with the string columns length-only, the per-row-group column
// metadata and a bloom probe of every column.
#include "fuzz/fuzz_target.h"
#include "tovik/src/read/reader.h"
#include "zarnel/vector.h"

namespace {

// A hostile footer may declare any number of row groups; the first few and
// one past the end are enough to reach every path.
constexpr uint32_t kMaxRowGroups = 8;

void read_everything(const uint8_t* data, size_t size) {
  using namespace tovik;
  FileReader reader;
  Status opened = open_reader(data, size, &reader);
  fuzz::note(opened);
  if (!opened.ok()) return;
  const uint32_t declared = static_cast<uint32_t>(reader.metadata().row_groups.size());
  const uint32_t row_groups = declared < kMaxRowGroups ? declared + 1 : kMaxRowGroups;

  ReadOptions length_only;
  for (const ColumnSchema& column : reader.metadata().columns) {
    length_only.columns.push_back(column.name);
    length_only.length_only.push_back(column.type == VARCHAR || column.type == VARBINARY);
  }
  static const uint8_t kProbes[][8] = {{'a'}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}};
  for (uint32_t r = 0; r < row_groups; ++r) {
    CxxMorsel all;
    fuzz::note(read_morsel(reader, r, {}, &all));
    CxxMorsel lengths;
    fuzz::note(read_morsel(reader, r, length_only, &lengths));
    RowGroupMetadata rg;
    Status described = read_row_group_metadata(data, size, r, &rg);
    fuzz::note(described);
    if (!described.ok()) continue;
    for (const ColumnMetadata& column : rg.columns) {
      bool maybe = false;
      (void)bloom_may_contain(column, kProbes[0], 1, &maybe);
      (void)bloom_may_contain(column, kProbes[1], 8, &maybe);
      (void)bloom_may_contain(column, kProbes[2], 4, &maybe);
    }
  }
  // The one-call form opens its own reader.
  CxxMorsel once;
  fuzz::note(read_morsel(data, size, 0, {}, &once));
}

}  // namespace

TOVIK_FUZZ_TARGET(reader) { tovik::fuzz::as_given_and_resealed(data, size, read_everything); }

// Cluster keys: the row order a writer's options declare, checked on every
// row group. Each key names a top-level column whose type has an order. Rows
// are compared key by key, the first key on which they differ deciding: a
// null sorts first ascending and last descending, values by their ordinal
// and, for strings, then by their bytes with a proper prefix first. Every
// adjacent pair of rows, and each row group's first row against the previous
// non-empty row group's last, must be in the declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovik/metadata.h"
#include "tovik/src/status.h"
#include "tovik/src/write/checked_vector.h"
#include "zarnel/vector.h"

namespace tovik {

// A cluster key's value at the last row of the previous non-empty row group.
struct LastKeyValue {
  bool set = false;
  bool null = false;
  int64_t ordinal = 0;
  bool has_bytes = false;
  std::string bytes;  // a string key's value
};

// add_row_group's view of one cluster key's column.
struct ClusterKeyColumn {
  const ZarnelVector* vector = nullptr;
  const LogicalType* logical = nullptr;
  bool string = false;
};

// The batch's column vectors already checked, by column ordinal: the cluster
// keys', checked before their rows are compared, so that staging does not
// check them again.
using CheckedColumns = std::vector<std::optional<CheckedVector>>;

// Each cluster key names a column of the batch whose values have an order
// and can be read: one ClusterKeyColumn per key in *out, and each key
// column's vector checked into *checked, which is sized to the batch's
// columns. Code 7 naming the key.
Status find_key_columns(const std::vector<SortKey>& keys, const CxxMorsel& batch, std::vector<ClusterKeyColumn>* out,
                        CheckedColumns* checked);

// The declared order of row group `row_group`'s `rows` rows, across the
// row-group boundary (against *last_keys, once set) and within; on success
// the batch's last row replaces *last_keys, which a batch of no rows leaves
// as it was. Code 7 naming the rows and the key.
Status check_declared_order(const std::vector<SortKey>& keys, uint32_t row_group, const CxxMorsel& batch,
                            const std::vector<ClusterKeyColumn>& key_columns, uint64_t rows,
                            std::vector<LastKeyValue>* last_keys);

}  // namespace tovik

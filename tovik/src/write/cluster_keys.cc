#include "tovik/src/write/cluster_keys.h"

#include <algorithm>
#include <cstring>

#include "tovik/src/write/statistics.h"

namespace tovik {

namespace {

// One row's value on one key. bytes is set for a valid row of a string key.
struct KeyValue {
  bool null = false;
  int64_t ordinal = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

bool key_value_at(const ClusterKeyColumn& key, uint32_t row, KeyValue* out) {
  const ZarnelVector& v = *key.vector;
  if (v.validity != nullptr && ((v.validity[row >> 3] >> (row & 7)) & 1) == 0) {
    *out = KeyValue{true, 0, nullptr, 0};
    return true;
  }
  const uint32_t pos = v.selection[row];
  int64_t ordinal;
  if (!column_ordinal_at(v, key.logical, pos, &ordinal)) return false;
  *out = KeyValue{false, ordinal, nullptr, 0};
  if (key.string) {
    const auto* block = static_cast<const StringData*>(v.data);
    const StringSlot& slot = block->slots[pos];
    out->length = slot.length();
    out->bytes = slot.payload(block->arena);
  }
  return true;
}

// Three-way order of two values of one key in ascending terms: a null is
// smallest (first when ascending, last when descending), then the ordinals,
// then, for strings, the bytes with a proper prefix first.
int compare_key(const KeyValue& a, const KeyValue& b) {
  if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal ? -1 : 1;
  if (a.bytes == nullptr || b.bytes == nullptr) return 0;
  const uint32_t common = std::min(a.length, b.length);
  const int c = common == 0 ? 0 : std::memcmp(a.bytes, b.bytes, common);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return 0;
}

enum class PairOrder { kInOrder, kOutOfOrder };

// Decides a pair of rows by the first key on which they differ; *key_out
// names that key when the pair is out of order.
PairOrder compare_rows(const std::vector<SortKey>& keys, const std::vector<KeyValue>& a, const std::vector<KeyValue>& b,
                       size_t* key_out) {
  for (size_t k = 0; k < keys.size(); ++k) {
    const int c = compare_key(a[k], b[k]);
    if (c == 0) continue;
    const bool descending = keys[k].descending != 0;
    if ((c < 0) != descending) return PairOrder::kInOrder;
    *key_out = k;
    return PairOrder::kOutOfOrder;
  }
  return PairOrder::kInOrder;
}

Status load_key_row(const std::vector<ClusterKeyColumn>& key_columns, uint32_t row, std::vector<KeyValue>* out) {
  for (size_t k = 0; k < key_columns.size(); ++k) {
    if (!key_value_at(key_columns[k], row, &(*out)[k])) {
      return format_writer_status(StatusCode::Malformed, "cluster key %zu: no ordinal for row %u", k, row);
    }
  }
  return Status();
}

std::vector<KeyValue> key_values_of(const std::vector<LastKeyValue>& last_keys) {
  std::vector<KeyValue> values(last_keys.size());
  for (size_t k = 0; k < last_keys.size(); ++k) {
    const LastKeyValue& last = last_keys[k];
    values[k] = KeyValue{last.null, last.ordinal, nullptr, 0};
    if (last.has_bytes) {
      values[k].bytes = reinterpret_cast<const uint8_t*>(last.bytes.data());
      values[k].length = static_cast<uint32_t>(last.bytes.size());
    }
  }
  return values;
}

// The values of the last row, copied out of the batch.
std::vector<LastKeyValue> last_key_values(const std::vector<ClusterKeyColumn>& key_columns,
                                          const std::vector<KeyValue>& row) {
  std::vector<LastKeyValue> next(key_columns.size());
  for (size_t k = 0; k < key_columns.size(); ++k) {
    LastKeyValue& last = next[k];
    const KeyValue& value = row[k];
    last.set = true;
    last.null = value.null;
    if (!value.null) {
      last.ordinal = value.ordinal;
      if (key_columns[k].string) {
        last.has_bytes = true;
        last.bytes.assign(reinterpret_cast<const char*>(value.bytes), value.length);
      }
    }
  }
  return next;
}

}  // namespace

// Each cluster key names a column whose values have an order and can be read.
Status find_key_columns(const std::vector<SortKey>& keys, const CxxMorsel& batch, std::vector<ClusterKeyColumn>* out,
                        CheckedColumns* checked) {
  const size_t column_count = batch.columns.size();
  std::vector<ClusterKeyColumn> key_columns(keys.size());
  checked->assign(column_count, std::nullopt);
  for (size_t k = 0; k < keys.size(); ++k) {
    const uint32_t ordinal = keys[k].column;
    if (ordinal >= column_count) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster key %zu names column ordinal %u but the morsel has %zu columns", k, ordinal,
                                  column_count);
    }
    const CxxColumn& column = batch.columns[ordinal];
    const std::string& name = batch.names[ordinal];
    const ZarnelType type = column.vector.type;
    if (!type_has_min_max(type)) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster key %zu ('%s') has physical type %u, which has no defined order — it cannot "
                                  "be a cluster key",
                                  k, name.c_str(), static_cast<uint32_t>(type));
    }
    const bool string = is_string_type(type);
    if (string) {
      const auto* block = static_cast<const StringData*>(column.vector.data);
      if (block == nullptr || block->payloads_elided != 0) {
        return format_writer_status(StatusCode::Malformed,
                                    "cluster key %zu ('%s') is a length-only string column; its values cannot be "
                                    "compared",
                                    k, name.c_str());
      }
    }
    const LogicalType* logical = column.owner != nullptr ? column.owner->logical : nullptr;
    std::optional<CheckedVector>& checked_column = (*checked)[ordinal];
    if (!checked_column) {
      TOVIK_RETURN_IF_ERROR(check_column_vector(column.vector, column.owner.get(), logical, name, &checked_column));
    }
    key_columns[k] = ClusterKeyColumn{&column.vector, logical, string};
  }
  out->swap(key_columns);
  return Status();
}

// The declared order, across the row-group boundary and within; on success
// the batch's last row becomes the one the next row group is held to.
Status check_declared_order(const std::vector<SortKey>& keys, uint32_t row_group, const CxxMorsel& batch,
                            const std::vector<ClusterKeyColumn>& key_columns, uint64_t rows,
                            std::vector<LastKeyValue>* last_keys) {
  if (keys.empty() || rows == 0) return Status();
  std::vector<KeyValue> previous(keys.size()), current(keys.size());
  TOVIK_RETURN_IF_ERROR(load_key_row(key_columns, 0, &current));
  if (!last_keys->empty() && (*last_keys)[0].set) {
    previous = key_values_of(*last_keys);
    size_t key = 0;
    if (compare_rows(keys, previous, current, &key) == PairOrder::kOutOfOrder) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster_keys declares an order the rows do not have: row group %u row 0 sorts "
                                  "before the previous row group's last row on key %zu ('%s')",
                                  row_group, key, batch.names[keys[key].column].c_str());
    }
  }
  for (uint32_t i = 0; i + 1 < rows; ++i) {
    previous.swap(current);
    TOVIK_RETURN_IF_ERROR(load_key_row(key_columns, i + 1, &current));
    size_t key = 0;
    if (compare_rows(keys, previous, current, &key) == PairOrder::kOutOfOrder) {
      return format_writer_status(StatusCode::Malformed,
                                  "cluster_keys declares an order the rows do not have: row group %u rows %u and %u "
                                  "are out of order on key %zu ('%s')",
                                  row_group, i, i + 1, key, batch.names[keys[key].column].c_str());
    }
  }
  // current now holds the last row. Built aside, so that an allocation
  // failure leaves the previous row group's values whole.
  std::vector<LastKeyValue> next = last_key_values(key_columns, current);
  last_keys->swap(next);
  return Status();
}

}  // namespace tovik

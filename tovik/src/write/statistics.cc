#include "tovik/src/write/statistics.h"

#include <bit>
#include <limits>
#include <type_traits>

#include "tovik/src/bytes.h"
#include "zarnel/selection_scan.h"

namespace tovik {
namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kMonthMicros = 2592000000000ull;  // 30 days

int64_t float64_ordinal(uint64_t bits) {
  // Negative floats order backwards as integers: flipping the magnitude
  // bits and keeping the sign puts them below every positive pattern in
  // numeric order, -0.0 at -1 just under +0.0 at 0.
  return static_cast<int64_t>((bits & kSignBit) ? (~bits | kSignBit) : bits);
}

bool valid_at(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1);
}

// One reader per physical type family: the rule for the value ordinal and,
// for the integer types, the sum's addend. value_ordinal and the statistics
// scan share them, so the rule lives here once.
template <typename T>
struct IntReader {
  static constexpr bool kHasSum = true;
  const uint8_t* data;
  T value(uint32_t p) const { return load_le<T>(data + size_t{p} * sizeof(T)); }
  bool ordinal(uint32_t p, int64_t* out) const {
    if constexpr (std::is_same_v<T, uint64_t>) {
      *out = static_cast<int64_t>(value(p) ^ kSignBit);
    } else {
      *out = static_cast<int64_t>(value(p));  // sign- or zero-extends by T
    }
    return true;
  }
  __int128 addend(uint32_t p) const { return static_cast<__int128>(value(p)); }
};

struct NoSum {
  static constexpr bool kHasSum = false;
  __int128 addend(uint32_t) const { return 0; }
};

struct Float64Reader : NoSum {
  const uint8_t* data;
  explicit Float64Reader(const uint8_t* d) : data(d) {}
  bool ordinal(uint32_t p, int64_t* out) const {
    *out = float64_ordinal(load_u64(data + size_t{p} * 8));
    return true;
  }
};

struct Float32Reader : NoSum {
  const uint8_t* data;
  explicit Float32Reader(const uint8_t* d) : data(d) {}
  bool ordinal(uint32_t p, int64_t* out) const {
    double widened = load_le<float>(data + size_t{p} * 4);
    *out = float64_ordinal(std::bit_cast<uint64_t>(widened));
    return true;
  }
};

struct IntervalReader : NoSum {
  const uint8_t* data;
  explicit IntervalReader(const uint8_t* d) : data(d) {}
  bool ordinal(uint32_t p, int64_t* out) const {
    const uint8_t* v = data + size_t{p} * 16;
    *out = static_cast<int64_t>(load_u64(v) * kMonthMicros + load_u64(v + 8));
    return true;
  }
};

struct BoolReader : NoSum {
  const uint8_t* bits;
  explicit BoolReader(const uint8_t* b) : bits(b) {}
  bool ordinal(uint32_t p, int64_t* out) const {
    *out = (bits[p >> 3] >> (p & 7)) & 1;
    return true;
  }
};

struct StringReader : NoSum {
  const StringData* block;
  explicit StringReader(const StringData* b) : block(b) {}
  bool ordinal(uint32_t p, int64_t* out) const {
    if (block == nullptr || block->payloads_elided || p >= block->slot_count || block->slots == nullptr) return false;
    const StringSlot& slot = block->slots[p];
    uint32_t length = slot.length();
    const uint8_t* bytes;
    if (slot.is_inline()) {
      bytes = slot.inline_bytes();
    } else {
      // A long string needs its first eight bytes from the arena; a slot
      // whose bytes are not there (elided offset, or past the used arena)
      // has no ordinal rather than a guessed one.
      uint32_t offset = slot.offset();
      if (offset == StringSlot::kElidedOffset || block->arena == nullptr || !range_within(offset, 8, block->arena_used))
        return false;
      bytes = block->arena + offset;
    }
    // Eight bytes are readable either way: the 12 inline bytes, or a long
    // string's first eight, checked above.
    uint64_t key = __builtin_bswap64(load_u64(bytes));
    if (length < 8) key = length == 0 ? 0 : key & (~uint64_t{0} << (8 * (8 - length)));
    *out = static_cast<int64_t>(key >> 1);
    return true;
  }
};

// Calls fn with the reader of `type` over `values` and returns true, or
// returns false when the type has no value ordinal.
template <typename Fn>
bool with_reader(ZarnelType type, const void* values, Fn&& fn) {
  const uint8_t* d = static_cast<const uint8_t*>(values);
  switch (type) {
    case INT8: fn(IntReader<int8_t>{d}); return true;
    case INT16: fn(IntReader<int16_t>{d}); return true;
    case INT32:
    case INT32_T30:
    case INT32_T41: fn(IntReader<int32_t>{d}); return true;
    case INT64:
    case INT64_T5:
    case INT64_T40:
    case INT64_T42: fn(IntReader<int64_t>{d}); return true;
    case UINT8: fn(IntReader<uint8_t>{d}); return true;
    case UINT16: fn(IntReader<uint16_t>{d}); return true;
    case UINT32: fn(IntReader<uint32_t>{d}); return true;
    case UINT64: fn(IntReader<uint64_t>{d}); return true;
    case FLOAT32: fn(Float32Reader(d)); return true;
    case FLOAT64: fn(Float64Reader(d)); return true;
    case INTERVAL: fn(IntervalReader(d)); return true;
    case BOOL: fn(BoolReader(d)); return true;
    case VARCHAR:
    case STRING_T63:
    case VARBINARY: fn(StringReader(static_cast<const StringData*>(values))); return true;
    default: return false;
  }
}

uint64_t count_nulls(const uint8_t* validity, uint32_t length) {
  if (validity == nullptr) return 0;
  uint64_t valid = 0;
  uint32_t words = length / 64;
  for (uint32_t w = 0; w < words; ++w) valid += std::popcount(load_u64(validity + size_t{w} * 8));
  for (uint32_t i = words * 64; i < length; ++i) valid += valid_at(validity, i);
  return length - valid;
}

struct ScanTotals {
  bool ordinals = false;  // a minimum and maximum were found
  int64_t min = 0;
  int64_t max = 0;
  __int128 sum = 0;
};

// Every position has an ordinal under these readers; a string may have none.
template <typename Reader>
constexpr bool kEveryOrdinal = !std::is_same_v<Reader, StringReader>;

// True when every row is valid and every selection entry is in range: the
// scans can then run without a test per row.
bool dense_rows(const ZarnelVector& v, uint32_t first, uint32_t end) {
  return v.validity == nullptr && (first == end || zarnel::max_code(v.selection + first, end - first) < v.data_length);
}

// The sum of a dense integer column, exactly: a 64-bit value splits into a
// signed (or unsigned) high half and an unsigned low half, whose separate
// 64-bit sums cannot overflow below 2^31 rows, so the loop vectorises.
template <typename Reader>
__int128 dense_sum(const ZarnelVector& v, const Reader& r) {
  const uint32_t* selection = v.selection;
  const uint32_t n = v.length;
  using T = decltype(r.value(0));
  if constexpr (sizeof(T) <= 4) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += static_cast<int64_t>(r.value(selection[i]));
    return sum;
  } else {
    using High = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    High high = 0;
    uint64_t low = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const T x = r.value(selection[i]);
      high += static_cast<High>(x >> 32);
      low += static_cast<uint64_t>(x) & 0xFFFFFFFFu;
    }
    return static_cast<__int128>(high) * (__int128{1} << 32) + static_cast<__int128>(low);
  }
}

// The least and greatest ordinal of rows [first, end), all valid and in
// range, under a reader that always has one.
template <typename Reader>
void dense_ordinals(const ZarnelVector& v, const Reader& r, uint32_t first, uint32_t end, int64_t* lo, int64_t* hi) {
  const uint32_t* selection = v.selection;
  int64_t least = *lo, greatest = *hi;
  for (uint32_t i = first; i < end; ++i) {
    int64_t o = 0;
    r.ordinal(selection[i], &o);
    least = o < least ? o : least;
    greatest = o > greatest ? o : greatest;
  }
  *lo = least;
  *hi = greatest;
}

// Visits every valid row once through the selection. The first position
// without an ordinal drops the minimum and maximum for the whole column.
// kChecked: every selection code is known to be below data_length.
template <bool kChecked, typename Reader>
Status scan_rows(const ZarnelVector& v, const Reader& r, bool want_ordinals, bool want_sum, const std::string& name,
                 ScanTotals* totals) {
  if constexpr (kEveryOrdinal<Reader>) {
    if (dense_rows(v, 0, v.length)) {
      int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
      if (want_ordinals) dense_ordinals(v, r, 0, v.length, &lo, &hi);
      totals->ordinals = want_ordinals && v.length > 0;
      totals->min = totals->ordinals ? lo : 0;
      totals->max = totals->ordinals ? hi : 0;
      totals->sum = 0;
      if constexpr (Reader::kHasSum) {
        if (want_sum) totals->sum = dense_sum(v, r);
      }
      return Status();
    }
  }
  bool ordinals = want_ordinals;
  bool seen = false;
  int64_t lo = 0, hi = 0;
  __int128 sum = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!valid_at(v.validity, i)) continue;
    uint32_t p = v.selection[i];
    if (!kChecked && p >= v.data_length)
      return format_writer_status(StatusCode::Malformed,
                                  "column '%s': selection[%u] == %u is out of range for data_length %u", name.c_str(),
                                  i, p, v.data_length);
    if (ordinals) {
      int64_t o;
      if (!r.ordinal(p, &o)) {
        ordinals = false;
      } else if (!seen) {
        lo = hi = o;
        seen = true;
      } else {
        lo = o < lo ? o : lo;
        hi = o > hi ? o : hi;
      }
    }
    if constexpr (Reader::kHasSum) {
      if (want_sum) sum += r.addend(p);
    }
  }
  totals->ordinals = ordinals && seen;
  totals->min = lo;
  totals->max = hi;
  totals->sum = sum;
  return Status();
}

bool is_float(ZarnelType t) { return t == FLOAT32 || t == FLOAT64; }

}  // namespace

bool type_has_value_order(ZarnelType type) {
  switch (type) {
    case INT8:
    case INT16:
    case INT32:
    case INT64:
    case INT64_T5:
    case FLOAT32:
    case FLOAT64:
    case INT32_T30:
    case INT64_T40:
    case INT32_T41:
    case INT64_T42:
    case INTERVAL:
    case BOOL:
    case VARCHAR:
    case STRING_T63:
    case VARBINARY:
    case INT128_T103:
    case UINT8:
    case UINT16:
    case UINT32:
    case UINT64: return true;
    default: return false;
  }
}

bool type_has_min_max(ZarnelType type) { return type != INT128_T103 && type_has_value_order(type); }

bool type_has_sum(ZarnelType type) {
  switch (type) {
    case INT8:
    case INT16:
    case INT32:
    case INT64:
    case INT64_T5:
    case UINT8:
    case UINT16:
    case UINT32:
    case UINT64: return true;
    default: return false;
  }
}

bool value_ordinal(const void* values, ZarnelType type, uint32_t pos, int64_t* out) {
  if (values == nullptr) return false;
  bool found = false;
  with_reader(type, values, [&](const auto& r) { found = r.ordinal(pos, out); });
  return found;
}

bool column_ordinal_at(const ZarnelVector& v, const LogicalType* /*logical*/, uint32_t pos, int64_t* out) {
  if (pos >= v.data_length) return false;
  return value_ordinal(v.data, v.type, pos, out);
}

bool ordinal_range(const ZarnelVector& v, uint32_t first, uint32_t end, int64_t* lo, int64_t* hi) {
  int64_t least = std::numeric_limits<int64_t>::max();
  int64_t greatest = std::numeric_limits<int64_t>::min();
  bool ok = true;
  auto scan = [&](const auto& r) {
    if constexpr (kEveryOrdinal<std::decay_t<decltype(r)>>) {
      if (dense_rows(v, first, end)) {
        dense_ordinals(v, r, first, end, &least, &greatest);
        return;
      }
    }
    for (uint32_t i = first; i < end; ++i) {
      if (!valid_at(v.validity, i)) continue;
      const uint32_t p = v.selection[i];
      int64_t o;
      if (p >= v.data_length || !r.ordinal(p, &o)) {
        ok = false;
        return;
      }
      least = o < least ? o : least;
      greatest = o > greatest ? o : greatest;
    }
  };
  // Without values or a reader, any valid row is one without an ordinal.
  if (v.data == nullptr || !with_reader(v.type, v.data, scan)) {
    for (uint32_t i = first; i < end; ++i) {
      if (valid_at(v.validity, i)) return false;
    }
  }
  *lo = least;
  *hi = greatest;
  return ok;
}

namespace {

// compute_statistics, and for an ordered string column (ordered_strings not
// null) its minimum and maximum from the ordered slots. kChecked: v passed
// the writer's checks, so its selection and values need none here.
template <bool kChecked>
Status statistics_of(const ZarnelVector& v, const std::string& name, ColumnStatistics* out, const void* ordered_values,
                     const StringData* ordered_strings, uint32_t ordered_count) {
  if (out == nullptr) return malformed_status("compute_statistics: out is null");

  ColumnStatistics s;
  s.null_count = v.type == NULL_T101 ? v.length : count_nulls(v.validity, v.length);
  s.flags = kStatsNullCount;
  if (v.flags & CARRIED_BIT4) {
    s.flags |= kStatsCarried4;
    if (v.flags & CARRIED_BIT5) s.flags |= kStatsCarried5;
  }

  bool want_min_max = type_has_min_max(v.type);
  bool want_sum = type_has_sum(v.type);
  if (!want_min_max && !want_sum) {
    *out = s;
    return Status();
  }

  if constexpr (!kChecked) {
    if (v.length > 0 && v.selection == nullptr)
      return format_writer_status(
          StatusCode::Malformed, "column '%s': selection is null; the unified vector model guarantees it is never null",
          name.c_str());
    // Values are read only at positions below data_length; a vector with none
    // (every row null) may come without a buffer.
    if (v.data_length > 0 && v.data == nullptr && !is_string_type(v.type))
      return format_writer_status(StatusCode::Malformed, "column '%s': data is null but %u values are needed",
                                  name.c_str(), v.data_length);
  }

  // The ends of an ordered fixed-width dictionary are the column's extremes
  // in every type whose value order agrees with its ordinals; floats do not
  // (-0.0 and NaN with the sign bit set), so they scan.
  bool scan_ordinals = want_min_max;
  if (want_min_max && ordered_values != nullptr && ordered_count != 0 && fixed_item_width(v.type) != 0 &&
      !is_float(v.type)) {
    int64_t first, last;
    if (value_ordinal(ordered_values, v.type, 0, &first) &&
        value_ordinal(ordered_values, v.type, ordered_count - 1, &last)) {
      s.min_ordinal = first;
      s.max_ordinal = last;
      s.flags |= kStatsMinMax;
    }
    // A missing ordinal here means no ordinals at all, as in a scan.
    scan_ordinals = false;
  }

  // The ordered strings are the distinct values of the valid rows, and
  // equal strings share an ordinal: their least and greatest ordinals are
  // the column's. (Not just the ends: the order reads a long string's prefix
  // from its lane, the ordinal from its bytes.)
  if (want_min_max && ordered_strings != nullptr && ordered_count != 0 && is_string_type(v.type)) {
    const StringReader r(ordered_strings);
    int64_t lo = 0, hi = 0;
    bool ordinals = true;
    for (uint32_t k = 0; k < ordered_count && ordinals; ++k) {
      int64_t o;
      ordinals = r.ordinal(k, &o);
      lo = k == 0 || o < lo ? o : lo;
      hi = k == 0 || o > hi ? o : hi;
    }
    if (ordinals) {
      s.min_ordinal = lo;
      s.max_ordinal = hi;
      s.flags |= kStatsMinMax;
    }
    scan_ordinals = false;
  }

  if (scan_ordinals || want_sum) {
    ScanTotals totals;
    Status st;
    with_reader(v.type, v.data,
                [&](const auto& r) { st = scan_rows<kChecked>(v, r, scan_ordinals, want_sum, name, &totals); });
    if (!st.ok()) return st;
    if (totals.ordinals) {
      s.min_ordinal = totals.min;
      s.max_ordinal = totals.max;
      s.flags |= kStatsMinMax;
    }
    if (want_sum) {
      s.sum_lo = static_cast<uint64_t>(totals.sum);
      s.sum_hi = static_cast<int64_t>(totals.sum >> 64);
      s.flags |= kStatsSum;
    }
  }
  *out = s;
  return Status();
}

}  // namespace

Status compute_statistics(const ZarnelVector& v, const LogicalType* /*logical*/, const std::string& name,
                          ColumnStatistics* out, const void* ordered_values, uint32_t ordered_count) {
  return statistics_of<false>(v, name, out, ordered_values, nullptr, ordered_count);
}

Status compute_statistics(const CheckedVector& v, const LogicalType* /*logical*/, const std::string& name,
                          ColumnStatistics* out, const void* ordered_values, uint32_t ordered_count) {
  return statistics_of<true>(v.vector(), name, out, ordered_values, nullptr, ordered_count);
}

Status compute_ordered_string_statistics(const CheckedVector& v, const std::string& name, ColumnStatistics* out,
                                         const StringData& ordered, uint32_t ordered_count) {
  return statistics_of<true>(v.vector(), name, out, nullptr, &ordered, ordered_count);
}

}  // namespace tovik

// Test and benchmark helpers for the kernels: owned inputs in every vector
// shape, the shape-equivalence harness of the predicate kernels and the
// allocation-failure sweep. Header-only, so that nothing of it reaches the
// library, and free of the test framework, so that benchmarks include it too:
// checks return a description of the first mismatch, empty when all is well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/kernel_result.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"
#include "zarnel/vector.h"

namespace zarnel::testing {

// A validity bitmap (or BOOL values) from one flag per row, padded with zero
// bytes so that word-wise readers stay inside it.
inline std::vector<uint8_t> bitmap(const std::vector<bool>& bits) {
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// A VARCHAR StringData block holding `values` in order. With `elide`, long
// strings keep only their length and prefix, as a length-only read leaves
// them. Throws std::bad_alloc when the allocator refuses the block.
inline ZarnelBlock string_block(const std::vector<std::string>& values, bool elide = false) {
  ZarnelBlock block = string_data_from(values, VARCHAR, elide);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The view of a test vector's owned buffers: `data_length` values at
// `data`, `length` rows through `selection`, and `validity` (empty for none).
inline ZarnelVector view_of(const void* data, uint32_t data_length, const std::vector<uint32_t>& selection,
                            uint32_t length, const std::vector<uint8_t>& validity, ZarnelType type, uint8_t flags = 0) {
  return ZarnelVector{data, selection.data(), data_length, length, validity.empty() ? nullptr : validity.data(), type,
                      flags};
}

// The identity selection of n rows; a lone 0 for no rows, so that a view of
// none still points at memory.
inline std::vector<uint32_t> identity_selection(uint32_t n) {
  std::vector<uint32_t> s(n == 0 ? 1 : n, 0);
  for (uint32_t i = 0; i < n; ++i) s[i] = i;
  return s;
}

// How the logical rows of a test vector reach its physical values.
enum class Shape : uint8_t {
  kDense,            // identity selection, flags SEL_IDENTITY | SEL_PERMUTATION
  kConstant,         // one value, the zero selection
  kDictionary,       // a few values, random codes
  kStoredSelection,  // as many values as rows, random codes with repeats
};

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kDense: return "dense";
    case Shape::kConstant: return "constant";
    case Shape::kDictionary: return "dictionary";
    case Shape::kStoredSelection: return "stored selection";
  }
  return "?";
}

inline constexpr Shape kAllShapes[] = {Shape::kDense, Shape::kConstant, Shape::kDictionary, Shape::kStoredSelection};

// The selection of a vector of `rows` rows in one shape.
struct Selection {
  std::vector<uint32_t> codes;
  uint32_t data_length = 0;
  uint8_t flags = 0;
};

inline Selection make_selection(Shape shape, uint32_t rows, std::mt19937_64& rng) {
  Selection s;
  s.codes.resize(rows);
  switch (shape) {
    case Shape::kDense:
      for (uint32_t i = 0; i < rows; ++i) s.codes[i] = i;
      s.data_length = rows;
      s.flags = SEL_IDENTITY | SEL_PERMUTATION;
      break;
    case Shape::kConstant: s.data_length = 1; break;
    case Shape::kDictionary:
      s.data_length = rows < 14 ? 1 : 7;
      for (uint32_t& c : s.codes) c = static_cast<uint32_t>(rng() % s.data_length);
      break;
    case Shape::kStoredSelection:
      s.data_length = rows == 0 ? 1 : rows;
      for (uint32_t& c : s.codes) c = static_cast<uint32_t>(rng() % s.data_length);
      break;
  }
  return s;
}

// Every third row null, and a run of nulls across a byte boundary.
inline std::vector<bool> some_nulls(uint32_t rows) {
  std::vector<bool> valid(rows);
  for (uint32_t i = 0; i < rows; ++i) valid[i] = i % 3 != 1 && !(i >= 13 && i < 22);
  return valid;
}

// ---------------------------------------------------------------------------
// Shape equivalence. The same logical rows are presented in every shape a
// kernel distinguishes; a family computes the expected result from the
// logical rows with a naive loop and checks each presentation against it.
//
// Values are named by their index into a pool that the family owns (ints,
// floats, strings, ...); a layout says which pool value each physical value
// holds, and the family builds the data buffer from it.

// Row counts around every byte and word boundary of a bitmap.
inline constexpr uint32_t kShapeRowCounts[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1000};

enum class ValidityKind : uint8_t {
  kNone,      // no bitmap
  kAllValid,  // every row valid
  kAllNull,   // no row valid
  kMixed,     // some rows valid, nulls in runs and scattered
};

inline constexpr ValidityKind kAllValidityKinds[] = {ValidityKind::kNone, ValidityKind::kAllValid,
                                                     ValidityKind::kAllNull, ValidityKind::kMixed};

inline const char* validity_kind_name(ValidityKind k) {
  switch (k) {
    case ValidityKind::kNone: return "no validity";
    case ValidityKind::kAllValid: return "all valid";
    case ValidityKind::kAllNull: return "all null";
    case ValidityKind::kMixed: return "mixed validity";
  }
  return "?";
}

// The logical rows of one operand.
struct LogicalRows {
  uint32_t n = 0;
  std::vector<uint32_t> value;  // pool index of each row; meaningless for a null row
  std::vector<bool> valid;      // per row; all true without a bitmap
  ValidityKind kind = ValidityKind::kNone;
  bool uniform = false;  // every valid row holds the same pool value
};

// One presentation of logical rows as a vector.
struct Layout {
  Shape shape = Shape::kDense;
  std::vector<uint32_t> physical;   // pool index of each physical value
  std::vector<uint32_t> selection;  // one entry per row (never empty: see view)
  uint32_t n = 0;
  uint8_t flags = 0;
  // The bitmap with bits set past row n - 1 (in its last byte and in the
  // padding after it) for every kind but kNone, so that a kernel that does
  // not mask them shows it. Empty for kNone.
  std::vector<uint8_t> validity;

  // The view over `data`, which holds physical.size() values built from
  // the pool in this order.
  ZarnelVector view(const void* data, ZarnelType type) const {
    return view_of(data, static_cast<uint32_t>(physical.size()), selection, n, validity, type, flags);
  }

  std::string name() const {
    std::ostringstream os;
    os << shape_name(shape) << " (n " << n << ", " << physical.size() << " values)";
    return os.str();
  }
};

// The fixed-width data buffer of a layout, padded so that a view of no
// values still points at memory.
template <class C>
std::vector<C> layout_values(const Layout& layout, const std::vector<C>& pool) {
  std::vector<C> data(layout.physical.size() + 1);
  for (size_t j = 0; j < layout.physical.size(); ++j) data[j] = pool[layout.physical[j]];
  return data;
}

inline std::vector<uint8_t> validity_with_stray_bits(const LogicalRows& rows) {
  if (rows.kind == ValidityKind::kNone) return {};
  std::vector<uint8_t> bytes = bitmap(rows.valid);
  const uint32_t n = rows.n;
  for (uint64_t bit = n; bit < uint64_t{bytes.size()} * 8; ++bit) {
    if (bit % 3 != 1) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  return bytes;
}

// Rows of `kind`; with `uniform` every row holds pool value 0 (valid rows
// and null rows alike), else pool values are drawn at random from
// [0, pool_size), a few of them so that the rows fit a dictionary.
inline LogicalRows make_rows(uint32_t n, ValidityKind kind, bool uniform, uint32_t pool_size, std::mt19937_64& rng) {
  LogicalRows rows;
  rows.n = n;
  rows.kind = kind;
  rows.uniform = uniform;
  rows.value.resize(n);
  // Five neighbouring pool values, plus (for longer vectors) every seventh
  // row drawn from the whole pool, so that every pool value meets the others.
  const uint32_t distinct = pool_size < 5 ? pool_size : 5;
  const uint32_t first = static_cast<uint32_t>(rng() % (pool_size - distinct + 1));
  for (uint32_t& v : rows.value) v = uniform ? 0 : first + static_cast<uint32_t>(rng() % distinct);
  if (!uniform && n >= 63) {
    for (uint32_t i = 0; i < n; i += 7) rows.value[i] = static_cast<uint32_t>(rng() % pool_size);
  }
  switch (kind) {
    case ValidityKind::kNone:
    case ValidityKind::kAllValid: rows.valid.assign(n, true); break;
    case ValidityKind::kAllNull: rows.valid.assign(n, false); break;
    case ValidityKind::kMixed: rows.valid = some_nulls(n); break;
  }
  return rows;
}

// Every presentation of `rows` that the shape rules allow:
//   dense             identity selection, one value per row, flags 3; a null
//                     row holds a random pool value
//   stored selection  a permutation over n + 3 values (3 that no row uses),
//                     flags 0: more values than rows, so still dense
//   dictionary        the distinct values of the valid rows, values that
//                     only null rows use and one that no row uses; only
//                     when that makes 1 < data_length < n
//   constant          one value, zero selection, flags 0; only for uniform
//                     rows (a null row reads the one value as well)
inline std::vector<Layout> make_layouts(const LogicalRows& rows, uint32_t pool_size, std::mt19937_64& rng) {
  const uint32_t n = rows.n;
  const std::vector<uint8_t> validity = validity_with_stray_bits(rows);
  const auto junk = [&] { return static_cast<uint32_t>(rng() % pool_size); };
  std::vector<Layout> out;

  Layout dense;
  dense.shape = Shape::kDense;
  dense.n = n;
  dense.flags = SEL_IDENTITY | SEL_PERMUTATION;
  dense.validity = validity;
  for (uint32_t i = 0; i < n; ++i) {
    dense.physical.push_back(rows.valid[i] ? rows.value[i] : junk());
    dense.selection.push_back(i);
  }
  out.push_back(dense);

  Layout stored;
  stored.shape = Shape::kStoredSelection;
  stored.n = n;
  stored.validity = validity;
  std::vector<uint32_t> slot(n + 3);
  for (uint32_t j = 0; j < n + 3; ++j) slot[j] = j;
  std::shuffle(slot.begin(), slot.end(), rng);
  stored.physical.assign(n + 3, 0);
  for (uint32_t j = 0; j < n + 3; ++j) stored.physical[j] = junk();
  for (uint32_t i = 0; i < n; ++i) {
    stored.selection.push_back(slot[i]);
    if (rows.valid[i]) stored.physical[slot[i]] = rows.value[i];
  }
  out.push_back(stored);

  Layout dict;
  dict.shape = Shape::kDictionary;
  dict.n = n;
  dict.validity = validity;
  std::vector<int64_t> index_of(pool_size, -1);
  dict.selection.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!rows.valid[i]) continue;
    if (index_of[rows.value[i]] < 0) {
      index_of[rows.value[i]] = static_cast<int64_t>(dict.physical.size());
      dict.physical.push_back(rows.value[i]);
    }
    dict.selection[i] = static_cast<uint32_t>(index_of[rows.value[i]]);
  }
  const uint32_t null_only_first = static_cast<uint32_t>(dict.physical.size());
  dict.physical.push_back(junk());
  dict.physical.push_back(junk());
  dict.physical.push_back(junk());  // referenced by no row
  for (uint32_t i = 0; i < n; ++i) {
    if (!rows.valid[i]) dict.selection[i] = null_only_first + i % 2;
  }
  if (dict.physical.size() > 1 && dict.physical.size() < n) out.push_back(dict);

  if (rows.uniform) {
    Layout constant;
    constant.shape = Shape::kConstant;
    constant.n = n;
    constant.validity = validity;
    constant.physical.push_back(rows.value.empty() ? 0 : rows.value[0]);
    constant.selection.assign(n, 0);
    out.push_back(constant);
  }
  for (Layout& l : out) {
    if (l.selection.empty()) l.selection.push_back(0);  // a valid pointer even for n = 0
  }
  return out;
}

// One operand's rows and all their presentations.
struct OperandCase {
  LogicalRows rows;
  std::vector<Layout> layouts;

  std::string name() const {
    std::ostringstream os;
    os << "n " << rows.n << ", " << validity_kind_name(rows.kind) << (rows.uniform ? ", uniform" : ", varied");
    return os.str();
  }
};

// For one row count: uniform and varied rows under every validity kind.
inline std::vector<OperandCase> operand_cases(uint32_t n, uint32_t pool_size, std::mt19937_64& rng) {
  std::vector<OperandCase> cases;
  for (ValidityKind kind : kAllValidityKinds) {
    for (bool uniform : {true, false}) {
      OperandCase c;
      c.rows = make_rows(n, kind, uniform, pool_size, rng);
      c.layouts = make_layouts(c.rows, pool_size, rng);
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Every presentation of the operand cases over `pool` at every row count of
// kShapeRowCounts, in turn: visit(operand, layout, data), where data holds
// the layout's physical values taken from the pool.
template <class C, class Visit>
void for_each_layout(const std::vector<C>& pool, std::mt19937_64& rng, Visit&& visit) {
  for (uint32_t n : kShapeRowCounts) {
    for (const OperandCase& operand : operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      for (const Layout& layout : operand.layouts) visit(operand, layout, layout_values(layout, pool));
    }
  }
}

// Bytes of a bitmap block for n rows, as the kernels allocate it.
inline uint64_t block_bytes(uint64_t n) {
  const uint64_t whole = (n + 7) / 8;
  return whole == 0 ? 8 : (whole + 7) / 8 * 8;
}

// A clean block for n rows from one flag per row.
inline std::vector<uint8_t> clean_block(const std::vector<bool>& bits) {
  std::vector<uint8_t> block(block_bytes(bits.size()), 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) block[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return block;
}

// The masked copy of a bitmap for n rows, byte by byte.
inline std::vector<uint8_t> masked_copy(const uint8_t* bitmap, uint32_t n) {
  std::vector<uint8_t> block(block_bytes(n), 0);
  for (uint32_t r = 0; r < n; ++r) {
    if ((bitmap[r / 8] >> (r % 8)) & 1u) block[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return block;
}

// The validity a one-operand predicate keeps: none when v has none (and,
// with none_for_no_rows, when v has no rows), else v's masked copy.
inline std::optional<std::vector<uint8_t>> kept_validity(const ZarnelVector& v, bool none_for_no_rows = false) {
  if (v.validity == nullptr || (none_for_no_rows && v.length == 0)) return std::nullopt;
  return masked_copy(v.validity, v.length);
}

// An expected block as the result checks take it: null for none.
inline const std::vector<uint8_t>* ptr(const std::optional<std::vector<uint8_t>>& b) { return b ? &*b : nullptr; }

// The validity of a row valid in both operands as validity_and (mask_last
// false) or validity_and_masked (true) forms it, written row by row: absent,
// a masked copy of the one present, or the AND of both. Without mask_last the
// last partial byte keeps the bits past the rows that both inputs set. The
// AND is dropped when every row is valid and no such bit survives.
inline std::optional<std::vector<uint8_t>> expected_validity_and(const ZarnelVector& l, const ZarnelVector& r,
                                                                 bool mask_last) {
  const uint32_t n = l.length;
  if (l.validity == nullptr && r.validity == nullptr) return std::nullopt;
  if (l.validity == nullptr) return masked_copy(r.validity, n);
  if (r.validity == nullptr) return masked_copy(l.validity, n);
  std::vector<uint8_t> out(block_bytes(n), 0);
  bool all_valid = true;
  for (uint32_t row = 0; row < n; ++row) {
    const bool valid = ((l.validity[row / 8] & r.validity[row / 8]) >> (row % 8)) & 1u;
    all_valid = all_valid && valid;
    if (valid) out[row / 8] |= static_cast<uint8_t>(1u << (row % 8));
  }
  if (n % 8 != 0 && !mask_last) {
    const uint8_t stray = static_cast<uint8_t>(l.validity[n / 8] & r.validity[n / 8] & ~((1u << (n % 8)) - 1));
    out[n / 8] |= stray;
    all_valid = all_valid && stray == 0;
  }
  if (all_valid) return std::nullopt;
  return out;
}

inline std::string hex(const uint8_t* bytes, uint64_t count) {
  std::ostringstream os;
  for (uint64_t i = 0; i < count; ++i) {
    static const char* digits = "0123456789ABCDEF";
    os << (i == 0 ? "" : " ") << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
  }
  return os.str();
}

// Compares a result with the BOOL result layout for n rows: `bits` is the
// expected data block (block_bytes(n) bytes), `validity` the expected
// validity block, or null for none. Returns "" or the first difference.
inline std::string check_bool_result(const KernelResult& r, uint32_t n, const std::vector<uint8_t>& bits,
                                     const std::vector<uint8_t>* validity) {
  std::ostringstream err;
  const uint64_t bytes = block_bytes(n);
  if (r.type != BOOL) err << "type " << r.type << "; ";
  if (r.flags != (SEL_IDENTITY | SEL_PERMUTATION)) err << "flags " << int{r.flags} << "; ";
  if (r.length != n || r.data_length != n) err << "length " << r.length << " data_length " << r.data_length << "; ";
  if (r.owns_selection != 0) err << "owns its selection; ";
  if (r.selection != zarnel_identity_sel(n)) err << "selection is not the shared identity; ";
  if (r.trailer_0 != 0 || r.trailer_1 != 0xFF || r.trailer_2 != 0 || r.trailer_3 != 0 || r.trailer_4 != 0 ||
      r.trailer_6 != 0 || r.trailer_7 != 0)
    err << "trailer; ";
  if (r.data == nullptr) {
    err << "no data; ";
  } else if (bits.size() != bytes || std::memcmp(r.data, bits.data(), bytes) != 0) {
    err << "data " << hex(static_cast<const uint8_t*>(r.data), bytes) << " expected " << hex(bits.data(), bits.size())
        << "; ";
  }
  if (validity == nullptr) {
    if (r.validity != nullptr) err << "validity " << hex(r.validity, bytes) << " expected none; ";
  } else if (r.validity == nullptr) {
    err << "no validity, expected " << hex(validity->data(), validity->size()) << "; ";
  } else if (validity->size() != bytes || std::memcmp(r.validity, validity->data(), bytes) != 0) {
    err << "validity " << hex(r.validity, bytes) << " expected " << hex(validity->data(), validity->size()) << "; ";
  }
  return err.str();
}

// ---------------------------------------------------------------------------
// Allocation failures and row limits.

struct SweepReport {
  int64_t allocations = 0;  // allocations of the path that succeeded
  std::string error;        // "" when every failure behaved
};

// Runs `run` (one kernel call; whatever it returns is destroyed at once)
// first unarmed, so that shared tables are grown outside the sweep, then
// with the k-th allocation failing for k = 0, 1, ... until it succeeds. Each
// failing run must throw std::bad_alloc and leave live_blocks() as it was.
template <class Run>
SweepReport sweep_allocation_failures(Run&& run, int64_t max_allocations = 64) {
  namespace at = zarnel::alloc_testing;
  SweepReport report;
  at::disarm();
  {
    auto warm = run();
    (void)warm;
  }
  for (int64_t k = 0; k <= max_allocations; ++k) {
    const int64_t live = at::live_blocks();
    bool succeeded = false;
    std::string failure;
    at::fail_after(k);
    try {
      auto result = run();
      at::disarm();
      succeeded = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      failure = std::string("threw ") + e.what();
    }
    at::disarm();
    if (succeeded) {
      report.allocations = k;
      if (at::live_blocks() != live) report.error = "a successful run changed live_blocks";
      return report;
    }
    if (!failure.empty()) {
      report.error = "allocation " + std::to_string(k) + ": " + failure;
      return report;
    }
    if (at::live_blocks() != live) {
      report.error = "allocation " + std::to_string(k) + " failed and left " +
                     std::to_string(at::live_blocks() - live) + " blocks live";
      return report;
    }
  }
  report.error = "still failing after " + std::to_string(max_allocations) + " allocations";
  return report;
}

// Rows in a vector the kernels must refuse: 2^31 + 8.
inline constexpr uint32_t kOversizedRows = (uint32_t{1} << 31) + 8;

// A constant view of kOversizedRows rows over one value; its selection is a
// short table that a kernel refusing the size never reads.
inline ZarnelVector oversized_constant(const void* value, ZarnelType type) {
  static const uint32_t kZeros[8] = {};
  ZarnelVector v;
  v.data = value;
  v.selection = kZeros;
  v.data_length = 1;
  v.length = kOversizedRows;
  v.type = type;
  return v;
}

// Runs `run` with every allocation refused and expects std::length_error
// with `message`, before any allocation was tried. Returns "" or what
// happened instead.
template <class Run>
std::string check_refuses_before_allocating(Run&& run, const std::string& message) {
  namespace at = zarnel::alloc_testing;
  const int64_t live = at::live_blocks();
  at::fail_after(0);
  std::string error;
  try {
    auto result = run();
    error = "no exception";
  } catch (const std::length_error& e) {
    if (message != e.what()) error = std::string("message \"") + e.what() + "\"";
  } catch (const std::exception& e) {
    error = std::string("threw ") + e.what();
  }
  if (error.empty() && at::refused() != 0) error = "allocated before refusing";
  at::disarm();
  if (error.empty() && at::live_blocks() != live) error = "left blocks live";
  return error;
}

// What one call did with every allocation refused: "refused allocation"
// when it got past its checks and stopped at its first allocation, else
// the message it threw or "no exception", with what it left behind noted.
template <class Run>
std::string outcome_without_memory(Run&& run) {
  namespace at = zarnel::alloc_testing;
  const int64_t live = at::live_blocks();
  at::fail_after(0);
  std::string outcome = "no exception";
  try {
    (void)run();
  } catch (const std::bad_alloc&) {
    outcome = "refused allocation";
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  const int64_t refused = at::refused();
  at::disarm();
  if (outcome == "refused allocation") {
    if (refused != 1) outcome = "bad_alloc after " + std::to_string(refused) + " refused allocations";
  } else if (refused != 0) {
    outcome += ", after a refused allocation";
  }
  if (at::live_blocks() != live) outcome += ", blocks left live";
  return outcome;
}

}  // namespace zarnel::testing

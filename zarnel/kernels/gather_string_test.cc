/*
 * Tests the four string gather kernels against a plain reading of logical rows. StrVec owns an
 * input block, selection and validity and lends out a ZarnelVector view. present() lays the same
 * logical rows out in each testing::Shape. decode() turns any result back into strings, appending
 * each layout mismatch to an error string that the tests expect to stay empty. Further tests pin
 * down payload sharing in dense takes, the VARCHAR relabel, elision, the arena and row-count
 * limits, dictionary encode order and table growth, independence from the freed input, and cleanup
 * under allocation failure.
 */
#include "zarnel/kernels/gather_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/tables.h"

namespace zarnel {
namespace {

using testing::bitmap;
using testing::string_block;
namespace at = zarnel::alloc_testing;

// An owned string vector: a StringData block, a selection, a validity.
struct StrVec {
  // The StringData block that view() points into; its header's slot_count becomes the view's
  // data_length.
  ZarnelBlock block;
  // One physical slot index per logical row; present() adds a lone entry when there are zero rows,
  // so its size can differ from rows.
  std::vector<uint32_t> sel;
  std::vector<uint8_t> valid;  // empty: no validity
  // The logical row count given to the view as its length; it may differ from the slot count, as
  // in the constant shape's one slot under n rows.
  uint32_t rows = 0;
  // SEL_* bits passed to the view; str_slice copies in row order only when SEL_IDENTITY is set and
  // the slot count equals the row count.
  uint8_t flags = 0;
  // The type the view reports; every kernel labels its result VARCHAR whatever this is.
  ZarnelType type = VARCHAR;

  ZarnelVector view() const {
    const auto slots = static_cast<uint32_t>(static_cast<const StringData*>(block.get())->slot_count);
    return testing::view_of(block.get(), slots, sel, rows, valid, type, flags);
  }
};

// One slot per value under the identity selection and flags, the layout that sends str_slice down
// its row-order copy.
StrVec dense(const std::vector<std::string>& values, ZarnelType type = VARCHAR) {
  StrVec s;
  s.block = string_block(values);
  s.rows = static_cast<uint32_t>(values.size());
  s.sel = testing::identity_selection(s.rows);
  s.flags = SEL_IDENTITY | SEL_PERMUTATION;
  s.type = type;
  return s;
}

// The rows of a result as strings ("<null>" for a null row), after checking
// the block's header against the result and the block's own layout.
std::vector<std::string> decode(const KernelResult& r, std::string& err) {
  std::vector<std::string> out;
  const auto* h = static_cast<const StringData*>(r.data);
  const auto* base = static_cast<const uint8_t*>(r.data);
  if (r.type != VARCHAR || h->type != VARCHAR) err += "type not VARCHAR; ";
  if (h->validity != r.validity) err += "header validity differs; ";
  // The header takes 56 bytes, so the slots must begin right after it.
  if (reinterpret_cast<const uint8_t*>(h->slots) != base + 56) err += "slots misplaced; ";
  if (h->slot_count != r.data_length) err += "slot_count differs from data_length; ";
  if (h->arena_used != h->arena_length) err += "arena_used differs from arena_length; ";
  // A block with no slots still reserves one 16-byte slot. For example, 3 slots put the arena at
  // base + 56 + 48 = base + 104, and 0 slots put it at base + 72.
  const uint64_t slot_area = 16 * (h->slot_count == 0 ? 1 : h->slot_count);
  // An empty arena must be a null pointer; a nonempty one must sit right after the slot area.
  if (h->arena_used == 0 ? h->arena != nullptr : h->arena != base + 56 + slot_area) err += "arena misplaced; ";
  if (h->reserved != 0) err += "reserved byte set; ";
  bool elided = false;
  // Every long slot in the block is checked, including slots no row selects, since payloads_elided
  // must match any elided slot written into the block.
  for (uint64_t p = 0; p < h->slot_count; ++p) {
    const StringSlot& s = h->slots[p];
    if (s.is_inline()) continue;
    if (s.offset() == StringSlot::kElidedOffset) {
      elided = true;
    } else if (uint64_t{s.offset()} + s.length() > h->arena_used) {
      err += "slot past the arena; ";
    }
  }
  if (h->payloads_elided != (elided ? 1 : 0)) err += "payloads_elided wrong; ";
  for (uint32_t i = 0; i < r.length; ++i) {
    const bool valid = r.validity == nullptr || ((r.validity[i / 8] >> (i % 8)) & 1) != 0;
    // Rows resolve through the result's selection, so a dense result (identity) and a kept
    // dictionary (codes) decode the same way.
    const StringSlot& s = h->slots[r.selection[i]];
    if (!valid) {
      out.push_back("<null>");
      continue;
    }
    // An elided slot shows only its length, its payload not being in the arena.
    if (!s.is_inline() && s.offset() == StringSlot::kElidedOffset) {
      out.push_back("<elided " + std::to_string(s.length()) + ">");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(s.payload(h->arena)), s.length());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shape equivalence: the same logical rows dense, dictionary-shaped (with
// values that only null rows reference), under a stored selection and
// constant, against naive loops over the logical rows.

const std::vector<std::string> kPool = {"",
                                        "a",
                                        "b",
                                        "twelve bytes",
                                        "thirteen byte",
                                        "a long string value one",
                                        "a long string value two",
                                        "another payload that is rather longer than the rest"};

// The rows as pool indices, independent of any layout; present() builds inputs from it and
// expect_rows() the expected strings.
struct Logical {
  std::vector<int> value;  // pool index, -1 for a null row
  bool has_validity = false;
};

// rng decides each dictionary row's copy and the stored-selection shuffle, so one seed always
// yields the same vectors.
StrVec present(const Logical& l, testing::Shape shape, std::mt19937_64& rng) {
  const auto n = static_cast<uint32_t>(l.value.size());
  StrVec s;
  s.rows = n;
  std::vector<std::string> physical;
  switch (shape) {
    case testing::Shape::kDense:
      // A null row still needs a slot; its contents must never surface, decode reporting the row
      // as <null>.
      for (int x : l.value) physical.push_back(kPool[x < 0 ? 3 : x]);
      for (uint32_t i = 0; i < n; ++i) s.sel.push_back(i);
      s.flags = SEL_IDENTITY | SEL_PERMUTATION;
      break;
    case testing::Shape::kConstant: {
      // The constant's value is the last valid row's, or pool entry 7 when every row is null; with
      // uniform rows every valid row holds the same value anyway.
      int x = 7;
      for (int y : l.value) x = y >= 0 ? y : x;
      physical.push_back(kPool[x]);
      s.sel.assign(n, 0);
      break;
    }
    case testing::Shape::kDictionary:
      // Every pool value once, twice over (duplicate contents); null rows
      // point at values nothing else uses.
      for (int k = 0; k < 2; ++k) {
        // Slots 0 to 7 and 8 to 15 hold the pool twice, so equal contents sit in different slots;
        // slot 16 is the null-only value.
        for (const std::string& p : kPool) physical.push_back(p);
      }
      physical.push_back("only a null row points at this one");
      for (int x : l.value) {
        // A valid row takes either copy of its value at random; a null row points at slot 16,
        // which no valid row uses.
        s.sel.push_back(x < 0 ? static_cast<uint32_t>(physical.size() - 1)
                              : static_cast<uint32_t>(x + kPool.size() * (rng() % 2)));
      }
      break;
    case testing::Shape::kStoredSelection: {
      // A shuffled copy of the dense values.
      std::vector<uint32_t> perm(n);
      for (uint32_t i = 0; i < n; ++i) perm[i] = i;
      std::shuffle(perm.begin(), perm.end(), rng);
      physical.assign(n, "");
      // Row i reads physical perm[i], so its value is stored there; null rows get a pool value
      // longer than 12 bytes, so nulls also lie over long slots.
      for (uint32_t i = 0; i < n; ++i) physical[perm[i]] = kPool[l.value[i] < 0 ? 4 : l.value[i]];
      s.sel = perm;
      break;
    }
  }
  // Zero rows still get one selection entry, so sel.data() names real storage.
  if (s.sel.empty()) s.sel.push_back(0);
  s.block = string_block(physical);
  if (l.has_validity) {
    std::vector<bool> bits(n);
    for (uint32_t i = 0; i < n; ++i) bits[i] = l.value[i] >= 0;
    s.valid = bitmap(bits);
    // Stray bits past the last row.
    if (n % 8 != 0) s.valid[n / 8] |= static_cast<uint8_t>(0xFF << (n % 8));
    for (size_t b = (n + 7) / 8; b < s.valid.size(); ++b) s.valid[b] = 0xFF;
  }
  return s;
}

// The expected strings of the given rows, with "<null>" as decode writes it.
std::vector<std::string> expect_rows(const Logical& l, const std::vector<uint32_t>& rows) {
  std::vector<std::string> out;
  for (uint32_t r : rows) out.push_back(l.value[r] < 0 ? "<null>" : kPool[l.value[r]]);
  return out;
}

// Take and slice drop an all-valid validity, so their result has one exactly when some wanted row
// is null.
bool any_null(const std::vector<std::string>& rows) {
  for (const std::string& s : rows) {
    if (s == "<null>") return true;
  }
  return false;
}

TEST(GatherStringShapes, EveryShapeAgreesWithTheLogicalRows) {
  // A fixed seed, so every random choice below repeats from run to run.
  std::mt19937_64 rng(25);
  for (uint32_t n : testing::kShapeRowCounts) {
    for (testing::ValidityKind kind : testing::kAllValidityKinds) {
      for (bool uniform : {false, true}) {
        Logical l;
        l.has_validity = kind != testing::ValidityKind::kNone;
        // Drawn on every pass but used only when uniform, where every valid row then holds this
        // one value.
        int fixed = static_cast<int>(rng() % kPool.size());
        for (uint32_t i = 0; i < n; ++i) {
          int x = uniform ? fixed : static_cast<int>(rng() % kPool.size());
          if (kind == testing::ValidityKind::kAllNull || (kind == testing::ValidityKind::kMixed && rng() % 3 == 0)) {
            x = -1;
          }
          l.value.push_back(x);
        }
        for (testing::Shape shape : testing::kAllShapes) {
          // A constant vector stores one value, so it can only carry uniform rows.
          if (shape == testing::Shape::kConstant && !uniform) continue;
          StrVec s = present(l, shape, rng);
          const ZarnelVector v = s.view();
          const std::string where = std::string(testing::shape_name(shape)) + ", " + testing::validity_kind_name(kind) +
                                    ", n=" + std::to_string(n);
          std::vector<uint32_t> all(n);
          for (uint32_t i = 0; i < n; ++i) all[i] = i;
          const std::vector<std::string> logical = expect_rows(l, all);
          std::string err;

          KernelResult m = str_materialize(v);
          EXPECT_EQ(decode(m, err), logical) << "materialize " << where;
          // Materialize always gives a dense result under the identity selection.
          EXPECT_EQ(m.flags, SEL_IDENTITY | SEL_PERMUTATION) << where;
          // Materialize keeps its validity copy even when every row is valid.
          EXPECT_EQ(m.validity != nullptr, l.has_validity) << "materialize " << where;

          // Takes: some rows with repeats (fewer than the values, then more).
          for (uint32_t m_rows : {n / 2, n + 3}) {
            std::vector<uint32_t> rows;
            for (uint32_t i = 0; i < m_rows && n > 0; ++i) rows.push_back(static_cast<uint32_t>(rng() % n));
            // Zero rows leave nothing to pick from, so both takes ask for no rows.
            if (n == 0) m_rows = 0;
            KernelResult t = str_take(v, rows.data(), m_rows);
            const std::vector<std::string> want = expect_rows(l, rows);
            EXPECT_EQ(decode(t, err), want) << "take " << m_rows << " of " << where;
            EXPECT_EQ(t.validity != nullptr, any_null(want)) << "take " << where;
            // The rule str_take applies: keep the dictionary when the rows number at least the
            // slots. With dense n = 10, n / 2 = 5 rows gather densely and n + 3 = 13 rows keep all
            // 10 slots.
            const bool kept = m_rows >= v.data_length;
            EXPECT_EQ(t.flags, kept ? 0 : SEL_IDENTITY | SEL_PERMUTATION) << "take " << where;
            EXPECT_EQ(t.data_length, kept ? v.data_length : m_rows) << "take " << where;
            for (uint32_t i = 0; i < m_rows && kept; ++i) {
              if (want[i] == "<null>") {
                // A kept dictionary writes code 0 for a null row, whatever slot the input row
                // selected.
                EXPECT_EQ(t.selection[i], 0u) << "null row's code, take " << where;
              }
            }
            const auto* h = static_cast<const StringData*>(t.data);
            for (uint32_t i = 0; i < m_rows && !kept; ++i) {
              if (want[i] != "<null>") continue;
              const uint32_t zero[4] = {};
              // A dense gather writes a null row's slot as 16 zero bytes.
              EXPECT_EQ(std::memcmp(&h->slots[i], zero, 16), 0) << "null slot not zero, " << where;
            }
          }

          // Slices: a tail and the whole.
          for (uint32_t start : {n / 3, 0u}) {
            // count runs to the last row, so the first slice is a tail and the second the whole
            // vector.
            const uint32_t count = n - start;
            std::vector<uint32_t> rows;
            for (uint32_t j = 0; j < count; ++j) rows.push_back(start + j);
            KernelResult sl = str_slice(v, start, count);
            const std::vector<std::string> want = expect_rows(l, rows);
            EXPECT_EQ(decode(sl, err), want) << "slice from " << start << ", " << where;
            EXPECT_EQ(sl.validity != nullptr, any_null(want)) << "slice " << where;
            if (sl.owns_selection != 0) {
              // Kept dictionary: every row, a null one too, keeps its entry.
              for (uint32_t j = 0; j < count; ++j) EXPECT_EQ(sl.selection[j], s.sel[start + j]) << where;
            }
          }

          KernelResult d = str_dictionary_encode(v);
          EXPECT_EQ(decode(d, err), logical) << "dictionary encode " << where;
          // With zero rows dictionary encode returns no validity even for an input that has one;
          // otherwise it keeps its copy.
          EXPECT_EQ(d.validity != nullptr, l.has_validity && n > 0) << "dictionary encode " << where;
          // Distinct values in first-seen order, the first valid row's code 0.
          std::vector<std::string> distinct;
          for (const std::string& x : logical) {
            if (x != "<null>" && std::find(distinct.begin(), distinct.end(), x) == distinct.end())
              distinct.push_back(x);
          }
          if (!distinct.empty()) {
            // Encoding merges by content, so a dictionary input's two copies of a value end up in
            // one slot.
            ASSERT_EQ(d.data_length, distinct.size()) << where;
            const auto* h = static_cast<const StringData*>(d.data);
            for (uint32_t j = 0; j < d.data_length; ++j) {
              EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->slots[j].payload(h->arena)), h->slots[j].length()),
                        distinct[j])
                  << where;
            }
          }
          // err gathers the mismatches of every decode in this iteration and is checked once here.
          EXPECT_EQ(err, "") << where;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------

TEST(GatherStringTake, ManyRowsOnOneLongValueStoreItOnce) {
  // Every row selects slot 5. Taking 100 rows is below the 200 slots, so take gathers densely, and
  // 32 * 100 >= 200 selects the flat offset store. Slot 5 is met first at offset 0 and every later
  // row reuses it, so the arena holds one copy.
  const std::string big = "a payload of some forty bytes, stored once";
  std::vector<std::string> physical(200, "x");
  physical[5] = big;
  StrVec s = dense(physical);
  s.sel.assign(200, 5);
  s.flags = 0;
  std::vector<uint32_t> rows(100);
  for (uint32_t i = 0; i < 100; ++i) rows[i] = i;
  KernelResult r = str_take(s.view(), rows.data(), 100);
  const auto* h = static_cast<const StringData*>(r.data);
  ASSERT_EQ(r.data_length, 100u);
  EXPECT_EQ(h->arena_used, big.size());
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(h->slots[i].offset(), 0u) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->arena), h->arena_used), big);
}

TEST(GatherStringTake, FewRowsOverManyValuesShareTheirPayloads) {
  // 3 rows over 200 values: the per-value state lives in a map, not arrays.
  std::vector<std::string> physical(200, "x");
  // Four rows against 200 slots: 32 * 4 = 128 < 200, so offsets go to the map. Slot 150 lands at
  // offset 0, slot 7 right after it, and the second 150 reuses offset 0.
  physical[150] = "the first long payload taken";
  physical[7] = "the second long payload, later";
  StrVec s = dense(physical);
  const uint32_t rows[] = {150, 7, 150, 9};
  s.valid = bitmap(std::vector<bool>(200, true));
  // Clears row 9's bit, making the fourth taken row null; its slot adds nothing to the arena.
  s.valid[9 / 8] &= static_cast<uint8_t>(~(1u << (9 % 8)));
  KernelResult r = str_take(s.view(), rows, 4);
  const auto* h = static_cast<const StringData*>(r.data);
  std::string err;
  EXPECT_EQ(decode(r, err), (std::vector<std::string>{physical[150], physical[7], physical[150], "<null>"}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(h->arena_used, physical[150].size() + physical[7].size());
  EXPECT_EQ(h->slots[0].offset(), 0u);
  EXPECT_EQ(h->slots[1].offset(), physical[150].size());
  EXPECT_EQ(h->slots[2].offset(), 0u);
  ASSERT_NE(r.validity, nullptr);
  // Taken rows 0, 1 and 2 are valid and row 3 is null, giving the low three bits, 0x07.
  EXPECT_EQ(r.validity[0], 0x07);
}

// Payloads are shared by slot, not by content. Rows {1, 0, 1} are 3 rows under 4 slots, so they
// gather densely: slot 1 goes to offset 0, slot 0 to big.size(), and the third row reuses 0.
TEST(GatherStringTake, EqualContentsInTwoSlotsAreCopiedTwice) {
  const std::string big = "the same long string twice";
  StrVec s = dense({big, big, "c", "d"});
  const uint32_t rows[] = {1, 0, 1};
  KernelResult r = str_take(s.view(), rows, 3);
  const auto* h = static_cast<const StringData*>(r.data);
  EXPECT_EQ(h->arena_used, 2 * big.size());
  EXPECT_EQ(h->slots[0].offset(), 0u);
  EXPECT_EQ(h->slots[1].offset(), big.size());
  EXPECT_EQ(h->slots[2].offset(), 0u);
}

// Row 2 is null and every call covers it, so each result carries a validity whose pointer the
// header must repeat.
TEST(GatherStringTake, VarbinaryGivesVarcharAndTheHeaderSharesTheValidity) {
  StrVec s = dense({"p", "a binary value past twelve", "q", "r"}, VARBINARY);
  s.valid = bitmap({true, true, false, true});
  const uint32_t rows[] = {0, 1, 2};
  for (int kernel = 0; kernel < 4; ++kernel) {
    KernelResult r = kernel == 0   ? str_take(s.view(), rows, 3)
                     : kernel == 1 ? str_slice(s.view(), 0, 3)
                     : kernel == 2 ? str_materialize(s.view())
                                   : str_dictionary_encode(s.view());
    const auto* h = static_cast<const StringData*>(r.data);
    EXPECT_EQ(r.type, VARCHAR) << kernel;
    EXPECT_EQ(h->type, VARCHAR) << kernel;
    ASSERT_NE(r.validity, nullptr) << kernel;
    EXPECT_EQ(h->validity, r.validity) << kernel;
  }
}

// Zero rows over two slots gather densely (0 < 2), giving an identity result with no slots; over
// an empty vector 0 >= 0 keeps the dictionary, with owned codes and flags 0.
TEST(GatherStringTake, EmptyTakes) {
  StrVec s = dense({"a", "b"});
  KernelResult r = str_take(s.view(), nullptr, 0);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.validity, nullptr);
  EXPECT_EQ(static_cast<const StringData*>(r.data)->slot_count, 0u);

  StrVec e = dense({});
  KernelResult k = str_take(e.view(), nullptr, 0);
  EXPECT_EQ(k.flags, 0);
  EXPECT_EQ(k.owns_selection, 1);
  EXPECT_EQ(k.data_length, 0u);
}

// With the block elided as a whole only lengths remain. Take and slice of rows 0 and 1 and
// materialize of all three carry long slots with the marker offset and write no arena bytes.
TEST(GatherStringTake, ElidedSlotsStayElided) {
  StrVec s;
  s.block = string_block({"a long elided string", "short", "another elided long one"}, true);
  s.sel = {0, 1, 2};
  s.rows = 3;
  s.flags = SEL_IDENTITY | SEL_PERMUTATION;
  const uint32_t rows[] = {0, 1};
  for (int kernel = 0; kernel < 3; ++kernel) {
    KernelResult r = kernel == 0   ? str_take(s.view(), rows, 2)
                     : kernel == 1 ? str_slice(s.view(), 0, 2)
                                   : str_materialize(s.view());
    const auto* h = static_cast<const StringData*>(r.data);
    std::string err;
    std::vector<std::string> rows_out = decode(r, err);
    // Materialize returns all three rows, so its third is cut before comparing.
    EXPECT_EQ(rows_out.size(), kernel == 2 ? 3u : 2u) << kernel;
    rows_out.resize(2);
    EXPECT_EQ(rows_out, (std::vector<std::string>{"<elided 20>", "short"})) << kernel;
    EXPECT_EQ(err, "") << kernel;
    EXPECT_EQ(h->payloads_elided, 1) << kernel;
    EXPECT_EQ(h->arena_used, 0u) << kernel;
  }
}

// ---------------------------------------------------------------------------
// The arena limit, on slots whose lengths claim far more than their tiny
// backing buffer: the sizing pass must refuse before anything is read or
// allocated, and a total of exactly 0xFFFFFFFF must get as far as allocating.

struct HugeSlots {
  // A hand-built 56-byte header and three 16-byte slots, letting slot lengths claim far more than
  // the 16-byte arena holds.
  uint8_t block[56 + 3 * 16] = {};
  uint8_t tiny[16] = {};
  std::vector<uint32_t> sel = {0, 1, 2};

  // Slots 0 and 1 claim lengths first and second at offset 0; slot 2 is a one-byte value that adds
  // nothing to the arena.
  HugeSlots(uint32_t first, uint32_t second) {
    auto* h = reinterpret_cast<StringData*>(block);
    h->slots = reinterpret_cast<StringSlot*>(block + 56);
    h->arena = tiny;
    h->slot_count = 3;
    h->arena_used = sizeof(tiny);
    h->arena_length = sizeof(tiny);
    h->type = VARCHAR;
    h->slots[0] = StringSlot{{first, 0x41414141, 0, 0}};
    h->slots[1] = StringSlot{{second, 0x41414141, 0, 0}};
    h->slots[2] = StringSlot{{1, 'x', 0, 0}};
  }
  ZarnelVector view(uint8_t flags) const { return testing::view_of(block, 3, sel, 3, {}, VARCHAR, flags); }
};

// Each kernel sizes slots 0 and 1. 0x80000000 + 0x80000000 = 2^32 exceeds 0xFFFFFFFF and must
// throw with no allocation asked; 0x80000000 + 0x7FFFFFFF = 0xFFFFFFFF passes the check, so the
// block is requested and the armed allocator refuses it.
TEST(GatherStringLimits, ArenaAbove4GBIsRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    uint8_t flags;
    int kernel;  // 0 take, 1 slice, 2 materialize
    const char* message;
  };
  const Case cases[] = {
      {"take", 0, 0, "str_take: arena exceeds 4 GB"},
      {"slice, dense", SEL_IDENTITY | SEL_PERMUTATION, 1, "str_slice(dense): arena exceeds 4 GB"},
      {"slice, merging", 0, 1, "str_slice: arena exceeds 4 GB"},
      {"materialize", 0, 2, "str_materialize: arena exceeds 4 GB"},
  };
  const uint32_t rows[] = {0, 1};
  for (const Case& c : cases) {
    for (uint32_t second : {0x80000000u, 0x7FFFFFFFu}) {
      HugeSlots huge(0x80000000u, second);
      const ZarnelVector v = huge.view(c.flags);
      // Comparing live blocks before and after shows neither outcome leaves a block allocated.
      const int64_t live = at::live_blocks();
      at::fail_after(0);
      std::string outcome;
      try {
        KernelResult r = c.kernel == 0 ? str_take(v, rows, 2) : c.kernel == 1 ? str_slice(v, 0, 2) : str_materialize(v);
        outcome = "no exception";
      } catch (const std::overflow_error& e) {
        outcome = e.what();
      } catch (const std::bad_alloc&) {
        outcome = "bad_alloc";
      }
      const int64_t refused = at::refused();
      at::disarm();
      if (second == 0x80000000u) {
        EXPECT_EQ(outcome, c.message) << c.name;
        EXPECT_EQ(refused, 0) << c.name << " allocated before refusing";
      } else {
        // Exactly 0xFFFFFFFF bytes: accepted, so the block is asked for.
        EXPECT_EQ(outcome, "bad_alloc") << c.name;
        EXPECT_GT(refused, 0) << c.name;
      }
      EXPECT_EQ(at::live_blocks(), live) << c.name;
    }
  }
}

TEST(GatherStringLimits, OversizedVectorsAreRefused) {
  StrVec s = dense({"a"});
  // A vector whose row count is above the limit; each kernel must throw length_error before
  // allocating.
  const ZarnelVector v = testing::oversized_constant(s.block.get(), VARCHAR);
  const uint32_t rows[] = {0};
  EXPECT_EQ(testing::check_refuses_before_allocating([&] { return str_take(v, rows, 1); },
                                                     "str_take: row count above 2147483648"),
            "");
  EXPECT_EQ(testing::check_refuses_before_allocating([&] { return str_slice(v, 0, 1); },
                                                     "str_slice: row count above 2147483648"),
            "");
  EXPECT_EQ(testing::check_refuses_before_allocating([&] { return str_materialize(v); },
                                                     "str_materialize: row count above 2147483648"),
            "");
  EXPECT_EQ(testing::check_refuses_before_allocating([&] { return str_dictionary_encode(v); },
                                                     "str_dictionary_encode: row count above 2147483648"),
            "");
  // A row list of more than 2^31 rows over a vector of one row: its count
  // alone is refused, before the list is read.
  EXPECT_EQ(testing::check_refuses_before_allocating([&] { return str_take(s.view(), rows, (1u << 31) + 1); },
                                                     "str_take: row count above 2147483648"),
            "");
}

// ---------------------------------------------------------------------------

std::vector<uint32_t> codes_of(const KernelResult& r) { return {r.selection, r.selection + r.length}; }

// "b" is seen first and takes code 0, "a" code 1; both are one byte, so their bytes are read from
// the slots themselves.
TEST(GatherStringDictionaryEncode, FirstSeenOrder) {
  StrVec s = dense({"b", "a", "b"});
  KernelResult r = str_dictionary_encode(s.view());
  std::string err;
  const auto* h = static_cast<const StringData*>(r.data);
  ASSERT_EQ(r.data_length, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->slots[0].inline_bytes()), 1), "b");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->slots[1].inline_bytes()), 1), "a");
  EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(r.owns_selection, 1);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.validity, nullptr);
}

// The values share length and leading bytes, so only the full payload comparison separates rows 0
// and 1 while row 2 joins row 0.
TEST(GatherStringDictionaryEncode, LongValuesAreToldApartByTheirPayloads) {
  StrVec s = dense({"same length, same start: A", "same length, same start: B", "same length, same start: A"});
  KernelResult r = str_dictionary_encode(s.view());
  EXPECT_EQ(r.data_length, 2u);
  EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 1, 0}));
  std::string err;
  EXPECT_EQ(decode(r, err)[1], "same length, same start: B");
  EXPECT_EQ(err, "");
}

TEST(GatherStringDictionaryEncode, NullRowsAndEmptyInputs) {
  StrVec s = dense({"x", "y", "x", "z"});
  s.valid = bitmap({false, true, true, false});
  KernelResult r = str_dictionary_encode(s.view());
  // Valid rows 1 ("y") and 2 ("x") get codes 0 and 1 in that order; the null rows keep code 0.
  EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 0, 1, 0}));
  EXPECT_EQ(r.data_length, 2u);

  s.valid = bitmap({false, false, false, false});
  s.valid[0] = 0xF0;  // stray bits past the last row
  KernelResult none = str_dictionary_encode(s.view());
  EXPECT_EQ(none.data_length, 1u);
  // The all-null result shares the zero selection itself and holds one empty slot.
  EXPECT_EQ(none.selection, zarnel_zero_sel(4));
  ASSERT_NE(none.validity, nullptr);
  // The copied validity has the input's stray bits cleared, leaving byte 0 zero.
  EXPECT_EQ(none.validity[0], 0);
  EXPECT_EQ(static_cast<const StringData*>(none.data)->slot_count, 1u);

  StrVec e = dense({});
  KernelResult empty = str_dictionary_encode(e.view());
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.flags, 0);
  // With no rows the result shares the identity selection for zero rows.
  EXPECT_EQ(empty.selection, zarnel_identity_sel(0));
}

// Rows i and i + 1500 hold equal strings, 1500 being even so both take the same prefix, giving
// 1500 distinct values coded i % 1500. The table starts at 2 * 512 = 1024 entries and doubles at
// 512 distinct values to 2048, then at 1024 to 4096.
TEST(GatherStringDictionaryEncode, ManyDistinctValuesGrowTheTable) {
  std::vector<std::string> values;
  for (int i = 0; i < 3000; ++i) values.push_back((i % 2 ? "long value number " : "v") + std::to_string(i % 1500));
  StrVec s = dense(values);
  KernelResult r = str_dictionary_encode(s.view());
  EXPECT_EQ(r.data_length, 1500u);
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(r.selection[i], i % 1500) << i;
}

TEST(GatherStringDictionaryEncode, ElidedPayloadsAreRefusedUnread) {
  // A block elided as a whole, and a block with its payloads whose one long
  // slot carries the marker offset; the arena is taken away from both, so a
  // kernel that read a payload before refusing would fault.
  for (bool whole_block : {true, false}) {
    StrVec s;
    s.block = string_block({"short", "a long string whose payload is gone", "another long string"}, whole_block);
    auto* h = static_cast<StringData*>(s.block.get());
    // The block elided as a whole needs no marker; the other keeps its payloads and marks only
    // slot 1.
    if (!whole_block) h->slots[1].lane[3] = StringSlot::kElidedOffset;
    h->arena = nullptr;
    // Row 0 selects slot 2, long and unmarked, so a kernel hashing row by row would touch the null
    // arena before meeting the marked slot.
    s.sel = {2, 0, 1};
    s.rows = 3;
    const int64_t live = at::live_blocks();
    at::fail_after(0);
    std::string outcome;
    try {
      KernelResult r = str_dictionary_encode(s.view());
    } catch (const std::invalid_argument& e) {
      outcome = e.what();
    }
    const int64_t refused = at::refused();
    at::disarm();
    EXPECT_EQ(outcome, "str_dictionary_encode: string payloads are elided") << whole_block;
    // Zero refused attempts shows no allocation was even tried before the refusal.
    EXPECT_EQ(refused, 0) << whole_block;
    EXPECT_EQ(at::live_blocks(), live) << whole_block;
  }
}

// ---------------------------------------------------------------------------
// A result holds copies of everything it uses: the input, its selection and
// its validity freed, the result still reads back (under ASan, a pointer
// left into the input is a use after free).

TEST(GatherStringLifetime, ResultsOutliveTheirInput) {
  const std::vector<std::string> values = {"a long first value here", "b", "a long third value here", "d",
                                           "a long third value here"};
  const std::vector<std::string> logical = {"a long third value here", "<null>",
                                            "a long first value here", "d",
                                            "a long third value here", "a long first value here"};
  // Six rows over five slots, slot 0 used twice and slots 2 and 4 holding equal strings; row 1
  // selects slot 1 and is null.
  const std::vector<uint32_t> sel = {2, 1, 0, 3, 4, 0};
  const uint32_t all[] = {0, 1, 2, 3, 4, 5};
  const uint32_t some[] = {4, 0, 4};
  struct Case {
    const char* name;
    bool dense_input;
    std::function<KernelResult(const ZarnelVector&)> run;
    std::vector<std::string> want;
  };
  // Against five slots, a take of 3 rows gathers densely and one of 6 keeps the dictionary; a
  // slice of 3 merges and one of 6 keeps it; the dense input, five rows over five identity slots,
  // takes the row-order slice.
  const Case cases[] = {
      {"take, dense form",
       false,
       [&](const ZarnelVector& v) { return str_take(v, some, 3); },
       {logical[4], logical[0], logical[4]}},
      {"take, keeping the dictionary", false, [&](const ZarnelVector& v) { return str_take(v, all, 6); }, logical},
      {"slice, row order",
       true,
       [&](const ZarnelVector& v) { return str_slice(v, 1, 4); },
       {"<null>", values[2], values[3], values[4]}},
      {"slice, merging",
       false,
       [&](const ZarnelVector& v) { return str_slice(v, 2, 3); },
       {logical[2], logical[3], logical[4]}},
      {"slice, keeping the dictionary", false, [&](const ZarnelVector& v) { return str_slice(v, 0, 6); }, logical},
      {"materialize", false, [&](const ZarnelVector& v) { return str_materialize(v); }, logical},
      {"dictionary encode", false, [&](const ZarnelVector& v) { return str_dictionary_encode(v); }, logical},
  };
  for (const Case& c : cases) {
    KernelResult r;
    {
      // The input lives only inside this block, so it and its buffers are freed before decode
      // reads the result.
      auto in = std::make_unique<StrVec>(dense(values));
      if (!c.dense_input) {
        in->sel = sel;
        in->rows = 6;
        in->flags = 0;
        in->valid = bitmap({true, false, true, true, true, true});
      } else {
        in->valid = bitmap({true, false, true, true, true});
      }
      r = c.run(in->view());
    }
    std::string err;
    EXPECT_EQ(decode(r, err), c.want) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST(GatherStringAllocation, EveryFailureThrowsAndFreesEverything) {
  StrVec s = dense({"a long first value here", "b", "a long third value here", "d", "e"});
  s.valid = bitmap({true, false, true, true, true});
  StrVec c = dense({"a constant long value"});
  c.sel.assign(6, 0);
  c.rows = 6;
  c.flags = 0;
  // 100 values under a stored selection: a take of 2 rows keeps its offsets
  // in a map, a slice of 3 rows merges.
  std::vector<std::string> wide(100, "a value longer than twelve");
  StrVec w = dense(wide);
  // Clearing the flags keeps str_slice off its row-order path; 32 * 2 = 64 and 32 * 3 = 96 are
  // both below 100 slots, so take and slice keep their offsets in the map.
  w.flags = 0;
  const uint32_t rows[] = {0, 1, 2};
  // Six rows over c's one slot: 6 >= 1 keeps the dictionary.
  const uint32_t many[] = {0, 0, 0, 0, 0, 0};
  const std::vector<std::pair<const char*, std::function<KernelResult()>>> runs = {
      {"take dense", [&] { return str_take(s.view(), rows, 3); }},
      {"take keeping", [&] { return str_take(c.view(), many, 6); }},
      {"take, few rows of many values", [&] { return str_take(w.view(), rows, 2); }},
      {"slice merging", [&] { return str_slice(w.view(), 1, 3); }},
      {"slice row order", [&] { return str_slice(s.view(), 1, 3); }},
      {"slice keeping", [&] { return str_slice(c.view(), 1, 3); }},
      {"materialize", [&] { return str_materialize(s.view()); }},
      {"dictionary encode", [&] { return str_dictionary_encode(s.view()); }},
  };
  for (const auto& [name, run] : runs) {
    const testing::SweepReport report = testing::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "") << name;
    // A nonzero allocation count shows the run allocated at all, so the sweep had failures to
    // inject.
    EXPECT_GT(report.allocations, 0) << name;
  }
}

}  // namespace
}  // namespace zarnel

/*
 * Tests the split-block bloom filter end to end: hashing, which vectors get a filter, how the
 * block count follows from distinct hashes and rate, the exact byte layout, and the probe's
 * refusals. StringColumn builds a ZarnelVector over slots and an arena the test owns, which
 * bloom_build reads. The sections it returns then feed bloom_probe. reference_section recomputes a
 * section from XXH64 hashes alone, so the builder's output can be compared byte for byte with an
 * independent rendering.
 */
#include "tovik/src/encoding/bloom.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tovik/src/bytes.h"

namespace tovik {
namespace {

// A string vector over test-owned slots and arena.
class StringColumn {
 public:
  // Encodes each value into a StringSlot: lane[0] holds the length. A value of up to kInlineMax
  // bytes is copied into the slot. A longer one keeps its first four bytes in lane[1] and its
  // arena offset in lane[3], and its bytes are appended to arena_.
  StringColumn(const std::vector<std::string>& values, ZarnelType type = VARCHAR) {
    for (const std::string& v : values) {
      StringSlot slot{};
      slot.lane[0] = static_cast<uint32_t>(v.size());
      if (v.size() <= StringSlot::kInlineMax) {
        std::memcpy(slot.inline_bytes(), v.data(), v.size());
      } else {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
        // Packs the first four bytes with p[0] in the most significant byte, so a long value's
        // prefix reads in byte order when compared as a number.
        slot.lane[1] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        slot.lane[3] = static_cast<uint32_t>(arena_.size());
        arena_.insert(arena_.end(), p, p + v.size());
      }
      slots_.push_back(slot);
    }
    // An empty column still gets one slot, so block_.slots points at real storage, while
    // slot_count and data_length stay 0.
    if (slots_.empty()) slots_.push_back(StringSlot{});
    block_ = StringData{};
    block_.slots = slots_.data();
    // A column with no long values has no arena at all: null with length 0.
    block_.arena = arena_.empty() ? nullptr : arena_.data();
    block_.slot_count = values.size();
    block_.arena_used = block_.arena_length = arena_.size();
    block_.type = type;
    vector_.data = &block_;
    vector_.data_length = static_cast<uint32_t>(values.size());
    vector_.type = type;
    // One referenced row only: the builder must hash every stored value anyway.
    vector_.selection = &zero_;
    vector_.length = values.empty() ? 0 : 1;
  }
  // The vector points into block_, block_ into slots_ and arena_, and the selection at zero_. A
  // copy would keep pointers into the original, so copying is deleted, which also suppresses the
  // implicit move.
  StringColumn(const StringColumn&) = delete;

  ZarnelVector& vector() { return vector_; }
  StringData& block() { return block_; }

 private:
  std::vector<StringSlot> slots_;
  std::vector<uint8_t> arena_;
  StringData block_{};
  ZarnelVector vector_{};
  uint32_t zero_ = 0;
};

std::vector<std::string> distinct_strings(size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

uint32_t declared_blocks(const std::vector<uint8_t>& section) {
  // Takes the header's low 32 bits, the part readers use.
  return static_cast<uint32_t>(load_u64(section.data()));
}

// Independent scalar rendering of the section layout, from the hashes.
std::vector<uint8_t> reference_section(const std::vector<uint64_t>& hashes, uint32_t blocks) {
  // Block index is (blocks * high 32 bits of h) >> 32, which maps the high half evenly onto [0,
  // blocks). For example, with 29 blocks and a high half of 0x80000000 it gives (29 * 2^31) >> 32
  // = 14. Each of the eight words gets the bit chosen by the top 5 bits of (low 32 bits * salt),
  // so 0 to 31.
  static const uint32_t salts[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                    0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};
  // Starts from an all-zero bitset with the block count in the 8-byte header.
  std::vector<uint8_t> out(8 + 32 * size_t{blocks}, 0);
  store_u64(out.data(), blocks);
  for (const uint64_t h : hashes) {
    const uint64_t block = (uint64_t{blocks} * (h >> 32)) >> 32;
    for (int i = 0; i < 8; ++i) {
      uint8_t* word = out.data() + 8 + block * 32 + i * 4;
      const uint32_t bit = (static_cast<uint32_t>(h) * salts[i]) >> 27;
      store_u32(word, load_u32(word) | (1u << bit));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hashing

TEST(BloomHash, NullEmptyAndNullNonEmpty) {
  uint64_t h = 0;
  ASSERT_TRUE(bloom_hash_value(nullptr, 0, &h));
  EXPECT_EQ(h, 0xEF46DB3751D8E999ull);  // XXH64 of no bytes, seed 0

  ASSERT_TRUE(bloom_hash_value("abc", 3, &h));
  EXPECT_EQ(h, XXH64("abc", 3, 0));

  // Preloads a sentinel to show that a refused hash leaves *out untouched.
  h = 42;
  EXPECT_FALSE(bloom_hash_value(nullptr, 3, &h));
  EXPECT_EQ(h, 42u);
}

// ---------------------------------------------------------------------------
// Building

TEST(BloomBuild, VectorsThatGetNoFilter) {
  StringColumn empty({});
  StringColumn elided({"short", "a value longer than twelve"});
  elided.block().payloads_elided = 1;
  StringColumn no_block({"x"});
  no_block.vector().data = nullptr;
  const int64_t ints[3] = {1, 2, 3};
  ZarnelVector int64_vector{};
  int64_vector.data = ints;
  int64_vector.data_length = 3;
  int64_vector.type = INT64;

  const struct {
    const ZarnelVector* vector;
    const char* note;
  } cases[] = {
      {&empty.vector(), "no values"},
      {&int64_vector, "not a string type"},
      {&elided.vector(), "payloads elided"},
      {&no_block.vector(), "no string block"},
  };
  for (const auto& c : cases) {
    // Prefilled so that a refusal can be seen to leave *out as it was.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(bloom_build(*c.vector, 0.05, &out)) << c.note;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.note;
  }
}

TEST(BloomBuild, EveryStringTypeGetsAFilter) {
  // Two distinct values need 2 * 7.3 = 14.6 bits, one block, so 8 + 32 = 40 bytes for every string
  // type.
  for (const ZarnelType type : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    StringColumn column({"a", "b"}, type);
    std::vector<uint8_t> out;
    EXPECT_TRUE(bloom_build(column.vector(), 0.05, &out)) << type;
    EXPECT_EQ(out.size(), 40u) << type;
  }
}

TEST(BloomBuild, SizeFromDistinctCountAndRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    size_t distinct;
    double rate;
    uint32_t blocks;
    const char* note;
  } cases[] = {
      {1000, 0.05, 29, "ceil(1000 * 7.3 / 256): 936 bytes"},
      {1000, 0.01, 42, "table point 10.7"},
      {1000, 0.001, 68, "lowest table point"},
      {1000, 0.0001, 68, "below the table: 17.4"},
      {1000, 0.03, 33, "interpolated in ln(rate): about 8.25 bits"},
      {1000, 0.25, 18, "highest table point"},
      {1000, 0.5, 18, "above the table: 4.5"},
      {1000, 0.0, 29, "0 is outside (0, 1): 0.05"},
      {1000, 1.0, 29, "1 is outside (0, 1): 0.05"},
      {1000, 1.5, 29, "1.5 behaves as 0.05"},
      {1000, -0.2, 29, "negative behaves as 0.05"},
      {1000, nan, 29, "NaN behaves as 0.05"},
      {1000, inf, 29, "infinity behaves as 0.05"},
      {1, 0.05, 1, "one distinct value: one block"},
      {35, 0.05, 1, "255.5 bits round up to one block"},
      {36, 0.05, 2, "262.8 bits need a second block"},
  };
  // Blocks are ceil(distinct * bits_per_value / 256). For example, 1000 * 7.3 = 7300 bits and 7300
  // / 256 = 28.5 give 29. At 0.03, 8247.7 / 256 = 32.2 gives 33.
  for (const auto& c : cases) {
    StringColumn column(distinct_strings(c.distinct, "value-"));
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(column.vector(), c.rate, &out)) << c.note;
    EXPECT_EQ(declared_blocks(out), c.blocks) << c.note;
    EXPECT_EQ(out.size(), 8 + 32 * size_t{c.blocks}) << c.note;
  }
}

TEST(BloomBuild, BitsPerValueInterpolation) {
  EXPECT_DOUBLE_EQ(bloom_bits_per_value(0.05), 7.3);
  EXPECT_DOUBLE_EQ(bloom_bits_per_value(0.02), 9.0);
  // Linear in ln(rate) between the neighbouring table points 0.02 (9.0 bits) and 0.05 (7.3 bits).
  const double expected = 9.0 + (std::log(0.03) - std::log(0.02)) / (std::log(0.05) - std::log(0.02)) * (7.3 - 9.0);
  EXPECT_DOUBLE_EQ(bloom_bits_per_value(0.03), expected);
  EXPECT_NEAR(bloom_bits_per_value(0.03), 8.2477, 1e-3);
}

TEST(BloomBuild, DistinctCountNotRowCount) {
  // 1000 identical values: one distinct hash, one block.
  StringColumn same(std::vector<std::string>(1000, "the same value, long enough for the arena"));
  std::vector<uint8_t> out;
  ASSERT_TRUE(bloom_build(same.vector(), 0.05, &out));
  EXPECT_EQ(out.size(), 40u);

  // 900 distinct values then 100 repeats: the set grows at 819 of 1024 slots,
  // and the repeats must still be recognised in the re-placed set.
  std::vector<std::string> values = distinct_strings(900, "v");
  // Indices i * 7 reach at most 693, so every appended value is already among the 900 and adds no
  // distinct hash. Blocks are then 6570 / 256 = 25.7, rounded up to 26.
  for (size_t i = 0; i < 100; ++i) values.push_back(values[i * 7]);
  StringColumn repeated(values);
  ASSERT_TRUE(bloom_build(repeated.vector(), 0.05, &out));
  EXPECT_EQ(declared_blocks(out), 26u);  // ceil(900 * 7.3 / 256), not 29

  // 13 distinct values start at the minimum of 16 slots and grow before the
  // 13th lookup.
  StringColumn thirteen(distinct_strings(13, "s"));
  // Rate 0.001 is the lowest table point, 17.4 bits: 13 * 17.4 = 226.2 bits, one block.
  ASSERT_TRUE(bloom_build(thirteen.vector(), 0.001, &out));
  EXPECT_EQ(declared_blocks(out), 1u);  // ceil(13 * 17.4 / 256)
}

TEST(BloomBuild, MatchesScalarLayoutOverInlineAndArenaValues) {
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) {
    // Lengths 0 to 40: inline (at most 12 bytes) and arena values alike.
    values.push_back(std::string(static_cast<size_t>(i % 41), static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  values.push_back("");
  values.push_back(values[5]);
  StringColumn column(values);
  std::vector<uint8_t> out;
  ASSERT_TRUE(bloom_build(column.vector(), 0.01, &out));

  std::vector<uint64_t> hashes;
  // Skips only the final value, a repeat of values[5], whose bits are already set. The other 301
  // values, the empty one included, are all hashed.
  for (size_t i = 0; i + 1 < values.size(); ++i) hashes.push_back(XXH64(values[i].data(), values[i].size(), 0));
  // 301 * 10.7 = 3220.7 bits, so 12.6 rounds up to 13 blocks.
  const uint32_t blocks = static_cast<uint32_t>(std::ceil(301 * 10.7 / 256));
  EXPECT_EQ(out, reference_section(hashes, blocks));
}

TEST(BloomBuild, AddedValuesProbeTrueAndFalsePositivesStayNearTarget) {
  const std::vector<std::string> values = distinct_strings(1000, "present value number ");
  StringColumn column(values);
  for (const double rate : {0.05, 0.01}) {
    std::vector<uint8_t> filter;
    ASSERT_TRUE(bloom_build(column.vector(), rate, &filter));
    for (const std::string& v : values) {
      bool maybe = false;
      // Every added value must probe true: the filter gives no false negatives.
      ASSERT_TRUE(bloom_probe(filter.data(), filter.size(), v.data(), static_cast<uint32_t>(v.size()), &maybe).ok());
      ASSERT_TRUE(maybe) << v;
    }
    size_t positives = 0;
    const size_t trials = 100000;
    for (size_t i = 0; i < trials; ++i) {
      const std::string absent = "absent " + std::to_string(i);
      bool maybe = false;
      ASSERT_TRUE(
          bloom_probe(filter.data(), filter.size(), absent.data(), static_cast<uint32_t>(absent.size()), &maybe).ok());
      positives += maybe ? 1 : 0;
    }
    // Probes 100000 strings that were never added and bounds their observed rate at 1.5 times the
    // target.
    EXPECT_LT(static_cast<double>(positives) / trials, 1.5 * rate) << rate;
  }
}

// ---------------------------------------------------------------------------
// Probing

std::vector<uint8_t> filter_with(uint64_t declared, size_t length) {
  // The bitset stays all zero, so any probe the header lets through must answer "absent". The
  // header is written only when there is room for it.
  std::vector<uint8_t> f(length, 0);
  if (length >= 8) store_u64(f.data(), declared);
  return f;
}

TEST(BloomProbe, Refusals) {
  const char* kHeader = "bloom filter is too small to hold its header";
  const char* kZero = "bloom filter declares zero blocks, so it has no bitset to probe";
  const char* kLength = "bloom filter length disagrees with its declared block count";
  const char* kNull = "bloom probe: value bytes are null";
  const struct {
    std::vector<uint8_t> filter;
    const void* value;
    uint32_t value_length;
    const char* message;  // null: success
    const char* note;
  } cases[] = {
      {filter_with(0, 0), "x", 1, kHeader, "empty"},
      {filter_with(0, 7), "x", 1, kHeader, "7 bytes"},
      {filter_with(0, 8), "x", 1, kZero, "zero blocks"},
      {filter_with(uint64_t{1} << 32, 40), "x", 1, kZero, "low 32 bits zero"},
      {filter_with(2, 40), "x", 1, kLength, "2 blocks in 40 bytes"},
      {filter_with(1, 8), "x", 1, kLength, "1 block, header only"},
      {filter_with(1, 41), "x", 1, kLength, "one byte too many"},
      {filter_with(0x08000000u, 8), "x", 1, kLength, "2^27 blocks: 32 * count + 8 wraps to 8 in 32 bits"},
      {filter_with(1, 40), nullptr, 1, kNull, "null value with a length"},
      {filter_with(1, 40), nullptr, 0, nullptr, "null value, length 0: the empty input"},
      {filter_with((uint64_t{7} << 32) | 1, 40), "x", 1, nullptr, "high 32 bits ignored"},
  };
  for (const auto& c : cases) {
    // Starts true so that failures can show *maybe untouched, while successes on a zero bitset
    // must turn it false.
    bool maybe = true;
    const Status s = bloom_probe(c.filter.data(), c.filter.size(), c.value, c.value_length, &maybe);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.note << ": " << s.message;
      EXPECT_FALSE(maybe) << c.note << ": an all-zero filter holds nothing";
    } else {
      EXPECT_EQ(s.code, 7) << c.note;
      EXPECT_EQ(s.message, c.message) << c.note;
      EXPECT_TRUE(maybe) << c.note << ": untouched on failure";
    }
  }
}

// Every prefix shorter than the whole section must be refused with code 7.
TEST(BloomProbe, EveryShortPrefixIsRefusedWithoutReadingPastIt) {
  StringColumn column(distinct_strings(100, "p"));
  std::vector<uint8_t> filter;
  ASSERT_TRUE(bloom_build(column.vector(), 0.05, &filter));
  for (size_t n = 0; n < filter.size(); ++n) {
    // An exact-size copy, so a read past the prefix is caught by the sanitizer.
    const std::vector<uint8_t> prefix(filter.begin(), filter.begin() + static_cast<ptrdiff_t>(n));
    bool maybe = false;
    const Status s = bloom_probe(prefix.data(), n, "p1", 2, &maybe);
    EXPECT_EQ(s.code, 7) << n;
  }
}

// Flipping any byte either changes the low half of the count (bytes 0 to 3), making the count zero
// or disagree with the length, or leaves a section the probe accepts.
TEST(BloomProbe, ByteFlipsAreRefusedOrProbedInside) {
  StringColumn column(distinct_strings(100, "p"));
  std::vector<uint8_t> filter;
  ASSERT_TRUE(bloom_build(column.vector(), 0.05, &filter));
  for (size_t at = 0; at < filter.size(); ++at) {
    for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::vector<uint8_t> bytes = filter;
      bytes[at] ^= flip;
      bool maybe = false;
      const Status s = bloom_probe(bytes.data(), bytes.size(), "p1", 2, &maybe);
      // The low half of the block count must still agree with the length;
      // its high half and the blocks themselves are not checked.
      const bool count_changed = at < 4;
      EXPECT_EQ(s.code, count_changed ? 7 : 0) << "byte " << at << ": " << s.message;
    }
  }
}

TEST(BloomProbe, EmptyValueFoundWhenAdded) {
  // The empty value is added through its slot. Probing with a null pointer and length 0 hashes the
  // same empty input, so it must be found.
  StringColumn column({"", "x"});
  std::vector<uint8_t> filter;
  ASSERT_TRUE(bloom_build(column.vector(), 0.05, &filter));
  bool maybe = false;
  ASSERT_TRUE(bloom_probe(filter.data(), filter.size(), nullptr, 0, &maybe).ok());
  EXPECT_TRUE(maybe);
}

}  // namespace
}  // namespace tovik

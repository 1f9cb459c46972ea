/*
 * Tests for the section layer: the byte layout of SectionEntry, how ByteSource finds a span among
 * fetched ranges, and how SectionResolver checks slices, kinds and single entries and searches the
 * required and index slices, plus allocate_buffer's rounding and failure. The resolver tests share
 * one fixture: a 256-byte image held whole as a single fetched range, and an entries_ vector that
 * the resolver reads through a pointer, so each case rewrites it before calling. Expected messages
 * show which code goes with each refusal: 6 for checksums, 7 for structure, 8 for unimplemented
 * required kinds, 9 for unimplemented encodings or codecs, and 11 for allocation.
 */
#include "tovik/src/read/section.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/address_sanitizer.h"

namespace tovik::chunk {
namespace {

// Used for ranges that end exactly at the top of the 64-bit address space and for requests whose
// end would wrap past it.
constexpr uint64_t kMax = UINT64_MAX;

// Builds expected checksum messages from two 64-bit values. The output is cut at 255 characters,
// so longer format strings would give a truncated message.
std::string fmt(const char* f, unsigned long long a, unsigned long long b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// ---------------------------------------------------------------------------
// SectionEntry layout

TEST(SectionEntry, KnownAnswerBytes) {
  // Each field gets its own byte values, so a misplaced field or a wrong byte order changes the
  // compared bytes; kind 0x0102, for example, must come out as 02 01.
  SectionEntry e;
  e.kind = 0x0102;
  e.encoding = 0x03;
  e.codec = 0x04;
  e.reserved = 0x08070605;
  e.offset = 0x100F0E0D0C0B0A09;
  e.stored = 0x1817161514131211;
  e.encoded = 0x201F1E1D1C1B1A19;
  e.plain = 0x2827262524232221;
  e.checksum = 0x302F2E2D2C2B2A29;

  // Every field little-endian, in declaration order, no padding.
  uint8_t expected[48];
  // Bytes 0..7 are kind (two bytes), encoding, codec and reserved (four bytes). The five 64-bit
  // fields follow, and their low bytes 0x09..0x30 fall at indices 8..47, which is i + 1.
  const uint8_t head[8] = {0x02, 0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std::memcpy(expected, head, 8);
  for (int i = 8; i < 48; ++i) expected[i] = static_cast<uint8_t>(i + 1);

  uint8_t bytes[48];
  // Filled with 0xAA so that any byte encode leaves unwritten shows up as a mismatch.
  std::memset(bytes, 0xAA, sizeof bytes);
  e.encode(bytes);
  EXPECT_EQ(0, std::memcmp(bytes, expected, 48));

  // Decoding and then re-encoding must give back all 48 bytes. The field checks below cover the
  // first field, a middle one and the last one.
  const SectionEntry d = SectionEntry::decode(expected);
  uint8_t again[48];
  d.encode(again);
  EXPECT_EQ(0, std::memcmp(again, expected, 48));
  EXPECT_EQ(d.kind, e.kind);
  EXPECT_EQ(d.reserved, e.reserved);
  EXPECT_EQ(d.checksum, e.checksum);
}

// ---------------------------------------------------------------------------
// ByteSource::find

TEST(SectionByteSource, FindOverOverlappingAdjacentAndHighRanges) {
  // Static, so the pointers held by the ranges stay valid. top covers [kMax - 10, kMax) and ends
  // at UINT64_MAX itself.
  static uint8_t a[100], b[100], c[10], d[10], top[10];
  // Given out of order: the source sorts them.
  const std::vector<FetchedRange> ranges = {
      {kMax - 10, 10, top},  // [MAX - 10, MAX)
      {50, 100, b},          // [50, 150), overlaps a
      {0, 100, a},           // [0, 100)
      {200, 10, c},          // [200, 210)
      {210, 10, d},          // [210, 220), adjacent to c
  };
  // find returns a pointer into a range that holds the whole span, at the span's distance from the
  // range start, or null.
  const ByteSource source(ranges);

  struct Case {
    uint64_t offset, length;
    const uint8_t* expected;  // null: not found
    const char* note;
  };
  // Worked case: {60, 80} is [60, 140), past a's end at 100 but inside b's [50, 150), so the
  // answer is b + (60 - 50). {kMax - 5, 10} would end at kMax + 5, which wraps to 4; it must be
  // refused, not treated as a short span inside top.
  const Case cases[] = {
      {60, 80, b + 10, "inside the second range only"},
      {90, 10, b + 40, "both cover it: the nearest start is tried first"},
      {40, 80, nullptr, "neither covers it whole"},
      {0, 100, a, "exactly the first range"},
      {0, 0, a, "empty at the very start"},
      {100, 50, b + 50, "ends at the second range's end"},
      {149, 1, b + 99, "last byte of the second range"},
      {150, 1, nullptr, "one past the second range"},
      {170, 1, nullptr, "in the gap"},
      {205, 5, c + 5, "ends where the adjacent range begins"},
      {210, 10, d, "the adjacent range itself"},
      {205, 10, nullptr, "split across adjacent ranges"},
      {219, 2, nullptr, "past the last low range"},
      {kMax - 10, 10, top, "a range ending at UINT64_MAX"},
      {kMax - 1, 1, top + 9, "the last addressable byte"},
      {kMax, 0, top + 10, "empty at UINT64_MAX"},
      {kMax, 1, nullptr, "past UINT64_MAX"},
      {kMax - 5, 10, nullptr, "offset + length wraps"},
      {kMax - 10, kMax, nullptr, "huge length"},
      {0, kMax, nullptr, "whole address space"},
      {1, kMax, nullptr, "length wraps from 1"},
  };
  for (const Case& k : cases) {
    // The note names the failing case.
    EXPECT_EQ(source.find(k.offset, k.length), k.expected) << k.note;
  }

  // The ranges were sorted by offset.
  for (size_t i = 1; i < source.ranges().size(); ++i) {
    // Checked through the ranges() accessor: the ranges are sorted on offset, and equal offsets
    // are allowed.
    EXPECT_LE(source.ranges()[i - 1].offset, source.ranges()[i].offset);
  }
}

TEST(SectionByteSource, EmptyAndByteLessSources) {
  // Even a zero-length request at 0 finds nothing without a range. Compare {0, 0} in the cases
  // above, which returns a.
  EXPECT_EQ(ByteSource().find(0, 0), nullptr);
  EXPECT_EQ(ByteSource(std::vector<FetchedRange>{}).find(5, 1), nullptr);

  // A range that claims bytes but has none serves nothing; an earlier range
  // that covers the request still does.
  static uint8_t a[100];
  // The byte-less range [10, 60) lies inside a. A request in the overlap still returns a + 20, so
  // a null-data range is passed over rather than ending the search.
  const ByteSource source({{0, 100, a}, {10, 50, nullptr}});
  EXPECT_EQ(source.find(20, 10), a + 20);
  EXPECT_EQ(ByteSource({{10, 50, nullptr}}).find(20, 10), nullptr);
}

// ---------------------------------------------------------------------------
// Resolver fixture: a 256-byte file held whole; data extent [64, 192), index
// extent [192, 288), which runs past the bytes held.

class SectionResolverTest : public ::testing::Test {
 protected:
  // Appears verbatim in out-of-extent messages. Index-extent messages add " (index)" after it.
  static constexpr const char* kLabel = "column 'c''s extent";

  // The data extent is {offset 64, size 128}, which is [64, 192); the index extent is {192, 96},
  // which is [192, 288); the last argument is the version, 3. source_ and resolver_ keep addresses
  // of image_, entries_ and source_, which are declared first. image_ is filled only after
  // construction, and only its address is taken before then. The i * 7 + 3 pattern makes shifted
  // spans hash differently.
  SectionResolverTest() : source_({{0, 256, image_}}), resolver_(&source_, &entries_, {64, 128}, {192, 96}, kLabel, 3) {
    for (int i = 0; i < 256; ++i) image_[i] = static_cast<uint8_t>(i * 7 + 3);
  }

  // XXH3 64-bit over the image bytes, the same digest that the expected checksum messages are
  // built from.
  uint64_t hash(uint64_t offset, uint64_t size) const { return XXH3_64bits(image_ + offset, size); }

  // A valid PLAIN, uncompressed section of `kind` over [offset, offset + size).
  SectionEntry entry(uint16_t kind, uint64_t offset, uint64_t size) const {
    // Reserved, encoding and codec keep their defaults; with those, the "valid" resolve case is
    // accepted.
    SectionEntry e;
    e.kind = kind;
    e.offset = offset;
    e.stored = e.encoded = e.plain = size;
    e.checksum = hash(offset, size);
    return e;
  }

  // A chunk head whose slices cover every entry: required first, then index.
  ChunkHead head(uint32_t required, uint32_t index) const {
    // The required slice is [0, required) and the index slice is [required, required + index), so
    // the two slices tile entries_ in that order.
    ChunkHead h;
    h.required_first = 0;
    h.required_count = required;
    h.index_first = required;
    h.index_count = index;
    return h;
  }

  uint8_t image_[256];
  // Shared with resolver_ through a pointer. Cases reassign it, and the resolver sees the new
  // contents.
  std::vector<SectionEntry> entries_;
  ByteSource source_;
  SectionResolver resolver_;
};

TEST_F(SectionResolverTest, CheckSlice) {
  // Seven default entries. A slice [first, first + count) is accepted only when its end is at most
  // 7. {7, 0} is an empty slice at the end and passes; {8, 0} is also empty but starts past the
  // end and is refused.
  entries_.assign(7, SectionEntry());
  struct Case {
    uint32_t first, count;
    const char* prefix;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {0, 7, "", nullptr},
      {7, 0, "", nullptr},
      {3, 4, "index ", nullptr},
      {5, 3, "", "column 'c' references sections [5, 8) but only 7 exist"},
      {5, 3, "index ", "column 'c' references index sections [5, 8) but only 7 exist"},
      {8, 0, "", "column 'c' references sections [8, 8) but only 7 exist"},
      // first + count is formed in 64 bits: no wrap back into range.
      {UINT32_MAX, UINT32_MAX, "", "column 'c' references sections [4294967295, 8589934590) but only 7 exist"},
      {1, UINT32_MAX, "", "column 'c' references sections [1, 4294967296) but only 7 exist"},
  };
  for (const Case& k : cases) {
    // The prefix is placed before "sections" in the message, and "c" is the column name.
    const Status s = resolver_.check_slice(k.first, k.count, k.prefix, "c");
    if (k.message == nullptr) {
      EXPECT_TRUE(s.ok()) << k.first << "+" << k.count << ": " << s.message;
    } else {
      EXPECT_EQ(s.code, 7);
      EXPECT_EQ(s.message, k.message);
    }
  }

  // check_data_slice reads required_first and required_count from the head and reports in the same
  // words as check_slice with an empty prefix.
  ChunkHead h;
  h.required_first = 5;
  h.required_count = 3;
  const Status s = resolver_.check_data_slice(h, "c");
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "column 'c' references sections [5, 8) but only 7 exist");
}

TEST_F(SectionResolverTest, CheckKinds) {
  struct Case {
    std::vector<uint16_t> kinds;
    int32_t code;
    const char* message;
  };
  // Accepted kinds include 1..3, 5..9 and every one tried from 256 upward. Kinds 0, 10, 12 and 255
  // give code 8. Kind 4 gives code 7 with a message naming the resolver's version. Entries are
  // checked in order, so {4, 12} reports 4 and {10, 4} reports 10.
  const Case cases[] = {
      {{1, 3, 256}, 0, ""},
      {{1, 2, 3, 5, 6, 7, 8, 9, 256, 257, 258, 65535}, 0, ""},
      {{}, 0, ""},
      {{12},
       8,
       "column 'c' carries required section kind 12, which this build does not implement; the column cannot be "
       "reconstructed without it"},
      {{1, 0},
       8,
       "column 'c' carries required section kind 0, which this build does not implement; the column cannot be "
       "reconstructed without it"},
      {{255},
       8,
       "column 'c' carries required section kind 255, which this build does not implement; the column cannot be "
       "reconstructed without it"},
      {{256, 4}, 7, "column 'c' carries the v1 kStringSlots section in a v3 file, which stores slot lanes"},
      // The first offending entry decides.
      {{4, 12}, 7, "column 'c' carries the v1 kStringSlots section in a v3 file, which stores slot lanes"},
      {{10, 4},
       8,
       "column 'c' carries required section kind 10, which this build does not implement; the column cannot be "
       "reconstructed without it"},
  };
  for (const Case& k : cases) {
    entries_.clear();
    // Only the kind matters here: check_kinds does not resolve entries, so empty sections at 64
    // are enough.
    for (uint16_t kind : k.kinds) entries_.push_back(entry(kind, 64, 0));
    const Status s = resolver_.check_kinds(head(static_cast<uint32_t>(entries_.size()), 0), "c");
    EXPECT_EQ(s.code, k.code) << k.message;
    EXPECT_EQ(s.message, k.message);
  }

  // Only the required slice is examined, after the slice itself is checked.
  entries_ = {entry(1, 64, 0), entry(12, 64, 0)};
  // Kind 12 sits in the index slice here, so it is not examined.
  EXPECT_TRUE(resolver_.check_kinds(head(1, 1), "c").ok());
  // The slice [0, 3) over two entries is refused before any kind is looked at.
  ChunkHead outside = head(3, 0);
  const Status s = resolver_.check_kinds(outside, "c");
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "column 'c' references sections [0, 3) but only 2 exist");

  // The message names the resolver's version.
  const SectionResolver v2(&source_, &entries_, {0, 256}, {0, 0}, "row group 0's region", 2);
  entries_ = {entry(4, 64, 0)};
  EXPECT_EQ(v2.check_kinds(head(1, 0), "c").message,
            "column 'c' carries the v1 kStringSlots section in a v2 file, which stores slot lanes");
}

// One row per check of resolve: the base entry is a valid 16-byte PLAIN data
// section at 64; each row changes what it names.
TEST_F(SectionResolverTest, ResolveChecksInOrder) {
  struct Case {
    const char* name;
    bool index;
    std::function<void(SectionEntry&)> mutate;
    // Set where the offset moves, so the checksum matches the new bytes and the extent check is
    // the one being exercised.
    bool reseal;  // recompute the checksum after mutating
    int32_t code;
    std::string message;  // ignored on success
  };
  // The digest of the base section [64, 80), recorded in the expected checksum messages.
  const uint64_t h64 = hash(64, 16);
  // From the cases, the order of checks is reserved bytes, encoding, sizes against the encoding
  // and codec, codec, extent, fetched range, and checksum. PLAIN needs encoded == plain, encodings
  // 1 and 2 need encoded <= plain, and no codec needs stored == encoded. Wrap example: offset kMax
  // - 7 plus 16 is reported as ending at 8, and offset 64 plus stored kMax as ending at 63; both
  // are refused as outside the extent.
  const std::vector<Case> cases = {
      {"valid", false, [](SectionEntry&) {}, false, 0, ""},
      {"reserved", false, [](SectionEntry& e) { e.reserved = 5; }, false, 7,
       "column 'c': section kind 1 has reserved bytes 5, not 0"},
      {"reserved high", false, [](SectionEntry& e) { e.reserved = 0xFFFFFFFF; }, false, 7,
       "column 'c': section kind 1 has reserved bytes 4294967295, not 0"},
      {"reserved before encoding", false, [](SectionEntry& e) { e.reserved = 1, e.encoding = 9; }, false, 7,
       "column 'c': section kind 1 has reserved bytes 1, not 0"},
      {"encoding 3", false, [](SectionEntry& e) { e.encoding = 3; }, false, 7,
       "column 'c': section kind 1 uses v1 codec-as-encoding value 3 in a v3 file"},
      {"encoding 4", false, [](SectionEntry& e) { e.encoding = 4; }, false, 7,
       "column 'c': section kind 1 uses v1 codec-as-encoding value 4 in a v3 file"},
      {"encoding 5", false, [](SectionEntry& e) { e.encoding = 5; }, false, 9,
       "column 'c': section kind 1 uses encoding 5, which this build does not implement"},
      {"encoding 255", false, [](SectionEntry& e) { e.encoding = 255; }, false, 9,
       "column 'c': section kind 1 uses encoding 255, which this build does not implement"},
      {"encoding before sizes", false, [](SectionEntry& e) { e.encoding = 7, e.plain = 1; }, false, 9,
       "column 'c': section kind 1 uses encoding 7, which this build does not implement"},
      {"plain size", false, [](SectionEntry& e) { e.plain = 17; }, false, 7,
       "column 'c': section kind 1 is PLAIN but declares 16 encoded bytes and 17 plain bytes"},
      {"bitpack grows", false, [](SectionEntry& e) { e.encoding = 1, e.plain = 15; }, false, 7,
       "column 'c': section kind 1 declares 16 encoded bytes, more than its 15 plain bytes"},
      {"delta grows", false, [](SectionEntry& e) { e.encoding = 2, e.plain = 0; }, false, 7,
       "column 'c': section kind 1 declares 16 encoded bytes, more than its 0 plain bytes"},
      {"bitpack shrinks", false, [](SectionEntry& e) { e.encoding = 1, e.plain = 1000; }, false, 0, ""},
      {"delta equal", false, [](SectionEntry& e) { e.encoding = 2; }, false, 0, ""},
      {"stored without codec", false, [](SectionEntry& e) { e.stored = 20; }, false, 7,
       "column 'c': section kind 1 has no codec but declares 20 stored bytes and 16 encoded bytes"},
      {"sizes before codec", false, [](SectionEntry& e) { e.plain = 3, e.codec = 3; }, false, 7,
       "column 'c': section kind 1 is PLAIN but declares 16 encoded bytes and 3 plain bytes"},
      {"codec 3", false, [](SectionEntry& e) { e.codec = 3; }, false, 9,
       "column 'c': section kind 1 uses codec 3, which this build does not implement"},
      {"codec 255", false, [](SectionEntry& e) { e.codec = 255; }, false, 9,
       "column 'c': section kind 1 uses codec 255, which this build does not implement"},
      {"zstd, stored below encoded", false, [](SectionEntry& e) { e.codec = 1, e.encoded = e.plain = 100; }, false, 0,
       ""},
      {"lz4, stored above encoded", false, [](SectionEntry& e) { e.codec = 2, e.encoded = e.plain = 8; }, false, 0, ""},
      {"before the extent", false, [](SectionEntry& e) { e.offset = 63; }, false, 7,
       "column 'c': section kind 1 spans [63, 79) which is outside column 'c''s extent [64, 192)"},
      {"ends at the extent end", false, [](SectionEntry& e) { e.offset = 176; }, true, 0, ""},
      {"one byte past the extent", false, [](SectionEntry& e) { e.offset = 177; }, true, 7,
       "column 'c': section kind 1 spans [177, 193) which is outside column 'c''s extent [64, 192)"},
      {"index section in the data extent", true, [](SectionEntry& e) { e.kind = 258; }, false, 7,
       "column 'c': section kind 258 spans [64, 80) which is outside column 'c''s extent (index) [192, 288)"},
      {"one byte past the index extent", true, [](SectionEntry& e) { e.kind = 256, e.offset = 273; }, false, 7,
       "column 'c': section kind 256 spans [273, 289) which is outside column 'c''s extent (index) [192, 288)"},
      {"offset near UINT64_MAX", false, [](SectionEntry& e) { e.offset = kMax - 7; }, false, 7,
       "column 'c': section kind 1 spans [18446744073709551608, 8) which is outside column 'c''s extent [64, 192)"},
      {"stored near UINT64_MAX", false, [](SectionEntry& e) { e.codec = 1, e.stored = kMax; }, false, 7,
       "column 'c': section kind 1 spans [64, 63) which is outside column 'c''s extent [64, 192)"},
      {"bytes not held", true, [](SectionEntry& e) { e.kind = 256, e.offset = 250; }, false, 7,
       "column 'c': section kind 256 at [250, 266) lies in no fetched range"},
      {"empty section, no bytes held", true,
       [](SectionEntry& e) {
         // [280, 280) is inside the index extent but past the 256 bytes held. It is still
         // accepted, so an empty section needs no fetched range, only the digest of zero bytes.
         e.kind = 258, e.offset = 280, e.stored = e.encoded = e.plain = 0;
         e.checksum = XXH3_64bits(nullptr, 0);
       },
       false, 0, ""},
      {"empty section, wrong checksum", true,
       [](SectionEntry& e) { e.kind = 258, e.offset = 280, e.stored = e.encoded = e.plain = 0; }, false, 6,
       fmt("column 'c': section kind 258 fails its checksum (recorded %llu, computed %llu)", h64,
           XXH3_64bits(nullptr, 0))},
      {"checksum", false, [](SectionEntry& e) { e.checksum ^= 1; }, false, 6,
       fmt("column 'c': section kind 1 fails its checksum (recorded %llu, computed %llu)", h64 ^ 1, h64)},
      {"checksum of other bytes", false, [](SectionEntry& e) { e.offset = 65; }, false, 6,
       fmt("column 'c': section kind 1 fails its checksum (recorded %llu, computed %llu)", h64, hash(65, 16))},
  };

  for (const Case& k : cases) {
    // Each case starts again from the base: kind 1, 16 bytes at 64, so [64, 80).
    SectionEntry e = entry(1, 64, 16);
    k.mutate(e);
    if (k.reseal) e.checksum = hash(e.offset, e.stored);
    SectionRef out;
    // A sentinel that resolve must not overwrite when it refuses.
    out.stored = 12345;  // a failure must leave out as it was
    const Status s = resolver_.resolve(e, "c", k.index, &out);
    EXPECT_EQ(s.code, k.code) << k.name << ": " << s.message;
    if (k.code != 0) {
      EXPECT_EQ(s.message, k.message) << k.name;
      EXPECT_FALSE(out.present) << k.name;
      EXPECT_EQ(out.stored, 12345u) << k.name;
      continue;
    }
    EXPECT_TRUE(out.present) << k.name;
    // An empty section has no held bytes to point into, so data is compared only when bytes are
    // stored.
    if (e.stored > 0) {
      EXPECT_EQ(out.data, image_ + e.offset) << k.name;
    }
    EXPECT_EQ(out.stored, e.stored);
    EXPECT_EQ(out.encoded, e.encoded);
    EXPECT_EQ(out.plain, e.plain);
    // out carries enum types; they are cast back to compare with the raw entry fields.
    EXPECT_EQ(static_cast<uint16_t>(out.encoding), e.encoding);
    EXPECT_EQ(static_cast<uint8_t>(out.codec), e.codec);
  }
}

// Any single changed byte of the stored bytes is caught before they are used.
TEST_F(SectionResolverTest, EveryFlippedByteFailsTheChecksum) {
  // The entry covers [96, 128). Each of its 32 bytes is flipped at its lowest and highest bit,
  // which gives 64 resolves that must all give code 6.
  const SectionEntry e = entry(1, 96, 32);
  for (uint64_t i = e.offset; i < e.offset + e.stored; ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      image_[i] ^= bit;
      SectionRef out;
      const Status s = resolver_.resolve(e, "c", false, &out);
      EXPECT_EQ(s.code, 6) << "byte " << i;
      EXPECT_FALSE(out.present);
      // The byte is restored before the next flip, so each resolve sees exactly one change and the
      // final resolve sees the original image.
      image_[i] ^= bit;
    }
  }
  SectionRef out;
  EXPECT_TRUE(resolver_.resolve(e, "c", false, &out).ok());
}

// An entry as a directory reader copies it from the file: any single changed
// byte is refused or resolves to bytes inside the source, never past them.
TEST_F(SectionResolverTest, EveryFlippedEntryByteIsRefusedOrStaysInside) {
  // Every byte of the encoded entry is XORed with four masks, one at a time, and each variant is
  // decoded as a directory reader would.
  const SectionEntry base = entry(1, 96, 32);
  uint8_t bytes[SectionEntry::kBytes];
  base.encode(bytes);
  for (size_t at = 0; at < SectionEntry::kBytes; ++at) {
    for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      uint8_t flipped[SectionEntry::kBytes];
      std::memcpy(flipped, bytes, sizeof flipped);
      flipped[at] ^= flip;
      const SectionEntry e = SectionEntry::decode(flipped);
      SectionRef out;
      const Status s = resolver_.resolve(e, "c", false, &out);
      if (!s.ok()) {
        // Code 8 is not listed because resolve does not judge kinds; a flipped kind is among the
        // accepted flips.
        EXPECT_TRUE(s.code == 6 || s.code == 7 || s.code == 9) << "byte " << at << ": " << s.message;
        EXPECT_FALSE(out.present);
        continue;
      }
      // An accepted flip (the kind, a size that an encoding or codec allows)
      // still names bytes inside the data extent.
      EXPECT_TRUE(out.present);
      // ASSERT stops at the first variant that escapes the data extent [64, 192).
      ASSERT_GE(out.data, image_ + 64) << "byte " << at;
      ASSERT_LE(out.data + out.stored, image_ + 192) << "byte " << at;
    }
  }
}

// find looks only at the required slice, find_index only at the index slice;
// the other slice holds a valid section that must never be returned.
TEST_F(SectionResolverTest, FindInSlices) {
  struct Case {
    const char* name;
    bool index;                       // find_index, else find
    std::vector<SectionEntry> slice;  // the slice searched
    // A positive value makes the slice reach past the entries, which tests the slice check.
    uint32_t overreach;               // added to the slice's count
    SectionKind kind;
    int32_t code;
    const char* message;
    bool present;
  };
  // kBloomFilter is kind 256 and kZoneMap is kind 258, as the duplicate and found cases show. Only
  // the matching entry is resolved. In the index slice, kinds 257 and 300 are skipped, but any
  // kind below 256 is refused wherever it stands relative to the match.
  const Case cases[] = {
      {"found among others",
       false,
       {entry(3, 64, 8), entry(1, 80, 16), entry(2, 96, 4)},
       0,
       SectionKind::kData,
       0,
       "",
       true},
      {"absent is no error", false, {entry(1, 80, 16)}, 0, SectionKind::kValidity, 0, "", false},
      {"empty slice", false, {}, 0, SectionKind::kData, 0, "", false},
      {"index kind not looked for in the required slice",
       false,
       {entry(258, 64, 8)},
       0,
       SectionKind::kBloomFilter,
       0,
       "",
       false},
      {"two of a kind",
       false,
       {entry(1, 64, 8), entry(3, 72, 8), entry(1, 80, 8)},
       0,
       SectionKind::kData,
       7,
       "column 'c' has two sections of kind 1",
       false},
      {"the match fails resolution",
       false,
       {entry(2, 64, 8), entry(1, 200, 8)},
       0,
       SectionKind::kData,
       7,
       "column 'c': section kind 1 spans [200, 208) which is outside column 'c''s extent [64, 192)",
       false},
      {"a failing entry of another kind is not examined",
       false,
       {entry(1, 64, 8), entry(2, 200, 8)},
       0,
       SectionKind::kData,
       0,
       "",
       true},
      {"required slice past the entries",
       false,
       {entry(1, 64, 8)},
       2,
       SectionKind::kData,
       7,
       "column 'c' references sections [0, 3) but only 2 exist",
       false},

      {"index found", true, {entry(256, 192, 32), entry(258, 224, 16)}, 0, SectionKind::kZoneMap, 0, "", true},
      {"reserved and unknown index kinds are skipped",
       true,
       {entry(257, 192, 8), entry(300, 200, 8)},
       0,
       SectionKind::kZoneMap,
       0,
       "",
       false},
      {"required kind after the match",
       true,
       {entry(258, 192, 16), entry(3, 208, 8)},
       0,
       SectionKind::kZoneMap,
       7,
       "column 'c': required section kind 3 appears in the index slice, where an unknown kind would be skipped",
       false},
      {"required kind before the match",
       true,
       {entry(255, 192, 8), entry(258, 208, 8)},
       0,
       SectionKind::kZoneMap,
       7,
       "column 'c': required section kind 255 appears in the index slice, where an unknown kind would be skipped",
       false},
      {"two index sections of a kind",
       true,
       {entry(256, 192, 8), entry(256, 200, 8)},
       0,
       SectionKind::kBloomFilter,
       7,
       "column 'c' has two index sections of kind 256",
       false},
      {"the index match fails resolution",
       true,
       {entry(258, 100, 8)},
       0,
       SectionKind::kZoneMap,
       7,
       "column 'c': section kind 258 spans [100, 108) which is outside column 'c''s extent (index) [192, 288)",
       false},
      {"index slice past the entries",
       true,
       {entry(258, 192, 8)},
       1,
       SectionKind::kZoneMap,
       7,
       "column 'c' references index sections [1, 3) but only 2 exist",
       false},
  };
  for (const Case& k : cases) {
    // For example, one entry plus an overreach of 2 gives a required slice [0, 3) over only two
    // entries.
    const uint32_t count = static_cast<uint32_t>(k.slice.size()) + k.overreach;
    ChunkHead h;
    if (k.index) {
      // The required slice in front always holds a valid kind-1 data section, and find_index must
      // never return it.
      entries_ = {entry(1, 64, 8)};
      entries_.insert(entries_.end(), k.slice.begin(), k.slice.end());
      h = head(1, count);
    } else {
      entries_ = k.slice;
      // Likewise a valid index section follows the required slice, and find must never return it.
      entries_.push_back(entry(256, 192, 8));
      h = head(count, 1);
    }
    SectionRef out;
    // Set so that a search that finds nothing has to clear it.
    out.present = true;  // cleared first
    const Status s = k.index ? resolver_.find_index(h, "c", k.kind, &out) : resolver_.find(h, "c", k.kind, &out);
    EXPECT_EQ(s.code, k.code) << k.name;
    if (k.code != 0) {
      EXPECT_EQ(s.message, k.message) << k.name;
      continue;
    }
    EXPECT_EQ(out.present, k.present) << k.name;
    for (const SectionEntry& e : k.slice) {
      // section_kind_value gives the enum's 16-bit value. Only entries of the searched kind are
      // compared with out.data.
      if (e.kind == section_kind_value(k.kind)) {
        EXPECT_EQ(out.data, image_ + e.offset) << k.name;
      }
    }
  }
}

// Sections of a ranged source: found in whichever fetched range covers them.
TEST(SectionResolverRanged, ResolvesFromFetchedRanges) {
  uint8_t first[64], second[64];
  for (int i = 0; i < 64; ++i) first[i] = static_cast<uint8_t>(i), second[i] = static_cast<uint8_t>(200 - i);
  // Given in reverse order, and adjacent: [1000, 1064) and [1064, 1128). The section [1070, 1090)
  // lies in the second range, 6 bytes in.
  const ByteSource source({{1064, 64, second}, {1000, 64, first}});
  SectionEntry e;
  e.kind = 1;
  e.offset = 1070;
  e.stored = e.encoded = e.plain = 20;
  e.checksum = XXH3_64bits(second + 6, 20);
  std::vector<SectionEntry> entries = {e};
  // Data extent [1000, 2000), an empty index extent at 2000, and version 2.
  const SectionResolver r(&source, &entries, {1000, 1000}, {2000, 0}, "row group 7's region", 2);
  SectionRef out;
  ASSERT_TRUE(r.resolve(e, "x", false, &out).ok());
  EXPECT_EQ(out.data, second + 6);

  // Every byte of [1050, 1070) is held and it lies inside the extent, but no single range covers
  // it, so it is refused with code 7.
  e.offset = 1050;  // straddles the two ranges
  const Status s = r.resolve(e, "x", false, &out);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "column 'x': section kind 1 at [1050, 1070) lies in no fetched range");
}

// ---------------------------------------------------------------------------
// allocate_buffer

TEST(SectionAllocateBuffer, RoundsAndZeroes) {
  struct Case {
    size_t size, alignment, expected;
  };
  // The size is rounded up to a multiple of the alignment, and size 0 still gets one unit: {0, 8}
  // gives 8. Alignment 0 or 1 leaves the size as it is, except that 0 becomes 1 byte. {65, 64}
  // gives 128.
  const Case cases[] = {
      {13, 8, 16}, {0, 8, 8}, {16, 8, 16}, {0, 0, 1}, {0, 1, 1}, {5, 0, 5}, {5, 1, 5}, {1, 64, 64}, {65, 64, 128},
  };
  for (const Case& k : cases) {
    // out starts with a block of its own, so the test sees allocate_buffer replace it.
    ZarnelBytes out(static_cast<uint8_t*>(zarnel_traced_malloc(4)));  // released on success
    ASSERT_TRUE(allocate_buffer(k.size, k.alignment, &out).ok());
    ASSERT_NE(out.get(), nullptr);
    // Reading the whole rounded size is in bounds (the sanitizer build checks).
    for (size_t i = 0; i < k.expected; ++i) ASSERT_EQ(out.get()[i], 0) << k.size << "/" << k.alignment;
  }
}

TEST(SectionAllocateBuffer, FailureIsCode11AndLeavesOutAlone) {
  // The old block's address, used to check that a failure leaves out owning it.
  ZarnelBytes out(static_cast<uint8_t*>(zarnel_traced_malloc(4)));
  uint8_t* before = out.get();
  // Rounding up would pass SIZE_MAX: no such block can exist.
  Status s = allocate_buffer(SIZE_MAX, 8, &out);
  EXPECT_EQ(s.code, 11);
  EXPECT_EQ(s.message, "failed to allocate 18446744073709551615 bytes");
  EXPECT_EQ(out.get(), before);

#ifndef TOVIK_TEST_ASAN
  // The sanitizer's allocator aborts on such a request instead of failing.
  const size_t huge = size_t{1} << 62;
  // 2^62 bytes rounds without overflow, so this failure comes from the allocator itself.
  s = allocate_buffer(huge, 8, &out);
  EXPECT_EQ(s.code, 11);
  EXPECT_EQ(s.message, "failed to allocate 4611686018427387904 bytes");
  EXPECT_EQ(out.get(), before);
#endif
}

}  // namespace
}  // namespace tovik::chunk

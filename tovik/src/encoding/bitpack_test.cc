/*
 * Checks the bit-packing and delta bit-packing codecs from bitpack.h against a slow scalar
 * reference that builds sections one bit at a time. The reference helpers lay out the section
 * bytes directly, and the tests compare the encoders' output byte for byte. The decoders get both
 * well-formed sections, including widths no encoder writes, and malformed ones: hand-built
 * headers, truncated prefixes and flipped bytes. The sentinel kUntouched shows that a declining
 * encoder leaves its output vector as it was, and every refusal must carry status code 7.
 */
#include "tovik/src/encoding/bitpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tovik/src/bytes.h"

namespace tovik {
namespace {

// ---- scalar reference: one bit at a time, straight from the layout ---------

std::vector<uint8_t> ref_pack(const std::vector<uint64_t>& values, unsigned width) {
  // Bits are packed LSB-first, so value i occupies bits [i*width, (i+1)*width) of the body, and
  // the byte count is rounded up. For example, {1, 2, 3} at width 2 sets bits 0, 3, 4 and 5, which
  // gives the single byte 0x39.
  std::vector<uint8_t> body((values.size() * width + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    for (unsigned b = 0; b < width; ++b) {
      if ((values[i] >> b) & 1) {
        const size_t k = i * width + b;
        // Bit k sits in byte k / 8 at position k % 8. For instance, k = 11 lands in byte 1, bit 3.
        body[k / 8] = static_cast<uint8_t>(body[k / 8] | (1u << (k % 8)));
      }
    }
  }
  return body;
}

std::vector<uint8_t> ref_bitpack_section(const std::vector<uint32_t>& values, unsigned width) {
  // The bit-packed header is 8 bytes: a u32 count, the width in byte 4, and zeros in bytes 5 to 7.
  // The body follows it.
  std::vector<uint8_t> out(8, 0);
  store_u32(out.data(), static_cast<uint32_t>(values.size()));
  out[4] = static_cast<uint8_t>(width);
  const auto body = ref_pack(std::vector<uint64_t>(values.begin(), values.end()), width);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A delta section over items (each held in a u64, cut to item_width bytes)
// with differences given explicitly, so that hostile widths can be built too.
std::vector<uint8_t> ref_delta_section(uint32_t count, unsigned item_width, unsigned width, uint64_t first,
                                       const std::vector<uint64_t>& deltas) {
  // The delta header is 8 bytes: a u32 count, the item width in byte 4, the difference width in
  // byte 5 and zeros in bytes 6 and 7. Then come item_width bytes of the first value, then the
  // packed differences.
  std::vector<uint8_t> out(8 + item_width, 0);
  store_u32(out.data(), count);
  out[4] = static_cast<uint8_t>(item_width);
  out[5] = static_cast<uint8_t>(width);
  // Copies the leading item_width bytes of the u64 as it sits in memory. On a little-endian host
  // these are its low bytes, which matches the known answer that begins 100, 0, 0, ….
  std::memcpy(out.data() + 8, &first, item_width);
  const auto body = ref_pack(deltas, width);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint64_t> ref_deltas(const std::vector<uint64_t>& items, unsigned item_width) {
  // Differences wrap at the item width. For 4-byte items, 7 − 10 becomes 0xFFFFFFFD rather than a
  // 64-bit wrap.
  const uint64_t mask = item_width == 8 ? ~uint64_t{0} : 0xFFFFFFFFull;
  std::vector<uint64_t> d;
  for (size_t i = 1; i < items.size(); ++i) d.push_back((items[i] - items[i - 1]) & mask);
  return d;
}

std::vector<uint8_t> item_bytes(const std::vector<uint64_t>& items, unsigned item_width) {
  std::vector<uint8_t> out(items.size() * item_width);
  for (size_t i = 0; i < items.size(); ++i) std::memcpy(out.data() + i * item_width, &items[i], item_width);
  return out;
}

// Width 64 needs its own case because shifting a 64-bit value by 64 is undefined.
uint64_t low_mask(unsigned w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

uint64_t ceil8(uint64_t bits) { return (bits + 7) / 8; }

// Counts around the 8-value byte cycle, the 64-value block and the
// 1024-value chunk.
const uint32_t kCounts[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 1000, 1023, 1024, 1025, 2113};

// A sentinel that an encoder must leave unchanged whenever it declines.
const std::vector<uint8_t> kUntouched = {0xEE, 0xEE, 0xEE};

TEST(BitsRequired, Boundaries) {
  EXPECT_EQ(bits_required(0), 0u);
  EXPECT_EQ(bits_required(1), 1u);
  EXPECT_EQ(bits_required(2), 2u);
  EXPECT_EQ(bits_required(3), 2u);
  EXPECT_EQ(bits_required(0xFFFFFFFFull), 32u);
  EXPECT_EQ(bits_required(0x100000000ull), 33u);
  EXPECT_EQ(bits_required(~uint64_t{0}), 64u);
  // Each power of two 2^b needs exactly b + 1 bits; zero needs none.
  for (unsigned b = 0; b < 64; ++b) EXPECT_EQ(bits_required(uint64_t{1} << b), b + 1);
}

TEST(TypeSupportsDelta, ExactlyTheFourAndEightByteIntegers) {
  const std::vector<uint32_t> yes = {INT32,     INT64,     INT64_T5, INT32_T30, INT64_T40,
                                     INT32_T41, INT64_T42, UINT32,   UINT64};
  // The loop runs one past kMaxZarnelType, so an out-of-range type must also report false.
  for (uint32_t t = 0; t <= kMaxZarnelType + 1; ++t) {
    const bool expected = std::find(yes.begin(), yes.end(), t) != yes.end();
    EXPECT_EQ(type_supports_delta(static_cast<ZarnelType>(t)), expected) << "type " << t;
  }
}

// ---- known-answer layouts --------------------------------------------------

TEST(BitpackLayout, KnownAnswers) {
  std::vector<uint8_t> out;
  const uint32_t codes[] = {1, 2, 3};
  ASSERT_TRUE(bitpack_encode_codes(codes, 3, 4, &out));
  // The output is 3 as the count, 2 as the width (bits for code 3), and then 0x39, the body traced
  // in ref_pack.
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 0x39}));

  // Width 0: header only, whatever the codes say.
  std::vector<uint32_t> zeros(100, 0);
  // Cardinalities 0 and 1 both give width 0: no code needs a bit.
  for (uint32_t cardinality : {0u, 1u}) {
    ASSERT_TRUE(bitpack_encode_codes(zeros.data(), 100, cardinality, &out));
    // The encoder accepts this because 8 header bytes are below the 400 bytes of 100 plain u32
    // codes.
    EXPECT_EQ(out, (std::vector<uint8_t>{100, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<uint32_t> decoded(100, 7);
    ASSERT_TRUE(bitpack_decode_codes(out.data(), out.size(), 100, decoded.data()).ok());
    EXPECT_EQ(decoded, zeros);
  }

  // Codes above the width are cut to its low bits.
  const uint32_t wide[] = {5, 6, 7, 4};  // cardinality 4: width 2
  ASSERT_TRUE(bitpack_encode_codes(wide, 4, 4, &out));
  // 5, 6, 7 and 4 keep their low two bits, 1, 2, 3 and 0. The first three match the earlier body,
  // and the trailing 0 adds no bits, so the bytes match apart from the count.
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 0, 0, 0, 2, 0, 0, 0, 0x39}));
}

TEST(DeltaLayout, KnownAnswers) {
  const int64_t items[] = {100, 101, 103, 106, 110};  // differences 1, 2, 3, 4: width 3
  std::vector<uint8_t> out;
  ASSERT_TRUE(delta_bitpack_encode(items, 5, 8, &out));
  // Layout: count 5, item width 8, difference width 3, first value 100, then the differences
  // packed as bits 0, 4, 6, 7 and 11. That gives 0xD1 and 0x08, 18 bytes against 40 plain.
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 0, 0, 0, 8, 3, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0xD1, 0x08}));

  // 1000 consecutive INT64 values: width 1, 8 + 8 + 125 bytes.
  std::vector<int64_t> run(1000);
  for (size_t i = 0; i < run.size(); ++i) run[i] = -500 + static_cast<int64_t>(i);
  ASSERT_TRUE(delta_bitpack_encode(run.data(), 1000, 8, &out));
  // 999 differences of one bit need ceil(999 / 8) = 125 body bytes.
  ASSERT_EQ(out.size(), 8u + 8u + 125u);
  EXPECT_EQ(out[5], 1);
  // 999 one-bit differences: every body bit set but the last byte's top one.
  for (size_t i = 16; i + 1 < out.size(); ++i) ASSERT_EQ(out[i], 0xFF) << i;
  EXPECT_EQ(out.back(), 0x7F);
  std::vector<int64_t> back(1000);
  ASSERT_TRUE(delta_bitpack_decode(out.data(), out.size(), 1000, 8, back.data()).ok());
  EXPECT_EQ(back, run);
}

TEST(Encoders, GiveUpWhenNotSmaller) {
  std::vector<uint8_t> out = kUntouched;
  const uint32_t codes[] = {0, 3, 1};
  // The section would be 8 + ceil(2*2/8) = 9 bytes, which is not below 2 × 4 = 8.
  EXPECT_FALSE(bitpack_encode_codes(codes, 2, 4, &out));  // 9 bytes is not below 8
  EXPECT_EQ(out, kUntouched);
  // The size of 9 shows that out is replaced, not appended to: the three sentinel bytes are gone.
  EXPECT_TRUE(bitpack_encode_codes(codes, 3, 4, &out));  // 9 is below 12
  EXPECT_EQ(out.size(), 9u);

  out = kUntouched;
  EXPECT_FALSE(bitpack_encode_codes(codes, 0, 4, &out));
  EXPECT_FALSE(bitpack_encode_u32(codes, 0, &out));
  EXPECT_FALSE(delta_bitpack_encode(codes, 0, 4, &out));
  const uint32_t widest[] = {1, 0xFFFFFFFFu, 2, 3, 4, 5, 6, 7, 8, 9};
  // At width 32 the body alone equals the plain size, so the 8-byte header can never make the
  // section smaller.
  EXPECT_FALSE(bitpack_encode_u32(widest, 10, &out));  // width 32
  std::vector<uint32_t> many(4096, 1);
  EXPECT_FALSE(bitpack_encode_codes(many.data(), 4096, 0xFFFFFFFFu, &out));  // width 32

  const uint32_t down[] = {10, 7};  // difference 0xFFFFFFFD: 16 bytes is not below 8
  // 8 + 4 + 4 = 16 bytes against 8 plain.
  EXPECT_FALSE(delta_bitpack_encode(down, 2, 4, &out));
  const uint64_t one[] = {42};
  // One 8-byte item gives 8 header bytes plus 8 first-value bytes, 16 against 8.
  EXPECT_FALSE(delta_bitpack_encode(one, 1, 8, &out));
  const uint64_t two[] = {42, 43};  // 8 + 8 + 1 is not below 16
  EXPECT_FALSE(delta_bitpack_encode(two, 2, 8, &out));
  // Item width 2 is declined whatever the data is.
  EXPECT_FALSE(delta_bitpack_encode(many.data(), 100, 2, &out));  // no delta form for 2-byte items
  EXPECT_EQ(out, kUntouched);
}

// ---- round trips against the reference, every width ------------------------

TEST(BitpackRoundTrip, EveryWidthAndCount) {
  std::mt19937_64 rng(11);
  for (unsigned width = 0; width <= 32; ++width) {
    // A cardinality whose largest code needs exactly `width` bits (2^32 does
    // not fit in 32 bits, so width 32 comes from 0xFFFFFFFF).
    const uint32_t cardinality = width == 0 ? 1 : width == 32 ? 0xFFFFFFFFu : (uint32_t{1} << width);
    // This checks that each chosen cardinality yields the intended width. For example, width 5
    // uses cardinality 32, whose largest code 31 needs 5 bits.
    ASSERT_EQ(bits_required(cardinality - 1), width);
    for (uint32_t count : kCounts) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      std::vector<uint32_t> codes(count);
      for (auto& c : codes) c = static_cast<uint32_t>(rng() % cardinality);
      // bitpack_encode_u32 has no cardinality to go by, so planting cardinality − 1 makes its
      // width match the one bitpack_encode_codes derives.
      codes[rng() % count] = cardinality - 1;  // the widest code is present
      const auto expected = ref_bitpack_section(codes, width);
      // An encoder must succeed exactly when the section is strictly smaller than count u32s. At
      // width 32 this never holds.
      const bool fits = expected.size() < uint64_t{4} * count;

      std::vector<uint8_t> out = kUntouched;
      ASSERT_EQ(bitpack_encode_codes(codes.data(), count, cardinality, &out), fits);
      ASSERT_EQ(out, fits ? expected : kUntouched);
      out = kUntouched;
      ASSERT_EQ(bitpack_encode_u32(codes.data(), count, &out), fits);
      ASSERT_EQ(out, fits ? expected : kUntouched);

      // The decoder takes every width, including the ones the encoders
      // decline; output at an odd address checks unaligned stores.
      std::vector<uint8_t> decoded(size_t{count} * 4 + 1, 0xAB);
      ASSERT_TRUE(bitpack_decode_codes(expected.data(), expected.size(), count, decoded.data() + 1).ok());
      ASSERT_EQ(std::memcmp(decoded.data() + 1, codes.data(), size_t{count} * 4), 0);
      // The guard byte before the output shows the decoder wrote nothing before its start.
      ASSERT_EQ(decoded[0], 0xAB);
    }
  }
}

// Items built from chosen differences, so that the widest difference has
// exactly `width` bits.
std::vector<uint64_t> items_from_deltas(std::mt19937_64& rng, uint32_t count, unsigned item_width, unsigned width,
                                        std::vector<uint64_t>* deltas) {
  const uint64_t item_mask = low_mask(item_width * 8);
  // count must be at least 1, since items[0] is always written.
  deltas->assign(count - 1, 0);
  for (auto& d : *deltas) d = rng() & low_mask(width);
  // Forcing one difference to the full mask makes the widest difference exactly width bits. At
  // width 0 every difference stays 0.
  if (!deltas->empty() && width > 0) (*deltas)[rng() % deltas->size()] = low_mask(width);
  std::vector<uint64_t> items(count);
  items[0] = rng() & item_mask;
  // Items wrap at the item width. This is why, when width exceeds the item's bits, the masked
  // differences no longer equal the chosen ones.
  for (size_t i = 1; i < count; ++i) items[i] = (items[i - 1] + (*deltas)[i - 1]) & item_mask;
  return items;
}

TEST(DeltaRoundTrip, EveryWidthAndCount) {
  std::mt19937_64 rng(12);
  for (unsigned item_width : {4u, 8u}) {
    for (unsigned width = 0; width <= item_width * 8; ++width) {
      for (uint32_t count : kCounts) {
        SCOPED_TRACE("item " + std::to_string(item_width) + " width " + std::to_string(width) + " count " +
                     std::to_string(count));
        std::vector<uint64_t> deltas;
        const auto items = items_from_deltas(rng, count, item_width, width, &deltas);
        // This holds here because width never exceeds item_width * 8, so masking leaves every
        // chosen difference intact.
        ASSERT_EQ(ref_deltas(items, item_width), deltas);
        const auto plain = item_bytes(items, item_width);
        const auto expected = ref_delta_section(count, item_width, width, items[0], deltas);
        // For example, 4-byte items, width 3 and count 9 give 8 + 4 + ceil(8*3/8) = 15 bytes
        // against 36 plain.
        ASSERT_EQ(expected.size(), 8 + item_width + ceil8(uint64_t{count - 1} * width));
        const bool fits = expected.size() < plain.size();

        // Input at an odd address: items need no alignment.
        std::vector<uint8_t> input(plain.size() + 1);
        std::memcpy(input.data() + 1, plain.data(), plain.size());
        std::vector<uint8_t> out = kUntouched;
        ASSERT_EQ(delta_bitpack_encode(input.data() + 1, count, item_width, &out), fits);
        ASSERT_EQ(out, fits ? expected : kUntouched);

        std::vector<uint8_t> decoded(plain.size() + 1, 0xAB);
        ASSERT_TRUE(delta_bitpack_decode(expected.data(), expected.size(), count, item_width, decoded.data() + 1).ok());
        ASSERT_EQ(std::vector<uint8_t>(decoded.begin() + 1, decoded.end()), plain);
        ASSERT_EQ(decoded[0], 0xAB);
      }
    }
  }
}

// A writer never gives 4-byte items differences wider than 32 bits, but a
// section may declare up to 64: the running sum keeps only the low 32 bits.
TEST(DeltaRoundTrip, WideDifferencesOfNarrowItemsWrap) {
  std::mt19937_64 rng(13);
  // ref_deltas is not used here: its 32-bit mask would cut these differences, while the section
  // keeps all of their bits.
  for (unsigned width = 33; width <= 64; ++width) {
    for (uint32_t count : {2u, 65u, 1025u}) {
      std::vector<uint64_t> deltas;
      const auto items = items_from_deltas(rng, count, 4, width, &deltas);
      const auto section = ref_delta_section(count, 4, width, items[0], deltas);
      std::vector<uint32_t> decoded(count);
      ASSERT_TRUE(delta_bitpack_decode(section.data(), section.size(), count, 4, decoded.data()).ok());
      // Only the low 32 bits of each running sum must match the items, which were themselves
      // masked to 32 bits.
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(decoded[i], static_cast<uint32_t>(items[i])) << width << " " << i;
    }
  }
}

TEST(DeltaRoundTrip, WrapsAtTheItemWidth) {
  // Width 64 with a difference of 2^64 - 1 steps one down.
  const auto section = ref_delta_section(2, 8, 64, 1000, {~uint64_t{0}});
  uint64_t decoded[2];
  ASSERT_TRUE(delta_bitpack_decode(section.data(), section.size(), 2, 8, decoded).ok());
  EXPECT_EQ(decoded[0], 1000u);
  EXPECT_EQ(decoded[1], 999u);
}

TEST(DeltaDecode, ShortSectionsThatAreWhole) {
  // Count 1 needs only the header and the first value; width 0 repeats the
  // first value without any body; count 0 needs only the header.
  const auto single = ref_delta_section(1, 4, 7, 0xDEADBEEF, {});
  // 8 header bytes plus 4 first-value bytes. With no differences, width 7 adds no body.
  ASSERT_EQ(single.size(), 12u);
  uint32_t one = 0;
  ASSERT_TRUE(delta_bitpack_decode(single.data(), single.size(), 1, 4, &one).ok());
  EXPECT_EQ(one, 0xDEADBEEFu);

  const auto flat = ref_delta_section(5, 8, 0, 77, {0, 0, 0, 0});
  ASSERT_EQ(flat.size(), 16u);
  uint64_t five[5] = {};
  ASSERT_TRUE(delta_bitpack_decode(flat.data(), flat.size(), 5, 8, five).ok());
  for (uint64_t v : five) EXPECT_EQ(v, 77u);

  const auto none = ref_delta_section(0, 8, 0, 0, {});
  // Only 8 of the 16 bytes are passed: with count 0, even the first value is not required.
  ASSERT_TRUE(delta_bitpack_decode(none.data(), 8, 0, 8, nullptr).ok());
  // No values: nothing is written, so no output buffer is needed.
  for (unsigned width : {0u, 5u}) {
    const auto empty = ref_bitpack_section({}, width);
    ASSERT_TRUE(bitpack_decode_codes(empty.data(), empty.size(), 0, nullptr).ok()) << width;
  }

  // A longer body than needed is accepted; its excess is ignored.
  auto padded = ref_bitpack_section({1, 2, 3}, 2);
  padded.insert(padded.end(), {0xFF, 0xFF});
  uint32_t three[3];
  ASSERT_TRUE(bitpack_decode_codes(padded.data(), padded.size(), 3, three).ok());
  EXPECT_EQ(three[2], 3u);
}

// ---- refusals ----------------------------------------------------------------

std::vector<uint8_t> header(uint32_t count, uint8_t b4, uint8_t b5, size_t extra) {
  // Bytes 4 and 5 are set freely, so invalid widths and item widths can be declared. The extra
  // bytes are zero.
  std::vector<uint8_t> out(8 + extra, 0);
  store_u32(out.data(), count);
  out[4] = b4;
  out[5] = b5;
  return out;
}

struct Refusal {
  const char* what;
  bool delta;  // else bit-packed
  std::vector<uint8_t> section;
  uint32_t expected_count;
  size_t item_width;
  const char* message;
};

TEST(Decoders, RefuseMalformedSections) {
  // The order of the cases pins the order of the checks. Count is checked before width, item width
  // against the column before difference width, and widths before body length. A width of 65 is
  // refused even at count 0. For the largest counts, count × width such as 0xFFFFFFFF × 32 bits
  // exceeds 2^32, so only a body size computed wider than 32 bits is refused here. The short
  // bodies are: bit-packed count 5 at width 3 needs 2 bytes but has 1; delta count 10 at width 4
  // needs 8 + 4 + 5 = 17 bytes but has 16.
  const Refusal cases[] = {
      {"empty", false, {}, 0, 4, "bit-packed section is too short for its header"},
      {"7-byte header", false, {1, 0, 0, 0, 1, 0, 0}, 1, 4, "bit-packed section is too short for its header"},
      {"count differs", false, header(5, 3, 0, 2), 6, 4, "bit-packed section holds 5 values but the column declares 6"},
      {"count before width", false, header(5, 40, 0, 64), 4, 4,
       "bit-packed section holds 5 values but the column declares 4"},
      {"width 33 with a long body", false, header(2, 33, 0, 64), 2, 4,
       "bit-packed selection declares a width above 32 bits"},
      {"width 255", false, header(2, 255, 0, 0), 2, 4, "bit-packed selection declares a width above 32 bits"},
      {"body one byte short", false, header(5, 3, 0, 1), 5, 4,
       "bit-packed body is shorter than its declared count and width"},
      {"largest count, no body", false, header(0xFFFFFFFFu, 32, 0, 0), 0xFFFFFFFFu, 4,
       "bit-packed body is shorter than its declared count and width"},

      {"empty", true, {}, 0, 8, "delta section is too short for its header"},
      {"7-byte header", true, {1, 0, 0, 0, 8, 0, 0}, 1, 8, "delta section is too short for its header"},
      {"count differs", true, header(3, 8, 1, 9), 4, 8, "delta section holds 3 values but the column declares 4"},
      {"count before item width", true, header(3, 4, 1, 9), 4, 8,
       "delta section holds 3 values but the column declares 4"},
      {"8-byte items in a 4-byte column", true, header(3, 8, 1, 9), 3, 4,
       "delta section declares 8-byte items but the column's type is 4-byte"},
      {"item width before delta width", true, header(3, 4, 99, 9), 3, 8,
       "delta section declares 4-byte items but the column's type is 8-byte"},
      {"2-byte items", true, header(3, 2, 1, 8), 3, 2,
       "delta section declares 2-byte items — only 4- and 8-byte items are delta-encoded"},
      {"zero-byte items", true, header(3, 0, 1, 8), 3, 0,
       "delta section declares 0-byte items — only 4- and 8-byte items are delta-encoded"},
      {"width 65", true, header(3, 8, 65, 64), 3, 8, "delta section declares a width above 64 bits"},
      {"width 65 with count 0", true, header(0, 8, 65, 0), 0, 8, "delta section declares a width above 64 bits"},
      {"first value cut", true, header(2, 8, 1, 7), 2, 8, "delta section is too short to hold its first value"},
      {"first value missing at width 0", true, header(2, 4, 0, 0), 2, 4,
       "delta section is too short to hold its first value"},
      {"body one byte short", true, header(10, 4, 4, 4 + 4), 10, 4,
       "bit-packed body is shorter than its declared count and width"},
      {"largest count, no body", true, header(0xFFFFFFFFu, 8, 64, 8), 0xFFFFFFFFu, 8,
       "bit-packed body is shorter than its declared count and width"},
  };
  // 64 bytes is far less than the largest declared counts would fill, so a decoder must refuse
  // before writing any output.
  std::vector<uint8_t> sink(64, 0);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.delta ? "delta: " : "bitpack: ") + c.what);
    // An exact-size heap copy: a read past the section shows under ASan.
    const std::vector<uint8_t> section(c.section.begin(), c.section.end());
    const Status s =
        c.delta ? delta_bitpack_decode(section.data(), section.size(), c.expected_count, c.item_width, sink.data())
                : bitpack_decode_codes(section.data(), section.size(), c.expected_count, sink.data());
    // Every malformed section gives code 7, the same code the later loops require.
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, c.message);
  }
}

// Sections made by the encoders, for the truncation and byte-flip loops.
struct Encoded {
  bool delta;
  uint32_t count;
  size_t item_width;
  std::vector<uint8_t> bytes;
};

std::vector<Encoded> encoded_samples() {
  std::mt19937_64 rng(14);
  std::vector<Encoded> out;
  for (unsigned width : {0u, 1u, 5u, 13u, 31u}) {
    for (uint32_t count : {3u, 70u, 130u}) {
      // Width 31 uses cardinality 2^31, and width 0 uses 1, so every code is 0.
      const uint32_t cardinality = width == 0 ? 1 : uint32_t{1} << width;
      std::vector<uint32_t> codes(count);
      for (auto& v : codes) v = static_cast<uint32_t>(rng() % cardinality);
      Encoded e{false, count, 4, {}};
      // Only sections the encoder accepted are kept. Declined ones, where the section would not be
      // smaller, have no bytes to test.
      if (bitpack_encode_codes(codes.data(), count, cardinality, &e.bytes)) out.push_back(e);
    }
  }
  for (unsigned item_width : {4u, 8u}) {
    for (unsigned width : {0u, 3u, 17u, 31u}) {
      for (uint32_t count : {5u, 70u, 1100u}) {
        std::vector<uint64_t> deltas;
        const auto items = items_from_deltas(rng, count, item_width, width, &deltas);
        const auto plain = item_bytes(items, item_width);
        Encoded e{true, count, item_width, {}};
        if (delta_bitpack_encode(plain.data(), count, item_width, &e.bytes)) out.push_back(e);
      }
    }
  }
  return out;
}

Status decode(const Encoded& e, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* dst) {
  // The output is sized exactly to count × item width and zeroed before each decode.
  dst->assign(size_t{e.count} * e.item_width, 0);
  return e.delta ? delta_bitpack_decode(bytes.data(), bytes.size(), e.count, e.item_width, dst->data())
                 : bitpack_decode_codes(bytes.data(), bytes.size(), e.count, dst->data());
}

TEST(Decoders, EveryTruncatedPrefixIsRefused) {
  const auto samples = encoded_samples();
  // This guards against most samples being declined, which would leave the loops testing almost
  // nothing.
  ASSERT_GT(samples.size(), 20u);
  std::vector<uint8_t> dst;
  for (const Encoded& e : samples) {
    ASSERT_TRUE(decode(e, e.bytes, &dst).ok());
    for (size_t k = 0; k < e.bytes.size(); ++k) {
      // Every strict prefix, from 0 bytes up to one short of the whole, must be refused. This
      // holds only because the encoders emit no spare bytes.
      const std::vector<uint8_t> prefix(e.bytes.begin(), e.bytes.begin() + static_cast<std::ptrdiff_t>(k));
      const Status s = decode(e, prefix, &dst);
      ASSERT_EQ(s.code, 7) << "delta " << e.delta << " count " << e.count << " prefix " << k;
    }
  }
}

TEST(Decoders, ByteFlipsNeverReadOutside) {
  // A flipped byte may still decode (a body bit, a reserved byte) or be
  // refused; either way the decoder stays inside the section and the output.
  std::vector<uint8_t> dst;
  for (const Encoded& e : encoded_samples()) {
    for (size_t at = 0; at < e.bytes.size(); ++at) {
      for (uint8_t flip : {0x01, 0x20, 0x80, 0xFF}) {
        std::vector<uint8_t> bytes = e.bytes;
        bytes[at] ^= flip;
        const Status s = decode(e, bytes, &dst);
        ASSERT_TRUE(s.ok() || s.code == 7) << s.message;
        // A flip in the body or the first value changes only decoded values, never a length or a
        // width, so it must decode. Flips in header bytes 0 to 7 may be refused, or accepted when
        // they hit a reserved byte.
        if (at >= 8 && s.ok() == false) ADD_FAILURE() << "a body or first-value byte cannot make a section malformed";
      }
    }
  }
}

}  // namespace
}  // namespace tovik

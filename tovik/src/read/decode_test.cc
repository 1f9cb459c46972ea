/*
 * Tests decode_into, decode_encoded, materialize and parse_zone_map on sections built here the way
 * a resolver would hand them out. Values are encoded with the bit-pack helpers, optionally
 * compressed with zstd or LZ4, and wrapped in a SectionRef that points at bytes owned by a Stored.
 * The tests check four things: round trips for every encoding and codec; refusals that leave the
 * destination or output untouched; stored prefixes that fail; and corrupted bytes that stay inside
 * their destination under the sanitizer.
 */
#include "tovik/src/read/decode.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"

namespace tovik::chunk {
namespace {

// Codec numbers as stored_section casts them to Codec; 0 means no codec, and the tests below use 3
// and 7 to reach the unknown-codec refusal.
constexpr uint8_t kNone = 0;
constexpr uint8_t kZstd = 1;
constexpr uint8_t kLz4 = 2;

// The output is sized by ZSTD_compressBound so one call always fits, then cut to the compressed
// length; a library error is reported by EXPECT and does not stop the test.
std::vector<uint8_t> zstd_bytes(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Same pattern for LZ4; the int casts bound the input to what the LZ4 API accepts, and a result of
// 0 means the compression failed.
std::vector<uint8_t> lz4_bytes(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Any other codec value, including the unknown 3 and 7, stores the bytes unchanged, so those
// sections hold readable bytes that only the codec check refuses.
std::vector<uint8_t> compress(uint8_t codec, const std::vector<uint8_t>& in) {
  if (codec == kZstd) return zstd_bytes(in);
  if (codec == kLz4) return lz4_bytes(in);
  return in;
}

// A section as a resolver would hand it out: the stored bytes are owned here.
struct Stored {
  // ref.data points into bytes. Returning a Stored by value moves or elides the vector, so the
  // pointer stays valid, but a copy of a Stored would still point at the original's bytes.
  std::vector<uint8_t> bytes;
  SectionRef ref;
};

// Builds the stored form of `encoded` bytes (whose decoded form has `plain`
// bytes) under `codec`.
Stored stored_section(Encoding encoding, uint8_t codec, const std::vector<uint8_t>& encoded, uint64_t plain) {
  Stored s;
  s.bytes = compress(codec, encoded);
  s.ref.present = true;
  s.ref.data = s.bytes.data();
  s.ref.stored = s.bytes.size();
  // encoded is the size before the codec and stored the size after it, so without a codec they are
  // equal; the decoder compares encoded against plain.
  s.ref.encoded = encoded.size();
  s.ref.plain = plain;
  s.ref.encoding = encoding;
  s.ref.codec = static_cast<Codec>(codec);
  return s;
}

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  // Guarded because an empty vector's data() may be null, and memcpy needs valid pointers even for
  // zero bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One way a column's values can be stored: its plain bytes and the encoded
// bytes of the chosen encoding.
struct Shape {
  const char* name;
  Encoding encoding;
  // Number of values in the decoded form; plain holds count * item_width bytes.
  uint32_t count;
  size_t item_width;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> encoded;
};

// Builds four shapes of 5000 values: PLAIN and BITPACK over the same u32 codes below 1000, and
// DELTA_BITPACK over 4-byte and 8-byte ascending items.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  const uint32_t n = 5000;
  {
    std::vector<uint32_t> codes(n);
    for (uint32_t i = 0; i < n; ++i) codes[i] = (i * 7919u) % 1000u;
    std::vector<uint8_t> packed;
    EXPECT_TRUE(bitpack_encode_codes(codes.data(), n, 1000, &packed));
    // For PLAIN the encoded bytes are the plain bytes themselves.
    out.push_back({"plain", Encoding::PLAIN, n, 4, as_bytes(codes), as_bytes(codes)});
    out.push_back({"bitpack", Encoding::BITPACK, n, 4, as_bytes(codes), packed});
  }
  {
    std::vector<uint32_t> items(n);
    // Steps alternate between 4 and 2: 1000000, 1000004, 1000006, 1000010, and so on.
    for (uint32_t i = 0; i < n; ++i) items[i] = 1000000u + i * 3u + (i % 2u);  // ascending: small differences
    std::vector<uint8_t> delta;
    EXPECT_TRUE(delta_bitpack_encode(items.data(), n, 4, &delta));
    out.push_back({"delta4", Encoding::DELTA_BITPACK, n, 4, as_bytes(items), delta});
  }
  {
    std::vector<int64_t> items(n);
    // Starting near -5e9 needs 8-byte items; the steps cycle through 10, 10 and 13, for example
    // -5000000000, -4999999990, -4999999980, -4999999967.
    for (uint32_t i = 0; i < n; ++i) items[i] = -5000000000ll + int64_t{i} * 11 - (i % 3);
    std::vector<uint8_t> delta;
    EXPECT_TRUE(delta_bitpack_encode(items.data(), n, 8, &delta));
    out.push_back({"delta8", Encoding::DELTA_BITPACK, n, 8, as_bytes(items), delta});
  }
  return out;
}

std::string label(const Shape& shape, uint8_t codec) {
  return std::string(shape.name) + " codec " + std::to_string(codec);
}

// ---------------------------------------------------------------------------
// decode_into and decode_encoded

TEST(DecodeInto, EveryEncodingWithAndWithoutCodec) {
  // Four shapes times three codecs gives twelve decodes; the 0xAA fill makes any byte left
  // unwritten differ from the plain bytes.
  for (const Shape& shape : shapes()) {
    for (const uint8_t codec : {kNone, kZstd, kLz4}) {
      const Stored s = stored_section(shape.encoding, codec, shape.encoded, shape.plain.size());
      // Exactly the plain size: a write past it is caught by the sanitizer.
      std::vector<uint8_t> destination(shape.plain.size(), 0xAA);
      const Status st = decode_into(s.ref, "c", shape.count, shape.item_width, destination.data());
      ASSERT_TRUE(st.ok()) << label(shape, codec) << ": " << st.message;
      EXPECT_EQ(destination, shape.plain) << label(shape, codec);
    }
  }
}

TEST(DecodeInto, DecodeEncodedMatchesDecodeIntoWithoutCodec) {
  for (const Shape& shape : shapes()) {
    std::vector<uint8_t> destination(shape.plain.size());
    // No codec or checksum is involved here, so this checks the encoding step alone against the
    // same plain bytes.
    const Status st = decode_encoded(shape.encoding, shape.encoded.data(), shape.encoded.size(), shape.plain.size(),
                                     "c", shape.count, shape.item_width, destination.data());
    ASSERT_TRUE(st.ok()) << shape.name << ": " << st.message;
    EXPECT_EQ(destination, shape.plain) << shape.name;
  }
}

TEST(DecodeInto, EmptyAndHeaderOnlySections) {
  // An empty PLAIN section (a 0-row column) decodes to nothing.
  const Stored empty = stored_section(Encoding::PLAIN, kNone, {}, 0);
  // Count 0 and width 0 with a null destination: nothing may be written.
  EXPECT_TRUE(decode_into(empty.ref, "c", 0, 0, nullptr).ok());
  // A zstd frame of no bytes is accepted; LZ4 never declares zero bytes.
  const Stored zstd_empty = stored_section(Encoding::PLAIN, kZstd, {}, 0);
  EXPECT_TRUE(decode_into(zstd_empty.ref, "c", 0, 0, nullptr).ok());
  // A bit-pack section of width 0 holds only its header.
  std::vector<uint8_t> header(8, 0);
  // Three values of 4 bytes make 12 plain bytes, and every one must come out as 0, overwriting the
  // 0xAA fill.
  store_u32(header.data(), 3);
  const Stored zeros = stored_section(Encoding::BITPACK, kNone, header, 12);
  std::vector<uint8_t> destination(12, 0xAA);
  ASSERT_TRUE(decode_into(zeros.ref, "c", 3, 4, destination.data()).ok());
  EXPECT_EQ(destination, std::vector<uint8_t>(12, 0));
}

TEST(DecodeInto, ShapeAndCodecRefusalsWriteNothing) {
  const std::vector<uint8_t> garbage(64, 0x5C);
  std::vector<uint8_t> packed;
  const std::vector<uint32_t> codes = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1};
  // Ten codes of 4 bytes each: 40 plain bytes is the only size BITPACK accepts for them. That is
  // why 36 is refused, and why 80 is refused even with width 8, since bit-packing always decodes
  // u32 values.
  ASSERT_TRUE(bitpack_encode_codes(codes.data(), 10, 4, &packed));
  const struct {
    Stored section;
    uint32_t count;
    size_t item_width;
    int32_t code;
    const char* message;
  } cases[] = {
      {stored_section(Encoding::BITPACK, kNone, packed, 36), 10, 4, 7,
       "column 'c': bit-packed section declares 36 plain bytes but 10 values decode to 40"},
      {stored_section(Encoding::BITPACK, kNone, packed, 80), 10, 8, 7,
       "column 'c': bit-packed section declares 80 plain bytes but 10 values decode to 40"},
      {stored_section(Encoding::DELTA_BITPACK, kNone, garbage, 20), 10, 2, 7,
       "column 'c': delta section cannot decode to 2-byte items"},
      {stored_section(Encoding::DELTA_BITPACK, kNone, garbage, 0), 0, 0, 7,
       "column 'c': delta section cannot decode to 0-byte items"},
      {stored_section(Encoding::DELTA_BITPACK, kNone, garbage, 72), 10, 8, 7,
       "column 'c': delta section declares 72 plain bytes but 10 values of 8 bytes decode to 80"},
      // Refused before the temporary is allocated or the codec runs.
      {stored_section(Encoding::DELTA_BITPACK, kZstd, garbage, 72), 10, 8, 7,
       "column 'c': delta section declares 72 plain bytes but 10 values of 8 bytes decode to 80"},
      {stored_section(Encoding::BITPACK, kLz4, garbage, 40), 10, 4, 7,
       "column 'c': section declares 64 encoded bytes, more than its 40 plain bytes"},
      {stored_section(Encoding::PLAIN, kNone, garbage, 64), 0, 0, 0, nullptr},
      {stored_section(static_cast<Encoding>(3), kNone, garbage, 64), 0, 0, 9, "column 'c': unhandled encoding 3"},
      {stored_section(Encoding::PLAIN, 3, garbage, 64), 0, 0, 9, "column 'c': unhandled codec 3"},
      {stored_section(Encoding::BITPACK, 7, garbage, 64), 16, 4, 9, "column 'c': unhandled codec 7"},
  };
  for (const auto& c : cases) {
    // The destination is sized to the declared plain bytes and filled with 0xAA; a refusal must
    // leave every byte as it was.
    std::vector<uint8_t> destination(c.section.ref.plain, 0xAA);
    const Status st = decode_into(c.section.ref, "c", c.count, c.item_width, destination.data());
    EXPECT_EQ(st.code, c.code) << (c.message ? c.message : "success");
    // The one success case, 64 PLAIN bytes without a codec, checks only its code.
    if (c.message == nullptr) continue;
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(destination, std::vector<uint8_t>(c.section.ref.plain, 0xAA)) << c.message;
  }
}

TEST(DecodeInto, PlainSourceMustHoldThePlainBytes) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t destination[16];
  // The size is checked before any copy: 8 source bytes against a declared 16.
  const Status st = decode_encoded(Encoding::PLAIN, bytes, 8, 16, "c", 0, 0, destination);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "column 'c': PLAIN section holds 8 bytes but declares 16 plain bytes");
}

TEST(DecodeInto, CompressedPlainMustExpandToTheDeclaredSize) {
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 13);
  Stored s = stored_section(Encoding::PLAIN, kZstd, plain, 1000);
  std::vector<uint8_t> destination(1000);
  // PLAIN ignores count and item width apart from the shape check; 250 values of 4 bytes equal the
  // 1000 plain bytes.
  ASSERT_TRUE(decode_into(s.ref, "c", 250, 4, destination.data()).ok());
  EXPECT_EQ(destination, plain);

  // Declaring 999 bytes fails in the codec, whose destination is too small.
  s.ref.plain = s.ref.encoded = 999;
  // The frame still expands to 1000 bytes, one more than the 999-byte destination, and the message
  // must name 999.
  destination.assign(999, 0);
  const Status st = decode_into(s.ref, "c", 0, 0, destination.data());
  EXPECT_EQ(st.code, 7);
  EXPECT_NE(st.message.find("999"), std::string::npos) << st.message;
}

TEST(DecodeInto, EveryTruncatedStoredBodyFails) {
  for (const Shape& shape : shapes()) {
    for (const uint8_t codec : {kNone, kZstd, kLz4}) {
      const Stored full = stored_section(shape.encoding, codec, shape.encoded, shape.plain.size());
      // Prefixes near both ends cover the headers and the last body bytes.
      for (uint64_t n = 0; n < full.bytes.size(); n = n < 64 || n + 64 >= full.bytes.size() ? n + 1 : n + 97) {
        // Copied into a vector of exactly n bytes so that any read past the prefix is caught by
        // the sanitizer.
        const std::vector<uint8_t> prefix(full.bytes.begin(), full.bytes.begin() + static_cast<ptrdiff_t>(n));
        SectionRef ref = full.ref;
        ref.data = prefix.data();
        ref.stored = n;
        // Without a codec the encoded size shrinks with the prefix, and for PLAIN the full plain
        // size is kept, so the PLAIN size check must fail. With a codec, the declared sizes stay
        // whole and the codec must refuse the cut frame.
        if (codec == kNone) ref.encoded = n;
        if (codec == kNone && shape.encoding == Encoding::PLAIN) ref.plain = shape.plain.size();
        std::vector<uint8_t> destination(ref.plain);
        const Status st = decode_into(ref, "c", shape.count, shape.item_width, destination.data());
        EXPECT_FALSE(st.ok()) << label(shape, codec) << " stored " << n;
      }
    }
  }
}

TEST(DecodeInto, ByteFlipsNeverWritePastTheDestination) {
  for (const Shape& shape : shapes()) {
    for (const uint8_t codec : {kNone, kZstd, kLz4}) {
      const Stored full = stored_section(shape.encoding, codec, shape.encoded, shape.plain.size());
      // About 300 evenly spaced positions: the step is 1 + size / 300, and each flip XORs one
      // byte.
      for (size_t i = 0; i < full.bytes.size(); i += 1 + full.bytes.size() / 300) {
        std::vector<uint8_t> flipped = full.bytes;
        flipped[i] ^= 0x5A;
        SectionRef ref = full.ref;
        ref.data = flipped.data();
        // Exactly the declared plain size, so any overrun touches memory the sanitizer watches.
        std::vector<uint8_t> destination(ref.plain);
        // Any outcome is allowed; the sanitizer checks the bounds.
        (void)decode_into(ref, "c", shape.count, shape.item_width, destination.data());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// materialize

TEST(Materialize, PlainSectionsWithAndWithoutCodec) {
  std::vector<uint8_t> plain(20000);
  // Runs of 100 equal bytes, values 0 to 199, which compress well under both codecs.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 100);
  for (const uint8_t codec : {kNone, kZstd, kLz4}) {
    const Stored s = stored_section(Encoding::PLAIN, codec, plain, plain.size());
    // Prefilled so the test shows the output is replaced rather than appended to.
    std::vector<uint8_t> out = {9, 9, 9};
    ASSERT_TRUE(materialize(s.ref, "c", &out).ok()) << int{codec};
    EXPECT_EQ(out, plain) << int{codec};
  }
  const Stored empty = stored_section(Encoding::PLAIN, kNone, {}, 0);
  std::vector<uint8_t> out = {9, 9, 9};
  ASSERT_TRUE(materialize(empty.ref, "c", &out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(Materialize, RefusesBeforeSizingTheOutput) {
  std::vector<uint8_t> packed;
  const std::vector<uint32_t> codes(100, 1);
  // The declared sizes below are far beyond what these 100-byte payloads back; each must be
  // refused while out still holds {9, 9, 9}.
  ASSERT_TRUE(bitpack_encode_codes(codes.data(), 100, 2, &packed));
  const std::vector<uint8_t> hundred(100, 7);

  // BITPACK under materialize carries no value shape, so 0 values decode to 0 bytes against a
  // declared 2^40.
  Stored encoded_huge = stored_section(Encoding::BITPACK, kNone, packed, uint64_t{1} << 40);
  Stored lz4_huge = stored_section(Encoding::PLAIN, kLz4, hundred, 0x80000000u);
  Stored zstd_wrong = stored_section(Encoding::PLAIN, kZstd, hundred, uint64_t{1} << 40);
  Stored codec_unknown = stored_section(Encoding::PLAIN, 3, hundred, uint64_t{1} << 40);
  const struct {
    const SectionRef* ref;
    int32_t code;
    const char* message;
  } cases[] = {
      {&encoded_huge.ref, 7,
       "column 'c': bit-packed section declares 1099511627776 plain bytes but 0 values decode to 0"},
      {&lz4_huge.ref, 7, "lz4 section declares 14 stored / 2147483648 plain bytes, past the codec's 2GB block ceiling"},
      {&zstd_wrong.ref, 7, "zstd section's frame declares 100 plain bytes but the directory declares 1099511627776"},
      {&codec_unknown.ref, 9, "column 'c': unhandled codec 3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {9, 9, 9};
    const Status st = materialize(*c.ref, "c", &out);
    EXPECT_EQ(st.code, c.code) << c.message;
    // Only the LZ4 message carries a stored size that depends on the library.
    if (c.ref == &lz4_huge.ref) {
      // The stored size depends on the library; only its shape is fixed.
      EXPECT_NE(st.message.find("2147483648 plain bytes, past the codec's 2GB block ceiling"), std::string::npos)
          << st.message;
    } else {
      EXPECT_EQ(st.message, c.message);
    }
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 9})) << c.message;
  }
}

// ---------------------------------------------------------------------------
// Zone maps

std::vector<uint8_t> zone_map_bytes(uint32_t chunk_rows, uint32_t zones,
                                    const std::vector<std::pair<int64_t, int64_t>>& z) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.put_u32(chunk_rows);
  // The zone count is written as given, not as z.size(), so headers that disagree with their body
  // can be built.
  w.put_u32(zones);
  for (const auto& [lo, hi] : z) {
    w.put_i64(lo);
    w.put_i64(hi);
  }
  return out;
}

ChunkNode node_of(uint32_t length) {
  ChunkNode node;
  node.name = "z";
  // Only the name, used in messages, and the row count matter to parse_zone_map here.
  node.head.length = length;
  return node;
}

constexpr int64_t kMin64 = INT64_MIN;
constexpr int64_t kMax64 = INT64_MAX;

// Each case lists rows, map bytes and the expected message. For example, 250 rows at 100 per zone
// need ceil(250 / 100) = 3 zones in 8 + 16 * 3 = 56 bytes. With 0xFFFFFFFF rows at 0xFFFFFFFF per
// zone, a 32-bit ceil would wrap to 0, while the right count is 1. With 2 rows per zone, 2^31
// zones need 8 + 16 * 2^31 = 34359738376 bytes.
TEST(ZoneMap, ParseCases) {
  using Zones = std::vector<std::pair<int64_t, int64_t>>;
  const struct {
    const char* note;
    uint32_t length;
    std::vector<uint8_t> bytes;
    const char* message;  // null: success
  } cases[] = {
      {"0 rows: 0 zones in 8 bytes", 0, zone_map_bytes(8192, 0, {}), nullptr},
      {"250 rows at 100: 3 zones in 56 bytes", 250, zone_map_bytes(100, 3, Zones{{1, 9}, {7, 7}, {kMax64, kMin64}}),
       nullptr},
      {"one row per zone", 3, zone_map_bytes(1, 3, Zones{{-3, -3}, {0, 5}, {kMin64, kMax64}}), nullptr},
      {"count needs 64 bits: ceil(0xFFFFFFFF / 0xFFFFFFFF)", 0xFFFFFFFFu, zone_map_bytes(0xFFFFFFFFu, 1, Zones{{2, 3}}),
       nullptr},
      {"7 bytes", 250, std::vector<uint8_t>(7, 0), "column 'z': zone map is too small to hold its header"},
      {"zero rows per chunk", 250, zone_map_bytes(0, 3, Zones{{1, 1}, {1, 1}, {1, 1}}),
       "column 'z': zone map declares zero rows per chunk"},
      {"2 zones where 3 are needed", 250, zone_map_bytes(100, 2, Zones{{1, 1}, {1, 1}}),
       "column 'z': zone map declares 2 chunks but 250 rows at 100 rows per chunk require 3"},
      {"count checked before size", 250, zone_map_bytes(100, 4, Zones{{1, 1}}),
       "column 'z': zone map declares 4 chunks but 250 rows at 100 rows per chunk require 3"},
      {"32-bit rounding would require 0", 0xFFFFFFFFu, zone_map_bytes(0xFFFFFFFFu, 0, {}),
       "column 'z': zone map declares 0 chunks but 4294967295 rows at 4294967295 rows per chunk require 1"},
      {"2^31 zones in 24 bytes: sized in 64 bits, nothing allocated", 0xFFFFFFFFu,
       zone_map_bytes(2, 0x80000000u, Zones{{1, 1}}),
       "column 'z': zone map is 24 bytes but 2147483648 chunks require 34359738376"},
      {"one byte too many", 250,
       [] {
         auto b = zone_map_bytes(100, 3, Zones{{1, 1}, {1, 1}, {1, 1}});
         b.push_back(0);
         return b;
       }(),
       "column 'z': zone map is 57 bytes but 3 chunks require 56"},
      {"0 rows at 8192 with a zone", 0, zone_map_bytes(8192, 1, Zones{{1, 1}}),
       "column 'z': zone map declares 1 chunks but 0 rows at 8192 rows per chunk require 0"},
      {"inverted zone named by index", 250, zone_map_bytes(100, 3, Zones{{1, 1}, {5, 4}, {6, 2}}),
       "column 'z': zone map chunk 1 spans ordinals [5, 4], which is inverted without being the all-null sentinel"},
      {"sentinel halves do not make a sentinel", 250, zone_map_bytes(100, 3, Zones{{kMax64, 0}, {1, 1}, {1, 1}}),
       "column 'z': zone map chunk 0 spans ordinals [9223372036854775807, 0], which is inverted without being the "
       "all-null sentinel"},
  };
  for (const auto& c : cases) {
    for (const uint8_t codec : {kNone, kZstd}) {
      const Stored s = stored_section(Encoding::PLAIN, codec, c.bytes, c.bytes.size());
      ZoneMap out;
      // Prefilled so the test shows that parse_zone_map resets out before parsing.
      out.chunk_rows = 77;
      out.chunks = {{1, 2}};
      const Status st = parse_zone_map(s.ref, node_of(c.length), &out);
      if (c.message == nullptr) {
        ASSERT_TRUE(st.ok()) << c.note << " codec " << int{codec} << ": " << st.message;
        EXPECT_EQ(out.chunk_rows, load_u32(c.bytes.data())) << c.note;
        ASSERT_EQ(out.chunks.size(), load_u32(c.bytes.data() + 4)) << c.note;
        for (size_t i = 0; i < out.chunks.size(); ++i) {
          EXPECT_EQ(out.chunks[i].first, load_i64(c.bytes.data() + 8 + 16 * i)) << c.note;
          EXPECT_EQ(out.chunks[i].second, load_i64(c.bytes.data() + 16 + 16 * i)) << c.note;
        }
        continue;
      }
      EXPECT_EQ(st.code, 7) << c.note << " codec " << int{codec};
      // Under zstd the frame's declared size is first bounded by 8 + 16 * length. A map such as
      // the 24-byte one for 0 rows (at most 8) can therefore be refused with that bound's message
      // instead.
      if (codec == kZstd && st.message.find("rows allow at most") != std::string::npos) continue;
      EXPECT_EQ(st.message, c.message) << c.note << " codec " << int{codec};
    }
  }
}

TEST(ZoneMap, AbsentSectionLeavesAnEmptyMap) {
  ZoneMap out;
  out.chunk_rows = 5;
  out.chunks = {{1, 2}};
  // A default SectionRef is absent, so out is emptied without parsing.
  ASSERT_TRUE(parse_zone_map(SectionRef{}, node_of(100), &out).ok());
  EXPECT_EQ(out.chunk_rows, 0u);
  EXPECT_TRUE(out.chunks.empty());
}

TEST(ZoneMap, CompressedMapLargerThanTheRowsAllowIsRefusedBeforeDecoding) {
  // 10 rows allow at most 10 zones: 168 bytes. A frame declaring more is
  // refused without being expanded.
  const std::vector<uint8_t> big(8 + 16 * 11, 0);
  // 11 zones make 8 + 16 * 11 = 184 bytes, one zone past the 168 that 10 rows allow.
  const Stored s = stored_section(Encoding::PLAIN, kZstd, big, big.size());
  ZoneMap out;
  const Status st = parse_zone_map(s.ref, node_of(10), &out);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "column 'z': zone map is 184 bytes but 10 rows allow at most 168");
}

TEST(ZoneMap, ByteFlipsAreRefusedOrParsedWhole) {
  const std::vector<uint8_t> bytes = zone_map_bytes(100, 3, {{1, 9}, {7, 7}, {kMax64, kMin64}});
  for (const uint8_t codec : {kNone, kZstd}) {
    const Stored full = stored_section(Encoding::PLAIN, codec, bytes, bytes.size());
    for (size_t at = 0; at < full.bytes.size(); ++at) {
      // Four masks per byte reach the low bit, the sign bit of a little-endian top byte, and a
      // whole-byte flip.
      for (uint8_t flip : {0x01, 0x40, 0x80, 0xFF}) {
        std::vector<uint8_t> flipped = full.bytes;
        flipped[at] ^= flip;
        SectionRef ref = full.ref;
        ref.data = flipped.data();
        ZoneMap out;
        const Status st = parse_zone_map(ref, node_of(250), &out);
        ASSERT_TRUE(st.ok() || st.code == 7) << "codec " << int{codec} << " byte " << at << ": " << st.message;
        if (st.ok()) {
          // Whatever was accepted is a whole map for the chunk's 250 rows.
          ASSERT_NE(out.chunk_rows, 0u);
          // ceil(250 / chunk_rows) written as (chunk_rows + 249) / chunk_rows; at 100 rows per
          // zone that is 349 / 100 = 3.
          ASSERT_EQ(out.chunks.size(), (uint64_t{out.chunk_rows} + 249) / out.chunk_rows);
        }
      }
    }
  }
}

TEST(ZoneMap, EveryTruncationFails) {
  const std::vector<uint8_t> bytes = zone_map_bytes(100, 3, {{1, 9}, {7, 7}, {kMax64, kMin64}});
  // Every proper prefix, 0 to 55 bytes, must fail: below 8 bytes the header is missing, and
  // otherwise the size disagrees with 3 zones.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    const Stored s = stored_section(Encoding::PLAIN, kNone, prefix, n);
    ZoneMap out;
    EXPECT_EQ(parse_zone_map(s.ref, node_of(250), &out).code, 7) << n;
  }
}

}  // namespace
}  // namespace tovik::chunk

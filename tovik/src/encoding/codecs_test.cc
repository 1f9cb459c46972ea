#include "tovik/src/encoding/codecs.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tovik {
namespace {

const std::vector<uint8_t> kUntouchedOutput = {0xEE, 0xEE, 0xEE};

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Compressible: a small alphabet in runs.
std::vector<uint8_t> compressible(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) out.insert(out.end(), 1 + rng() % 40, static_cast<uint8_t>('a' + rng() % 4));
  out.resize(n);
  return out;
}

enum class Codec { kZstd, kLz4 };

bool encode(Codec c, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, int level = 3) {
  return c == Codec::kZstd ? zstd_encode(in.data(), in.size(), level, out) : lz4_encode(in.data(), in.size(), out);
}

Status decode(Codec c, const std::vector<uint8_t>& payload, uint64_t expected, void* dst) {
  return c == Codec::kZstd ? zstd_decode(payload.data(), payload.size(), expected, dst)
                           : lz4_decode(payload.data(), payload.size(), expected, dst);
}

const char* name(Codec c) { return c == Codec::kZstd ? "zstd" : "lz4"; }

TEST(Codecs, RoundTrips) {
  struct Input {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Input inputs[] = {
      {"zeros, 64 KiB", std::vector<uint8_t>(65536, 0)},
      {"runs, 10240 bytes", compressible(10240, 1)},
      {"runs, 1 MiB", compressible(1 << 20, 2)},
      {"runs, 100 bytes", compressible(100, 3)},
      {"text",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "column '" + std::to_string(i % 17) + "' holds sorted keys; ";
         return std::vector<uint8_t>(s.begin(), s.end());
       }()},
  };
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    for (int level : {1, 3, 19}) {
      if (c == Codec::kLz4 && level != 1) continue;
      for (const Input& in : inputs) {
        SCOPED_TRACE(std::string(name(c)) + " level " + std::to_string(level) + ": " + in.what);
        std::vector<uint8_t> packed = kUntouchedOutput;
        ASSERT_TRUE(encode(c, in.bytes, &packed, level));
        ASSERT_LT(packed.size(), in.bytes.size());
        // An exact-size destination: any write past it shows under ASan.
        std::vector<uint8_t> plain(in.bytes.size(), 0xAB);
        const Status s = decode(c, packed, plain.size(), plain.data());
        ASSERT_TRUE(s.ok()) << s.message;
        ASSERT_EQ(plain, in.bytes);
      }
    }
  }
}

// A limited encode gives the unlimited payload byte for byte whenever it fits
// the limit, and declines as soon as the limit is one byte short of it, also
// for inputs long enough that the cut comes many blocks before the end.
TEST(Codecs, LimitedEncodesMatchOrDecline) {
  const std::vector<uint8_t> inputs[] = {compressible(300000, 5), compressible(12000, 6), [] {
                                           // 48-byte pieces drawn from 64 random ones.
                                           const auto pieces = random_bytes(64 * 48, 7);
                                           const auto picks = random_bytes(4000, 8);
                                           std::vector<uint8_t> v;
                                           for (uint8_t k : picks) {
                                             const auto* at = pieces.data() + (k % 64) * 48;
                                             v.insert(v.end(), at, at + 48);
                                           }
                                           return v;
                                         }()};
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    for (const std::vector<uint8_t>& in : inputs) {
      SCOPED_TRACE(std::string(name(c)) + " input of " + std::to_string(in.size()));
      CompressBuffer full;
      ASSERT_TRUE(c == Codec::kZstd ? zstd_encode(in.data(), in.size(), 1, &full)
                                    : lz4_encode(in.data(), in.size(), &full));
      const std::vector<uint8_t> whole(full.data.get(), full.data.get() + full.size);
      const size_t n = whole.size();
      for (size_t limit : {n + 5000, n + 1, n, n - 1, n / 2, size_t{0}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        CompressBuffer cut;
        const bool made = c == Codec::kZstd ? zstd_encode_within(in.data(), in.size(), 1, limit, &cut)
                                            : lz4_encode_within(in.data(), in.size(), limit, &cut);
        ASSERT_EQ(made, limit >= n);
        if (made) {
          EXPECT_EQ(std::vector<uint8_t>(cut.data.get(), cut.data.get() + cut.size), whole);
        } else {
          EXPECT_EQ(cut.size, 0u);
        }
      }
    }
  }
}

TEST(Codecs, EncodersDecline) {
  const auto noise = random_bytes(100000, 4);
  const uint8_t byte = 7;
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    SCOPED_TRACE(name(c));
    // Incompressible input: false, out emptied.
    std::vector<uint8_t> out = kUntouchedOutput;
    EXPECT_FALSE(encode(c, noise, &out));
    EXPECT_TRUE(out.empty());
    // One byte cannot shrink.
    out = kUntouchedOutput;
    EXPECT_FALSE(encode(c, std::vector<uint8_t>{byte}, &out));
    EXPECT_TRUE(out.empty());
    // Nothing to compress: false, out untouched.
    out = kUntouchedOutput;
    EXPECT_FALSE(encode(c, {}, &out));
    EXPECT_EQ(out, kUntouchedOutput);
  }
  // Past LZ4's input ceiling nothing is read or compressed.
  std::vector<uint8_t> out = kUntouchedOutput;
  EXPECT_FALSE(lz4_encode(&byte, kLz4MaxInput + 1, &out));
  EXPECT_EQ(out, kUntouchedOutput);
}

// The compressed size the libraries themselves give, outside the encoders
// under test.
size_t library_size(Codec c, const std::vector<uint8_t>& in, int level) {
  if (c == Codec::kZstd) {
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
    return ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  }
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(),
                                                  static_cast<int>(in.size()), static_cast<int>(out.size())));
}

// Random bytes of length n, but for a run of zeros that is their one saving:
// each byte more of run compresses about a byte shorter, so some run length
// gives exactly `target` bytes. Empty when no seed tried has one.
std::vector<uint8_t> compressing_to(Codec c, int level, size_t n, size_t target) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::vector<uint8_t> in = random_bytes(n, seed);
    for (size_t zeros = 1; zeros <= 300; ++zeros) {
      in[100 + zeros - 1] = 0;
      if (library_size(c, in, level) == target) return in;
    }
  }
  return {};
}

// A payload exactly as long as its input saves nothing and is declined by
// every form of the encoders; one byte shorter is kept.
TEST(Codecs, PayloadAsLongAsItsInputIsDeclined) {
  constexpr size_t kLength = 2000;
  // zstd's fast levels store a block raw unless compressing it saves more
  // than a few dozen bytes; this level keeps any saving, so a payload of
  // every size near the input's exists.
  constexpr int kLevel = 19;
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    for (size_t target : {kLength, kLength - 1}) {
      SCOPED_TRACE(std::string(name(c)) + ", a payload of " + std::to_string(target) + " bytes");
      const bool kept = target < kLength;
      const std::vector<uint8_t> in = compressing_to(c, kLevel, kLength, target);
      ASSERT_EQ(in.size(), kLength) << "no input found that compresses to that size";
      std::vector<uint8_t> out = kUntouchedOutput;
      EXPECT_EQ(encode(c, in, &out, kLevel), kept);
      EXPECT_EQ(out.size(), kept ? target : 0);
      CompressBuffer whole;
      EXPECT_EQ(c == Codec::kZstd ? zstd_encode(in.data(), in.size(), kLevel, &whole)
                                  : lz4_encode(in.data(), in.size(), &whole),
                kept);
      EXPECT_EQ(whole.size, kept ? target : 0);
      // A limit the payload meets does not make it count as a saving.
      CompressBuffer within;
      EXPECT_EQ(c == Codec::kZstd ? zstd_encode_within(in.data(), in.size(), kLevel, kLength, &within)
                                  : lz4_encode_within(in.data(), in.size(), kLength, &within),
                kept);
      EXPECT_EQ(within.size, kept ? target : 0);
    }
  }
}

// ---- hand-made zstd frames -------------------------------------------------
// A frame of one raw block, built from the frame format itself rather than
// from the compressor, so that its header can say anything.

enum class SizeField { kNone, kOneByte, kEightBytes };

std::vector<uint8_t> raw_frame(SizeField field, uint64_t declared, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> f = {0x28, 0xB5, 0x2F, 0xFD};  // magic
  switch (field) {
    case SizeField::kNone:
      f.push_back(0x00);  // no single segment, no content size
      f.push_back(0x00);  // window descriptor: 1 KiB
      break;
    case SizeField::kOneByte:
      f.push_back(0x20);  // single segment, 1-byte content size
      f.push_back(static_cast<uint8_t>(declared));
      break;
    case SizeField::kEightBytes:
      f.push_back(0xE0);  // single segment, 8-byte content size
      for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(declared >> (8 * i)));
      break;
  }
  const uint32_t block = (static_cast<uint32_t>(content.size()) << 3) | 1;  // raw, last
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<uint8_t>(block >> (8 * i)));
  f.insert(f.end(), content.begin(), content.end());
  return f;
}

TEST(ZstdDecode, HandMadeFrames) {
  const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  std::vector<uint8_t> dst(5, 0);
  ASSERT_TRUE(zstd_decode(raw_frame(SizeField::kOneByte, 5, five).data(), 14, 5, dst.data()).ok());
  EXPECT_EQ(dst, five);

  // An empty frame is a whole section of zero bytes.
  const auto empty = raw_frame(SizeField::kOneByte, 0, {});
  EXPECT_TRUE(zstd_decode(empty.data(), empty.size(), 0, nullptr).ok());
  uint8_t scratch[ZSTD_COMPRESSBOUND(0)];
  const size_t n = ZSTD_compress(scratch, sizeof scratch, nullptr, 0, 1);
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_TRUE(zstd_decode(scratch, n, 0, nullptr).ok());
}

struct ZstdRefusal {
  const char* what;
  std::vector<uint8_t> payload;
  uint64_t expected;
  const char* message;  // exact, or a prefix when it ends in ": "
  bool from_header;     // refused from the frame header alone, before decoding
};

TEST(ZstdDecode, Refusals) {
  const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  const ZstdRefusal cases[] = {
      {"declares one byte fewer than the directory", raw_frame(SizeField::kOneByte, 5, five), 6,
       "zstd section's frame declares 5 plain bytes but the directory declares 6", true},
      {"declares one byte more than the directory", raw_frame(SizeField::kOneByte, 5, five), 4,
       "zstd section's frame declares 5 plain bytes but the directory declares 4", true},
      {"declares a terabyte", raw_frame(SizeField::kEightBytes, uint64_t{1} << 40, five), 5,
       "zstd section's frame declares 1099511627776 plain bytes but the directory declares 5", true},
      {"declares a terabyte, as the directory does", raw_frame(SizeField::kEightBytes, uint64_t{1} << 40, five),
       uint64_t{1} << 40, "zstd section declares 1099511627776 plain bytes, more than 21 stored bytes can expand to",
       true},
      {"declares no size", raw_frame(SizeField::kNone, 0, five), 5,
       "zstd section's frame does not declare its plain size but the directory declares 5", true},
      {"content shorter than declared", raw_frame(SizeField::kOneByte, 6, five), 6,
       "zstd section failed to decode: ", false},
      {"content longer than declared", raw_frame(SizeField::kOneByte, 4, five), 4,
       "zstd section failed to decode: ", false},
      {"not a frame", {'n', 'o', 't', ' ', 'z', 's', 't', 'd'}, 8, "zstd section failed to decode: ", true},
      {"empty payload", {}, 8, "zstd section decodes to 0 bytes but the directory declares 8", true},
  };
  for (const ZstdRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A small destination whatever the declared sizes: a refusal must come
    // before anything is sized or written from them.
    std::vector<uint8_t> dst(c.expected < 16 ? c.expected : 16, 0xAB);
    const std::vector<uint8_t> payload(c.payload.begin(), c.payload.end());
    const Status s = zstd_decode(payload.data(), payload.size(), c.expected, dst.data());
    EXPECT_EQ(s.code, 7);
    const std::string want = c.message;
    if (want.size() >= 2 && want.compare(want.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(s.message.rfind(want, 0), 0u) << s.message;
      EXPECT_GT(s.message.size(), want.size()) << "the library's error name follows";
    } else {
      EXPECT_EQ(s.message, want);
    }
    if (c.from_header) {
      EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xAB));
      const Status early = zstd_check_declared_size(payload.data(), payload.size(), c.expected);
      EXPECT_EQ(early.code, 7);
      EXPECT_EQ(early.message.substr(0, want.size()), want);
    } else {
      EXPECT_TRUE(zstd_check_declared_size(payload.data(), payload.size(), c.expected).ok());
    }
  }
}

// ---- LZ4 -------------------------------------------------------------------

TEST(Lz4Decode, Refusals) {
  std::vector<uint8_t> packed;
  const auto plain = compressible(1000, 5);
  ASSERT_TRUE(lz4_encode(plain.data(), plain.size(), &packed));
  std::vector<uint8_t> dst(1001, 0xAB);

  // Sizes past the ceiling are refused before the library runs, so the
  // destination is never touched whatever it holds.
  const std::string stored = std::to_string(packed.size());
  const std::string ceiling = " plain bytes, past the codec's 2GB block ceiling";
  struct Sizes {
    uint64_t stored, expected;
    std::string message;
  };
  const Sizes ceilings[] = {
      {packed.size(), 0x80000000ull, "lz4 section declares " + stored + " stored / 2147483648" + ceiling},
      {0x80000000ull, 1000, "lz4 section declares 2147483648 stored / 1000" + ceiling},
      {0x80000000ull, 0, "lz4 section declares 2147483648 stored / 0" + ceiling},
      {packed.size(), 0, "lz4 section declares zero plain bytes"},
  };
  for (const Sizes& c : ceilings) {
    const Status s = lz4_decode(packed.data(), c.stored, c.expected, dst.data());
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(lz4_check_declared_sizes(c.stored, c.expected).message, c.message);
    EXPECT_EQ(dst, std::vector<uint8_t>(1001, 0xAB));
  }
  EXPECT_TRUE(lz4_check_declared_sizes(kLz4MaxBlock, kLz4MaxBlock).ok());

  // No LZ4 byte stands for more than 255 plain bytes: a size the payload
  // cannot fill is refused before anything is sized from it.
  EXPECT_TRUE(lz4_check_declared_sizes(3, 765).ok());
  const Status dense = lz4_decode(packed.data(), 3, 766, dst.data());
  EXPECT_EQ(dense.code, 7);
  EXPECT_EQ(dense.message, "lz4 section declares 766 plain bytes, more than 3 stored bytes can expand to");
  EXPECT_EQ(lz4_check_declared_sizes(3, 766).message, dense.message);
  EXPECT_EQ(dst, std::vector<uint8_t>(1001, 0xAB));

  // Expands to fewer bytes than declared.
  Status s = lz4_decode(packed.data(), packed.size(), 1001, dst.data());
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "lz4 section decodes to 1000 bytes but the directory declares 1001");
  // Would expand past the destination: the library stops and reports.
  dst.assign(999, 0);
  s = lz4_decode(packed.data(), packed.size(), 999, dst.data());
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message.rfind("lz4 section failed to decode (error -", 0), 0u) << s.message;
}

// ---- truncation --------------------------------------------------------------

TEST(Codecs, EveryTruncatedPayloadIsRefused) {
  const auto plain = compressible(3000, 6);
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    SCOPED_TRACE(name(c));
    std::vector<uint8_t> packed;
    ASSERT_TRUE(encode(c, plain, &packed));
    std::vector<uint8_t> dst(plain.size());
    for (size_t k = 0; k < packed.size(); ++k) {
      const std::vector<uint8_t> prefix(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(k));
      const Status s = decode(c, prefix, plain.size(), dst.data());
      ASSERT_EQ(s.code, 7) << "prefix " << k;
      if (c == Codec::kLz4 && k > 0) {
        ASSERT_TRUE(s.message.rfind("lz4 section failed to decode (error -", 0) == 0 ||
                    s.message.rfind("lz4 section decodes to ", 0) == 0 ||
                    s.message.rfind("lz4 section declares 3000 plain bytes, more than ", 0) == 0)
            << s.message;
      }
    }
  }
}

// The densest payloads the libraries write (long runs of one byte) still
// pass the expansion bounds: the bounds refuse only what no payload can fill.
TEST(Codecs, DensestPayloadsPassTheExpansionBounds) {
  const std::vector<uint8_t> zeros(size_t{8} << 20, 0);
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    for (int level : {1, 3}) {
      SCOPED_TRACE(std::string(name(c)) + " level " + std::to_string(level));
      std::vector<uint8_t> packed;
      ASSERT_TRUE(encode(c, zeros, &packed, level));
      const Status check = c == Codec::kZstd ? zstd_check_declared_size(packed.data(), packed.size(), zeros.size())
                                             : lz4_check_declared_sizes(packed.size(), zeros.size());
      ASSERT_TRUE(check.ok()) << check.message;
      std::vector<uint8_t> plain(zeros.size(), 1);
      const Status s = decode(c, packed, plain.size(), plain.data());
      ASSERT_TRUE(s.ok()) << s.message;
      ASSERT_EQ(plain, zeros);
    }
  }
}

TEST(Codecs, ByteFlipsNeverWritePastTheDestination) {
  const auto plain = compressible(2000, 7);
  for (Codec c : {Codec::kZstd, Codec::kLz4}) {
    SCOPED_TRACE(name(c));
    std::vector<uint8_t> packed;
    ASSERT_TRUE(encode(c, plain, &packed));
    for (size_t at = 0; at < packed.size(); ++at) {
      for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
        std::vector<uint8_t> bytes = packed;
        bytes[at] ^= flip;
        // An exact-size destination: the sanitizer build catches any write
        // past it. A flip may still decode (a literal byte) or be refused.
        std::vector<uint8_t> dst(plain.size());
        const Status s = decode(c, bytes, plain.size(), dst.data());
        ASSERT_TRUE(s.ok() || s.code == 7) << "byte " << at << ": " << s.message;
      }
    }
  }
}

}  // namespace
}  // namespace tovik

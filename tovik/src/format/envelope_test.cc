/*
 * Tests the envelope check, the tail-only check, the version probe, the migration advice and the
 * head and tail codecs against objects built byte by byte, without the encoders under test.
 * make_file builds a well-formed object, and reseal recomputes its footer checksum with the hash
 * library directly. The failure tables then change a few fields and expect exactly one code and
 * message each. run_check drives check_envelope and check_envelope_copy_footer on an exact-size
 * heap copy and requires them to agree. Sentinel outputs show that nothing is stored on refusal,
 * and where several fields are wrong the expected code fixes which check runs first.
 */
#include "tovik/src/format/envelope.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovik/src/encoding/checksum.h"

namespace tovik {
namespace {

const std::string kEmDash = "\xE2\x80\x94";

// Versions 0 and 1 are below kMinReadVersion 2, and the step counts follow migration_steps: 3 - 0
// = 3 and 3 - 1 = 2.
const std::string kAdviceV0 =
    "file is v0 but this build reads v2..v3. Migrate it forward one version at a time using the retained tovik "
    "binaries: run the binary that writes v1 first, then each version up to v3 (3 migration steps in total). No "
    "single binary can do this in one hop.";
const std::string kAdviceV1 =
    "file is v1 but this build reads v2..v3. Migrate it forward one version at a time using the retained tovik "
    "binaries: run the binary that writes v2 first, then each version up to v3 (2 migration steps in total). No "
    "single binary can do this in one hop.";
// Versions inside the read range get the short form with no step count.
const std::string kAdviceV2 = "file is v2; this build reads v2..v3 " + kEmDash + " no migration needed";
const std::string kAdviceV3 = "file is v3; this build reads v2..v3 " + kEmDash + " no migration needed";
// Versions above kMaxReadVersion get the newer-file text instead of steps.
const std::string kAdviceV4 =
    "file is v4 but this build writes v3 and reads v2..v3. The file is NEWER than this build " + kEmDash +
    " upgrade tovik; no retained older binary can read it.";

// Little-endian writers: byte at + i takes bits 8*i and up, so put_u16(f, 4, 3) stores 3 then 0.
void put_u16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets of the tail's fields within the object.
size_t tail_at(const std::vector<uint8_t>& f) { return f.size() - 24; }
size_t tail_version(const std::vector<uint8_t>& f) { return tail_at(f) + 12; }
size_t tail_endianness(const std::vector<uint8_t>& f) { return tail_at(f) + 14; }
size_t tail_algorithm(const std::vector<uint8_t>& f) { return tail_at(f) + 15; }
size_t tail_reserved(const std::vector<uint8_t>& f) { return tail_at(f) + 16; }
size_t tail_magic(const std::vector<uint8_t>& f) { return tail_at(f) + 20; }

// The footer checksum a writer records, computed with the hash library
// directly rather than through the wrapper under test.
void reseal(std::vector<uint8_t>& f) {
  // The length is read back from the tail's first four bytes, so callers must write footer_length
  // before resealing.
  const size_t t = tail_at(f);
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t{f[t + i]} << (8 * i);
  // Hashes [t - length, t), the bytes right before the tail, and stores the sum at tail offset 4.
  // Any later change to those bytes or to the length needs another reseal, or the check refuses
  // with code 6.
  put_u64(f, t + 4, XXH3_64bits(f.data() + t - length, length));
}

// A well-formed object of `size` bytes: head, zero fill, a patterned footer of
// `footer_length` bytes ending right before the tail, and the tail. Written
// byte by byte, independently of the record encoders.
std::vector<uint8_t> make_file(size_t size, uint32_t footer_length, uint16_t version = 3) {
  // Zero fill leaves head bytes 6..15 and the tail's endianness, algorithm and reserved fields at
  // 0, the only values the check accepts.
  std::vector<uint8_t> f(size, 0);
  std::memcpy(f.data(), "TOVI", 4);
  put_u16(f, 4, version);
  // For size 200 and footer_length 50 the footer starts at 200 - 24 - 50 = 126. Callers here only
  // pass sizes of at least 104, with footer_length no larger than size - 40.
  const size_t footer_at = size - 24 - footer_length;
  // Bytes vary by position, so run_check's footer comparison would notice a copy taken from the
  // wrong offset.
  for (size_t i = 0; i < footer_length; ++i) f[footer_at + i] = static_cast<uint8_t>(i * 37 + 11);
  put_u32(f, tail_at(f), footer_length);
  put_u16(f, tail_version(f), version);
  std::memcpy(f.data() + tail_magic(f), "TOVI", 4);
  // Sealed last, once both the footer bytes and the length are in place.
  reseal(f);
  return f;
}

// Sentinels preloaded into every output. A field found unchanged after a call shows that the call
// stored nothing.
constexpr uint16_t kNoVersion = 0xBEEF;
constexpr uint64_t kNoOffset = 0xDEADBEEFull;
constexpr uint32_t kNoLength = 0xFEEDu;

struct EnvelopeOutputs {
  uint16_t version = kNoVersion;
  uint64_t offset = kNoOffset;
  uint32_t length = kNoLength;
};

Status run_check(const std::vector<uint8_t>& f, EnvelopeOutputs* out) {
  // An exact-size heap copy, so that a read past the object is caught by the
  // address sanitizer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[f.size() ? f.size() : 1]);
  if (!f.empty()) std::memcpy(copy.get(), f.data(), f.size());
  const Status s = check_envelope(copy.get(), f.size(), &out->version, &out->offset, &out->length);

  // The readers' form runs the same checks and hands back the verified
  // footer bytes.
  uint16_t version = kNoVersion;
  uint64_t offset = kNoOffset;
  // Preloaded with one byte, so a refusal that cleared or resized the vector would be seen.
  std::vector<uint8_t> footer = {0xAB};
  const Status copied = check_envelope_copy_footer(copy.get(), f.size(), &version, &offset, &footer);
  // Both forms run the same checks, so they must refuse with the same code and the same text.
  EXPECT_EQ(copied.code, s.code);
  EXPECT_EQ(copied.message, s.message);
  if (s.ok()) {
    EXPECT_EQ(version, out->version);
    EXPECT_EQ(offset, out->offset);
    // The returned copy must equal the object's bytes at [offset, offset + length), as
    // check_envelope reported them.
    EXPECT_EQ(footer, std::vector<uint8_t>(f.begin() + out->offset, f.begin() + out->offset + out->length));
  } else {
    EXPECT_EQ(footer, std::vector<uint8_t>{0xAB}) << "a refusal leaves the footer output as it was";
  }
  return s;
}

// One refusal case. Sizes of 104 or more start from make_file, and mutate then changes a few bytes
// before the check runs.
struct FailureCase {
  const char* name;
  size_t size;
  uint32_t footer_length;
  void (*mutate)(std::vector<uint8_t>&);
  int32_t code;
  std::string message;
};

TEST(CheckEnvelope, EachCheckReportsItsCodeAndMessage) {
  const std::string reserved_tail = " " + kEmDash +
                                    " either the file is corrupt or it was written by a version this build has "
                                    "misidentified";
  // Several cases break two fields at once. The expected code then names the check that must come
  // first: head magic, head reserved, agreement, tail magic, version, endianness, algorithm, tail
  // reserved, room.
  const FailureCase cases[] = {
      {"one byte below the smallest file", 103, 0, [](std::vector<uint8_t>&) {}, 2,
       "object is 103 bytes; the smallest well-formed .tovik file is 104"},
      {"empty object", 0, 0, [](std::vector<uint8_t>&) {}, 2,
       "object is 0 bytes; the smallest well-formed .tovik file is 104"},
      {"head magic wrong, tail magic wrong too", 200, 50,
       [](std::vector<uint8_t>& f) {
         // Both magics are broken. The head is examined first, so its mismatch is what is
         // reported.
         f[0] = 'X';
         f[tail_magic(f)] = 'X';
       },
       1, "not a .tovik file (head magic mismatch)"},
      {"head reserved bytes set", 200, 50, [](std::vector<uint8_t>& f) { put_u64(f, 8, 0x0102030405060708ull); }, 7,
       "head reserved bytes are 72623859790382856, not 0" + reserved_tail},
      {"head reserved, top byte only", 200, 50, [](std::vector<uint8_t>& f) { f[15] = 0x80; }, 7,
       "head reserved bytes are 9223372036854775808, not 0" + reserved_tail},
      {"head v3, tail v2", 200, 50, [](std::vector<uint8_t>& f) { put_u16(f, tail_version(f), 2); }, 7,
       "head and tail disagree (version 3/2, endianness 0/0, checksum 0/0) " + kEmDash +
           " the file is inconsistent with itself"},
      {"disagreement is found before the tail magic", 200, 50,
       [](std::vector<uint8_t>& f) {
         // Head endianness 1 and algorithm 2 against the tail's 0 and 0, plus a broken tail magic.
         // Agreement is checked first, and its message lists all three pairs.
         f[6] = 1;
         f[7] = 2;
         f[tail_magic(f) + 3] = 'J';
       },
       7,
       "head and tail disagree (version 3/3, endianness 1/0, checksum 2/0) " + kEmDash +
           " the file is inconsistent with itself"},
      {"tail magic wrong, head and tail agree", 200, 50, [](std::vector<uint8_t>& f) { f[tail_magic(f) + 3] = 'J'; }, 1,
       "not a .tovik file (tail magic mismatch)"},
      {"both say version 4", 200, 50,
       [](std::vector<uint8_t>& f) {
         // Head and tail are changed together so they agree and the version check itself is
         // reached. No reseal is needed, since the checksum covers only the footer, which is
         // untouched.
         put_u16(f, 4, 4);
         put_u16(f, tail_version(f), 4);
       },
       3, kAdviceV4},
      {"both say version 1", 200, 50,
       [](std::vector<uint8_t>& f) {
         put_u16(f, 4, 1);
         put_u16(f, tail_version(f), 1);
       },
       3, kAdviceV1},
      {"both say version 0", 200, 50,
       [](std::vector<uint8_t>& f) {
         put_u16(f, 4, 0);
         put_u16(f, tail_version(f), 0);
       },
       3, kAdviceV0},
      {"version is checked before endianness", 200, 50,
       [](std::vector<uint8_t>& f) {
         // Version 9 and endianness 1 are both unsupported. The version is refused first.
         put_u16(f, 4, 9);
         put_u16(f, tail_version(f), 9);
         f[6] = f[tail_endianness(f)] = 1;
       },
       3,
       "file is v9 but this build writes v3 and reads v2..v3. The file is NEWER than this build " + kEmDash +
           " upgrade tovik; no retained older binary can read it."},
      {"endianness 1 with a wrong algorithm too", 200, 50,
       [](std::vector<uint8_t>& f) {
         // Endianness 1 and algorithm 1 are both wrong. Endianness is reported first.
         f[6] = f[tail_endianness(f)] = 1;
         f[7] = f[tail_algorithm(f)] = 1;
       },
       4,
       "file declares endianness 1; this build reads only little-endian (0). The format copies buffers verbatim, so "
       "byte-swapping is not a correct recovery."},
      {"checksum algorithm 1", 200, 50, [](std::vector<uint8_t>& f) { f[7] = f[tail_algorithm(f)] = 1; }, 5,
       "file uses checksum algorithm 1; this build implements only 0 (XXH3-64), so its integrity cannot be "
       "verified"},
      {"tail reserved bytes set", 200, 50, [](std::vector<uint8_t>& f) { put_u32(f, tail_reserved(f), 0xFFFFFFFFu); },
       7, "tail reserved bytes are 4294967295, not 0" + reserved_tail},
      {"footer one byte longer than the room", 200, 160, [](std::vector<uint8_t>& f) { put_u32(f, tail_at(f), 161); },
       2, "footer claims 161 bytes but only 160 are available between the head and the tail"},
      {"footer length at the 32-bit limit", 104, 0,
       [](std::vector<uint8_t>& f) { put_u32(f, tail_at(f), 0xFFFFFFFFu); }, 2,
       "footer claims 4294967295 bytes but only 64 are available between the head and the tail"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Below 104 bytes only the size check is reached, so those objects are plain zeros and
    // make_file is not called.
    std::vector<uint8_t> f = c.size >= 104 ? make_file(c.size, c.footer_length) : std::vector<uint8_t>(c.size, 0);
    c.mutate(f);
    EnvelopeOutputs out;
    Status s = run_check(f, &out);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    // Nothing is stored on failure.
    EXPECT_EQ(out.version, kNoVersion);
    EXPECT_EQ(out.offset, kNoOffset);
    EXPECT_EQ(out.length, kNoLength);
  }
}

// A null buffer is refused with code 7 even though the size is large enough, and no output is
// written.
TEST(CheckEnvelope, NullFileBuffer) {
  EnvelopeOutputs out;
  Status s = check_envelope(nullptr, 1000, &out.version, &out.offset, &out.length);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "file buffer is null");
  EXPECT_EQ(out.version, kNoVersion);
}

TEST(CheckEnvelope, WellFormedObjectsPass) {
  struct Case {
    size_t size;
    uint32_t footer_length;
    uint16_t version;
    uint64_t offset;
  } cases[] = {
      {104, 0, 3, 80},    // the smallest object, empty footer
      {104, 64, 3, 16},   // footer fills the whole room, starting right after the head
      {200, 160, 3, 16},  // footer_length equal to size - 40
      {200, 10, 2, 166},  // version 2, zero fill before the footer
      {5000, 1000, 3, 3976},
  };
  // Each expected offset is size - 24 - footer_length. For example, 5000 - 24 - 1000 = 3976 and
  // 104 - 24 - 0 = 80.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.footer_length);
    EnvelopeOutputs out;
    Status s = run_check(make_file(c.size, c.footer_length, c.version), &out);
    ASSERT_TRUE(s.ok()) << s.message;
    // Success carries an empty message.
    EXPECT_TRUE(s.message.empty());
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.offset, c.offset);
    EXPECT_EQ(out.length, c.footer_length);
  }
}

TEST(CheckEnvelope, FlippedFooterByteReportsBothChecksums) {
  // The footer starts at 300 - 24 - 120 = 156, so byte 156 + 57 = 213 lies inside it.
  std::vector<uint8_t> f = make_file(300, 120);
  const uint64_t recorded = XXH3_64bits(f.data() + 156, 120);
  // Only a footer byte changes, so every earlier check passes and the checksum comparison is what
  // refuses.
  f[156 + 57] ^= 0x10;
  const uint64_t computed = XXH3_64bits(f.data() + 156, 120);
  ASSERT_NE(recorded, computed);
  EnvelopeOutputs out;
  Status s = run_check(f, &out);
  EXPECT_EQ(s.code, 6);
  // The message quotes both sums in decimal, the recorded one first.
  EXPECT_EQ(s.message, "footer checksum mismatch: recorded " + std::to_string(recorded) + ", computed " +
                           std::to_string(computed) + " " + kEmDash +
                           " the directory is corrupt and every offset in it is suspect");
  EXPECT_EQ(out.offset, kNoOffset);
}

// With the footer filling the whole room every byte of the object is covered
// by some check, so any single flipped bit must be refused.
TEST(CheckEnvelope, EveryFlippedBitIsRefused) {
  // A 120-byte footer in 160 bytes starts at 160 - 24 - 120 = 16, right after the head, so no
  // zero-fill byte lies outside the checksum.
  const std::vector<uint8_t> good = make_file(160, 120);
  EnvelopeOutputs out;
  ASSERT_TRUE(run_check(good, &out).ok());
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy per flip, so exactly one bit differs from the good object.
      std::vector<uint8_t> f = good;
      f[i] ^= static_cast<uint8_t>(1u << bit);
      EnvelopeOutputs bad;
      Status s = run_check(f, &bad);
      EXPECT_FALSE(s.ok()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(bad.offset, kNoOffset);
    }
  }
}

// Every prefix of a valid file is refused without reading past its end.
TEST(CheckEnvelope, EveryTruncationIsRefused) {
  const std::vector<uint8_t> good = make_file(180, 100);
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> f(good.begin(), good.begin() + n);
    EnvelopeOutputs out;
    Status s = run_check(f, &out);
    EXPECT_FALSE(s.ok()) << n;
    // From 104 bytes up, the tail is read from bytes that belonged elsewhere, so only a refusal is
    // required and no particular code.
    if (n < 104) {
      EXPECT_EQ(s.code, 2) << n;
    }
  }
}

TEST(CheckTail, LocatesTheFooterFromTheTailAlone) {
  const std::vector<uint8_t> f = make_file(1000, 200);
  // Only these 24 bytes are passed; the object size is given separately.
  const uint8_t* tail = f.data() + tail_at(f);
  uint64_t offset = kNoOffset;
  ASSERT_TRUE(check_tail(tail, 1000, &offset).ok());
  // 1000 - 24 - 200 = 776.
  EXPECT_EQ(offset, 776u);
  // The tail alone does not see the object's bytes: a larger object moves the
  // footer with its end.
  ASSERT_TRUE(check_tail(tail, 1u << 20, &offset).ok());
  // 2^20 - 24 - 200, since the footer is placed by the given size and not by the vector.
  EXPECT_EQ(offset, (1u << 20) - 224u);
}

TEST(CheckTail, RoomBoundaryAndTailOnlyChecks) {
  struct Case {
    const char* name;
    uint32_t footer_length;
    uint64_t object_size;
    int32_t code;
    uint64_t offset;
  } cases[] = {
      {"footer fills the room", 960, 1000, 0, 16},
      {"one byte more than the room", 961, 1000, 2, kNoOffset},
      {"empty footer", 0, 104, 0, 80},
      {"huge object", 0xFFFFFFFFu, 0x1'0000'0000ull + 40, 0, 17},
      {"object smaller than a file", 0, 40, 2, kNoOffset},
  };
  // "huge object" shows the room is computed in 64 bits: (2^32 + 40) - 24 - (2^32 - 1) = 17.
  // "footer fills the room" gives 1000 - 24 - 960 = 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = make_file(200, 0);
    // Only footer_length is rewritten. The object_size passed, not the 200-byte vector, sets the
    // room.
    put_u32(f, tail_at(f), c.footer_length);
    uint64_t offset = kNoOffset;
    Status s = check_tail(f.data() + tail_at(f), c.object_size, &offset);
    EXPECT_EQ(s.code, c.code) << s.message;
    // Refused cases leave the offset at the sentinel.
    EXPECT_EQ(offset, c.offset);
  }
  std::vector<uint8_t> f = make_file(200, 0);
  uint64_t offset = kNoOffset;
  put_u32(f, tail_at(f), 961);
  EXPECT_EQ(check_tail(f.data() + tail_at(f), 1000, &offset).message,
            "footer claims 961 bytes but only 960 are available between the head and the tail");
  // Version 4 in the tail alone: check_tail applies the version check too and returns the
  // newer-file advice with code 3.
  put_u16(f, tail_version(f), 4);
  Status s = check_tail(f.data() + tail_at(f), 1000, &offset);
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.message, kAdviceV4);
}

TEST(ProbeVersion, ReadsOnlyTheFirstEightBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool null_head;
    size_t len;
    int32_t code;
    std::string message;
    uint16_t version;
  } cases[] = {
      {"seven bytes",
       {'T', 'O', 'V', 'I', 3, 0, 0},
       false,
       7,
       2,
       "probe_version: need at least 8 bytes, got 7",
       kNoVersion},
      {"empty", {}, false, 0, 2, "probe_version: need at least 8 bytes, got 0", kNoVersion},
      {"null head", {}, true, 100, 2, "probe_version: need at least 8 bytes, got 100", kNoVersion},
      {"wrong magic",
       {'T', 'O', 'V', 'X', 3, 0, 0, 0},
       false,
       8,
       1,
       "probe_version: not a .tovik file (magic mismatch)",
       kNoVersion},
      {"version 9 is not range-checked", {'T', 'O', 'V', 'I', 9, 0, 7, 7}, false, 8, 0, "", 9},
      {"version 2", {'T', 'O', 'V', 'I', 2, 0, 0, 0}, false, 8, 0, "", 2},
      {"both version bytes", {'T', 'O', 'V', 'I', 0x34, 0x12, 0, 0}, false, 8, 0, "", 0x1234},
  };
  // The cases show that a null head with length 100 reports the length error with code 2, and that
  // a version of 9 passes unchecked, as do bytes 6 and 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact-size heap copy: the probe must not touch byte 8 or beyond.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.head.size() ? c.head.size() : 1]);
    if (!c.head.empty()) std::memcpy(copy.get(), c.head.data(), c.head.size());
    uint16_t version = kNoVersion;
    Status s = probe_version(c.null_head ? nullptr : copy.get(), c.len, &version);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    // On every refusal the version stays at the sentinel.
    EXPECT_EQ(version, c.version);
  }
  const uint8_t head[8] = {'T', 'O', 'V', 'I', 3, 0, 0, 0};
  // A null output pointer is refused with code 7.
  Status s = probe_version(head, 8, nullptr);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "probe_version: out_version is null");
}

TEST(MigrationAdvice, TextPerVersion) {
  struct Case {
    uint16_t version;
    const std::string& text;
  } cases[] = {{0, kAdviceV0}, {1, kAdviceV1}, {2, kAdviceV2}, {3, kAdviceV3}, {4, kAdviceV4}};
  for (const Case& c : cases) {
    // Large enough that none of the texts here is cut.
    char buf[448];
    migration_advice(c.version, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.text) << c.version;
  }
  char buf[448];
  // 65535, the largest u16, still formats in full as the newer-file text.
  migration_advice(65535, buf, sizeof buf);
  EXPECT_EQ(std::string(buf),
            "file is v65535 but this build writes v3 and reads v2..v3. The file is NEWER than this "
            "build " +
                kEmDash + " upgrade tovik; no retained older binary can read it.");
}

TEST(MigrationAdvice, CutToTheBuffer) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // Size 10 keeps 9 characters plus the terminator at buf[9], so buf[10] stays '#'.
  migration_advice(4, buf, 10);
  EXPECT_EQ(std::string(buf), kAdviceV4.substr(0, 9));
  EXPECT_EQ(buf[10], '#');  // nothing written past the given size

  std::memset(buf, '#', sizeof buf);
  // Size 0 writes nothing, not even a terminator.
  migration_advice(4, buf, 0);
  EXPECT_EQ(buf[0], '#');
  migration_advice(4, nullptr, 10);  // no effect, no crash
}

TEST(UnsupportedVersion, CarriesTheAdvice) {
  Status s = unsupported_version_status(4);
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.message, kAdviceV4);
}

TEST(SupportedVersions, OneTextForTheProcess) {
  const char* a = supported_versions_string();
  EXPECT_STREQ(a, "tovik format: writes v3, reads v2..v3");
  // The same pointer comes back on each call: one string serves the whole process.
  EXPECT_EQ(supported_versions_string(), a);
}

TEST(Checksum, IsUnseededXxh3) {
  // The published XXH3-64 of the empty input (default secret, no seed).
  EXPECT_EQ(checksum_xxh3_64(nullptr, 0), 0x2D06800538D394C2ull);
  // Every length class of the hash: short, medium and long inputs, and long
  // ones ending inside, on and past the edge of its 1 KiB blocks, against
  // the system library's build of the same hash.
  std::vector<uint8_t> bytes(70001);
  // 131 is odd, so i * 131 + 7 runs through all 256 byte values in every 256 positions.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n : {1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1000, 1024, 1025, 2048, 70001}) {
    EXPECT_EQ(checksum_xxh3_64(bytes.data(), n), XXH3_64bits_withSeed(bytes.data(), n, 0)) << n;
  }
}

TEST(FileRecords, EncodeMatchesTheLayoutAndDecodesBack) {
  FileHead head;
  std::memcpy(head.magic, "TOVI", 4);
  // Each field gets distinct bytes, so the expected encoding reads as a position map: version
  // 0x0203 is stored as 3, 2.
  head.version = 0x0203;
  head.endianness = 4;
  head.checksum_algorithm = 5;
  head.reserved = 0x0F0E0D0C0B0A0908ull;
  uint8_t h[16];
  encode_file_head(head, h);
  const uint8_t want_head[16] = {'T', 'O', 'V', 'I', 3, 2, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(0, std::memcmp(h, want_head, 16));
  FileHead back = decode_file_head(want_head);
  EXPECT_EQ(0, std::memcmp(back.magic, "TOVI", 4));
  EXPECT_EQ(back.version, 0x0203);
  EXPECT_EQ(back.endianness, 4);
  EXPECT_EQ(back.checksum_algorithm, 5);
  EXPECT_EQ(back.reserved, 0x0F0E0D0C0B0A0908ull);

  FileTail tail;
  // Tail values are chosen so the encoded bytes are just 0 through 19 followed by the magic, which
  // also shows the 8-byte checksum landing unaligned at offset 4.
  tail.footer_length = 0x03020100;
  tail.footer_checksum = 0x0B0A090807060504ull;
  tail.version = 0x0D0C;
  tail.endianness = 14;
  tail.checksum_algorithm = 15;
  tail.reserved = 0x13121110;
  std::memcpy(tail.magic, "TOVI", 4);
  uint8_t t[24];
  encode_file_tail(tail, t);
  const uint8_t want_tail[24] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,
                                 12, 13, 14, 15, 16, 17, 18, 19, 'T', 'O', 'V', 'I'};
  EXPECT_EQ(0, std::memcmp(t, want_tail, 24));
  FileTail tback = decode_file_tail(want_tail);
  EXPECT_EQ(tback.footer_length, 0x03020100u);
  EXPECT_EQ(tback.footer_checksum, 0x0B0A090807060504ull);
  EXPECT_EQ(tback.version, 0x0D0C);
  EXPECT_EQ(tback.endianness, 14);
  EXPECT_EQ(tback.checksum_algorithm, 15);
  EXPECT_EQ(tback.reserved, 0x13121110u);
  EXPECT_EQ(0, std::memcmp(tback.magic, "TOVI", 4));
}

}  // namespace
}  // namespace tovik

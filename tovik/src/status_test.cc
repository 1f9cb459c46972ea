/*
 * Tests the status builders: success as code 0 with an empty message, the code-name table, the
 * bytewise cut of each formatted builder at its buffer size, malformed_status keeping long
 * literals whole, and the exact text and length limit of the I/O messages.
 */
#include "tovik/src/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tovik {
namespace {

// Three bytes, used to show that a cut can split a multi-byte character.
const std::string kEmDash = "\xE2\x80\x94";

TEST(Status, SuccessIsCodeZeroAndNoMessage) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.code, 0);
  EXPECT_TRUE(s.message.empty());
  Status failed(StatusCode::Truncated, "short");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.message, "short");
}

TEST(Status, CodeNames) {
  const char* const names[] = {"NotTovik",        "Truncated",          "UnsupportedVersion",
                               "WrongEndianness", "UnknownChecksum",    "ChecksumMismatch",
                               "Malformed",       "UnsupportedSection", "UnsupportedEncoding",
                               "UnsupportedType", "OutOfMemory"};
  // Codes 1 through 11 map in order onto the names above, while 0, 12 and -1 have none.
  for (int32_t code = 1; code <= 11; ++code) EXPECT_STREQ(status_code_name(code), names[code - 1]) << code;
  EXPECT_EQ(status_code_name(0), nullptr);
  EXPECT_EQ(status_code_name(12), nullptr);
  EXPECT_EQ(status_code_name(-1), nullptr);
}

// Each formatted builder keeps exactly the first (buffer - 1) bytes of the
// expanded text, cutting bytewise even inside a multi-byte character.
TEST(Status, FormattedMessagesAreCutAtTheirBuffer) {
  // The em dash (3 bytes) starts at byte 638, so the 639-byte cut splits it.
  const std::string name(628, 'n');
  // The em dash offset is the 8 bytes of "column '", plus 628, plus the 2 bytes of "' ", giving
  // 638. The 511- and 191-byte cuts both fall inside the name.
  const std::string full = "column '" + name + "' " + kEmDash + " and more";
  struct Case {
    const char* builder;
    Status status;
    size_t keep;
  } cases[] = {
      {"format_status", format_status(StatusCode::Malformed, "column '%s' %s and more", name.c_str(), kEmDash.c_str()),
       639},
      {"format_status, another code",
       format_status(StatusCode::UnsupportedEncoding, "column '%s' %s and more", name.c_str(), kEmDash.c_str()), 639},
      {"format_writer_status",
       format_writer_status(StatusCode::Malformed, "column '%s' %s and more", name.c_str(), kEmDash.c_str()), 511},
      {"decoder_status", decoder_status("column '%s' %s and more", name.c_str(), kEmDash.c_str()), 191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builder);
    EXPECT_EQ(c.status.message.size(), c.keep);
    EXPECT_EQ(c.status.message, full.substr(0, c.keep));
  }
  EXPECT_EQ(cases[0].status.code, 7);
  EXPECT_EQ(cases[1].status.code, 9);
  EXPECT_EQ(cases[3].status.code, 7);
  // The 639-byte cut falls after the first byte of the em dash.
  EXPECT_EQ(cases[0].status.message.substr(638), "\xE2");

  // A message that fits is kept whole.
  Status fits = format_status(StatusCode::Truncated, "need %zu, got %zu", size_t{8}, size_t{7});
  // The code passes through unchanged, and short text is not padded or cut.
  EXPECT_EQ(fits.code, 2);
  EXPECT_EQ(fits.message, "need 8, got 7");
}

TEST(Status, MalformedKeepsALiteralWhole) {
  // 5000 bytes is far beyond every buffer, showing that malformed_status copies without a bound.
  const std::string literal(5000, 'x');
  Status s = malformed_status(literal.c_str());
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, literal);
}

TEST(Status, IoStatusNamesThePathAndTheSystemText) {
  const std::string path = "/nonexistent-tovik-dir/missing.tovik";
  // Clearing errno first means the check below depends on the ENOENT that fopen sets, not on a
  // stale value.
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_EQ(f, nullptr);
  Status s = io_status("cannot open", path);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "cannot open '" + path + "': " + std::strerror(ENOENT));
  // This line pins the C library's English text for ENOENT.
  EXPECT_EQ(s.message, "cannot open '" + path + "': No such file or directory");
}

TEST(Status, IoStatusIsCutAt511Bytes) {
  // "cannot write '" is 14 bytes, so the 511-byte cut keeps 497 of the p's and drops the closing
  // quote and the reason.
  const std::string path(600, 'p');
  Status s = io_status_errno("cannot write", path, EACCES);
  EXPECT_EQ(s.message.size(), 511u);
  EXPECT_EQ(s.message, ("cannot write '" + path).substr(0, 511));
  // A failure that set no errno is reported as an I/O error.
  EXPECT_EQ(io_status_errno("short read of", "f", 0).message, std::string("short read of 'f': ") + std::strerror(EIO));
}

}  // namespace
}  // namespace tovik

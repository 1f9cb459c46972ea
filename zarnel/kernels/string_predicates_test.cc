/*
 * Checks the string predicate kernels against std::string_view's byte order, used as the
 * reference. It tests str_order, str_slot_compare, str_equal and str_prefix_key directly, then
 * str_compare_scalar, str_between and str_compare_vector over every operand shape and validity the
 * test support generates. Test strings go through Strings, which keeps a filler value at the arena
 * start, and present turns each layout of an operand case into a vector over the same logical
 * rows. So one expected bitmap, built from holds or in_range over the logical rows, is checked
 * against every physical presentation and string type. The refusal and allocation tests arm
 * allocation failure before each call and then require that nothing was refused and that the count
 * of live blocks is unchanged.
 */
#include "zarnel/kernels/string_predicates.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/gather_string.h"
#include "zarnel/kernels/isin.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/row_hash.h"
#include "zarnel/kernels/string_order.h"
#include "zarnel/tables.h"

namespace string_predicates_test {
namespace {

namespace zt = zarnel::testing;
namespace at = zarnel::alloc_testing;
using Bytes = std::vector<uint8_t>;
using std::string;

// Every code the kernels distinguish, and two that act as LE.
constexpr uint32_t kOpCodes[] = {0, 1, 2, 3, 4, 5, 6, 255};

// The reference: std::string_view's order (unsigned bytes, a prefix first).
bool holds(uint32_t code, std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  // Codes 0 to 4 take their own arms, EQ, NE, GT, GE and LT, and every other code falls to LE, as
  // the kernels read them, so 5, 6 and 255 from kOpCodes all give c <= 0.
  switch (code) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c < 0;
    default: return c <= 0;
  }
}

// Each bound is applied alone with its own flag and the bounds are never compared with each other,
// so when lo is above hi no s passes. For example, s = "b", lo = "a", hi = "b" with hi_inc false:
// a > 0 holds, but b is 0, which fails b < 0, so the result is false.
bool in_range(std::string_view s, std::string_view lo, std::string_view hi, bool lo_inc, bool hi_inc) {
  const int a = s.compare(lo);
  const int b = s.compare(hi);
  return (lo_inc ? a >= 0 : a > 0) && (hi_inc ? b <= 0 : b < 0);
}

// Strings in a StringData block whose long payloads stand at non-zero arena
// offsets: a long filler string is stored first and hidden from the view,
// so a payload read from offset 0 shows as a wrong answer.
struct Strings {
  // The block owns the storage, and header is a shifted copy that the views point at, so both must
  // live as long as any vector built on header.
  ZarnelBlock block;
  StringData header{};

  // The filler is stored first and is longer than 12 bytes, so it takes the arena start and every
  // real long payload lands past it. Dropping it from the copied header moves slots and slot_count
  // but keeps the arena pointer.
  explicit Strings(const std::vector<string>& values, bool elide = false) {
    std::vector<string> all{string("\x7f filler payload \x01\x02\x03", 21)};
    all.insert(all.end(), values.begin(), values.end());
    block = zt::string_block(all, elide);
    // The header is copied by value, so advancing slots below leaves the block's own header as it
    // was.
    header = *static_cast<const StringData*>(block.get());
    header.slots += 1;
    header.slot_count -= 1;
  }
  // Indexes the shifted view, so slot(0) is the caller's first value, not the filler.
  const StringSlot* slot(size_t i) const { return &header.slots[i]; }
  const uint8_t* arena() const { return header.arena; }
};

using zt::ptr;

using zt::kept_validity;

// Goes through kernel_table indexed by v.type, so each type's table entry is what gets exercised,
// with the scalar's payload read from the same Strings' arena.
KernelResult scalar_call(const ZarnelVector& v, const Strings& s, size_t i, uint32_t code) {
  return zarnel::kernel_table()[v.type].str_compare_scalar(v, s.slot(i), s.arena(), static_cast<CompareOp>(code));
}

// Strings over {00, 61, 62, 80, FF} of 0 to 16 bytes, with long strings next
// to their 3-, 4-, 12- and 13-byte prefixes and to themselves plus a zero
// byte, so that keys tie and payload bytes decide.
std::vector<string> order_pool(std::mt19937_64& rng) {
  // 0x80 and 0xFF are above 0x61 as unsigned bytes but below it as signed chars, so a signed
  // compare gives wrong bits on these.
  static const char kBytes[] = {'\x00', '\x61', '\x62', '\x80', '\xff'};
  const auto random_string = [&](size_t length) {
    string s;
    for (size_t i = 0; i < length; ++i) s.push_back(kBytes[rng() % 5]);
    return s;
  };
  // The fixed start puts the empty string, a lone zero byte and "a" beside its zero-extended
  // forms, so prefix-first order and zero bytes are compared.
  std::vector<string> pool{"", string(1, '\0'), "a", string("a\0", 2), string("a\0b", 3), "ab"};
  for (int k = 0; k < 8; ++k) {
    // Each base is 13 to 16 bytes, so it is long. Its cuts at 3, 4, 12 and 13 give short prefixes,
    // the 12-byte inline limit and the first long length. For k = 0, pool[8] is the 12-byte cut
    // and pool[9] the 13-byte one.
    const string s = random_string(13 + rng() % 4);
    for (size_t cut : {size_t{3}, size_t{4}, size_t{12}, size_t{13}}) pool.push_back(s.substr(0, cut));
    // The same first four bytes with a 1 to 12 byte tail tie on the prefix key, so only the bytes
    // past it decide.
    pool.push_back(s.substr(0, 4) + random_string(1 + rng() % 12));
    pool.push_back(s);
    // The base followed by one zero byte sorts right after the base, because a proper prefix comes
    // first.
    pool.push_back(s + string(1, '\0'));
  }
  // The 16 random strings of 0 to 16 bytes make the pool 6 + 8 * 7 + 16 = 78 strings.
  for (int k = 0; k < 16; ++k) pool.push_back(random_string(rng() % 17));
  return pool;
}

// Scalars and bounds: some from the pool (equal strings, shared prefixes),
// some fresh, all in a block of their own.
std::vector<string> probe_strings(const std::vector<string>& pool) {
  // The pool entries picked here are the first base's 12- and 13-byte prefixes (pool[8], pool[9]),
  // its same-key variant (pool[10]), the base itself (pool[11]), and the base plus a zero byte
  // extended by "b", which is fresh and longer than any pool string.
  return {"",
          string(1, '\0'),
          "a",
          string("a\0b", 3),
          "ab",
          pool[8],
          pool[9],
          pool[10],
          pool[11],
          pool[12] + "b",
          string(13, '\x80'),
          string(5, '\xff')};
}

// The Strings is kept beside the view because the view points at strings.header.
struct Presentation {
  Strings strings;
  ZarnelVector view;
};

// All Strings are built before any view is made, because push_back can reallocate out and move the
// headers the views would point at.
std::vector<Presentation> present(const zt::OperandCase& operand, const std::vector<string>& pool) {
  std::vector<Presentation> out;
  for (const zt::Layout& layout : operand.layouts) {
    std::vector<string> values;
    // layout.physical lists pool indices, one per physical value of this layout.
    for (uint32_t p : layout.physical) values.push_back(pool[p]);
    out.push_back(Presentation{Strings(values), {}});
  }
  // Every view starts as VARCHAR, and the tests overwrite view.type per call.
  for (size_t i = 0; i < out.size(); ++i) out[i].view = operand.layouts[i].view(&out[i].strings.header, VARCHAR);
  return out;
}

TEST(StringOrder, PrefixKeysAndFixedFacts) {
  struct Case {
    string a, b;
    int sign;  // of a against b
  };
  const Case cases[] = {
      {"", "", 0},
      {"", string(1, '\0'), -1},
      {"a", string("a\0", 2), -1},
      {string("a\0b", 3), "ab", -1},
      {"\x80", "z", 1},
      {"\x80xyz", "zzzz", 1},
      {"abcdefghijkl", "abcdefghijklm", -1},
      {"abcdefghijklm", "abcdefghijklm", 0},
      {"abcdefghijklmn", "abcdefghijklmo", -1},
      {"abcdefghijklmo", "abcdefghijklmn", 1},
      {"abc", "abcdefghijklm", -1},
      {"abcd", "abcdefghijklm", -1},
      {"abcdefghijklm", "abd", -1},
      {"abcdefgh", "abcdefgi", -1},
      {string("ab\0", 3), "ab", 1},
      {"abcde", "abcdf", -1},
      {"abcdefghi", "abcdefghj", -1},
      {"abcdefghijkl", "abcdefghijkm", -1},
      {"abcdz", "abcdefghijklm", 1},
      {"abcdefghijklm", "abcdefghijklmnop", -1},
  };
  // Each pair is checked through the three order functions, then through every kernel with one row
  // against the other string.
  for (const Case& c : cases) {
    const Strings a({c.a});
    const Strings b({c.b});
    // The order functions may return any negative or positive int, so only the sign is compared.
    const auto sign = [](int x) { return (x > 0) - (x < 0); };
    EXPECT_EQ(sign(zarnel::str_order(*a.slot(0), a.arena(), *b.slot(0), b.arena())), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(sign(str_slot_compare(*a.slot(0), a.arena(), *b.slot(0), b.arena())), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(zarnel::str_equal(*a.slot(0), a.arena(), *b.slot(0), b.arena()), c.sign == 0) << c.a << " " << c.b;
    // The same facts through each kernel, one row against the other string.
    const uint32_t sel = 0;
    // A constant with validity is compared as rows, not as a scalar.
    const Bytes one_valid = zt::bitmap({true});
    for (ZarnelType type : {VARCHAR, VARBINARY}) {
      // data_length 1 and length 1 make a constant shape, so these calls take the single-test way.
      const ZarnelVector v{&a.header, &sel, 1, 1, nullptr, type, 0};
      const ZarnelVector w{&b.header, &sel, 1, 1, nullptr, type, 0};
      for (uint32_t code : kOpCodes) {
        const bool expected = holds(code, c.a, c.b);
        const KernelResult r = scalar_call(v, b, 0, code);
        // With one row, the whole first byte must be 0 or 1: bit 0 is the answer and the bits past
        // the row stay zero.
        EXPECT_EQ(static_cast<const uint8_t*>(r.data)[0], expected ? 1 : 0) << c.a << " " << code;
        const ZarnelVector dense_v{&a.header, &sel, 1, 1, one_valid.data(), type, 0};
        const KernelResult rv = zarnel::kernel_table()[type].compare_vector(dense_v, w, static_cast<CompareOp>(code));
        EXPECT_EQ(static_cast<const uint8_t*>(rv.data)[0], expected ? 1 : 0) << c.a << " " << code;
      }
    }
    const ZarnelVector v{&a.header, &sel, 1, 1, nullptr, VARCHAR, 0};
    // lo and hi are both b and both inclusive, so the row passes only when a equals b.
    const KernelResult between = zarnel::str_between(v, b.slot(0), b.arena(), b.slot(0), b.arena(), true, true);
    EXPECT_EQ(static_cast<const uint8_t*>(between.data)[0], c.sign == 0 ? 1 : 0) << c.a;
  }
}

TEST(StringOrder, PrefixKeyOfEachLength) {
  const Strings s({"", "\x81", "\x81\x82", "\x81\x82\x83", "\x81\x82\x83\x84", "\x81\x82\x83\x84\x85",
                   "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d"});
  // The key packs up to the first four bytes big-endian with zero padding. "\x81\x82" gives
  // 0x81820000, and the 4-, 5- and 13-byte strings share 0x81828384 because bytes past the fourth
  // are dropped.
  const uint32_t keys[] = {0, 0x81000000, 0x81820000, 0x81828300, 0x81828384, 0x81828384, 0x81828384};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(zarnel::str_prefix_key(*s.slot(i)), keys[i]) << i;
  // Bytes past a short string's length never enter its key.
  StringSlot dirty = *s.slot(2);
  // Byte 2 lies past this two-byte string's length, so writing it must leave the key unchanged.
  dirty.inline_bytes()[2] = 0x7f;
  EXPECT_EQ(zarnel::str_prefix_key(dirty), 0x81820000u);
}

// Strings that tie on the four-byte key are ordered by the bytes past it:
// every pair of 5 to 16 bytes over one base that differ first at each byte
// from 4 on (by a byte above and below 0x80, to catch a signed compare) or
// not at all, short and long slots alike, against string_view. Bytes past a
// short string's length are set and must not count.
TEST(StringOrder, TiesDecidedPastTheKey) {
  // Bytes 4 to 7 of the base sit on both sides of 0x80, so the tails also cross the signed
  // boundary where they are not replaced.
  const string base = "abcd\x01\x7f\x80\xfe efghijklm";
  std::vector<string> strings;
  for (size_t length = 5; length <= 16; ++length) {
    const string s = base.substr(0, length);
    strings.push_back(s);
    // Positions start at 4 because earlier bytes would change the key and could not tie. When c
    // equals the base byte, t equals s, which covers the "not at all" case.
    for (size_t at = 4; at < length; ++at) {
      for (char c : {'\x00', '\x7f', '\x80', '\xff'}) {
        string t = s;
        t[at] = c;
        strings.push_back(t);
      }
    }
  }
  // One block holds every string, so the pairs below compare slots that share one arena.
  const Strings block(strings);
  std::vector<StringSlot> dirty(strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    dirty[i] = *block.slot(i);
    // Only inline slots get the 0xA5 fill past their length, and long slots are copied unchanged.
    if (dirty[i].is_inline()) {
      for (uint32_t k = dirty[i].length(); k < StringSlot::kInlineMax; ++k) dirty[i].inline_bytes()[k] = 0xA5;
    }
  }
  const auto sign = [](int x) { return (x > 0) - (x < 0); };
  for (size_t i = 0; i < strings.size(); ++i) {
    for (size_t j = 0; j < strings.size(); ++j) {
      const int want = sign(std::string_view(strings[i]).compare(strings[j]));
      // Every ordered pair is checked, including i == j, so equality of each string with itself is
      // covered too.
      ASSERT_EQ(sign(zarnel::str_order(dirty[i], block.arena(), dirty[j], block.arena())), want)
          << i << " " << j << " lengths " << strings[i].size() << " " << strings[j].size();
    }
  }
}

// A long slot with the elided offset in a block whose flag is clear, at every
// position of the vector: in either half of a two-slot step and in the odd
// slot after the steps. Its prefix key (lane 1, the first four bytes
// big-endian) is what the scan looks at beside the offset, so keys below 13,
// which read as a short length, are among the cases: bytes 00 00 00 01 give
// the key 1. Every kernel that refuses elided payloads before it starts
// refuses such a vector, with nothing allocated.
TEST(StringOrder, ElidedSlotWithAnyPrefixIsFound) {
  // Read as big-endian, these prefixes give lane 1 the keys 0, 1, 12 and 13, one key with 0x0c in
  // its top byte, and one made of letters.
  const std::vector<std::string> prefixes = {std::string("\0\0\0\0", 4),   std::string("\0\0\0\x01", 4),
                                             std::string("\0\0\0\x0c", 4), std::string("\0\0\0\x0d", 4),
                                             std::string("\x0c\0\0\0", 4), "long"};
  // The two one-letter bounds are short, so the scalar and range calls carry no long payload of
  // their own.
  const ZarnelBlock probe = zt::string_block({"a", "z"});
  const StringSlot* low = &static_cast<const StringData*>(probe.get())->slots[0];
  const StringSlot* high = &static_cast<const StringData*>(probe.get())->slots[1];
  DovrinSet set(16);
  // A d of 7 leaves an odd slot after the two-slot steps. A d of 2 and 8 place the elided slot
  // only inside a step, at either half depending on p.
  for (uint32_t d : {2u, 7u, 8u}) {
    std::vector<std::string> words;
    // Every word is longer than 12 bytes, so every slot of both blocks is long.
    for (uint32_t j = 0; j < d; ++j) words.push_back("a long string number " + std::to_string(j));
    const ZarnelBlock plain = zt::string_block(words);
    // other has no elided slot, so the refusal can only come from v, whichever side it is on.
    const ZarnelVector other = zarnel_vector_from_dense(plain.get(), d, VARCHAR, nullptr);
    for (const std::string& prefix : prefixes) {
      for (uint32_t p = 0; p < d; ++p) {
        std::vector<std::string> row_words = words;
        row_words[p] = prefix + " and the rest of a long payload";
        const ZarnelBlock block = zt::string_block(row_words);
        auto* data = static_cast<StringData*>(block.get());
        // Confirms that lane 1 holds the prefix's four bytes big-endian, so the key reported in
        // the message is the intended one.
        ASSERT_EQ(data->slots[p].lane[1], __builtin_bswap32(zarnel::load_value<uint32_t>(prefix.data(), 0)));
        // Only this slot gets the elided offset, and the block's payloads_elided flag stays clear,
        // so the slot scan is the only way to find it.
        data->slots[p].lane[3] = StringSlot::kElidedOffset;
        // Nothing may be read from the arena: a kernel that missed the slot
        // faults instead of passing.
        data->arena = nullptr;
        const ZarnelVector v = zarnel_vector_from_dense(block.get(), d, VARCHAR, nullptr);
        const std::string where = std::to_string(d) + " values, slot " + std::to_string(p) + ", key " +
                                  std::to_string(data->slots[p].lane[1]);
        const bool found = zarnel::has_elided_payloads(v);
        EXPECT_TRUE(found) << where;
        // If the scan missed the slot, the kernels would read through the null arena, so that case
        // is reported and skipped.
        if (!found) continue;  // the kernels would read the missing payload
        std::vector<uint64_t> hashes(d, 0);
        // str_compare_vector appears twice, with the elided vector on the left and then on the
        // right, and both must report that name.
        const std::vector<std::pair<std::string, std::function<void()>>> kernels = {
            {"str_hash_rows", [&] { zarnel::str_hash_rows(v, hashes.data(), d); }},
            {"str_isin", [&] { (void)zarnel::str_isin(v, set); }},
            {"str_dictionary_encode", [&] { (void)zarnel::str_dictionary_encode(v); }},
            {"str_compare_scalar", [&] { (void)zarnel::str_compare_scalar(v, low, nullptr, CompareOp::LT); }},
            {"str_between", [&] { (void)zarnel::str_between(v, low, nullptr, high, nullptr, true, true); }},
            {"str_compare_vector", [&] { (void)zarnel::str_compare_vector(v, other, CompareOp::GT); }},
            {"str_compare_vector", [&] { (void)zarnel::str_compare_vector(other, v, CompareOp::EQ); }},
        };
        for (const auto& [name, run] : kernels) {
          // Allocation failure is armed fresh for each kernel and disarmed after it, so each
          // refused count belongs to one call.
          at::fail_after(0);
          std::string outcome = "no exception";
          try {
            run();
          } catch (const std::invalid_argument& e) {
            outcome = e.what();
          }
          EXPECT_EQ(at::refused(), 0) << name << ", " << where;
          at::disarm();
          // The message must be the kernel's name followed exactly by the shared suffix.
          EXPECT_EQ(outcome, name + ": string payloads are elided") << where;
        }
      }
    }
  }
}

// Every shape of random rows against every scalar under every code, against
// string_view; VARCHAR and VARBINARY give the same bits.
TEST(StringCompareScalar, ShapesMatchStringViewOrder) {
  // The fixed seed makes the pool and the operand cases the same on every run.
  std::mt19937_64 rng(60);
  const std::vector<string> pool = order_pool(rng);
  const std::vector<string> probes = probe_strings(pool);
  const Strings scalars(probes);
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      std::vector<Presentation> shown = present(operand, pool);
      for (size_t s = 0; s < probes.size(); ++s) {
        for (uint32_t code : kOpCodes) {
          std::vector<bool> bits(n);
          for (uint32_t i = 0; i < n; ++i) {
            // The expected bit comes from the logical rows alone: a null row is 0 whatever its
            // value, and a valid row takes the reference order against the probe.
            bits[i] = operand.rows.valid[i] && holds(code, pool[operand.rows.value[i]], probes[s]);
          }
          const Bytes expected = zt::clean_block(bits);
          for (Presentation& p : shown) {
            // The type is never read by the comparison, so all four types on one view must give
            // identical bits.
            for (ZarnelType type : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
              p.view.type = type;
              const KernelResult r = scalar_call(p.view, scalars, s, code);
              // The result's validity must be the view's kept validity, as slot 23 promises.
              const string err = zt::check_bool_result(r, n, expected, ptr(kept_validity(p.view)));
              ASSERT_EQ(err, "") << operand.name() << ", " << p.view.data_length << " values, scalar " << s << ", code "
                                 << code << ", type " << type;
            }
          }
        }
      }
    }
  }
}

TEST(StringBetween, ShapesMatchStringViewOrderInEveryArm) {
  std::mt19937_64 rng(24);
  const std::vector<string> pool = order_pool(rng);
  const std::vector<string> probes = probe_strings(pool);
  const Strings bounds(probes);
  // Each pick is a pair of probe indices for lo and hi. {6, 5} puts pool[9] over its own 12-byte
  // prefix pool[8], and {4, 2} puts "ab" over "a", so lo is above hi and no row may pass. {2, 2}
  // tests lo equal to hi.
  const size_t picks[][2] = {{0, 0}, {0, 11}, {1, 4}, {2, 2}, {3, 4}, {5, 6}, {6, 5}, {7, 8}, {9, 10}, {4, 2}};
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      std::vector<Presentation> shown = present(operand, pool);
      for (const auto& pick : picks) {
        for (int arm = 0; arm < 4; ++arm) {
          // Bit 1 of arm sets lo inclusive and bit 0 sets hi inclusive, so arms 3, 2, 1 and 0
          // reach the closed, closed_open, open_closed and open bodies.
          const bool lo_inc = (arm & 2) != 0;
          const bool hi_inc = (arm & 1) != 0;
          std::vector<bool> bits(n);
          for (uint32_t i = 0; i < n; ++i) {
            bits[i] = operand.rows.valid[i] &&
                      in_range(pool[operand.rows.value[i]], probes[pick[0]], probes[pick[1]], lo_inc, hi_inc);
          }
          const Bytes expected = zt::clean_block(bits);
          for (Presentation& p : shown) {
            // Only these two types have a range entry, and the last checks confirm that the other
            // two table slots are null.
            for (ZarnelType type : {VARCHAR, STRING_T63}) {
              p.view.type = type;
              const KernelResult r = zarnel::kernel_table()[type].str_between(
                  p.view, bounds.slot(pick[0]), bounds.arena(), bounds.slot(pick[1]), bounds.arena(), lo_inc, hi_inc);
              const string err = zt::check_bool_result(r, n, expected, ptr(kept_validity(p.view)));
              ASSERT_EQ(err, "") << operand.name() << ", " << p.view.data_length << " values, bounds " << pick[0] << " "
                                 << pick[1] << ", arm " << arm;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(zarnel::kernel_table()[VARBINARY].str_between, nullptr);
  EXPECT_EQ(zarnel::kernel_table()[STRING_T65].str_between, nullptr);
}

// The validity each way of the two-vector compare gives its result.
std::optional<Bytes> pair_validity(const ZarnelVector& l, const ZarnelVector& r) {
  // Follows the ways of str_compare_vector to predict the result's validity.
  const uint32_t n = l.length;
  // The right side is checked first, as in the kernel, so two bare constants keep the left's
  // validity.
  if (zarnel::is_bare_constant(r)) return kept_validity(l);
  if (zarnel::is_bare_constant(l)) return kept_validity(r);
  const ZarnelBytes both = zarnel::validity_and(l.validity, r.validity, n);
  // No validity from validity_and means the result has none either.
  if (both == nullptr) return std::nullopt;
  // Two constants with validity are compared once, so the result carries a masked copy of the
  // combined validity.
  if (l.data_length == 1 && r.data_length == 1) return zt::masked_copy(both.get(), n);
  // Otherwise the result keeps validity_and's block as it is, so all of its bytes are compared,
  // not a masked copy.
  return Bytes(both.get(), both.get() + zt::block_bytes(n));
}

TEST(StringCompareVector, EveryPairOfShapesMatchesStringViewOrder) {
  std::mt19937_64 rng(20);
  const std::vector<string> pool = order_pool(rng);
  for (uint32_t n : zt::kShapeRowCounts) {
    const std::vector<zt::OperandCase> lefts = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    const std::vector<zt::OperandCase> rights = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    for (size_t li = 0; li < lefts.size(); ++li) {
      std::vector<Presentation> ls = present(lefts[li], pool);
      // Each left meets two rights, so every validity kind meets several.
      for (size_t ri : {li, (li + 3) % rights.size()}) {
        std::vector<Presentation> rs = present(rights[ri], pool);
        for (uint32_t code : kOpCodes) {
          std::vector<bool> bits(n);
          for (uint32_t i = 0; i < n; ++i) {
            // A row is valid only when both sides are, and then it is the reference order of left
            // against right.
            bits[i] = lefts[li].rows.valid[i] && rights[ri].rows.valid[i] &&
                      holds(code, pool[lefts[li].rows.value[i]], pool[rights[ri].rows.value[i]]);
          }
          const Bytes expected = zt::clean_block(bits);
          for (Presentation& l : ls) {
            for (Presentation& r : rs) {
              // The parity of the code alternates VARCHAR and VARBINARY, so both table entries
              // meet every pair of shapes. The left's type picks the entry.
              l.view.type = (code % 2 == 0) ? VARCHAR : VARBINARY;
              const KernelResult res =
                  zarnel::kernel_table()[l.view.type].compare_vector(l.view, r.view, static_cast<CompareOp>(code));
              const string err = zt::check_bool_result(res, n, expected, ptr(pair_validity(l.view, r.view)));
              ASSERT_EQ(err, "") << lefts[li].name() << " (" << l.view.data_length << " values) vs "
                                 << rights[ri].name() << " (" << r.view.data_length << " values), code " << code;
            }
          }
        }
      }
    }
  }
}

// Small dictionaries on both sides: the pair table when na * nb <= n, the
// rows otherwise; the same bits either way.
TEST(StringCompareVector, PairTableAndRowsAgree) {
  // Three left values and four right values make 12 pairs.
  const Strings left({"b", "abcdefghijklmnop", "a"});
  const Strings right({"a", "abcdefghijklmnoq", "b", ""});
  for (uint32_t n : {12u, 11u}) {
    std::vector<uint32_t> ls(n), rs(n);
    // Rows take left i % 3 and right (i / 3) % 4, so the 12 rows of n = 12 meet each pair once.
    // Row 7, for example, pairs left 1 with right 2.
    for (uint32_t i = 0; i < n; ++i) {
      ls[i] = i % 3;
      rs[i] = (i / 3) % 4;
    }
    // With n = 12, na * nb = 12 <= n selects the pair table, and with n = 11 the rows way runs.
    // Neither side has validity, so the expected validity is null.
    const ZarnelVector l{&left.header, ls.data(), 3, n, nullptr, VARCHAR, 0};
    const ZarnelVector r{&right.header, rs.data(), 4, n, nullptr, VARCHAR, 0};
    const string lv[] = {"b", "abcdefghijklmnop", "a"};
    const string rv[] = {"a", "abcdefghijklmnoq", "b", ""};
    for (uint32_t code : kOpCodes) {
      std::vector<bool> bits(n);
      for (uint32_t i = 0; i < n; ++i) bits[i] = holds(code, lv[ls[i]], rv[rs[i]]);
      const KernelResult res = zarnel::str_compare_vector(l, r, static_cast<CompareOp>(code));
      EXPECT_EQ(zt::check_bool_result(res, n, zt::clean_block(bits), nullptr), "") << n << " " << code;
    }
  }
}

// Rows 64 to 127 null with selection entries that index nothing: the word
// walk never reads them. Validity bits set past n never show.
TEST(StringPredicates, AllNullWordsAreSkippedAndValidityIsMasked) {
  // "cherry-long-string" is longer than 12 bytes, so the values mix short and long slots.
  const Strings values({"apple", "banana", "cherry-long-string", "apple"});
  const Strings probe({"banana", "zzzz"});
  for (uint32_t n : {200u, 203u}) {
    std::vector<bool> valid(n, true);
    for (uint32_t i = 64; i < 128; ++i) valid[i] = false;
    Bytes validity = zt::bitmap(valid);
    // Every bit from n to the end of the bitmap is set, so a result that copied the validity
    // unmasked would show bits past n.
    for (uint64_t bit = n; bit < uint64_t{validity.size()} * 8; ++bit) validity[bit / 8] |= 1u << (bit % 8);
    const Bytes masked = zt::masked_copy(validity.data(), n);
    const string row_value[] = {"apple", "banana", "cherry-long-string", "apple"};
    // d = n gives the dense, row-by-row shape, and d = 4 is dictionary-shaped because 1 < 4 < n.
    for (uint32_t d : {n, 4u}) {  // dense, then dictionary-shaped
      std::vector<uint32_t> sel(n);
      std::vector<string> physical;
      // Both shapes give row i the value row_value[i % 4]: dense through physical[i], which is
      // row_value[i % 4], and the dictionary through sel[i] = i % 4.
      for (uint32_t i = 0; i < n; ++i) sel[i] = d == n ? i : i % 4;
      for (uint32_t p = 0; p < d; ++p) physical.push_back(row_value[p % 4]);
      const Strings data(physical);
      std::vector<uint32_t> poisoned = sel;
      // The null word's entries point far past d, so any read of them would leave the values.
      for (uint32_t i = 64; i < 128; ++i) poisoned[i] = 0x7FFFFFF0u;
      const ZarnelVector v{&data.header, poisoned.data(), d, n, validity.data(), VARCHAR, 0};
      for (uint32_t code : kOpCodes) {
        std::vector<bool> bits(n);
        // Only "banana", "cherry-long-string" and the two "apple" rows occur, each against
        // "banana", so EQ holds on rows with i % 4 = 1.
        for (uint32_t i = 0; i < n; ++i) bits[i] = valid[i] && holds(code, row_value[i % 4], "banana");
        const KernelResult r =
            zarnel::str_compare_scalar(v, probe.slot(0), probe.arena(), static_cast<CompareOp>(code));
        EXPECT_EQ(zt::check_bool_result(r, n, zt::clean_block(bits), &masked), "") << n << " " << d << " " << code;
        // Two dense operands: the rows way walks words too.
        if (d == n) {
          const KernelResult rv = zarnel::str_compare_vector(v, v, static_cast<CompareOp>(code));
          std::vector<bool> self(n);
          // Each row meets itself, so any equal pair gives the answer: EQ, GE and LE hold and the
          // others do not.
          for (uint32_t i = 0; i < n; ++i) self[i] = valid[i] && holds(code, "x", "x");
          // Both operands share one validity, so the expected result validity is validity_and of
          // it with itself.
          const ZarnelBytes and_block = zarnel::validity_and(validity.data(), validity.data(), n);
          const Bytes kept(and_block.get(), and_block.get() + zt::block_bytes(n));
          EXPECT_EQ(zt::check_bool_result(rv, n, zt::clean_block(self), &kept), "") << n << " " << code;
        }
      }
      // The range test's dictionary path spreads its map by words as well;
      // its general path reads every row of a whole byte, so it gets the
      // well-formed selection.
      const ZarnelVector between_v{
          &data.header, d == n ? sel.data() : poisoned.data(), d, n, validity.data(), VARCHAR, 0};
      std::vector<bool> bits(n);
      // Inclusive ["banana", "zzzz"] passes "banana" and "cherry-long-string" but not "apple",
      // which sorts below "banana".
      for (uint32_t i = 0; i < n; ++i) bits[i] = valid[i] && in_range(row_value[i % 4], "banana", "zzzz", true, true);
      const KernelResult r =
          zarnel::str_between(between_v, probe.slot(0), probe.arena(), probe.slot(1), probe.arena(), true, true);
      EXPECT_EQ(zt::check_bool_result(r, n, zt::clean_block(bits), &masked), "") << n << " " << d;
    }
  }
}

// Output bytes of an all-null validity word are left as the caller gave
// them; everything else is stored or ORed as the rows say.
TEST(StringPredicates, ExpandEntryPredicateLeavesSkippedWordsAlone) {
  // With 150 rows, rows 64 to 127 own output bytes 8 to 15, and the bitmap needs bytes 0 to 18.
  const uint32_t n = 150;
  std::vector<bool> valid(n, true);
  for (uint32_t i = 64; i < 128; ++i) valid[i] = false;
  const Bytes validity = zt::bitmap(valid);
  const uint8_t predicate[] = {1, 0, 1};
  std::vector<uint32_t> sel(n);
  for (uint32_t i = 0; i < n; ++i) sel[i] = i % 3;
  // out is larger than needed and zeroed, except that the skipped word's bytes get 0xA5. That fill
  // must survive, which shows the word was not written.
  Bytes out(24, 0);
  for (uint32_t j = 8; j < 16; ++j) out[j] = 0xA5;
  zarnel::expand_entry_predicate(predicate, sel.data(), validity.data(), out.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i >= 64 && i < 128) continue;
    // Every valid row gets predicate[sel[i]], with sel[i] = i % 3, so rows 0, 2 and 3 read 1, 1
    // and 0.
    EXPECT_EQ((out[i / 8] >> (i % 8)) & 1, predicate[i % 3]) << i;
  }
  for (uint32_t j = 8; j < 16; ++j) EXPECT_EQ(out[j], 0xA5) << j;
  // Bytes 19 to 23 lie past ceil(150 / 8) = 19 bytes and must stay zero.
  for (uint32_t j = 19; j < 24; ++j) EXPECT_EQ(out[j], 0) << j;
  // Byte 18 holds rows 144 to 149 in bits 0 to 5, and bits 6 and 7 must stay clear.
  EXPECT_EQ(out[18] >> (n % 8), 0);
}

// Refusals, each before anything is allocated, with the exact message.
TEST(StringPredicates, RefusalsBeforeAllocating) {
  const std::vector<string> words = {"short", "a string of some length", "another long string!"};
  const Strings plain(words);
  const Strings elided(words, /*elide=*/true);
  // The probe's Strings sets elide, so its slot carries no payload to read.
  const Strings long_probe({"a long probe string"}, /*elide=*/true);  // a slot without payload
  const uint32_t sel[] = {0, 1, 2, 1};
  // These views share selection {0, 1, 2, 1}: v is dictionary-shaped over 4 rows, e has elided
  // payloads, e_const is the elided block as a constant, and short_v is one row shorter for the
  // length mismatch.
  const ZarnelVector v{&plain.header, sel, 3, 4, nullptr, VARCHAR, 0};
  const ZarnelVector e{&elided.header, sel, 3, 4, nullptr, VARCHAR, 0};
  const ZarnelVector e_const{&elided.header, sel, 1, 4, nullptr, VARCHAR, 0};
  const ZarnelVector short_v{&plain.header, sel, 3, 3, nullptr, VARCHAR, 0};
  const StringSlot* ok = plain.slot(0);
  const StringSlot* gone = long_probe.slot(0);
  // big comes from the support's oversized_constant and stands for a row count above the limit,
  // giving each kernel its length error.
  const ZarnelVector big = zt::oversized_constant(&plain.header, VARCHAR);
  const CompareOp lt = CompareOp::LT;
  struct Case {
    const char* what;
    std::function<KernelResult()> call;
    string message;
    bool length_error;
  };
  const string kElided = ": string payloads are elided";
  const Case cases[] = {
      {"scalar, elided vector", [&] { return zarnel::str_compare_scalar(e, ok, nullptr, lt); },
       "str_compare_scalar" + kElided, false},
      {"scalar, elided scalar", [&] { return zarnel::str_compare_scalar(v, gone, nullptr, lt); },
       "str_compare_scalar" + kElided, false},
      {"between, elided vector", [&] { return zarnel::str_between(e, ok, nullptr, ok, nullptr, true, false); },
       "str_between" + kElided, false},
      {"between, elided lo", [&] { return zarnel::str_between(v, gone, nullptr, ok, nullptr, true, true); },
       "str_between" + kElided, false},
      {"between, elided hi", [&] { return zarnel::str_between(v, ok, nullptr, gone, nullptr, false, true); },
       "str_between" + kElided, false},
      {"vector, elided left", [&] { return zarnel::str_compare_vector(e, v, lt); }, "str_compare_vector" + kElided,
       false},
      {"vector, elided right", [&] { return zarnel::str_compare_vector(v, e, CompareOp::EQ); },
       "str_compare_vector" + kElided, false},
      {"vector, elided constant right", [&] { return zarnel::str_compare_vector(v, e_const, lt); },
       "str_compare_vector" + kElided, false},
      {"vector, lengths", [&] { return zarnel::str_compare_vector(v, short_v, lt); },
       "str_compare_vector: operand lengths must match", false},
      {"scalar, rows", [&] { return zarnel::str_compare_scalar(big, ok, nullptr, lt); },
       "str_compare_scalar: row count above 2147483648", true},
      {"between, rows", [&] { return zarnel::str_between(big, ok, nullptr, ok, nullptr, true, true); },
       "str_between: row count above 2147483648", true},
      {"vector, rows", [&] { return zarnel::str_compare_vector(big, big, lt); },
       "str_compare_vector: row count above 2147483648", true},
  };
  for (const Case& c : cases) {
    // Live blocks are counted before arming, so the check after the call catches anything the
    // refusal left behind.
    const int64_t live = at::live_blocks();
    at::disarm();
    at::fail_after(0);
    string got;
    bool right_type = false;
    // A kernel that returns instead of throwing leaves got empty, which fails the message check.
    try {
      c.call();
    } catch (const std::length_error& ex) {
      got = ex.what();
      right_type = c.length_error;
    } catch (const std::invalid_argument& ex) {
      got = ex.what();
      right_type = !c.length_error;
    } catch (const std::exception& ex) {
      got = string("other: ") + ex.what();
    }
    // The refused count is read before disarming, so it reflects only this call.
    const int64_t refused = at::refused();
    at::disarm();
    EXPECT_EQ(got, c.message) << c.what;
    EXPECT_TRUE(right_type) << c.what;
    EXPECT_EQ(refused, 0) << c.what << ": allocated before refusing";
    EXPECT_EQ(at::live_blocks(), live) << c.what;
  }
}

// A long slot without its payload in a block that does not say so is
// refused before anything is allocated, whatever the rows and the other
// operand are: where the key alone would settle every row, where the elided
// value sits behind a null row or a row no other value ties with, and in
// every shape.
TEST(StringPredicates, UnflaggedElidedSlotIsRefusedBeforeAllocating) {
  // The Strings sets the elided flag, and the copied header clears it, so the long slot has no
  // payload while the block says nothing of it.
  const Strings elided({"a string without payload", "zz"}, /*elide=*/true);
  StringData header = elided.header;
  header.payloads_elided = 0;
  std::vector<string> rows;
  for (int i = 0; i < 10; ++i) rows.insert(rows.end(), {"a string without payload", "zz"});
  // Twenty values, one per row, let the dense shapes hold the elided value at every even row.
  const Strings elided_rows(rows, /*elide=*/true);  // one value per row, for the dense shapes
  StringData dense_header = elided_rows.header;
  dense_header.payloads_elided = 0;
  std::vector<uint32_t> identity(20);
  for (uint32_t i = 0; i < 20; ++i) identity[i] = i;
  // The first probe shares its first four bytes with the elided value, so it ties on the key and
  // only payload bytes could decide. "m" differs in the first byte.
  const Strings probes({"a string with my payload", "m"});
  const Strings plain({"a string with my payload", "zz"});
  std::vector<uint32_t> sel(20);
  for (uint32_t i = 0; i < 20; ++i) sel[i] = i % 2;
  // Row i takes value i % 2 in both the dictionary and the dense shape, so clearing the even rows
  // makes every row of the elided value null.
  const Bytes first_null = zt::bitmap([] {
    std::vector<bool> b(20, true);
    for (uint32_t i = 0; i < 20; i += 2) b[i] = false;  // every row of the elided value
    return b;
  }());
  // An all-zero selection with data_length 1 is the constant shape, whose single value is the
  // elided one.
  const uint32_t zeros[20] = {};
  const struct Shape {
    const char* name;
    ZarnelVector v;
  } shapes[] = {
      {"constant", {&header, zeros, 1, 20, nullptr, VARCHAR, 0}},
      {"dictionary", {&header, sel.data(), 2, 20, nullptr, VARCHAR, 0}},
      {"dense", {&dense_header, identity.data(), 20, 20, nullptr, VARCHAR, 0}},
      {"dictionary, elided rows null", {&header, sel.data(), 2, 20, first_null.data(), VARCHAR, 0}},
      {"dense, elided rows null", {&dense_header, identity.data(), 20, 20, first_null.data(), VARCHAR, 0}},
  };
  // other is a dictionary over a block with payloads, so for the vector cases only v can be
  // refused.
  const ZarnelVector other{&plain.header, sel.data(), 2, 20, nullptr, VARCHAR, 0};
  const StringSlot* by_key = probes.slot(1);  // "m": no key tie with any row
  const StringSlot* tied = probes.slot(0);
  const string kElided = ": string payloads are elided";
  for (const Shape& shape : shapes) {
    const ZarnelVector& v = shape.v;
    const struct Case {
      string what;
      std::function<KernelResult()> call;
      string message;
    } cases[] = {
        {"scalar LT by key", [&] { return zarnel::str_compare_scalar(v, by_key, probes.arena(), CompareOp::LT); },
         "str_compare_scalar" + kElided},
        {"scalar EQ tied", [&] { return zarnel::str_compare_scalar(v, tied, probes.arena(), CompareOp::EQ); },
         "str_compare_scalar" + kElided},
        {"scalar GT tied", [&] { return zarnel::str_compare_scalar(v, tied, probes.arena(), CompareOp::GT); },
         "str_compare_scalar" + kElided},
        {"between by key",
         [&] { return zarnel::str_between(v, by_key, probes.arena(), by_key, probes.arena(), true, true); },
         "str_between" + kElided},
        {"between tied",
         [&] { return zarnel::str_between(v, tied, probes.arena(), by_key, probes.arena(), false, true); },
         "str_between" + kElided},
        {"vector, elided left", [&] { return zarnel::str_compare_vector(v, other, CompareOp::LT); },
         "str_compare_vector" + kElided},
        {"vector, elided right", [&] { return zarnel::str_compare_vector(other, v, CompareOp::EQ); },
         "str_compare_vector" + kElided},
        {"vector, both", [&] { return zarnel::str_compare_vector(v, v, CompareOp::GE); },
         "str_compare_vector" + kElided},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(string(shape.name) + ": " + c.what);
      // Each case is armed and checked like the refusals above, so an allocation made before
      // refusing shows as a nonzero refused count.
      const int64_t live = at::live_blocks();
      at::disarm();
      at::fail_after(0);
      string got;
      try {
        (void)c.call();
        // A kernel that returns normally is reported as no refusal.
        got = "no refusal";
      } catch (const std::invalid_argument& e) {
        got = e.what();
      } catch (const std::exception& e) {
        got = string("other: ") + e.what();
      }
      const int64_t refused = at::refused();
      at::disarm();
      EXPECT_EQ(got, c.message);
      EXPECT_EQ(refused, 0) << "allocated before refusing";
      EXPECT_EQ(at::live_blocks(), live);
    }
  }
}

// Every allocation of every path fails in turn: std::bad_alloc, nothing live.
TEST(StringPredicates, AllocationFailureSweep) {
  // The two long values differ only in their last byte, and the probe equals the first, so
  // comparisons must read payloads to the end.
  const Strings data({"pear", "a rather long string", "fig", "a rather long strinh", "kiwi"});
  const Strings probe({"a rather long string", "grape"});
  std::vector<uint32_t> sel(40);
  for (uint32_t i = 0; i < 40; ++i) sel[i] = i % 5;
  const Bytes validity = zt::bitmap(zt::some_nulls(40));
  std::vector<ZarnelVector> views;
  // Each validity (none, then some nulls) gets a constant and a dictionary over 40 rows, plus a
  // dense view of 5 rows, which covers all three shapes.
  for (const uint8_t* val : {static_cast<const uint8_t*>(nullptr), validity.data()}) {
    for (uint32_t d : {1u, 5u}) views.push_back(ZarnelVector{&data.header, sel.data(), d, 40, val, VARCHAR, 0});
    views.push_back(ZarnelVector{&data.header, sel.data(), 5, 5, val, VARCHAR, 0});
  }
  const Strings pairs_l({"a", "b"});
  std::vector<uint32_t> psel(40);
  for (uint32_t i = 0; i < 40; ++i) psel[i] = i % 2;
  const ZarnelVector pair_l{&pairs_l.header, psel.data(), 2, 40, validity.data(), VARCHAR, 0};
  for (const ZarnelVector& v : views) {
    // The codes 0, 2 and 5 are EQ, GT and LE, the last through the default arm.
    for (uint32_t code : {0u, 2u, 5u}) {
      const auto op = static_cast<CompareOp>(code);
      // Each run compares one view: against a scalar, in a half-open range, and against itself.
      const std::function<KernelResult()> runs[] = {
          [&] { return zarnel::str_compare_scalar(v, probe.slot(0), probe.arena(), op); },
          [&] {
            return zarnel::str_between(v, probe.slot(0), probe.arena(), probe.slot(1), probe.arena(), true, false);
          },
          [&] { return zarnel::str_compare_vector(v, v, op); },
      };
      for (const auto& run : runs) {
        // The sweep fails each allocation of the run in turn and reports any outcome other than
        // bad_alloc with nothing left live.
        const zt::SweepReport report = zt::sweep_allocation_failures(run);
        EXPECT_EQ(report.error, "") << v.data_length << " values, n " << v.length << ", code " << code;
      }
      // Two left values times five right values is 10 pairs, which fit in 40 rows, so this call
      // takes the pair table way.
      if (v.length == 40 && v.data_length == 5) {
        const zt::SweepReport report =
            zt::sweep_allocation_failures([&] { return zarnel::str_compare_vector(pair_l, v, op); });
        EXPECT_EQ(report.error, "") << "pair table, code " << code;
        // The pair table run must make at least three allocations, so the sweep reaches more than
        // one failure point.
        EXPECT_GE(report.allocations, 3);
      }
    }
  }
}

}  // namespace
}  // namespace string_predicates_test

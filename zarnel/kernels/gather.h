// What the take and slice kernels share, whatever the element: the choice
// between a dense gather and a take that keeps the dictionary shape, the
// selection and validity of both, and the vector results they build. The
// fixed-width and the string families supply only the copying of values.
//
// Validity of a gathered result is ceil(n / 8) bytes with the bits past row
// n - 1 clear; a validity whose rows are all valid is dropped (freed, the
// result has none) wherever a kernel applies the all-set test.
//
// Every block comes from zarnel_traced_malloc through alloc_buffer and is held
// by a ZarnelBytes until a KernelResult takes it, so an exception anywhere
// (std::bad_alloc, or the shared tables' own) frees it. Inputs are trusted:
// row numbers lie below the input's length, selection entries (a null row's
// too) below its data_length.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "zarnel/alloc.h"
#include "zarnel/kernel_result.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/vector.h"

namespace zarnel {

// Flags bits 2 and 3. Together they mark ordered physical values (the first
// the least, the last the greatest); a dictionary-keeping take carries bit 2
// and sets bit 3, since its compaction keeps the values' relative order.
inline constexpr uint8_t kFlagValuesBit2 = 1u << 2;
inline constexpr uint8_t kFlagValuesBit3 = 1u << 3;

// The 16-byte INTERVAL element: two 64-bit lanes, months then microseconds.
// (INT128_T103 values are read as __int128: their buffers start on 16 bytes.)
struct IntervalValue {
  int64_t months;
  int64_t micros;
};
static_assert(sizeof(IntervalValue) == 16);

// Bytes of a row bitmap for n rows, exactly: ceil(n / 8).
constexpr uint64_t row_bitmap_bytes(uint64_t n) { return (n + 7) / 8; }

// True when bits 0 to n - 1 are all set and the bits past n - 1 in the last
// byte all clear: every byte 0xFF, a partial last byte exactly the row mask.
// Reads ceil(n / 8) bytes; n = 0 is true.
bool bitmap_all_rows_set(const uint8_t* bits, uint32_t n);

// The all-set test applied: frees `validity` and returns none when it holds.
ZarnelBytes drop_if_all_valid(ZarnelBytes validity, uint32_t n);

// Calls f(i) for every valid row i < n of `validity` in ascending order,
// 64 rows at a time, so that runs of nulls cost no branch per row. Reads
// exactly ceil(n / 8) bytes; bits past row n - 1 are ignored.
template <class F>
void for_each_valid_row(const uint8_t* validity, uint32_t n, F&& f) {
  const auto visit = [&](uint64_t word, uint32_t base) {
    while (word != 0) {
      f(base + static_cast<uint32_t>(__builtin_ctzll(word)));
      word &= word - 1;
    }
  };
  const uint32_t words = n / 64;
  for (uint32_t w = 0; w < words; ++w) visit(load_value<uint64_t>(validity, w), w * 64);
  const uint32_t rest = n % 64;
  if (rest != 0) {
    uint64_t word = 0;
    std::memcpy(&word, validity + uint64_t{words} * 8, (rest + 7) / 8);
    visit(word & ((uint64_t{1} << rest) - 1), words * 64);
  }
}

// A random read over an input larger than the core's own caches misses on
// nearly every row, and a loop that only loads keeps too few of those misses
// in flight: the value kTakeAhead rows on is asked for early, so that its
// line is on its way while the rows before it are copied. Small inputs sit
// in the caches already and skip the extra instruction.
inline constexpr uint32_t kTakeAhead = 64;
inline constexpr uint64_t kTakeAheadMinBytes = uint64_t{1} << 20;

// The take path: a dictionary-keeping take when the input has fewer values
// than rows (D < L, a constant or a dictionary) and the output has at least
// as many rows as the input has values; a dense gather otherwise.
constexpr bool take_keeps_dictionary(const ZarnelVector& v, uint32_t n) {
  return v.data_length < v.length && n >= v.data_length;
}

// The validity of rows[0 .. n) of `validity` (not null, n > 0): a zeroed
// block of ceil(n / 8) bytes with bit i set when row rows[i] is valid.
// Calls row(i, valid) for every i in ascending order, so that the caller
// moves the value (or a zero) in the same pass.
template <class Row>
ZarnelBytes gather_validity(const uint8_t* validity, const uint32_t* rows, uint32_t n, Row&& row) {
  const uint64_t bytes = row_bitmap_bytes(n);
  ZarnelBytes out = alloc_buffer(bytes);
  uint8_t* o = out.get();
  const uint32_t groups = n / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t i = g * 8 + k;
      const bool valid = bit_at(validity, rows[i]);
      row(i, valid);
      byte |= static_cast<uint32_t>(valid) << k;
    }
    o[g] = static_cast<uint8_t>(byte);
  }
  if (n % 8 != 0) {
    uint32_t byte = 0;
    for (uint32_t i = groups * 8; i < n; ++i) {
      const bool valid = bit_at(validity, rows[i]);
      row(i, valid);
      byte |= static_cast<uint32_t>(valid) << (i % 8);
    }
    o[groups] = static_cast<uint8_t>(byte);
  }
  return out;
}

// The used values of a dictionary-keeping take are marked in a byte map of
// d + 1 bytes for dictionaries of up to kUsedByteMapMaxValues values, its
// last byte taking the marks of null rows, and in a bitset of ceil(d / 64)
// 64-bit words above that: an eighth of the scratch, 125,000 bytes against
// 1,000,001 at a million values. A byte map lets every row store a byte and
// load none. A bitset word is read, changed and written by every row (a null
// row ORs in 0), and a row that marks the word the row just before it marked
// waits for that store: with the marks of a small dictionary on a few words
// the bitset takes about twice as long. While the byte map stays in the
// core's caches it is as fast or faster: up to about 300,000 values, a
// million rows with nulls took 0 to 6 % longer with the bitset (without
// nulls the bitset led from about 48,000 values). Once the byte map outgrows
// the second-level cache (1 MiB on the machines measured), each of its marks
// waits on a miss while the bitset still fits, and the bitset leads: 0.93x
// of the byte map's time with nulls at 500,000 values, 0.8x with nulls and
// 0.5x without at a million. The bound keeps the byte map within half of
// that cache, so that no take is slower than with the byte map, and every
// larger dictionary takes an eighth of the scratch.
inline constexpr uint32_t kUsedByteMapMaxValues = uint32_t{1} << 19;

constexpr bool used_byte_map_pays(uint32_t d) { return d <= kUsedByteMapMaxValues; }

// Words of the bitset over d values: ceil(d / 64), at least one.
constexpr uint64_t used_bit_words(uint32_t d) { return d == 0 ? 1 : (uint64_t{d} + 63) / 64; }

// What a dictionary-keeping take builds before it handles values:
//   selection   n physical indices (one entry when n is 0), owned; a null
//               row's entry is 0
//   validity    the gathered validity after the all-set test, or none (also
//               when the input has none or n is 0)
//   used        the used values: entry j (j < D) is set when a valid output
//               row reads physical value j. A byte map of D + 1 bytes (0 or
//               1; byte D is scratch) when used_byte_map_pays(D), else a
//               bitset of used_bit_words(D) words, bit j % 64 of word j / 64,
//               with no bit set from D up
//   used_bits   `used` is the bitset
//   used_count  the number of values below D marked in `used`
struct KeptRows {
  ZarnelBytes selection;
  ZarnelBytes validity;
  ZarnelBytes used;
  bool used_bits = false;
  uint32_t used_count = 0;

  uint32_t* entries() { return reinterpret_cast<uint32_t*>(selection.get()); }
  uint64_t* used_words() { return reinterpret_cast<uint64_t*>(used.get()); }
};

KeptRows keep_dictionary_rows(const ZarnelVector& v, const uint32_t* rows, uint32_t n);

// Compaction of a take in which some but not all values are used
// (0 < used_count < D): allocates the remap table of D entries, calls
// copy(k, j) for each used physical value j in ascending order (k counts the
// kept values from 0), then points every row's selection entry at its
// value's new place. Null rows keep entry 0, the first kept value. The remap
// table is freed on return.
template <class Copy>
void compact_kept_rows(KeptRows& kept, uint32_t data_length, uint32_t n, Copy&& copy) {
  ZarnelBytes remap_block = alloc_buffer(uint64_t{data_length} * sizeof(uint32_t));
  uint32_t* remap = reinterpret_cast<uint32_t*>(remap_block.get());
  if (!kept.used_bits) {
    const uint8_t* used = kept.used.get();
    // Every value gets an entry, the kept values their new places; an unused
    // value's entry is never read by a valid row. Value 0's is 0 whether
    // kept or not, so the null rows' entries 0 stay 0 and every row is
    // remapped alike.
    uint32_t k = 0;
    for (uint32_t j = 0; j < data_length; ++j) {
      remap[j] = k;
      if (used[j] != 0) copy(k++, j);
    }
  } else {
    // Only the kept values get entries, found a set bit at a time, and value
    // 0, whose entry 0 the null rows keep.
    const uint64_t* bits = kept.used_words();
    const uint64_t words = used_bit_words(data_length);
    remap[0] = 0;
    uint32_t k = 0;
    for (uint64_t w = 0; w < words; ++w) {
      uint64_t word = bits[w];
      while (word != 0) {
        const auto j = static_cast<uint32_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(word)));
        remap[j] = k;
        copy(k++, j);
        word &= word - 1;
      }
    }
  }
  uint32_t* sel = kept.entries();
  for (uint32_t i = 0; i < n; ++i) sel[i] = remap[sel[i]];
}

// The flags of a dictionary-keeping take: the input's bit 2, and bit 3 unless
// every output row is null over a non-empty input (used_count 0 < D).
constexpr uint8_t kept_dictionary_flags(uint8_t input_flags, uint32_t used_count, uint32_t data_length) {
  const uint8_t carried = input_flags & kFlagValuesBit2;
  return used_count == 0 && data_length > 0 ? carried : static_cast<uint8_t>(carried | kFlagValuesBit3);
}

// The validity of rows start .. start + count - 1, cut bit for bit: none
// when the input has none, count is 0 or every sliced row is valid; else
// ceil(count / 8) bytes with the bits past count - 1 clear. Reads input bytes
// start / 8 to (start + count - 1) / 8 only.
ZarnelBytes slice_validity(const uint8_t* validity, uint32_t start, uint32_t count);

// A copy of selection entries start .. start + count - 1 (count > 0).
ZarnelBytes copy_selection(const uint32_t* selection, uint32_t start, uint32_t count);

// A result over the shared identity selection of n rows: data_length and
// length n, flags SEL_IDENTITY | SEL_PERMUTATION. Takes both blocks; the
// table is had before they are handed over, so its failure frees them.
KernelResult dense_result(ZarnelBytes values, ZarnelBytes validity, uint32_t n, ZarnelType type);

// A result whose selection is a shared table (not owned).
KernelResult shared_selection_result(ZarnelBytes values, ZarnelBytes validity, const uint32_t* selection,
                                     uint32_t data_length, uint32_t length, ZarnelType type, uint8_t flags);

// A result that owns its selection.
KernelResult owned_selection_result(ZarnelBytes values, ZarnelBytes validity, ZarnelBytes selection,
                                    uint32_t data_length, uint32_t length, ZarnelType type, uint8_t flags);

}  // namespace zarnel

#include "zarnel/kernels/gather.h"

#include "zarnel/tables.h"

namespace zarnel {

bool bitmap_all_rows_set(const uint8_t* bits, uint32_t n) {
  const uint32_t full = n / 8;
  uint8_t all = 0xFF;
  for (uint32_t k = 0; k < full; ++k) all &= bits[k];
  if (all != 0xFF) return false;
  return n % 8 == 0 || bits[full] == static_cast<uint8_t>((1u << (n % 8)) - 1u);
}

ZarnelBytes drop_if_all_valid(ZarnelBytes validity, uint32_t n) {
  if (validity != nullptr && bitmap_all_rows_set(validity.get(), n)) return ZarnelBytes();
  return validity;
}

namespace {

// Fills the selection of rows[0 .. n), marks each valid row's value in
// `marks` (a byte map, or a bitset when kBits; see KeptRows) and returns the
// gathered validity (none without input validity or rows). The marks and
// the selection are written through restricted locals: a byte store that the
// compiler could not tell apart from the rows and the input's selection
// would make it load them again for every row.
template <bool kBits>
ZarnelBytes mark_rows(const ZarnelVector& v, const uint32_t* rows, uint32_t n, uint32_t* sel_block, void* marks) {
  const uint32_t d = v.data_length;
  uint8_t* __restrict used = static_cast<uint8_t*>(marks);
  uint64_t* __restrict words = static_cast<uint64_t*>(marks);
  uint32_t* __restrict sel = sel_block;
  const uint32_t* in_sel = v.selection;
  const auto mark = [&](uint32_t p) {
    if constexpr (kBits) {
      words[p / 64] |= uint64_t{1} << (p % 64);
    } else {
      used[p] = 1;
    }
  };
  if (v.validity == nullptr || n == 0) {
    const auto keep = [&](uint32_t i) {
      const uint32_t p = in_sel[rows[i]];
      sel[i] = p;
      mark(p);
    };
    // The selection entries are read at random, as a dense take reads its
    // values, and are asked for as early.
    uint32_t i = 0;
    if (uint64_t{v.length} * sizeof(uint32_t) >= kTakeAheadMinBytes && n > kTakeAhead) {
      for (; i < n - kTakeAhead; ++i) {
        __builtin_prefetch(in_sel + rows[i + kTakeAhead]);
        keep(i);
      }
    }
    for (; i < n; ++i) keep(i);
    return ZarnelBytes();
  }
  // A null row's selection entry lies below data_length too, so it is read
  // like any other; the row then stores 0. Masks rather than a choice: the
  // compiler turns a choice into a branch, which random nulls mispredict. In
  // a byte map a null row marks entry d, past the values; in a bitset it ORs
  // 0 into the word its entry falls in, where a fixed word for every null
  // row would make each wait on the one before.
  return gather_validity(v.validity, rows, n, [&](uint32_t i, bool valid) {
    const uint32_t mask = 0u - static_cast<uint32_t>(valid);
    if constexpr (kBits) {
      const uint32_t entry = in_sel[rows[i]];
      sel[i] = entry & mask;
      words[entry / 64] |= uint64_t{valid} << (entry % 64);
    } else {
      const uint32_t p = in_sel[rows[i]] & mask;
      sel[i] = p;
      used[p | (d & ~mask)] = 1;
    }
  });
}

// The bitset's marking, kept out of keep_dictionary_rows so that the byte
// map's loop there gets its registers as if the bitset were not beside it:
// with both inlined, the byte map's loop with nulls ran short of registers
// and loaded the gathered validity's pointer from the stack once every 8
// rows, a load that the loop alone does not make.
[[gnu::noinline]] ZarnelBytes mark_rows_in_bitset(const ZarnelVector& v, const uint32_t* rows, uint32_t n,
                                                  uint32_t* sel_block, uint64_t* bits) {
  return mark_rows<true>(v, rows, n, sel_block, bits);
}

}  // namespace

KeptRows keep_dictionary_rows(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  const uint32_t d = v.data_length;
  KeptRows kept;
  kept.selection = alloc_buffer(uint64_t{n == 0 ? 1u : n} * sizeof(uint32_t));
  kept.used_bits = !used_byte_map_pays(d);
  ZarnelBytes validity;
  uint32_t count = 0;
  if (!kept.used_bits) {
    kept.used = alloc_buffer(uint64_t{d} + 1);
    uint8_t* used = kept.used.get();
    std::memset(used, 0, uint64_t{d} + 1);
    validity = mark_rows<false>(v, rows, n, kept.entries(), used);
    for (uint32_t j = 0; j < d; ++j) count += used[j];
  } else {
    const uint64_t words = used_bit_words(d);
    kept.used = alloc_buffer(words * sizeof(uint64_t));
    uint64_t* bits = kept.used_words();
    std::memset(bits, 0, words * sizeof(uint64_t));
    validity = mark_rows_in_bitset(v, rows, n, kept.entries(), bits);
    for (uint64_t w = 0; w < words; ++w) count += static_cast<uint32_t>(__builtin_popcountll(bits[w]));
  }
  kept.validity = drop_if_all_valid(std::move(validity), n);
  kept.used_count = count;
  return kept;
}

ZarnelBytes slice_validity(const uint8_t* validity, uint32_t start, uint32_t count) {
  if (validity == nullptr || count == 0) return ZarnelBytes();
  const uint64_t bytes = row_bitmap_bytes(count);
  ZarnelBytes out = alloc_buffer(bytes);
  uint8_t* o = out.get();
  const uint32_t shift = start % 8;
  const uint64_t pos = start / 8;
  if (shift == 0) {
    std::memcpy(o, validity + pos, bytes);
  } else {
    // The byte above is needed only while it still holds sliced rows; the
    // input's last byte may be the last of its buffer.
    const uint64_t last = (uint64_t{start} + count - 1) / 8;
    for (uint64_t i = 0; i < bytes; ++i) {
      uint32_t b = static_cast<uint32_t>(validity[pos + i]) >> shift;
      if (pos + i < last) b |= static_cast<uint32_t>(validity[pos + i + 1]) << (8 - shift);
      o[i] = static_cast<uint8_t>(b);
    }
  }
  if (count % 8 != 0) o[bytes - 1] &= static_cast<uint8_t>((1u << (count % 8)) - 1u);
  return drop_if_all_valid(std::move(out), count);
}

ZarnelBytes copy_selection(const uint32_t* selection, uint32_t start, uint32_t count) {
  const uint64_t bytes = uint64_t{count} * sizeof(uint32_t);
  ZarnelBytes out = alloc_buffer(bytes);
  std::memcpy(out.get(), selection + start, bytes);
  return out;
}

KernelResult dense_result(ZarnelBytes values, ZarnelBytes validity, uint32_t n, ZarnelType type) {
  return shared_selection_result(std::move(values), std::move(validity), zarnel_identity_sel(n), n, n, type,
                                 SEL_IDENTITY | SEL_PERMUTATION);
}

KernelResult shared_selection_result(ZarnelBytes values, ZarnelBytes validity, const uint32_t* selection,
                                     uint32_t data_length, uint32_t length, ZarnelType type, uint8_t flags) {
  KernelResult r;
  r.data = values.release();
  r.validity = validity.release();
  r.selection = selection;
  r.owns_selection = 0;
  r.data_length = data_length;
  r.length = length;
  r.type = type;
  r.flags = flags;
  return r;
}

KernelResult owned_selection_result(ZarnelBytes values, ZarnelBytes validity, ZarnelBytes selection,
                                    uint32_t data_length, uint32_t length, ZarnelType type, uint8_t flags) {
  KernelResult r;
  r.data = values.release();
  r.validity = validity.release();
  r.selection = reinterpret_cast<const uint32_t*>(selection.release());
  r.owns_selection = 1;
  r.data_length = data_length;
  r.length = length;
  r.type = type;
  r.flags = flags;
  return r;
}

}  // namespace zarnel

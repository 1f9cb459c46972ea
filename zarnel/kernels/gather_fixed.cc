/*
 * Take, slice and materialize for fixed-width element types, written once as templates over the
 * element C and instantiated by thin per-type wrappers that register_gather_fixed_kernels installs
 * in the kernel table. Take checks row counts, then either keeps dictionary shape
 * (keep_dictionary_rows marks the used values, compact_kept_rows renumbers them) or gathers one
 * value per row, with a prefetching loop for large dense inputs. Slice block-copies, gathers
 * through the selection or, for 8- and 16-byte elements, keeps every value with a copied selection
 * when that is smaller. Materialize gathers through the selection, zeroes null rows and copies the
 * validity bytes. TakeRules and the materialize template flag carry the per-type differences.
 */
#include "zarnel/kernels/gather_fixed.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

// The 16-byte kernels and the slice size test rely on __int128 being exactly 16 bytes; compilation
// stops otherwise.
static_assert(sizeof(__int128) == 16);

// What sets the members of one operation apart, besides the element C.
struct TakeRules {
  bool keeps_dictionary;  // may take the dictionary-keeping path
  bool drops_all_valid;   // applies the all-set test to a gathered validity
};
// kTakeTemplate serves the narrow, float and INT64 takes, kTakeInt128 always gathers densely, and
// kTakeInterval also keeps a gathered validity whose bits are all set.
inline constexpr TakeRules kTakeTemplate{true, true};
inline constexpr TakeRules kTakeInt128{false, true};
inline constexpr TakeRules kTakeInterval{false, false};

template <class C>
inline void store(C* out, uint64_t i, C x) {
  out[i] = x;
}

template <class C>
ZarnelBytes alloc_elements(uint32_t count) {
  return arith::alloc_values<C>(count);
}

// The single value of a kept dictionary whose taken rows are all null.
template <class C>
ZarnelBytes zero_element() {
  ZarnelBytes b = alloc_buffer(sizeof(C));
  std::memset(b.get(), 0, sizeof(C));
  return b;
}

// Branches on used, the number of distinct values that valid rows read: all d used copies the
// value block unchanged; none used gives one zero value; otherwise compact_kept_rows writes each
// used value j to slot k in input order, so d = 5 with values 1 and 3 used gives data_length 2.
template <class C>
KernelResult take_dictionary(const ZarnelVector& v, const uint32_t* rows, uint32_t n, ZarnelType type) {
  const uint32_t d = v.data_length;
  KeptRows kept = keep_dictionary_rows(v, rows, n);
  const uint32_t used = kept.used_count;
  const uint8_t flags = kept_dictionary_flags(v.flags, used, d);
  ZarnelBytes values;
  uint32_t data_length = d;
  if (used == d) {
    values = alloc_elements<C>(d);
    // At d = 0 nothing is copied, so v.data is never handed to memcpy then.
    if (d != 0) std::memcpy(values.get(), v.data, uint64_t{d} * sizeof(C));
  } else if (used == 0) {
    // Every output row is null; their entries are already 0.
    values = zero_element<C>();
    data_length = 1;
  } else {
    values = alloc_elements<C>(used);
    C* out = reinterpret_cast<C*>(values.get());
    compact_kept_rows(kept, d, n, [&](uint32_t k, uint32_t j) { store(out, k, load_value<C>(v.data, j)); });
    data_length = used;
  }
  return owned_selection_result(std::move(values), std::move(kept.validity), std::move(kept.selection), data_length, n,
                                type, flags);
}

// The main loop stops kTakeAhead rows before the end so that rows[i + kTakeAhead] stays inside the
// row list; the tail loop copies the remaining rows without prefetching, and with n <= kTakeAhead
// only the tail runs.
template <class C>
void take_dense_rows(C* __restrict out, const void* data, const uint32_t* rows, uint32_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t i = 0;
  if (n > kTakeAhead) {
    for (; i < n - kTakeAhead; ++i) {
      __builtin_prefetch(bytes + uint64_t{rows[i + kTakeAhead]} * sizeof(C));
      store(out, i, load_value<C>(data, rows[i]));
    }
  }
  for (; i < n; ++i) store(out, i, load_value<C>(data, rows[i]));
}

template <class C, TakeRules Rules>
KernelResult take(const char* kernel, ZarnelType type, const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  // Both the input's length and the result's row count are checked before anything is allocated.
  check_row_count(kernel, v.length);
  check_row_count(kernel, n);
  if constexpr (Rules.keeps_dictionary) {
    // Only the template and INT64 takes get here; the header's rule is n >= data_length over an
    // input with fewer values than rows.
    if (take_keeps_dictionary(v, n)) return take_dictionary<C>(v, rows, n, type);
  }
  ZarnelBytes values = alloc_elements<C>(n);
  // A fresh block: no input is reachable through it.
  C* __restrict out = reinterpret_cast<C*>(values.get());
  ZarnelBytes validity;
  // A dense input whose identity flag is trusted is read as values[rows[i]]:
  // one random read per row instead of two, the same rows.
  arith::with_rows<C>(v, [&](auto in) {
    constexpr bool kDense = std::is_same_v<decltype(in), arith::DenseRows<C>>;
    // The prefetching loop also needs no validity and at least kTakeAheadMinBytes of values;
    // smaller dense inputs and every other shape read through the view that with_rows chose.
    if (kDense && v.validity == nullptr && uint64_t{v.data_length} * sizeof(C) >= kTakeAheadMinBytes) {
      take_dense_rows(out, v.data, rows, n);
    } else if (v.validity == nullptr || n == 0) {
      for (uint32_t i = 0; i < n; ++i) store(out, i, in[rows[i]]);
    } else {
      // gather_validity hands each taken row's bit to the callback; a null row stores C{}, so its
      // slot holds zero rather than the input's value.
      validity = gather_validity(v.validity, rows, n, [&](uint32_t i, bool valid) {
        const C x = in[rows[i]];
        store(out, i, valid ? x : C{});
      });
    }
  });
  // When all n gathered bits are set, the validity is dropped; the interval take keeps it.
  if constexpr (Rules.drops_all_valid) validity = drop_if_all_valid(std::move(validity), n);
  return dense_result(std::move(values), std::move(validity), n, type);
}

// Whether a slice of `count` rows over d values is smaller kept in
// dictionary shape: all d values plus one selection entry per row, against
// one value per row.
template <class C>
constexpr bool slice_keeps_dictionary(uint32_t d, uint32_t count) {
  // Widened to 64 bits so the products cannot overflow; for 8-byte values with d = 4, count = 9
  // gives 32 + 36 = 68 < 72 and keeps, while count = 8 gives 64 < 64 and does not.
  return sizeof(C) * uint64_t{d} + 4 * uint64_t{count} < sizeof(C) * uint64_t{count};
}

template <class C>
KernelResult slice(const char* kernel, ZarnelType type, const ZarnelVector& v, uint32_t start, uint32_t count) {
  check_row_count(kernel, v.length);
  check_row_count(kernel, count);
  ZarnelBytes validity = slice_validity(v.validity, start, count);
  const uint32_t d = v.data_length;
  // The identity flag counts only with one value per row; over fewer values the slice follows the
  // selection.
  const bool block_copy = d == v.length && (v.flags & SEL_IDENTITY) != 0;
  // With no values or no rows there is no dictionary worth keeping.
  const bool dense = block_copy || d == 0 || count == 0;
  // Only 8- and 16-byte values can ever come out smaller in dictionary shape.
  if constexpr (sizeof(C) >= 8) {
    if (!dense && slice_keeps_dictionary<C>(d, count)) {
      ZarnelBytes values = alloc_elements<C>(d);
      std::memcpy(values.get(), v.data, uint64_t{d} * sizeof(C));
      ZarnelBytes selection = copy_selection(v.selection, start, count);
      // Flags 0: the kept selection claims neither identity nor permutation.
      return owned_selection_result(std::move(values), std::move(validity), std::move(selection), d, count, type, 0);
    }
  }
  ZarnelBytes values = alloc_elements<C>(count);
  if (block_copy) {
    std::memcpy(values.get(), static_cast<const uint8_t*>(v.data) + uint64_t{start} * sizeof(C),
                uint64_t{count} * sizeof(C));
  } else {
    C* out = reinterpret_cast<C*>(values.get());
    // Null rows keep their input values here: a slice moves rows, it does not mask them.
    const uint32_t* sel = v.selection + start;
    for (uint32_t i = 0; i < count; ++i) store(out, i, load_value<C>(v.data, sel[i]));
  }
  return dense_result(std::move(values), std::move(validity), count, type);
}

// kValidityByteWhenEmpty decides whether an input with a validity but no rows yields a one-byte
// validity or none.
template <class C, bool kValidityByteWhenEmpty>
KernelResult materialize(const char* kernel, ZarnelType type, const ZarnelVector& v) {
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  ZarnelBytes values = alloc_elements<C>(n);
  // A fresh block: no input is reachable through it.
  C* __restrict out = reinterpret_cast<C*>(values.get());
  const void* data = v.data;
  const uint32_t* sel = v.selection;
  const uint8_t* in_validity = v.validity;
  ZarnelBytes validity;
  if (in_validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) store(out, i, load_value<C>(data, sel[i]));
  } else {
    // Eight rows per validity byte, each row's value or zero chosen without
    // a branch.
    const uint32_t groups = n / 8;
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t byte = in_validity[g];
      for (uint32_t k = 0; k < 8; ++k) {
        const C x = load_value<C>(data, sel[g * 8 + k]);
        out[g * 8 + k] = ((byte >> k) & 1u) != 0 ? x : C{};
      }
    }
    // The last n % 8 rows, e.g. 5 of 13, are read one bit at a time with bit_at.
    for (uint32_t i = groups * 8; i < n; ++i) {
      const C x = load_value<C>(data, sel[i]);
      store(out, i, bit_at(in_validity, i) ? x : C{});
    }
    // The first ceil(n / 8) bytes are copied as they are, so bits past the last row survive; at n
    // = 5 one byte is copied.
    const uint64_t bytes = row_bitmap_bytes(n);
    if (bytes != 0) {
      validity = alloc_buffer(bytes);
      std::memcpy(validity.get(), in_validity, bytes);
    } else if constexpr (kValidityByteWhenEmpty) {
      // Describes no row; zeroed so that nothing uninitialised is handed out.
      validity = alloc_buffer(1);
      validity.get()[0] = 0;
    }
  }
  return dense_result(std::move(values), std::move(validity), n, type);
}

}  // namespace

// Each wrapper passes its own name, which the row count error carries, and the type stamped on the
// result.
template <ZarnelType T>
KernelResult fixed_int_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  return take<physical_t<T>, kTakeTemplate>("fixed_int_take", T, v, rows, n);
}
template <ZarnelType T>
KernelResult fixed_int_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  return slice<physical_t<T>>("fixed_int_slice", T, v, start, count);
}
template <ZarnelType T>
KernelResult fixed_int_materialize(const ZarnelVector& v) {
  return materialize<physical_t<T>, true>("fixed_int_materialize", T, v);
}

template <ZarnelType T>
KernelResult float_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  return take<physical_t<T>, kTakeTemplate>("float_take", T, v, rows, n);
}
template <ZarnelType T>
KernelResult float_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  return slice<physical_t<T>>("float_slice", T, v, start, count);
}
template <ZarnelType T>
KernelResult float_materialize(const ZarnelVector& v) {
  return materialize<physical_t<T>, true>("float_materialize", T, v);
}

KernelResult i64_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  return take<int64_t, kTakeTemplate>("i64_take", INT64, v, rows, n);
}
KernelResult i64_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  return slice<int64_t>("i64_slice", INT64, v, start, count);
}
// false: at n = 0 with a validity this kernel returns no validity byte, unlike the template
// kernels.
KernelResult i64_materialize(const ZarnelVector& v) { return materialize<int64_t, false>("i64_materialize", INT64, v); }

KernelResult int128_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  return take<__int128, kTakeInt128>("int128_take", INT128_T103, v, rows, n);
}
KernelResult int128_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  return slice<__int128>("int128_slice", INT128_T103, v, start, count);
}
KernelResult int128_materialize(const ZarnelVector& v) {
  return materialize<__int128, false>("int128_materialize", INT128_T103, v);
}

KernelResult interval_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n) {
  return take<IntervalValue, kTakeInterval>("interval_take", INTERVAL, v, rows, n);
}
KernelResult interval_slice(const ZarnelVector& v, uint32_t start, uint32_t count) {
  return slice<IntervalValue>("interval_slice", INTERVAL, v, start, count);
}
KernelResult interval_materialize(const ZarnelVector& v) {
  return materialize<IntervalValue, false>("interval_materialize", INTERVAL, v);
}

// Slots 15 to 17 of the fixed-width types.
void register_gather_fixed_kernels(KernelTable& table) {
  // for_each_type calls the lambda once per listed type, filling that type's take, slice and
  // materialize entries with its instantiation.
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64>([&]<ZarnelType T>() {
    table[T].take = &fixed_int_take<T>;
    table[T].slice = &fixed_int_slice<T>;
    table[T].materialize = &fixed_int_materialize<T>;
  });
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    table[T].take = &float_take<T>;
    table[T].slice = &float_slice<T>;
    table[T].materialize = &float_materialize<T>;
  });
  // INT64, INT128 and INTERVAL have non-template kernels, each with its own TakeRules or
  // materialize flag.
  table[INT64].take = &i64_take;
  table[INT64].slice = &i64_slice;
  table[INT64].materialize = &i64_materialize;
  table[INT128_T103].take = &int128_take;
  table[INT128_T103].slice = &int128_slice;
  table[INT128_T103].materialize = &int128_materialize;
  table[INTERVAL].take = &interval_take;
  table[INTERVAL].slice = &interval_slice;
  table[INTERVAL].materialize = &interval_materialize;
}

}  // namespace zarnel

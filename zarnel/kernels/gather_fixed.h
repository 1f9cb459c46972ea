// Take, slice and materialize of the fixed-width types: slots 15, 16 and 17
// of the kernel table. Values are opaque elements of 1, 2, 4, 8 or 16 bytes,
// copied bit for bit (floats keep their sign of zero and NaN payloads); the
// only value a kernel writes itself is zero. Each kernel stamps its own type
// on the result: the INT32 kernels type 3 also for types 30 and 41, the
// INT64 kernels type 4 also for 5, 40 and 42.
//
// Take (v, rows, n): row i of the result is row rows[i] of v.
//   dense gather       when n < D or D >= L (D = data_length, L = length):
//                      one value per row, a null row's zero; the validity
//                      gathered and dropped when every row is valid;
//                      identity selection, flags 3
//   dictionary-keeping otherwise (a constant or dictionary input, n >= D):
//                      the values that valid rows use, in their input order,
//                      an owned selection pointing at them (0 for null rows),
//                      flags (input flags & 4) | 8, or input flags & 4 with
//                      one zero value when every row is null
//   int128_take and interval_take always gather densely; interval_take keeps
//   its gathered validity even when every row is valid.
//
// Slice (v, start, count): rows start .. start + count - 1. The validity is
// cut bit for bit (none when every sliced row is valid). The values are one
// block copy for a dense input with the identity flag, a gather otherwise;
// the 8- and 16-byte kernels instead keep every value and copy the sliced
// selection entries (flags 0) when that takes fewer bytes:
// W·D + 4·count < W·count.
//
// Materialize (v): one value per row through the selection, a null row's
// zero; the validity's first ceil(n / 8) bytes copied as they are (bits past
// the last row included, never dropped); identity selection, flags 3. At
// n = 0 with a validity the narrow and float kernels return one byte of
// validity, the INT64, INT128 and INTERVAL kernels none.
//
// Errors: std::length_error "<kernel>: row count above 2147483648" when v or
// the result would hold more than 2^31 rows, before anything is allocated;
// std::bad_alloc when an allocation fails. Nothing allocated stays behind.
// Row numbers, slice bounds and selection entries are not checked: each lies
// inside the input (a null row's entry too), as the caller guarantees.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64.
template <ZarnelType T>
KernelResult fixed_int_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
template <ZarnelType T>
KernelResult fixed_int_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
template <ZarnelType T>
KernelResult fixed_int_materialize(const ZarnelVector& v);

// FLOAT32, FLOAT64.
template <ZarnelType T>
KernelResult float_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
template <ZarnelType T>
KernelResult float_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
template <ZarnelType T>
KernelResult float_materialize(const ZarnelVector& v);

KernelResult i64_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
KernelResult i64_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
KernelResult i64_materialize(const ZarnelVector& v);

KernelResult int128_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
KernelResult int128_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
KernelResult int128_materialize(const ZarnelVector& v);

KernelResult interval_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
KernelResult interval_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
KernelResult interval_materialize(const ZarnelVector& v);

}  // namespace zarnel

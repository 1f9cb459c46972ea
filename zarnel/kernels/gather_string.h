// Take, slice, materialize and dictionary encode of the four string types
// (VARCHAR, STRING_T63, VARBINARY, STRING_T65), slots 15 to 18.
//
// Every result owns one StringData block from zarnel_traced_malloc: the
// 56-byte header, the slots (one zeroed slot when there are none), then an
// arena of exactly the payload bytes the slots refer to. The arena is sized
// in a pass of its own before the block is allocated; a total above
// 0xFFFFFFFF bytes (offsets are 32 bits) is refused with std::overflow_error
// "<kernel>: arena exceeds 4 GB" ("str_slice(dense): ..." for the row-order
// slice). A result never points into its input's buffers.
//
// Header fields: slots at block + 56; arena after the slots, or null when
// empty; slot_count; arena_used = arena_length; validity equal to the
// result's own validity pointer; payloads_elided 1 when a long slot written
// into the block is elided (offset 0xFFFFFFFF); type VARCHAR whatever the
// input's string type. The KernelResult's type is VARCHAR too.
//
// A long slot whose payload is elided (its offset 0xFFFFFFFF, or the input's
// payloads_elided set) is carried with offset 0xFFFFFFFF and never read.
// Dictionary encode needs payloads and refuses such an input before it
// reads or allocates anything: std::invalid_argument
// "str_dictionary_encode: string payloads are elided".
//
// Validity bitmaps follow the bitmap_block_bytes(n) size rule, bits past the
// last row clear. Take and slice drop a validity whose rows are all valid;
// materialize and dictionary encode keep their copy.
//
// Shapes: take keeps the dictionary (the input's slots and arena copied
// whole, one code per row, a null row's 0) when n >= data_length, else it
// gathers densely, storing a payload that many rows share once. Slice copies
// row by row for a dense input in row order, gathers like a dense take when
// count < data_length, and keeps the dictionary otherwise (a null row keeps
// its selection entry). Materialize copies every physical payload, used or
// not. Dictionary encode merges values by content in first-seen order.
//
// Errors besides those above: std::length_error "<kernel>: row count above
// 2147483648" before anything is allocated; std::overflow_error
// "str_dictionary_encode: dedup table exceeds 2^31 entries"; std::bad_alloc.
// Nothing allocated stays behind. Row numbers, slice bounds and selection
// entries are trusted, and the input must carry its StringData.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

KernelResult str_take(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
KernelResult str_slice(const ZarnelVector& v, uint32_t start, uint32_t count);
KernelResult str_materialize(const ZarnelVector& v);
KernelResult str_dictionary_encode(const ZarnelVector& v);

}  // namespace zarnel

// Huge-page advice for large fresh buffers. Internal to the libraries: no
// installed header includes this one.
#pragma once

#include <cstddef>

namespace zarnel {

// Buffers below this size are not worth advising.
inline constexpr size_t kHugePageAdviceMin = size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + size) with
// huge pages where it offers them (transparent huge pages in "madvise" mode).
// A fresh buffer then costs one fault per 2 MiB on its first touch instead of
// one per 4 KiB, which is most of the price of filling a large buffer that
// malloc has just mapped. Ranges below kHugePageAdviceMin, and systems that
// refuse the advice, are left as they are; the contents never change.
void advise_huge_pages(void* p, size_t size);

}  // namespace zarnel

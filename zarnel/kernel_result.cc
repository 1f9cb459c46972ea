/*
 * Hands a finished kernel result's buffers to a vector owner, and allocates traced blocks in RAII
 * owners for kernels to fill.
 */
#include "zarnel/kernel_result.h"

#include "zarnel/errors.h"

namespace zarnel {

void hand_over(KernelResult&& result, VectorOwner& owner) noexcept {
  owner.vector = result.view();
  owner.values.reset(result.data);
  owner.validity.reset(result.validity);
  // A shared table (owns_selection 0) stays out of the owner so it is never freed; the view still
  // points at it.
  owner.selection.reset(result.owns_selection != 0 ? const_cast<uint32_t*>(result.selection) : nullptr);
  // The buffers now belong to the owner: forget them without releasing.
  result.data = nullptr;
  result.validity = nullptr;
  result.owns_selection = 0;
  result.reset();
}

ZarnelBytes alloc_buffer(size_t bytes) {
  ZarnelBytes block(static_cast<uint8_t*>(zarnel_traced_malloc(bytes)));
  if (block == nullptr) throw_bad_alloc();
  return block;
}

}  // namespace zarnel

// A column vector that has passed the writer's checks (check_column_vector):
// the row limit, every selection code below data_length, string blocks whose
// slots lie in their arena, values present where the type needs them. Only
// the check creates one, so code that takes a CheckedVector reads its rows
// without checking them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

class CheckedVector;

// The checks every column vector passes before any of its values is read:
// the row limit, the selection (present, every code below data_length, the
// identity when SEL_IDENTITY is set), string blocks (slots present and inside
// the arena, or elided consistently), values present where the type needs
// them, FIXED2N sizes that fit 64 bits, and ARRAY offsets (data_length + 1 of
// them) that fit the child.
// logical may be null. Code 7 naming the column.
Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                           const std::string& name);

// Checks v as the overload above does and, when it passes, stores the
// checked vector in *checked.
Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                           const std::string& name, std::optional<CheckedVector>* checked);

// Bytes of one value of a type with a fixed item width, 2 × dimension for
// FIXED2N (0 without its descriptor); 0 when the type has none.
uint64_t value_width(uint32_t type, const LogicalType* logical);

class CheckedVector {
 public:
  const ZarnelVector& vector() const { return v_; }

 private:
  explicit CheckedVector(const ZarnelVector& v) : v_(v) {}
  friend Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                                    const std::string& name, std::optional<CheckedVector>* checked);

  ZarnelVector v_;
};

}  // namespace tovik

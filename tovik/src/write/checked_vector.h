// A column vector that has passed the writer's checks (check_column_vector):
// the row limit, every selection code below data_length, string blocks whose
// slots lie in their arena, values present where the type needs them. Only
// the check creates one, so code that takes a CheckedVector reads its rows
// without checking them again.
#pragma once

#include <optional>
#include <string>

#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

class CheckedVector;

// Checks v as check_column_vector does and, when it passes, stores the
// checked vector in *checked. Defined with the writer's column staging.
Status check_column_vector(const ZarnelVector& v, const VectorOwner* owner, const LogicalType* logical,
                           const std::string& name, std::optional<CheckedVector>* checked);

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

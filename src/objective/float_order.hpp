#pragma once
// A strict weak order on floats that puts NaN after every number. The plain
// `<` is not a strict weak order once NaN is present, and handing it to a
// sort or selection is undefined behaviour; on NaN-free data this order
// compares exactly as `<`, so selections reorder identically.

namespace tavrel::internal {

inline bool nan_last_less(float a, float b) {
  return a < b || (b != b && a == a);
}

}  // namespace tavrel::internal

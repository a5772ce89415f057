#include "common/base/progress.h"

#include <limits>

namespace tide {

int Percentage(int64_t count, int64_t size) {
  if (size == 0) return -1;
  // Integer division truncates toward zero, as the gauge expects. Counts so
  // large that count * 100 would overflow go through long double.
  long double wide;
  if (count <= std::numeric_limits<int64_t>::max() / 100 &&
      count >= std::numeric_limits<int64_t>::min() / 100) {
    const int64_t value = count * 100 / size;
    wide = static_cast<long double>(value);
  } else {
    wide = static_cast<long double>(count) * 100.0L / static_cast<long double>(size);
  }
  // Saturate rather than wrap: a huge value must still read as out of range.
  if (wide > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (wide < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(wide);
}

}  // namespace tide

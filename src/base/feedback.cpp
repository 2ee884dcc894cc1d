#include "base/feedback.h"

#include <cfenv>
#include <cmath>

namespace norvex {

int Feedback::undelete_percent() const {
  if (undelete_total <= 0) return 0;
  const double ratio = static_cast<double>(undelete_done) / static_cast<double>(undelete_total) * 100.0;
  // nearbyint follows the current rounding mode, which is round-half-even by default.
  return static_cast<int>(std::nearbyint(ratio));
}

}  // namespace norvex

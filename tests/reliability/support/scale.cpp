/*
 * Derives one factor from the environment and the build, and multiplies test sizes by it.
 */
#include "scale.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace recfile::reliability {

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool SoakMode() {
  const char* soak = getenv("RECFILE_SOAK");
  return soak != nullptr && strcmp(soak, "1") == 0;
}

double ScaleFactor() {
  const char* given = getenv("RECFILE_RELIABILITY_SCALE");
  if (given != nullptr && *given != '\0') {
    double factor = strtod(given, nullptr);
    // Text that is no number parses as 0 and, like a negative factor, falls through to the
    // defaults.
    if (factor > 0) return factor;
  }
  if (SoakMode()) return 20.0;
  return SanitizedBuild() ? 0.5 : 1.0;
}

int64_t Scaled(int64_t count, int64_t floor) {
  // Halves round away from zero: 5 at factor 0.5 gives 3.
  auto scaled = static_cast<int64_t>(std::llround(static_cast<double>(count) * ScaleFactor()));
  return scaled < floor ? floor : scaled;
}

}  // namespace recfile::reliability

// scale.h - how long the reliability tests run.
//
// The default sizes suit a CI run. RECFILE_SOAK=1 runs every test about
// twenty times longer for a soak run by hand; RECFILE_RELIABILITY_SCALE=<f>
// sets the factor directly (0.1 for a quick look). A build with the address
// and undefined-behaviour sanitizers runs at half size unless told otherwise,
// since every call costs several times more there.
#ifndef RECFILE_TESTS_RELIABILITY_SCALE_H
#define RECFILE_TESTS_RELIABILITY_SCALE_H

#include <cstdint>

namespace recfile::reliability {

double ScaleFactor();

// `count` times the scale factor, never below `floor`.
int64_t Scaled(int64_t count, int64_t floor = 1);

bool SoakMode();

// True in a build with the address sanitizer: every call costs several
// times more there, and its allocator keeps freed memory in quarantine.
bool SanitizedBuild();

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_SCALE_H

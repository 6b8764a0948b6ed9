// reliability_driver - the processes that the reliability tests start, kill
// and watch:
//
//   reliability_driver crash-writer FILE SEED
//   reliability_driver power-cut-writer FILE FLAGS SEED OPENS CHANGES
//   reliability_driver logged-writer FILE FAULT SEED OPENS COMMITS
//   reliability_driver writer FILE SLOT OPS SEED REPORT
//   reliability_driver reader FILE STOPFILE SEED REPORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drivers.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: reliability_driver crash-writer FILE SEED\n"
          "       reliability_driver power-cut-writer FILE FLAGS SEED OPENS CHANGES\n"
          "       reliability_driver logged-writer FILE FAULT SEED OPENS COMMITS\n"
          "       reliability_driver writer FILE SLOT OPS SEED REPORT\n"
          "       reliability_driver reader FILE STOPFILE SEED REPORT\n");
  return 2;
}

uint32_t Seed(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace recfile::reliability;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "crash-writer" && argc == 4) return RunCrashWriter(argv[2], Seed(argv[3]));
  if (command == "power-cut-writer" && argc == 7)
    return RunPowerCutWriter(argv[2], static_cast<int16_t>(strtol(argv[3], nullptr, 0)),
                             Seed(argv[4]), atoi(argv[5]), atoi(argv[6]));
  if (command == "logged-writer" && argc == 7)
    return RunLoggedWriter(argv[2], argv[3], Seed(argv[4]), atoi(argv[5]), atoi(argv[6]));
  if (command == "writer" && argc == 7)
    return RunConcurrentWriter(argv[2], atoi(argv[3]), atoll(argv[4]), Seed(argv[5]), argv[6]);
  if (command == "reader" && argc == 6) return RunReader(argv[2], argv[3], Seed(argv[4]), argv[5]);
  return Usage();
}

// progress.h - a progress bar on stderr for long work. It appears only when
// stderr is a terminal, the work has run for a while and --quiet was not
// given, so scripts and short runs see nothing of it.
#ifndef RECFILE_TOOLS_PROGRESS_H
#define RECFILE_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace recfile::tools {

class Progress {
 public:
  // `total` units of work; 0 when unknown (then a count is shown).
  Progress(std::string label, int64_t total);
  ~Progress();  // clears the bar

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(int64_t units = 1);

 private:
  void Draw();

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuietStart{500};
  static constexpr std::chrono::milliseconds kRedrawEvery{100};

  std::string label_;
  int64_t total_;
  int64_t done_ = 0;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_PROGRESS_H

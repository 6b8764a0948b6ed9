// progress.cpp - the terminal progress bar.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "quiet.h"

namespace recfile::tools {

Progress::Progress(std::string label, int64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(!Quiet() && isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_draw_(start_) {}

Progress::~Progress() {
  // Returns to column one and erases the line, but only if something was drawn.
  if (drawn_) std::fprintf(stderr, "\r\033[K");
}

void Progress::Advance(int64_t units) {
  done_ += units;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // A call at 499 ms draws nothing, one at 500 ms draws, and the next drawing comes at 600 ms or
  // later.
  if (now - start_ < kQuietStart || now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  Draw();
}

void Progress::Draw() {
  constexpr int kWidth = 40;
  if (total_ > 0) {
    // Capped so the padding width cannot go negative. 30 of 120 gives 10 marks and 25%.
    const int64_t done = done_ < total_ ? done_ : total_;
    const auto filled = static_cast<int>(done * kWidth / total_);
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %lld/%lld", label_.c_str(), filled,
                 "########################################", kWidth - filled, "",
                 static_cast<int>(done * 100 / total_), static_cast<long long>(done),
                 static_cast<long long>(total_));
  } else {
    std::fprintf(stderr, "\r%s %lld", label_.c_str(), static_cast<long long>(done_));
  }
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace recfile::tools

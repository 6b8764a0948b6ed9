// outcome.h - the result of a utility step that can fail: success, or a
// message for the user that names what was wrong.
#ifndef RECFILE_TOOLS_OUTCOME_H
#define RECFILE_TOOLS_OUTCOME_H

#include <string>
#include <utility>

namespace recfile::tools {

class Outcome {
 public:
  static Outcome Ok() { return Outcome(); }
  // `exit_code` is the utility's answer for this failure (failure.h): 1,
  // the work failed, unless the failure says more (3: cannot open).
  static Outcome Error(std::string message, int exit_code = 1) {
    return Outcome(std::move(message), exit_code);
  }

  bool ok() const { return !failed_; }
  // Empty on success.
  const std::string& message() const { return message_; }
  // 0 on success.
  int exit_code() const { return exit_code_; }

 private:
  Outcome() = default;
  Outcome(std::string message, int exit_code)
      : failed_(true), message_(std::move(message)), exit_code_(exit_code) {}

  bool failed_ = false;
  std::string message_;
  int exit_code_ = 0;
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_OUTCOME_H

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
  static Outcome Error(std::string message) { return Outcome(std::move(message)); }

  bool ok() const { return !failed_; }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  Outcome() = default;
  explicit Outcome(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_OUTCOME_H

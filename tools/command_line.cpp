// command_line.cpp - naming the unknown word of a command line.
#include "command_line.h"

#include <algorithm>

namespace recfile::tools {
namespace {

// Insertions, deletions and substitutions that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: after round i, row[j] is the number of edits between
  // the first i characters of `a` and the first j of `b`. It starts as the row for an empty `a`,
  // where j insertions are needed.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three choices are deleting from `a`, inserting from `b`, and substituting, which is
      // free when the characters match. `above` was saved first because this overwrites the value
      // the next column needs as its diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool Holds(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string WithHint(std::string message, const std::string& word,
                     const std::vector<std::string>& candidates) {
  const std::string nearest = NearestWord(word, candidates);
  if (!nearest.empty()) message += " (did you mean " + nearest + "?)";
  return message;
}

}  // namespace

std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates) {
  constexpr size_t kMostEdits = 2;
  std::string nearest;
  // Starting one above the limit makes the test below also enforce it: distance 2 passes, 3 does
  // not. Being strict, it keeps the earliest candidate on a tie.
  size_t best = kMostEdits + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

std::string UnknownWord(const std::vector<std::string>& words,
                        const std::vector<std::string>& subcommands,
                        const std::vector<std::string>& options) {
  for (const std::string& word : words) {
    if (word == "--") return "";
    if (!word.empty() && word[0] == '-') {
      // Known options are passed over, and the word after one is judged like any other, not taken
      // as its value.
      if (Holds(options, word)) continue;
      return WithHint("unknown option " + word, word, options);
    }
    if (Holds(subcommands, word)) return "";
    return WithHint("unknown subcommand \"" + word + "\"", word, subcommands);
  }
  return "";
}

}  // namespace recfile::tools

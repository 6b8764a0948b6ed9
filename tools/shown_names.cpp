// shown_names.cpp - file names as the utility's messages show them.
#include "shown_names.h"

#include <utility>
#include <vector>

#include "rmadmin.h"

namespace recfile::tools {

namespace {

// (name, as shown) for every known name that carries a password. The
// utility is one thread; the list holds a few words at most.
std::vector<std::pair<std::string, std::string>>& KnownNames() {
  static std::vector<std::pair<std::string, std::string>> names;
  return names;
}

std::string AsShown(const std::string& name) {
  std::string shown(rm_shown_name(name.c_str(), nullptr, 0), '\0');
  rm_shown_name(name.c_str(), shown.data(), shown.size() + 1);
  return shown;
}

}  // namespace

void KnowName(const std::string& name) {
  std::string shown = AsShown(name);
  if (shown == name) return;
  for (const auto& known : KnownNames()) {
    if (known.first == name) return;
  }
  KnownNames().emplace_back(name, std::move(shown));
}

std::string ShownText(std::string text) {
  for (const auto& [name, shown] : KnownNames()) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + shown.size())) {
      text.replace(at, name.size(), shown);
    }
  }
  return text;
}

}  // namespace recfile::tools

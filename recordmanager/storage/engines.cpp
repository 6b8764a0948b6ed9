// engines.cpp - the one place that knows every engine.
#include "engines.h"

namespace recfile {

namespace {
constexpr char kMemoryPrefix[] = "mem:";
constexpr size_t kMemoryPrefixLength = sizeof kMemoryPrefix - 1;
}  // namespace

Engine& EngineFor(const std::string& name, std::string* engine_name) {
  if (name.compare(0, kMemoryPrefixLength, kMemoryPrefix) == 0) {
    engine_name->assign(name, kMemoryPrefixLength, std::string::npos);
    return MemoryEngine();
  }
  *engine_name = name;
  return LmdbEngine();
}

}  // namespace recfile

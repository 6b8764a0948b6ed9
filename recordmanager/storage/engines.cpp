// engines.cpp - the one place that knows every engine.
#include "engines.h"

#include "engines.h"

namespace recfile {

Engine& EngineFor(const std::string& name, std::string* engine_name) {
  *engine_name = name;
  return LmdbEngine();
}

}  // namespace recfile

// create_file.cpp - a new file on the engine its name chooses.
#include "create_file.h"

#include "engines.h"
#include "file_shape.h"

namespace recfile {

int16_t CreateRecordFile(const std::string& name, const FileDefinition& def, bool replace) {
  std::string engine_name;
  Engine& engine = EngineFor(name, &engine_name);
  const DefinitionKeys keys(&def);
  return engine.Create(engine_name, def.Serialize(), ShapeFor(def, &keys), replace);
}

}  // namespace recfile

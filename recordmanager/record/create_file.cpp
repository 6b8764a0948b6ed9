// create_file.cpp - a new file on the engine its name chooses.
#include "create_file.h"

#include "file_shape.h"
#include "server_link.h"

namespace recfile {

int16_t CreateRecordFile(const std::string& name, const FileDefinition& def, bool replace) {
  Engine* engine = nullptr;
  std::string engine_name;
  const int16_t status = EngineForFile(name, &engine, &engine_name);
  if (status != RM_OK) return status;
  const DefinitionKeys keys(&def);
  return engine->Create(engine_name, def.Serialize(), ShapeFor(def, &keys), replace);
}

}  // namespace recfile

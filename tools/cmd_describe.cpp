// cmd_describe.cpp - `recfile describe FILE`: the JSON description back.
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "file_info.h"
#include "link_info.h"

namespace recfile::tools {

int RunDescribe(const std::string& file) {
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(file, RM_MODE_READONLY, &records, &info);
  if (!opened.ok()) return Fail(opened);
  // Standard output is the description alone, ready for create again; a
  // link's server file is told beside it.
  const std::string server_file = LookAtLink(file).target;
  if (!server_file.empty()) Inform(file + " stands for the server file " + server_file);
  std::cout << DescriptionText(info.description) << std::flush;
  return std::cout ? kExitOk : Fail("cannot write the description");
}

}  // namespace recfile::tools

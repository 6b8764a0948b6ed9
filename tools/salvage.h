// salvage.h - the readable records of a damaged file, copied record by
// record into a new file (rmadmin.h, rm_copy_file with RM_COPY_SALVAGE).
#ifndef RECFILE_TOOLS_SALVAGE_H
#define RECFILE_TOOLS_SALVAGE_H

#include <string>

namespace recfile::tools {

// Copies every record of `file` that can be read into `destination`, which
// must not exist unless `replace`; the copy's indexes are built anew. Says
// on stderr how many damaged records were left out. Answers kExitOk when
// none were, kExitDamaged when some were (the copy then holds the rest),
// or the failure's exit code after reporting it (nothing is then left at
// `destination`).
int Salvage(const std::string& file, const std::string& destination, bool replace);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_SALVAGE_H

// quiet.h - whether the utility runs with --quiet: no progress bar and no
// messages that only inform (errors are printed all the same).
#ifndef RECFILE_TOOLS_QUIET_H
#define RECFILE_TOOLS_QUIET_H

namespace recfile::tools {

void SetQuiet(bool quiet);
bool Quiet();

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_QUIET_H

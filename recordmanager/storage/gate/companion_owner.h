// companion_owner.h - who may own a file kept beside a record file: LMDB's
// lock file (NAME-lock) and the writers' gate (NAME-gate).
//
// In a folder that several users may write (/tmp, a shared project
// folder), one of them could make a companion's name first: a link to a
// file of the owner's, which the owner's open would then overwrite, or a
// file of their own, through which they could hold or misreport the
// file's locks. So a companion is opened without following a link, must
// be a regular file, and is trusted when its owner is
//   - the user opening (it made the companion itself),
//   - the data file's owner, or root, or
//   - a user who may write the data file anyway: anyone when the data file
//     lets everyone write, or, when it lets its group write, a member of
//     that group. Membership shows in the companion's group: a file can be
//     given a group (chown) only by a member of it, and a companion made
//     here is given the data file's group. A folder that hands its own
//     group to every file made in it (set-group-ID) and lets everyone make
//     files proves nothing by the group, and then only the first two count.
// So users A and B sharing a file through their group (A owns it, mode
// 0660) each open it, whichever of them made the companion, while one
// made by a user who cannot write the data file is refused.
#ifndef RECFILE_STORAGE_GATE_COMPANION_OWNER_H
#define RECFILE_STORAGE_GATE_COMPANION_OWNER_H

#include <sys/stat.h>

#include <string>

namespace recfile {

// Whether a companion whose status is `companion` may serve the data file
// whose status is `data` (see above). `folder` holds the companion; it is
// looked at only when the companion's group is the evidence.
bool TrustedCompanion(const struct stat& companion, const struct stat& data,
                      const std::string& folder);

}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_COMPANION_OWNER_H

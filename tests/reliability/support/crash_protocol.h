// crash_protocol.h - what the crash writer tells its parent on the pipe.
//
// Each message is one write() of a fixed size below PIPE_BUF, so a writer
// killed at any moment leaves only whole messages behind. A change is
// announced (kBegin) before its call and acknowledged (kAck) after the call
// answered success; only the last change can be announced and not
// acknowledged: the one in flight when the writer died. The power-cut
// writer also says when it has made or closed the file (kClosed).
#ifndef RECFILE_TESTS_RELIABILITY_CRASH_PROTOCOL_H
#define RECFILE_TESTS_RELIABILITY_CRASH_PROTOCOL_H

#include <cstdint>

#include "test_records.h"

namespace recfile::reliability {

enum class CrashMessageKind : uint8_t { kReady = 1, kBegin = 2, kAck = 3, kClosed = 4 };

#pragma pack(push, 1)
struct CrashMessage {
  CrashMessageKind kind;
  uint8_t op;        // RM_OP_INSERT, RM_OP_UPDATE or RM_OP_DELETE (kBegin)
  TestRecord after;  // the record once the change is made; for a delete only its id counts
};
#pragma pack(pop)

static_assert(sizeof(CrashMessage) == 66, "CrashMessage is one small pipe write");

// The descriptor on which the crash writer finds its pipe.
constexpr int kCrashPipeFd = 3;

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_CRASH_PROTOCOL_H

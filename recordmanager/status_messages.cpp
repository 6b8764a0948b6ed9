// status_messages.cpp - the message for each status, indexed by its value,
// from the one table in rm_messages.h.
#include <cstddef>

#include "rm_messages.h"
#include "rmcall.h"

namespace {

#define RM_MESSAGE_TEXT(status, text) text,
const char* const kMessages[] = {RM_STATUS_MESSAGES(RM_MESSAGE_TEXT)};
#undef RM_MESSAGE_TEXT

constexpr int kMessageCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
static_assert(kMessageCount == RM_STATUS_MESSAGE_COUNT, "one message per status 0 to 87");

// The table is indexed by position, so every entry must sit at its status.
#define RM_MESSAGE_STATUS(status, text) status,
constexpr int kStatuses[] = {RM_STATUS_MESSAGES(RM_MESSAGE_STATUS)};
#undef RM_MESSAGE_STATUS

constexpr bool EachAtItsStatus() {
  for (int i = 0; i < kMessageCount; ++i) {
    if (kStatuses[i] != i) return false;
  }
  return true;
}
static_assert(EachAtItsStatus(), "messages listed in status order from 0");

}  // namespace

extern "C" const char* rm_status_message(int status) {
  if (status < 0 || status >= kMessageCount) return "Unknown Status";
  return kMessages[status];
}

// status_messages.cpp - the message for each status, indexed by its value.
#include <cstddef>

#include "rmcall.h"

namespace {

const char* const kMessages[] = {
    "",                                    // 0
    "Invalid Operation",                   // 1
    "I/O Error",                           // 2
    "File not Open",                       // 3
    "Key Value not found",                 // 4
    "Duplicate Key Value",                 // 5
    "Invalid Key Number",                  // 6
    "Different Key Number",                // 7
    "Invalid Positioning",                 // 8
    "End of File",                         // 9
    "Modifiable Key Error",                // 10
    "Invalid Filename",                    // 11
    "File not found",                      // 12
    "Extendet File error",                 // 13
    "Pre Image Open Error",                // 14
    "Pre Image I/O Error",                 // 15
    "Expansion Error",                     // 16
    "Close Error",                         // 17
    "Disk Full",                           // 18
    "Unrecoverable Error",                 // 19
    "Record Manager inactive",             // 20
    "Key Buffer to short",                 // 21
    "Databuffer length",                   // 22
    "Position Block length",               // 23
    "Page Size Error",                     // 24
    "Create I/O Error",                    // 25
    "Number of Keys",                      // 26
    "Invalid Key Position",                // 27
    "Invalid Recordlength",                // 28
    "Invalid Keylength",                   // 29
    "Not a Record Manager File",           // 30
    "File already extendet",               // 31
    "Extendet I/O Error",                  // 32
    "Invalid Extension Name",              // 33
    "Directory Error",                     // 34
    "Transaction Error",                   // 35
    "Transaction is aktive",               // 36
    "Transaction Control File I/O Error",  // 37
    "End / Abort Transaction Error",       // 38
    "Transaction Max File exceedet",       // 39
    "Operation not allowed",               // 40
    "Incomplete Accelerated Access",       // 41
    "Invalid Record Address",              // 42
    "Null Key Path",                       // 43
    "Inconsistent Key Flags",              // 44
    "Access to File denied",               // 45
    "Maximum Open Files",                  // 46
    "Invalid Alternate Sequence",          // 47
    "Key Type Error",                      // 48
    "Owner already set",                   // 49
    "Invalid Owner",                       // 50
    "Error writing cache",                 // 51
    "Invalid Interface",                   // 52
    "Variable Page Error",                 // 53
    "Autoincrement Error",                 // 54
    "Incomplete Index",                    // 55
    "Expandet Memory Error",               // 56
    "Compression Buffer to short",         // 57
    "File already exist",                  // 58
    "Reject count reached",                // 59
    "Workspace to small",                  // 60
    "Incorrect Descriptor",                // 61
    "Invalid extended Insertbuffer",       // 62
    "Filter Limit reached",                // 63
    "Incorrect File Offset",               // 64
    "Automatic Transaction Abort",         // 65
    "Server Routing List to small",        // 66
    "Wait Error",                          // 67
    "Deadlock deteted",                    // 68
    "Conflict",                            // 69
    "Lock Error",                          // 70
    "Lost Position",                       // 71
    "Read Outside Transaction",            // 72
    "Record locked",                       // 73
    "File Locked",                         // 74
    "File Table full",                     // 75
    "Handle table full",                   // 76
    "Incompatible Mode Error",             // 77
    "Redirect device table full",          // 78
    "Server Error",                        // 79
    "Transaction table full",              // 80
    "Incompatible locktype",               // 81
    "Permission error",                    // 82
    "Session no longer valid",             // 83
    "Communication Environment error",     // 84
    "Data Message to small",               // 85
    "Internal Transaction Error",          // 86
    "Illegal Get Operation Code",          // 87
};

constexpr int kMessageCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
static_assert(sizeof kMessages / sizeof kMessages[0] == 88, "one message per status 0 to 87");

}  // namespace

extern "C" const char* rm_status_message(int status) {
  if (status < 0 || status >= kMessageCount) return "Unknown Status";
  return kMessages[status];
}

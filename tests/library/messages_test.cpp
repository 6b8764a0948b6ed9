// messages_test.cpp - the class's message table and the record manager's
// message function give every status the same text.
#include <gtest/gtest.h>

#include <cstring>

#include "dbfile.h"
#include "rmcall.h"

namespace {

TEST(MessagesTest, TheClassAndTheRecordManagerGiveEveryStatusTheSameText) {
  for (int status = 0; status < 88; ++status) {
    // Each entry ends within its 40 bytes, so it can be read as a string.
    ASSERT_NE(std::memchr(errorarray[status], '\0', sizeof errorarray[status]), nullptr) << status;
    EXPECT_STREQ(errorarray[status], rm_status_message(status)) << status;
  }
}

TEST(MessagesTest, TheTextsKeepTheirOwnSpelling) {
  // Applications compare these texts; none is to be corrected.
  const struct {
    int status;
    const char* text;
  } cases[] = {{13, "Extendet File error"},   {21, "Key Buffer to short"},
               {36, "Transaction is aktive"}, {39, "Transaction Max File exceedet"},
               {68, "Deadlock deteted"},      {85, "Data Message to small"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(errorarray[c.status], c.text);
    EXPECT_STREQ(rm_status_message(c.status), c.text);
  }
}

}  // namespace

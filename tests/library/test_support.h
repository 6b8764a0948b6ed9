// test_support.h - fixture and helpers shared by the unit tests of the class.
#ifndef RECFILE_TESTS_LIBRARY_TEST_SUPPORT_H
#define RECFILE_TESTS_LIBRARY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dbfile.h"
#include "fake_rmcall.h"

// The byte image of a call block, padding included.
inline std::vector<uint8_t> Bytes(const RM_STRUCT& block) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&block);
  return std::vector<uint8_t>(p, p + sizeof block);
}

// A 64-byte customer record: number, name, surname.
inline std::string CustomerRecord(int32_t number, const std::string& name,
                                  const std::string& surname) {
  std::string record(64, '\0');
  memcpy(&record[0], &number, 4);
  memcpy(&record[4], name.data(), name.size());
  memcpy(&record[34], surname.data(), surname.size());
  return record;
}

// The report text with the line number replaced by '#': reports are compared
// byte for byte apart from the line, which moves with the source.
inline std::string WithoutLines(const std::string& text) {
  return std::regex_replace(text, std::regex("Line:[0-9]+ "), "Line:# ");
}

inline std::string ExpectedReport(const std::string& name, const std::string& file, int status,
                                  const std::string& message) {
  return "\a\nError in Database:" + name + "\nFile:" + file +
         " Line:# Result:" + std::to_string(status) + ": " + message;
}

// Captures standard output from construction until Text().
class CapturedOutput {
 public:
  CapturedOutput() {
    fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string Text() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

class FakeTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  // Scripts a successful open of "cust.dat" holding `records` records
  // (statistics for record length 64) and constructs the object; the calls
  // of the construction are then forgotten.
  std::unique_ptr<Databasefile> Open(int32_t records, int16_t index = 2) {
    fake::Answer(fake::Status(0));
    for (int i = 0; i < 3; ++i) fake::Answer(fake::Statistics(64, records));
    if (records > 0) fake::Answer(fake::Record(CustomerRecord(1, "Ann", "Adams"), "Adams"));
    auto db = std::make_unique<Databasefile>("cust.dat", 0, index);
    EXPECT_EQ(fake::Pending(), 0u);
    fake::ClearCalls();
    return db;
  }

  // Makes `db` unusable through a reported failure of an insert.
  static void Break(Databasefile& db) {
    fake::Answer(fake::Status(5));
    CapturedOutput quiet;
    db.Insert();
    quiet.Text();
    fake::ClearCalls();
  }
};

#endif  // RECFILE_TESTS_LIBRARY_TEST_SUPPORT_H

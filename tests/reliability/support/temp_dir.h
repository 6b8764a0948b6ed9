// temp_dir.h - a fresh directory for one test's files, removed with
// everything in it when the object goes away.
#ifndef RECFILE_TESTS_RELIABILITY_TEMP_DIR_H
#define RECFILE_TESTS_RELIABILITY_TEMP_DIR_H

#include <string>

namespace recfile::reliability {

class TempDir {
 public:
  // Creates a directory under $TMPDIR (else /tmp). Aborts the process when
  // it cannot: no test can run without one.
  TempDir();
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The name of a record file for this test: File(name), or on the tests'
  // PostgreSQL cluster (RECFILE_TEST_ENGINE=postgres:FOLDER) a server file
  // named so.
  std::string RecordFile(const std::string& name) const;

 private:
  std::string path_;
};

// Removes `path` and, when it is a directory, everything below it.
void RemoveTree(const std::string& path);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_TEMP_DIR_H

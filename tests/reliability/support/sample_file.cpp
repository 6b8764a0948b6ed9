/*
 * Builds a file through OpenFile while mirroring each successful call in a map, so that the map
 * describes what the file should hold.
 */
#include "sample_file.h"

namespace recfile::reliability {

int16_t BuildSampleFile(const std::string& path, int32_t records,
                        std::map<int32_t, TestRecord>* live, int16_t file_flags) {
  int16_t status = CreateTestFile(path, file_flags);
  if (status != RM_OK) return status;
  OpenFile file;
  status = file.Open(path);
  // Insert a quarter more than asked, update every third, then delete
  // every fifth until `records` are left.
  const int32_t inserted = records + records / 4;
  for (int32_t id = 1; status == RM_OK && id <= inserted; ++id) {
    TestRecord record = MakeRecord(id, 1);
    status = file.Insert(&record);
    if (status == RM_OK) (*live)[id] = record;
  }
  for (int32_t id = 3; status == RM_OK && id <= inserted; id += 3) {
    TestRecord record{};
    // Update and Delete act on the current record, so the get has to come first.
    status = file.GetById(id, &record);
    record = MakeRecord(id, 2);
    if (status == RM_OK) status = file.Update(&record);
    if (status == RM_OK) (*live)[id] = record;
  }
  // For 100 records, 125 are inserted and ids 5, 10 up to 125 go, which are 25 deletes.
  for (int32_t id = 5; status == RM_OK && static_cast<int32_t>(live->size()) > records; id += 5) {
    TestRecord record{};
    status = file.GetById(id, &record);
    if (status == RM_OK) status = file.Delete();
    if (status == RM_OK) live->erase(id);
  }
  // The file is closed even after a failure, but the earlier status wins.
  int16_t closed = file.Close();
  return status != RM_OK ? status : closed;
}

}  // namespace recfile::reliability

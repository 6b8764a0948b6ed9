// A reader that walks whole keys while writers change the file under it.
// It must only ever see sound answers: records, then the end of the file.
#include <unistd.h>

#include "drivers.h"
#include "file_bytes.h"
#include "random.h"
#include "test_records.h"
#include "writer_report.h"

namespace recfile::reliability {

namespace {

// One walk from one end to the other. Ids never change, so on key 0 every
// step must reach a greater id than the last, whatever the writers do.
void Walk(OpenFile* file, int16_t key, bool forward, WriterReport* report) {
  TestRecord record{};
  int16_t status = file->Step(forward ? RM_OP_GET_FIRST : RM_OP_GET_LAST, key, &record);
  int32_t last_id = record.id;
  while (status == RM_OK) {
    status = file->Step(forward ? RM_OP_GET_NEXT : RM_OP_GET_PREVIOUS, key, &record);
    if (status == RM_OK && key == kKeyId &&
        (forward ? record.id <= last_id : record.id >= last_id)) {
      report->errors.push_back("key 0 out of order at id " + std::to_string(record.id));
      return;
    }
    last_id = record.id;
  }
  if (status != RM_END_OF_FILE) {
    report->errors.push_back("walk on key " + std::to_string(key) + " answered " +
                             std::to_string(status));
    return;
  }
  ++report->walks;
}

}  // namespace

int RunReader(const std::string& path, const std::string& stop_path, uint32_t seed,
              const std::string& report_path) {
  WriterReport report;
  OpenFile file;
  int16_t status = file.Open(path);
  if (status != RM_OK) {
    report.errors.push_back("open answered " + std::to_string(status));
  } else {
    Random random(seed);
    while (access(stop_path.c_str(), F_OK) != 0 && report.errors.size() < 5) {
      Walk(&file, static_cast<int16_t>(random() % kKeyCount), random() % 2 == 0, &report);
      ++report.ops;
    }
    status = file.Close();
    if (status != RM_OK) report.errors.push_back("close answered " + std::to_string(status));
  }
  return WriteFileBytes(report_path, report.Text()) && report.errors.empty() ? 0 : 1;
}

}  // namespace recfile::reliability

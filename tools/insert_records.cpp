// insert_records.cpp - one transaction of inserts.
#include "insert_records.h"

#include "failure.h"
#include "progress.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

int Transaction(int16_t op) { return RMCALL(op, nullptr, nullptr, nullptr, nullptr, 0); }

}  // namespace

// Every insert runs in one transaction: a failed insert aborts it, and a
// killed import leaves nothing of it, so the file is as it was unless the
// whole import is kept by the end.
int InsertAll(UtilityFile& records, const std::string& input_name, const ParsedBatch& batch) {
  Progress progress("importing", static_cast<int64_t>(batch.records.size()));
  int status = Transaction(RM_OP_BEGIN_TRANSACTION);
  if (status != RM_OK) return FailStatus("cannot begin the import's transaction", status);
  size_t inserted = 0;
  for (const ParsedRecord& record : batch.records) {
    status = records.Insert(record.bytes);
    if (status != RM_OK) {
      Transaction(RM_OP_ABORT_TRANSACTION);  // answers 38 when the failure ended it already
      Warn(input_name + ": line " + std::to_string(record.line) +
           ": cannot insert: " + StatusText(status));
      return Fail("nothing imported; the " + std::to_string(inserted) +
                  " records inserted before line " + std::to_string(record.line) +
                  " were dropped with the import's transaction");
    }
    ++inserted;
    progress.Advance();
  }
  status = Transaction(RM_OP_END_TRANSACTION);
  if (status != RM_OK) return FailStatus("nothing imported: the import could not be kept", status);
  return kExitOk;
}

int ReportBadLines(const std::string& input_name, const ParsedBatch& batch) {
  for (const std::string& fault : batch.faults) Warn(input_name + ": " + fault);
  if (batch.bad_lines > static_cast<int64_t>(batch.faults.size())) {
    Warn(input_name + ": and " + std::to_string(batch.bad_lines - batch.faults.size()) +
         " more bad lines");
  }
  return Fail(std::to_string(batch.bad_lines) +
              (batch.bad_lines == 1 ? " bad line" : " bad lines") + "; nothing imported");
}

}  // namespace recfile::tools

// admin.cpp - whole-file services: consistency check, compaction and the
// stored description text.
//
// The check (file_checker.h) turns damage the record layer can see into a
// list of problems. The storage library does not check its own pages,
// though, and damaged pages can make it fault; the examination therefore
// runs in a child process, and a child that dies is reported as damage
// instead of taking the caller down.
#include "admin.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>

#include "copy_across.h"
#include "engines.h"
#include "env.h"
#include "rmcall.h"
#include "server_link.h"
#include "session.h"

namespace recfile {

namespace {

// The check itself, in whatever process runs it.
int16_t Examine(const std::string& path, CheckReport* report) {
  std::unique_ptr<Session> session;
  const int16_t status = Session::Open(path, RM_MODE_READONLY, &session);
  if (status != RM_OK) return status;
  return session->stored().Examine(report);
}

// The child's answer on the pipe: status, consistent, records, then one
// problem per line.
std::string EncodeOutcome(int16_t status, const CheckReport& report) {
  std::ostringstream out;
  out << status << '\n' << (report.consistent ? 1 : 0) << '\n' << report.records << '\n';
  for (std::string line : report.problems) {
    for (char& ch : line) {
      if (ch == '\n') ch = ' ';
    }
    out << line << '\n';
  }
  return out.str();
}

bool DecodeOutcome(const std::string& text, int16_t* status, CheckReport* report) {
  std::istringstream in(text);
  int code = 0, consistent = 0;
  long long records = 0;
  if (!(in >> code >> consistent >> records)) return false;
  std::string line;
  std::getline(in, line);  // the end of the records line
  *report = CheckReport{};
  report->consistent = consistent != 0;
  report->records = records;
  while (std::getline(in, line)) report->problems.push_back(line);
  *status = static_cast<int16_t>(code);
  return true;
}

void WriteAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Env::Default().Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until the writer closes its end; answers false when `deadline`
// passed first.
bool ReadAllFrom(int fd, std::chrono::steady_clock::time_point deadline, std::string* bytes) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    const ssize_t n = Env::Default().Read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

// How long the examination may take. A sound file is examined in time that
// grows with its size, far below this; only damaged pages that keep the
// storage library going round in circles take longer.
std::atomic<int64_t> g_limit_for_testing{0};

std::chrono::seconds ExaminationLimit(const std::string& path) {
  if (g_limit_for_testing.load() > 0) return std::chrono::seconds(g_limit_for_testing.load());
  // The bytes the file occupies, not its length: an unsynced file may be
  // sparse, much longer than its pages.
  struct stat st;
  const int64_t used = Env::Default().Stat(path.c_str(), &st) == 0
                           ? std::min<int64_t>(static_cast<int64_t>(st.st_blocks) * 512, st.st_size)
                           : 0;
  return std::chrono::seconds(120 + 4 * (used >> 20));
}

int WaitFor(pid_t child) {
  int wstatus = 0;
  while (Env::Default().WaitPid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return wstatus;
}

}  // namespace

int16_t CheckFile(const std::string& path, CheckReport* report) {
  if (report == nullptr) return RM_INVALID_OPERATION;
  // Only a local file's pages can crash the process that reads them: a
  // server file, or one in this process's memory (which a child would
  // only see a copy of), is examined here, without forking a process
  // that may have other threads.
  std::string engine_name;
  if (&EngineFor(path, &engine_name) != &LmdbEngine()) return Examine(path, report);
  // Even opening runs in the child: the look at a file before it is opened
  // already reads its main tree, and a damaged page there can crash the
  // storage library. Statuses that keep the file from being opened come
  // back through the pipe like the examination's own.
  int pipe_fds[2];
  if (Env::Default().Pipe(pipe_fds) != 0) return Examine(path, report);
  const pid_t parent = ::getpid();
  const pid_t child = Env::Default().Fork();
  if (child < 0) {
    Env::Default().Close(pipe_fds[0]);
    Env::Default().Close(pipe_fds[1]);
    return Examine(path, report);
  }
  if (child == 0) {
    // Damaged pages can keep the storage library busy for ever: the
    // examination must not outlive the process that waits for it, whether
    // that process ended or was killed for taking too long.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    Env::Default().Close(pipe_fds[0]);
    CheckReport found;
    const int16_t status = Examine(path, &found);
    WriteAllTo(pipe_fds[1], EncodeOutcome(status, found));
    ::_exit(0);
  }
  Env::Default().Close(pipe_fds[1]);
  const std::chrono::seconds limit = ExaminationLimit(path);
  std::string answer;
  const bool finished = ReadAllFrom(pipe_fds[0], std::chrono::steady_clock::now() + limit, &answer);
  Env::Default().Close(pipe_fds[0]);
  if (!finished) Env::Default().Kill(child, SIGKILL);
  const int wstatus = WaitFor(child);
  if (!finished) {
    *report = CheckReport{};
    report->problems.push_back("the examination did not finish within " +
                               std::to_string(limit.count()) +
                               " seconds: damaged storage pages keep it going round");
    return RM_OK;
  }
  int16_t status = RM_OK;
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && DecodeOutcome(answer, &status, report)) {
    return status;
  }
  *report = CheckReport{};
  report->problems.push_back(WIFSIGNALED(wstatus)
                                 ? "the examination died on damaged storage pages (signal " +
                                       std::to_string(WTERMSIG(wstatus)) + ")"
                                 : std::string("the examination stopped before it finished"));
  return RM_OK;
}

void SetExaminationLimitForTesting(int64_t seconds) { g_limit_for_testing.store(seconds); }

int64_t ExaminationLimitSeconds(const std::string& path) { return ExaminationLimit(path).count(); }

// A local file is compacted by copying its records, never its pages. The
// storage library's compacting page copy walked the pages outside the
// guard: of 3,000 damaged copies of a sample file in each commit mode, 10
// (synced) and 9 (writable map) ended the process with SIGSEGV or SIGBUS
// and left the temporary file behind, and 509 more in all answered RM_OK
// with a copy as damaged as the source (a full walk of every table first
// prevented neither). Copying records, none crashed and every copy was
// sound (tests/reliability/compact_mutation_test.cpp). The records, read through the checked read
// path and inserted into a file built aside (CopyAcross), cannot carry damage of the source's pages
// into the copy: the indexes are rebuilt from the records, and the copy holds no more than the
// records read. It costs more than the page copy did - 9,000 records of 64 bytes on three keys in
// 48 ms against 6, 90,000 in 440 ms against 26 (Release, bench/compact_time.cpp) - which an offline
// maintenance operation can afford.
int16_t CompactFile(const std::string& source, const std::string& destination) {
  Engine* engine = nullptr;
  Engine* destination_engine = nullptr;
  std::string source_name, destination_name;
  int16_t status = EngineForFile(source, &engine, &source_name);
  if (status == RM_OK) status = EngineForFile(destination, &destination_engine, &destination_name);
  if (status != RM_OK) return status;
  std::unique_ptr<Session> session;
  status = Session::Open(source, RM_MODE_READONLY, &session);
  if (status != RM_OK) return status;
  // A server copies its own tables onto itself; every other copy is made
  // record by record.
  if (destination_engine == engine) {
    const int16_t copied = session->stored().CopyCompacted(destination_name);
    if (copied != RM_INVALID_OPERATION) return copied;
  }
  CopyReport report;
  return CopyAcross(*session, destination, CopyOptions{}, &report);
}

int16_t CopyFile(const std::string& source, const std::string& destination,
                 const CopyOptions& options, CopyReport* report) {
  *report = CopyReport{};
  std::unique_ptr<Session> session;
  const int16_t status = Session::Open(source, RM_MODE_READONLY, &session);
  if (status != RM_OK) return status;
  return CopyAcross(*session, destination, options, report);
}

int16_t WriteDescription(const std::string& path, const std::string& text) {
  std::unique_ptr<Session> session;
  int16_t status = Session::Open(path, RM_MODE_NORMAL, &session);
  if (status != RM_OK) return status;
  status = session->stored().Write(ChangeKind::kMayGrow, [&](Change& change) -> int16_t {
    return change.SetDescription(BytesOf(text));
  });
  const int16_t closed = session->Close();
  return status != RM_OK ? status : closed;
}

int16_t ReadDescription(const std::string& path, std::string* text) {
  if (text == nullptr) return RM_INVALID_OPERATION;
  std::unique_ptr<Session> session;
  int16_t status = Session::Open(path, RM_MODE_READONLY, &session);
  if (status != RM_OK) return status;
  RecordView* view = nullptr;
  status = session->stored().BeginRead(&view);
  if (status != RM_OK) return status;
  status = view->Description(text);
  session->stored().EndRead();
  return status;
}

int16_t GrantFile(const std::string& path, const std::string& role, FileAccess access) {
  Engine* engine = nullptr;
  std::string engine_name;
  if (int16_t s = EngineForFile(path, &engine, &engine_name); s != RM_OK) return s;
  return engine->Grant(engine_name, role, access);
}

}  // namespace recfile

// workloads.cpp - timed loops. Only the calls into the system and the tally
// of what they delivered are inside the clock.
#include "workloads.h"

#include <chrono>
#include <cstring>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A record that stands for a write, so writes are cross-checked too.
Customer Written(int32_t number, const char* name) { return MakeCustomer(number, name, ""); }

}  // namespace

// A failed insert clears ok but does not stop the loop, and the record is tallied either way. The
// tally therefore shows what was asked for, and only ok tells whether it was stored.
Sample InsertAll(System& s, const std::vector<Customer>& records) {
  Sample r;
  auto start = Clock::now();
  for (const Customer& c : records) {
    if (!s.Insert(c)) r.ok = false;
    r.tally.Add(c);
  }
  r.nanoseconds = Since(start);
  r.ops = records.size();
  return r;
}

Sample LookupAll(System& s, const std::vector<int32_t>& numbers, bool each_timed) {
  Sample r;
  Customer c;
  if (each_timed) r.latencies.reserve(numbers.size());
  auto start = Clock::now();
  for (int32_t n : numbers) {
    if (each_timed) {
      auto one = Clock::now();
      bool found = s.FindNumber(n, &c);
      // The inner clock stops before the check and the tally, so a latency covers the lookup
      // alone, while the total also includes this bookkeeping.
      r.latencies.push_back(Since(one));
      if (!found || c.Number != n) r.ok = false;
    } else if (!s.FindNumber(n, &c) || c.Number != n) {
      r.ok = false;
    }
    r.tally.Add(c);
  }
  r.nanoseconds = Since(start);
  r.ops = numbers.size();
  return r;
}

Sample WalkAll(System& s, uint64_t expected_records) {
  Sample r;
  Customer c;
  // Starts as an empty string, which sorts after no surname, so the first record passes the order
  // check.
  char previous[kNameSize] = {};
  auto start = Clock::now();
  bool more = s.First(&c);
  ++r.ops;
  while (more) {
    // Only a step backwards fails; equal neighbours are legal because SurName allows duplicates.
    if (std::strncmp(previous, c.SurName, kNameSize) > 0) r.ok = false;
    std::memcpy(previous, c.SurName, kNameSize);
    r.tally.Add(c);
    more = s.Next(&c);
    ++r.ops;
  }
  r.nanoseconds = Since(start);
  // Catches a walk that ended early, since Next answers false for a failure as well as for the
  // end.
  if (r.tally.count != expected_records) r.ok = false;
  return r;
}

// Each run costs one call more than its records: a surname with 3 records adds 4 to ops and 3 to
// the tally.
Sample DuplicateRuns(System& s, const std::vector<std::string>& surnames) {
  Sample r;
  Customer c;
  auto start = Clock::now();
  for (const std::string& surname : surnames) {
    bool more = s.FirstEqual(surname.c_str(), &c);
    ++r.ops;
    if (!more) r.ok = false;  // every run in the list exists
    while (more) {
      r.tally.Add(c);
      more = s.NextEqual(surname.c_str(), &c);
      ++r.ops;
    }
  }
  r.nanoseconds = Since(start);
  return r;
}

Sample UpdateAll(System& s, const std::vector<NameUpdate>& updates) {
  Sample r;
  auto start = Clock::now();
  for (const NameUpdate& u : updates) {
    if (!s.UpdateName(u.number, u.name.c_str())) r.ok = false;
    r.tally.Add(Written(u.number, u.name.c_str()));
  }
  r.nanoseconds = Since(start);
  r.ops = updates.size();
  return r;
}

Sample DeleteRecords(System& s, int64_t limit) {
  Sample r;
  auto start = Clock::now();
  int64_t deleted = limit < 0 ? s.DeleteAll() : s.DeleteFirst(limit);
  r.nanoseconds = Since(start);
  // With a limit of 100 and 60 records, deleted is 60: ok becomes false and ops is 60. A negative
  // limit has no target, so only -1 fails.
  if (deleted < 0 || (limit >= 0 && deleted != limit)) r.ok = false;
  r.ops = deleted > 0 ? static_cast<uint64_t>(deleted) : 0;
  r.tally.count = r.ops;
  return r;
}

Sample Demonstration(System& s) {
  Sample r;
  auto start = Clock::now();
  r.ok = s.RunDemonstration(&r.tally);
  r.nanoseconds = Since(start);
  // One job is one operation, so ns_per_op gives the time of the whole job.
  r.ops = 1;
  return r;
}

}  // namespace bench

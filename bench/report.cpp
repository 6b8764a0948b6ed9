// report.cpp - Markdown tables, target verdicts and gnuplot plots.
#include "report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "stats.h"

namespace bench {
namespace {

// Ties a key to a heading: `id` is compared with the workload field of the result cells and also
// names the plot data file, while `title` is printed as given in Markdown. An id that matches no
// cell yields no table and no plot panel.
struct WorkloadInfo {
  const char* id;
  const char* title;
};

// The order here is the order of the tables within a tier and of the panels in its plot. Ids go
// into file names and single-quoted gnuplot strings unescaped, so they need to stay free of
// slashes and quotes.
const WorkloadInfo kWorkloads[] = {
    {"insert", "Insert (one record per transaction, random Number order)"},
    {"lookup", "Point lookup by Number (`Find(\"= \", n)` on key 0)"},
    {"walk", "Walk along SurName (`GetFirst`, then `GetNext` to the end)"},
    {"runs", "1,000 duplicate runs (`== surname`, then `+=` while it matches)"},
    {"update", "Update that changes Name (find by Number, then update)"},
    {"delete-all", "Delete all as `DeleteAll` does it (count, first, delete)"},
    {"delete", "Delete as `DeleteAll` does it (count, first, delete)"},
    {"demo", "The customer demonstration's job, end to end (ms per job)"},
};

// Section order of the report, and the base names of the plot files. kWritersTier is left out
// because its rows count processes, so WritersTable lays it out separately and no plot is drawn
// for it.
const char* const kTiers[] = {"unsynced", "synced", "one-flush"};
// The 1 has to stay: its row is the baseline the other rows' shares are computed from. Targets
// keeps its own list of 2, 4 and 8, so a count added here gets a table row but no target line.
const int kWriterCounts[] = {1, 2, 4, 8};

const char* TierTitle(const std::string& tier);

// Tests the known tiers in turn and lets the last return serve for whatever is left, so a new tier
// needs its own test or it is printed under the one-flush title.
const char* TierTitle(const std::string& tier) {
  if (tier == kWritersTier)
    return "Several writers: K processes inserting into one unsynced file (the unsynced tier's "
           "flags), one record per transaction, each process its share of the records";
  if (tier == "unsynced") return "Unsynced: file flag 0x1000, MDB_NOSYNC, SQLite synchronous=OFF";
  if (tier == "synced")
    return "Synced at each commit: default, LMDB default, SQLite synchronous=FULL";
  return "One flush per commit: the engine's one-flush flag, MDB_NOMETASYNC, SQLite "
         "synchronous=NORMAL";
}

// Text for a single-quoted gnuplot string: a quote is doubled, and '_'
// and '^' are escaped, which enhanced text would take for sub- and
// superscripts.
std::string PlotText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Inside single quotes gnuplot leaves the backslash alone, so it reaches the enhanced text
    // parser, where it makes the next character literal. MDB_NOSYNC becomes MDB\_NOSYNC, and
    // "engine's" becomes "engine''s".
    if (c == '_' || c == '^') out += '\\';
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

// Keeps one decimal for small figures, where it matters, and drops it for large ones: 7.25 keeps a
// decimal, 1234.6 prints as 1235. The choice looks at the unrounded value, so 99.96 prints as
// 100.0.
std::string Format(double v) {
  char text[32];
  std::snprintf(text, sizeof text, v < 100 ? "%.1f" : "%.0f", v);
  return text;
}

// Median returns 0 for a cell without a usable figure, so the guard turns that into a dash as well
// as preventing a division by zero. With 150 and 100 the text is 1.50×.
std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f×", a / b);
  return text;
}

// Holds references to the results and the run's description plus two indexes built once in the
// constructor. The methods are const and build text from these; just WriteAll and its two static
// helpers touch the disk. Both referenced objects must outlive the Reporter.
class Reporter {
 public:
  Reporter(const Results& results, const ReportInfo& info) : results_(results), info_(info) {
    for (const auto& entry : results.cells()) {
      // Taking the reference creates the tier's entry even when the cell is the demonstration with
      // N of 0. A tier that ran nothing else therefore still counts as present, with an empty set
      // of sizes.
      std::set<uint64_t>& sizes = sizes_[entry.first.tier];
      if (entry.first.n != 0) sizes.insert(entry.first.n);  // 0: the demonstration
    }
    for (const std::string& s : info.systems) {
      // Databasefile wins wherever it stands in the list; RMCALL is taken while nothing has been
      // chosen yet. For RMCALL followed by Databasefile the result is Databasefile, and the
      // reverse order gives the same. With neither, the name stays empty, which turns off the
      // targets and the ratio columns.
      if (s == "Databasefile" || (recfile_.empty() && s == "RMCALL")) recfile_ = s;
    }
  }

  // The pointer leads into the results' own map, so it is valid as long as that map keeps the
  // entry. Null means the combination was not measured, which callers print as a dash or NaN.
  const Cell* Find(const std::string& tier, const std::string& workload, uint64_t n,
                   const std::string& system) const {
    auto it = results_.cells().find(CellKey{tier, workload, n, system});
    return it == results_.cells().end() ? nullptr : &it->second;
  }

  // Median ns/op, or 0 when the cell is missing or failed its check.
  double Median(const std::string& tier, const std::string& workload, uint64_t n,
                const std::string& system) const {
    // The 0 doubles as "no figure": Ratio prints a dash for it and the target checks skip their
    // line, so a cell that failed its check cannot count as a fast result.
    const Cell* c = Find(tier, workload, n, system);
    return c == nullptr || !c->ok ? 0 : Summarize(c->ns_per_op).median;
  }

  bool HasWorkload(const std::string& tier, const std::string& workload) const {
    for (const auto& entry : results_.cells()) {
      if (entry.first.tier == tier && entry.first.workload == workload) return true;
    }
    return false;
  }

  std::string Markdown() const {
    std::ostringstream out;
    out << "Made by `" << info_.command << "`";
    if (!info_.environment.empty()) out << " on " << info_.environment;
    out << ". Figures are ns per operation: median of the repetitions (min–max); "
        << "every operation is one call and one transaction. A ratio is the first system's median "
        << "over the second's: below 1 the first is faster. Every system's reads are checked "
        << "against the others' (count and checksum of the records read).\n\n";
    for (const char* tier : kTiers) {
      // Besides dropping empty sections, this test is what lets the table builders use
      // sizes_.at(tier), which throws for a tier that is not in the map.
      if (sizes_.count(tier) == 0) continue;
      out << "### " << TierTitle(tier) << "\n\n";
      for (const WorkloadInfo& w : kWorkloads) {
        if (HasWorkload(tier, w.id)) out << Table(tier, w);
      }
      if (std::string(tier) == "unsynced") out << LatencyTable(tier) << FootprintTable(tier);
    }
    if (sizes_.count(kWritersTier) != 0) out << WritersTable();
    if (!recfile_.empty()) out << Targets();
    if (!results_.problems().empty()) {
      out << "### Problems\n\n";
      for (const std::string& p : results_.problems()) out << "- " << p << "\n";
      out << "\n";
    }
    return out.str();
  }

  // A table's title and head: N, a column per system, then `more` columns.
  void Head(std::ostringstream& out, const std::string& title,
            const std::vector<std::string>& more = {}, const char* rows = "N",
            const std::vector<std::string>* systems = nullptr) const {
    // Null selects the full system list. A caller that passes its own list must write its row
    // cells from the same list and in the same order, or the figures land under the wrong heading.
    if (systems == nullptr) systems = &info_.systems;
    out << "**" << title << "**\n\n| " << rows << " |";
    for (const std::string& s : *systems) out << " " << s << " |";
    for (const std::string& m : more) out << " " << m << " |";
    out << "\n|---|";
    // The first column's rule is already written, so this adds one right-aligned rule per
    // remaining column: three systems and two extra columns give five.
    for (size_t i = 0; i < systems->size() + more.size(); ++i) out << "---:|";
    out << "\n";
  }

  // The systems with figures in `tier` (one that does not offer a tier
  // gets no column there).
  std::vector<std::string> SystemsIn(const std::string& tier) const {
    // Looping over info_.systems on the outside keeps the report's column order rather than the
    // map's key order, and the break after the first match keeps a system from being listed twice.
    std::vector<std::string> in;
    for (const std::string& s : info_.systems) {
      for (const auto& entry : results_.cells()) {
        if (entry.first.tier == tier && entry.first.system == s) {
          in.push_back(s);
          break;
        }
      }
    }
    return in;
  }

  // The raw LMDB systems a tier's ratios are taken against: in the unsynced
  // tier those with a writable map, as the record manager opens an unsynced
  // file (the map grown as the engine grows its own, and the map sized up
  // front as LMDB's users commonly run it), where they ran; plain LMDB
  // otherwise.
  std::vector<std::string> Anchors(const std::string& tier) const {
    std::vector<std::string> anchors;
    if (tier == "unsynced") {
      for (const char* a : {"LMDB writemap", "LMDB presized"}) {
        for (const std::string& s : info_.systems) {
          if (s == a) anchors.push_back(a);
        }
      }
    }
    // Guarantees at least one entry, which Table relies on when it calls anchors.front().
    if (anchors.empty()) anchors.push_back("LMDB");
    return anchors;
  }

  std::string Table(const std::string& tier, const WorkloadInfo& w) const {
    std::ostringstream out;
    bool demo = std::string(w.id) == "demo";
    const std::vector<std::string> anchors = Anchors(tier);
    // recfile's ratio to each anchor and to SQLite; through the class,
    // RMCALL's ratio to each anchor as well.
    std::vector<std::pair<std::string, std::string>> ratios;
    if (!recfile_.empty()) {
      for (const std::string& a : anchors) ratios.emplace_back(recfile_, a);
      ratios.emplace_back(recfile_, "SQLite");
      // When RMCALL is itself the chosen system its ratios are already in the list, so they are
      // not added again. With Databasefile chosen and two anchors there are five ratio columns:
      // two, SQLite, then two for RMCALL.
      if (recfile_ != "RMCALL") {
        for (const std::string& a : anchors) ratios.emplace_back("RMCALL", a);
      }
    }
    std::vector<std::string> ratio_columns;
    for (const auto& [mine, other] : ratios) ratio_columns.push_back(mine + "/" + other);
    const std::vector<std::string> systems = SystemsIn(tier);
    Head(out, w.title, ratio_columns, "N", &systems);
    // The demonstration is stored under N of 0, which the constructor keeps out of sizes_, so its
    // single row has to be supplied here.
    std::set<uint64_t> rows = demo ? std::set<uint64_t>{0} : sizes_.at(tier);
    for (uint64_t n : rows) {
      // A size counts as run for this workload if the first listed system or the first anchor has
      // a cell. This keeps rows of dashes out of the table when a workload ran at some of the
      // tier's sizes. It needs a non-empty system list.
      if (Find(tier, w.id, n, info_.systems.front()) == nullptr &&
          Find(tier, w.id, n, anchors.front()) == nullptr) {
        continue;
      }
      out << "| " << (demo ? std::string("job") : std::to_string(n)) << " |";
      for (const std::string& s : systems) out << " " << CellText(tier, w.id, n, s, demo) << " |";
      for (const auto& [mine, other] : ratios) {
        out << " " << Ratio(Median(tier, w.id, n, mine), Median(tier, w.id, n, other)) << " |";
      }
      out << "\n";
    }
    out << "\n";
    return out.str();
  }

  std::string CellText(const std::string& tier, const std::string& workload, uint64_t n,
                       const std::string& system, bool demo) const {
    const Cell* c = Find(tier, workload, n, system);
    if (c == nullptr) return "–";
    Summary s = Summarize(c->ns_per_op);
    // Timings are in nanoseconds, and the demonstration is shown in milliseconds: 2,500,000 ns
    // prints as 2.5.
    double scale = demo ? 1e-6 : 1;
    std::string text =
        Format(s.median * scale) + " (" + Format(s.min * scale) + "–" + Format(s.max * scale) + ")";
    // A cell that failed its check still shows its timings, marked as such, while the ratios next
    // to it become dashes because Median returns 0 for it.
    return c->ok ? text : text + " FAILED";
  }

  // Several processes inserting into one unsynced file: the total rate,
  // and its share of one process's rate.
  std::string WritersTable() const {
    std::ostringstream out;
    out << "### " << TierTitle(kWritersTier) << "\n\n";
    for (uint64_t n : sizes_.at(kWritersTier)) {
      Head(out,
           std::to_string(n) +
               " inserts in all: total inserts per second, median (× one process's), by processes",
           {}, "K");
      for (int k : kWriterCounts) {
        out << "| " << k << " |";
        for (const std::string& s : info_.systems) {
          double many = Median(kWritersTier, WritersWorkload(k), n, s);
          // One process's time in the same file size and system is the baseline. If it is missing,
          // the rate is still printed and Ratio puts a dash in the parentheses.
          double one = Median(kWritersTier, WritersWorkload(1), n, s);
          if (many <= 0) {
            out << " – |";
            continue;
          }
          // Time per insert is turned into a rate: 2000 ns gives 500000 inserts per second. The
          // share divides one by many, not many by one, because rates are the inverse of times;
          // 4000 ns alone against 2000 ns together is 2.00×.
          out << " " << Format(1e9 / many) << " (" << Ratio(one, many) << ") |";
        }
        out << "\n";
      }
      out << "\n";
    }
    return out.str();
  }

  std::string LatencyTable(const std::string& tier) const {
    std::ostringstream out;
    Head(out, "Point lookup p99 latency (ns, median over repetitions)");
    for (uint64_t n : sizes_.at(tier)) {
      out << "| " << n << " |";
      for (const std::string& s : info_.systems) {
        // The p99 figures come from the same lookup cells as the lookup table, one value per
        // repetition, and may be absent although the cell exists, hence the second test for a
        // dash.
        const Cell* c = Find(tier, "lookup", n, s);
        out << " "
            << (c == nullptr || c->p99_ns.empty() ? "–" : Format(Summarize(c->p99_ns).median))
            << " |";
      }
      out << "\n";
    }
    out << "\n";
    return out.str();
  }

  std::string FootprintTable(const std::string& tier) const {
    std::ostringstream out;
    Head(out,
         "File bytes per record after loading / peak resident memory growth while loading (MiB)");
    for (uint64_t n : sizes_.at(tier)) {
      out << "| " << n << " |";
      for (const std::string& s : info_.systems) {
        // Footprints live in a map of their own, keyed without a workload because they describe
        // the loading of a file of n records rather than one of the timed workloads.
        auto it = results_.footprints().find(CellKey{tier, "", n, s});
        if (it == results_.footprints().end()) {
          out << " – |";
          continue;
        }
        out << " " << Format(Summarize(it->second.bytes_per_record).median) << " B / "
            << Format(Summarize(it->second.peak_bytes).median / (1024.0 * 1024.0)) << " MiB |";
      }
      out << "\n";
    }
    out << "\n";
    return out.str();
  }

  // The unsynced tier's targets against one anchor at size n: against the
  // map grown as the engine grows its own, writes within 1.2× and reads
  // within 1.1× (RMCALL) and 1.25× (Databasefile); against the map sized up
  // front, RMCALL's writes within 1.35× and reads within 1.15×,
  // Databasefile's reads within 1.25×.
  template <typename Line>
  void UnsyncedTargets(const std::string& anchor, uint64_t n, Line& line) const {
    // Any other anchor, including the plain LMDB that Anchors falls back to, is held to the bounds
    // of the growing map.
    const bool presized = anchor == "LMDB presized";
    auto one = [&](const char* w, const std::string& system, double bound) {
      double mine = Median("unsynced", w, n, system);
      double lmdb = Median("unsynced", w, n, anchor);
      // A missing or failed figure on either side produces no line at all, so an absent line means
      // "not measured", not "met".
      if (mine <= 0 || lmdb <= 0) return;
      char bound_text[16];
      std::snprintf(bound_text, sizeof bound_text, "%.2f", bound);
      // The verdict uses the unrounded ratio while the table shows two decimals. A ratio of 1.104
      // against a bound of 1.1 therefore prints as 1.10× and is still marked as not met.
      line(std::string(w) + " " + system + ": ≤ " + bound_text + " × " + anchor, n, mine / lmdb,
           mine / lmdb <= bound, "×");
    };
    for (const char* w : {"lookup", "walk", "runs"}) {
      one(w, "RMCALL", presized ? 1.15 : 1.1);
      one(w, "Databasefile", 1.25);
    }
    for (const char* w : {"insert", "update", "delete-all"}) {
      one(w, presized ? "RMCALL" : recfile_, presized ? 1.35 : 1.2);
    }
  }

  // One line per target and run size: what was asked, what was measured.
  std::string Targets() const {
    std::ostringstream out;
    out << "### Targets (" << recfile_
        << ")\n\n| target | N | measured | met |\n|---|---:|---:|:-:|\n";
    // Shared by all target groups, including UnsyncedTargets, which receives it as a template
    // parameter. The caller decides `met`, since some targets are upper bounds and others lower
    // ones.
    auto line = [&](const std::string& what, uint64_t n, double value, bool met, const char* unit) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f%s", value, unit);
      out << "| " << what << " | " << n << " | " << text << " | " << (met ? "yes" : "**no**")
          << " |\n";
    };
    if (sizes_.count("unsynced") != 0) {
      for (uint64_t n : sizes_.at("unsynced")) {
        for (const std::string& anchor : Anchors("unsynced")) UnsyncedTargets(anchor, n, line);
        for (const char* w : {"lookup", "walk", "runs", "insert", "update", "delete-all"}) {
          const bool read =
              std::string(w) == "lookup" || std::string(w) == "walk" || std::string(w) == "runs";
          double mine = Median("unsynced", w, n, recfile_);
          double sqlite = Median("unsynced", w, n, "SQLite");
          // The bound appears twice, as this number and as the text in the line below, so both
          // have to change together.
          const double bound = read ? 4 : 2;
          if (mine > 0 && sqlite > 0) {
            // Here the ratio is turned round to read as a speedup: 1000 ns against SQLite's 4000
            // ns measures 4.00× and just meets the bound for reads.
            line(std::string(w) + (read ? "" : " unsynced") + ": ≥ " + (read ? "4" : "2") +
                     " × faster than SQLite",
                 n, sqlite / mine, sqlite / mine >= bound, "×");
          }
        }
      }
    }
    if (sizes_.count(kWritersTier) != 0) {
      for (uint64_t n : sizes_.at(kWritersTier)) {
        double one = Median(kWritersTier, WritersWorkload(1), n, recfile_);
        for (int k : {2, 4, 8}) {
          double many = Median(kWritersTier, WritersWorkload(k), n, recfile_);
          if (one > 0 && many > 0) {
            // Dividing the single writer's time by the shared time compares total throughput. At
            // 4000 ns alone and 5000 ns with several writers the measure is 0.80×, which still
            // passes.
            line(std::to_string(k) + " writers: ≥ 0.8 × one writer's inserts/s", n, one / many,
                 one / many >= 0.8, "×");
          }
        }
      }
      double at_1e4 = Median("unsynced", "lookup", 10000, recfile_);
      double at_1e6 = Median("unsynced", "lookup", 1000000, recfile_);
      if (at_1e4 > 0 && at_1e6 > 0) {
        line("lookup at 1e6 ≤ 2 × lookup at 1e4", 1000000, at_1e6 / at_1e4, at_1e6 / at_1e4 <= 2,
             "×");
      }
    }
    if (sizes_.count("synced") != 0) {
      for (uint64_t n : sizes_.at("synced")) {
        for (const char* w : {"insert", "update", "delete"}) {
          double mine = Median("synced", w, n, recfile_);
          double lmdb = Median("synced", w, n, "LMDB");
          if (mine > 0 && lmdb > 0)
            line(std::string(w) + " synced: ≤ 1.1 × LMDB", n, mine / lmdb, mine / lmdb <= 1.1, "×");
        }
      }
    }
    out << "\n";
    return out.str();
  }

  // gnuplot: one data block per workload, one PNG per tier with a panel
  // per workload, log-log, error bars from min to max.
  std::string PlotData(const std::string& tier, const WorkloadInfo& w) const {
    std::ostringstream out;
    out << "# N";
    for (const std::string& s : info_.systems) out << " " << s << "_median min max";
    out << "\n";
    for (uint64_t n : sizes_.at(tier)) {
      out << n;
      for (const std::string& s : info_.systems) {
        const Cell* c = Find(tier, w.id, n, s);
        // Summarize is called only when there is a cell, and a count of 0 covers a cell without
        // repetitions.
        Summary m = c == nullptr ? Summary{} : Summarize(c->ns_per_op);
        if (c == nullptr || m.count == 0) {
          // Three placeholders keep the later systems in their columns, since PlotScript addresses
          // them by position. gnuplot leaves NaN points out of the curve.
          out << " NaN NaN NaN";
        } else {
          out << " " << m.median << " " << m.min << " " << m.max;
        }
      }
      out << "\n";
    }
    return out.str();
  }

  std::string PlotScript(const std::string& tier, const std::vector<std::string>& panels) const {
    std::ostringstream out;
    // Rounds up for two panels per row: five panels need three rows, and the image grows to 1080
    // pixels in height. WriteAll does not call this with an empty list, which would give zero
    // rows.
    size_t rows = (panels.size() + 1) / 2;
    out << "set terminal pngcairo size 1200," << 360 * rows << " font 'sans,10'\n"
        << "set output '" << tier << ".png'\n"
        << "set multiplot layout " << rows << ",2 title '" << PlotText(TierTitle(tier)) << "'\n"
        << "set logscale xy\nset xlabel 'N (records)'\nset ylabel 'ns per operation'\n"
        << "set key top left\nset grid\nset format x '10^{%L}'\n";
    for (const std::string& panel : panels) {
      out << "set title '" << panel << "'\nplot ";
      for (size_t i = 0; i < info_.systems.size(); ++i) {
        // Must match PlotData's layout: column 1 is N, then median, min and max per system. The
        // first system uses columns 2 to 4, the second 5 to 7.
        size_t col = 2 + 3 * i;
        out << (i ? ", " : "") << "'data/" << tier << "-" << panel << ".dat' using 1:" << col << ":"
            << col + 1 << ":" << col + 2 << " with yerrorlines title '" << info_.systems[i] << "'";
      }
      out << "\n";
    }
    out << "unset multiplot\n";
    return out.str();
  }

  bool WriteAll(const std::string& dir) const {
    std::error_code made;
    // The error_code overload reports failure through `made` instead of throwing. Directories that
    // already exist are no error, so a report can be written over an earlier one.
    std::filesystem::create_directories(dir + "/data", made);
    if (made) return false;
    bool ok = WriteText(dir + "/results.md", Markdown()) &&
              WriteText(dir + "/results.json", results_.ToJson());
    // The shell's exit status answers whether gnuplot can be found. The data files and scripts are
    // written either way, so the plots can be drawn later.
    bool have_gnuplot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
    // RunGnuplot appends to this log once per tier, so it has to be cleared before the loop. The
    // result is ignored because there may be no log yet.
    std::remove((dir + "/data/gnuplot.log").c_str());  // this run's warnings only
    for (const char* tier : kTiers) {
      if (sizes_.count(tier) == 0) continue;
      std::vector<std::string> panels;
      for (const WorkloadInfo& w : kWorkloads) {
        // The demonstration has no record count, so it has no place on an axis of N.
        if (std::string(w.id) == "demo" || !HasWorkload(tier, w.id)) continue;
        panels.push_back(w.id);
        // Once one write has failed, `ok` short-circuits the remaining ones, and the function ends
        // up returning false.
        ok = ok && WriteText(dir + "/data/" + tier + "-" + w.id + ".dat", PlotData(tier, w));
      }
      if (panels.empty()) continue;
      std::string script = dir + "/data/" + tier + ".gp";
      ok = ok && WriteText(script, PlotScript(tier, panels));
      // Runs after the tier's data files and script are written, since gnuplot reads them from
      // disk. A failed plot is reported on stderr but leaves `ok` alone: the return value covers
      // the written files.
      if (have_gnuplot && !RunGnuplot(dir, std::string("data/") + tier + ".gp")) {
        std::fprintf(stderr, "gnuplot failed on %s\n", script.c_str());
      }
    }
    if (!have_gnuplot) std::fprintf(stderr, "gnuplot is not installed: no plots drawn\n");
    return ok;
  }

  // Runs gnuplot on `script` (relative to `dir`, where the plots land) with
  // its warnings appended to data/gnuplot.log. No shell: the directory is
  // whatever the user named.
  static bool RunGnuplot(const std::string& dir, const std::string& script) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      // The change of directory happens in the child, so the caller's working directory is
      // untouched. The log, script, data and image paths are all relative to `dir` from here on.
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int log = open("data/gnuplot.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // The duplicate on stderr does not inherit the close-on-exec flag, so it survives into
      // gnuplot while the original descriptor is closed. If the log cannot be opened, warnings go
      // to the inherited stderr.
      if (log >= 0) dup2(log, STDERR_FILENO);
      execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
      // Reached when exec fails. _exit skips the stdio flush and exit handlers, which would
      // otherwise write out the parent's buffered output a second time; 127 is the shell's code
      // for a command not found.
      _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has finished, so that case is retried.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Replaces whatever the path held. If the file cannot be opened the stream is already in a
  // failed state, the insertion does nothing and the result is false.
  static bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }

 private:
  // References, not copies: the two functions below build a Reporter for a single call, so their
  // arguments outlive it.
  const Results& results_;
  const ReportInfo& info_;
  // Tier to the record counts measured in it. The set removes repeats across systems and workloads
  // and sorts ascending, which gives the row order of tables and plot data.
  std::map<std::string, std::set<uint64_t>> sizes_;
  std::string recfile_;
};

}  // namespace

std::string MarkdownReport(const Results& results, const ReportInfo& info) {
  // Builds the text without touching the disk; WriteReport puts the same text into results.md.
  return Reporter(results, info).Markdown();
}

bool WriteReport(const Results& results, const ReportInfo& info, const std::string& dir) {
  return Reporter(results, info).WriteAll(dir);
}

}  // namespace bench

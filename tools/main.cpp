// main.cpp - the recfile utility: create, inspect, export, import, check and
// compact record files, and link a local name to a server file. The subcommands live in cmd_*.cpp.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <string>

#include "commands.h"
#include "failure.h"
#include "rmcall.h"

namespace {

using namespace recfile::tools;

// The subcommand the command line chose, run once parsing has succeeded.
using Chosen = std::function<int()>;

struct AllOptions {
  CreateOptions create;
  std::string describe_file;
  StatOptions stat;
  ExportOptions exports;
  ImportOptions imports;
  std::string check_file;
  std::string compact_file;
  std::string compact_destination;
  std::string link_path;
  std::string link_target;
};

void AddCreate(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* create = app.add_subcommand("create", "Create a record file from a JSON description");
  create->add_option("FILE", all.create.file, "The record file to create")->required();
  create
      ->add_option("DESC", all.create.description,
                   "The JSON description (DESC.json); - reads it from stdin")
      ->required();
  create->add_flag("--replace", all.create.replace, "Replace FILE if it exists");
  create->callback([&all, chosen] { *chosen = [&all] { return RunCreate(all.create); }; });
}

void AddDescribe(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* describe = app.add_subcommand("describe", "Print the file's JSON description");
  describe->add_option("FILE", all.describe_file, "The record file")->required();
  describe->callback(
      [&all, chosen] { *chosen = [&all] { return RunDescribe(all.describe_file); }; });
}

void AddStat(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* stat =
      app.add_subcommand("stat", "Print record length, page size, record count, flags and keys");
  stat->add_option("FILE", all.stat.file, "The record file")->required();
  stat->add_flag("--json", all.stat.json, "Print the statistics as JSON");
  stat->callback([&all, chosen] { *chosen = [&all] { return RunStat(all.stat); }; });
}

void AddExport(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* exports = app.add_subcommand("export", "Write every record to stdout in key order");
  exports->add_option("FILE", all.exports.file, "The record file")->required();
  exports->add_option("--key", all.exports.key, "The key whose order to follow")
      ->capture_default_str()
      ->check(CLI::Range(0, 23));
  exports->add_option("--format", all.exports.format, "Output format")
      ->capture_default_str()
      ->check(CLI::IsMember({"jsonl", "csv"}));
  exports->add_flag("--raw", all.exports.raw,
                    "Write whole records as base64 (\"record\") even when the file has fields");
  exports->callback([&all, chosen] { *chosen = [&all] { return RunExport(all.exports); }; });
}

void AddImport(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* imports = app.add_subcommand(
      "import", "Insert records from INPUT (or stdin); nothing is inserted if any line is bad");
  imports->add_option("FILE", all.imports.file, "The record file")->required();
  imports->add_option("INPUT", all.imports.input, "The records to insert; stdin when left out");
  imports->add_option("--format", all.imports.format, "Input format")
      ->capture_default_str()
      ->check(CLI::IsMember({"jsonl", "csv"}));
  imports->add_flag("--raw", all.imports.raw,
                    "Read whole records as base64 (\"record\") even when the file has fields");
  imports->callback([&all, chosen] { *chosen = [&all] { return RunImport(all.imports); }; });
}

void AddCheck(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* check = app.add_subcommand(
      "check", "Verify every index against the records; exit 0 only when consistent");
  check->add_option("FILE", all.check_file, "The record file")->required();
  check->callback([&all, chosen] { *chosen = [&all] { return RunCheck(all.check_file); }; });
}

void AddCompact(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* compact = app.add_subcommand("compact", "Write a compacted copy of FILE to NEW");
  compact->add_option("FILE", all.compact_file, "The record file")->required();
  compact->add_option("NEW", all.compact_destination, "The copy to write; must not exist")
      ->required();
  compact->callback([&all, chosen] {
    *chosen = [&all] { return RunCompact(all.compact_file, all.compact_destination); };
  });
}

void AddLink(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* link = app.add_subcommand(
      "link", "Make PATH stand for the server file SERVERNAME: opening PATH opens it");
  link->add_option("PATH", all.link_path, "The local name; an existing link there is replaced")
      ->required();
  link->add_option("SERVERNAME", all.link_target,
                   "pg:NAME, postgresql://...?file=NAME or postgres://...?file=NAME")
      ->required();
  link->callback(
      [&all, chosen] { *chosen = [&all] { return RunLink(all.link_path, all.link_target); }; });
}

// CLI11's own failure message has no program name, so a usage error would
// be the one line on stderr that does not say where it came from.
std::string UsageFailure(const CLI::App* app, const CLI::Error& error) {
  return "recfile: " + CLI::FailureMessage::simple(app, error);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "recfile: create, inspect, export, import, check and compact record files, and link a "
      "local name to a server file",
      "recfile");
  app.require_subcommand(1);
  // The library's version: with a shared library, the one that answers.
  app.set_version_flag("-V,--version", std::string("recfile ") + recfile_version());
  app.failure_message(UsageFailure);
  AllOptions all;
  Chosen chosen;
  AddCreate(app, all, &chosen);
  AddDescribe(app, all, &chosen);
  AddStat(app, all, &chosen);
  AddExport(app, all, &chosen);
  AddImport(app, all, &chosen);
  AddCheck(app, all, &chosen);
  AddCompact(app, all, &chosen);
  AddLink(app, all, &chosen);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);  // prints help on stdout, errors on stderr
    return code == 0 ? kExitOk : kExitUsage;
  }
  std::ios::sync_with_stdio(false);
  return chosen();
}

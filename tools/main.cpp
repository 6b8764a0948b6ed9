// main.cpp - the recfile utility: create, inspect, export, import, dump,
// load, check and compact record files, and link a local name to a server
// file. The subcommands live in cmd_*.cpp.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "failure.h"
#include "quiet.h"
#include "rmcall.h"
#include "shown_names.h"

namespace {

using namespace recfile::tools;

// The subcommand the command line chose, run once parsing has succeeded.
using Chosen = std::function<int()>;

// Holds the arguments of all subcommands. The parser writes straight into these members and the
// chosen function reads them later, both through references, so the one object in main must stay
// in place until that function has returned. Only the members of the subcommand on the command
// line are filled in; the others keep their initial values.
struct AllOptions {
  CreateOptions create;
  std::string describe_file;
  StatOptions stat;
  ExportOptions exports;
  ImportOptions imports;
  DumpOptions dump;
  LoadOptions load;
  std::string check_file;
  CompactOptions compact;
  std::string link_path;
  std::string link_target;
  GrantOptions grant;
};

// Shows the pattern the other Add functions follow: bind each argument to a member of `all`, then
// register a callback. The callback runs during parsing and does no work itself; it only stores
// the function to run, so a usage error found later in the parse still stops everything before a
// file is touched. `chosen` is captured as a copied pointer, because the parameter is gone by the
// time the callback runs.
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
  // The inner function reads all.describe_file when it is called, not when it is stored, so it
  // sees the parsed value.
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
  // The range is checked while parsing: --key 24 is a usage error with exit 2, before any file is
  // opened. A key within the range that the file does not have passes this check.
  // capture_default_str copies the member's current value into the help text, so the defaults set
  // in ExportOptions are the ones shown.
  exports->add_option("--key", all.exports.key, "The key whose order to follow")
      ->capture_default_str()
      ->check(CLI::Range(0, 23));
  // IsMember compares exactly here, since no filter is given: "csv" is accepted and "CSV" is a
  // usage error.
  exports->add_option("--format", all.exports.format, "Output format")
      ->capture_default_str()
      ->check(CLI::IsMember({"jsonl", "csv"}));
  exports->add_flag("--raw", all.exports.raw,
                    "Write whole records as base64 (\"record\") even when the file has fields");
  exports->add_flag(
      "--salvage", all.exports.salvage,
      "Write every record that can be read, leaving damaged ones out (exit 4 if any)");
  exports->callback([&all, chosen] { *chosen = [&all] { return RunExport(all.exports); }; });
}

void AddImport(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* imports = app.add_subcommand(
      "import", "Insert records from INPUT (or stdin); nothing is inserted if any line is bad");
  imports->add_option("FILE", all.imports.file, "The record file")->required();
  // Not required, so leaving it out is no usage error; the member then keeps its initial value,
  // and RunImport has to tell that case from a named input.
  imports->add_option("INPUT", all.imports.input, "The records to insert; stdin when left out");
  imports->add_option("--format", all.imports.format, "Input format")
      ->capture_default_str()
      ->check(CLI::IsMember({"jsonl", "csv"}));
  imports->add_flag("--raw", all.imports.raw,
                    "Read whole records as base64 (\"record\") even when the file has fields");
  imports->callback([&all, chosen] { *chosen = [&all] { return RunImport(all.imports); }; });
}

void AddDump(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* dump =
      app.add_subcommand("dump", "Write the description and every record to one stream, for load");
  dump->add_option("FILE", all.dump.file, "The record file")->required();
  // Optional in the same way as import's INPUT: RunDump sees the untouched member when no output
  // is named.
  dump->add_option("OUTPUT", all.dump.output, "The dump to write; stdout when left out");
  dump->callback([&all, chosen] { *chosen = [&all] { return RunDump(all.dump); }; });
}

void AddLoad(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* load = app.add_subcommand(
      "load", "Make FILE from a dump (INPUT or stdin); on any error no FILE is left");
  load->add_option("FILE", all.load.file, "The record file to make")->required();
  load->add_option("INPUT", all.load.input, "The dump to read; stdin when left out");
  load->add_flag("--replace", all.load.replace,
                 "Replace FILE if it exists (it stays as it was if the load fails)");
  load->callback([&all, chosen] { *chosen = [&all] { return RunLoad(all.load); }; });
}

void AddCheck(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* check = app.add_subcommand(
      "check", "Verify every index against the records; exit 0 when consistent, 4 when damaged");
  check->add_option("FILE", all.check_file, "The record file")->required();
  // With a single argument and no flags, a plain string in AllOptions takes the place of an
  // options struct.
  check->callback([&all, chosen] { *chosen = [&all] { return RunCheck(all.check_file); }; });
}

void AddCompact(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* compact = app.add_subcommand(
      "compact", "Write a compacted copy of FILE to NEW; refused (exit 4) when FILE is damaged");
  compact->add_option("FILE", all.compact.file, "The record file")->required();
  compact->add_option("NEW", all.compact.destination, "The copy to write; must not exist")
      ->required();
  compact->add_flag("--salvage", all.compact.salvage,
                    "Copy every record that can be read, leaving damaged ones out (exit 4 if any)");
  compact->callback([&all, chosen] { *chosen = [&all] { return RunCompact(all.compact); }; });
}

void AddLink(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* link = app.add_subcommand(
      "link", "Make PATH stand for the server file SERVERNAME: opening PATH opens it");
  link->add_option("PATH", all.link_path, "The local name; an existing link there is replaced")
      ->required();
  // The parser checks only that a name is present, not its form; RunLink receives it as typed.
  link->add_option("SERVERNAME", all.link_target,
                   "pg:NAME, postgresql://...?file=NAME or postgres://...?file=NAME")
      ->required();
  link->callback(
      [&all, chosen] { *chosen = [&all] { return RunLink(all.link_path, all.link_target); }; });
}

void AddGrant(CLI::App& app, AllOptions& all, Chosen* chosen) {
  CLI::App* grant = app.add_subcommand(
      "grant", "Give a server ROLE exactly the rights to read or write FILE, or none");
  grant->add_option("FILE", all.grant.file, "The server file (pg:NAME, a URI or a link)")
      ->required();
  grant->add_option("ROLE", all.grant.role, "The server's role")->required();
  // The accepted words are repeated in the help text, so a new one has to be added in both places.
  grant->add_option("ACCESS", all.grant.access, "read, write or none")
      ->required()
      ->check(CLI::IsMember({"read", "write", "none"}));
  grant->callback([&all, chosen] { *chosen = [&all] { return RunGrant(all.grant); }; });
}

// CLI11's own failure message has no program name, so a usage error would
// be the one line on stderr that does not say where it came from.
std::string UsageFailure(const CLI::App* app, const CLI::Error& error) {
  // The parser's message can quote words from the command line, so it goes through ShownText like
  // the messages in failure.cpp.
  return ShownText("recfile: " + CLI::FailureMessage::simple(app, error));
}

// Written by hand to match the kExit constants in failure.h; a change to either has to be made in
// both.
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0  success\n"
    "  1  the work failed (bad input, a status from the record manager, a refused change)\n"
    "  2  usage: an unknown subcommand or option, a missing argument\n"
    "  3  cannot open: no such file, no permission, not a record file, a directory\n"
    "  4  damaged: check found damage, salvage left records out, compact refused a damaged "
    "file\n";

// Options the program itself takes before a subcommand.
const std::vector<std::string> kProgramOptions = {"-h",        "--help", "-V",
                                                  "--version", "-q",     "--quiet"};

// The parser answers an unknown subcommand, or an unknown option before
// it, with "A subcommand is required"; the word that was wrong is named
// instead.
int RefuseUnknownWord(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> subcommands;
  // The empty filter asks for all registered subcommands. Calling get_subcommands with no argument
  // would list only the parsed ones, and nothing has been parsed yet.
  for (const CLI::App* sub : app.get_subcommands({})) subcommands.push_back(sub->get_name());
  const std::vector<std::string> words(argv + 1, argv + argc);
  const std::string unknown = UnknownWord(words, subcommands, kProgramOptions);
  // kExitOk here means "go on and parse", not that the program is done; main returns early only
  // for another value.
  if (unknown.empty()) return kExitOk;
  std::cerr << "recfile: " << unknown << "\nRun with --help for more information.\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "recfile: create, inspect, export, import, dump, load, check and compact record files, and "
      "link a local name to a server file",
      "recfile");
  // Exactly one subcommand must be given. The call through `chosen` at the end relies on this:
  // after a successful parse one callback has run, so the function is not empty.
  app.require_subcommand(1);
  // The library's version: with a shared library, the one that answers.
  app.set_version_flag("-V,--version", std::string("recfile ") + recfile_version());
  app.failure_message(UsageFailure);
  app.footer(kExitCodes);
  // -q may stand before the subcommand or among its own options.
  app.fallthrough();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet,
               "No progress bar and no informational messages (errors are still printed)");
  // Any word may be a server file's name, with its password.
  for (int i = 1; i < argc; ++i) KnowName(argv[i]);
  AllOptions all;
  Chosen chosen;
  AddCreate(app, all, &chosen);
  AddDescribe(app, all, &chosen);
  AddStat(app, all, &chosen);
  AddExport(app, all, &chosen);
  AddImport(app, all, &chosen);
  AddDump(app, all, &chosen);
  AddLoad(app, all, &chosen);
  AddCheck(app, all, &chosen);
  AddCompact(app, all, &chosen);
  AddLink(app, all, &chosen);
  AddGrant(app, all, &chosen);
  // Comes after the Add calls, because the known names are read from the app, and before the
  // parse, whose own message would not name the wrong word.
  if (const int refused = RefuseUnknownWord(app, argc, argv); refused != kExitOk) return refused;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests arrive as exceptions too, with code 0, and count as success. The
    // parser's other codes, such as 106 for a missing required argument, all become 2.
    const int code = app.exit(error);  // prints help on stdout, errors on stderr
    return code == 0 ? kExitOk : kExitUsage;
  }
  // Must come before the chosen function runs, since Inform asks Quiet() at the time of each
  // message.
  SetQuiet(quiet);
  // C++ streams may now buffer apart from C stdio, which is faster for bulk output, but a command
  // that mixes both on stdout must flush between them. The usage paths that print have already
  // returned.
  std::ios::sync_with_stdio(false);
  // The subcommand's answer becomes the exit status of the process.
  return chosen();
}

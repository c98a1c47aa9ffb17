// The runner's command table: each command described once, as a
// CommandEntry (its name, summary, options, exit statuses and what it runs),
// from which its subcommand, its --help and the footer of exit statuses
// are made, and from which command_doc.h makes the man page's commands,
// the bash completion and the README's table of exit statuses.
//
// Ownership: the table and its entries are plain values; the subcommands that
// add_commands() makes belong to the CLI::App given.
// Thread-safety: used from main's thread only.
#ifndef TERVOK_RUNNER_CLI_COMMAND_ENTRY_H_
#define TERVOK_RUNNER_CLI_COMMAND_ENTRY_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tervok::runner {

// An exit status of a command, or several that mean the same ("130/143"),
// and what it means for that command.
struct ExitStatusNote {
  std::string codes;    // "0", "130/143"
  std::string meaning;  // "loaded", "a problem in a file (nothing loaded)"
};

// Carries out the command once the command line is parsed; returns the
// exit status.
using RunCommand = std::function<int()>;

struct CommandEntry {
  std::string name;     // the subcommand: "run", "write-off"
  std::string summary;  // its description, as --help shows it (lines end with \n)
  // Adds the command's options to its subcommand, bound to the state that
  // the returned function then runs on.
  std::function<RunCommand(CLI::App* sub)> options;
  std::vector<ExitStatusNote> exit_statuses;  // in order of code
  std::string help_note;  // shown after the exit statuses in --help ("" for none)
};

// The exit statuses of a command that SIGINT and SIGTERM end cleanly:
// "130/143 ended by SIGINT (Ctrl-C) or SIGTERM " + `what_is_left`.
ExitStatusNote interrupted_statuses(const std::string& what_is_left);

// Every command, in the order `tervok --help` lists them.
const std::vector<CommandEntry>& command_table();

// What every status means across the commands, for `tervok --help`.
const std::vector<ExitStatusNote>& runner_exit_statuses();

// "0 loaded; 2 a problem ...": `statuses` joined, as one line.
std::string exit_status_line(const std::vector<ExitStatusNote>& statuses);

// "Exit status: ..." of runner_exit_statuses(), wrapped, for `tervok --help`.
std::string runner_exit_status_footer();

// The footer of a command's --help: "Exit status: ..." wrapped to 80
// columns, what every command shares (a usage error exits 2), and the
// entry's note.
std::string exit_status_footer(const CommandEntry& entry);

// `text` with its spaces turned into line ends wherever a line would
// otherwise pass `width` characters (a word longer than that stays whole).
std::string wrap_text(const std::string& text, std::size_t width);

// A command added to the runner: its subcommand and what it runs.
struct AddedCommand {
  const CommandEntry* entry = nullptr;
  CLI::App* sub = nullptr;
  RunCommand run;
};

// The runner's command line: the top level's description, --version and
// footer, and a subcommand for each command of `table`. `version` is what
// --version prints after "tervok ".
// REQUIRES: `table` outlives the result (its commands point into it).
struct RunnerCommandLine {
  std::unique_ptr<CLI::App> app;
  std::vector<AddedCommand> commands;
};
RunnerCommandLine make_command_line(const std::string& version,
                                    const std::vector<CommandEntry>& table = command_table());

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_COMMAND_ENTRY_H_

// What is made from the command table besides --help: the COMMANDS section
// of the man page (an include file for help2man), the bash completion
// script, and the README's table of exit statuses. command_doc (the
// executable) writes them; a test checks that each agrees with the table.
//
// Plain functions of the command line that make_command_line() builds;
// thread-safety: as CLI::App's const members (none modify it).
#ifndef TERVOK_RUNNER_CLI_COMMAND_DOC_H_
#define TERVOK_RUNNER_CLI_COMMAND_DOC_H_

#include <string>
#include <vector>

#include "runner/cli/command_entry.h"

namespace tervok::runner {

// The markers around the README's table made from readme_command_table().
inline constexpr const char* kCommandsBegin =
    "<!-- commands: made by build/bin/command_doc readme README.md -->";
inline constexpr const char* kCommandsEnd = "<!-- end of commands -->";

// The README's table: a row per command, its exit statuses.
std::string readme_command_table(const std::vector<CommandEntry>& table);

// help2man's include file: a COMMANDS section with one subsection per
// command, its --help as the runner prints it (named "tervok"), and an
// EXIT STATUS section with what every status means.
// REQUIRES: `line`'s app is named "tervok".
std::string man_page_commands(const RunnerCommandLine& line);

// The bash completion script: the commands, each command's long options,
// and the values of each option that takes one of a set (--format's per
// command), through bash-completion's _init_completion and _filedir.
std::string bash_completion(const RunnerCommandLine& line);

// The long options of `sub` ("--db", "--help", ...) in --help's order.
std::vector<std::string> long_options(const CLI::App& sub);

// The values an option accepts when its check is a set ({table,csv,json}),
// in the set's order; empty for any other option.
std::vector<std::string> option_values(const CLI::Option& option);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_COMMAND_DOC_H_

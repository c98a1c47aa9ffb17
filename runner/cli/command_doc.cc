/*
 * Turns the command table and the command line built from it into a Markdown table, roff text for
 * the man page and a bash script. The Markdown needs the entries alone; the other two also read
 * the CLI11 subcommands, which hold the help text and the options. long_options() and
 * option_values() take from CLI11 what the script offers after a command's name. Commands come out
 * in the order in which the caller's list holds them.
 */
#include "runner/cli/command_doc.h"

#include <sstream>

namespace tervok::runner {

namespace {

// `text` as roff reads it literally: backslashes escaped, and a line that
// begins with '.' or '\'' (a request) begun with "\&".
std::string roff_text(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // Only the first character of a line can start a request: ".a\b" becomes "\&.a\eb", while the
    // dot in "a.b" stays as it is.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    out += c == '\\' ? std::string("\\e") : std::string(1, c);
    line_start = c == '\n';
  }
  return out;
}

// `words` joined by spaces.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

std::string readme_command_table(const std::vector<CommandEntry>& table) {
  std::string text = "| command | exit statuses (2 is also a usage error for every command) |\n"
                     "|---|---|\n";
  for (const CommandEntry& entry : table) {
    std::string statuses;
    for (const char c : exit_status_line(entry.exit_statuses)) {
      // A bare '|' would end the Markdown cell, so each one in a meaning is escaped.
      statuses += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    text += "| `" + entry.name + "` | " + statuses + " |\n";
  }
  return text;
}

std::string man_page_commands(const RunnerCommandLine& line) {
  std::string text = "[COMMANDS]\n";
  for (const AddedCommand& command : line.commands) {
    // .nf keeps the help's own line breaks and columns until .fi. roff sees .fi as a request only
    // at the start of a line, so the help text has to end with a line end.
    text += ".SS " + command.entry->name + "\n.nf\n" +
            roff_text(command.sub->help(line.app->get_name())) + ".fi\n";
  }
  // The statuses of `tervok --help`'s footer, which the page's list of
  // subcommands would otherwise hold.
  return text + "[EXIT STATUS]\n" + roff_text(exit_status_line(runner_exit_statuses())) +
         ".\nEach command's own are listed in its section above.\n";
}

std::vector<std::string> long_options(const CLI::App& sub) {
  std::vector<std::string> names;
  for (const CLI::Option* option : sub.get_options()) {
    // get_lnames() gives names without their dashes; an option that has only a short name adds
    // nothing.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

std::vector<std::string> option_values(const CLI::Option& option) {
  // A set check shows in the option's type as ":{a,b,c}", as --help
  // prints it.
  const std::string type = option.get_type_name();
  // For "TEXT:{a,b}", begin is 4 and end is 9, so the set is the 3 characters from 6 on, "a,b".
  // When ":{" is not found, the second search starts at npos and finds nothing either.
  const auto begin = type.find(":{"), end = type.find('}', begin);
  std::vector<std::string> values;
  if (begin == std::string::npos || end == std::string::npos) return values;
  std::stringstream set(type.substr(begin + 2, end - begin - 2));
  for (std::string value; std::getline(set, value, ',');) values.push_back(value);
  return values;
}

std::string bash_completion(const RunnerCommandLine& line) {
  std::vector<std::string> commands;
  for (const AddedCommand& command : line.commands) commands.push_back(command.entry->name);
  // Word 1 is the command. While it is being typed the script offers command names, or the two
  // top-level options after a '-'; from word 2 on, words[1] picks the options. Names and values
  // stand between single quotes in the script, so none may contain one.
  std::string text =
      "# bash completion for tervok, made by command_doc from the runner's command\n"
      "# table: the commands, each command's options, and the values of the options\n"
      "# that take one of a set.\n"
      "_tervok() {\n"
      "  local cur prev words cword\n"
      "  _init_completion || return\n"
      "  if ((cword == 1)); then\n"
      "    if [[ $cur == -* ]]; then\n"
      "      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- \"$cur\")\n"
      "    else\n"
      "      mapfile -t COMPREPLY < <(compgen -W '" + joined(commands) + "' -- \"$cur\")\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  local options values=''\n"
      "  case ${words[1]} in\n";
  for (const AddedCommand& command : line.commands) {
    text += "    " + command.entry->name + ")\n      options='" + joined(long_options(*command.sub)) +
            "'\n";
    std::string cases;
    for (const CLI::Option* option : command.sub->get_options()) {
      const auto values = option_values(*option);
      if (values.empty() || option->get_lnames().empty()) continue;
      // Only the first long name gets a case, so the values are not offered after another name of
      // the same option.
      cases += "        --" + option->get_lnames().front() + ") values='" + joined(values) + "' ;;\n";
    }
    if (!cases.empty()) text += "      case $prev in\n" + cases + "      esac\n";
    text += "      ;;\n";
  }
  // $values is tested first: right after an option with a set, its values are the only sensible
  // words, even when nothing is typed yet. File names come last, for an argument or an option
  // without a set.
  text +=
      "    *) return ;;\n"
      "  esac\n"
      "  if [[ -n $values ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$values\" -- \"$cur\")\n"
      "  elif [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      "  else\n"
      "    _filedir\n"
      "  fi\n"
      "}\n"
      "complete -F _tervok tervok\n";
  return text;
}

}  // namespace tervok::runner

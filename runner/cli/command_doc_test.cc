// What is made from the command table agrees with it: each command's
// --help and footer, the README's table, the man page's sections and the
// bash completion, run through bash-completion as a user's shell runs it.
#include "runner/cli/command_doc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tervok::runner {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller sees it only when
// it looks for something in the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RunnerCommandLine named_command_line() {
  RunnerCommandLine line = make_command_line("test");
  line.app->name("tervok");
  return line;
}

// Each command's statuses are in order, begin with 0, and are among those
// `tervok --help` lists; its --help ends with them.
TEST(CommandTable, ExitStatusesListedOnceAndShownByEachHelp) {
  // Codes are compared as text, so a pair such as "130/143" must be spelled alike in a command's
  // list and the runner's.
  std::set<std::string> runner_codes;
  for (const ExitStatusNote& s : runner_exit_statuses()) runner_codes.insert(s.codes);
  const RunnerCommandLine line = named_command_line();
  ASSERT_EQ(line.commands.size(), command_table().size());
  for (const AddedCommand& command : line.commands) {
    SCOPED_TRACE(command.entry->name);
    const auto& statuses = command.entry->exit_statuses;
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().codes, "0");
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_TRUE(runner_codes.count(statuses[i].codes)) << statuses[i].codes;
      if (i > 0) {
        // std::stoi() stops at the first character that is not a digit, so "130/143" counts as
        // 130. The strict comparison also rules out a status listed twice.
        EXPECT_LT(std::stoi(statuses[i - 1].codes), std::stoi(statuses[i].codes));
      }
    }
    const std::string help = command.sub->help("tervok");
    EXPECT_NE(help.find("Usage: tervok " + command.entry->name), std::string::npos) << help;
    EXPECT_NE(help.find(exit_status_footer(*command.entry)), std::string::npos) << help;
  }
  const std::string top = line.app->help();
  EXPECT_NE(top.find(runner_exit_status_footer()), std::string::npos) << top;
}

// The cases cover a break at the last space that fits, a line of exactly the width ("ccc dddd" at
// 8), a word longer than the width, which is left whole, and a text that needs no break.
TEST(CommandTable, FootersWrapAtSpaces) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* wrapped;
  } cases[] = {
      {"a bb ccc dddd", 6, "a bb\nccc\ndddd"},
      {"a bb\nccc dddd", 8, "a bb\nccc dddd"},  // a line end starts the count again
      {"averyverylongword x", 5, "averyverylongword\nx"},
      {"short", 80, "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.wrapped) << c.text;
  for (const CommandEntry& entry : command_table()) {
    std::stringstream footer(exit_status_footer(entry));
    // Stops at the usage sentence, since what follows it has fixed line breaks and does not go
    // through wrap_text().
    for (std::string l; std::getline(footer, l) && l.rfind("A usage error", 0) != 0;) {
      EXPECT_LE(l.size(), 80u) << entry.name << ": " << l;
      // A line that ends in a digit would mean that a status was parted from its meaning.
      EXPECT_FALSE(l.size() > 0 && std::isdigit(static_cast<unsigned char>(l.back())))
          << entry.name << " ends a line with a bare status: " << l;
    }
  }
}

TEST(CommandTable, ReadmeListsEveryCommandsExitStatuses) {
  const std::string readme = read_file(TERVOK_README);
  const auto begin = readme.find(kCommandsBegin), end = readme.find(kCommandsEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The compared text begins right after the opening marker, so the blank lines around the table
  // count too, and must be those that command_doc writes.
  const auto from = begin + std::string_view(kCommandsBegin).size();
  EXPECT_EQ(readme.substr(from, end - from), "\n\n" + readme_command_table(command_table()) + "\n")
      << "the README is out of date: run build/bin/command_doc readme README.md";
}

// One subsection per command, in the table's order, each with its --help.
TEST(CommandTable, ManPageHasOneSectionPerCommand) {
  if (!std::filesystem::exists(TERVOK_MAN_PAGE)) GTEST_SKIP() << "no man page (no help2man)";
  std::stringstream page(read_file(TERVOK_MAN_PAGE));
  std::vector<std::string> sections;
  std::map<std::string, std::string> text;
  for (std::string l; std::getline(page, l);) {
    if (l.rfind(".SS ", 0) == 0) {
      sections.push_back(l.substr(4));
    } else if (l.rfind(".SH", 0) == 0) {
      // A .SH section is kept in parentheses so that its lines are not added to the command before
      // it; such names are left out of the comparison below.
      sections.push_back("(" + l + ")");
    } else if (!sections.empty()) {
      text[sections.back()] += l + "\n";
    }
  }
  std::vector<std::string> expected, found;
  for (const CommandEntry& entry : command_table()) expected.push_back(entry.name);
  for (const std::string& s : sections) {
    if (s.front() != '(') found.push_back(s);
  }
  EXPECT_EQ(found, expected);  // and no other subsection
  for (const CommandEntry& entry : command_table()) {
    // operator[] makes an empty text for a command without a section, so the test reports a failed
    // search here and does not throw.
    EXPECT_NE(text[entry.name].find("Usage: tervok " + entry.name), std::string::npos)
        << entry.name << ":\n" << text[entry.name];
    EXPECT_NE(text[entry.name].find("Exit status: 0"), std::string::npos) << entry.name;
  }
}

// The words the completion offers for each line, as bash-completion runs it.
class Completion : public ::testing::Test {
 protected:
  static constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

  void SetUp() override {
    if (!std::filesystem::exists(kBashCompletion)) {
      // A skip in SetUp() also keeps the test's body from running.
      GTEST_SKIP() << "bash-completion is not installed";
    }
  }

  // What the completion offers for each of `lines` (the words typed, the
  // last one being completed), sorted, in one shell.
  std::vector<std::set<std::string>> offers(const std::vector<std::vector<std::string>>& lines) {
    // bash-completion is sourced first because the script calls its _init_completion and _filedir.
    std::string script = std::string("source ") + kBashCompletion + "\nsource " +
                         TERVOK_COMPLETION + "\n";
    for (const auto& words : lines) {
      std::string quoted;
      for (const std::string& w : words) quoted += " '" + w + "'";
      // Sets by hand the variables bash fills when a user presses Tab, with the cursor at the end
      // of the line. For the words tervok, run, -- COMP_CWORD is 2, the index of the last one. The
      // "@@" line marks where each answer starts. With no offers, printf still prints one empty
      // line, which the reading loop below drops.
      script += "COMP_WORDS=(" + quoted + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=();"
                " _tervok; echo '@@'; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    }
    // The process id keeps test processes that run at the same time from sharing a script.
    const std::string path = ::testing::TempDir() + "completion_" + std::to_string(getpid());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before bash reads it.
    std::ofstream(path) << script;
    FILE* shell = popen(("bash --norc --noprofile " + path).c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads up to the end of the output before pclose(), so that the shell cannot block on a full
    // pipe while it is waited for.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(shell), 0) << out;
    std::filesystem::remove(path);
    std::vector<std::set<std::string>> result;
    std::stringstream lines_out(out);
    for (std::string l; std::getline(lines_out, l);) {
      if (l == "@@") {
        // A set is added at the marker, not at the first offer, so a line with no offers keeps its
        // place and result i still belongs to line i.
        result.emplace_back();
      } else if (!l.empty() && !result.empty()) {
        result.back().insert(l);
      }
    }
    return result;
  }
};

TEST_F(Completion, OffersExactlyTheCommandsTheirOptionsAndTheirFormats) {
  const RunnerCommandLine line = named_command_line();
  // `lines` and `expected` are matched by index: whatever adds to one must add to the other.
  std::vector<std::vector<std::string>> lines = {{"tervok", ""}, {"tervok", "-"}};
  std::vector<std::set<std::string>> expected(2);
  for (const AddedCommand& command : line.commands) expected[0].insert(command.entry->name);
  expected[1] = {"--help", "--version"};
  for (const AddedCommand& command : line.commands) {
    const auto options = long_options(*command.sub);
    // "--" is a prefix of every long option, so the whole list is expected back.
    lines.push_back({"tervok", command.entry->name, "--"});
    expected.emplace_back(options.begin(), options.end());
    if (const CLI::Option* format = command.sub->get_option_no_throw("--format")) {
      const auto values = option_values(*format);
      EXPECT_FALSE(values.empty()) << command.entry->name << "'s --format";
      lines.push_back({"tervok", command.entry->name, "--format", ""});
      expected.emplace_back(values.begin(), values.end());
    }
  }
  // Written out by hand: the expectations above come from option_values(), as the script does, and
  // would repeat a mistake made there.
  lines.push_back({"tervok", "explain", "--format", ""});
  expected.push_back({"text", "json", "html"});
  // A started word must narrow the offers to the values that begin with it.
  lines.push_back({"tervok", "run", "--on-stop", "a"});
  expected.push_back({"ask", "abort"});
  // An unknown command takes the script's "*)" branch, which returns before it offers anything,
  // not even file names.
  lines.push_back({"tervok", "nosuchcommand", "--"});
  expected.emplace_back();
  const auto got = offers(lines);
  // Must stop the test when it fails, since the loop uses one index for all three vectors.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::string typed;
    for (const std::string& w : lines[i]) typed += w + " ";
    EXPECT_EQ(got[i], expected[i]) << typed;
  }
}

}  // namespace
}  // namespace tervok::runner

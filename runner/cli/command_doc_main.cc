// command_doc WHAT [FILE]: writes what is made from the runner's command
// table besides --help. `man FILE`: the man page's COMMANDS section, an
// include file for help2man; `completion FILE`: the bash completion script;
// `readme README.md`: rewrites the README's table of exit statuses (between
// its "commands" markers). Exit status 0 when written, 1 when a file cannot
// be read or written or the README has no markers, 2 on wrong use.
#include <fstream>
#include <iostream>
#include <sstream>

#include "runner/cli/command_doc.h"

namespace {

// Writes `text` to `path`; false when it could not.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervok::runner;
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "man" && what != "completion" && what != "readme") {
    std::cerr << "usage: command_doc man|completion|readme FILE\n";
    return 2;
  }
  const std::string path = argv[2];
  RunnerCommandLine line = make_command_line("");
  line.app->name("tervok");
  std::string text;
  if (what == "man") {
    text = man_page_commands(line);
  } else if (what == "completion") {
    text = bash_completion(line);
  } else {
    std::ifstream in(path, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
    const auto begin = text.find(kCommandsBegin), end = text.find(kCommandsEnd);
    if (!in || begin == std::string::npos || end == std::string::npos || end < begin) {
      std::cerr << "command_doc: " << path << " has no " << kCommandsBegin << " ... "
                << kCommandsEnd << " section\n";
      return 1;
    }
    const auto from = begin + std::string_view(kCommandsBegin).size();
    text.replace(from, end - from, "\n\n" + readme_command_table(command_table()) + "\n");
  }
  if (!write_file(path, text)) {
    std::cerr << "command_doc: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

/*
 * Makes the text that tells a user what the exit statuses mean. exit_status_line() joins statuses
 * into a single line, for callers that lay it out themselves, while the two footers pass through
 * wrapped_statuses() and wrap_text() to fit a fixed width.
 */
#include "runner/cli/command_entry.h"

#include <algorithm>

namespace tervok::runner {

namespace {

// The width of a footer's lines.
constexpr std::size_t kFooterWidth = 80;

// Stands for the space between a status and its meaning while a line is
// wrapped, so that no line ends with a bare status.
constexpr char kKeptSpace = '\x1f';

// "Exit status: " + the statuses + ".", wrapped.
std::string wrapped_statuses(const std::vector<ExitStatusNote>& statuses) {
  std::string text = "Exit status: ";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    text += (i ? "; " : "") + statuses[i].codes + kKeptSpace + statuses[i].meaning;
  }
  // The full stop is added before wrapping so that it counts towards the width. Putting the spaces
  // back afterwards changes no length, as each replaces one character.
  text = wrap_text(text + ".", kFooterWidth);
  std::replace(text.begin(), text.end(), kKeptSpace, ' ');
  return text;
}

}  // namespace

ExitStatusNote interrupted_statuses(const std::string& what_is_left) {
  // Shells report a death by signal as 128 plus its number: 128 + 2 for SIGINT, 128 + 15 for
  // SIGTERM.
  return {"130/143", "ended by SIGINT (Ctrl-C) or SIGTERM " + what_is_left};
}

std::string exit_status_line(const std::vector<ExitStatusNote>& statuses) {
  std::string line;
  for (const ExitStatusNote& s : statuses) {
    if (!line.empty()) line += "; ";
    line += s.codes + " " + s.meaning;
  }
  return line;
}

std::string wrap_text(const std::string& text, std::size_t width) {
  std::string wrapped;
  std::size_t line_start = 0, last_space = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    wrapped += text[i];
    if (text[i] == '\n') {
      line_start = wrapped.size();
      last_space = std::string::npos;
      continue;
    }
    if (text[i] == ' ') last_space = wrapped.size() - 1;
    // The space is noted before this test, so one just past the width can itself become the break.
    // With width 6, "a bb ccc dddd" passes the limit at the second 'c' and breaks at index 4,
    // after "a bb". Without a space to break at, the line runs on to the next one.
    if (wrapped.size() - line_start > width && last_space != std::string::npos) {
      wrapped[last_space] = '\n';
      line_start = last_space + 1;
      last_space = std::string::npos;
    }
  }
  return wrapped;
}

std::string runner_exit_status_footer() {
  return wrapped_statuses(runner_exit_statuses());
}

std::string exit_status_footer(const CommandEntry& entry) {
  // The usage sentence and the entry's note are added after wrapping, so they must bring their own
  // line breaks.
  return wrapped_statuses(entry.exit_statuses) +
         "\nA usage error (an unknown option, a missing or bad value) also exits 2,\n"
         "with a message that begins \"tervok:\"." +
         (entry.help_note.empty() ? "" : "\n" + entry.help_note);
}

}  // namespace tervok::runner

// A table for the terminal: columns aligned by the characters' widths on a
// terminal (text_width.h), amounts right-aligned, two blanks between
// columns, no trailing blanks.
//
// Thread-safety: a pure function.
#ifndef TERVOK_RUNNER_OUTPUT_TEXT_TABLE_H_
#define TERVOK_RUNNER_OUTPUT_TEXT_TABLE_H_

#include <string>
#include <vector>

namespace tervok::runner {

// Returns the header line and one line per row of `rows`, each ending in a
// newline; the columns whose `right` entry is true are right-aligned. A row
// may have fewer fields than the header.
std::string aligned_table(const std::vector<std::string>& head,
                          const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_TEXT_TABLE_H_

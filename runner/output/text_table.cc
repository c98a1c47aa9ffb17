/*
 * Works in two passes over the cells: the first finds the widest text of each header column, the
 * second pads the fields to those widths and joins them into lines.
 */
#include "runner/output/text_table.h"

#include <algorithm>

#include "runner/output/text_width.h"

namespace tervok::runner {

std::string aligned_table(const std::vector<std::string>& head,
                          const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right) {
  std::vector<std::size_t> width(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = text_width(head[i]);
  for (const auto& row : rows) {
    // Fields beyond the header's columns are neither measured nor printed.
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], text_width(row[i]));
    }
  }
  const auto line = [&](const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size() && i < width.size(); ++i) {
      // Cannot wrap below zero, since the first pass measured this same field: width 6 less 4
      // gives two blanks.
      const std::string pad(width[i] - text_width(fields[i]), ' ');
      if (i) text += "  ";
      // Columns past the end of `right` are left-aligned.
      text += i < right.size() && right[i] ? pad + fields[i] : fields[i] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = line(head);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace tervok::runner

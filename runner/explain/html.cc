/*
 * Builds the page section by cutting the plain text form at its blank lines, so wording and order
 * follow explanation_text(). Each block becomes headings, paragraphs or a list according to its
 * position and line count. The posted rows differ: their table is made from the facts beforehand
 * and replaces the text block with the same heading.
 */
#include "runner/explain/html.h"

#include <sstream>

#include "common/text.h"
#include "runner/explain/text.h"

namespace tervok::runner {

namespace {

// The paragraphs of the text form: blocks between blank lines, each a list
// of lines without their indent.
std::vector<std::vector<std::string>> text_blocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // A run of blank lines opens one new block at most, so only the last block can end up empty;
      // the pop below removes it, which lets the caller read lines[0] unchecked.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    const auto start = line.find_first_not_of(' ');
    blocks.back().push_back(start == std::string::npos ? "" : line.substr(start));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

}  // namespace

void add_explanation_html(const Explanation& e, const std::string& id, const Money& money,
                          HtmlPage& page) {
  page.begin_section("loan-" + id);
  HtmlTable posted{"posted-" + id, kRowsPostedHeading, {"CONCEPTO", "STEP", "POSTED", "ITEM"},
                   {false, false, true, true}, {}, {}};
  for (const PostedFacts& p : e.posted) {
    PostedRow item{p.concepto, p.importe, 0, p.importe};
    // When money is not real, an item of zero units counts as no item.
    const bool made = make_item(item, money) && (money.real() || item.units != 0);
    posted.rows.push_back({p.concepto,
                           std::string(EnumNames<Step>::kNames[static_cast<std::size_t>(p.step)]),
                           decimal_text(p.importe), made ? item_text(item, money) : "none"});
  }
  const auto blocks = text_blocks(explanation_text(e));
  // With no posted rows, a block under the posted heading falls through to the later branches and
  // keeps its text.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& lines = blocks[b];
    if (b == 0) {
      // The loan, and where the explanation comes from.
      page.heading(2, lines[0]);
      for (std::size_t i = 1; i < lines.size(); ++i) page.paragraph(lines[i]);
    } else if (lines[0] == kRowsPostedHeading && !posted.rows.empty()) {
      // The rows posted, with their items, as a table.
      page.table(posted);
    } else if (lines.size() == 1) {
      page.paragraph(lines[0]);
    } else {
      page.heading(3, lines[0]);
      page.list(std::vector<std::string>(lines.begin() + 1, lines.end()));
    }
  }
  page.end_section();
}

}  // namespace tervok::runner

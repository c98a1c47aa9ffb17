// The page writer: what it escapes, the shape of its tables, and the
// chart's marks, which carry their meaning by shape and word.
#include "runner/output/html.h"

#include <gtest/gtest.h>

namespace tervok::runner {
namespace {

// Each case pairs a plain text with its exact result. "&amp;" must be escaped again, since the
// input is never taken as markup, and the "ñ" must pass unchanged.
TEST(HtmlTest, EscapesEveryMarkupCharacter) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"Ana Muñoz", "Ana Muñoz"},
      {"<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
      {"O'Neil \"Jr\"", "O&#39;Neil &quot;Jr&quot;"},
      {"&amp;", "&amp;amp;"},
      {"\"><script>", "&quot;&gt;&lt;script&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escaped(c.text), c.escaped) << c.text;
}

// Puts markup characters in the title, the id, the caption and a cell, then looks for each one
// escaped in its place. The searches also fix the order of attributes, scope before class.
TEST(HtmlTest, TablesHaveHeaderCellsAndEscapeEveryText) {
  HtmlPage page("Period <1>");
  page.table({"t<1>", "caption & more", {"CODE", "AMOUNT"}, {false, true},
              {{"E'1<", "10.00"}}, {{"Total", "10.00"}}});
  const std::string html = page.finish();
  EXPECT_NE(html.find("<title>Period &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<table id=\"t&lt;1&gt;\">"), std::string::npos);
  EXPECT_NE(html.find("<caption>caption &amp; more</caption>"), std::string::npos);
  EXPECT_NE(html.find("<th scope=\"col\" class=\"amount\">AMOUNT</th>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>E&#39;1&lt;</td><td class=\"amount\">10.00</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tfoot>\n<tr><th scope=\"row\">Total</th><td class=\"amount\">10.00</td>"),
            std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The closing tag with its line break is 8 bytes, so this holds only when nothing follows it.
  EXPECT_EQ(html.rfind("</html>\n"), html.size() - 8);
}

// Searching across the end of a title and the start of the next element ties each period's word to
// its shape: a circle for paid, a path for pending.
TEST(HtmlTest, ChartMarksEachPeriodByShapeAndWordWithALegend) {
  HtmlPage page("p");
  page.balance_chart("Balance of <P-1>", {{"opening", "100.00", 100, ChartMark::kOpening},
                                          {"2027-01-1", "50.00", 50, ChartMark::kPaid},
                                          {"2027-01-2", "0.00", 0, ChartMark::kPending}});
  const std::string html = page.finish();
  EXPECT_NE(html.find("<title>Balance of &lt;P-1&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<title>2027-01-1: balance 50.00, paid</title><circle"), std::string::npos);
  EXPECT_NE(html.find("<title>2027-01-2: balance 0.00, pending</title><path"), std::string::npos);
  // The legend names only the marks used.
  for (const char* word : {">opening balance</text>", ">paid</text>", ">pending</text>"}) {
    EXPECT_NE(html.find(word), std::string::npos) << word;
  }
  // The leading '>' makes this match the whole word, so a legend entry "not due" would not count.
  EXPECT_EQ(html.find(">due</text>"), std::string::npos);
  // The axis is labelled with the top balance as the tables show it.
  EXPECT_NE(html.find("text-anchor=\"end\">100.00</text>"), std::string::npos);

  // Without points the chart must leave no empty figure behind.
  HtmlPage empty("p");
  empty.balance_chart("none", {});
  EXPECT_EQ(empty.finish().find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace tervok::runner

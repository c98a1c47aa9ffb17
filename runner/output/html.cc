/*
 * Builds a page by appending markup to one string, html_, in the order of the calls. The
 * constructor writes the head, the style and the first heading and leaves the body open; the other
 * methods add to it, and finish() closes it. Texts from the caller are escaped at the point where
 * they enter the markup, directly or inside cell(). open_table() and begin_section() leave
 * elements open for close_table() and end_section() to close, and take() can empty the string
 * between calls so that a long page leaves in pieces.
 */
#include "runner/output/html.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tervok::runner {

namespace {

// Printed on A4 with the browser's own margins; on a screen, one column of
// a readable width. Amounts in tabular figures so that their digits align.
constexpr const char* kStyle =
    "@page{size:A4;margin:15mm}"
    "body{font-family:sans-serif;font-size:10.5pt;color:#111;max-width:180mm;margin:1em auto;"
    "padding:0 1em}"
    "h1{font-size:15pt;margin:0 0 .4em}h2{font-size:12.5pt;margin:1.2em 0 .3em}"
    "h3{font-size:11pt;margin:1em 0 .2em}"
    "table{border-collapse:collapse;margin:.4em 0 1em;break-inside:auto}"
    "caption{text-align:left;font-weight:bold;padding:.2em 0}"
    "th,td{border:1px solid #999;padding:.15em .5em;text-align:left;vertical-align:top}"
    "thead th{background:#e8e8e8}tfoot td,tfoot th{font-weight:bold;border-top:2px solid #333}"
    "tr{break-inside:avoid}"
    ".amount{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "th.amount{text-align:right}"
    "svg{max-width:100%;height:auto;break-inside:avoid}"
    "section{break-inside:auto}"
    "p.note{color:#333}";

// The column `i` of `table` holds amounts.
bool amount_column(const HtmlTable& table, std::size_t i) {
  // `amount` may be shorter than the table is wide; the bound check comes first, so a column
  // beyond its end counts as text.
  return i < table.amount.size() && table.amount[i];
}

// Escapes `text` itself, so callers must pass it plain: a text escaped beforehand would show its
// references. `tag` and `scope` go in as they are and must be literals of this code.
std::string cell(const char* tag, std::string_view text, bool amount, const char* scope = nullptr) {
  std::string out = std::string("<") + tag;
  if (scope) out += std::string(" scope=\"") + scope + "\"";
  if (amount) out += " class=\"amount\"";
  return out + ">" + html_escaped(text) + "</" + tag + ">";
}

// Formats an SVG coordinate with one decimal, which is finer than the drawing shows and keeps the
// markup short.
std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", x);
  return text;
}

// The word appears both in a point's title and in the legend, where its length also sets the
// distance to the next entry.
const char* mark_word(ChartMark mark) {
  switch (mark) {
    case ChartMark::kOpening: return "opening balance";
    case ChartMark::kPaid: return "paid";
    case ChartMark::kDue: return "due";
    case ChartMark::kNotDue: return "not due";
    case ChartMark::kPending: return "pending";
  }
  return "";
}

// The shape of a mark at (x, y): the opening balance a diamond, paid a
// filled circle, due a filled square, not due a small open circle, pending
// an open triangle.
std::string mark_shape(ChartMark mark, double x, double y) {
  switch (mark) {
    case ChartMark::kOpening:
      return "<path d=\"M" + number(x) + " " + number(y - 5.5) + " L" + number(x + 5.5) + " " +
             number(y) + " L" + number(x) + " " + number(y + 5.5) + " L" + number(x - 5.5) + " " +
             number(y) + " Z\" fill=\"#333\"/>";
    case ChartMark::kPaid:
      return "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) +
             "\" r=\"4.5\" fill=\"#1f5f8b\" stroke=\"#1f5f8b\"/>";
    case ChartMark::kDue:
      // SVG places a rect by its top left corner, not its centre, so the square of side 9 starts
      // 4.5 to the left of and above (x, y).
      return "<rect x=\"" + number(x - 4.5) + "\" y=\"" + number(y - 4.5) +
             "\" width=\"9\" height=\"9\" fill=\"#a64d00\" stroke=\"#a64d00\"/>";
    case ChartMark::kNotDue:
      return "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) +
             "\" r=\"3\" fill=\"#fff\" stroke=\"#555\" stroke-width=\"1.5\"/>";
    case ChartMark::kPending:
      return "<path d=\"M" + number(x) + " " + number(y - 5.5) + " L" + number(x + 5.5) + " " +
             number(y + 4.5) + " L" + number(x - 5.5) + " " + number(y + 4.5) +
             " Z\" fill=\"#fff\" stroke=\"#6a3d9a\" stroke-width=\"1.8\"/>";
  }
  return "";
}

}  // namespace

// Handles each input character once, so the '&' of a reference it has just written is not escaped
// again. The bytes of multi-byte UTF-8 characters match no case and pass through unchanged. The
// reserve covers a text with nothing to escape; otherwise the string grows.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes `title` twice, as the document's title and as the h1, and leaves the body element open
// for the calls that follow. The charset line makes a browser read the texts as UTF-8, so callers
// must supply that encoding.
HtmlPage::HtmlPage(std::string_view title) {
  html_ = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
          html_escaped(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
          html_escaped(title) + "</h1>\n";
}

void HtmlPage::heading(int level, std::string_view text) {
  // The h1 is the constructor's, so headings here start at h2: a level of 2 or less gives h2, and
  // anything above gives h3.
  const std::string tag = level <= 2 ? "h2" : "h3";
  html_ += "<" + tag + ">" + html_escaped(text) + "</" + tag + ">\n";
}

void HtmlPage::paragraph(std::string_view text) {
  html_ += "<p class=\"note\">" + html_escaped(text) + "</p>\n";
}

void HtmlPage::facts(std::string_view id,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  html_ += "<table id=\"" + html_escaped(id) + "\">\n<tbody>\n";
  for (const auto& [name, value] : pairs) {
    html_ += "<tr>" + cell("th", name, false, "row") + cell("td", value, false) + "</tr>\n";
  }
  html_ += "</tbody>\n</table>\n";
}

// open_table() builds its body rows with this function too, so rows written apart from the page
// match those of a table given whole. A cell past the end of `amount` is plain text.
std::string html_table_row(const std::vector<std::string>& cells, const std::vector<bool>& amount) {
  std::string out = "<tr>";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += cell("td", cells[i], i < amount.size() && amount[i]);
  }
  return out + "</tr>\n";
}

// Leaves the tbody open after the rows in `t`, so that more rows can follow, either in this string
// or written by the caller after take(). close_table() must come next among the table calls, with
// the same `t`, as it reads the footer and the amount columns from it.
void HtmlPage::open_table(const HtmlTable& t) {
  html_ += "<table id=\"" + html_escaped(t.id) + "\">\n";
  if (!t.caption.empty()) html_ += "<caption>" + html_escaped(t.caption) + "</caption>\n";
  html_ += "<thead><tr>";
  for (std::size_t i = 0; i < t.head.size(); ++i) {
    html_ += cell("th", t.head[i], amount_column(t, i), "col");
  }
  html_ += "</tr></thead>\n<tbody>\n";
  for (const auto& row : t.rows) html_ += html_table_row(row, t.amount);
}

void HtmlPage::close_table(const HtmlTable& t) {
  html_ += "</tbody>\n";
  if (!t.foot.empty()) {
    html_ += "<tfoot>\n";
    for (const auto& row : t.foot) {
      html_ += "<tr>";
      for (std::size_t i = 0; i < row.size(); ++i) {
        // The first footer cell names the row, so it is a row header and stays left-aligned even
        // when column 0 is marked as an amount.
        html_ += i == 0 ? cell("th", row[i], false, "row") : cell("td", row[i], amount_column(t, i));
      }
      html_ += "</tr>\n";
    }
    html_ += "</tfoot>\n";
  }
  html_ += "</table>\n";
}

void HtmlPage::table(const HtmlTable& t) {
  open_table(t);
  close_table(t);
}

// The exchange leaves html_ as an empty string, where a plain move would leave its content
// unspecified; later calls append to it, so a leftover would be written twice.
std::string HtmlPage::take() { return std::exchange(html_, std::string()); }

void HtmlPage::list(const std::vector<std::string>& items) {
  html_ += "<ul>\n";
  for (const auto& item : items) html_ += "<li>" + html_escaped(item) + "</li>\n";
  html_ += "</ul>\n";
}

// Draws in a fixed 680 by 250 box: less the margins, the plot is 595 wide and 160 high. The top
// margin holds the legend and the bottom one the slanted period codes. With no points it returns
// before opening the figure.
void HtmlPage::balance_chart(std::string_view title, const std::vector<ChartPoint>& points) {
  if (points.empty()) return;
  constexpr double kWidth = 680, kHeight = 250, kLeft = 70, kRight = 15, kTop = 34,
                   kBottom = 56;
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  double top = 0;
  std::size_t top_at = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Starting from 0 with a strict comparison, this keeps the first of equal maxima, and leaves
    // `top` at 0 when no balance is positive. The index is kept so that the axis can show that
    // point's own text.
    if (points[i].balance > top) {
      top = points[i].balance;
      top_at = i;
    }
  }
  // A zero `top` would divide by zero; with a scale of 0 the points lie on the axis instead.
  const double scale = top > 0 ? plot_h / top : 0;
  // Spreads the points evenly from the left margin to the right one: three points fall at 70,
  // 367.5 and 665. A single point is centred, since the division by size() - 1 would be by zero.
  const auto x_of = [&](std::size_t i) {
    return points.size() == 1 ? kLeft + plot_w / 2
                              : kLeft + plot_w * static_cast<double>(i) /
                                            static_cast<double>(points.size() - 1);
  };
  // SVG's y grows downwards, so the height is taken from the axis at 194. With a top of 100 the
  // scale is 1.6, and a balance of 50 lies at 194 - 80 = 114. A negative balance is drawn on the
  // axis.
  const auto y_of = [&](double v) { return kTop + plot_h - std::max(v, 0.0) * scale; };

  std::string svg = "<figure>\n<svg role=\"img\" viewBox=\"0 0 " +
                    number(kWidth) + " " + number(kHeight) + "\" width=\"" + number(kWidth) +
                    "\" height=\"" + number(kHeight) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<title>" + html_escaped(title) + "</title>\n";
  // The axes, with the balance's top and zero.
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(kLeft) +
         "\" y2=\"" + number(kTop + plot_h) + "\" stroke=\"#333\"/>\n";
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(kTop + plot_h) + "\" x2=\"" +
         number(kWidth - kRight) + "\" y2=\"" + number(kTop + plot_h) + "\" stroke=\"#333\"/>\n";
  svg += "<text x=\"" + number(kLeft - 6) + "\" y=\"" + number(kTop + plot_h + 4) +
         "\" text-anchor=\"end\">0</text>\n";
  if (top > 0) {
    svg += "<line x1=\"" + number(kLeft - 3) + "\" y1=\"" + number(kTop) + "\" x2=\"" +
           number(kWidth - kRight) + "\" y2=\"" + number(kTop) +
           "\" stroke=\"#ccc\" stroke-dasharray=\"3 3\"/>\n";
    svg += "<text x=\"" + number(kLeft - 6) + "\" y=\"" + number(kTop + 4) +
           "\" text-anchor=\"end\">" + html_escaped(points[top_at].balance_text) + "</text>\n";
  }
  // The balance line through the periods.
  svg += "<polyline fill=\"none\" stroke=\"#444\" stroke-width=\"1.5\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    svg += (i ? " " : "") + number(x_of(i)) + "," + number(y_of(points[i].balance));
  }
  svg += "\"/>\n";
  // Period codes under the axis: every one when they fit, else every k-th.
  const std::size_t step = std::max<std::size_t>(1, (points.size() + 11) / 12);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double x = x_of(i);
    svg += "<g class=\"point\"><title>" +
           html_escaped(points[i].period + ": balance " + points[i].balance_text + ", " +
                        mark_word(points[i].mark)) +
           "</title>" + mark_shape(points[i].mark, x, y_of(points[i].balance)) + "</g>\n";
    // The last period is always named; the one named before it only when
    // their names cannot overlap.
    const bool last = i + 1 == points.size();
    // With 26 points and a step of 3, codes stand at 0, 3 and so on up to 21, then at 25, the
    // last. Point 24 is a multiple of 3 but only one place from the end, so it is skipped.
    if (last || (i % step == 0 && points.size() - 1 - i >= step)) {
      const double y = kTop + plot_h + 14;
      svg += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"end\" transform=\"rotate(-35 " +
             number(x) + " " + number(y) + ")\">" + html_escaped(points[i].period) + "</text>\n";
    }
  }
  // The legend: each mark used, its shape and its word.
  double lx = kLeft;
  for (const ChartMark m : {ChartMark::kOpening, ChartMark::kPaid, ChartMark::kDue,
                            ChartMark::kNotDue, ChartMark::kPending}) {
    if (std::none_of(points.begin(), points.end(), [m](const ChartPoint& p) { return p.mark == m; })) {
      continue;
    }
    svg += mark_shape(m, lx + 6, 14) + "<text x=\"" + number(lx + 16) + "\" y=\"18\">" +
           mark_word(m) + "</text>\n";
    // Estimates the word's width at 7 units a character, as nothing here can measure text. "paid"
    // moves the next entry by 20 + 28 + 24 = 72; with all five marks the last word still ends near
    // 514 of 680.
    lx += 20 + 7.0 * static_cast<double>(std::string_view(mark_word(m)).size()) + 24;
  }
  svg += "</svg>\n<figcaption>" + html_escaped(title) + "</figcaption>\n</figure>\n";
  html_ += svg;
}

// What is added until end_section() lies inside the element, so the two calls must come in pairs,
// and tables opened within must be closed first.
void HtmlPage::begin_section(std::string_view id) {
  html_ += "<section id=\"" + html_escaped(id) + "\">\n";
}

void HtmlPage::end_section() { html_ += "</section>\n"; }

// Takes the text out of html_ and adds the closing tags; after take() it returns just what was
// added since.
std::string HtmlPage::finish() { return std::move(html_) + "</body>\n</html>\n"; }

}  // namespace tervok::runner

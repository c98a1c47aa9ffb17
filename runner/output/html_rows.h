// A period's rows as an HTML page (runner/output/html.h): the period's facts,
// its totals per concept at the top, then every row in loan order, through
// the RowWriter of output.h so that the rows and totals are those of the
// other formats.
//
// Thread-safety: as RowWriter's.
#ifndef TERVOK_RUNNER_OUTPUT_HTML_ROWS_H_
#define TERVOK_RUNNER_OUTPUT_HTML_ROWS_H_

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/output/output.h"

namespace tervok::runner {

// Makes the writer of a page titled `title` over `out` (not owned), the
// name/value pairs `facts` shown under the title. The rows are held until
// finish(), which writes the whole page.
std::unique_ptr<RowWriter> make_html_row_writer(
    std::FILE* out, const std::string& title,
    const std::vector<std::pair<std::string, std::string>>& facts, const Money& money);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_HTML_ROWS_H_

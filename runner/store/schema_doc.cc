// schema_doc README.md: rewrites the README's table descriptions (between
// its "schema" markers) from the runner's table descriptions, so that the
// documentation says what import and check enforce. Exit status 0 when
// written, 1 when the file or its markers are missing.
#include <fstream>
#include <iostream>
#include <sstream>

#include "runner/store/table_schema.h"

int main(int argc, char** argv) {
  using namespace tervok::runner;
  if (argc != 2) {
    std::cerr << "usage: schema_doc README.md\n";
    return 1;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  const auto begin = readme.find(kSchemaBegin), end = readme.find(kSchemaEnd);
  if (!in || begin == std::string::npos || end == std::string::npos || end < begin) {
    std::cerr << "schema_doc: " << argv[1] << " has no " << kSchemaBegin << " ... " << kSchemaEnd
              << " section\n";
    return 1;
  }
  const auto from = begin + std::string_view(kSchemaBegin).size();
  readme.replace(from, end - from, "\n\n" + schema_markdown());
  std::ofstream(argv[1]) << readme;
  return 0;
}

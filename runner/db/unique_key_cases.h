// The cases both backends' tests check has_unique_key() with: a table's
// DDL, a key's columns, and whether an index of the table guards that key.
// Each table is named kN, its letters at [13, 15) of the DDL.
#ifndef TERVOK_RUNNER_DB_UNIQUE_KEY_CASES_H_
#define TERVOK_RUNNER_DB_UNIQUE_KEY_CASES_H_

#include <string>
#include <vector>

namespace tervok::runner {

struct UniqueKeyCase {
  const char* ddl;
  std::vector<std::string> key;
  bool guarded;
};

inline const UniqueKeyCase kUniqueKeyCases[] = {
    {"CREATE TABLE k1 (a TEXT PRIMARY KEY, b TEXT)", {"A"}, true},
    {"CREATE TABLE k2 (a TEXT, b TEXT, PRIMARY KEY (a, b))", {"A", "B"}, true},
    {"CREATE TABLE k3 (a TEXT UNIQUE, b TEXT)", {"A", "B"}, true},
    {"CREATE TABLE k4 (a TEXT, b TEXT, PRIMARY KEY (a, b))", {"A"}, false},
    {"CREATE TABLE k5 (a TEXT, b TEXT)", {"A"}, false},
    {"CREATE TABLE k6 (a TEXT, b TEXT); CREATE UNIQUE INDEX k6a ON k6 (a) WHERE b = 'x'",
     {"A"}, false},
    {"CREATE TABLE k7 (a TEXT, b TEXT); CREATE UNIQUE INDEX k7a ON k7 (lower(a))", {"A"}, false},
    {"CREATE TABLE k8 (a TEXT, b TEXT); CREATE INDEX k8a ON k8 (a)", {"A"}, false},
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_UNIQUE_KEY_CASES_H_

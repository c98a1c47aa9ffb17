// warnings_count_bench: check's warnings count of a payroll database, as a
// run's summary counts them, alone, to measure what it costs a loan.
//
//   warnings_count_bench --db TARGET [--threads N] [--part-loans N]
//
// Prepares the count (WarningCount) on one connection and counts its parts
// on N threads (default 1), each on its own connection, taking parts as
// the run's tally does. Prints the count, the parts, the loans, the wall
// time and the process's CPU time; instructions a loan come from running
// it under `perf stat -e instructions:u` or callgrind.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runner/check/check.h"
#include "runner/db/open.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervok::runner;
  std::string target;
  int threads = 1;
  std::size_t part_loans = WarningCount::kPartLoans;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--db")) {
      target = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--part-loans")) {
      part_loans = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
  }
  if (target.empty()) {
    std::fprintf(stderr, "usage: warnings_count_bench --db TARGET [--threads N] [--part-loans N]\n");
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    auto db = open_database_to_read(target);
    long loans = 0;
    {
      auto rows = db->query("SELECT COUNT(*) FROM MSP");
      if (rows->next()) loans = rows->value(0).integer;
    }
    const WarningCount count(*db, part_loans);
    db.reset();
    std::atomic<std::size_t> next{0};
    std::atomic<long> counted{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        try {
          auto own = open_database_to_read(target);
          for (std::size_t part; (part = next++) < count.parts();) counted += count.count_part(*own, part);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "warnings_count_bench: %s\n", e.what());
          failed = true;
        }
      });
    }
    for (auto& t : running) t.join();
    if (failed) return 1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("warnings %ld, parts %zu, loans %ld, threads %d, wall %.3f s, cpu %.3f s\n",
                count.other_warnings() + counted.load(), count.parts(), loans, threads, wall,
                cpu_seconds() - cpu_start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warnings_count_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

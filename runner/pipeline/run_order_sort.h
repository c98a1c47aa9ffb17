// RunOrderSort: the loans' addresses put in run order in this process, on
// several threads, for a run whose MSP has no index in that order
// (loan_ranges.h); and loan_check(), the check kept beside each address.
//
// Only texts are sorted here (EMPLEADO NULL as empty): texts compare as the
// run's ORDER BY compares them in byte order (memcmp, then the shorter
// first), and N_PRESTAMO is unique (load_payroll checks it), so the order
// is the database's own. A key of another type is refused: the database
// then sorts the keys itself.
//
// Memory: each loan's keys one after the other in one text, and 24 bytes a
// loan beside them, until sorted(), within a bound (max_bytes); the result
// is 8 bytes a loan.
//
// Thread-safety: one thread adds and calls sorted(), which runs its own
// threads inside the call.
#ifndef TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_
#define TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// A check of a loan's N_PRESTAMO value where its address was read: a look-up
// at that address later finds the same value there unless the table was
// rewritten or the row replaced since (but for a chance of 2^-32).
uint32_t loan_check(const Value& n_prestamo);

class RunOrderSort {
 public:
  // `min_part`: the fewest loans sorted on a thread of their own;
  // `max_bytes`: the most memory the keys and their entries take (below
  // 4 GiB), beyond which add() refuses, so that the database sorts a larger
  // table (SQLite's sort keeps within the connection's page cache, at most
  // 64 MiB, and spills the rest to a file): about 1.5 million loans of the
  // benchmark's codes fit the default.
  explicit RunOrderSort(std::size_t min_part = 16384, std::size_t max_bytes = 64u << 20)
      : min_part_(min_part), max_bytes_(max_bytes) {}

  // Makes room for `loans` loans.
  void reserve(std::size_t loans) { entries_.reserve(loans); }

  // Adds the loan at `address` with its EMPLEADO and N_PRESTAMO values.
  // Returns false, adding nothing, when a key is not a text as sorted here
  // (N_PRESTAMO NULL or not a text, EMPLEADO neither NULL nor a text), a
  // key is longer than 65,535 bytes, or the sort would outgrow max_bytes.
  bool add(uint32_t address, const Value& employee, const Value& loan);

  // Returns every address added, in run order, each as (address << 32 |
  // loan_check(its N_PRESTAMO)): parts of at least min_part loans, at most
  // `threads` of them, each sorted on a thread, then as many chunks of the
  // output, cut at the same keys in every part, each merged on a thread.
  // Empties this sort.
  std::vector<uint64_t> sorted(std::size_t threads);

 private:
  struct Entry {
    // EMPLEADO's first 8 bytes, big-endian, zeros after a shorter one: a
    // smaller prefix is a smaller code, so that most comparisons read no
    // further (equal prefixes compare the whole keys).
    uint64_t prefix;
    uint32_t key;       // offset of its keys in keys_
    uint16_t employee;  // bytes of EMPLEADO, then
    uint16_t loan;      // bytes of N_PRESTAMO
    uint32_t address;
    uint32_t check;     // loan_check() of N_PRESTAMO, once sorted
  };
  // [begin, end) of entries_.
  using Span = std::pair<std::size_t, std::size_t>;
  // Writes the addresses of `pieces`, each sorted, merged in run order to
  // `out`.
  void merge(const std::vector<Span>& pieces, uint64_t* out) const;

  std::string_view employee(const Entry& e) const { return {keys_.data() + e.key, e.employee}; }
  std::string_view loan(const Entry& e) const {
    return {keys_.data() + e.key + e.employee, e.loan};
  }
  bool less(const Entry& a, const Entry& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int e = employee(a).compare(employee(b));
    return e != 0 ? e < 0 : loan(a) < loan(b);
  }

  std::size_t min_part_;
  std::size_t max_bytes_;
  std::string keys_;
  std::vector<Entry> entries_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_

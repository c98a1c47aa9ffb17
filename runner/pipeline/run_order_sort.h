// RunOrderSort: the loans' addresses put in run order in this process, for
// a run whose MSP has no index in that order (loan_ranges.h), from parts
// filled and sorted on several threads at once and then merged; and
// loan_check(), the check kept beside each address.
//
// Only texts are sorted here (EMPLEADO NULL as empty): texts compare as the
// run's ORDER BY compares them in byte order (memcmp, then the shorter
// first), and N_PRESTAMO is unique (load_payroll checks it), so the order
// is the database's own. A key of another type is refused: the database
// then sorts the keys itself.
//
// Memory: each loan's keys one after the other in its part's text, and 24
// bytes a loan beside them, until merged(), within a bound (max_bytes); the
// result is 8 bytes a loan.
//
// Thread-safety: add() and sort() on distinct parts may run on distinct
// threads at once; merged() runs alone, with threads of its own inside.
#ifndef TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_
#define TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// A check of a loan's N_PRESTAMO value where its address was read: a look-up
// at that address later finds the same value there unless the table was
// rewritten or the row replaced since (but for a chance of 2^-32).
uint32_t loan_check(const Value& n_prestamo);

class RunOrderSort {
 public:
  // `parts`: how many parts are filled (at least one). `max_bytes`: the
  // most memory the keys and their entries take (below 4 GiB per part),
  // shared evenly by the parts, beyond which add() refuses, so that the
  // database sorts a larger table (SQLite's sort keeps within the
  // connection's page cache, at most 64 MiB, and spills the rest to a
  // file): about 1.5 million loans of the benchmark's codes fit the
  // default.
  explicit RunOrderSort(std::size_t parts, std::size_t max_bytes = 64u << 20);

  // Makes room for `loans` loans in part `part`.
  void reserve(std::size_t part, std::size_t loans) { parts_[part].entries.reserve(loans); }

  // Adds to part `part` (below the parts) the loan at `address` with its
  // EMPLEADO and N_PRESTAMO values. Returns false, adding nothing, when a
  // key is not a text as sorted here (N_PRESTAMO NULL or not a text,
  // EMPLEADO neither NULL nor a text), a key is longer than 65,535 bytes,
  // or the part would outgrow its share of max_bytes.
  bool add(std::size_t part, uint32_t address, const Value& employee, const Value& loan);

  // Sorts part `part`, once it has all its loans.
  void sort(std::size_t part);

  // Returns every address added, in run order, each as (address << 32 |
  // loan_check(its N_PRESTAMO)): cut into as many chunks as there are
  // parts, at the same keys in every part, each chunk merged on a thread.
  // REQUIRES: every part sorted. Empties this sort.
  std::vector<uint64_t> merged();

 private:
  struct Entry {
    // EMPLEADO's first 8 bytes, big-endian, zeros after a shorter one: a
    // smaller prefix is a smaller code, so that most comparisons read no
    // further (equal prefixes compare the whole keys).
    uint64_t prefix;
    uint32_t key;       // offset of its keys in the part's text
    uint16_t employee;  // bytes of EMPLEADO, then
    uint16_t loan;      // bytes of N_PRESTAMO
    uint32_t address;
    uint32_t check;     // loan_check() of N_PRESTAMO, once sorted
  };
  struct Part {
    std::string keys;
    std::vector<Entry> entries;
    std::string_view employee(const Entry& e) const { return {keys.data() + e.key, e.employee}; }
    std::string_view loan(const Entry& e) const {
      return {keys.data() + e.key + e.employee, e.loan};
    }
  };
  // [begin, end) of one part's entries.
  struct Piece {
    const Part* part;
    std::size_t begin, end;
  };
  // True when entry `a` of part `pa` comes before entry `b` of part `pb`.
  static bool less(const Part& pa, const Entry& a, const Part& pb, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int e = pa.employee(a).compare(pb.employee(b));
    return e != 0 ? e < 0 : pa.loan(a) < pb.loan(b);
  }
  // Writes the addresses of `pieces`, each sorted, merged in run order to
  // `out`.
  static void merge(std::vector<Piece> pieces, uint64_t* out);

  std::size_t max_part_bytes_;
  std::vector<Part> parts_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_RUN_ORDER_SORT_H_

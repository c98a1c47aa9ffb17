/*
 * Turns loan results into bound parameters cut to the size of one insert statement. Both public
 * overloads end in the private one, which appends posted rows to the last unfilled statement, sets
 * a rowless due loan's explanation aside, or adds nothing.
 */
#include "runner/store/tab_n_rows.h"

#include <utility>

#include "runner/store/shard.h"

namespace tervok::runner {

void TabNRows::add(const LoanResult& result, bool explanation_as_bytes) {
  add(result, result.explanation, explanation_as_bytes);
}

void TabNRows::add(LoanResult&& result, bool explanation_as_bytes) {
  std::string explanation = std::move(result.explanation);
  add(result, std::move(explanation), explanation_as_bytes);
}

void TabNRows::add(const LoanResult& result, std::string explanation,
                   bool explanation_as_bytes) {
  // Tested before the text is moved into `stored`, after which its emptiness would tell nothing.
  const bool explained = !explanation.empty();
  Param stored = explanation_as_bytes ? Param::bytes(std::move(explanation))
                                      : Param(std::move(explanation));
  const Param hash = Param::integer(employee_hash(result.empleado));
  if (result.rows.empty()) {
    if (result.due && explained) {
      explained_only_.push_back({result.empleado, result.n_prestamo, std::move(stored), hash});
    }
    return;
  }
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    // A loan may straddle two statements: with 30 rows already in the last one, a loan of three
    // puts two there and its third in a new one.
    if (statements_.empty() || statements_.back().size() == kStatementParams) {
      std::vector<Param>& next = statements_.emplace_back();
      next.reserve(kStatementParams);
      next.push_back(Param::null());  // the period, set by the store
    }
    std::vector<Param>& params = statements_.back();
    params.emplace_back(result.empleado);
    params.emplace_back(result.n_prestamo);
    params.push_back(Param::integer(static_cast<int64_t>(i + 1)));
    params.emplace_back(result.rows[i].concepto);
    params.emplace_back(result.rows[i].importe);
    // Only the first row can reach the move, so `stored` is given away once at most.
    params.push_back(i > 0 || !explained ? Param::null() : std::move(stored));
    params.push_back(hash);
  }
}

}  // namespace tervok::runner

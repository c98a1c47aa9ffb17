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
    row_params_.emplace_back(result.empleado);
    row_params_.emplace_back(result.n_prestamo);
    row_params_.push_back(Param::integer(static_cast<int64_t>(i + 1)));
    row_params_.emplace_back(result.rows[i].concepto);
    row_params_.emplace_back(result.rows[i].importe);
    row_params_.push_back(i > 0 || !explained ? Param::null() : std::move(stored));
    row_params_.push_back(hash);
  }
}

}  // namespace tervok::runner

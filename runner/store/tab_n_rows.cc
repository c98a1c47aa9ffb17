#include "runner/store/tab_n_rows.h"

#include "runner/store/shard.h"

namespace tervok::runner {

void TabNRows::add(const LoanResult& result, bool explanation_as_bytes) {
  const auto explanation = [&] {
    return explanation_as_bytes ? Param::bytes(result.explanation) : Param(result.explanation);
  };
  const Param hash = Param::integer(employee_hash(result.empleado));
  if (result.rows.empty()) {
    if (result.due && !result.explanation.empty()) {
      explained_only_.push_back({result.empleado, result.n_prestamo, explanation(), hash});
    }
    return;
  }
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    row_params_.emplace_back(result.empleado);
    row_params_.emplace_back(result.n_prestamo);
    row_params_.push_back(Param::integer(static_cast<int64_t>(i + 1)));
    row_params_.emplace_back(result.rows[i].concepto);
    row_params_.emplace_back(result.rows[i].importe);
    row_params_.push_back(i > 0 || result.explanation.empty() ? Param::null() : explanation());
    row_params_.push_back(hash);
  }
}

}  // namespace tervok::runner

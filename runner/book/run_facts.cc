#include "runner/book/run_facts.h"

#include <charconv>

#include "common/day_number.h"

namespace tervok::runner {

namespace {

bool digits(const std::string& text, std::size_t at, std::size_t count, unsigned* out) {
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + count, *out);
  return error == std::errc() && end == first + count;
}

// The day number of member `key` of `section`: 0 when it is absent,
// nullopt when it is no date text.
std::optional<int32_t> date_member(const ExplainValue& section, const char* key) {
  const ExplainValue* v = section.get(key);
  if (!v) return 0;
  if (v->type() != ExplainValue::Type::kString) return std::nullopt;
  return day_from_date_text(v->text());
}

}  // namespace

std::optional<int32_t> day_from_date_text(const std::string& text) {
  unsigned day = 0, month = 0, year = 0;
  if (text.size() != 10 || text[2] != '.' || text[5] != '.' || !digits(text, 0, 2, &day) ||
      !digits(text, 3, 2, &month) || !digits(text, 6, 4, &year)) {
    return std::nullopt;
  }
  if (day == 0 && month == 0 && year == 0) return 0;
  if (month < 1 || month > 12 || year < 1 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(days_from_civil(year, month, day));
}

std::string run_facts_from_explanation(const ExplainValue& explanation,
                                       const std::vector<double>& importes, LoanRunFacts* out) {
  *out = LoanRunFacts{};
  if (const ExplainValue* c = explanation.get("complete"); !c || !c->boolean()) {
    return "the explanation is incomplete";
  }
  const ExplainValue* due = explanation.get("due");
  if (!due || !due->get("due")) return "the explanation has no due check";
  out->due = due->get("due")->boolean();
  const auto next_due = date_member(*due, "FPAGAR");
  if (!next_due) return "the due check's FPAGAR is no date";
  out->next_due = *next_due;

  if (const ExplainValue* interest = explanation.get("interest")) {
    const ExplainValue* method = interest->get("method");
    out->elapsed_days = method && method->text() == "elapsed_days";
    if (out->elapsed_days) {
      const ExplainValue* generated = interest->get("generated");
      out->interest_generated = generated && generated->boolean();
      const auto f_ult_int = date_member(*interest, "F_Ult_Int");
      const auto f_hasta = date_member(*interest, "F_Hasta");
      const ExplainValue* per_i = interest->get("Per_I");
      if (!f_ult_int || !f_hasta || !per_i || (out->interest_generated && *f_hasta <= 0)) {
        return "the interest step's F_Ult_Int, Per_I or F_Hasta is missing";
      }
      out->f_ult_int = *f_ult_int;
      out->last_interest_day = *f_hasta;
      out->per_i = static_cast<int64_t>(per_i->number());
    }
  }

  const ExplainValue* posted = explanation.get("posted");
  if (!posted) return "the explanation has no posted rows";
  const auto& rows = posted->items();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExplainValue* step = rows[i].get("step");
    if (step && step->text() == "capital") {
      if (i >= importes.size()) return "the capital row is not among the saved rows";
      out->capital = importes[i];
    }
  }
  if (rows.size() != importes.size()) return "the saved rows differ from the posted ones";
  return "";
}

}  // namespace tervok::runner

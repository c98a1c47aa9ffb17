// `tervok explain`: how the run worked out each amount of one loan.
//
// The explanation comes from the run itself. An Explainer is a RunObserver
// of the run's core (run/loan_run.h), which the runner links: the loan runs
// through tervok::run::run_loan with the Explainer attached, and each step
// reports what it decided with the figures it decided on. The Explainer
// keeps them as one JSON object (an ExplainValue tree), which is
//   - written as JSON text (`--format json`, and the EXPLICACION column of
//     the rows saved by `run --save`),
//   - read back from that text (a saved period's stored explanation),
//   - rendered as text, step by step.
// Dates are date texts (day.month.year), amounts the shortest decimal text
// of the real the run computed.
//
// run_explained() is what `run --save` and `explain` use to run a loan; the
// rows it returns are the rows that very run posted, so the saved rows and
// their explanation cannot disagree.
//
// Thread-safety: an Explainer belongs to one run on one thread.
// run_explained() may be called on several threads at once, each with its
// own Worker. The linked core and the loaded plug-in each keep their own
// posting lock, so one process must not run loans through both at once
// (the runner runs a whole payroll through one of them).
#ifndef TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_
#define TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/loan_run.h"
#include "runner/host/host_services.h"
#include "runner/output/output.h"

namespace tervok::runner {

// A JSON value: null, boolean, number (a 64-bit real), string, array or
// object. An object keeps its members in the order they were set.
class ExplainValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  ExplainValue() = default;
  ExplainValue(bool b) : type_(Type::kBool), number_(b ? 1 : 0) {}
  ExplainValue(int n) : type_(Type::kNumber), number_(n) {}
  ExplainValue(long n) : type_(Type::kNumber), number_(static_cast<double>(n)) {}
  ExplainValue(long long n) : type_(Type::kNumber), number_(static_cast<double>(n)) {}
  ExplainValue(double x) : type_(Type::kNumber), number_(x) {}
  ExplainValue(std::string s) : type_(Type::kString), text_(std::move(s)) {}
  ExplainValue(std::string_view s) : type_(Type::kString), text_(s) {}
  ExplainValue(const char* s) : type_(Type::kString), text_(s) {}
  static ExplainValue object() { return ExplainValue(Type::kObject); }
  static ExplainValue array() { return ExplainValue(Type::kArray); }

  Type type() const { return type_; }
  bool is_object() const { return type_ == Type::kObject; }
  bool boolean() const { return type_ == Type::kBool && number_ != 0; }
  double number() const { return number_; }
  const std::string& text() const { return text_; }

  // Object: sets member `key` (replacing one of the same name, else
  // appending it) and returns the stored value. REQUIRES: is_object().
  ExplainValue& set(std::string_view key, ExplainValue value);
  // Object: inserts member `key` first (removing one of the same name).
  void set_first(std::string_view key, ExplainValue value);
  // Object: the member `key`, or null when there is none (or this is no
  // object).
  const ExplainValue* get(std::string_view key) const;
  ExplainValue* get(std::string_view key);
  const std::vector<std::pair<std::string, ExplainValue>>& members() const { return members_; }

  // Array: appends `value` and returns it. REQUIRES: type() == kArray.
  ExplainValue& push(ExplainValue value);
  const std::vector<ExplainValue>& items() const { return items_; }
  std::vector<ExplainValue>& items() { return items_; }

  // The value as compact JSON text. A number that is not finite, which
  // JSON cannot hold, is written as its text in a string ("inf").
  std::string json() const;

 private:
  explicit ExplainValue(Type t) : type_(t) {}
  void write(std::string& out) const;

  Type type_ = Type::kNull;
  double number_ = 0;
  std::string text_;
  std::vector<ExplainValue> items_;
  std::vector<std::pair<std::string, ExplainValue>> members_;
};

// Reads JSON text into `out`. Returns false with `error` set when the text
// is not one well-formed JSON value (nesting deeper than 64 levels is
// refused too).
bool parse_explanation(std::string_view text, ExplainValue* out, std::string* error);

// Observes one run of one loan and keeps what it decided. The loan's
// records must be bound to the thread that runs it (Worker::run does that).
class Explainer final : public run::RunObserver {
 public:
  // `period` is the period's code (CPR.CODIGO), shown in the explanation.
  explicit Explainer(std::string period);

  void on_event(const run::RunState& s, run::Event event, double figure) override;
  void on_ledger_row(const run::RunState& s, double valor, double valor_excluido,
                     std::string_view referencia, run::LedgerVerdict verdict) override;
  void on_post(const run::RunState& s, std::string_view concepto, double importe) override;

  // The explanation so far (after the run, the whole of it), ending with
  // the rows posted and "complete", false when something could not be
  // recorded (memory ran out).
  ExplainValue explanation() const;

 private:
  void handle(const run::RunState& s, run::Event event, double figure);
  ExplainValue& section(const char* name);

  ExplainValue root_ = ExplainValue::object();
  ExplainValue posted_ = ExplainValue::array();
  const char* step_ = "control";  // the step now running, for on_post
  double pending_room_cuota_ = 0;  // Cuota when the pending total is compared
  bool failed_ = false;
};

// Runs `loan` on `worker` through the linked core with an Explainer. The
// result's rows are the rows that run posted and its `explanation` the JSON
// text of what it decided; `explanation_out`, when given, receives the tree.
// Throws what Worker::run throws (DataError on bad data met in the run).
// REQUIRES: host_settings().payroll is the loan's payroll.
LoanResult run_explained(Worker& worker, const Loan& loan, ExplainValue* explanation_out = nullptr);

// Renders a loan's explanation (as run_explained() made it, or read back)
// as text, step by step, ending with a newline.
std::string explanation_text(const ExplainValue& explanation);

// The note a stored explanation carries when it is shown.
inline constexpr std::string_view kStoredNote = "saved on run --save; stored explanation";
// The note of an explanation the run worked out just now.
inline constexpr std::string_view kComputedNote = "computed now from the current data";

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_

/*
 * Records how a loan run reached its figures and renders that record as JSON and as readable text.
 * Explainer watches a run through its events, ledger rows and postings, and stores the figures of
 * each step in a tree of ExplainValue objects, one section per step. run_explained installs the
 * observer for the thread, runs the loan, adds the payroll items and fills the result's JSON.
 * explanation_text turns such a tree into sentences and reads nothing but the tree, so the member
 * names written by the recorder and read by the text functions must agree.
 */
#include "runner/explain/explain.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/day_number.h"
#include "common/rounding.h"
#include "common/text.h"
#include "host/records.h"
#include "host/services.h"

namespace tervok::runner {

// ---------------------------------------------------------------------------
// ExplainValue

ExplainValue& ExplainValue::set(std::string_view key, ExplainValue value) {
  // Members are searched in turn and keep the order in which they were first set, which is the
  // order json() writes. Setting an existing key replaces its value in place: with a, b, c stored,
  // setting a again leaves it first.
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  // The returned reference points into members_. Use it before adding another member to the same
  // object, since growth may move the elements.
  members_.emplace_back(std::string(key), std::move(value));
  return members_.back().second;
}

// Puts the member at the front whether or not the key exists. An old entry is erased first so that
// the key stays unique, and the loop stops there because the erase invalidates its iterator.
void ExplainValue::set_first(std::string_view key, ExplainValue value) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      break;
    }
  }
  members_.emplace(members_.begin(), std::string(key), std::move(value));
}

// Returns null for an absent key, which callers use to ask whether a step was recorded at all. The
// pointer is good until the object's members change.
const ExplainValue* ExplainValue::get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

ExplainValue* ExplainValue::get(std::string_view key) {
  for (auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Returns the stored item so that a caller can append an empty object and then fill it in place,
// as the ledger and posted rows do. The next push may move it.
ExplainValue& ExplainValue::push(ExplainValue value) {
  items_.push_back(std::move(value));
  return items_.back();
}

std::string ExplainValue::json() const {
  std::string out;
  write(out);
  return out;
}

// Appends to the caller's buffer, so nested values all build one string instead of joining copies.
// Members and items are separated by commas written before each element but the first.
void ExplainValue::write(std::string& out) const {
  switch (type_) {
    case Type::kNull: out += "null"; return;
    case Type::kBool: out += number_ != 0 ? "true" : "false"; return;
    case Type::kNumber:
      // JSON has no numeral for infinity or NaN, so such a number is written as a quoted text.
      // Read back, it is a string, which fig() shows unchanged but num() takes as 0.
      out += std::isfinite(number_) ? decimal_text(number_) : json_string(decimal_text(number_));
      return;
    case Type::kString: out += json_string(text_); return;
    case Type::kArray: {
      out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].write(out);
      }
      out += ']';
      return;
    }
    case Type::kObject: {
      out += '{';
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        out += json_string(members_[i].first);
        out += ':';
        members_[i].second.write(out);
      }
      out += '}';
      return;
    }
  }
}

namespace {

// A strict reader of one JSON value.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : t_(text) {}

  // Accepts exactly one value with blanks around it. On failure *out may already hold part of an
  // array or object, because the readers fill it as they go, so callers must not use it after
  // false.
  bool read(ExplainValue* out, std::string* error) {
    skip_blanks();
    if (!value(out, 0)) {
      *error = error_ + " at byte " + std::to_string(at_);
      return false;
    }
    skip_blanks();
    if (at_ != t_.size()) {
      *error = "text after the value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion of value(), array() and object(), so that deeply nested input fails
  // instead of exhausting the stack. The outermost value has depth 0, so a number inside 64
  // brackets is read and one inside 65 is refused.
  static constexpr int kMaxDepth = 64;

  // Returns false so that a reader can stop with one statement. The position is not reset: read()
  // reports at_ as it stood when the reader gave up.
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  void skip_blanks() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' ||
                               t_[at_] == '\r')) {
      ++at_;
    }
  }
  // Compares only the word's own length. What follows is left to the caller: in "truex" the word
  // is accepted, then read() refuses the "x" as text after the value, and an array refuses it as a
  // missing comma.
  bool literal(std::string_view word) {
    if (t_.substr(at_, word.size()) != word) return fail("unknown word");
    at_ += word.size();
    return true;
  }

  // Chooses the reader by the first character, with at_ still on it. Anything not recognised goes
  // to number(), whose "not a value" error therefore also covers stray punctuation.
  bool value(ExplainValue* out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_ >= t_.size()) return fail("value missing");
    const char c = t_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string s;
      if (!string(&s)) return false;
      *out = ExplainValue(std::move(s));
      return true;
    }
    if (c == 't') { *out = ExplainValue(true); return literal("true"); }
    if (c == 'f') { *out = ExplainValue(false); return literal("false"); }
    if (c == 'n') { *out = ExplainValue(); return literal("null"); }
    return number(out);
  }

  // Scans the numeral's extent by hand before converting it, so that forms the conversion would
  // take but JSON does not have, such as "inf" or "nan", stop at the missing digit.
  bool number(ExplainValue* out) {
    const std::size_t start = at_;
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    if (at_ == digits) return fail("not a value");
    if (at_ < t_.size() && t_[at_] == '.') {
      // Steps over the point and remembers where the fraction starts; no progress past that mark
      // means no digits, so "1." is refused.
      const std::size_t fraction = ++at_;
      while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
      if (at_ == fraction) return fail("digits missing after the point");
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      const std::size_t exponent = at_;
      while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
      if (at_ == exponent) return fail("digits missing in the exponent");
    }
    double x = 0;
    // The conversion must end exactly where the scan ended, and it does not depend on the
    // process's locale. A value beyond a double's range, such as 1e999, returns an error code and
    // is refused rather than turned into infinity.
    const auto r = std::from_chars(t_.data() + start, t_.data() + at_, x);
    if (r.ec != std::errc() || r.ptr != t_.data() + at_) return fail("number out of range");
    *out = ExplainValue(x);
    return true;
  }

  // Appends a code point as one to four UTF-8 bytes: a lead byte with the high bits, then six bits
  // per following byte. For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C,
  // which is E2 82 AC.
  static void put_utf8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
      *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *s += static_cast<char>(0xC0 | (cp >> 6));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *s += static_cast<char>(0xE0 | (cp >> 12));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *s += static_cast<char>(0xF0 | (cp >> 18));
      *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t* cp) {
    if (t_.size() - at_ < 4) return fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = t_[at_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return fail("bad \\u escape");
    }
    *cp = v;
    return true;
  }

  // Appends the decoded text to *s and leaves at_ just after the closing quote. Both member names
  // and string values are read here, so escapes work alike in each.
  bool string(std::string* s) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= t_.size()) return fail("unterminated string");
      // Held as unsigned so that bytes of 0x80 and above, the parts of a multi-byte character, do
      // not compare as negative and get refused as control characters. They are copied as they
      // are.
      const unsigned char c = static_cast<unsigned char>(t_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("control character in a string");
      if (c != '\\') {
        *s += static_cast<char>(c);
        continue;
      }
      if (at_ >= t_.size()) return fail("unterminated string");
      const char e = t_[at_++];
      switch (e) {
        case '"': *s += '"'; break;
        case '\\': *s += '\\'; break;
        case '/': *s += '/'; break;
        case 'b': *s += '\b'; break;
        case 'f': *s += '\f'; break;
        case 'n': *s += '\n'; break;
        case 'r': *s += '\r'; break;
        case 't': *s += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          // Characters above 0xFFFF are escaped as two halves that must be joined before encoding.
          // For D83D followed by DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
          // half followed by an escape that is not a low half is an error.
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(at_, 2) == "\\u") {
            at_ += 2;
            uint32_t low = 0;
            if (!hex4(&low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(s, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  bool array(ExplainValue* out, int depth) {
    ++at_;
    *out = ExplainValue::array();
    skip_blanks();
    // The empty array is handled before the loop, so inside it a value is required after each
    // comma: "[1,]" fails, because "]" is not a value.
    if (at_ < t_.size() && t_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_blanks();
      ExplainValue item;
      // The item is read into a local and moved in once complete, so a failed item is not added to
      // the array.
      if (!value(&item, depth + 1)) return false;
      out->push(std::move(item));
      skip_blanks();
      if (at_ >= t_.size()) return fail("unterminated array");
      const char c = t_[at_++];
      if (c == ']') return true;
      if (c != ',') return fail("',' or ']' expected");
    }
  }

  // Reads members until the closing brace. A quote is required at the start of each turn of the
  // loop, so a comma before "}" is refused.
  bool object(ExplainValue* out, int depth) {
    ++at_;
    *out = ExplainValue::object();
    skip_blanks();
    if (at_ < t_.size() && t_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (at_ >= t_.size() || t_[at_] != '"') return fail("member name expected");
      std::string key;
      if (!string(&key)) return false;
      skip_blanks();
      if (at_ >= t_.size() || t_[at_] != ':') return fail("':' expected");
      ++at_;
      skip_blanks();
      ExplainValue member;
      if (!value(&member, depth + 1)) return false;
      // A repeated name replaces the earlier value and keeps its place: {"a":1,"b":2,"a":3}
      // becomes a = 3, b = 2.
      out->set(key, std::move(member));
      skip_blanks();
      if (at_ >= t_.size()) return fail("unterminated object");
      const char c = t_[at_++];
      if (c == '}') return true;
      if (c != ',') return fail("',' or '}' expected");
    }
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view t_;
  // Offset of the next byte to read. It stays at or below the text's size, which the substr()
  // calls and the length check in hex4() rely on.
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

// Returns false with the reason and byte offset in *error; on success *error is left untouched.
bool parse_explanation(std::string_view text, ExplainValue* out, std::string* error) {
  return JsonReader(text).read(out, error);
}

// ---------------------------------------------------------------------------
// Explainer

namespace {

using run::Event;

// The date text of a day number held in a real.
std::string date_of(double day) { return date_text_from_days(int32_from_real_truncated(day)); }

// Makes an owned copy without trailing blanks, since the explanation is kept after the view it
// came from.
std::string text_of(std::string_view field) { return std::string(trim_right(field)); }

// These words are stored in the ledger rows and compared by capital_text(), so changing one here
// means changing it there too. The final return covers a value outside the listed enumerators.
const char* verdict_name(run::LedgerVerdict v) {
  switch (v) {
    case run::LedgerVerdict::kCounted: return "counted";
    case run::LedgerVerdict::kNoReference: return "no_reference";
    case run::LedgerVerdict::kNotPositive: return "not_positive";
  }
  return "?";
}

}  // namespace

// Creates the "period" section first, so it leads the JSON, and stores the period's code before
// the run adds the dates to the same section.
Explainer::Explainer(std::string period) {
  root_.set("period", ExplainValue::object()).set("CODIGO", std::move(period));
}

// Finds the section or creates it empty, so events can arrive in any combination without setting
// it up. The reference points into root_: finish with one section before asking for another,
// because creating that one may move the first.
ExplainValue& Explainer::section(const char* name) {
  if (ExplainValue* v = root_.get(name)) return *v;
  return root_.set(name, ExplainValue::object());
}

void Explainer::on_event(const run::RunState& s, Event event, double figure) {
  // Nothing may leave the observer: an exception would end the run early
  // and change what it posts.
  try {
    handle(s, event, figure);
  } catch (...) {
    // The flag is not cleared again, so one lost event marks the whole explanation as incomplete
    // while later events are still recorded.
    failed_ = true;
  }
}

// Copies the figures that matter at this event out of the run's state and the host's records.
// Where a step has just changed a value, `figure` carries the one the state no longer holds, for
// example the installment before a cap, whose new value is in s.Cuota.
void Explainer::handle(const run::RunState& s, Event event, double figure) {
  // The records are looked up again at each event instead of being kept from an earlier one.
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const host::CprView cpr(host::record(DUNMAR_CPR));
  const host::TnmView tnm(host::record(DUNMAR_TNM));
  switch (event) {
    // ---- payment control ----
    case Event::kControlSettings: {
      ExplainValue& loan = section("loan");
      loan.set("N_PRESTAMO", text_of(msp.N_PRESTAMO()));
      loan.set("EMPLEADO", text_of(msp.EMPLEADO()));
      loan.set("Cuota", s.Cuota);
      ExplainValue& period = section("period");
      period.set("F_Ini", date_text_from_days(cpr.F_Ini()));
      period.set("F_Fin", date_text_from_days(cpr.F_Fin()));
      period.set("Dias_Periodo", tnm.Dias_Periodo());
      // Counts both end days, so the 1st to the 15th gives 15. The subtraction is done in 64 bits
      // so that extreme day numbers cannot overflow.
      period.set("days", static_cast<double>(int64_t{cpr.F_Fin()} - cpr.F_Ini() + 1));
      // This section's presence is also what tells explanation_text() that the run started.
      ExplainValue& control = section("control");
      control.set("Cpt_Capital", text_of(cmp.Cpt_Capital()));
      control.set("CtlPag", std::string(s.CtlPag.view()));
      control.set("VerificaPag", std::string(s.VerificaPag.view()));
      control.set("verification_turns_on", equals_upper_trimmed(s.VerificaPag.view(), "S"));
      control.set("on", equals_upper_trimmed(s.CtlPag.view(), "S"));
      return;
    }

    // ---- due check ----
    case Event::kDueSamePeriod:
    case Event::kDueControlOff: {
      // Both decisions are reached without comparing dates, so only the two day counts are stored;
      // due_text() returns before its date lines for them.
      ExplainValue& due = section("due");
      due.set("due", true);
      due.set("decision", event == Event::kDueSamePeriod ? "same_period" : "control_off");
      due.set("Dias_Periodo", tnm.Dias_Periodo());
      due.set("Amortizacion", static_cast<double>(msp.Amortizacion()));
      return;
    }
    case Event::kDueFromLoanDate:
      // Must be recorded before the decision event, which fills in the stored date as the source
      // only if this has not named another.
      section("due").set("F_Ult_Dscto_from", "MSP:F_Prestamo");
      return;
    case Event::kNotDueByDate:
    case Event::kNotDueByDays:
    case Event::kDueByDays: {
      ExplainValue& due = section("due");
      due.set("due", event == Event::kDueByDays);
      due.set("decision", event == Event::kNotDueByDate   ? "not_due_by_date"
                          : event == Event::kNotDueByDays ? "not_due_by_days"
                                                          : "due_by_days");
      due.set("Dias_Periodo", tnm.Dias_Periodo());
      due.set("Amortizacion", s.Amortizacion);
      // The stored date and the date the run used are kept apart, because they differ when the
      // loan date stands in for a missing last deduction.
      due.set("F_Ult_Dscto_stored", date_text_from_days(msp.F_Ult_Dscto()));
      if (!due.get("F_Ult_Dscto_from")) due.set("F_Ult_Dscto_from", "MSP:F_Ult_Dscto");
      due.set("F_Ult_Dscto", date_of(s.F_Ult_Dscto));
      due.set("F_Fin", date_text_from_days(cpr.F_Fin()));
      due.set("DiasExc", static_cast<double>(s.DiasExc));
      due.set("FCTCTL", date_of(s.FCTCTL));
      due.set("Tp_Calendario", text_of(msp.Tp_Calendario()));
      due.set("FPAGAR_by", equals_upper_trimmed(msp.Tp_Calendario(), "J") ? "calendar" : "commercial");
      due.set("FPAGAR", date_of(s.FPAGAR));
      // The elapsed days take part only when the date check did not already settle the matter, so
      // they are left out for that decision.
      if (event != Event::kNotDueByDate) due.set("NVAAMO", s.NVAAMO);
      return;
    }
    case Event::kTraceWritten:
      section("due").set("trace_written", true);
      return;

    // ---- interest ----
    case Event::kInterestNoConcept:
    case Event::kInterestNoMode: {
      // Remembers the step that on_post() will attach the next posted row to. The interest,
      // capital and charge events each move it on.
      step_ = "interest";
      ExplainValue& interest = section("interest");
      interest.set("ran", false);
      interest.set("reason", event == Event::kInterestNoConcept ? "no_concept" : "no_mode");
      interest.set("Cpt_Interes", text_of(cmp.Cpt_Interes()));
      interest.set("Tp_Interes", text_of(msp.Tp_Interes()));
      return;
    }
    case Event::kInterestPeriodMethod:
    case Event::kInterestElapsedMethod: {
      step_ = "interest";
      ExplainValue& interest = section("interest");
      interest.set("ran", true);
      interest.set("Cpt_Interes", text_of(cmp.Cpt_Interes()));
      interest.set("Tp_Interes", text_of(msp.Tp_Interes()));
      interest.set("TpCalcInt", std::string(s.TpCalcInt.view()));
      interest.set("method", event == Event::kInterestPeriodMethod ? "period" : "elapsed_days");
      return;
    }
    case Event::kLoanStartFilled:
      // Only the fact that the date was filled is noted here; the date itself is recorded by the
      // event that ends or computes the interest.
      section("interest").set("F_Ult_Int_filled", true);
      return;
    case Event::kInterestPeriodFilled:
      section("interest").set("Per_I_filled", true);
      return;
    case Event::kInterestNoStartDate:
    case Event::kInterestNotGenerated: {
      ExplainValue& interest = section("interest");
      interest.set("Dias", static_cast<double>(s.Dias));
      interest.set("F_Ult_Int", date_text_from_days(msp.F_Ult_Int()));
      interest.set("Per_I", static_cast<double>(msp.Per_I()));
      interest.set("Saldo_Bruto", s.Saldo_Bruto);
      interest.set("Ajuste_Saldo", cmp.Ajuste_Saldo());
      interest.set("Saldo", s.Saldo);
      interest.set("generated", false);
      // Taken after the last member is added to `interest`, so that the reference stays good while
      // the reasons are written into it.
      ExplainValue& why = interest.set("not_generated", ExplainValue::object());
      why.set("reason", event == Event::kInterestNoStartDate ? "no_start_date" : "period_not_passed");
      why.set("F_Ult_Int", date_text_from_days(msp.F_Ult_Int()));
      why.set("Per_I", static_cast<double>(msp.Per_I()));
      // Added in 64 bits, because a large Per_I could take a 32-bit day number past its range.
      why.set("F_Ult_Int_plus_Per_I",
              date_text_from_days(int64_t{msp.F_Ult_Int()} + msp.Per_I()));
      why.set("F_Fin", date_text_from_days(cpr.F_Fin()));
      why.set("DiasExc", static_cast<double>(s.DiasExc));
      why.set("F_Fin_plus_DiasExc", date_text_from_days(int64_t{cpr.F_Fin()} + s.DiasExc));
      return;
    }
    case Event::kDiagnosticSetting:
      // The setting only means something beside a reason for not generating, so it is dropped
      // where none was recorded. It starts "diagnostic_shown" as false; the shown event must
      // follow it, or its true would be overwritten.
      if (ExplainValue* why = section("interest").get("not_generated")) {
        why->set("MSPDEBUGINT", text_of(s.DebugInt.view()));
        why->set("diagnostic_shown", false);
      }
      return;
    case Event::kDiagnosticShown:
      if (ExplainValue* why = section("interest").get("not_generated")) {
        why->set("diagnostic_shown", true);
      }
      return;
    case Event::kBalanceLessInstallment: {
      ExplainValue& interest = section("interest");
      // Stores the balance before the installment is taken off; the lowered one goes into the
      // nested object from s.Saldo.
      interest.set("Saldo", figure);
      ExplainValue& v = interest.set("Saldo_less_Cuota", ExplainValue::object());
      v.set("Cuota", s.Cuota);
      v.set("Saldo", s.Saldo);
      return;
    }
    case Event::kInterestComputed: {
      ExplainValue& interest = section("interest");
      // The method was recorded by an earlier event, and it decides whether the elapsed-days
      // figures below apply.
      const bool elapsed = interest.get("method") && interest.get("method")->text() == "elapsed_days";
      interest.set("Dias", static_cast<double>(s.Dias));
      interest.set("Saldo_Bruto", figure);
      interest.set("Ajuste_Saldo", cmp.Ajuste_Saldo());
      // In the case where the installment was taken off the balance, s.Saldo is already the
      // lowered value, so a balance recorded earlier must not be overwritten.
      if (!interest.get("Saldo")) interest.set("Saldo", s.Saldo);
      if (elapsed) {
        interest.set("F_Ult_Int", date_text_from_days(msp.F_Ult_Int()));
        interest.set("Per_I", static_cast<double>(msp.Per_I()));
        interest.set("generated", true);
        interest.set("F_Ult_Int_plus_Per_I",
                     date_text_from_days(int64_t{msp.F_Ult_Int()} + msp.Per_I()));
        interest.set("F_Fin", date_text_from_days(cpr.F_Fin()));
        interest.set("DiasExc", static_cast<double>(s.DiasExc));
        interest.set("F_Fin_plus_DiasExc", date_text_from_days(int64_t{cpr.F_Fin()} + s.DiasExc));
        interest.set("F_Hasta", date_of(s.F_Hasta));
        interest.set("Dias_Int_by", equals_trimmed(msp.Tp_Calendario(), "J") ? "calendar"
                                                                              : "commercial");
      }
      interest.set("Dias_Int", s.Dias_Int);
      interest.set("Tp_Calendario", text_of(msp.Tp_Calendario()));
      interest.set("Base_Anual", s.Base_Anual);
      interest.set("Tasa_Interes", msp.Tasa_Interes());
      interest.set("Factor_Int", s.Factor_Int);
      // The interest as first computed. A later correction is kept separately in "mode_V", and the
      // figure the capital step uses in "Interes_final".
      interest.set("Interes", s.Interes);
      return;
    }
    case Event::kInstallmentLowered: {
      ExplainValue& lowered = section("interest").set("Cuota_lowered", ExplainValue::object());
      lowered.set("from", figure);
      lowered.set("to", s.Cuota);
      return;
    }
    case Event::kInterestModeV: {
      ExplainValue& v = section("interest").set("mode_V", ExplainValue::object());
      v.set("Cuota", s.Cuota);
      v.set("before", figure);
      v.set("after", s.Interes);
      return;
    }

    // ---- capital ----
    case Event::kInstallmentLessInterest: {
      // Closes the interest section with the figure as it stands after any correction. It is also
      // set when interest did not run or was not generated.
      section("interest").set("Interes_final", s.Interes);
      step_ = "capital";
      ExplainValue& capital = section("capital");
      // The installment before and after the interest is taken off: with 100 and interest 20,
      // `figure` is 100 and s.Cuota is 80.
      capital.set("installment", figure);
      capital.set("Interes", s.Interes);
      capital.set("Cuota_in", s.Cuota);
      return;
    }
    case Event::kCapitalCappedByBalance: {
      ExplainValue& capital = section("capital");
      capital.set("Saldo", s.Saldo);
      ExplainValue& cap = capital.set("capped_by_balance", ExplainValue::object());
      cap.set("from", figure);
      cap.set("to", s.Cuota);
      return;
    }
    case Event::kCapitalNoConcept: {
      ExplainValue& capital = section("capital");
      capital.set("Saldo", s.Saldo);
      capital.set("Cpt_Capital", text_of(cmp.Cpt_Capital()));
      capital.set("no_concept", true);
      capital.set("Cuota", s.Cuota);
      return;
    }
    case Event::kLedgerStatement: {
      ExplainValue& capital = section("capital");
      capital.set("Saldo", s.Saldo);
      capital.set("Cpt_Capital", text_of(cmp.Cpt_Capital()));
      capital.set("Sentencia", std::string(s.Sentencia.view()));
      capital.set("Cuota_for_pending", s.Cuota);
      // Set even if no row follows, so that the later steps can tell a ledger that was read from a
      // run without a capital concept.
      capital.set("ledger", ExplainValue::array());
      // Keeps the installment as it was when the pending total was compared, because a cap lowers
      // s.Cuota before the room is worked out.
      pending_room_cuota_ = s.Cuota;
      return;
    }
    case Event::kLedgerFailed: {
      ExplainValue& failed = section("capital").set("statement_failed", ExplainValue::object());
      failed.set("error", std::string(host::text_or_empty(dunmar_lib_error())));
      failed.set("backend_error", std::string(host::text_or_empty(dunmar_lib_backend_error())));
      return;
    }
    case Event::kCapitalCappedByPending:
    case Event::kCapitalNotPositive: {
      ExplainValue& capital = section("capital");
      // Stores the pending total once, and only where a ledger was read. The room is the balance
      // less the installment before the cap: 1000 - 300 = 700, even if the cap has since lowered
      // the installment to 200.
      if (!capital.get("Pendiente") && capital.get("ledger")) {
        capital.set("Pendiente", s.Pendiente);
        capital.set("room", s.Saldo - pending_room_cuota_);
      }
      if (event == Event::kCapitalCappedByPending) {
        ExplainValue& cap = capital.set("capped_by_pending", ExplainValue::object());
        cap.set("from", figure);
        cap.set("to", s.Cuota);
      } else {
        capital.set("Cuota", s.Cuota);
        capital.set("not_positive", true);
      }
      return;
    }

    // ---- charge ----
    case Event::kChargeNoConcept:
    case Event::kChargeNoRate:
    case Event::kChargeBelowThreshold:
    case Event::kChargeNoBalance:
    case Event::kChargeNoDivisor:
    case Event::kChargeComputed: {
      // The checks are recorded in stages: each decision stores the figures looked at up to that
      // point and returns. charge_text() returns at the same stages, so a figure added here must
      // be stored before the first decision that prints it.
      step_ = "charge";
      ExplainValue& charge = section("charge");
      charge.set("Cpt_Cargo", text_of(cmp.Cpt_Cargo()));
      if (event == Event::kChargeNoConcept) {
        charge.set("decision", "no_concept");
        return;
      }
      charge.set("Tasa_Cargo", msp.Tasa_Cargo());
      if (event == Event::kChargeNoRate) {
        charge.set("decision", "no_rate");
        return;
      }
      charge.set("Valor_Prestamo", msp.Valor_Prestamo());
      charge.set("Tope_Prestamo", cmp.Tope_Prestamo());
      if (event == Event::kChargeBelowThreshold) {
        charge.set("decision", "below_threshold");
        return;
      }
      charge.set("Dias", static_cast<double>(s.Dias));
      charge.set("Saldo", s.Saldo);
      if (event == Event::kChargeNoBalance) {
        charge.set("decision", "no_balance");
        return;
      }
      charge.set("Factor_Cargo", tnm.Factor_Cargo());
      charge.set("Divisor_Cargo", tnm.Divisor_Cargo());
      if (event == Event::kChargeNoDivisor) {
        charge.set("decision", "no_divisor");
        return;
      }
      charge.set("decision", "computed");
      charge.set("Cargo", s.Cargo);
      return;
    }
  }
}

// Returns a copy, with the posted rows and the completeness flag placed after the sections. Call
// it when the run has ended, since rows posted later would not be in the copy.
ExplainValue Explainer::explanation() const {
  ExplainValue e = root_;
  e.set("posted", posted_);
  e.set("complete", !failed_);
  return e;
}

void Explainer::on_ledger_row(const run::RunState& s, double valor, double valor_excluido,
                              std::string_view referencia, run::LedgerVerdict verdict) {
  try {
    // Normally the statement event has made the array; it is created here if not, so that a row is
    // kept either way.
    ExplainValue* ledger = section("capital").get("ledger");
    if (!ledger) ledger = &section("capital").set("ledger", ExplainValue::array());
    ExplainValue& row = ledger->push(ExplainValue::object());
    row.set("Referencia", text_of(referencia));
    row.set("Valor", valor);
    row.set("Valor_Excluido", valor_excluido);
    row.set("verdict", verdict_name(verdict));
    // The running total as the state holds it at this row, which lets the text show how the
    // pending amount grew.
    row.set("Pendiente", s.Pendiente);
  } catch (...) {
    failed_ = true;
  }
}

void Explainer::on_post(const run::RunState& s, std::string_view concepto, double importe) {
  try {
    const std::string code = text_of(concepto);
    // Compared by content, since equal string literals need not share one address.
    if (std::strcmp(step_, "capital") == 0) {
      ExplainValue& capital = section("capital");
      // When the pending total causes no cap, no event reports it, so a capital posting is the
      // point where it and the room are recorded.
      if (!capital.get("Pendiente") && capital.get("ledger")) {
        capital.set("Pendiente", s.Pendiente);
        capital.set("room", s.Saldo - pending_room_cuota_);
      }
      capital.set("Cuota", s.Cuota);
    }
    // The amount is stored twice: in the step's own section, for the sentence that ends it, and in
    // the list of rows in posting order, which note_items() and the closing table use.
    ExplainValue& step = section(step_);
    step.set("posted", importe);
    step.set("posted_under", code);
    ExplainValue& row = posted_.push(ExplainValue::object());
    row.set("CONCEPTO", code);
    row.set("IMPORTE", importe);
    row.set("step", step_);
  } catch (...) {
    failed_ = true;
  }
}

// ---------------------------------------------------------------------------
// Running a loan with its explanation

namespace {

// Worker::run takes a plain entry function; the observer of the run on this
// thread reaches it here.
thread_local run::RunObserver* observer_of_thread = nullptr;

// Takes no arguments, so it must run on the thread whose observer_of_thread was set;
// run_explained() sets it just before starting the worker.
void observed_entry() { run::run_loan(observer_of_thread); }

}  // namespace

namespace {

// Adds to each row the run posted the payroll item the host took from it
// ("item", its text) where their values differ: a rounded amount, or
// "none" for one that rounds to zero. `result` holds the items in posting
// order.
void note_items(ExplainValue& explanation, const LoanResult& result, const Money& money) {
  ExplainValue* posted = explanation.get("posted");
  // Nothing is noted when money.real() holds, so the rows are then shown with their posted amounts
  // alone.
  if (!posted || money.real()) return;
  std::size_t next = 0;
  for (ExplainValue& row : posted->items()) {
    const ExplainValue* amount = row.get("IMPORTE");
    if (!amount) continue;
    // Walks both lists together. For postings 10.4, 0.3 and 5 with items made from 10.4 and 5, the
    // first pair matches, 0.3 differs from the waiting 5 and gets "none", and 5 then matches.
    // Exact comparison works while both sides hold the same unrounded posted amount.
    if (next < result.rows.size() && result.rows[next].posted == amount->number()) {
      const PostedRow& item = result.rows[next++];
      if (item.importe != item.posted) row.set("item", item_text(item, money));
    } else {
      row.set("item", "none");
    }
  }
}

}  // namespace

LoanResult run_explained(Worker& worker, const Loan& loan, ExplainValue* explanation_out) {
  // The payroll settings must be in place before the call: their pointer is dereferenced without a
  // check.
  Explainer explainer(host_settings().payroll->period);
  // The previous observer is kept and put back on both the normal and the throwing path. Otherwise
  // the thread would be left pointing at this function's local explainer after it is gone.
  run::RunObserver* previous = observer_of_thread;
  observer_of_thread = &explainer;
  LoanResult result;
  try {
    result = worker.run(loan, &observed_entry);
  } catch (...) {
    observer_of_thread = previous;
    throw;
  }
  observer_of_thread = previous;
  ExplainValue explanation = explainer.explanation();
  // Must come before json(), so that the stored text includes the payroll items.
  note_items(explanation, result, host_settings().money);
  result.explanation = explanation.json();
  // Done last, because the move empties the local explanation.
  if (explanation_out) *explanation_out = std::move(explanation);
  return result;
}

// ---------------------------------------------------------------------------
// The text

namespace {

// A figure as shown: a number as its shortest decimal text, a text as it is.
std::string fig(const ExplainValue* v) {
  // A missing member prints as "?" instead of failing, so a partly recorded or parsed explanation
  // still gives a readable text. Null, array and object values print the same way.
  if (!v) return "?";
  switch (v->type()) {
    case ExplainValue::Type::kNumber: return decimal_text(v->number());
    case ExplainValue::Type::kString: return v->text();
    case ExplainValue::Type::kBool: return v->boolean() ? "yes" : "no";
    default: return "?";
  }
}
std::string fig(const ExplainValue& o, std::string_view key) { return fig(o.get(key)); }
// A setting's or code's text, quoted.
std::string quoted(const ExplainValue& o, std::string_view key) {
  return "\"" + fig(o, key) + "\"";
}
// An absent member counts as false, so the recorder can leave out flags that do not apply.
bool flag(const ExplainValue& o, std::string_view key) {
  const ExplainValue* v = o.get(key);
  return v && v->boolean();
}
bool is(const ExplainValue& o, std::string_view key, std::string_view text) {
  const ExplainValue* v = o.get(key);
  return v && v->type() == ExplainValue::Type::kString && v->text() == text;
}
// A missing or non-numeric member counts as 0; use get() where absent and zero must be told apart.
double num(const ExplainValue& o, std::string_view key) {
  const ExplainValue* v = o.get(key);
  return v && v->type() == ExplainValue::Type::kNumber ? v->number() : 0;
}

// Day, month and year of a date text "dd.mm.yyyy".
struct DateParts {
  long day = 0, month = 0, year = 0;
};
DateParts parts_of(const std::string& date) {
  DateParts p;
  // Reads decimal numbers, so "08" and "09" give 8 and 9 despite the leading zero. Text that is
  // not a date, such as the "?" of a missing member, leaves the parts at 0.
  std::sscanf(date.c_str(), "%ld.%ld.%ld", &p.day, &p.month, &p.year);
  return p;
}

// Collects the text at three indents: headings at the margin, lines by two blanks, sub-lines by
// four. take() moves the text out, so it is called once, at the end.
class TextOut {
 public:
  void heading(const std::string& title) { out_ += title + "\n"; }
  void line(const std::string& text) { out_ += "  " + text + "\n"; }
  void sub(const std::string& text) { out_ += "    " + text + "\n"; }
  void blank() { out_ += "\n"; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void control_text(const ExplainValue& c, TextOut& t) {
  t.heading("Payment control");
  // Keeps apart the two ways control can be on. When verification forces it, the sentence says
  // that the loan's own setting played no part, so a reader does not look for the cause there.
  if (flag(c, "verification_turns_on")) {
    t.line("Capital concept " + quoted(c, "Cpt_Capital") + ": Msp:VerificaPag " +
           quoted(c, "VerificaPag") + ". Payment verification turns payment control on: CtlPag " +
           quoted(c, "CtlPag") + ", whatever Msp:CtlPag holds.");
  } else {
    t.line("Capital concept " + quoted(c, "Cpt_Capital") + ": Msp:CtlPag " + quoted(c, "CtlPag") +
           ", Msp:VerificaPag " + quoted(c, "VerificaPag") + ".");
  }
  t.line(flag(c, "on") ? "Payment control is on." : "Payment control is off (CtlPag is not \"S\").");
}

void due_text(const ExplainValue& d, TextOut& t) {
  t.heading("Due check");
  // The shortcut decisions come first, since their sections hold no dates and the lines below
  // would print "?".
  if (is(d, "decision", "same_period")) {
    t.line("The payroll type's days " + fig(d, "Dias_Periodo") + " equal the installment period " +
           fig(d, "Amortizacion") + " days (MSP:Amortizacion): due, whatever the dates.");
    return;
  }
  t.line("The payroll type's days " + fig(d, "Dias_Periodo") + " differ from the installment period " +
         fig(d, "Amortizacion") + " days (MSP:Amortizacion).");
  if (is(d, "decision", "control_off")) {
    t.line("Payment control is off: due, whatever the dates.");
    return;
  }
  if (is(d, "F_Ult_Dscto_from", "MSP:F_Prestamo")) {
    t.line("Last deduction: none stored (MSP:F_Ult_Dscto " + fig(d, "F_Ult_Dscto_stored") +
           "); the loan date " + fig(d, "F_Ult_Dscto") + " (MSP:F_Prestamo) stands in.");
  } else {
    t.line("Last deduction: " + fig(d, "F_Ult_Dscto") + " (MSP:F_Ult_Dscto).");
  }
  if (num(d, "DiasExc") != 0) {
    t.line("Control date (FCTCTL): " + fig(d, "FCTCTL") + " = period end " + fig(d, "F_Fin") +
           " + " + fig(d, "DiasExc") + " February days (DiasExc), to a commercial 30th.");
  } else {
    t.line("Control date (FCTCTL): the period end " + fig(d, "FCTCTL") + " (DiasExc 0).");
  }
  // The next due date is described from the stored last deduction, while the elapsed days further
  // down use F_Ult_Dscto. The two differ when the loan date stands in, hence the "(day 0)" beside
  // the stored one.
  const std::string from = "stored last deduction " + fig(d, "F_Ult_Dscto_stored") +
                           (is(d, "F_Ult_Dscto_from", "MSP:F_Prestamo") ? " (day 0)" : "") +
                           " + " + fig(d, "Amortizacion") + " days";
  if (is(d, "FPAGAR_by", "calendar")) {
    t.line("Next due date (FPAGAR): " + fig(d, "FPAGAR") + " = " + from +
           ", calendar days (convention " + quoted(d, "Tp_Calendario") + ").");
  } else {
    t.line("Next due date (FPAGAR): " + fig(d, "FPAGAR") + " = " + from +
           ", commercial reckoning O_FCHCOMERCIAL (convention " + quoted(d, "Tp_Calendario") +
           " is not \"J\").");
  }
  // Two tests in the run's order: first the dates, then the days. With a period of 30 days, 31
  // elapsed days make the loan due and 28 do not; if the control date is before the due date, the
  // days are not shown at all.
  if (is(d, "decision", "not_due_by_date")) {
    t.line("Decided by the due date: the control date " + fig(d, "FCTCTL") +
           " is before the next due date " + fig(d, "FPAGAR") + ": not due.");
  } else {
    t.line("The control date " + fig(d, "FCTCTL") + " is not before the next due date " +
           fig(d, "FPAGAR") + ".");
    t.line("Days elapsed (NVAAMO): " + fig(d, "NVAAMO") + " = control date " + fig(d, "FCTCTL") +
           " - last deduction " + fig(d, "F_Ult_Dscto") + ", in calendar days.");
    if (is(d, "decision", "not_due_by_days")) {
      t.line("Decided by the days: the installment period " + fig(d, "Amortizacion") +
             " is more than the days elapsed " + fig(d, "NVAAMO") + ": not due.");
    } else {
      t.line("Decided by the days: the installment period " + fig(d, "Amortizacion") +
             " is not more than the days elapsed " + fig(d, "NVAAMO") + ": due.");
    }
  }
  if (flag(d, "trace_written")) t.line("The trace line was written to RRU (MSPDEBUGINT \"S\").");
}

// The days of the period a step counted (Dias).
void days_text(const ExplainValue& step, const ExplainValue& period, TextOut& t) {
  // Tells a full period from a capped one by comparing the days used with the period's own length.
  // The 1st to the 15th under a 15-day type gives 15 on both sides; the 1st to the 31st under a
  // 30-day type gives 30 against 31, and the cap is named.
  if (num(step, "Dias") == num(period, "days")) {
    t.line("Days of the period (Dias): " + fig(step, "Dias") + " = " + fig(period, "F_Fin") + " - " +
           fig(period, "F_Ini") + " + 1 (within the payroll type's " + fig(period, "Dias_Periodo") +
           ").");
  } else {
    t.line("Days of the period (Dias): " + fig(step, "Dias") + ", capped by the payroll type's " +
           fig(period, "Dias_Periodo") + " (the period has " + fig(period, "days") + ").");
  }
}

// Follows the calculation from concept to posting, printing recorded figures inside the formulas.
// It computes no amount itself, so what it shows is what the run held.
void interest_text(const ExplainValue& i, const ExplainValue& period, TextOut& t) {
  t.heading("Interest");
  if (!flag(i, "ran")) {
    if (is(i, "reason", "no_concept")) {
      t.line("The interest concept (CMP:Cpt_Interes) is blank: no interest.");
    } else {
      t.line("The interest mode (MSP:Tp_Interes) " + quoted(i, "Tp_Interes") +
             " is neither \"A\" nor \"V\": no interest.");
    }
    return;
  }
  const bool elapsed = is(i, "method", "elapsed_days");
  t.line("Concept " + quoted(i, "Cpt_Interes") + ", mode " + quoted(i, "Tp_Interes") +
         "; MSP:TpCalcInt " + quoted(i, "TpCalcInt") +
         (elapsed ? ": the elapsed-days method (any value other than \"N\")."
                  : ": the period method."));
  days_text(i, period, t);
  if (elapsed) {
    t.line("Interest last generated up to (MSP:F_Ult_Int): " + fig(i, "F_Ult_Int") +
           (flag(i, "F_Ult_Int_filled") ? ", filled with the loan date (it was blank)." : "."));
    t.line("Interest period (MSP:Per_I): " + fig(i, "Per_I") + " days" +
           (flag(i, "Per_I_filled") ? ", filled with the period's days (it was 0)." : "."));
  }
  t.line("Balance " + fig(i, "Saldo_Bruto") + " - adjustment (CMP:Ajuste_Saldo) " +
         fig(i, "Ajuste_Saldo") + ", rounded to whole units: " + fig(i, "Saldo") + ".");
  if (elapsed) {
    // The presence of this object marks the interest as not generated. The function returns from
    // here, because no factor or interest days were recorded.
    if (const ExplainValue* why = i.get("not_generated")) {
      if (is(*why, "reason", "no_start_date")) {
        t.line("Neither MSP:F_Ult_Int nor the loan date is set: no day to count from; interest is "
               "not generated.");
      } else {
        // For example, day 1000 + 30 = 1030 is after 1020 + 2 = 1022, so a whole interest period
        // has not yet passed.
        t.line("Interest is not generated in this period: " + fig(*why, "F_Ult_Int") + " + " +
               fig(*why, "Per_I") + " days = " + fig(*why, "F_Ult_Int_plus_Per_I") +
               " is after the period end " + fig(*why, "F_Fin") + " + " + fig(*why, "DiasExc") +
               " February days = " + fig(*why, "F_Fin_plus_DiasExc") + ".");
      }
      if (why->get("MSPDEBUGINT")) {
        t.line("MSPDEBUGINT " + quoted(*why, "MSPDEBUGINT") + ": " +
               (flag(*why, "diagnostic_shown") ? "the not-generated diagnostic was shown."
                                               : "no diagnostic (it is shown only for \"S\")."));
      }
      t.line("Interest: 0.");
      return;
    }
    t.line("A whole interest period has passed: " + fig(i, "F_Ult_Int") + " + " + fig(i, "Per_I") +
           " days = " + fig(i, "F_Ult_Int_plus_Per_I") + " is not after the period end " +
           fig(i, "F_Fin") + " + " + fig(i, "DiasExc") + " February days = " +
           fig(i, "F_Fin_plus_DiasExc") + ".");
    t.line("Interest up to (F_Hasta): " + fig(i, "F_Hasta") + ".");
    if (is(i, "Dias_Int_by", "calendar")) {
      t.line("Interest days (Dias_Int): " + fig(i, "Dias_Int") + " = " + fig(i, "F_Hasta") + " - " +
             fig(i, "F_Ult_Int") + " in calendar days (convention " + quoted(i, "Tp_Calendario") +
             ").");
    } else {
      // The dates are split only to show the formula with its numbers; the result printed is the
      // recorded one. From 15.01.2024 to 30.03.2024 the terms are 0 x 360 + 2 x 30 + 15 = 75 days.
      const DateParts to = parts_of(fig(i, "F_Hasta"));
      const DateParts from = parts_of(fig(i, "F_Ult_Int"));
      t.line("Interest days (Dias_Int): " + fig(i, "Dias_Int") + " = (" +
             std::to_string(to.year) + " - " + std::to_string(from.year) + ") x 360 + (" +
             std::to_string(to.month) + " - " + std::to_string(from.month) + ") x 30 + (" +
             std::to_string(to.day) + " - " + std::to_string(from.day) +
             "), commercial 30/360 (convention " + quoted(i, "Tp_Calendario") + " is not \"J\").");
    }
  } else {
    t.line("Interest days (Dias_Int): " + fig(i, "Dias_Int") + ", the days of the period.");
  }
  if (num(i, "Base_Anual") == 360) {
    t.line("Year basis (Base_Anual): 360 (convention " + quoted(i, "Tp_Calendario") +
           " is not \"J\").");
  } else {
    t.line("Year basis (Base_Anual): " + fig(i, "Base_Anual") +
           ", the days of the calendar year of the period end (convention \"J\").");
  }
  // With a rate of 12, a basis of 360 and 30 days the line reads (12 / 100) / 360 x 30 = 0.01.
  t.line("Factor (Factor_Int): (" + fig(i, "Tasa_Interes") + " / 100) / " + fig(i, "Base_Anual") +
         " x " + fig(i, "Dias_Int") + " = " + fig(i, "Factor_Int") + ".");
  if (const ExplainValue* v = i.get("Saldo_less_Cuota")) {
    t.line("Mode \"V\": the balance less the whole installment, " + fig(i, "Saldo") + " - " +
           fig(*v, "Cuota") + " = " + fig(*v, "Saldo") + ".");
  }
  // The balance the factor is applied to: the lowered one if the installment was taken off first,
  // otherwise the plain one. With 1000 and an installment of 100 the base is 900, and a factor of
  // 0.01 gives 9.
  const std::string base = i.get("Saldo_less_Cuota") ? fig(*i.get("Saldo_less_Cuota"), "Saldo")
                                                      : fig(i, "Saldo");
  if (num(i, "Interes") > 0) {
    t.line("Interest: round(" + base + " x " + fig(i, "Factor_Int") + ") = " + fig(i, "Interes") +
           ".");
  } else {
    t.line("Interest: round(" + base + " x " + fig(i, "Factor_Int") + ") is 0 or less: 0.");
  }
  if (const ExplainValue* low = i.get("Cuota_lowered")) {
    t.line("The installment " + fig(*low, "from") + " is more than the balance " + fig(i, "Saldo") +
           " + interest " + fig(i, "Interes") + ": lowered to " + fig(*low, "to") + ".");
  }
  // Shows the correction with its numbers: interest 20 on an installment of 100 with factor 0.05
  // becomes 20 - round(80 x 0.05) = 16.
  if (const ExplainValue* v = i.get("mode_V")) {
    t.line("Mode \"V\": the interest on the capital part is left out: " + fig(*v, "before") +
           " - round((" + fig(*v, "Cuota") + " - " + fig(*v, "before") + ") x " +
           fig(i, "Factor_Int") + ") = " + fig(*v, "after") + ".");
  } else if (!elapsed && is(i, "Tp_Interes", "V")) {
    // Explains the absent correction only for the period method; under the elapsed-days method
    // nothing is said.
    t.line("Mode \"V\", but the installment is not above 0: no correction.");
  }
  // The section's "posted" member exists only if on_post() ran during this step, so it separates a
  // posted interest from one that came to nothing.
  if (i.get("posted")) {
    t.line("Posted " + fig(i, "posted") + " under " + quoted(i, "posted_under") + ".");
  } else {
    t.line("Interest " + fig(i, "Interes_final") + ": nothing posted.");
  }
}

// Shows the two limits in the order the run applies them, first the balance and then the pending
// ledger total, and ends with the posting.
void capital_text(const ExplainValue& c, TextOut& t) {
  t.heading("Capital");
  t.line("The installment " + fig(c, "installment") + " less the interest " + fig(c, "Interes") +
         " = " + fig(c, "Cuota_in") + ".");
  if (const ExplainValue* cap = c.get("capped_by_balance")) {
    t.line("Balance " + fig(c, "Saldo") + " is below " + fig(*cap, "from") +
           ": capped by the balance to " + fig(*cap, "to") + ".");
  } else {
    t.line("Balance " + fig(c, "Saldo") + ": not below " + fig(c, "Cuota_in") + ", no cap.");
  }
  if (flag(c, "no_concept")) {
    t.line("The capital concept (CMP:Cpt_Capital) is blank: no ledger statement, no capital row.");
    // Without a concept there is no statement, ledger or pending total to print, so the text stops
    // here.
    return;
  }
  t.line("Ledger statement: " + fig(c, "Sentencia"));
  if (const ExplainValue* failed = c.get("statement_failed")) {
    t.line("The statement failed: " + fig(*failed, "error") +
           (failed->get("backend_error") && !fig(*failed, "backend_error").empty()
                ? " (" + fig(*failed, "backend_error") + ")"
                : "") +
           "; the stop prompt was shown and the statement put on the clipboard.");
  }
  const ExplainValue* ledger = c.get("ledger");
  // Covers both an absent array and one without rows, so a failed statement also reads as having
  // no rows.
  if (!ledger || ledger->items().empty()) {
    t.line("No ledger rows.");
  } else {
    t.line("Ledger rows (" + std::to_string(ledger->items().size()) + "):");
    for (const ExplainValue& row : ledger->items()) {
      const std::string head = "reference " + quoted(row, "Referencia") + ", value " +
                               fig(row, "Valor") + ", excluded " + fig(row, "Valor_Excluido");
      if (is(row, "verdict", "counted")) {
        t.sub(head + ": counted, " + fig(row, "Valor") + " - " + fig(row, "Valor_Excluido") +
              "; pending so far " + fig(row, "Pendiente") + ".");
      } else if (is(row, "verdict", "no_reference")) {
        t.sub(head + ": skipped, the reference is blank.");
      } else {
        t.sub(head + ": skipped, the value is not above 0.");
      }
    }
  }
  // With balance 1000, installment 300 and pending 800, the room is 700; 800 is more, so the
  // capital is capped to 1000 - 800 = 200.
  if (const ExplainValue* cap = c.get("capped_by_pending")) {
    t.line("Pending total " + fig(c, "Pendiente") + " is more than the balance " + fig(c, "Saldo") +
           " - installment " + fig(*cap, "from") + " = " + fig(c, "room") +
           ": capped to the balance - pending = " + fig(*cap, "to") + ".");
  } else {
    // Uses the installment saved for the pending check, the same one the recorded room was worked
    // out from, so that the printed subtraction adds up.
    t.line("Pending total " + fig(c, "Pendiente") + " is not more than the balance " +
           fig(c, "Saldo") + " - installment " + fig(c, "Cuota_for_pending") + " = " +
           fig(c, "room") + ": no cap.");
  }
  if (c.get("posted")) {
    t.line("Posted " + fig(c, "posted") + " under " + quoted(c, "posted_under") + ".");
  } else if (flag(c, "not_positive")) {
    t.line("Capital " + fig(c, "Cuota") + " is not above 0: nothing posted.");
  } else {
    t.line("Capital " + fig(c, "Cuota") + ": nothing posted.");
  }
}

void charge_text(const ExplainValue& c, const ExplainValue& period, TextOut& t) {
  t.heading("Charge");
  // Returns at the same stages at which handle() stops recording, so each line below finds its
  // figures present.
  if (is(c, "decision", "no_concept")) {
    t.line("The charge concept (CMP:Cpt_Cargo) is blank: no charge.");
    return;
  }
  if (is(c, "decision", "no_rate")) {
    t.line("The charge rate (MSP:Tasa_Cargo) " + fig(c, "Tasa_Cargo") + " is not above 0: no charge.");
    return;
  }
  if (is(c, "decision", "below_threshold")) {
    t.line("The loan amount " + fig(c, "Valor_Prestamo") + " is not above the threshold " +
           "(CMP:Tope_Prestamo) " + fig(c, "Tope_Prestamo") + ": no charge.");
    return;
  }
  t.line("The loan amount " + fig(c, "Valor_Prestamo") + " is above the threshold " +
         fig(c, "Tope_Prestamo") + ".");
  days_text(c, period, t);
  if (is(c, "decision", "no_balance")) {
    t.line("Balance " + fig(c, "Saldo") + " is not above 0: no charge.");
    return;
  }
  t.line("Balance " + fig(c, "Saldo") + " is above 0.");
  if (is(c, "decision", "no_divisor")) {
    t.line("The payroll type's divisor (TNM:Divisor_Cargo) is 0: the formula has no value; no "
           "charge.");
    return;
  }
  // For rate 2, loan 10000, 15 days, factor 4 and divisor 30 the steps are 200, 3000 and 12000,
  // then 12000 / 30000 = 0.4.
  t.line("Charge (Cargo): ((((" + fig(c, "Tasa_Cargo") + " / 100) x " + fig(c, "Valor_Prestamo") +
         ") x " + fig(c, "Dias") + ") x " + fig(c, "Factor_Cargo") + ") / (" +
         fig(c, "Divisor_Cargo") + " x 1000) = " + fig(c, "Cargo") + ", not rounded.");
  if (c.get("posted")) {
    t.line("Posted " + fig(c, "posted") + " under " + quoted(c, "posted_under") + ".");
  } else {
    t.line("Charge " + fig(c, "Cargo") + ": nothing posted.");
  }
}

}  // namespace

// Builds the report from the explanation alone, so one read by parse_explanation() can be shown as
// well as one fresh from a run. Sections appear in the order of the calculation, and the report
// ends early where the run did.
std::string explanation_text(const ExplainValue& e) {
  TextOut t;
  // A named object, because part() returns a reference to it for a missing section and the text
  // functions go on using that reference.
  const ExplainValue empty = ExplainValue::object();
  auto part = [&](const char* name) -> const ExplainValue& {
    const ExplainValue* v = e.get(name);
    // A member of the wrong type is treated like a missing one, so the text functions are always
    // handed an object.
    return v && v->is_object() ? *v : empty;
  };
  const ExplainValue& loan = part("loan");
  const ExplainValue& period = part("period");
  t.heading("Loan " + quoted(loan, "N_PRESTAMO") + " of employee " + quoted(loan, "EMPLEADO") +
            ", period " + quoted(period, "CODIGO") + " (" + fig(period, "F_Ini") + " to " +
            fig(period, "F_Fin") + ", payroll type of " + fig(period, "Dias_Periodo") +
            " days); installment (MSP:Cuota) " + fig(loan, "Cuota"));
  if (e.get("source")) t.heading("Explanation: " + fig(e, "source") + ".");
  // Only an explicit false gives the warning; an explanation without the member is shown as if
  // complete.
  if (const ExplainValue* c = e.get("complete"); c && !c->boolean()) {
    t.heading("This explanation is incomplete: part of it could not be recorded.");
  }
  // The control settings are the section looked for here because the text below begins with them;
  // without it the remaining sections would be nothing but "?".
  if (!e.get("control")) {
    t.blank();
    t.heading("The run did not start: the host handed it no records.");
    return t.take();
  }
  t.blank();
  control_text(part("control"), t);
  t.blank();
  due_text(part("due"), t);
  // A loan that is not due has no interest, capital or charge figures, so the report stops before
  // those sections.
  if (!flag(part("due"), "due")) {
    t.blank();
    t.heading("Not due in this period: the run posts nothing.");
    return t.take();
  }
  t.blank();
  interest_text(part("interest"), period, t);
  t.blank();
  capital_text(part("capital"), t);
  t.blank();
  charge_text(part("charge"), period, t);
  t.blank();
  t.heading("Rows posted");
  const ExplainValue* posted = e.get("posted");
  if (!posted || posted->items().empty()) {
    t.line("none");
  } else {
    for (const ExplainValue& row : posted->items()) {
      // Present only where note_items() found a difference, so a row without it was taken at its
      // posted amount or was not compared.
      const ExplainValue* item = row.get("item");
      t.line(fig(row, "CONCEPTO") + " " + fig(row, "IMPORTE") + " (" + fig(row, "step") + ")" +
             (item ? ", as a payroll item " + fig(item) : std::string()));
    }
  }
  return t.take();
}

}  // namespace tervok::runner

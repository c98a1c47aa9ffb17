#include "runner/check/check.h"

#include <algorithm>
#include <bit>
#include <map>
#include <span>
#include <set>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/text.h"
#include "runner/store/decimal.h"
#include "runner/store/money.h"
#include "runner/store/payroll_checks.h"
#include "runner/store/payroll_data.h"
#include "runner/store/references.h"
#include "runner/store/residue.h"
#include "runner/store/row_rules.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// A table's rows as texts (nullopt for NULL), those of the columns read;
// a column not read, or that the database lacks, reads as NULL.
struct TableRows {
  const TableLayout* layout = nullptr;
  bool present = false;
  std::vector<int> slot;  // per column of the layout: its place in a row, or -1
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::string> refs;  // each row's key as messages show it, when kept

  int column(std::string_view name) const {
    for (std::size_t i = 0; i < layout->columns.size(); ++i) {
      if (layout->columns[i].name == name) return slot[i];
    }
    return -1;
  }
  // The text of `name` in row `r` ("" for NULL).
  std::string text(std::size_t r, std::string_view name) const {
    const int c = column(name);
    return c < 0 || !rows[r][c] ? std::string() : *rows[r][c];
  }
  // Row `r`'s key for a message ("" when the keys were not kept).
  const std::string& ref(std::size_t r) const {
    static const std::string none;
    return r < refs.size() ? refs[r] : none;
  }
};

using Snapshot = std::map<std::string, TableRows>;

// The columns the warnings look at, table by table, but for the loans and
// the balances, which a count streams: it reads no more than these.
struct TableColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<TableColumns>& warning_columns() {
  static const std::vector<TableColumns> columns = {
      {"CMP", {"CODIGO", "CPT_CAPITAL", "CPT_INTERES", "AJUSTE_SALDO"}},
      {"SETTINGS", {"NAME", "VALUE"}},
      {"CONCEPT_SETTINGS", {"CONCEPTO", "NAME", "VALUE"}},
      {"EMPLEADOS", {"CODIGO", "TNM"}},
      {"TNM", {"CODIGO", "DIAS_PERIODO"}},
      {"CPR", {"TNM"}},
  };
  return columns;
}

std::optional<std::string> as_text(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return std::nullopt;
    case ValueType::kInteger: return decimal_text(v.integer);
    case ValueType::kReal: return decimal_text(v.real);
    case ValueType::kText: return std::string(v.text);
  }
  return std::nullopt;
}

// Reads the tables; with `problems`, checks each value on the way. With
// `only`, reads just those tables and columns, and keeps no row keys.
Snapshot read_tables(Database& db, std::vector<std::string>* problems,
                     const std::vector<TableColumns>* only = nullptr) {
  Snapshot snapshot;
  for (const TableLayout& layout : payroll_tables()) {
    TableRows& t = snapshot[layout.name];
    t.layout = &layout;
    t.slot.assign(layout.columns.size(), -1);
    const TableColumns* wanted = nullptr;
    if (only) {
      for (const auto& w : *only) {
        if (w.table == layout.name) wanted = &w;
      }
      if (!wanted) continue;
    }
    if (!db.table_exists(layout.name)) {
      // Employees are optional (without the table every loan is on the
      // payroll), and so is what only some commands read.
      if (problems && !layout.optional) {
        problems->push_back(std::string("the database has no table ") + layout.name);
      }
      continue;
    }
    t.present = true;
    const auto have = db.table_columns(layout.name);
    std::string select;
    std::vector<const ColumnLayout*> read;
    for (const auto& c : layout.columns) {
      if (wanted && std::find(wanted->columns.begin(), wanted->columns.end(), c.name) ==
                        wanted->columns.end()) {
        continue;
      }
      if (std::find(have.begin(), have.end(), c.name) == have.end()) {
        if (problems) problems->push_back("table " + std::string(layout.name) + " has no column " + c.name);
        continue;
      }
      select += (select.empty() ? "" : ", ") + std::string(c.name);
      t.slot[static_cast<std::size_t>(&c - layout.columns.data())] = static_cast<int>(read.size());
      read.push_back(&c);
    }
    if (read.empty()) continue;
    auto rows = db.query("SELECT " + select + " FROM " + layout.name);
    long number = 0;
    while (rows->next()) {
      ++number;
      std::vector<std::optional<std::string>> row(read.size());
      for (std::size_t i = 0; i < read.size(); ++i) row[i] = as_text(rows->value(static_cast<int>(i)));
      if (!only) {
        std::string key;
        for (const char* k : layout.key) {
          const int at = t.column(k);
          const auto& value = at < 0 ? std::nullopt : row[static_cast<std::size_t>(at)];
          key += (key.empty() ? "" : " ") + std::string(k) + "=" + (value ? shown(*value) : "NULL");
        }
        if (key.empty()) key = "number " + std::to_string(number);
        if (problems) {
          const RowRef ref{layout.name, key};
          for (std::size_t i = 0; i < read.size(); ++i) {
            if (auto p = value_problem(*read[i], rows->value(static_cast<int>(i)), ref)) {
              problems->push_back(*p);
            }
          }
          const auto value_of = [&](std::string_view column) {
            for (std::size_t i = 0; i < read.size(); ++i) {
              if (read[i]->name == column) return rows->value(static_cast<int>(i));
            }
            return Value{};
          };
          if (auto p = row_problem(layout.name, value_of)) {
            problems->push_back(std::string(layout.name) + " row " + key + ", field " + p->field + ": " + p->why);
          }
        }
        t.refs.push_back(std::move(key));
      }
      t.rows.push_back(std::move(row));
    }
  }
  return snapshot;
}

// A parameter set whose posting concept is blank in its first four
// characters would post rows under no concept: the run refuses it.
void check_posting_concepts(const Snapshot& s, std::vector<std::string>& problems) {
  const TableRows& sets = s.at("CMP");
  for (std::size_t r = 0; r < sets.rows.size(); ++r) {
    for (const char* field : kPostingConcepts) {
      if (auto p = blank_posting_code("CMP", sets.refs[r], field, sets.text(r, field))) {
        problems.push_back(*p);
      }
    }
  }
}

// The BALANCES rows as the loan warnings look them up: the loan and the
// concept without its trailing blanks (NULL reads empty), with the
// balance's text, kept in one buffer in the order they were added.
//
// Loans looked up in the byte order of their numbers, against keys added
// in that order (a part read through both tables' keys, whose order is
// bytes where the database compares texts so), are found by walking the
// keys alongside them. Otherwise, from the first key or loan out of that
// order on, through an open-addressing table of the keys' places, made
// then. Either way a key costs no node or string of its own.
class BalanceKeys {
 public:
  // Adds the key of the balance of `loan` for `concept_code` (its trailing
  // blanks dropped here), with the balance's text `saldo` (empty: NULL).
  void add(std::string_view loan, std::string_view concept_code, std::string_view saldo) {
    concept_code = trim_right(concept_code);
    const std::size_t at = bytes_.size();
    const uint32_t sizes[3] = {static_cast<uint32_t>(loan.size()),
                               static_cast<uint32_t>(concept_code.size()),
                               static_cast<uint32_t>(saldo.size())};
    bytes_.resize(at + sizeof sizes + loan.size() + concept_code.size() + saldo.size());
    char* to = bytes_.data() + at;
    std::memcpy(to, sizes, sizeof sizes);
    std::memcpy(to + sizeof sizes, loan.data(), loan.size());
    std::memcpy(to + sizeof sizes + loan.size(), concept_code.data(), concept_code.size());
    std::memcpy(to + sizeof sizes + loan.size() + concept_code.size(), saldo.data(), saldo.size());
    if (!keys_.empty() && loan < key(keys_.back()).loan) in_order_ = false;
    keys_.push_back(at);
    if (!slots_.empty()) place(keys_.size() - 1);
  }
  // The text of the balance of `loan` for `concept_code` (without trailing
  // blanks; empty for NULL), when one was added.
  std::optional<std::string_view> find(std::string_view loan, std::string_view concept_code) {
    if (in_order_) {
      // Past the keys of loans before it. Every key passed over so far is of
      // a loan before one looked up earlier: when none is passed over now,
      // the last of them must be before this loan for its keys to be ahead.
      const std::size_t from = next_;
      int order = -1;
      while (next_ < keys_.size() && (order = key(keys_[next_]).loan.compare(loan)) < 0) ++next_;
      if (next_ > from || from == 0 || key(keys_[from - 1]).loan < loan) {
        // Along the loan's own keys.
        for (std::size_t i = next_; order == 0 && i < keys_.size(); ++i) {
          const Key k = key(keys_[i]);
          if (k.loan != loan) break;
          if (k.concept_code == concept_code) return k.saldo;
        }
        return std::nullopt;
      }
    }
    in_order_ = false;
    if (slots_.empty()) {
      slots_.assign(std::max<std::size_t>(16, std::bit_ceil(2 * keys_.size())), Slot{});
      for (std::size_t i = 0; i < keys_.size(); ++i) place(i);
    }
    const uint64_t h = hash(loan, concept_code);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == 0) return std::nullopt;
      if (slot.hash == h) {
        const Key k = key(keys_[slot.key - 1]);
        if (k.loan == loan && k.concept_code == concept_code) return k.saldo;
      }
    }
  }

 private:
  struct Key {
    std::string_view loan, concept_code, saldo;
  };
  struct Slot {
    std::size_t key = 0;  // the key's number in keys_, plus one; 0 for none
    uint64_t hash = 0;
  };

  Key key(std::size_t at) const {
    uint32_t sizes[3];
    std::memcpy(sizes, bytes_.data() + at, sizeof sizes);
    const char* text = bytes_.data() + at + sizeof sizes;
    return {{text, sizes[0]}, {text + sizes[0], sizes[1]}, {text + sizes[0] + sizes[1], sizes[2]}};
  }
  // A hash of the two texts, eight bytes at a time.
  static uint64_t hash(std::string_view loan, std::string_view concept_code) {
    uint64_t h = (loan.size() << 32 | concept_code.size()) * 0x9E3779B97F4A7C15ull;
    for (const std::string_view text : {loan, concept_code}) {
      for (std::size_t i = 0; i < text.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, std::min<std::size_t>(8, text.size() - i));
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
      }
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
  }
  // Places key number `n` in the table, doubling it first when more than
  // half full; a key already there is left as it is.
  void place(std::size_t n) {
    if (2 * (n + 1) > slots_.size()) {
      slots_.assign(2 * slots_.size(), Slot{});
      for (std::size_t i = 0; i < n; ++i) place(i);
    }
    const Key k = key(keys_[n]);
    const uint64_t h = hash(k.loan, k.concept_code);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i].key != 0; i = (i + 1) & mask) {
      const Key other = key(keys_[slots_[i].key - 1]);
      if (slots_[i].hash == h && other.loan == k.loan && other.concept_code == k.concept_code) return;
    }
    slots_[i] = Slot{n + 1, h};
  }

  std::string bytes_;               // each key: the three sizes (4 bytes each), then the texts
  std::vector<std::size_t> keys_;   // where each key begins in bytes_, in the order added
  std::vector<Slot> slots_;         // once made: a power of two, at most half full
  bool in_order_ = true;            // keys and loans looked up so far in byte order
  std::size_t next_ = 0;            // the first key not of a loan before those looked up
};

// The fields of one loan row that the loan warnings look at.
struct LoanFields {
  std::string_view n_prestamo, cmp, tp_interes;
  bool has_f_ult_int = false, has_f_prestamo = false;
  std::string_view empleado, amortizacion;
};

// The loan rules' view of the small tables: each parameter set's capital
// concept and whether it has interest, and the interest method. Made once,
// then only read: shared by every part of a count.
class LoanRules {
 public:
  explicit LoanRules(const Snapshot& s) {
    const TableRows& sets = s.at("CMP");
    // The interest method: elapsed days unless "MSP:TpCalcInt" reads "N"
    // (its default).
    const TableRows& settings = s.at("SETTINGS");
    std::map<std::string, std::string> named;
    for (std::size_t r = 0; r < settings.rows.size(); ++r) {
      named[settings.text(r, "NAME")] = settings.text(r, "VALUE");
      if (settings.text(r, "NAME") == "MSP:TpCalcInt") {
        tp_calc_int_ = settings.text(r, "VALUE");
        elapsed_days_ = !equals_upper_trimmed(settings.text(r, "VALUE").substr(0, 4), "N");
      }
    }
    // A bad setting is a problem of its own; the warnings that need it
    // are left out.
    try {
      money_ = money_from_settings(named);
      residue_ = residue_limit_from_settings(named);
    } catch (const DataError&) {
      money_.reset();
    }
    // Payment control, by concept: "Msp:CtlPag" or "Msp:VerificaPag" S.
    std::set<std::string, std::less<>> controlled;
    const TableRows& by_concept = s.at("CONCEPT_SETTINGS");
    for (std::size_t r = 0; r < by_concept.rows.size(); ++r) {
      const std::string name = by_concept.text(r, "NAME");
      if ((name == "Msp:CtlPag" || name == "Msp:VerificaPag") &&
          equals_upper_trimmed(by_concept.text(r, "VALUE").substr(0, 4), "S")) {
        controlled.insert(std::string(trim_right(by_concept.text(r, "CONCEPTO"))));
      }
    }
    for (std::size_t r = 0; r < sets.rows.size(); ++r) {
      Set set{std::string(trim_right(sets.text(r, "CPT_CAPITAL"))),
              !is_blank(sets.text(r, "CPT_INTERES")), sets.text(r, "CPT_INTERES"),
              std::strtod(sets.text(r, "AJUSTE_SALDO").c_str(), nullptr), false};
      set.payment_control = controlled.count(set.capital) > 0;
      sets_.emplace(sets.text(r, "CODIGO"), std::move(set));
    }
    // The days of a period of each payroll type that has periods, and the
    // payroll type of each employee.
    std::set<std::string> with_periods;
    const TableRows& periods = s.at("CPR");
    for (std::size_t r = 0; r < periods.rows.size(); ++r) with_periods.insert(periods.text(r, "TNM"));
    const TableRows& types = s.at("TNM");
    for (std::size_t r = 0; r < types.rows.size(); ++r) {
      if (!with_periods.count(types.text(r, "CODIGO"))) continue;
      period_days_.emplace(types.text(r, "CODIGO"),
                           std::strtod(types.text(r, "DIAS_PERIODO").c_str(), nullptr));
    }
    const TableRows& employees = s.at("EMPLEADOS");
    for (std::size_t r = 0; r < employees.rows.size(); ++r) {
      paid_by_.emplace(std::string(trim_right(employees.text(r, "CODIGO"))),
                       employees.text(r, "TNM"));
    }
  }

  struct Set {
    std::string capital;  // CPT_CAPITAL without trailing blanks
    bool has_interest;    // CPT_INTERES is not blank
    std::string cpt_interes;
    double ajuste_saldo;
    bool payment_control;  // on for the capital concept
  };
  // The parameter set `code`, or null.
  const std::pair<const std::string, Set>* set(std::string_view code) const {
    const auto found = sets_.find(code);
    return found == sets_.end() ? nullptr : &*found;
  }
  bool elapsed_days() const { return elapsed_days_; }
  const std::optional<std::string>& tp_calc_int() const { return tp_calc_int_; }
  // The payroll items' money and the residue limit; none when a setting is bad.
  const std::optional<Money>& money() const { return money_; }
  const ResidueLimit& residue() const { return residue_; }
  // The shortest period of the payroll types that run `empleado`'s loans
  // (the employee's, or every type with periods while no employee is
  // listed), with its code; none when no such type has periods.
  std::optional<std::pair<std::string, double>> payroll_of(std::string_view empleado) const {
    if (paid_by_.empty()) {
      std::optional<std::pair<std::string, double>> shortest;
      for (const auto& [code, days] : period_days_) {
        if (!shortest || days < shortest->second) shortest = {code, days};
      }
      return shortest;
    }
    const auto who = paid_by_.find(trim_right(empleado));
    if (who == paid_by_.end()) return std::nullopt;
    const auto type = period_days_.find(who->second);
    if (type == period_days_.end()) return std::nullopt;
    return *type;
  }

 private:
  std::map<std::string, Set, std::less<>> sets_;
  bool elapsed_days_ = false;
  std::optional<std::string> tp_calc_int_;  // "MSP:TpCalcInt"; none: missing
  std::optional<Money> money_ = Money{};
  ResidueLimit residue_;
  std::map<std::string, double, std::less<>> period_days_;  // TNM.CODIGO -> DIAS_PERIODO
  std::map<std::string, std::string, std::less<>> paid_by_;  // EMPLEADOS.CODIGO -> TNM
};

// The warnings about loans, applied one loan at a time against `rules` and
// the balances' keys of the loans they are applied to, so that a count can
// stream the loans rather than hold them. One object is used from one
// thread; `rules` and `balances` must outlive it, and `balances` get no
// keys once loans are looked up.
class LoanWarnings {
 public:
  LoanWarnings(const LoanRules& rules, BalanceKeys& balances)
      : rules_(rules), balances_(balances) {}

  // Returns how many warnings `loan` has and, with `out`, appends them,
  // naming the loan's row as `ref`.
  int add(const LoanFields& loan, const std::string& ref, std::vector<std::string>* out) {
    // Loans next to each other mostly share their parameter set.
    const auto* set = last_set_ && loan.cmp == last_set_->first ? last_set_ : rules_.set(loan.cmp);
    if (!set) return 0;
    last_set_ = set;
    int count = 0;
    const auto saldo = balances_.find(loan.n_prestamo, set->second.capital);
    if (!saldo) {
      ++count;
      if (out) {
        out->push_back("MSP row " + ref + ": no BALANCES row for the capital concept " +
                       shown(set->second.capital) + " of parameter set " + shown(set->first) +
                       " (the loan deducts nothing)");
      }
    } else {
      count += balance_warnings(loan, *set, *saldo, ref, out);
    }
    count += installment_warning(loan, set->second, ref, out);
    if (rules_.elapsed_days() && set->second.has_interest && !loan.has_f_ult_int &&
        !loan.has_f_prestamo && is_elapsed_days_mode(loan.tp_interes)) {
      ++count;
      if (out) {
        out->push_back("MSP row " + ref +
                       ": elapsed-days interest, but neither F_ULT_INT nor F_PRESTAMO is set");
      }
    }
    return count;
  }

 private:
  // Warns of a capital balance `saldo` off the decimals of a payroll item,
  // and of one that no run can deduct. Returns how many.
  int balance_warnings(const LoanFields& loan,
                       const std::pair<const std::string, LoanRules::Set>& set,
                       std::string_view saldo, const std::string& ref,
                       std::vector<std::string>* out) const {
    const auto& money = rules_.money();
    if (!money || saldo.empty()) return 0;
    const auto balance = Decimal::parse(saldo);
    if (!balance) return 0;  // not a number: a problem of its own
    int count = 0;
    auto where = [&] {
      return "MSP row " + ref + ": its capital balance (BALANCES, concept " +
             shown(set.second.capital) + ") " + std::string(saldo);
    };
    if (!money->real() && balance->decimals() > money->decimals) {
      ++count;
      if (out) {
        out->push_back(where() + " has more decimals than the " +
                       std::to_string(money->decimals) + " of \"" + kDecimalsSetting +
                       "\" (left by an older close or an edit; nothing rewrites it)");
      }
    }
    const ResidueTerms terms{
        period_method_of(set.second.cpt_interes, std::string(loan.tp_interes), rules_.tp_calc_int()),
        set.second.ajuste_saldo};
    if (run_never_deducts(*balance, terms, *money)) {
      ++count;
      if (out) {
        out->push_back(where() + " is a residue that no run can deduct (" +
                       (terms.period_method ? "the period interest method rounds it to no whole unit"
                                            : "its item rounds to nothing") +
                       (rules_.residue().covers(*balance)
                            ? "); the close of a period in which it is due writes it off"
                            : "); it is above \"" + std::string(kResidueSetting) +
                                  "\", so no close writes it off"));
      }
    }
    return count;
  }

  // Warns of an installment longer than the period of the payroll that
  // deducts it while payment control is off: the payroll then deducts it
  // every period. Returns how many (0 or 1).
  int installment_warning(const LoanFields& loan, const LoanRules::Set& set,
                          const std::string& ref, std::vector<std::string>* out) const {
    if (set.payment_control || loan.amortizacion.empty()) return 0;
    const double days = std::strtod(std::string(loan.amortizacion).c_str(), nullptr);
    const auto payroll = rules_.payroll_of(loan.empleado);
    if (!payroll || !(days > payroll->second)) return 0;
    if (out) {
      out->push_back("MSP row " + ref + ": an installment every " + std::string(loan.amortizacion) +
                     " days (AMORTIZACION), longer than the " + decimal_text(payroll->second) +
                     " days of a period of payroll " + shown(payroll->first) +
                     ", but payment control (CONCEPT_SETTINGS \"Msp:CtlPag\") is off for "
                     "concept " + shown(set.capital) + ": every period deducts it");
    }
    return 1;
  }

  const LoanRules& rules_;
  // True for the interest modes the elapsed-days rule is about.
  static bool is_elapsed_days_mode(std::string_view mode) {
    mode = trim_right(mode);
    return mode == "A" || mode == "V";
  }

  BalanceKeys& balances_;
  const std::pair<const std::string, LoanRules::Set>* last_set_ = nullptr;  // the last loan's
};

// Employees whose payroll type has no period are on no payroll.
void add_employee_warnings(const Snapshot& s, std::vector<std::string>& out) {
  const TableRows& employees = s.at("EMPLEADOS");
  const TableRows& periods = s.at("CPR");
  std::set<std::string> types_with_periods;
  for (std::size_t r = 0; r < periods.rows.size(); ++r) types_with_periods.insert(periods.text(r, "TNM"));
  for (std::size_t r = 0; r < employees.rows.size(); ++r) {
    const std::string type = employees.text(r, "TNM");
    if (!types_with_periods.count(type)) {
      out.push_back("EMPLEADOS row " + employees.ref(r) + ": the payroll type " + shown(type) +
                    " has no period in CPR; the employee is on no payroll");
    }
  }
}

std::vector<std::string> warnings_of(const Snapshot& s) {
  std::vector<std::string> warnings;
  BalanceKeys balances;
  const TableRows& b = s.at("BALANCES");
  for (std::size_t r = 0; r < b.rows.size(); ++r) {
    balances.add(b.text(r, "N_PRESTAMO"), b.text(r, "CONCEPTO"), b.text(r, "SALDO"));
  }
  const LoanRules rules(s);
  LoanWarnings loan_warnings(rules, balances);
  const TableRows& loans = s.at("MSP");
  for (std::size_t r = 0; r < loans.rows.size(); ++r) {
    const std::string n_prestamo = loans.text(r, "N_PRESTAMO"), cmp = loans.text(r, "CMP"),
                      mode = loans.text(r, "TP_INTERES"), empleado = loans.text(r, "EMPLEADO"),
                      amortizacion = loans.text(r, "AMORTIZACION");
    const LoanFields loan{n_prestamo, cmp, mode, !loans.text(r, "F_ULT_INT").empty(),
                          !loans.text(r, "F_PRESTAMO").empty(), empleado, amortizacion};
    loan_warnings.add(loan, loans.ref(r), &warnings);
  }
  add_employee_warnings(s, warnings);
  return warnings;
}

}  // namespace

CheckReport check_database(Database& db, const std::optional<std::string>& period) {
  CheckReport report;
  const Snapshot s = read_tables(db, &report.problems);
  const auto add = [&](std::string p) { report.problems.push_back(std::move(p)); };
  unique_key_problems(db, SIZE_MAX, {}, add);
  reference_problems(db, SIZE_MAX, {}, add);
  check_posting_concepts(s, report.problems);
  if (period) {
    const TableRows& periods = s.at("CPR");
    bool found = false;
    for (std::size_t r = 0; r < periods.rows.size(); ++r) found |= periods.text(r, "CODIGO") == *period;
    if (!found) {
      report.problems.push_back("the period " + shown(*period) + " is not in table CPR (no row CODIGO=" +
                                shown(*period) + ")");
    }
  }
  report.warnings = warnings_of(s);
  return report;
}

std::vector<std::string> payroll_warnings(Database& db) { return warnings_of(read_tables(db, nullptr)); }

namespace {

// A row's value as a view of its text where it is a text, otherwise of its
// text form kept in `buffer`.
std::string_view view_of(const Value& v, std::string& buffer) {
  if (v.type == ValueType::kText) return v.text;
  buffer = as_text(v).value_or("");
  return buffer;
}

// The condition on N_PRESTAMO of part `part` of `bound_count` bounds: from
// bound part-1 (NULL sorts first on some backends and last on others, so
// part 0 has it), below bound `part`, numbered from parameter $1.
std::string part_condition(std::size_t part, std::size_t bound_count) {
  const bool from = part > 0, below = part < bound_count;
  if (!from && !below) return "";
  std::string where = " WHERE ";
  if (from) where += "N_PRESTAMO >= $1";
  if (below) {
    where += from ? " AND N_PRESTAMO < $2" : "(N_PRESTAMO IS NULL OR N_PRESTAMO < $1)";
  }
  return where;
}

// The loans' columns a count reads (loan_fields()).
std::span<const std::string_view> counted_loan_columns() {
  static constexpr std::string_view columns[] = {"N_PRESTAMO", "CMP",        "TP_INTERES",
                                                 "F_ULT_INT",  "F_PRESTAMO", "EMPLEADO",
                                                 "AMORTIZACION"};
  return columns;
}

// The fields of a loan read as counted_loan_columns() (non-text values' text forms
// kept in `buffers`).
LoanFields loan_fields(std::span<const Value> row, std::string (&buffers)[5]) {
  // A value other than NULL or an empty text reads as a non-empty text.
  auto has = [](const Value& v) {
    return v.type != ValueType::kNull && !(v.type == ValueType::kText && v.text.empty());
  };
  LoanFields loan;
  loan.n_prestamo = view_of(row[0], buffers[0]);
  loan.cmp = view_of(row[1], buffers[1]);
  loan.tp_interes = view_of(row[2], buffers[2]);
  loan.has_f_ult_int = has(row[3]);
  loan.has_f_prestamo = has(row[4]);
  loan.empleado = view_of(row[5], buffers[3]);
  loan.amortizacion = view_of(row[6], buffers[4]);
  return loan;
}

// Runs "SELECT <columns> <from>" (`from`: its FROM clause and what follows)
// with `params` and calls `row` with each row's values, one a column, which
// last only during the call. Throws DatabaseError, and what `row` throws.
void each_row(Database& db, std::span<const std::string_view> columns, std::string_view from,
              const std::vector<Param>& params,
              const std::function<void(std::span<const Value>)>& row) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += ' ';
  sql += from;
  auto rows = db.query(sql, params);
  std::vector<Value> values(columns.size());
  while (rows->next()) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = rows->value(static_cast<int>(i));
    row(values);
  }
}

}  // namespace

struct WarningCount::Tables {
  explicit Tables(Snapshot s) : snapshot(std::move(s)), rules(snapshot) {}
  Snapshot snapshot;
  LoanRules rules;
};

WarningCount::WarningCount(Database& db, std::size_t part_loans) {
  tables_ = std::make_unique<Tables>(read_tables(db, nullptr, &warning_columns()));
  std::vector<std::string> warnings;
  add_employee_warnings(tables_->snapshot, warnings);
  other_warnings_ = static_cast<long>(warnings.size());
  // Parts cost an indexed range read each: without the loans' and the
  // balances' keys, the count reads both tables once, whole.
  if (!db.has_unique_key("MSP", {"N_PRESTAMO"}) ||
      !db.has_unique_key("BALANCES", {"N_PRESTAMO", "CONCEPTO"})) {
    return;
  }
  // Every part_loans-th loan number in the key's own order: each found
  // from the last by stepping over part_loans - 1 keys inside the
  // database, which reads them without handing each one back. A bound is
  // the value as read, so that it compares as the column's values do; a
  // text that is not found again as a loan number (the bytes of a BLOB,
  // which sorts after every text) ends the bounds, the rest being the last
  // part, as does a NULL.
  for (;;) {
    auto rows = bounds_.empty()
                    ? db.query("SELECT N_PRESTAMO FROM MSP ORDER BY N_PRESTAMO LIMIT 1 OFFSET $1",
                               {Param::integer(static_cast<int64_t>(part_loans))})
                    : db.query("SELECT N_PRESTAMO FROM MSP WHERE N_PRESTAMO > $1 "
                               "ORDER BY N_PRESTAMO LIMIT 1 OFFSET $2",
                               {bounds_.back(), Param::integer(static_cast<int64_t>(part_loans) - 1)});
    if (!rows->next()) break;
    const Value key = rows->value(0);
    if (key.type == ValueType::kNull) break;
    const Param bound = key.type == ValueType::kInteger ? Param::integer(key.integer)
                        : key.type == ValueType::kReal  ? Param(key.real)
                                                        : Param(std::string(key.text));
    rows.reset();
    if (key.type == ValueType::kText &&
        !db.query("SELECT 1 FROM MSP WHERE N_PRESTAMO = $1", {bound})->next()) {
      break;
    }
    bounds_.push_back(bound);
  }
}

WarningCount::~WarningCount() = default;

long WarningCount::count_part(Database& db, std::size_t part) const {
  std::vector<Param> params;
  if (part > 0) params.push_back(bounds_[part - 1]);
  if (part < bounds_.size()) params.push_back(bounds_[part]);
  const std::string where = part_condition(part, bounds_.size());
  // Both tables' rows are handed over one at a time, as views of their
  // texts where they are texts.
  BalanceKeys balances;
  std::string buffers[5];
  static constexpr std::string_view balance_columns[] = {"N_PRESTAMO", "CONCEPTO", "SALDO"};
  each_row(db, balance_columns, "FROM BALANCES" + where, params, [&](std::span<const Value> row) {
    balances.add(view_of(row[0], buffers[0]), view_of(row[1], buffers[1]),
                 view_of(row[2], buffers[2]));
  });
  const LoanRules& rules = tables_->rules;
  LoanWarnings warnings(rules, balances);
  static const std::string no_ref;
  long count = 0;
  each_row(db, counted_loan_columns(), "FROM MSP" + where, params, [&](std::span<const Value> row) {
    count += warnings.add(loan_fields(row, buffers), no_ref, nullptr);
  });
  return count;
}

long count_payroll_warnings(Database& db) {
  const WarningCount count(db);
  long total = count.other_warnings();
  for (std::size_t part = 0; part < count.parts(); ++part) total += count.count_part(db, part);
  return total;
}

}  // namespace tervok::runner

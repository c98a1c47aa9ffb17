#include "runner/book/saved_batches.h"

#include <algorithm>
#include <variant>

#include "runner/book/run_facts.h"
#include "runner/explain/explain.h"

namespace tervok::runner {

namespace {

// Returns the statement that reads the saved rows of `source` for the
// period ($1) of the loans from $2 to $3 in N_PRESTAMO order, each with its
// loan's book (and its rows' addresses, those of `addresses`).
std::string saved_range_statement(SavedIn source, const BookAddresses& addresses) {
  const bool rows = source == SavedIn::kRows;
  return std::string("SELECT S.N_PRESTAMO, ") + (rows ? "S.IMPORTE" : "NULL") +
         ", S.EXPLICACION, M.N_PRESTAMO, M.F_ULT_DSCTO, M.F_ULT_INT, M.PER_I, "
         "COALESCE(RTRIM(C.CPT_CAPITAL, ' '), ''), B.N_PRESTAMO, B.SALDO, " +
         (addresses.msp ? "M." + *addresses.msp : std::string("NULL")) + ", " +
         (addresses.balances ? "B." + *addresses.balances : std::string("NULL")) +
         (rows ? ", S.CONCEPTO" : ", NULL") + " FROM " +
         (rows ? "TAB_N" : "SAVED_EXPLANATIONS") +
         " S LEFT JOIN MSP M ON M.N_PRESTAMO = S.N_PRESTAMO LEFT JOIN CMP C ON C.CODIGO = M.CMP "
         "LEFT JOIN BALANCES B ON B.N_PRESTAMO = M.N_PRESTAMO AND B.CONCEPTO = "
         "COALESCE(RTRIM(C.CPT_CAPITAL, ' '), '') WHERE S.PERIODO = $1 AND S.N_PRESTAMO >= $2 "
         "AND S.N_PRESTAMO <= $3 ORDER BY S.N_PRESTAMO" +
         (rows ? ", S.SECUENCIA" : "");
}

// Reads the keys of `period`'s saved rows in `source` and cuts them into
// ranges of whole loans of at most `batch_rows` rows each (a loan with more
// alone), appended to `ranges` in N_PRESTAMO order.
void cut_ranges(Database& db, SavedIn source, const std::string& period, int batch_rows,
                std::vector<SavedRange>* ranges) {
  auto rows = db.query(std::string("SELECT N_PRESTAMO FROM ") +
                           (source == SavedIn::kRows ? "TAB_N" : "SAVED_EXPLANATIONS") +
                           " WHERE PERIODO = $1 ORDER BY N_PRESTAMO",
                       {period});
  std::string first, last, loan;
  long range_rows = 0, loan_rows = 0;
  auto end_loan = [&] {
    if (loan_rows == 0) return;
    if (range_rows > 0 && range_rows + loan_rows > batch_rows) {
      ranges->push_back({source, first, last});
      range_rows = 0;
    }
    if (range_rows == 0) first = loan;
    last = loan;
    range_rows += loan_rows;
  };
  while (rows->next()) {
    const Value key = rows->value(0);
    const bool same = loan_rows > 0 && (key.type == ValueType::kText
                                            ? key.text == loan
                                            : logged(key).value_or("") == loan);
    if (!same) {
      end_loan();
      if (key.type == ValueType::kText) {
        loan.assign(key.text);
      } else {
        loan = logged(key).value_or("");
      }
      loan_rows = 0;
    }
    ++loan_rows;
  }
  end_loan();
  if (range_rows > 0) ranges->push_back({source, first, last});
}

// Reads the saved loans of `source` for `period` from `first` to `last`, in
// N_PRESTAMO order, each with all its rows and its book, into `loans`, and
// each loan's explanation (the first of its rows that has one) into
// `explanations`.
void read_loans(Database& db, SavedIn source, const std::string& period, const std::string& first,
                const std::string& last, const BookAddresses& addresses,
                std::vector<SavedLoan>* loans, std::vector<Logged>* explanations) {
  auto rows = db.query(saved_range_statement(source, addresses), {period, first, last});
  while (rows->next()) {
    const Value key = rows->value(0);
    if (loans->empty() || key.type != ValueType::kText || loans->back().n_prestamo != key.text) {
      SavedLoan& loan = loans->emplace_back();
      explanations->emplace_back();
      loan.n_prestamo = logged(key).value_or("");
      StoredBook& book = loan.book;
      book.in_msp = rows->value(3).type != ValueType::kNull;
      book.f_ult_dscto = logged(rows->value(4));
      book.f_ult_int = logged(rows->value(5));
      book.per_i = logged(rows->value(6));
      book.capital_concept = logged(rows->value(7)).value_or("");
      book.has_balance = rows->value(8).type != ValueType::kNull;
      book.saldo = logged(rows->value(9));
      for (auto [column, address] : {std::pair{10, &book.msp_address},
                                     std::pair{11, &book.balance_address}}) {
        const Value v = rows->value(column);
        if (v.type == ValueType::kInteger) *address = v.integer;
      }
    }
    if (source == SavedIn::kRows) {
      loans->back().importes.push_back(number_or_zero(rows->value(1)));
      loans->back().conceptos.push_back(logged(rows->value(12)).value_or(""));
    }
    if (!explanations->back()) explanations->back() = logged(rows->value(2));
  }
}

// Reads the explanation of `loan` and checks it (`check`, when given),
// setting its facts and its close of the period ending on `period_end`, or
// its refusal.
void decode_loan(SavedLoan& loan, const Logged& stored, const std::string& period,
                 int32_t period_end, const CloseTerms& terms, const SavedLoanCheck& check) {
  const std::string where = "loan " + loan.n_prestamo + " of period " + period + ": ";
  if (!stored) {
    loan.refusal = where + "its saved rows in table TAB_N carry no explanation "
                   "(field EXPLICACION); run --save the period again";
    return;
  }
  ExplanationRead read = read_saved_explanation(*stored);
  if (const auto* unreadable = std::get_if<Unreadable>(&read)) {
    loan.refusal = where + "table TAB_N, field EXPLICACION: " + unreadable->why;
    return;
  }
  auto& [explanation, digest] = std::get<SavedExplanation>(read);
  // The close applies only the rows the saved run posted: a row changed or
  // added by hand since is refused, named.
  if (const auto mismatch =
          saved_rows_mismatch(explanation, loan.importes, loan.conceptos, period, loan.n_prestamo)) {
    loan.refusal = where + *mismatch + "; run --save the period again";
    return;
  }
  if (check) {
    loan.refusal = check(period, loan.n_prestamo, digest);
    if (loan.refusal) return;
  }
  if (const auto missing = run_facts_from_explanation(explanation, loan.importes, &loan.facts)) {
    loan.refusal = where + "table TAB_N, field EXPLICACION: " + *missing;
    return;
  }
  loan.refusal =
      work_out_close(loan.n_prestamo, period, period_end, loan.book, loan.facts, terms, &loan.close);
}

// Decodes every loan of `loans` on up to `threads` threads.
void decode_batch(std::vector<SavedLoan>& loans, const std::vector<Logged>& explanations,
                  const std::string& period, int32_t period_end, const CloseTerms& terms,
                  const SavedLoanCheck& check, int threads) {
  // A thread is worth starting for a few hundred loans, not fewer.
  const std::size_t count = std::clamp<std::size_t>(loans.size() / 256, 1,
                                                    static_cast<std::size_t>(std::max(threads, 1)));
  auto share = [&](std::size_t first) {
    for (std::size_t i = first; i < loans.size(); i += count) {
      decode_loan(loans[i], explanations[i], period, period_end, terms, check);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < count; ++t) pool.emplace_back(share, t);
  share(0);
  for (std::thread& thread : pool) thread.join();
}

}  // namespace

std::vector<SavedRange> cut_saved_ranges(Database& db, const std::vector<SavedIn>& sources,
                                         const std::string& period, int batch_rows) {
  std::vector<SavedRange> ranges;
  for (SavedIn source : sources) cut_ranges(db, source, period, std::max(batch_rows, 4), &ranges);
  return ranges;
}

SavedBatches::SavedBatches(Database& db, std::vector<std::unique_ptr<Database>> readers,
                           const std::string& period, int32_t period_end,
                           const CloseTerms& terms, BookAddresses addresses,
                           std::vector<SavedRange> ranges, const BookOptions& options)
    : db_(db),
      readers_(std::move(readers)),
      period_(period),
      period_end_(period_end),
      terms_(terms),
      addresses_(std::move(addresses)),
      options_(options),
      ranges_(std::move(ranges)) {
  if (readers_.empty()) return;
  slots_.resize(ranges_.size());
  for (const auto& reader : readers_) {
    threads_.emplace_back([this, &reader] { read_ahead(*reader); });
  }
}

SavedBatches::~SavedBatches() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::vector<SavedLoan> SavedBatches::read_range(Database& from, const Range& range,
                                                int threads) const {
  std::vector<SavedLoan> loans;
  std::vector<Logged> explanations;
  read_loans(from, range.source, period_, range.first, range.last, addresses_, &loans,
             &explanations);
  decode_batch(loans, explanations, period_, period_end_, terms_, options_.saved_loan_check,
               threads);
  return loans;
}

void SavedBatches::read_ahead(Database& reader) {
  // One snapshot for every range, where the backend keeps one.
  std::unique_ptr<WorkerReads> reads;
  std::exception_ptr broken;
  try {
    reads = std::make_unique<WorkerReads>(reader);
  } catch (...) {
    broken = std::current_exception();
  }
  // A few ranges ahead on each thread keep the applying thread fed, and
  // bound what a close holds.
  const std::size_t ahead = readers_.size() + 2;
  for (;;) {
    std::size_t i = 0;
    std::vector<std::vector<SavedLoan>> spent;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        return stop_ || next_to_read_ >= ranges_.size() || next_to_read_ < taken_ + ahead;
      });
      spent.swap(spent_);
      if (stop_ || next_to_read_ >= ranges_.size()) return;
      i = next_to_read_++;
    }
    // Freed here, outside the lock, before the next range is read.
    spent.clear();
    Slot slot;
    slot.ready = true;
    slot.failure = broken;
    if (!broken) {
      try {
        slot.loans = read_range(reader, ranges_[i], 1);
      } catch (...) {
        slot.failure = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[i] = std::move(slot);
    }
    changed_.notify_all();
  }
}

std::vector<SavedLoan> SavedBatches::next(const std::function<void()>& new_source) {
  std::vector<SavedLoan> loans;
  // A range is never empty while the caller's locks hold; one that is
  // anyway is passed over, not taken for the end.
  while (loans.empty() && taken_ < ranges_.size()) {
    if (new_source && taken_ > 0 && ranges_[taken_].source != ranges_[taken_ - 1].source) {
      new_source();
    }
    if (readers_.empty()) {
      loans = read_range(db_, ranges_[taken_++], options_.threads);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slots_[taken_].ready; });
    Slot slot = std::move(slots_[taken_]);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    if (slot.failure) std::rethrow_exception(slot.failure);
    loans = std::move(slot.loans);
  }
  return loans;
}

void SavedBatches::release(std::vector<SavedLoan>&& batch) {
  if (readers_.empty() || batch.empty()) {
    std::vector<SavedLoan>().swap(batch);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  spent_.push_back(std::move(batch));
}

}  // namespace tervok::runner

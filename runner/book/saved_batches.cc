#include "runner/book/saved_batches.h"

#include <algorithm>

#include "runner/book/run_facts.h"
#include "runner/explain/explain.h"

namespace tervok::runner {

namespace {

// Batches read ahead of the one being applied: enough to keep the applying
// thread fed, and a bound on what a close holds.
constexpr std::size_t kBatchesAhead = 2;

// Returns the statement that reads, for the period ($1) and after loan $2
// (with `after`), `batch_rows` saved rows of `source` in N_PRESTAMO order,
// each with its loan's book (and its rows' addresses, those of `addresses`).
std::string saved_batch_statement(SavedIn source, bool after, int batch_rows,
                                  const BookAddresses& addresses) {
  const bool rows = source == SavedIn::kRows;
  return std::string("SELECT S.N_PRESTAMO, ") + (rows ? "S.IMPORTE" : "NULL") +
         ", S.EXPLICACION, M.N_PRESTAMO, M.F_ULT_DSCTO, M.F_ULT_INT, M.PER_I, "
         "COALESCE(RTRIM(C.CPT_CAPITAL, ' '), ''), B.N_PRESTAMO, B.SALDO, " +
         (addresses.msp ? "M." + *addresses.msp : std::string("NULL")) + ", " +
         (addresses.balances ? "B." + *addresses.balances : std::string("NULL")) + " FROM " +
         (rows ? "TAB_N" : "SAVED_EXPLANATIONS") +
         " S LEFT JOIN MSP M ON M.N_PRESTAMO = S.N_PRESTAMO LEFT JOIN CMP C ON C.CODIGO = M.CMP "
         "LEFT JOIN BALANCES B ON B.N_PRESTAMO = M.N_PRESTAMO AND B.CONCEPTO = "
         "COALESCE(RTRIM(C.CPT_CAPITAL, ' '), '') WHERE S.PERIODO = $1" +
         (after ? " AND S.N_PRESTAMO > $2" : "") + " ORDER BY S.N_PRESTAMO" +
         (rows ? ", S.SECUENCIA" : "") + " LIMIT " + std::to_string(batch_rows);
}

// Reads the next batch of saved loans of `source` for `period` after loan
// `after` (from the first with nullopt), in N_PRESTAMO order, each with all
// its rows and its book, into `loans`, and each loan's explanation (the
// first of its rows that has one) into `explanations`.
void read_batch(Database& db, SavedIn source, const std::string& period,
                const std::optional<std::string>& after, int batch_rows,
                const BookAddresses& addresses, std::vector<SavedLoan>* loans,
                std::vector<Logged>* explanations) {
  std::vector<Param> params{period};
  if (after) params.emplace_back(*after);
  auto rows = db.query(saved_batch_statement(source, after.has_value(), batch_rows, addresses),
                       params);
  int count = 0;
  while (rows->next()) {
    ++count;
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
    }
    if (!explanations->back()) explanations->back() = logged(rows->value(2));
  }
  // A full batch may have cut its last loan's rows short: that loan comes
  // whole with the next batch. (A loan has a few rows, far fewer than a
  // batch.)
  if (count == batch_rows && loans->size() > 1) {
    loans->pop_back();
    explanations->pop_back();
  }
}

// Reads the explanation of `loan` and checks it (`check`, when given),
// setting its facts and its close of the period ending on `period_end`, or
// its refusal.
void decode_loan(SavedLoan& loan, const Logged& stored, const std::string& period,
                 int32_t period_end, const SavedLoanCheck& check) {
  const std::string where = "loan " + loan.n_prestamo + " of period " + period + ": ";
  if (!stored) {
    loan.refusal = where + "its saved rows in table TAB_N carry no explanation "
                   "(field EXPLICACION); run --save the period again";
    return;
  }
  Explanation explanation;
  std::string error;
  std::optional<uint64_t> digest;
  if (!read_saved_explanation(*stored, &explanation, &error, &digest)) {
    loan.refusal = where + "table TAB_N, field EXPLICACION: " + error;
    return;
  }
  if (check) {
    loan.refusal = check(period, loan.n_prestamo, digest);
    if (!loan.refusal.empty()) return;
  }
  error = run_facts_from_explanation(explanation, loan.importes, &loan.facts);
  if (!error.empty()) {
    loan.refusal = where + "table TAB_N, field EXPLICACION: " + error;
    return;
  }
  loan.refusal =
      work_out_close(loan.n_prestamo, period, period_end, loan.book, loan.facts, &loan.close);
}

// Decodes every loan of `loans` on up to `threads` threads.
void decode_batch(std::vector<SavedLoan>& loans, const std::vector<Logged>& explanations,
                  const std::string& period, int32_t period_end, const SavedLoanCheck& check,
                  int threads) {
  // A thread is worth starting for a few hundred loans, not fewer.
  const std::size_t count = std::clamp<std::size_t>(loans.size() / 256, 1,
                                                    static_cast<std::size_t>(std::max(threads, 1)));
  auto share = [&](std::size_t first) {
    for (std::size_t i = first; i < loans.size(); i += count) {
      decode_loan(loans[i], explanations[i], period, period_end, check);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < count; ++t) pool.emplace_back(share, t);
  share(0);
  for (std::thread& thread : pool) thread.join();
}

}  // namespace

SavedBatches::SavedBatches(Database& db, std::unique_ptr<Database> reader,
                           const std::string& period, int32_t period_end,
                           BookAddresses addresses, std::vector<SavedIn> sources,
                           const BookOptions& options)
    : db_(db),
      reader_(std::move(reader)),
      period_(period),
      period_end_(period_end),
      addresses_(std::move(addresses)),
      sources_(std::move(sources)),
      options_(options),
      batch_rows_(std::max(options.batch_rows, 4)) {
  if (reader_) thread_ = std::thread([this] { read_ahead(); });
}

SavedBatches::~SavedBatches() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::vector<SavedLoan> SavedBatches::read_next(Database& from) {
  std::vector<SavedLoan> loans;
  std::vector<Logged> explanations;
  for (; source_ < sources_.size() && loans.empty(); ++source_) {
    read_batch(from, sources_[source_], period_, after_, batch_rows_, addresses_, &loans,
               &explanations);
    if (!loans.empty()) {
      after_ = loans.back().n_prestamo;
      break;
    }
    after_.reset();
  }
  decode_batch(loans, explanations, period_, period_end_, options_.saved_loan_check,
               options_.threads);
  return loans;
}

void SavedBatches::read_ahead() {
  try {
    // One snapshot for every batch, where the backend keeps one.
    WorkerReads reads(*reader_);
    for (;;) {
      std::vector<SavedLoan> batch = read_next(*reader_);
      const bool last = batch.empty();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || ready_.size() < kBatchesAhead; });
      if (stop_) break;
      ready_.push_back(std::move(batch));
      changed_.notify_all();
      if (last) break;
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

std::vector<SavedLoan> SavedBatches::next() {
  if (!reader_) return read_next(db_);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || done_; });
  if (ready_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return {};
  }
  std::vector<SavedLoan> batch = std::move(ready_.front());
  ready_.pop_front();
  changed_.notify_all();
  return batch;
}

}  // namespace tervok::runner

#include "runner/book/saved_period_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/db/open.h"
#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/run_session.h"
#include "runner/status/interruption.h"
#include "runner/store/money.h"
#include "runner/pipeline/loan_ranges.h"
#include "runner/store/employees.h"
#include "runner/store/payroll_data.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

// What the check found of one saved loan: whether its run reads it today,
// and the digest of what it read. `known` is set once the loan has run, by
// the checking thread that ran it, after `run` and `digest`.
struct TodayRead {
  bool run = false;
  uint64_t digest = 0;
  std::atomic<bool> known{false};
};

// Every saved loan -> what its run reads today: the loan numbers in byte
// order, each with its entry at the same place. Made once, before the
// check's threads look a loan up; each thread then fills only the entries
// of the loans it runs (each loan runs on one thread), so that the threads
// share them without a lock and nothing is merged after. The close writes
// while the check runs: its threads that read the saved explanations look
// a loan up once `keyed`, and wait for its entry until it is `known` or
// the check has `finished` (a loan it did not run is then final too). A
// sorted list, not a hash map: the saved loans come in key order, so it is
// made as fast as they are read, where a million map entries took longer
// than the check's first loans.
struct TodayDigests {
  std::vector<std::string> loans;      // sorted, each once
  std::unique_ptr<TodayRead[]> reads;  // of loans[i] at i
  std::atomic<bool> keyed{false};      // `loans` and `reads` are made

  // The entry of `loan`, or null when it is not a saved loan.
  TodayRead* find(std::string_view loan) {
    const auto at = std::lower_bound(loans.begin(), loans.end(), loan,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    if (at == loans.end() || *at != loan) return nullptr;
    return &reads[static_cast<std::size_t>(at - loans.begin())];
  }

  // Fills `entry` with what its loan's run read.
  void settle(TodayRead& entry, uint64_t digest) {
    entry.run = true;
    entry.digest = digest;
    entry.known.store(true);
  }
  // Wakes the threads waiting for an entry, if any: called after a few
  // loans are settled, rather than after each.
  void wake() {
    if (waiting_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  // The check is over (done, refused or failed): no entry changes again.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Waits until `ready()` or the check is over; returns ready().
  template <typename Ready>
  bool wait_for(Ready ready) {
    if (ready()) return true;
    waiting_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return finished_ || ready(); });
    }
    waiting_.fetch_sub(1);
    return ready();
  }

 private:
  // Sequentially consistent, with `known` and `keyed`: a thread counted
  // here after wake() read none is sure to see the entry it waits for.
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;  // guarded by mutex_
};

// Lists in `*today` the loans the period's save kept a run of, nothing
// read yet: those with saved rows and the due ones kept without rows.
void read_saved_loans(Database& db, const std::string& period, TodayDigests* today) {
  struct Source {
    const char* table;
    const char* sql;
  };
  std::vector<std::string>& loans = today->loans;
  loans.clear();
  for (const Source& source :
       {Source{"TAB_N", "SELECT N_PRESTAMO FROM TAB_N WHERE PERIODO = $1 AND SECUENCIA = 1"},
        Source{"SAVED_EXPLANATIONS",
               "SELECT N_PRESTAMO FROM SAVED_EXPLANATIONS WHERE PERIODO = $1"}}) {
    if (!db.table_exists(source.table)) continue;
    const auto first = static_cast<std::ptrdiff_t>(loans.size());
    auto rows = db.query(source.sql, {period});
    while (rows->next()) {
      const Value key = rows->value(0);
      if (key.type == ValueType::kText) {
        loans.emplace_back(key.text);
      } else {
        loans.push_back(logged(key).value_or(""));
      }
    }
    // Each source comes in its key's order, which is byte order on SQLite
    // but may be a collation's elsewhere; the second is merged in.
    if (!std::is_sorted(loans.begin() + first, loans.end())) {
      std::sort(loans.begin() + first, loans.end());
    }
    std::inplace_merge(loans.begin(), loans.begin() + first, loans.end());
  }
  loans.erase(std::unique(loans.begin(), loans.end()), loans.end());
  today->reads = std::make_unique<TodayRead[]>(loans.size());
}

std::string save_again(const std::string& period) {
  return "; run --save the period " + period + " again first";
}

// What one checking thread found: the first changed loan of its share, by
// its place in loan order (its range, then its place in the range).
struct Finding {
  std::size_t range = 0;
  long place = -1;  // -1: none
  std::string refusal;

  bool before(const Finding& other) const {
    return other.place < 0 || range < other.range || (range == other.range && place < other.place);
  }
};

// Loans a range holds, at most: enough to keep a thread busy for a while,
// few enough that the ranges share out evenly.
constexpr std::size_t kRangeLoans = 4096;
// Loans handed to a worker that reads a batch's data at once.
constexpr std::size_t kBatchLoans = 128;

// One checking thread's view of the saved loans, read on another thread
// while the check begins: until they are all read, the thread keeps what it
// ran (its loan's key, whether due, its digest) and goes on; from then on it
// looks each loan up as it runs it, those kept first, in the order run.
class SavedLoans {
 public:
  // `today` is keyed, then `today->keyed` set, by the reading thread,
  // whose end (or failure) `read` tells.
  SavedLoans(TodayDigests* today, std::shared_future<void> read, const std::string& period)
      : today_(today), read_(std::move(read)), period_(period) {}

  // Takes what the run of `loan` (at `place` of range `range`) found.
  // Returns the first loan due with nothing saved, of those kept and this
  // one, if any (place -1: none).
  Finding take(std::size_t range, long place, const std::string& loan, bool due,
               uint64_t digest) {
    if (!today_->keyed.load()) {
      kept_.push_back({range, place, loan, due, digest});
      return {};
    }
    if (Finding first = resolve_kept(); first.place >= 0) return first;
    return resolve({range, place, loan, due, digest});
  }

  // Waits for the saved loans and looks up those kept. Throws what reading
  // them threw.
  Finding finish() {
    if (kept_.empty()) return {};
    read_.get();
    Finding first = resolve_kept();
    wake();
    return first;
  }

  // Wakes whoever waits for the loans taken so far.
  void wake() { today_->wake(); }

 private:
  struct Ran {
    std::size_t range;
    long place;
    std::string loan;
    bool due;
    uint64_t digest;
  };

  Finding resolve_kept() {
    std::vector<Ran> kept;
    kept.swap(kept_);
    for (const Ran& ran : kept) {
      if (Finding first = resolve(ran); first.place >= 0) return first;
    }
    return {};
  }

  // Fills the entry of `ran`'s loan; returns a finding when it has none and
  // is due.
  Finding resolve(const Ran& ran) {
    if (TodayRead* saved = today_->find(ran.loan)) {
      today_->settle(*saved, ran.digest);
      return {};
    }
    if (!ran.due) return {};
    return {ran.range, ran.place,
            "loan " + shown(ran.loan) + " of period " + period_ +
                " is due today but nothing was saved for it (its loan, balances, "
                "settings or ledger changed after the period was saved)" +
                save_again(period_)};
  }

  TodayDigests* today_;
  std::shared_future<void> read_;
  const std::string& period_;
  std::vector<Ran> kept_;
};

// Runs `loans`, those of range `range` in run order (their places in it
// from `first_place`, every `step`-th), with `worker`, handing what each
// found to `saved`. Returns the first loan due today that has nothing
// saved, if any is known by then.
Finding check_loans(Worker& worker, const std::vector<Loan>& loans, std::size_t range,
                    long first_place, long step, SavedLoans& saved) {
  const Payroll& payroll = *worker.context().payroll;
  for (std::size_t first = 0; first < loans.size(); first += kBatchLoans) {
    const std::size_t end = std::min(loans.size(), first + kBatchLoans);
    if (worker.reads_in_batches()) {
      worker.start_batch(std::span<const Loan>(loans).subspan(first, end - first),
                         std::span<const Loan>(loans).subspan(
                             end, std::min(kBatchLoans, loans.size() - end)));
    }
    // A signal ends the check, and with it the close.
    throw_if_interrupted();
    for (std::size_t i = first; i < end; ++i) {
      const Loan& loan = loans[i];
      if (select_loan(payroll, loan) != Selection::kRun) continue;
      const LoanResult now = run_explained(worker, loan);
      Finding found = saved.take(range, first_place + static_cast<long>(i) * step,
                                 loan.n_prestamo, now.due || !now.rows.empty(), now.read_digest);
      if (found.place >= 0) return found;
    }
    saved.wake();
  }
  return {};
}

// Runs, with `worker` through one read snapshot, the ranges taken from
// `next_range` until there are none or one finds a loan; without `ranges`,
// the loans at places `share`, `share + shares`, ... of the whole run order.
Finding check_share(Worker& worker, const LoanRanges* ranges, std::atomic<std::size_t>& next_range,
                    long share, long shares, SavedLoans saved) {
  const Payroll& payroll = *worker.context().payroll;
  WorkerReads reads(worker.db());
  worker.set_snapshot_reads(reads.snapshot());
  Finding first;
  std::vector<Loan> loans;
  if (!ranges) {
    // Read whole before the first loan runs its own statements here.
    auto rows = worker.db().query(loans_query(worker.db(), false), {});
    for (long place = 0; rows->next(); ++place) {
      if (place % shares == share) loans.push_back(loan_from_row(*rows, payroll));
    }
    first = check_loans(worker, loans, 0, share, shares, saved);
  } else {
    for (std::size_t range = next_range++; range < ranges->count(); range = next_range++) {
      loans.clear();
      ranges->read(worker.db(), range, payroll, loans);
      first = check_loans(worker, loans, range, 0, 1, saved);
      // The ranges are taken in run order: any later one comes after this.
      if (first.place >= 0) break;
    }
  }
  worker.set_snapshot_reads(false);
  // A loan kept before the saved loans were read comes before any found
  // since.
  if (Finding kept = saved.finish(); kept.place >= 0) first = kept;
  return first;
}

}  // namespace

SavedRunChecks saved_run_checks(const std::string& db_target, int threads) {
  auto today = std::make_shared<TodayDigests>();
  SavedRunChecks checks;
  checks.period = [db_target, threads, today](
                      const std::string& period) -> std::optional<std::string> {
    // However the check ends, the loan checks waiting for it go on.
    struct Finished {
      TodayDigests* today;
      ~Finished() { today->finish(); }
    } finished{today.get()};
    // The saved loans are read on a connection of their own, meanwhile the
    // check opens its own, loads the payroll and begins.
    std::shared_future<void> saved =
        std::async(std::launch::async, [&db_target, &period, today] {
          auto db = open_database_to_read(db_target);
          read_saved_loans(*db, period, today.get());
          today->keyed.store(true);
          today->wake();
        }).share();
    try {
      RunSession session((SessionSetup()));
      Database& reader = session.open(db_target);
      session.check_schema();
      session.load(period);

      // The loans are dealt out by ranges in run order (of employees along
      // the run-order index, else of the rows' addresses), a range at a
      // time to whichever thread is free; failing both, each thread reads
      // the whole run order and takes its share of the places. The refusal
      // shown is that of the first such loan in run order.
      const int count = std::max(1, threads);
      session.add_workers(count);
      std::vector<Database*> scanners;
      for (int t = 0; t < count; ++t) scanners.push_back(&session.worker(t).db());
      std::unique_ptr<LoanRanges> ranges;
      if (count > 1) {
        if (has_run_order_index(reader)) {
          ranges = employee_ranges(reader, kRangeLoans);
        } else {
          long loans = 0;
          if (auto rows = reader.query("SELECT COUNT(*) FROM MSP", {}); rows->next()) {
            loans = rows->value(0).integer;
          }
          ranges = address_ranges(reader, scanners, kRangeLoans, static_cast<std::size_t>(loans));
        }
      }
      std::atomic<std::size_t> next_range{0};
      std::vector<Finding> findings(count);
      std::vector<std::exception_ptr> errors(count);
      {
        std::vector<std::thread> pool;
        for (int t = 0; t < count; ++t) {
          pool.emplace_back([&, t] {
            try {
              findings[t] = check_share(session.worker(t), ranges.get(), next_range, t, count,
                                        SavedLoans(today.get(), saved, period));
            } catch (...) {
              errors[t] = std::current_exception();
            }
          });
        }
        for (std::thread& thread : pool) thread.join();
      }
      for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
      }
      saved.get();
      const Finding* first = nullptr;
      for (const Finding& f : findings) {
        if (f.place >= 0 && (!first || f.before(*first))) first = &f;
      }
      if (first) return first->refusal;
      for (std::size_t i = 0; i < today->loans.size(); ++i) {
        if (today->reads[i].run) continue;
        return "loan " + shown(today->loans[i]) + " of period " + period +
               " is no longer in the period's payroll (table MSP or EMPLEADOS changed after "
               "the period was saved)" + save_again(period);
      }
    } catch (const DataError& e) {
      return "period " + period + " cannot be run today to check its save: " + e.what();
    }
    return std::nullopt;
  };
  checks.loan = [today](const std::string& period, const std::string& loan,
                        const std::optional<uint64_t>& saved_digest)
                        -> std::optional<std::string> {
    // The loan's name is made only for a refusal: most loans pass.
    auto which = [&] { return "loan " + shown(loan) + " of period " + period; };
    if (!saved_digest) {
      return which() + " was saved by an earlier version, which kept no record of what its run "
                       "read" + save_again(period);
    }
    // The check may still be running: its entry for the loan is waited for.
    if (!today->wait_for([&] { return today->keyed.load(); })) {
      return "period " + period + " could not be checked" + save_again(period);
    }
    const TodayRead* now = today->find(loan);
    if (now) today->wait_for([&] { return now->known.load(); });
    if (!now || !now->run || now->digest != *saved_digest) {
      return which() + ": its loan, balances, settings or ledger changed after the period was "
                       "saved" + save_again(period);
    }
    return std::nullopt;
  };
  return checks;
}

}  // namespace tervok::runner

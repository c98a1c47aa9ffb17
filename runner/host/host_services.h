// The runner as the plug-in's host: the record buffers, the GLO:TAB_N
// queue, the ledger statement, the sibling library's functions, the trace
// file, the stop prompt and the clipboard, all over the payroll database.
//
// Every worker thread that runs loans owns one Worker: its own database
// connection, record buffers and balance memo. Worker::run binds the Worker
// to the calling thread while the loan runs; the host functions
// (host/services.h, defined in host_services.cc and exported from the
// executable) then answer from the calling thread's Worker. That binding
// and the GLO:TAB_N entry buffer are the only process-wide state: the
// plug-in's interface has no argument to carry them.
// Rows appended to GLO:TAB_N go to the LoanResult of the loan the appending
// thread is running, each taken as a payroll item of the context's money; a
// row that rounds to zero is only counted.
//
// A Worker can record every answer it gives a run (settings, balances, the
// ledger statement's rows and errors, quoted literals) and answer a second
// run of the same loan from that record alone, with no database access and
// no prompt, clipboard or failed-statement count: so that the linked core
// can be run beside the plug-in on the very answers the plug-in had.
//
// The RunContext belongs to the command that runs the loans (its
// RunSession, pipeline/run_session.h); the workers share it. Read-only during a run, except the abort flag and the counters,
// which are atomic, and the prompt lock.
#ifndef TERVOK_RUNNER_HOST_HOST_SERVICES_H_
#define TERVOK_RUNNER_HOST_HOST_SERVICES_H_

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/records.h"
#include "runner/db/database.h"
#include "runner/host/batch_reads.h"
#include "runner/store/money.h"
#include "runner/store/loan_result.h"
#include "runner/store/payroll_data.h"
#include "runner/store/read_digest.h"

namespace tervok::runner {

enum class StopMode { kAsk, kContinue, kAbort };

// An answer typed at a stop prompt.
enum class StopAnswer { kYes, kNo, kAll, kUnknown };

// Reads `answer` (any letter case, blanks around it ignored): empty, "y" or
// "yes" is kYes; "n" or "no" kNo; "a" or "all" kAll; anything else kUnknown.
StopAnswer stop_answer(std::string_view answer);

// What the loans of one command share: owned by the command's session,
// passed to every Worker.
struct RunContext {
  const Payroll* payroll = nullptr;  // REQUIRES: set before a loan runs
  Money money;  // how a row taken from GLO:TAB_N becomes a payroll item
  StopMode on_stop = StopMode::kContinue;
  std::string clipboard_file;  // empty: none
  std::atomic<bool> aborted{false};
  std::atomic<long> prompts{0};
  std::atomic<long> failed_statements{0};
  // Set once a ledger statement gave up waiting for another session's
  // lock: the run stops, and no other loan starts the same wait.
  std::atomic<bool> ledger_gave_up_waiting{false};
  std::mutex prompt_lock;  // one prompt at a time; also guards the clipboard
  // Set once the clipboard file could not be written to the end: the run
  // then fails (nothing printed or saved). The message is guarded by
  // prompt_lock.
  std::atomic<bool> clipboard_failed{false};
  std::string clipboard_failure;
  // Set by the answer "all" at a stop prompt: later prompts go on unasked.
  bool yes_to_all = false;  // guarded by prompt_lock
  // True when the run saves its explanations into columns that keep bytes
  // (TabNStore::explanation_as_bytes()): they are then packed as bytes,
  // not as base64 text, on any database. Set before the first loan runs.
  bool explanations_as_bytes = false;
};

// A worker thread's host state. What the host functions keep between
// calls (the records, the ledger statement, the recorded answers, the
// balance memo, the digest) is the worker's State, defined beside them in
// host_services.cc and seen by nothing else: other code drives the worker
// through the functions below.
class Worker {
 public:
  // How the host functions answer: from the database, from the database
  // while recording each answer, or from the recorded answers alone.
  enum class Mode { kLive, kRecord, kReplay };

  Worker(std::unique_ptr<Database> db, RunContext& context);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Positions the records on `loan` of the context's payroll and calls
  // `body` (which runs the loan: the plug-in's TERVOK, or the linked core)
  // with this worker bound to the calling thread. The result's read_digest
  // covers the records and every answer the run got, live or replayed alike.
  // Throws DataError when the ledger or balances read during the run held
  // bad data.
  LoanResult run(const Loan& loan, const std::function<void()>& body);

  // Sets how the next runs are answered. kRecord starts a new record;
  // kReplay answers from the start of the last one.
  void set_mode(Mode mode);
  // True when a replayed run asked for more, or other, answers than were
  // recorded.
  bool replay_diverged() const;

  // True while every read of this worker sees one snapshot (a WorkerReads
  // is held on its connection): a balance read once is then kept.
  void set_snapshot_reads(bool snapshot);

  // Off for runs whose results keep no digest (a run that saves nothing):
  // their read_digest is then that of no reads. On from the start.
  void set_digests_reads(bool digests);

  // True when the worker reads the balances and ledger rows of a batch of
  // loans at once (Database::batches_reads()): the caller then hands it
  // each batch before running its loans.
  bool reads_in_batches() const;
  // Starts the batch of `loans`, the next loans this worker runs (others
  // are answered by the database one by one, as without a batch); `next`,
  // when known, is the batch to start after it, whose reads are sent ahead.
  void start_batch(std::span<const Loan> loans, std::span<const Loan> next = {});

  Database& db();
  RunContext& context();

  // The host functions' state of this worker (host_services.cc).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Puts `text` on the clipboard: the system one where a display and wl-copy,
// xclip or xsel exist, otherwise on standard error, labelled; and appended
// to the context's clipboard file when one is set.
// REQUIRES: the caller holds context.prompt_lock.
void put_on_clipboard(RunContext& context, const std::string& text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_HOST_HOST_SERVICES_H_

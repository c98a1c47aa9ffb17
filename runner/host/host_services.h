// The runner as the plug-in's host: the record buffers, the GLO:TAB_N
// queue, the ledger statement, the sibling library's functions, the trace
// file, the stop prompt and the clipboard, all over the payroll database.
//
// Every worker thread that runs loans owns one Worker: its own database
// connection and record buffers. A thread binds its Worker with
// bind_worker() before it calls TERVOK; the host functions (host/services.h,
// defined in host_services.cc and exported from the executable) then answer
// from the calling thread's Worker. Rows appended to GLO:TAB_N go to the
// LoanResult of the loan the appending thread is running, each taken as a
// payroll item of the settings' money; a row that rounds to zero is only
// counted.
//
// The HostSettings are process-wide and read-only during a run, except the
// abort flag and the counters, which are atomic.
#ifndef TERVOK_RUNNER_HOSTOST_SERVICES_H_
#define TERVOK_RUNNER_HOSTOST_SERVICES_H_

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/records.h"
#include "runner/db/database.h"
#include "runner/output/money.h"
#include "runner/store/loan_result.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

enum class StopMode { kAsk, kContinue, kAbort };

// Process-wide host settings for one run.
struct HostSettings {
  const Payroll* payroll = nullptr;
  Money money;  // how a row taken from GLO:TAB_N becomes a payroll item
  StopMode on_stop = StopMode::kContinue;
  std::string clipboard_file;  // empty: none
  std::atomic<bool> aborted{false};
  std::atomic<long> prompts{0};
  std::atomic<long> failed_statements{0};
  std::mutex prompt_lock;  // one prompt at a time; also guards the clipboard
};

// Returns the process's host settings.
HostSettings& host_settings();

// A worker thread's host state.
class Worker : public host::RecordBuffers {
 public:
  explicit Worker(std::unique_ptr<Database> db);
  ~Worker();

  // Positions the records on `loan` of the period and runs `entry` (the
  // plug-in's TERVOK) with this worker bound to the calling thread. Throws
  // DataError when the ledger or balances read during the run held bad data.
  LoanResult run(const Loan& loan, void (*entry)());

  Database& db() { return *db_; }

  // ---- used by the host functions ----
  std::unique_ptr<Database> db_;
  LoanResult* current = nullptr;
  const Loan* current_loan = nullptr;
  std::unique_ptr<Rows> ledger;                 // the pass-through statement's rows
  std::vector<const host::FieldDef*> ledger_fields;  // per result column, or null
  int ledger_row = 0;
  bool ledger_row_ready = false;  // the statement's first row is fetched, not yet handed over
  std::string lib_error, lib_backend_error;
  std::optional<std::string> data_error;        // bad data met inside the run
  std::string returned[4];                      // texts handed back to the plug-in
};

// Puts `text` on the clipboard: the system one where a display and wl-copy,
// xclip or xsel exist, otherwise on standard error, labelled; and appended
// to the clipboard file when one is set.
void put_on_clipboard(const std::string& text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_HOSTOST_SERVICES_H_

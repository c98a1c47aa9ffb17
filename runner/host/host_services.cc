#include "runner/host/host_services.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/commercial_date.h"
#include "common/text.h"
#include "host/services.h"
#include "runner/status/interruption.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

// What a Worker answered during one recorded run, in the order asked.
struct HostAnswers {
  std::vector<std::string> texts;  // LEERVSV, VARCPTGEN and FNSQLFMT
  std::vector<double> balances;    // O_SLDMSP
  struct Statement {
    std::string error, backend_error;
  };
  std::vector<Statement> statements;  // dunmar_lib_sql
  struct Fetch {
    int result;
    std::array<unsigned char, host::kLibSize> lib;
  };
  std::vector<Fetch> fetches;  // dunmar_lib_next
  void clear() {
    texts.clear();
    balances.clear();
    statements.clear();
    fetches.clear();
  }
};

// What a worker keeps for the host functions between their calls.
struct Worker::State : host::RecordBuffers {
  State(std::unique_ptr<Database> database, RunContext& run)
      : db_(std::move(database)), context_(run) {}
  Database& db() { return *db_; }
  RunContext& context() { return context_; }

  std::unique_ptr<Database> db_;
  RunContext& context_;
  Mode mode = Mode::kLive;
  HostAnswers answers;
  struct Cursor {
    std::size_t texts = 0, balances = 0, statements = 0, fetches = 0;
  } replayed;
  bool replay_diverged = false;
  bool snapshot_reads = false;
  std::unique_ptr<BatchReads> batch_reads;  // where the backend batches reads
  // The balance the current run last read; forgotten when the next starts.
  struct BalanceRead {
    bool known = false;
    std::string loan, concept_code;
    double saldo = 0;
  } last_balance;
  std::array<unsigned char, host::kTabNEntrySize> replay_entry{};  // entry buffer of a replay
  LoanResult* current = nullptr;
  const Loan* current_loan = nullptr;
  std::unique_ptr<Rows> ledger;                 // the pass-through statement's rows
  std::string ledger_sql;                       // its text
  // Per result column of the statement, or null; and the columns' names
  // they were worked out from, kept for the next statement.
  std::vector<const host::FieldDef*> ledger_fields;
  std::vector<std::string> ledger_names;
  int ledger_row = 0;
  bool ledger_row_ready = false;  // the statement's first row is fetched, not yet handed over
  std::string lib_error, lib_backend_error;
  std::optional<std::string> data_error;        // bad data met inside the run
  std::string returned[4];                      // texts handed back to the plug-in
  // The name of the last setting LEERVSV looked up, kept so that each
  // look-up reuses its room.
  std::string setting_key;
  int literal_slot = 2;  // of `returned`, the one FNSQLFMT handed back last
  ReadDigest digest;                            // of what the current run read
  // Off for a run whose results keep no digest (a run that saves nothing):
  // the runs' read_digest is then that of no reads.
  bool digests_reads = true;
};

using HostState = Worker::State;

namespace {

// The Worker whose loan the calling thread is running: the plug-in's
// interface reaches its host through this alone.
thread_local HostState* bound_worker = nullptr;

// Stores ledger value `v` into field `f` when it is plainly valid (a finite
// real or NULL into a real field; a UTF-8 text that fits, with no NUL, or NULL
// into a text field), exactly as store_field would. Returns false, storing
// nothing, for every other value, which store_field checks and reports.
bool store_plain_value(unsigned char* record, const host::FieldDef& f, const Value& v) {
  if (f.type == host::FieldType::kReal) {
    if (v.type == ValueType::kNull) {
      host::write_real(record, f.offset, 0);
      return true;
    }
    if (v.type == ValueType::kReal && std::isfinite(v.real)) {
      host::write_real(record, f.offset, v.real);
      return true;
    }
  } else if (f.type == host::FieldType::kText) {
    if (v.type == ValueType::kNull) {
      store_terminated(record + f.offset, f.width, "");
      return true;
    }
    if (v.type == ValueType::kText && v.text.size() < f.width &&
        v.text.find('\0') == std::string_view::npos && !invalid_utf8_at(v.text)) {
      store_terminated(record + f.offset, f.width, v.text);
      return true;
    }
  }
  return false;
}

// The GLO:TAB_N entry buffer: one per thread, as the queue is (each append
// goes to the calling thread's worker), which dunmar_tab_n_per_thread tells
// the plug-in so that it posts without its process-wide lock. A replayed run
// (the linked core) posts through its worker's own buffer.
thread_local unsigned char tab_n_entry_buffer[host::kTabNEntrySize];

unsigned char* entry_buffer_of(HostState* w) {
  return w && w->mode == Worker::Mode::kReplay ? w->replay_entry.data() : tab_n_entry_buffer;
}

// The next recorded answer of `list` for a replayed run, or `fallback`
// (the worker marked as diverged) when the record holds no more.
template <typename T>
T next_recorded(HostState* w, const std::vector<T>& list, std::size_t& cursor, T fallback) {
  if (cursor >= list.size()) {
    w->replay_diverged = true;
    return fallback;
  }
  return list[cursor++];
}

// Hands back a setting's or literal's text in `slot`: recorded while
// recording, the recorded one while replaying (or `text`, the replay marked
// diverged, when the record holds no more). The slot keeps its room from
// loan to loan.
const char* answer_text(int slot, std::string_view text);

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The system clipboard's command, when this session has one.
const char* clipboard_command() {
  if (std::getenv("WAYLAND_DISPLAY") && on_path("wl-copy")) return "wl-copy";
  if (std::getenv("DISPLAY")) {
    if (on_path("xclip")) return "xclip -selection clipboard";
    if (on_path("xsel")) return "xsel --clipboard --input";
  }
  return nullptr;
}

// Reads one line from standard input into `line`, without its line end,
// waking every 200 ms to see whether SIGINT or SIGTERM came. False at the
// end of the input, on an error or on such a signal.
bool read_answer(std::string* line) {
  line->clear();
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, 200);
    if (interruption()) return false;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Asks the user whether to go on: kYes, kNo, or kAll (yes, and to every
// later prompt of the run). No answer (the end of standard input, or
// SIGINT or SIGTERM while waiting) is kNo.
StopAnswer ask_to_continue() {
  for (;;) {
    std::cerr << "Continue the payroll run? [Y/n/a] (a: yes to all later stops) "
              << std::flush;
    std::string answer;
    if (!read_answer(&answer)) return StopAnswer::kNo;
    const StopAnswer a = stop_answer(answer);
    if (a != StopAnswer::kUnknown) return a;
  }
}

const char* answer_text(int slot, std::string_view text) {
  HostState* w = bound_worker;
  std::string& out = w->returned[slot];
  if (w->mode == Worker::Mode::kReplay) {
    if (w->replayed.texts < w->answers.texts.size()) {
      out = w->answers.texts[w->replayed.texts++];
    } else {
      w->replay_diverged = true;
      out.assign(text);
    }
    return out.c_str();
  }
  out.assign(text);
  if (w->mode == Worker::Mode::kRecord) w->answers.texts.push_back(out);
  return out.c_str();
}

// Hands back `kept`, a text of the payroll that outlives the run (a
// setting's value), as answer_text() does; a live run is handed the text
// itself, without a copy into the slot.
const char* answer_kept(int slot, const std::string& kept) {
  if (bound_worker->mode == Worker::Mode::kLive) return kept.c_str();
  return answer_text(slot, kept);
}

// The next recorded text of a replayed run, handed back in `slot` without
// working out the live answer, or null when the worker does not replay or
// the record holds no more texts (the caller then answers as live, and
// answer_text() marks the replay diverged).
const char* replayed_text(HostState* w, int slot) {
  if (w->mode != Worker::Mode::kReplay || w->replayed.texts >= w->answers.texts.size()) {
    return nullptr;
  }
  w->returned[slot] = w->answers.texts[w->replayed.texts++];  // keeps the slot's room
  return w->returned[slot].c_str();
}

}  // namespace

StopAnswer stop_answer(std::string_view answer) {
  const std::string a = ascii_upper(trim_right(answer));
  const std::string_view word = std::string_view(a).substr(std::min(a.find_first_not_of(" \t"), a.size()));
  if (word.empty() || word == "Y" || word == "YES") return StopAnswer::kYes;
  if (word == "N" || word == "NO") return StopAnswer::kNo;
  if (word == "A" || word == "ALL") return StopAnswer::kAll;
  return StopAnswer::kUnknown;
}

Worker::Worker(std::unique_ptr<Database> db, RunContext& context)
    : state_(std::make_unique<State>(std::move(db), context)) {
  if (state_->db_ && state_->db_->batches_reads()) {
    state_->batch_reads = std::make_unique<BatchReads>();
  }
}

Worker::~Worker() = default;

Database& Worker::db() { return state_->db(); }
RunContext& Worker::context() { return state_->context(); }
bool Worker::replay_diverged() const { return state_->replay_diverged; }
void Worker::set_snapshot_reads(bool snapshot) { state_->snapshot_reads = snapshot; }
void Worker::set_digests_reads(bool digests) { state_->digests_reads = digests; }

bool Worker::reads_in_batches() const {
  return state_->batch_reads != nullptr && state_->batch_reads->on();
}

void Worker::start_batch(std::span<const Loan> loans, std::span<const Loan> next) {
  if (state_->batch_reads) state_->batch_reads->start(*state_->db_, loans, next);
}

void Worker::set_mode(Mode m) {
  State& s = *state_;
  s.mode = m;
  if (m == Mode::kRecord) s.answers.clear();
  s.replayed = {};
  s.replay_diverged = false;
}

LoanResult Worker::run(const Loan& loan, const std::function<void()>& body) {
  State& s = *state_;
  const Payroll& payroll = *s.context_.payroll;
  LoanResult result;
  result.empleado = loan.empleado;
  result.n_prestamo = loan.n_prestamo;
  s.msp = loan.msp;
  s.cmp = payroll.parameter_sets.at(loan.cmp);
  s.cpr = payroll.cpr;
  s.tnm = payroll.tnm;
  s.lib.fill(0);
  s.rru.fill(' ');
  s.current = &result;
  s.current_loan = &loan;
  s.data_error.reset();
  s.last_balance.known = false;
  s.digest = ReadDigest();
  for (const auto& bytes :
       {std::string_view(reinterpret_cast<const char*>(s.msp.data()), s.msp.size()),
        std::string_view(reinterpret_cast<const char*>(s.cmp.data()), s.cmp.size()),
        std::string_view(reinterpret_cast<const char*>(s.cpr.data()), s.cpr.size()),
        std::string_view(reinterpret_cast<const char*>(s.tnm.data()), s.tnm.size())}) {
    if (s.digests_reads) s.digest.add(bytes);
  }
  HostState* previous = bound_worker;
  bound_worker = &s;
  try {
    body();
  } catch (...) {
    bound_worker = previous;
    s.current = nullptr;
    s.current_loan = nullptr;
    throw;
  }
  bound_worker = previous;
  result.read_digest = s.digest.value();
  s.ledger.reset();
  s.current = nullptr;
  s.current_loan = nullptr;
  if (s.data_error) throw DataError(*s.data_error);
  return result;
}

void put_on_clipboard(RunContext& hs, const std::string& text) {
  if (const char* command = clipboard_command()) {
    if (FILE* pipe = popen(command, "w")) {
      std::fwrite(text.data(), 1, text.size(), pipe);
      if (pclose(pipe) != 0) std::cerr << "clipboard: " << text << "\n";
    }
  } else {
    std::cerr << "clipboard: " << text << "\n";
  }
  if (!hs.clipboard_file.empty() && !hs.clipboard_failed) {
    // Each text is appended whole or the run fails: a lost line is never
    // taken for success.
    bool written = false;
    if (FILE* f = std::fopen(hs.clipboard_file.c_str(), "a")) {
      written = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                std::fputc('\n', f) != EOF;
      written = std::fclose(f) == 0 && written;
    }
    if (!written) {
      hs.clipboard_failure = "cannot write the clipboard file " + hs.clipboard_file + ": " +
                             std::strerror(errno);
      hs.clipboard_failed = true;
    }
  }
}

}  // namespace tervok::runner

// ---- The host functions the plug-in calls, exported from the executable ----

using tervok::runner::bound_worker;
using tervok::runner::HostState;
using tervok::runner::Worker;

#define TERVOK_HOST_API extern "C" __attribute__((visibility("default")))

TERVOK_HOST_API unsigned char* dunmar_record(int record) {
  HostState* w = bound_worker;
  if (!w) return nullptr;
  return w->record(record);
}

TERVOK_HOST_API unsigned char* dunmar_tab_n_entry(void) {
  return tervok::runner::entry_buffer_of(bound_worker);
}

TERVOK_HOST_API int dunmar_tab_n_per_thread(void) { return 1; }

TERVOK_HOST_API void dunmar_tab_n_append(void) {
  using namespace tervok;
  HostState* w = bound_worker;
  if (!w || !w->current) return;
  const unsigned char* entry = runner::entry_buffer_of(w);
  runner::PostedRow row;
  row.concepto = std::string(trim_right(terminated_view(entry, host::tab_n::Concepto.width)));
  std::memcpy(&row.importe, entry + host::tab_n::Importe.offset, sizeof row.importe);
  row.posted = row.importe;
  if (!runner::make_item(row, w->context().money)) {
    if (!w->data_error) {
      w->data_error = "MSP row N_PRESTAMO=" + runner::shown(w->current->n_prestamo) +
                      ": the plug-in posted " + decimal_text(row.posted) + " under " +
                      runner::shown(row.concepto) + ", which cannot be a payroll item";
    }
    return;
  }
  const runner::Money& money = w->context().money;
  if (!money.real() && row.units == 0) {
    ++w->current->rows_rounded_to_zero;
    return;
  }
  // Room for a loan's usual rows (interest, capital, a charge) at once.
  if (w->current->rows.empty()) w->current->rows.reserve(3);
  w->current->rows.push_back(std::move(row));
}

TERVOK_HOST_API void dunmar_lib_sql(const char* statement) {
  using namespace tervok;
  HostState* w = bound_worker;
  if (!w) return;
  w->ledger.reset();
  w->ledger_row = 0;
  w->ledger_row_ready = false;
  w->lib_error.clear();
  w->lib_backend_error.clear();
  if (w->mode == Worker::Mode::kReplay) {
    const auto answer = runner::next_recorded(w, w->answers.statements, w->replayed.statements,
                                              runner::HostAnswers::Statement{});
    w->lib_error = answer.error;
    w->lib_backend_error = answer.backend_error;
    return;
  }
  struct RecordOnReturn {
    HostState* w;
    ~RecordOnReturn() {
      if (w->mode == Worker::Mode::kRecord) {
        w->answers.statements.push_back({w->lib_error, w->lib_backend_error});
      }
    }
  } record{w};
  if (w->context().ledger_gave_up_waiting) {
    w->data_error = "stopped: another loan's ledger statement gave up waiting for a lock on table LIB";
    return;
  }
  try {
    std::string& sql = w->ledger_sql;  // its room kept from loan to loan
    sql.assign(statement ? statement : "");
    if (w->batch_reads) w->ledger = w->batch_reads->ledger(w->db(), sql);
    if (!w->ledger) w->ledger = w->db().query_text(sql);
    // The statement runs here, up to its first row: a database reports
    // most failures (a missing table, a lock, a changed schema) only when
    // the statement is executed, and those are the statement's failure,
    // which the error texts report, not the ledger's data.
    w->ledger_row_ready = w->ledger->next();
    if (!w->ledger_row_ready) {
      w->ledger.reset();  // no rows: nothing to fetch, and nothing to step again
      return;
    }
    // The columns' fields are those of the last statement when its columns
    // had the same names (the ledger statement's, once a loan).
    if (w->ledger->columns_named(w->ledger_names)) return;
    const int columns = w->ledger->column_count();
    w->ledger_names.clear();
    w->ledger_fields.clear();
    for (int c = 0; c < columns; ++c) {
      w->ledger_names.push_back(w->ledger->column_name(c));
      const std::string name = ascii_upper(w->ledger_names.back());
      const host::FieldDef* field = nullptr;
      for (const auto& f : host::lib::kFields) {
        if (name == f.column) field = &f;
      }
      w->ledger_fields.push_back(field);
    }
  } catch (const runner::DatabaseError& e) {
    w->ledger.reset();
    w->ledger_row_ready = false;
    if (e.gave_up_waiting()) {
      // A lock another session holds on the ledger would keep every loan
      // waiting as long again: the run stops here, naming who holds it. The
      // plug-in sees an empty ledger, so that it asks nothing; the loan's
      // rows are dropped with the run.
      w->context().ledger_gave_up_waiting = true;
      const std::string holders = w->db().lock_holders("LIB");
      w->data_error = "table LIB: the ledger statement of loan " + runner::shown(w->current_loan->n_prestamo) +
                      " " + e.what() + (holders.empty() ? "" : " (" + holders + ")") +
                      "; the run stops rather than wait as long for every loan";
      return;
    }
    w->lib_error = e.what();
    w->lib_backend_error = e.backend_message();
    ++w->context().failed_statements;
  }
}

TERVOK_HOST_API const char* dunmar_lib_error(void) {
  HostState* w = bound_worker;
  return w ? w->lib_error.c_str() : "";
}

TERVOK_HOST_API const char* dunmar_lib_backend_error(void) {
  HostState* w = bound_worker;
  return w ? w->lib_backend_error.c_str() : "";
}

namespace tervok::runner {
namespace {
// Fetches the ledger statement's next row into LIB: 0, or 1 at the end or
// on bad data (kept in data_error).
int fetch_ledger_row(HostState* w) {
  if (!w->ledger || w->data_error) return 1;
  try {
    const bool fetched = w->ledger_row_ready || w->ledger->next();
    w->ledger_row_ready = false;
    if (!fetched) {
      w->ledger.reset();
      return 1;
    }
    ++w->ledger_row;
    for (std::size_t c = 0; c < w->ledger_fields.size(); ++c) {
      if (const host::FieldDef* f = w->ledger_fields[c]) {
        const Value v = w->ledger->value(static_cast<int>(c));
        if (store_plain_value(w->lib.data(), *f, v)) continue;
        // Checked, and named in the message when bad.
        const RowRef ref{"LIB", "EMPLEADO=" + shown(w->current_loan->empleado) +
                                    " N_PRESTAMO=" + shown(w->current_loan->n_prestamo) +
                                    " (row " + std::to_string(w->ledger_row) +
                                    " of the loan's ledger)"};
        store_field(w->lib.data(), *f, v, ref);
      }
    }
    return 0;
  } catch (const DataError& e) {
    w->data_error = e.what();
  } catch (const DatabaseError& e) {
    w->data_error = std::string(e.what()) + ": " + e.backend_message();
  }
  w->ledger.reset();
  return 1;
}
}  // namespace
}  // namespace tervok::runner

TERVOK_HOST_API int dunmar_lib_next(void) {
  using namespace tervok::runner;
  HostState* w = bound_worker;
  if (!w) return 1;
  int result;
  if (w->mode == Worker::Mode::kReplay) {
    HostAnswers::Fetch end{1, {}};
    end.lib = w->lib;
    const HostAnswers::Fetch f = next_recorded(w, w->answers.fetches, w->replayed.fetches, end);
    w->lib = f.lib;
    result = f.result;
  } else {
    result = fetch_ledger_row(w);
    if (w->mode == Worker::Mode::kRecord) w->answers.fetches.push_back({result, w->lib});
  }
  // The digest takes what the run was given, whether read now or replayed.
  if (w->digests_reads && result == 0) w->digest.add(w->lib.data(), w->lib.size());
  if (w->digests_reads && result != 0) w->digest.add("end of ledger");
  return result;
}

TERVOK_HOST_API void dunmar_rru_append(void) {
  using namespace tervok;
  HostState* w = bound_worker;
  if (!w || !w->current) return;
  const std::string_view line(reinterpret_cast<const char*>(w->rru.data()), w->rru.size());
  w->current->trace_lines.emplace_back(trim_right(line));
}

TERVOK_HOST_API void dunmar_stop(const char* text) {
  using namespace tervok::runner;
  HostState* w = bound_worker;
  // A replay has been prompted for already, when it was recorded.
  if (!w || w->mode == Worker::Mode::kReplay) return;
  RunContext& hs = w->context();
  ++hs.prompts;
  std::lock_guard<std::mutex> hold(hs.prompt_lock);
  std::cerr << "\ntervok: stop";
  if (w->current_loan) {
    std::cerr << " at loan " << shown(w->current_loan->n_prestamo) << " of employee "
              << shown(w->current_loan->empleado);
  }
  std::cerr << ": " << (text ? text : "") << "\n";
  if (hs.aborted) return;
  if (hs.yes_to_all) return;
  switch (hs.on_stop) {
    case StopMode::kContinue:
      break;
    case StopMode::kAbort:
      hs.aborted = true;
      break;
    case StopMode::kAsk:
      switch (ask_to_continue()) {
        case StopAnswer::kAll:
          hs.yes_to_all = true;
          break;
        case StopAnswer::kYes:
          break;
        default:
          hs.aborted = true;
      }
      break;
  }
}

TERVOK_HOST_API void dunmar_set_clipboard(const char* text) {
  using namespace tervok::runner;
  HostState* w = bound_worker;
  if (!w || w->mode == Worker::Mode::kReplay) return;
  std::lock_guard<std::mutex> hold(w->context().prompt_lock);
  put_on_clipboard(w->context(), text ? text : "");
}

TERVOK_HOST_API const char* LEERVSV(const char* name, unsigned char, const char*,
                                    const char*, const char* default_value) {
  if (!bound_worker) return default_value;
  if (const char* replayed = tervok::runner::replayed_text(bound_worker, 0)) {
    bound_worker->digest.add(replayed);
    return replayed;
  }
  const auto& settings = bound_worker->context().payroll->settings;
  std::string& key = bound_worker->setting_key;
  key.assign(name ? name : "");
  const auto found = settings.find(key);
  const char* value =
      found != settings.end()
          ? tervok::runner::answer_kept(0, found->second)
          : tervok::runner::answer_text(0, default_value ? default_value : "");
  if (bound_worker->digests_reads) bound_worker->digest.add(value);
  return value;
}

TERVOK_HOST_API const char* VARCPTGEN(const char* concept_code, const char* text1,
                                      const char*, const char* name, unsigned char) {
  if (!bound_worker) return text1;
  if (const char* replayed = tervok::runner::replayed_text(bound_worker, 1)) {
    bound_worker->digest.add(replayed);
    return replayed;
  }
  const auto& settings = bound_worker->context().payroll->concept_settings;
  // Found by views of the plug-in's texts: this runs a few times a loan.
  const auto found = settings.find(std::pair<std::string_view, std::string_view>(
      tervok::trim_right(concept_code ? concept_code : ""), name ? name : ""));
  const char* value = found != settings.end()
                          ? tervok::runner::answer_kept(1, found->second)
                          : tervok::runner::answer_text(1, text1 ? text1 : "");
  if (bound_worker->digests_reads) bound_worker->digest.add(value);
  return value;
}

namespace tervok::runner {
namespace {
// Reads the balance of `loan` for `concept_code` from BALANCES (0 when it
// has none), kept for the rest of the run while the worker's reads are
// one snapshot: a run asks for the same balance up to three times
// (interest, capital, charge). Bad data goes to data_error, returning 0.
double read_balance(HostState* w, const char* loan, const char* concept_code) {
  // Views of the plug-in's texts, copied only into the statement's
  // parameters and the memo: this runs once or more a loan.
  const std::string_view loan_text(loan ? loan : "");
  const std::string_view code = trim_right(concept_code ? concept_code : "");
  HostState::BalanceRead& memo = w->last_balance;
  const bool snapshot = w->snapshot_reads;
  if (snapshot && memo.known && memo.loan == loan_text && memo.concept_code == code) {
    return memo.saldo;
  }
  if (w->batch_reads) {
    if (const std::optional<double> known =
            w->batch_reads->balance(std::string(loan_text), std::string(code))) {
      return *known;
    }
  }
  try {
    double saldo = 0;
    auto rows = w->db().query("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
                              {std::string(loan_text), std::string(code)});
    if (rows->next()) {
      const Value v = rows->value(0);
      saldo = v.type == ValueType::kReal && std::isfinite(v.real)
                  ? v.real
                  : real_from_value(v,
                                    {"BALANCES", "N_PRESTAMO=" + shown(loan_text) +
                                                     " CONCEPTO=" + shown(code)},
                                    "SALDO");
    }
    if (snapshot) {
      memo.known = true;
      memo.loan.assign(loan_text);
      memo.concept_code.assign(code);
      memo.saldo = saldo;
    }
    return saldo;
  } catch (const DataError& e) {
    w->data_error = e.what();
  } catch (const DatabaseError& e) {
    w->data_error = std::string("table BALANCES: ") + e.what() + ": " + e.backend_message();
  }
  return 0;
}
}  // namespace
}  // namespace tervok::runner

TERVOK_HOST_API double O_SLDMSP(const char* loan, const char* concept_code, unsigned char,
                                unsigned char) {
  using namespace tervok;
  HostState* w = bound_worker;
  if (!w || w->data_error) return 0;
  double saldo;
  if (w->mode == Worker::Mode::kReplay) {
    saldo = runner::next_recorded(w, w->answers.balances, w->replayed.balances, 0.0);
  } else {
    saldo = runner::read_balance(w, loan, concept_code);
    if (w->mode == Worker::Mode::kRecord) w->answers.balances.push_back(saldo);
  }
  if (w->digests_reads) w->digest.add(saldo);
  return saldo;
}
TERVOK_HOST_API int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char* direction) {
  return tervok::commercial_days_from_days(day, days,
                                           std::string_view(direction ? direction : "") == "+");
}

TERVOK_HOST_API const char* FNSQLFMT(const char* value) {
  using namespace tervok;
  HostState* w = bound_worker;
  if (!w) return "NULL";
  // Alternate two slots: the plug-in copies each literal before asking for
  // the next, but nothing is lost if it keeps two.
  const int slot = w->literal_slot = w->literal_slot == 2 ? 3 : 2;
  if (w->mode == Worker::Mode::kReplay) return runner::answer_text(slot, "NULL");
  try {
    return runner::answer_text(slot, w->db().quote_literal(value ? value : ""));
  } catch (const runner::DatabaseError& e) {
    w->data_error = std::string("cannot quote a value for the ledger statement: ") + e.what();
    return runner::answer_text(slot, "NULL");
  }
}

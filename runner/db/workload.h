// What a connection is opened for, chosen once at open (open.h): each back
// end tunes the connection for it there, so that no command above the
// database layer sets a back end's own settings. A back end ignores what it
// has no setting for: PostgreSQL, whose server keeps the caches, logs and
// journals, ignores the workload.
//
// Thread-safety: a plain value.
#ifndef TERVOK_RUNNER_DB_WORKLOAD_H_
#define TERVOK_RUNNER_DB_WORKLOAD_H_

namespace tervok::runner {

enum class Workload {
  // Statements of any kind, as SQLite and the server set them by default
  // (init, import, the book's edits of single loans, tests).
  kGeneral,
  // Only reads: a run's reader and workers, reports, checks, schedules. A
  // SQLite file in write-ahead-log mode whose folder this user may not
  // write (so that the log's shared-memory file cannot be made) is then
  // opened read-only, or, when no log is waiting to be merged, as
  // immutable.
  kRead,
  // A run's save: one long write transaction of many rows, rolled back
  // whole on any failure of its statements, on a connection that closes
  // after the process's others. SQLite: a small page cache (the save
  // appends: what it reads again is the last pages of the table and its
  // key), the statement journal in memory, each INSERT INTO written as
  // INSERT OR ROLLBACK INTO (a failed insert ends the transaction, so that
  // SQLite keeps no copy of the pages each statement changes), and the
  // copy of the write-ahead log into the file left to the connection's
  // close.
  kSave,
  // A period's close or reopen: its inserts end the transaction on failure
  // and the log's copy is left to the connection's close, as for kSave;
  // the page cache and the statement journal stay as for kGeneral (the
  // close reads and updates the whole book).
  kClose,
  // A scratch file of the process's own, deleted when done, that no crash
  // need leave whole (a schedule's copy of a loan): SQLite writes it
  // without syncing.
  kScratch,
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_WORKLOAD_H_

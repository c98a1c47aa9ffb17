// The rows of one close that its reopen sets back, read a batch at a time,
// latest first: each batch's changes (the close's own entries, latest
// first, the residues written off left out) with what each field they name
// holds now.
//
// Given connections of their own, ReopenBatches reads on a thread each
// (batch k on reader k mod their number), a few batches at most beyond the
// one handed out, and hands them out in order; otherwise it reads on the
// caller's connection when asked. A reading connection of its own sees
// what the reopen's saw at its start only while no other writer can
// commit: the caller holds the write lock (SQLite) or share locks on the
// log and the book (PostgreSQL). It does not see the reopen's own writes:
// a field of a loan that an earlier batch named (a loan saved in two
// sources has two log rows) is read again on the caller's connection.
//
// Who owns what: the caller's connection is borrowed for the object's
// life; the reading connections are its own, closed when it ends.
// Thread-safety: one caller thread; the reading threads are its own.
#ifndef TERVOK_RUNNER_BOOK_REOPEN_BATCHES_H_
#define TERVOK_RUNNER_BOOK_REOPEN_BATCHES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/book/book_reads.h"
#include "runner/book/book_values.h"
#include "runner/db/database.h"
#include "runner/store/close_log.h"

namespace tervok::runner {

// Whether `field` is one a close writes, and so one a reopen sets back:
// only those are ever read or written, never a name read from the log.
bool reopen_sets_back(const BookField& field);

// One change of the close, to be undone.
struct ReopenChange {
  BookField field;
  Logged before, after;
  std::string row, before_field;  // as CloseLogEntry names them
};

// One batch: its changes, the fields among them a reopen sets back (in the
// order of the changes), and what each of those holds now.
struct ReopenBatch {
  std::vector<ReopenChange> changes;
  std::vector<BookField> fields;
  BookFields now;
};

class ReopenBatches {
 public:
  // The rows of close `cierre` (where they are: `where`), `batch` rows of
  // SECUENCIA at a time. REQUIRES: batch >= 1.
  ReopenBatches(Database& db, std::vector<std::unique_ptr<Database>> readers, CloseRows where,
                int64_t cierre, int64_t batch);
  ~ReopenBatches();
  ReopenBatches(const ReopenBatches&) = delete;
  ReopenBatches& operator=(const ReopenBatches&) = delete;

  // Returns the next batch; none when every row is read. Calls `flush`
  // before it reads on the caller's connection, which must then hold
  // every field the batches before were set back to. Throws what reading
  // it threw: BookRefusal for a log row that cannot be read,
  // DatabaseError, or what `flush` threw.
  std::optional<ReopenBatch> next(const std::function<void()>& flush);

  // The digest of every row read. REQUIRES: next() returned none.
  CloseDigest digest() const;

 private:
  struct Read {
    ReopenBatch batch;
    std::exception_ptr failure;
  };
  struct Reader {
    std::unique_ptr<Database> db;
    std::deque<Read> ready;
    CloseDigest digest;
    std::thread thread;
  };
  // The batch numbered `k` (0: the latest rows) read on `db`, its rows
  // added to `*digest`.
  ReopenBatch read(Database& db, int64_t k, CloseDigest* digest) const;
  // The reading thread of `reader`: batches `first`, `first` + the number
  // of readers, ..., each held for next() (a failure ends it, held in
  // their place), never more than a few ahead.
  void read_ahead(Reader& reader, int64_t first);
  // Reads again, on the caller's connection (after `flush`), the fields of
  // `batch` whose loan an earlier batch named, and marks its loans as
  // named.
  void read_again_what_was_set_back(ReopenBatch& batch, const std::function<void()>& flush);

  Database& db_;
  const CloseRows where_;
  const int64_t cierre_, batch_, batches_;
  int64_t next_ = 0;  // the batch next() hands out next
  CloseDigest digest_;  // of the rows read on the caller's connection
  std::vector<std::unique_ptr<Reader>> readers_;
  // Loans handed out (a Bloom filter, reopen_batches.cc): a loan found in
  // it is read again (a false match costs a read, never a wrong value).
  std::vector<bool> named_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_REOPEN_BATCHES_H_

/*
 * Cuts the log rows up to the highest SECUENCIA into numbered batches, counted down from the top,
 * and hands them out in that order. With no reading connections, next() flushes and reads on the
 * caller's connection. Otherwise each thread fills its own queue and next() takes from the queues
 * in turn, which restores the order without sorting. One mutex and one condition variable guard
 * the queues and the stop flag; the counter and the loan filter belong to the caller's thread
 * alone.
 */
#include "runner/book/reopen_batches.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "runner/status/exit_status.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// Batches a reader holds ready beyond the one handed out: enough to keep
// the writer busy, few enough that memory stays that of a few batches.
constexpr std::size_t kAhead = 2;

// The set of loans handed out is a Bloom filter: kProbes bits a loan, in
// about kBitsALoan bits a log row (at most 2^27 bits, 16 MB), so that at a
// million loans a batch is read again for nothing a few times a reopen.
constexpr int kProbes = 3;
constexpr int64_t kBitsALoan = 128;
constexpr std::size_t kMostBits = std::size_t{1} << 27;

// The bits of `loan` in a filter of `bits` bits.
std::array<std::size_t, kProbes> probes(const std::string& loan, std::size_t bits) {
  // One hash gives all the positions by stepping: with h = 10, step = 7 and 16 bits they would be
  // 10, 1 and 8. The step is made odd so that a loan's three positions differ, the filter's size
  // being a multiple of 128.
  const uint64_t h = std::hash<std::string>{}(loan);
  const uint64_t step = (h * 0x9E3779B97F4A7C15ULL) | 1;
  std::array<std::size_t, kProbes> at{};
  for (int i = 0; i < kProbes; ++i) at[i] = static_cast<std::size_t>((h + i * step) % bits);
  return at;
}

}  // namespace

bool reopen_sets_back(const BookField& f) {
  return (f.table == "BALANCES" && f.field == "SALDO") ||
         (f.table == "MSP" &&
          (f.field == "F_ULT_DSCTO" || f.field == "F_ULT_INT" || f.field == "PER_I"));
}

// The number of batches is rounded up: a highest SECUENCIA of 10 with batch 4 gives 3, and a
// highest of 0 gives none.
ReopenBatches::ReopenBatches(Database& db, std::vector<std::unique_ptr<Database>> readers,
                             CloseRows where, int64_t cierre, int64_t batch)
    : db_(db),
      where_(where),
      cierre_(cierre),
      batch_(batch),
      batches_(where.highest > 0 ? (where.highest + batch - 1) / batch : 0) {
  if (readers.empty()) return;
  // For example, 1000 rows get 128000 bits, while 512 rows or fewer get the floor of 65536.
  named_.assign(std::clamp<std::size_t>(static_cast<std::size_t>(where.highest * kBitsALoan),
                                        std::size_t{1} << 16, kMostBits),
                false);
  for (auto& connection : readers) {
    auto reader = std::make_unique<Reader>();
    reader->db = std::move(connection);
    readers_.push_back(std::move(reader));
  }
  // Threads start only once readers_ is complete, because read_ahead takes its stride from the
  // vector's size.
  for (std::size_t r = 0; r < readers_.size(); ++r) {
    readers_[r]->thread =
        std::thread([this, r] { read_ahead(*readers_[r], static_cast<int64_t>(r)); });
  }
}

ReopenBatches::~ReopenBatches() {
  {
    // Set under the mutex, so a reader between testing its condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& reader : readers_) {
    if (reader->thread.joinable()) reader->thread.join();
  }
}

ReopenBatch ReopenBatches::read(Database& db, int64_t k, CloseDigest* digest) const {
  // With highest 10 and batch 4, the bounds passed on are 6 to 10, then 2 to 6, then -2 to 2.
  const int64_t top = where_.highest - k * batch_;
  ReopenBatch b;
  try {
    for (CloseLogEntry& e : close_changes(db, where_, cierre_, top - batch_, top, digest)) {
      b.changes.push_back({{e.change.table, e.loan, e.change.concepto.value_or(""), e.change.field},
                           e.change.before, e.change.after, std::move(e.row),
                           std::move(e.before_field)});
    }
  } catch (const DataError& e) {
    throw BookRefusal(std::string(e.what()) + "; nothing reopened");
  }
  // Every change stays in the batch, but only fields a close writes have their present value read.
  for (const ReopenChange& c : b.changes) {
    if (reopen_sets_back(c.field)) b.fields.push_back(c.field);
  }
  read_book_fields(db, b.fields, &b.now);
  return b;
}

void ReopenBatches::read_ahead(Reader& reader, int64_t first) {
  // With 3 readers, reader 1 takes batches 1, 4, 7 and so on.
  const auto step = static_cast<int64_t>(readers_.size());
  for (int64_t k = first; k < batches_; k += step) {
    Read r;
    try {
      r.batch = read(*reader.db, k, &reader.digest);
    } catch (...) {
      // An exception must not leave the thread. It is queued in the batch's place, so next()
      // throws it only after handing out the batches before it.
      r.failure = std::current_exception();
    }
    const bool failed = r.failure != nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The batch is read before this wait, so a reader can hold kAhead batches in its queue and
      // one more in hand.
      changed_.wait(lock, [&] { return stopping_ || reader.ready.size() < kAhead; });
      if (stopping_) return;
      reader.ready.push_back(std::move(r));
    }
    changed_.notify_all();
    if (failed) return;
  }
  // The connection is closed as soon as its batches are read, before the
  // reopen commits.
  std::lock_guard<std::mutex> lock(mutex_);
  reader.db.reset();
}

std::optional<ReopenBatch> ReopenBatches::next(const std::function<void()>& flush) {
  if (next_ >= batches_) return std::nullopt;
  const int64_t k = next_++;
  if (readers_.empty()) {
    flush();
    return read(db_, k, &digest_);
  }
  Reader& reader = *readers_[static_cast<std::size_t>(k) % readers_.size()];
  Read r;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !reader.ready.empty(); });
    r = std::move(reader.ready.front());
    reader.ready.pop_front();
  }
  // Wakes a reader that waits for room in its queue.
  changed_.notify_all();
  if (r.failure) {
    // The failed reader's thread has ended and will queue nothing more; ending the sequence here
    // keeps a later call from waiting on it forever.
    next_ = batches_;
    std::rethrow_exception(r.failure);
  }
  read_again_what_was_set_back(r.batch, flush);
  return std::move(r.batch);
}

void ReopenBatches::read_again_what_was_set_back(ReopenBatch& batch,
                                                 const std::function<void()>& flush) {
  std::vector<BookField> again;
  // All loans are tested before any is marked; marking first would make every loan match itself
  // and be read again.
  for (const BookField& f : batch.fields) {
    const auto at = probes(f.loan, named_.size());
    if (std::all_of(at.begin(), at.end(), [&](std::size_t i) { return named_[i]; })) {
      again.push_back(f);
    }
  }
  for (const BookField& f : batch.fields) {
    for (const std::size_t i : probes(f.loan, named_.size())) named_[i] = true;
  }
  if (again.empty()) return;
  // Reached only when some loan may have come before, so other batches do not force the caller to
  // write early.
  flush();
  BookFields now;
  read_book_fields(db_, again, &now);
  for (auto& [field, value] : now) batch.now[field] = std::move(value);
}

// Readers add to their digests without holding the mutex, so the sum is whole only once every
// batch has been handed out.
CloseDigest ReopenBatches::digest() const {
  CloseDigest all = digest_;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& reader : readers_) all.add(reader->digest);
  return all;
}

}  // namespace tervok::runner

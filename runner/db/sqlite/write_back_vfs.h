// A SQLite VFS over the platform's default one that starts the kernel's
// write-back of a database file and of its write-ahead log while SQLite is
// still writing them, so that the sync that ends a long write (a commit's
// sync of the log, a checkpoint's sync of the database file) finds little
// left to write instead of every page written since the transaction began.
//
// It changes no byte written, no lock and no sync: SQLite still syncs as
// its `synchronous` setting says, and a commit is durable exactly when it
// was before. It only asks, once a few MiB have been written to a file
// since the last ask, that the kernel begin writing those pages out now
// (Linux's sync_file_range with SYNC_FILE_RANGE_WRITE: it does not wait
// for the disk), from a thread of its own, since even that call may wait
// while the disk's queue is full. Journals, temporary files and reads are
// passed through untouched (each connection reads through its own memory
// map of the file, as on the default VFS). Where the platform has no such call the VFS is not made and connections
// open with the default one.
//
// It also gathers contiguous writes of a write-ahead log, and of a
// database file in one kind of checkpoint, into one buffer of the file's
// own (kGatherBytes, allocated on the file's first gathered write), and
// writes each buffer with one call of the default file's write: the file
// sees the same bytes at the same offsets in the same order, in fewer
// calls (SQLite writes a log's frame as two calls, a 24-byte header then
// the page, and a checkpoint one call per page). What keeps that as safe
// as writing each at once:
// - Any call on the file other than a write that continues the buffer (a
//   read, sync, truncate, size, lock or unlock, file control, shm call,
//   fetch, close, or a write elsewhere) first writes the buffer out, and so
//   does any call on a database file for its log's buffer (a connection's
//   wal-index calls, which begin, publish and end its log's transactions,
//   are made on its database file; the two are paired by the name SQLite
//   opened them by). A failed write's error is returned by that call, or,
//   where SQLite does not look at the call's result (a file control, an
//   unlock, a shm barrier, unlock or unmap), by the file's next call; a
//   failure is never reported as success. A call that returns a failure
//   does nothing else, but for a close and an unlock, made all the same.
// - A log's commit frame (its header's "database size after commit" field
//   is not zero) is never held: the buffer is written out before its
//   header, and from that header (the commit frame, then any copy of it
//   that pads the log to a sector) every write goes straight through until
//   the next transaction's first frame. So when SQLite publishes a commit
//   in the wal-index, every byte of it is in the file, whatever
//   `synchronous` is; other connections read only committed frames, and a
//   checkpoint copies only committed frames. What a rolled-back transaction
//   left in the buffer is written out before its connection gives up the
//   log's write lock, before another writer can write those offsets. A log
//   that could not be paired with its database file holds nothing.
// - A database file's writes are held only between SQLite's
//   SQLITE_FCNTL_CKPT_START and SQLITE_FCNTL_CKPT_DONE while the connection
//   holds the file's exclusive lock (the checkpoint of the last connection
//   to close, or of exclusive locking mode): no other connection has the
//   file open, so every frame may be copied, and a complete checkpoint
//   truncates the file (and syncs it, as `synchronous` says) before it
//   records the frames as copied; the buffer is written out at
//   SQLITE_FCNTL_CKPT_DONE and a failure is returned by that truncate. In
//   any other checkpoint a database file's writes go straight through: a
//   checkpoint that cannot copy every frame (a reader still on an older
//   snapshot, a writer committing meanwhile) records what it copied with
//   no call on the file after SQLITE_FCNTL_CKPT_DONE, whose result SQLite
//   does not look at, so a failure to write a held tail there could not
//   stop readers from then taking those pages from the file. Writes
//   outside a checkpoint (a database in rollback-journal mode) are not
//   held either.
//
// Thread-safety: write_back_vfs() may be called from any thread (the VFS
// is made and registered once). Each open file is used as SQLite uses a
// file of the default VFS: by one connection at a time (a database file and
// its log by the same one). The requests go to
// one thread, started on the first and left running for the process's
// life. A database file's requests use one descriptor of the file, opened
// on the first and never closed (closing any descriptor of a file would
// drop every POSIX lock the process holds on it, SQLite's included); a
// log's, which SQLite never locks, one of its own, closed with it.
#ifndef TERVOK_RUNNER_DB_WRITE_BACK_VFS_H_
#define TERVOK_RUNNER_DB_WRITE_BACK_VFS_H_

#include <cstdint>

namespace tervok::runner {

// Returns the name of the VFS to pass to sqlite3_open_v2(), registered on
// the first call (not as the default), or nullptr where the platform cannot
// start a file's write-back early or the registration failed: the caller
// then opens with the default VFS.
const char* write_back_vfs();

// How many times the VFS has asked the kernel to start writing pages out,
// over the process's life (for tests).
std::int64_t write_back_requests();

// How many of SQLite's writes the VFS has held back to gather them, and in
// how many writes it wrote them out, over the process's life (for tests).
struct GatheredWrites {
  std::int64_t held;
  std::int64_t written;
};
GatheredWrites gathered_writes();

// Bytes written to one file since the last request before the next one is
// made.
inline constexpr std::int64_t kWriteBackBytes = 8 << 20;

// The most bytes of contiguous writes gathered for one write of a file:
// the default VFS writes less than 128 KiB in one call (SQLite's Unix VFS
// keeps only a write length's low 17 bits), so 124 KiB, 31 pages.
inline constexpr int kGatherBytes = 124 << 10;

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_WRITE_BACK_VFS_H_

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
// passed through untouched, but for one thing: a database file's pages
// that SQLite would read through a memory map of the connection's own are
// handed out from one map of the file for the whole process
// (shared_file_map.h), so that a run's many connections map the file once.
// Where the platform has no such call the VFS is not made and connections
// open with the default one.
//
// Thread-safety: write_back_vfs() may be called from any thread (the VFS
// is made and registered once). Each open file is used as SQLite uses a
// file of the default VFS: by one connection at a time. The requests go to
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

// Bytes written to one file since the last request before the next one is
// made.
inline constexpr std::int64_t kWriteBackBytes = 8 << 20;

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_WRITE_BACK_VFS_H_

// The write-back VFS (write_back_vfs.h): each file it opens is the default
// VFS's file, kept right after a small header that counts what was written
// to it since the kernel was last asked to write pages out.
#include "runner/db/sqlite/write_back_vfs.h"

#include <sqlite3.h>


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervok::runner {

namespace {

std::atomic<std::int64_t> requests{0};
std::atomic<std::int64_t> writes_held{0};     // SQLite's writes held back
std::atomic<std::int64_t> writes_of_held{0};  // writes that wrote them out

#if defined(__linux__)

// A file of this VFS: the header, then the default VFS's file.
struct File {
  sqlite3_file base;     // what SQLite sees; its methods are kMethods
  bool writes_back;      // a database file or a write-ahead log
  bool database;         // a database file (SQLite locks it)
  int fd;                // our own descriptor of it: -1 not opened yet, -2 none
  const char* path;      // the name SQLite opened it by; lives while it is open
  sqlite3_int64 low, high;     // the range written since the last request
  sqlite3_int64 unrequested;   // bytes written since the last request
  // Writes gathered into one (write_back_vfs.h): `held` bytes of `gathered`
  // (kGatherBytes, allocated on the first gathered write), due at `held_at`.
  unsigned char* gathered;
  int held;
  sqlite3_int64 held_at;
  int failed;                  // a gathered write's error not yet returned
  bool log;                    // a write-ahead log
  bool after_commit;           // a log's writes since a commit frame's header
  int lock_level;              // a database file's lock, as SQLite took it
  bool checkpointing;          // between SQLITE_FCNTL_CKPT_START and _DONE
  // A database file's log and a log's database file, of the same
  // connection (both open), or none.
  File* partner;
  // The default VFS's file follows, aligned as its own struct would be.
  sqlite3_file* real() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + real_offset());
  }
  static constexpr std::size_t real_offset() {
    return (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
  }
};

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return file_of(f)->real(); }
const sqlite3_io_methods* methods_of(sqlite3_file* f) { return real_of(f)->pMethods; }

// A range of a file whose write-back is to be started, on a descriptor
// that stays open until it is asked (`close_after`: one of its own, closed
// then), so that the file may close meanwhile.
struct Request {
  int fd;
  sqlite3_int64 offset, length;
  bool close_after;
};

// Starts the kernel's write-back of `r`, then closes its descriptor if it
// is to. Advice only: a failure changes nothing, and the next sync writes
// whatever is still dirty.
void start_write_back(const Request& r) {
  ::sync_file_range(r.fd, r.offset, r.length, SYNC_FILE_RANGE_WRITE);
  if (r.close_after) ::close(r.fd);
}

// Returns a descriptor of the database file at `path`, open for the
// process's life, or -1. A database file is never given a descriptor that
// is closed: SQLite locks it with POSIX record locks, and closing any
// descriptor of a file drops every such lock the process holds on it
// (every connection's), which would let another process take the file's
// exclusive lock (and delete its log) while this one still uses it. One
// descriptor per file (device and inode), kept open so that the inode
// cannot be reused by another file meanwhile.
int database_descriptor(const char* path) {
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  static std::mutex* const m = new std::mutex;
  static std::map<Key, int>* const open_files = new std::map<Key, int>;
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  std::lock_guard<std::mutex> lock(*m);
  const auto found = open_files->find({st.st_dev, st.st_ino});
  if (found != open_files->end()) return found->second;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    // The path changed files between the two looks: the descriptor is
    // kept (never closed, as above) but not used.
    return -1;
  }
  open_files->emplace(Key{st.st_dev, st.st_ino}, fd);
  return fd;
}

// The thread that makes the requests: sync_file_range may wait while the
// disk's queue is full, and the writer (a save's inserting thread, a
// checkpoint) should not. Made on the first request and left to run for
// the process's life (its state is never freed, so that nothing it uses
// is destroyed at exit under it). Where the thread cannot start, or too
// many requests wait, the writer makes its request itself.
class Requester {
 public:
  static Requester& get() {
    static Requester* const requester = new Requester;
    return *requester;
  }
  void request(const Request& r) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (running_ && waiting_.size() < kMaxWaiting) {
        waiting_.push_back(r);
        ready_.notify_one();
        return;
      }
    }
    start_write_back(r);
  }

 private:
  static constexpr std::size_t kMaxWaiting = 32;

  Requester() {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
  }
  void run() {
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return !waiting_.empty(); });
        r = waiting_.front();
        waiting_.pop_front();
      }
      start_write_back(r);
    }
  }

  std::mutex m_;
  std::condition_variable ready_;
  std::deque<Request> waiting_;
  bool running_ = false;
};

// Returns our descriptor of `f` (found on the first call), or a negative
// number where it has none: the database file's, kept for the process's
// life; for a log, which SQLite never locks, one of the file's own, closed
// with it.
int descriptor(File& f) {
  if (f.fd == -1) {
    f.fd = f.database ? database_descriptor(f.path) : ::open(f.path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) f.fd = -2;
  }
  return f.fd;
}

// Asks for the write-back of what was written to `f` since its last
// request, on our descriptor of the file (for a log, a copy of it for each
// request).
void request_write_back(File& f);

// Counts `amount` bytes written to `file` at `offset` towards its next
// request, and makes the request once enough was written.
void count_written(File& file, sqlite3_int64 offset, sqlite3_int64 amount) {
  if (!file.writes_back) return;
  if (file.unrequested == 0) {
    file.low = offset;
    file.high = offset + amount;
  } else {
    file.low = std::min(file.low, offset);
    file.high = std::max(file.high, offset + amount);
  }
  file.unrequested += amount;
  // A checkpoint's or a commit's rewrite of each frame's header writes a
  // few bytes into every page of the log in turn: the span counts too.
  if (file.unrequested >= kWriteBackBytes || file.high - file.low >= kWriteBackBytes) {
    request_write_back(file);
  }
}

// Writes `amount` bytes at `offset` through the default file. Returns its
// result.
int write_through(File& file, const void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = file.real();
  const int rc = real->pMethods->xWrite(real, buffer, amount, offset);
  if (rc == SQLITE_OK) count_written(file, offset, amount);
  return rc;
}

// Writes out what `file` holds gathered, in one write. A failure is kept in
// `failed` (the first one only) for whichever call reports it.
void write_out(File& file) {
  if (file.held == 0) return;
  writes_of_held.fetch_add(1, std::memory_order_relaxed);
  const int rc = write_through(file, file.gathered, file.held, file.held_at);
  file.held = 0;
  if (rc != SQLITE_OK && file.failed == SQLITE_OK) file.failed = rc;
}

// Writes out what `file` holds. Returns the file's kept failure, now
// forgotten, or SQLITE_OK. For the calls whose result SQLite looks at.
int settle(File& file) {
  write_out(file);
  const int rc = file.failed;
  file.failed = SQLITE_OK;
  return rc;
}

// As settle(), but for the calls whose result SQLite does not look at (a
// hint, an unlock, a barrier): a failure stays kept for the file's next call.
void settle_later(File& file) { write_out(file); }

// Writes out what the log of a database file's connection holds, before a
// call on the database file that may begin, publish or end the log's
// transactions (a lock, an unlock, a wal-index call). A failure is kept
// for the log's next call, which comes before any commit of the log.
void settle_log(File& database) {
  if (database.partner) write_out(*database.partner);
}

// A log's frame header, as the log's format has it.
constexpr int kFrameHeaderBytes = 24;

// The open database files of this VFS by the name SQLite opened each by:
// SQLite gives each connection's file a name of its own, and the name of
// the file's log leads back to it (sqlite3_filename_database()), so that a
// log finds its connection's database file.
std::mutex& pairing_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::map<const char*, File*>& database_files() {
  static std::map<const char*, File*>* const files = new std::map<const char*, File*>;
  return *files;
}

// Pairs a database file just opened, or a log, with the other of its
// connection (once both are open).
void pair(File& file) {
  if (!file.database && !file.log) return;
  std::lock_guard<std::mutex> lock(pairing_mutex());
  auto& files = database_files();
  if (file.database) {
    files[file.path] = &file;
    return;
  }
  const auto found = files.find(sqlite3_filename_database(file.path));
  if (found != files.end() && !found->second->partner) {
    found->second->partner = &file;
    file.partner = found->second;
  }
}

// Undoes pair() for a file about to close.
void unpair(File& file) {
  if (!file.database && !file.log) return;
  std::lock_guard<std::mutex> lock(pairing_mutex());
  if (file.partner) file.partner->partner = nullptr;
  file.partner = nullptr;
  if (file.database) {
    auto& files = database_files();
    const auto found = files.find(file.path);
    if (found != files.end() && found->second == &file) files.erase(found);
  }
}

// Whether a write of `amount` bytes to `file` may be held back. A log's
// may, but for its commit frame: from a frame header whose "database size
// after commit" field is not zero (the commit frame, or a copy of it that
// pads the log to a sector) every write goes straight through, until the
// header of a frame that commits nothing (the next transaction's first).
// A log not paired with its database file holds nothing, since its
// connection's end of a transaction could not write it out. A database
// file's writes may be held only within a checkpoint made while SQLite
// holds the file's exclusive lock.
bool may_hold(File& file, const void* buffer, int amount) {
  if (file.log) {
    // SQLite writes 24 bytes to a log only as a frame's header.
    if (amount == kFrameHeaderBytes) {
      const auto* b = static_cast<const unsigned char*>(buffer);
      file.after_commit = (b[4] | b[5] | b[6] | b[7]) != 0;
    }
    return !file.after_commit && file.partner;
  }
  return file.database && file.checkpointing && file.lock_level == SQLITE_LOCK_EXCLUSIVE;
}

void request_write_back(File& f) {
  descriptor(f);
  if (f.fd >= 0 && f.high > f.low) {
    const int fd = f.database ? f.fd : ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      Requester::get().request({fd, f.low, f.high - f.low, /*close_after=*/!f.database});
      requests.fetch_add(1, std::memory_order_relaxed);
    }
  }
  f.unrequested = 0;
  f.low = f.high = 0;
}

int wb_close(sqlite3_file* f) {
  File& file = *file_of(f);
  settle_log(file);
  const int written = settle(file);
  std::free(file.gathered);
  file.gathered = nullptr;
  unpair(file);
  if (file.fd >= 0 && !file.database) ::close(file.fd);
  file.fd = -2;
  const int rc = methods_of(f)->xClose(real_of(f));
  return written != SQLITE_OK ? written : rc;
}
int wb_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = settle(*file_of(f)); rc != SQLITE_OK) return rc;
  return methods_of(f)->xRead(real_of(f), buffer, amount, offset);
}
// A write that continues what is held, and fits, joins it; any other
// write first writes out what is held, then is held itself where it may be
// (and is smaller than the buffer), or goes straight through.
int wb_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  File& file = *file_of(f);
  if (!file.writes_back) return methods_of(f)->xWrite(real_of(f), buffer, amount, offset);
  const bool hold = may_hold(file, buffer, amount);
  if (hold && file.held > 0 && offset == file.held_at + file.held &&
      amount <= kGatherBytes - file.held && file.failed == SQLITE_OK) {
    std::memcpy(file.gathered + file.held, buffer, static_cast<std::size_t>(amount));
    file.held += amount;
    writes_held.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  if (hold && amount < kGatherBytes) {
    if (!file.gathered) {
      file.gathered =
          static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(kGatherBytes)));
    }
    if (file.gathered) {
      std::memcpy(file.gathered, buffer, static_cast<std::size_t>(amount));
      file.held = amount;
      file.held_at = offset;
      writes_held.fetch_add(1, std::memory_order_relaxed);
      return SQLITE_OK;
    }
  }
  return write_through(file, buffer, amount, offset);
}
int wb_truncate(sqlite3_file* f, sqlite3_int64 size) {
  File& file = *file_of(f);
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return methods_of(f)->xTruncate(real_of(f), size);
}
// A sync writes everything: nothing is left to ask for.
int wb_sync(sqlite3_file* f, int flags) {
  File& file = *file_of(f);
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  file.unrequested = 0;
  file.low = file.high = 0;
  return methods_of(f)->xSync(real_of(f), flags);
}
int wb_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = settle(*file_of(f)); rc != SQLITE_OK) return rc;
  return methods_of(f)->xFileSize(real_of(f), size);
}
// A lock is taken only once all is written; an unlock is always made, a
// failure to write kept for the next call.
int wb_lock(sqlite3_file* f, int level) {
  File& file = *file_of(f);
  settle_log(file);
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  const int rc = methods_of(f)->xLock(real_of(f), level);
  if (rc == SQLITE_OK) file.lock_level = std::max(file.lock_level, level);
  return rc;
}
int wb_unlock(sqlite3_file* f, int level) {
  File& file = *file_of(f);
  settle_log(file);
  settle_later(file);
  const int rc = methods_of(f)->xUnlock(real_of(f), level);
  if (rc == SQLITE_OK) file.lock_level = level;
  return rc;
}
int wb_check_reserved_lock(sqlite3_file* f, int* out) {
  if (const int rc = settle(*file_of(f)); rc != SQLITE_OK) return rc;
  return methods_of(f)->xCheckReservedLock(real_of(f), out);
}
// A checkpoint's start and end mark the writes of a database file that may
// be held; a file control's result is not always looked at (SQLite sends
// most as hints), so a failure to write is kept for the next call.
int wb_file_control(sqlite3_file* f, int op, void* arg) {
  File& file = *file_of(f);
  settle_later(file);
  if (op == SQLITE_FCNTL_CKPT_START) file.checkpointing = true;
  if (op == SQLITE_FCNTL_CKPT_DONE) file.checkpointing = false;
  return methods_of(f)->xFileControl(real_of(f), op, arg);
}
int wb_sector_size(sqlite3_file* f) { return methods_of(f)->xSectorSize(real_of(f)); }
int wb_device_characteristics(sqlite3_file* f) {
  return methods_of(f)->xDeviceCharacteristics(real_of(f));
}
// The shared memory and the memory map are the default file's, where it
// has them (its methods' version says).
int wb_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  settle_log(*file_of(f));
  if (const int rc = settle(*file_of(f)); rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmMap) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(real_of(f), region, size, extend, out);
}
int wb_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  settle_log(*file_of(f));
  if (flags & SQLITE_SHM_UNLOCK) {
    settle_later(*file_of(f));
  } else if (const int rc = settle(*file_of(f)); rc != SQLITE_OK) {
    return rc;
  }
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(real_of(f), offset, n, flags);
}
void wb_shm_barrier(sqlite3_file* f) {
  settle_log(*file_of(f));
  settle_later(*file_of(f));
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real_of(f));
}
int wb_shm_unmap(sqlite3_file* f, int delete_flag) {
  settle_log(*file_of(f));
  settle_later(*file_of(f));
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmUnmap) return SQLITE_OK;
  return m->xShmUnmap(real_of(f), delete_flag);
}
// A page is handed out from the default file's own map of the file.
int wb_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  File& file = *file_of(f);
  if (const int rc = settle(file); rc != SQLITE_OK) {
    *out = nullptr;
    return rc;
  }
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 3 || !m->xFetch) {
    *out = nullptr;  // no map: SQLite reads the page instead
    return SQLITE_OK;
  }
  return m->xFetch(real_of(f), offset, amount, out);
}
int wb_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  settle_later(*file_of(f));
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 3 || !m->xUnfetch) return SQLITE_OK;
  return m->xUnfetch(real_of(f), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,           wb_close,        wb_read,        wb_write,         wb_truncate,
    wb_sync,     wb_file_size,    wb_lock,        wb_unlock,        wb_check_reserved_lock,
    wb_file_control, wb_sector_size, wb_device_characteristics, wb_shm_map, wb_shm_lock,
    wb_shm_barrier, wb_shm_unmap, wb_fetch,       wb_unfetch,
};

sqlite3_vfs vfs;  // the default VFS's, with its own open and file size

sqlite3_vfs* default_vfs() { return static_cast<sqlite3_vfs*>(vfs.pAppData); }

// Opens `name` through the default VFS into the file that follows the
// header; the header's methods are set only once it is open, so that
// SQLite closes nothing that failed to open.
int wb_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File& file = *file_of(f);
  file.base.pMethods = nullptr;
  file.writes_back = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
  file.database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file.fd = file.writes_back ? -1 : -2;
  file.path = name;
  file.low = file.high = file.unrequested = 0;
  file.gathered = nullptr;
  file.held = 0;
  file.held_at = 0;
  file.failed = SQLITE_OK;
  file.log = name && (flags & SQLITE_OPEN_WAL) != 0;
  file.after_commit = false;
  file.lock_level = SQLITE_LOCK_NONE;
  file.checkpointing = false;
  file.partner = nullptr;
  sqlite3_file* real = file.real();
  real->pMethods = nullptr;
  const int rc = default_vfs()->xOpen(default_vfs(), name, real, flags, out_flags);
  if (real->pMethods) {
    file.base.pMethods = &kMethods;
    pair(file);
  }
  return rc;
}

#endif  // __linux__

}  // namespace

const char* write_back_vfs() {
#if defined(__linux__)
  static const char* const name = []() -> const char* {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    vfs = *base;
    vfs.pAppData = base;
    vfs.pNext = nullptr;
    vfs.zName = "tervok-write-back";
    vfs.szOsFile = static_cast<int>(File::real_offset()) + base->szOsFile;
    vfs.xOpen = wb_open;
    if (sqlite3_vfs_register(&vfs, /*makeDflt=*/0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
#else
  return nullptr;
#endif
}

std::int64_t write_back_requests() { return requests.load(std::memory_order_relaxed); }

GatheredWrites gathered_writes() {
  return {writes_held.load(std::memory_order_relaxed),
          writes_of_held.load(std::memory_order_relaxed)};
}

}  // namespace tervok::runner

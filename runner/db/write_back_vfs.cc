// The write-back VFS (write_back_vfs.h): each file it opens is the default
// VFS's file, kept right after a small header that counts what was written
// to it since the kernel was last asked to write pages out.
#include "runner/db/write_back_vfs.h"

#include <sqlite3.h>

#include "runner/db/shared_file_map.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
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
  // The database file's pages are read through the process's shared map
  // of the file (shared_file_map.h) rather than a map of this file's own.
  bool shares_map;
  const FileMap* map;          // the shared map in use, or none yet
  sqlite3_int64 map_end;       // where this file's reads of `map` end
  sqlite3_int64 map_limit;     // the connection's mmap_size
  bool map_failed;             // no map could be had since the last change
  bool map_stale;              // to be given up once no page of it is out
  long pages_out;              // pages of `map` handed out, not handed back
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

// Stops reading `f` through its shared map: SQLite has no page of it out.
void drop_map(File& f) {
  release_file_map(f.map);
  f.map = nullptr;
  f.map_failed = false;
  f.map_stale = false;
}

// Gives up `f`'s map now, or, with pages of it still out, once they are all
// handed back (none is handed out meanwhile).
void give_up_map(File& f) {
  if (f.pages_out == 0) {
    drop_map(f);
  } else {
    f.map_stale = true;
  }
}

// The connection's mmap_size, as the default file keeps it (asking with a
// negative size changes nothing); 0 where it does not say.
sqlite3_int64 map_limit_of(sqlite3_file* real) {
  sqlite3_int64 limit = -1;
  if (real->pMethods->xFileControl(real, SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK) return 0;
  return limit;
}

int wb_close(sqlite3_file* f) {
  File& file = *file_of(f);
  drop_map(file);
  if (file.fd >= 0 && !file.database) ::close(file.fd);
  file.fd = -2;
  return methods_of(f)->xClose(real_of(f));
}
int wb_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return methods_of(f)->xRead(real_of(f), buffer, amount, offset);
}
int wb_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = methods_of(f)->xWrite(real_of(f), buffer, amount, offset);
  File& file = *file_of(f);
  if (rc != SQLITE_OK || !file.writes_back) return rc;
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
  return rc;
}
int wb_truncate(sqlite3_file* f, sqlite3_int64 size) {
  File& file = *file_of(f);
  // As the default file does with its own map: nothing past the new end is
  // read through it.
  if (file.map) file.map_end = std::min(file.map_end, size);
  return methods_of(f)->xTruncate(real_of(f), size);
}
// A sync writes everything: nothing is left to ask for.
int wb_sync(sqlite3_file* f, int flags) {
  File& file = *file_of(f);
  file.unrequested = 0;
  file.low = file.high = 0;
  return methods_of(f)->xSync(real_of(f), flags);
}
int wb_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return methods_of(f)->xFileSize(real_of(f), size);
}
int wb_lock(sqlite3_file* f, int level) { return methods_of(f)->xLock(real_of(f), level); }
int wb_unlock(sqlite3_file* f, int level) { return methods_of(f)->xUnlock(real_of(f), level); }
int wb_check_reserved_lock(sqlite3_file* f, int* out) {
  return methods_of(f)->xCheckReservedLock(real_of(f), out);
}
int wb_file_control(sqlite3_file* f, int op, void* arg) {
  const int rc = methods_of(f)->xFileControl(real_of(f), op, arg);
  File& file = *file_of(f);
  if (op == SQLITE_FCNTL_MMAP_SIZE && rc == SQLITE_OK && file.shares_map) {
    // SQLite changes the size only with no page of the map out, as the
    // default file does; a map in use is given up for one of the new size.
    file.map_limit = map_limit_of(real_of(f));
    give_up_map(file);
  }
  return rc;
}
int wb_sector_size(sqlite3_file* f) { return methods_of(f)->xSectorSize(real_of(f)); }
int wb_device_characteristics(sqlite3_file* f) {
  return methods_of(f)->xDeviceCharacteristics(real_of(f));
}
// The shared memory and the memory map are the default file's, where it
// has them (its methods' version says).
int wb_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmMap) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(real_of(f), region, size, extend, out);
}
int wb_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(real_of(f), offset, n, flags);
}
void wb_shm_barrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real_of(f));
}
int wb_shm_unmap(sqlite3_file* f, int delete_flag) {
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 2 || !m->xShmUnmap) return SQLITE_OK;
  return m->xShmUnmap(real_of(f), delete_flag);
}
// A database file's page is handed out from the shared map where the map
// holds it; otherwise (no map, or a page past it: the file has grown since)
// SQLite reads it through the file.
int wb_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  File& file = *file_of(f);
  if (file.shares_map) {
    *out = nullptr;
    if (file.map_limit <= 0) return SQLITE_OK;
    if (!file.map && !file.map_failed && descriptor(file) >= 0) {
      file.map = acquire_file_map(file.fd, file.map_limit);
      file.map_failed = file.map == nullptr;
      if (file.map) file.map_end = std::min<sqlite3_int64>(file.map->length, file.map_limit);
    }
    if (file.map && !file.map_stale && offset >= 0 && offset + amount <= file.map_end) {
      *out = const_cast<unsigned char*>(file.map->bytes + offset);
      ++file.pages_out;
    }
    return SQLITE_OK;
  }
  const sqlite3_io_methods* m = methods_of(f);
  if (m->iVersion < 3 || !m->xFetch) {
    *out = nullptr;  // no map: SQLite reads the page instead
    return SQLITE_OK;
  }
  return m->xFetch(real_of(f), offset, amount, out);
}
// A page handed back needs nothing; no page at all is SQLite's word that
// the file may have changed (another connection wrote it): the next fetch
// takes a map of the file as it is then.
int wb_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  File& file = *file_of(f);
  if (file.shares_map) {
    if (!page) {
      give_up_map(file);
    } else if (--file.pages_out == 0 && file.map_stale) {
      drop_map(file);
    }
    return SQLITE_OK;
  }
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
  file.map = nullptr;
  file.map_end = 0;
  file.map_failed = file.map_stale = false;
  file.pages_out = 0;
  sqlite3_file* real = file.real();
  real->pMethods = nullptr;
  const int rc = default_vfs()->xOpen(default_vfs(), name, real, flags, out_flags);
  if (real->pMethods) {
    file.base.pMethods = &kMethods;
    // Only a named database file, read through the default file's
    // methods of this version, is mapped here; any other keeps its own.
    file.shares_map = file.database && name && real->pMethods->iVersion >= 3;
    file.map_limit = file.shares_map ? map_limit_of(real) : 0;
  } else {
    file.shares_map = false;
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

}  // namespace tervok::runner

// The process's shared maps of database files (shared_file_map.h): one
// current map a file (device and inode), counted by its acquires.
#include "runner/db/sqlite/shared_file_map.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/stat.h>
#define TERVOK_HAS_MMAP 1
#endif

namespace tervok::runner {

namespace {

std::atomic<std::int64_t> maps_made{0};

// The most a map is unmapped by at once (a multiple of any page size).
constexpr std::size_t kUnmapPiece = std::size_t{16} << 20;

#if defined(TERVOK_HAS_MMAP)

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// A map and its bookkeeping; `map` first, so that a FileMap* is one of these.
struct Entry {
  FileMap map;
  Key key;
  long users;  // acquires not yet released; guarded by the registry's lock
};

// The current map of each file that has one in use. A map replaced by a
// newer one of its file lives on, out of the registry, until its last user
// releases it. Never freed, so that nothing is destroyed under a thread
// still releasing at exit.
struct Registry {
  std::mutex m;
  std::map<Key, Entry*> current;
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

#endif  // TERVOK_HAS_MMAP

}  // namespace

const FileMap* acquire_file_map(int fd, std::int64_t limit) {
#if defined(TERVOK_HAS_MMAP)
  if (fd < 0 || limit <= 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t want = std::min(size, limit);
  const Key key{st.st_dev, st.st_ino};
  Registry& r = registry();
  // Held while a map is made, so that connections opening at once make one.
  std::lock_guard<std::mutex> hold(r.m);
  const auto found = r.current.find(key);
  // A map beyond the file's end now would fault past it: only one within
  // the file is shared.
  if (found != r.current.end() && found->second->map.length >= want &&
      found->second->map.length <= size) {
    ++found->second->users;
    return &found->second->map;
  }
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(want), PROT_READ, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) return nullptr;
  maps_made.fetch_add(1, std::memory_order_relaxed);
  // The file's current map from now on; one it replaces lives on, out of
  // the registry, until its users release it.
  auto* made = new Entry{{static_cast<const unsigned char*>(bytes), want}, key, 1};
  r.current[key] = made;
  return &made->map;
#else
  (void)fd;
  (void)limit;
  return nullptr;
#endif
}

void release_file_map(const FileMap* map) {
#if defined(TERVOK_HAS_MMAP)
  if (!map) return;
  auto* entry = reinterpret_cast<Entry*>(const_cast<FileMap*>(map));
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> hold(r.m);
    if (--entry->users > 0) return;
    const auto found = r.current.find(entry->key);
    if (found != r.current.end() && found->second == entry) r.current.erase(found);
  }
  // Unmapped outside the lock: tearing down a large map takes a while.
  // And in pieces: the kernel holds the process's memory map lock through
  // each munmap, and a page fault of any other thread waits for it, so
  // that unmapping a database of 500 MB in one call (about 18 ms) held up
  // the thread printing the rows for as long.
  auto* bytes = const_cast<unsigned char*>(entry->map.bytes);
  const auto length = static_cast<std::size_t>(entry->map.length);
  for (std::size_t at = 0; at < length; at += kUnmapPiece) {
    ::munmap(bytes + at, std::min(kUnmapPiece, length - at));
  }
  delete entry;
#else
  (void)map;
#endif
}

std::int64_t file_maps_made() { return maps_made.load(std::memory_order_relaxed); }

}  // namespace tervok::runner

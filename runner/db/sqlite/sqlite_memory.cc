#include "runner/db/sqlite/sqlite_memory.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tervok::runner {

namespace {

// Each block starts with a header holding its usable size; SQLite needs
// 8-byte alignment, which malloc's blocks plus the header keep.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kSmallestClass = 32;
constexpr int kClasses = std::countr_zero(kLargestCachedBlock) - std::countr_zero(kSmallestClass) + 1;

struct FreeBlock {
  FreeBlock* next;
};

// Returns the size class of a usable size that is a power of two from
// kSmallestClass to kLargestCachedBlock.
int class_of(std::size_t usable) {
  return std::countr_zero(usable) - std::countr_zero(kSmallestClass);
}

// The usable size that a request of `n` bytes gets.
std::size_t rounded(std::size_t n) {
  if (n <= kSmallestClass) return kSmallestClass;
  if (n <= kLargestCachedBlock) return std::bit_ceil(n);
  return (n + 7) & ~std::size_t{7};
}

// The freed blocks a thread keeps, by size class. Plain thread-local data,
// reached without a check of its construction; the lists are handed back
// by ThreadEnd, made on the thread's first cached block.
struct ThreadBlocks {
  FreeBlock* head[kClasses];
  unsigned count[kClasses];
};
thread_local constinit ThreadBlocks thread_blocks = {};

// Whether the thread keeps freed blocks: not before its ThreadEnd is made
// (kFresh), until it ends (kKeeping), and no more after (kEnded: blocks
// freed as its last destructors run go straight back to the C library).
enum class Keeping : unsigned char { kFresh, kKeeping, kEnded };
thread_local constinit Keeping keeping = Keeping::kFresh;

struct ThreadEnd {
  ThreadEnd() { keeping = Keeping::kKeeping; }
  ~ThreadEnd() {
    keeping = Keeping::kEnded;
    for (int c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = thread_blocks.head[c]) {
        thread_blocks.head[c] = b->next;
        std::free(reinterpret_cast<unsigned char*>(b) - kHeader);
      }
      thread_blocks.count[c] = 0;
    }
  }
};

// Makes the thread's ThreadEnd (once), so that it may keep blocks; true
// while it may.
bool start_keeping() {
  if (keeping == Keeping::kFresh) {
    thread_local ThreadEnd end;
    (void)end;
  }
  return keeping == Keeping::kKeeping;
}

// The usable size written in the header of block `p`.
std::size_t usable_size(void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(p) - kHeader, sizeof size);
  return size;
}

// xMalloc: a block of at least `request` bytes, or null.
void* allocate(int request) {
  if (request <= 0) return nullptr;
  const std::size_t usable = rounded(static_cast<std::size_t>(request));
  // The lists are empty on a thread that keeps nothing.
  if (usable <= kLargestCachedBlock) {
    ThreadBlocks& blocks = thread_blocks;
    const int c = class_of(usable);
    if (FreeBlock* b = blocks.head[c]) {
      blocks.head[c] = b->next;
      --blocks.count[c];
      return b;
    }
  }
  auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + usable));
  if (!raw) return nullptr;
  std::memcpy(raw, &usable, sizeof usable);
  return raw + kHeader;
}

// xFree: keeps `p` on the thread's list of its size, or frees it.
void release(void* p) {
  if (!p) return;
  const std::size_t usable = usable_size(p);
  if (usable <= kLargestCachedBlock && (keeping == Keeping::kKeeping || start_keeping())) {
    ThreadBlocks& blocks = thread_blocks;
    const int c = class_of(usable);
    if (blocks.count[c] < kCachedBlocksPerClass) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = blocks.head[c];
      blocks.head[c] = b;
      ++blocks.count[c];
      return;
    }
  }
  std::free(static_cast<unsigned char*>(p) - kHeader);
}

// xRealloc: `p` itself when it holds `request` bytes, a large block grown
// by the C library, else a new block with its bytes (`p` freed); null on
// failure, `p` then kept.
void* reallocate(void* p, int request) {
  if (!p) return allocate(request);
  if (request <= 0) {
    release(p);
    return nullptr;
  }
  const std::size_t have = usable_size(p);
  if (static_cast<std::size_t>(request) <= have) return p;
  const std::size_t usable = rounded(static_cast<std::size_t>(request));
  if (have > kLargestCachedBlock) {
    // A large block grows in place where the C library can (a sort's
    // growing list of rows): no copy of what it holds.
    auto* raw = static_cast<unsigned char*>(
        std::realloc(static_cast<unsigned char*>(p) - kHeader, kHeader + usable));
    if (!raw) return nullptr;
    std::memcpy(raw, &usable, sizeof usable);
    return raw + kHeader;
  }
  void* grown = allocate(request);
  if (!grown) return nullptr;  // SQLite keeps `p`, as after a failed realloc
  std::memcpy(grown, p, have);
  release(p);
  return grown;
}

int size_of(void* p) { return p ? static_cast<int>(usable_size(p)) : 0; }

// 0 (the allocation then fails) where the rounded size would not fit.
int round_up(int n) {
  if (n > INT32_MAX - 8) return 0;
  return n <= 0 ? n : static_cast<int>(rounded(static_cast<std::size_t>(n)));
}

int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

const sqlite3_mem_methods kMethods = {allocate, release, reallocate, size_of,
                                      round_up, init,    shutdown,   nullptr};

}  // namespace

const sqlite3_mem_methods& sqlite_memory_methods() { return kMethods; }

bool use_sqlite_memory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
}

}  // namespace tervok::runner

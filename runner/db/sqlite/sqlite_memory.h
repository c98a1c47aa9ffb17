// The memory allocator the SQLite backend gives SQLite: small blocks kept
// for reuse on a free list per thread and size class, so that the
// allocations SQLite makes and frees for every statement it runs (its
// cursors, the registers that hold a row's texts, a sort's lists) cost a
// few instructions each instead of a trip through the C library's malloc.
// Debian's SQLite is built without its own per-connection pool of small
// blocks (lookaside), so that every one of them goes to the allocator.
//
// Blocks of up to kLargestCachedBlock bytes are rounded up to a power of
// two; a thread keeps at most kCachedBlocksPerClass freed blocks of each
// size, the rest go back to the C library, and a thread's blocks go back
// when it ends. Larger blocks go to the C library directly. A block may be
// freed on any thread (it then joins that thread's list).
//
// Thread-safety: every function may be called from any thread at once.
#ifndef TERVOK_RUNNER_DB_SQLITE_MEMORY_H_
#define TERVOK_RUNNER_DB_SQLITE_MEMORY_H_

#include <sqlite3.h>

#include <cstddef>

namespace tervok::runner {

inline constexpr std::size_t kLargestCachedBlock = 4096;
inline constexpr unsigned kCachedBlocksPerClass = 64;

// The allocator's functions, as SQLite's configuration takes them.
const sqlite3_mem_methods& sqlite_memory_methods();

// Makes SQLite allocate through sqlite_memory_methods(). Only effective
// before SQLite starts up (it refuses afterwards, and then keeps its own):
// call before the process's first SQLite connection. Returns true when
// taken. Under AddressSanitizer SQLite keeps the C library's allocator, so
// that a read of a freed row's bytes (a value viewed after its row moved
// on) is still reported.
bool use_sqlite_memory();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_SQLITE_MEMORY_H_

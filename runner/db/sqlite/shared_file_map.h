// One read-only memory map of a database file for the whole process.
//
// SQLite maps the database file once per connection. A run opens a
// connection per worker and each of them, reading loans spread over the
// whole file (a table stored in another order than the run's), ends up
// mapping every page of it: each page is faulted into each connection's
// map in turn, the kernel keeps a page table per map, the process's
// resident size counts the file once per connection, and every map is torn
// down again at the end. Sharing one map of the file between the
// connections makes each of those once a process. The pages are the file's
// own (the kernel's page cache) in either case, so what a connection reads
// through the shared map is what it would read through its own: a page
// written through the file (by any connection or process) is seen in
// every map of it at once.
//
// A map covers the file as it was when the map was made. Callers hand out
// pointers into it only below its length and within what the file holds
// for them (as SQLite does with its own map); a file that has since grown
// is read beyond the map through the file, and one that has shrunk below
// a map is given a new map the next time a caller acquires one.
//
// Ownership and threads: acquire_file_map() and release_file_map() may be
// called from any thread. A map stays valid until each acquire of it has
// been released; the last release unmaps it.
#ifndef TERVOK_RUNNER_DB_SHARED_FILE_MAP_H_
#define TERVOK_RUNNER_DB_SHARED_FILE_MAP_H_

#include <cstdint>

namespace tervok::runner {

struct FileMap {
  const unsigned char* bytes;  // the file's first `length` bytes
  std::int64_t length;
};

// Returns a map of the file open on `fd` (readable), of its first
// min(file size, `limit`) bytes, shared with every other caller of the
// same file whose map is that long at least and no longer than the file
// now is; or nullptr where the file is empty, `limit` is not positive, or
// the map cannot be made (the caller then reads through the file).
// REQUIRES: `fd` stays open until the map is released.
const FileMap* acquire_file_map(int fd, std::int64_t limit);

// Ends one acquire of `map` (nullptr: nothing). REQUIRES: `map` came from
// acquire_file_map() and was not released since; no pointer into it is
// used after.
void release_file_map(const FileMap* map);

// How many maps the process has made so far (for tests).
std::int64_t file_maps_made();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_SHARED_FILE_MAP_H_

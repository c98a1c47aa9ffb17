// The shared map of a file: made once for its users, and gone, every page
// of it, once the last one released it.
#include "runner/db/sqlite/shared_file_map.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tervok::runner {
namespace {

// A file of `size` bytes (holes, but for its first byte), unlinked at once;
// its descriptor.
int sparse_file(off_t size) {
  std::string path = ::testing::TempDir() + "/shared_file_map_test.XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::unlink(path.c_str());
  EXPECT_EQ(::ftruncate(fd, size), 0);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);
  return fd;
}

// True when the page at `address` is mapped no longer (msync says so).
bool unmapped(const unsigned char* address) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* start = const_cast<unsigned char*>(address - reinterpret_cast<uintptr_t>(address) % page);
  return ::msync(start, static_cast<std::size_t>(page), MS_ASYNC) != 0 && errno == ENOMEM;
}

TEST(SharedFileMap, SharedWhileInUseAndUnmappedWholeByTheLastRelease) {
  // Larger than the pieces the map is unmapped by, and not a multiple of
  // them, so that a map of several pieces and a last, shorter one is torn
  // down.
  const off_t size = (off_t{40} << 20) + 3 * 4096 + 17;
  const int fd = sparse_file(size);
  const FileMap* first = acquire_file_map(fd, size);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->length, size);
  EXPECT_EQ(first->bytes[0], 'x');
  const FileMap* second = acquire_file_map(fd, size);
  EXPECT_EQ(second, first);
  const unsigned char* bytes = first->bytes;
  release_file_map(second);
  EXPECT_FALSE(unmapped(bytes));
  EXPECT_FALSE(unmapped(bytes + size - 1));
  release_file_map(first);
  // Checked before anything else could map memory at these addresses.
  bool gone[6];
  const off_t at[6] = {0, (off_t{16} << 20) - 1, off_t{16} << 20, (off_t{32} << 20) + 5,
                       size - 4097, size - 1};
  for (int i = 0; i < 6; ++i) gone[i] = unmapped(bytes + at[i]);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(gone[i]) << "byte " << at[i];
  ::close(fd);
}

}  // namespace
}  // namespace tervok::runner

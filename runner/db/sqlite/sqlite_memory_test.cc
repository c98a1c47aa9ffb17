// Tests of the allocator the SQLite backend gives SQLite: sizes as SQLite
// asks them, contents kept through a reallocation, blocks reused and freed
// on other threads.
#include "runner/db/sqlite/sqlite_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace tervok::runner {
namespace {

const sqlite3_mem_methods& m = sqlite_memory_methods();

TEST(SqliteMemoryTest, BlocksHoldAtLeastTheirRequestAndSayHowMuch) {
  for (const int n : {1, 8, 31, 32, 33, 100, 1000, 4095, 4096, 4097, 100000}) {
    void* p = m.xMalloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << n;
    EXPECT_EQ(m.xSize(p), m.xRoundup(n)) << n;
    EXPECT_GE(m.xSize(p), n) << n;
    std::memset(p, 0xAB, static_cast<std::size_t>(m.xSize(p)));
    m.xFree(p);
  }
  EXPECT_EQ(m.xMalloc(0), nullptr);
  m.xFree(nullptr);
  EXPECT_EQ(m.xSize(nullptr), 0);
}

TEST(SqliteMemoryTest, AFreedBlockIsReusedForTheSameSize) {
  void* p = m.xMalloc(200);
  m.xFree(p);
  void* q = m.xMalloc(256);
  EXPECT_EQ(p, q);
  m.xFree(q);
}

TEST(SqliteMemoryTest, ReallocationKeepsTheContents) {
  auto* p = static_cast<unsigned char*>(m.xMalloc(40));
  for (int i = 0; i < 40; ++i) p[i] = static_cast<unsigned char>(i);
  // Within its size the block stays; beyond, across classes and to a large
  // block, the bytes move with it.
  EXPECT_EQ(m.xRealloc(p, 64), p);
  for (const int n : {65, 3000, 50000, 200000}) {
    p = static_cast<unsigned char*>(m.xRealloc(p, n));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], i) << n;
  }
  EXPECT_EQ(m.xRealloc(p, 0), nullptr);  // freed
  void* fresh = m.xRealloc(nullptr, 10);
  ASSERT_NE(fresh, nullptr);
  m.xFree(fresh);
}

// Blocks made on one thread and freed on others, as a connection closed on
// another thread than the one that used it frees them, and threads that
// end with blocks kept.
TEST(SqliteMemoryTest, BlocksMayBeFreedOnAnyThread) {
  std::vector<void*> made;
  for (int i = 0; i < 500; ++i) made.push_back(m.xMalloc(16 + i * 8));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < made.size(); i += 4) m.xFree(made[i]);
      for (int i = 0; i < 1000; ++i) m.xFree(m.xMalloc(64 + i % 900));
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tervok::runner

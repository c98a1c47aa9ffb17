// Splitting one period's payroll over N runs, each on its own machine:
// shard K of N runs only the loans of the employees that hash to K.
//
// The hash is fixed, so that every machine and every database agrees on it:
// 64-bit FNV-1a (offset basis 14695981039346656037, prime 1099511628211)
// over the bytes of the employee code as stored in MSP.EMPLEADO (UTF-8, no
// trimming; a NULL code hashes as the empty code), shifted right by two
// bits. The result lies in 0 .. 2^62 - 1, so that it fits a signed 64-bit
// integer column on SQLite and PostgreSQL alike. An employee belongs to
// shard K of N when hash % N == K - 1: all the loans of one employee run in
// the same shard.
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_STORE_SHARD_H_
#define TERVOK_RUNNER_STORE_SHARD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tervok::runner {

// Shard `index` (1 to `count`) of `count`.
struct Shard {
  int64_t index = 1;
  int64_t count = 1;
};

// The largest number of shards "K/N" may give.
inline constexpr int64_t kMaxShards = 1'000'000;

// Parses "K/N" (decimal, 1 <= K <= N <= kMaxShards) into `*shard`. Returns
// false, leaving `*shard` alone, for anything else.
bool parse_shard(std::string_view text, Shard* shard);

// The employee hash described above.
int64_t employee_hash(std::string_view empleado);

// True when the employee `empleado` belongs to `shard`.
bool in_shard(std::string_view empleado, const Shard& shard);

// "K/N".
std::string shard_text(const Shard& shard);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_SHARD_H_

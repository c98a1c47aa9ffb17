/*
 * Turns a "K/N" text into a shard and decides, from a fixed hash of the employee code, whether an
 * employee falls in it.
 */
#include "runner/store/shard.h"

#include <charconv>

namespace tervok::runner {

namespace {

// Reads all of `text` as a decimal number from 1 to kMaxShards.
bool whole_number(std::string_view text, int64_t* n) {
  // Seven digits are enough for kMaxShards and cannot overflow, so the from_chars result goes
  // unchecked.
  if (text.empty() || text.size() > 7) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), *n);
  return *n >= 1 && *n <= kMaxShards;
}

}  // namespace

bool parse_shard(std::string_view text, Shard* shard) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  int64_t index = 0, count = 0;
  if (!whole_number(text.substr(0, slash), &index) ||
      !whole_number(text.substr(slash + 1), &count) || index > count) {
    return false;
  }
  shard->index = index;
  shard->count = count;
  return true;
}

int64_t employee_hash(std::string_view empleado) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, since a signed byte from 0x80 up would sign-extend and change the hash.
  for (unsigned char c : empleado) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<int64_t>(h >> 2);
}

bool in_shard(std::string_view empleado, const Shard& shard) {
  // The hash is never negative, so the remainder runs from 0 to count - 1; shard 1/1 takes
  // everyone.
  return employee_hash(empleado) % shard.count == shard.index - 1;
}

std::string shard_text(const Shard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

}  // namespace tervok::runner

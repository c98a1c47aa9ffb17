// ReadDigest: a 64-bit digest of what one loan's run read from the payroll
// (its records' bytes, the settings it was answered, the balances and the
// ledger rows it got), so that a later run can tell cheaply whether the
// loan's data has changed since: equal data give equal digests; a change
// gives another digest but for a chance of about 2^-64.
//
// Not a cryptographic hash: it guards against changes, not against someone
// crafting data to collide.
//
// Thread-safety: a plain value; one per run.
#ifndef TERVOK_RUNNER_STORE_READ_DIGEST_H_
#define TERVOK_RUNNER_STORE_READ_DIGEST_H_

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tervok::runner {

class ReadDigest {
 public:
  // Adds `size` bytes; each piece is delimited by its length, so that
  // "ab" + "c" and "a" + "bc" differ.
  void add(const void* data, std::size_t size) noexcept {
    mix(size);
    const auto* p = static_cast<const unsigned char*>(data);
    for (; size >= 8; p += 8, size -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      mix(word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, size);
    mix(tail);
  }
  void add(std::string_view text) noexcept { add(text.data(), text.size()); }
  void add(double x) noexcept { add(&x, sizeof x); }

  // The digest of everything added so far.
  uint64_t value() const noexcept {
    // The finaliser of splitmix64: every bit of the state reaches every bit.
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  void mix(uint64_t word) noexcept {
    state_ = (state_ ^ word) * 0x100000001b3ULL;
    state_ ^= state_ >> 29;
  }

  uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_READ_DIGEST_H_

/*
 * Turns the loans' keys into one ordered list of packed addresses in three stages. add() appends
 * the keys to a part's text with a fixed-size entry pointing at them, sort() orders a part's
 * entries and fills in their checks, and merged() cuts the parts at common keys and merges the
 * chunks on threads. The stages must run in that order: an entry's check is 0 until sort(), and
 * the cuts are found by binary search.
 */
#include "runner/pipeline/run_order_sort.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "runner/store/read_digest.h"

namespace tervok::runner {

uint32_t loan_check(const Value& n_prestamo) {
  ReadDigest digest;
  const auto type = static_cast<unsigned char>(n_prestamo.type);
  // The type goes in first, so that NULL and an empty text, or the integer 7 and the text 7, do
  // not feed the digest the same bytes.
  digest.add(&type, 1);
  switch (n_prestamo.type) {
    case ValueType::kText: digest.add(n_prestamo.text); break;
    case ValueType::kInteger: digest.add(&n_prestamo.integer, sizeof n_prestamo.integer); break;
    case ValueType::kReal: digest.add(n_prestamo.real); break;
    case ValueType::kNull: break;
  }
  return static_cast<uint32_t>(digest.value());
}

RunOrderSort::RunOrderSort(std::size_t parts, std::size_t max_bytes)
    : max_part_bytes_(std::min<std::size_t>(max_bytes / std::max<std::size_t>(parts, 1), UINT32_MAX)),
      parts_(std::max<std::size_t>(parts, 1)) {}

bool RunOrderSort::add(std::size_t part, uint32_t address, const Value& employee,
                       const Value& loan) {
  if (loan.type != ValueType::kText) return false;
  if (employee.type != ValueType::kText && employee.type != ValueType::kNull) return false;
  const std::string_view e = employee.type == ValueType::kText ? employee.text : "";
  Part& p = parts_[part];
  // What the part would hold with this loan added, its entry included.
  const std::size_t bytes =
      (p.entries.size() + 1) * sizeof(Entry) + p.keys.size() + e.size() + loan.text.size();
  if (e.size() > UINT16_MAX || loan.text.size() > UINT16_MAX || bytes > max_part_bytes_) {
    return false;
  }
  uint64_t prefix = 0;
  // "E1" gives 0x4531000000000000. The cast to unsigned char keeps bytes from 0x80 up from
  // spreading their sign over the prefix.
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < e.size() ? static_cast<unsigned char>(e[i]) : 0u);
  }
  // The offset is the text's size before the two appends below, so the entry has to be pushed
  // first.
  p.entries.push_back({prefix, static_cast<uint32_t>(p.keys.size()), static_cast<uint16_t>(e.size()),
                       static_cast<uint16_t>(loan.text.size()), address, 0});
  p.keys.append(e);
  p.keys.append(loan.text);
  return true;
}

void RunOrderSort::sort(std::size_t part) {
  Part& p = parts_[part];
  std::sort(p.entries.begin(), p.entries.end(),
            [&p](const Entry& a, const Entry& b) { return less(p, a, p, b); });
  for (Entry& e : p.entries) {
    Value key;
    key.type = ValueType::kText;
    key.text = p.loan(e);
    e.check = loan_check(key);
  }
}

void RunOrderSort::merge(std::vector<Piece> pieces, uint64_t* out) {
  // Reversed on purpose: the standard heap keeps its greatest element on top, and the merge needs
  // the least.
  const auto later = [](const Piece& a, const Piece& b) {
    return less(*b.part, b.part->entries[b.begin], *a.part, a.part->entries[a.begin]);
  };
  // The rest of each piece, the least next entry on top.
  std::erase_if(pieces, [](const Piece& p) { return p.begin == p.end; });
  std::make_heap(pieces.begin(), pieces.end(), later);
  while (!pieces.empty()) {
    // pop_heap moves the piece with the least entry to the back, where it is advanced in place and
    // then pushed again or, once used up, removed.
    std::pop_heap(pieces.begin(), pieces.end(), later);
    Piece& head = pieces.back();
    const Entry& entry = head.part->entries[head.begin];
    *out++ = uint64_t{entry.address} << 32 | entry.check;
    if (++head.begin < head.end) {
      std::push_heap(pieces.begin(), pieces.end(), later);
    } else {
      pieces.pop_back();
    }
  }
}

std::vector<uint64_t> RunOrderSort::merged() {
  const std::size_t chunks = parts_.size();
  std::size_t total = 0;
  for (const Part& part : parts_) total += part.entries.size();
  if (total == 0) return {};
  // The cuts: keys of the largest part at even steps; chunk j holds, of
  // every part, the entries from cut j to cut j + 1.
  const Part& guide = *std::max_element(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) {
    return a.entries.size() < b.entries.size();
  });
  std::vector<std::vector<Piece>> pieces(chunks);
  std::vector<std::size_t> starts(chunks, 0);
  std::vector<std::size_t> from(parts_.size(), 0);
  std::size_t out = 0;
  for (std::size_t j = 0; j < chunks; ++j) {
    starts[j] = out;
    const bool last = j + 1 == chunks;
    // With 10 entries in the largest part and 4 chunks, the cuts are its entries 2, 5 and 7; the
    // last chunk has no cut and takes the rest.
    const Entry* cut = last ? nullptr : &guide.entries[guide.entries.size() * (j + 1) / chunks];
    for (std::size_t p = 0; p < parts_.size(); ++p) {
      const Part& part = parts_[p];
      std::size_t to = part.entries.size();
      if (cut) {
        // The cuts never go down, so the search can start where the previous chunk ended. An entry
        // equal to the cut goes to the next chunk.
        to = static_cast<std::size_t>(
            std::lower_bound(part.entries.begin() + static_cast<std::ptrdiff_t>(from[p]),
                             part.entries.end(), *cut,
                             [&](const Entry& e, const Entry& c) { return less(part, e, guide, c); }) -
            part.entries.begin());
      }
      pieces[j].push_back({&part, from[p], to});
      out += to - from[p];
      from[p] = to;
    }
  }
  std::vector<uint64_t> packed(out);
  {
    std::vector<std::thread> merging;
    for (std::size_t j = 0; j < chunks; ++j) {
      // Each thread writes only its own stretch of `packed`, from starts[j], so no lock is needed;
      // j is captured by value because the loop changes it.
      merging.emplace_back([&, j] { merge(pieces[j], packed.data() + starts[j]); });
    }
    for (auto& t : merging) t.join();
  }
  // The pieces point into the parts, which can be emptied only after the joins.
  parts_.assign(parts_.size(), Part{});
  return packed;
}

}  // namespace tervok::runner
